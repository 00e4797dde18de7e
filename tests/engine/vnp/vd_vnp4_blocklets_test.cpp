// The VNP4 messages that carry blocklets: menu entries in menu requests and blocklet replies,
// blocklet-request entries. Golden bytes written from the entry and message tables at protocol
// versions 2, 3 and 4 both ways, a newer peer's longer entry, hostile bodies, the check of a
// received blocklet, the accounting of a menu and the counters of blocklet replies.
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/vnp/vd_vnp4_blocklet_reply.h"
#include "engine/vnp/vd_vnp4_blocklet_request.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "engine/vnp/vd_vnp4_menu_reply.h"
#include "engine/vnp/vd_vnp4_menu_request.h"

#include "tests/engine/vnp/vnp4_wire.h"

#include <functional>

using vnp4_wire::bytes;
using vnp4_wire::error_form;
using vnp4_wire::no_error;
using vnp4_wire::refusal;

namespace {

// Consecutive byte values from first, wrapping after 0xFF: width 16 and first 0x10 give 10 to 1F.
// A misplaced or shortened hash is thus easy to see in the hex output.
std::vector<uint8_t> hash_of(uint32_t width, uint8_t first) {
    std::vector<uint8_t> h(width);
    for (uint32_t i = 0; i < width; i++)
        h[i] = uint8_t(first + i);
    return h;
}

// Owns the bytes that its record points at. A record copied out of it, as into an array, still
// points at these bytes, so the object has to outlive such copies.
struct blocklet {
    std::vector<uint8_t> hash, data;
    vd_parsed_blocklet_t b{};
    blocklet(uint32_t width, uint8_t first, uint32_t length, uint32_t compressed, uint32_t input,
             uint32_t unfiltered, uint32_t flags, uint32_t cluster, uint32_t pattern)
        : hash(hash_of(width, first)) {
        // The data is as long as what travels: 300 bytes for a blocklet of 1000 compressed to 300,
        // the full length when compressed is 0.
        uint32_t n = compressed != 0 ? compressed : length;
        // Steps of 7 from first, modulo 256: a first of 0x10 gives 10 17 1E 25, the four bytes
        // that the reply tests quote.
        for (uint32_t i = 0; i < n; i++)
            data.push_back(uint8_t(i * 7 + first));
        // Comes after the loop, because growing the vector may move its bytes and leave the record
        // with an old pointer.
        vd_parsed_blocklet_initialise_valid(&b, data.data(), length, compressed, input, unfiltered,
                                            flags, cluster, pattern, hash.data(), width);
    }
    // A copy's record points at the copy's own bytes.
    blocklet(const blocklet &o) : hash(o.hash), data(o.data), b(o.b) {
        // Without this the copy would point into the original, which may be a temporary about to
        // go. A null pointer stays null, so a blocklet stripped of its data is copied as such.
        b.data = o.b.data != nullptr ? data.data() : nullptr;
    }
    // The default assignment would leave the record pointing at the other object's bytes.
    blocklet &operator=(const blocklet &) = delete;
};

// The four kinds an entry tells apart, each with a 16-byte hash unless said.
blocklet plain() { // entry length 35
    // The four bytes of the location all differ, so a wrong byte order shows in the golden bytes.
    return blocklet(16, 0x10, 100, 0, 100, 100, 0, 0x01020304, 0);
}
blocklet squeezed() { // 20-byte hash, compressed: entry length 20 + 23
    // 1000 bytes held as 300. The compressed length takes four more bytes in the entry, which is
    // then 43 long.
    return blocklet(20, 0x40, 1000, 300, 1000, 1000, VD_PARSED_BLOCKLET_COMPRESSED, 9, 0);
}
blocklet meta() { // the second length is the input length
    // The input length is 70 and the unfiltered length 0, so writing the wrong one of the two
    // would show at once.
    return blocklet(16, 0x60, 50, 0, 70, 0, VD_PARSED_BLOCKLET_META_DATA, 0, 0);
}
blocklet pattern() { // the location carries the pattern word
    // The location is 0 and the pattern word is not, so the bytes tell which of them was written.
    return blocklet(16, 0x80, 4096, 0, 4096, 4096, VD_PARSED_BLOCKLET_PATTERN, 0, 0x41414141);
}

// A menu entry as the table lays it out.
bytes menu_entry(const blocklet &x, uint32_t extra_tail = 0) {
    const vd_parsed_blocklet_t &b = x.b;
    bool compressed = (b.flags & VD_PARSED_BLOCKLET_COMPRESSED) != 0;
    bool is_meta = (b.flags & VD_PARSED_BLOCKLET_META_DATA) != 0;
    bool is_pattern = (b.flags & VD_PARSED_BLOCKLET_PATTERN) != 0;
    // The length leaves out its own two bytes. The 19 are flags 1, hash width 2, two lengths of 4
    // and the location of 8; with a 16-byte hash that makes 35, and 37 bytes travel.
    uint32_t length = uint32_t(x.hash.size()) + 19 + (compressed ? 4 : 0) + extra_tail;
    bytes e;
    e.u16(length).u8(b.flags).u16(uint32_t(x.hash.size())).raw(x.hash).u32(b.blocklet_length);
    e.u32(is_meta ? b.input_length : b.unfiltered_length).u64(is_pattern ? b.pattern : b.cluster);
    if (compressed)
        e.u32(b.compressed_length);
    // The extra bytes are counted in the entry's length, the way a newer peer would append fields
    // that this reader does not know.
    return e.fill(extra_tail, 0xEE);
}

// Length, hash width, hash, blocklet length and location; there are no flags. The 14 are 2 + 4 +
// 8, again without the length field itself, so a 16-byte hash gives 30 and 32 bytes travel.
bytes blocklet_entry(const blocklet &x) {
    return bytes()
        .u16(uint32_t(x.hash.size()) + 14)
        .u16(uint32_t(x.hash.size()))
        .raw(x.hash)
        .u32(x.b.blocklet_length)
        .u64(x.b.cluster);
}

// Turns a record into text so that what was read can be compared with what was sent and a failure
// shows the field that differs. The data pointer is left out, since it does not travel.
std::string describe(const vd_parsed_blocklet_t &b) {
    return "flags " + std::to_string(b.flags) + " hash " +
           vnp4_wire::hex(std::vector<uint8_t>(vd_blocklet_hash_get_bytes(&b.hash),
                                               vd_blocklet_hash_get_bytes(&b.hash) +
                                                   vd_blocklet_hash_get_width(&b.hash))) +
           " lengths " + std::to_string(b.blocklet_length) + "/" +
           std::to_string(b.compressed_length) + "/" + std::to_string(b.input_length) + "/" +
           std::to_string(b.unfiltered_length) + " cluster " + std::to_string(b.cluster) +
           " pattern " + std::to_string(b.pattern);
}

// A null array and an empty one both give an empty string, so a menu without entries reads the
// same either way.
std::string describe_all(const zr_array_t *entries) {
    std::string s;
    for (uint32_t i = 0; entries != nullptr && i < zr_array_count(entries); i++)
        s += "[" + describe(*static_cast<const vd_parsed_blocklet_t *>(zr_array_get(entries, i))) +
             "]";
    return s;
}

// The array holds the records themselves, not pointers to them, but their data pointers still lead
// into the blocklet objects. Those must live as long as the array is used.
zr_array_t *array_of(std::initializer_list<const vd_parsed_blocklet_t *> list) {
    zr_array_t *a = zr_array_create(sizeof(vd_parsed_blocklet_t));
    for (const vd_parsed_blocklet_t *b : list)
        zr_array_append(a, b);
    return a;
}

// One result for each code, in the order of the menu's entries: writers and counters match the two
// arrays by position.
zr_array_t *results(std::initializer_list<uint32_t> codes) {
    zr_array_t *a = zr_array_create(sizeof(vd_vnp4_menu_result_t));
    for (uint32_t c : codes) {
        vd_vnp4_menu_result_t r{c, 0};
        zr_array_append(a, &r);
    }
    return a;
}

// Two different bytes, so a swapped tag is noticed.
const uint8_t tag_bytes[2] = {0xAB, 0xCD};

// The caller of a menu read has to take the command header first and pass its code and length on.
// A refusal of either step comes back as its text, so a test can compare success and failure
// through one string.
std::string read_menu_request(transact_t *t, uint16_t ch) {
    uint32_t code = 0, length = 0;
    zr_errstack_t *e = vd_vnp4_read_command(t, ch, &code, &length);
    if (e != nullptr)
        return refusal(e);
    vd_vnp4_menu_request_t *r = vd_vnp4_menu_request_create();
    e = vd_vnp4_menu_request_read(r, code, t, ch, nullptr, length);
    std::string s;
    if (e != nullptr) {
        s = refusal(e);
    } else {
        // A menu reads for example as "104 flags 25 first 7 offset 12345 tag 2 [...]", with the
        // width of the tag rather than its bytes; a missing tag is "none".
        s = std::to_string(code) + " flags " + std::to_string(r->flags) + " first " +
            std::to_string(r->first_blocklet) + " offset " + std::to_string(r->offset) + " tag " +
            (r->tag != nullptr ? std::to_string(vd_blob_tag_get_width(r->tag)) : "none") + " " +
            describe_all(r->entries);
    }
    vd_vnp4_menu_request_destroy(r);
    return s;
}

// Unlike the menu reader this one takes the command header itself. What it read is finalised only
// after a success.
std::string read_blocklet_request(transact_t *t, uint16_t ch) {
    vd_vnp4_blocklet_request_t r{};
    zr_errstack_t *e = vd_vnp4_blocklet_request_read(t, ch, nullptr, &r);
    if (e != nullptr)
        return refusal(e);
    // The three flags print side by side as digits, so "flags 001" means that only compressed is
    // set.
    std::string s = "flags " + std::to_string(r.flag_a) + std::to_string(r.flag_b) +
                    std::to_string(r.compressed) + " tag " +
                    std::to_string(vd_blob_tag_get_width(r.tag)) + " " + describe_all(r.entries);
    vd_vnp4_blocklet_request_finalise(&r);
    return s;
}

// A reply read into a buffer of the given capacity.
std::string read_blocklet_reply_into(transact_t *t, uint16_t ch, uint32_t capacity) {
    std::vector<uint8_t> buffer(capacity + 1);
    vd_parsed_blocklet_t b{};
    vd_vnp4_blocklet_reply_t reply{};
    // The reader fills a record that belongs to the caller, so the pointer has to be set before
    // the call.
    reply.blocklet = &b;
    zr_errstack_t *e =
        vd_vnp4_blocklet_reply_read(&reply, buffer.data(), capacity, t, ch, nullptr, nullptr);
    if (e != nullptr)
        return refusal(e);
    std::string s = "flags " + std::to_string(reply.flags) + " error " +
                    (reply.error != nullptr ? zr_errstack_get_line(reply.error, 0) : "none") + " " +
                    describe(b);
    // A reply with an error leaves the data pointer null, and the text then ends after the record.
    if (b.data != nullptr) {
        // The compressed length if the blocklet is compressed, otherwise the blocklet length. The
        // count is printed with at most the first four bytes, as in "data 100 10 17 1E 25".
        uint32_t n = vd_vnp4_blocklet_wire_data_length(&b);
        s += " data " + std::to_string(n) + " " +
             vnp4_wire::hex(std::vector<uint8_t>(b.data, b.data + std::min(n, 4u)));
        // The data must land at the start of the buffer that was passed in, not in memory of the
        // reader's own.
        EXPECT_EQ(b.data, buffer.data());
    }
    vd_vnp4_blocklet_reply_finalise(&reply);
    return s;
}
std::string read_blocklet_reply(transact_t *t, uint16_t ch) {
    return read_blocklet_reply_into(t, ch, 4096);
}

// One message in its exact bytes, with a way to write it, a way to read it and the text the
// reading should give. The callables run only in both_ways, so whatever they hold by reference
// must still exist then.
struct golden {
    std::string name;
    uint16_t channel;
    bytes wire;
    std::function<zr_errstack_t *(transact_t *, uint16_t)> write;
    std::function<std::string(transact_t *, uint16_t)> read;
    std::string read_back;
};

// The reader is fed the golden bytes and not the writer's output, so a mistake shared by both
// cannot cancel itself out. Each direction gets its own pair of ends, and a row without a writer
// is only read.
void both_ways(const golden &g) {
    SCOPED_TRACE(g.name);
    if (g.write) {
        vnp4_wire::ends e;
        ASSERT_ZR_OK(g.write(e.ours(), g.channel));
        // Compared as hex text, so that a failure shows where the bytes part.
        EXPECT_EQ(vnp4_wire::hex(e.captured(g.channel)), vnp4_wire::hex(g.wire.v));
    }
    vnp4_wire::ends e;
    e.feed(g.channel, g.wire.v);
    EXPECT_EQ(g.read(e.ours(), g.channel), g.read_back);
    // The sentinel follows the message in the channel. Finding just that left over proves that the
    // reader took the whole message and not a byte more.
    EXPECT_EQ(e.rest(g.channel), vnp4_wire::sentinel);
}

// The plain entry's length field says 35. The version 3 length adds that field's own two bytes to
// make 37, and the version 2 length counts two more, 39, though no further bytes travel.
// Blocklet-request entries follow the same rule with 30, 32 and 34.
TEST(Vnp4Blocklets, EntryLengths) {
    blocklet a = plain(), c = squeezed(), m = meta(), p = pattern();
    EXPECT_EQ(vd_vnp4_menu_entry_size(&a.b), 35u);
    EXPECT_EQ(vd_vnp4_menu_entry_length_v3(&a.b), 37u);
    EXPECT_EQ(vd_vnp4_menu_entry_length_v2(&a.b), 39u);
    EXPECT_EQ(vd_vnp4_menu_entry_size(&c.b), 20u + 23);
    // What travels is the compressed form, 300 bytes and not 1000.
    EXPECT_EQ(vd_vnp4_blocklet_wire_data_length(&c.b), 300u);
    EXPECT_EQ(vd_vnp4_blocklet_wire_data_length(&m.b), 50u);
    EXPECT_EQ(vd_vnp4_menu_entry_size(&p.b), 35u);
    EXPECT_EQ(vd_vnp4_blocklet_entry_size(&a.b), 30u);
    EXPECT_EQ(vd_vnp4_blocklet_entry_length_v3(&a.b), 32u);
    EXPECT_EQ(vd_vnp4_blocklet_entry_length_v2(&a.b), 34u);
}

TEST(Vnp4Blocklets, GoldenBytesAtEachProtocolVersion) {
    blocklet a = plain(), c = squeezed(), m = meta(), p = pattern();
    vd_blob_tag_t *tag = vd_blob_tag_create(tag_bytes, 2);
    // A tag object of width 0, to be told apart from having no tag object at all; both must give
    // the same bytes.
    vd_blob_tag_t *empty_tag = vd_blob_tag_create(nullptr, 0);
    // Read back, an entry keeps no data pointer and a blocklet-request entry no flags.
    for (uint32_t version : {2u, 3u, 4u}) {
        const bool v2 = version < 3;
        // A version 2 body length counts two bytes for each entry beyond those that travel. The
        // bytes of the body are the same at all three versions; only the command code and the
        // length change.
        const uint32_t extra = v2 ? 2 : 0;
        std::vector<golden> rows;

        zr_array_t *entries = array_of({&a.b, &c.b, &m.b, &p.b});
        // The number of the first blocklet is wider than its field: only the low 32 bits travel,
        // so 0x100000007 goes out as 7 and is read back as 7.
        vd_vnp4_menu_request_t *menu = vd_vnp4_menu_request_create_initialised(
            true, false, true, false, false, true, false, entries, 0x100000007, tag, 12345);
        // Flags, first blocklet, entry count, offset and then the tag behind its one-byte width:
        // 18 + 1 + 2 = 21 bytes before the entries.
        bytes menu_body = bytes().u16(0x19).u32(7).u32(4).u64(12345).u8(2).u8(0xAB).u8(0xCD);
        for (const blocklet *x : {&a, &c, &m, &p})
            menu_body.raw(menu_entry(*x).v);
        uint32_t counted = uint32_t(menu_body.size()) + 4 * extra;
        // At versions 3 and 4 this is 21 + 3 * 37 + 45 = 177; at version 2 the four entries add 8
        // to make 185.
        EXPECT_EQ(counted, 3u + 18 + 3 * (37 + extra) + (45 + extra));
        rows.push_back({"a menu of the four entry kinds", 4,
                        bytes().u32(v2 ? 101 : 104).u32(counted).raw(menu_body.v),
                        [&](transact_t *t, uint16_t ch) {
                            // The writer reports the bytes the blocklets would carry: the
                            // compressed 300 for the compressed one and the full 4096 for the
                            // pattern, 4546 in all.
                            uint64_t data = 0;
                            zr_errstack_t *e =
                                vd_vnp4_menu_request_write(menu, version, t, ch, nullptr, &data);
                            EXPECT_EQ(data, 100u + 300 + 50 + 4096);
                            return e;
                        },
                        read_menu_request,
                        std::to_string(v2 ? 101 : 104) + " flags 25 first 7 offset 12345 tag 2 " +
                            describe_all(entries)});

        // A tag-flag menu without entries or tag; a width-0 tag is the same one zero byte.
        for (vd_blob_tag_t *none : {static_cast<vd_blob_tag_t *>(nullptr), empty_tag}) {
            // No entries and no tag leave 18 fixed bytes and the zero tag width, hence the length
            // of 19 at each version.
            auto *last = vd_vnp4_menu_request_create_initialised(
                true, false, false, true, false, false, false, array_of({}), 3, none, 99);
            // The writer captures by value, because last and none belong to this inner loop and
            // are gone when the rows run.
            rows.push_back(
                {none == nullptr ? "a tag-flag menu without entries or tag"
                                 : "... with a tag of width 0",
                 4, bytes().u32(v2 ? 101 : 104).u32(19).u16(0x50).u32(3).u32(0).u64(99).u8(0),
                 [=](transact_t *t, uint16_t ch) {
                     uint64_t data = 0;
                     zr_errstack_t *e =
                         vd_vnp4_menu_request_write(last, version, t, ch, nullptr, &data);
                     // Destroying a request would take its tag along, but the empty tag is shared
                     // by all versions and destroyed at the end of the test, so it is detached
                     // first. The request is used up here, so this row can be written only once.
                     last->tag = nullptr;
                     vd_vnp4_menu_request_destroy(last);
                     return e;
                 },
                 read_menu_request,
                 std::to_string(v2 ? 101 : 104) + " flags 80 first 3 offset 99 tag none "});
        }

        zr_array_t *asked_for = array_of({&a.b, &c.b, &m.b});
        vd_vnp4_blocklet_request_t request{};
        // The request is given a tag and an array of its own and gives both up when finalised,
        // hence the duplicate of the shared tag.
        vd_vnp4_blocklet_request_initialise(&request, false, false, true,
                                            vd_blob_tag_duplicate(tag), asked_for);
        // Needed and corrupt blocklets are asked for and a present one is not, so of the three
        // entries the first and the third go out.
        zr_array_t *menu_results =
            results({VNP4_RESULT_NEEDED, VNP4_RESULT_PRESENT, VNP4_RESULT_CORRUPT});
        // The 4 is the compressed flag, and the count of 2 is that of the entries asked for, not
        // of those in the array. The body has 9 + 2 * 32 = 73 bytes; version 2 counts 77.
        bytes request_body = bytes().u16(4).u8(2).u8(0xAB).u8(0xCD).u32(2);
        request_body.raw(blocklet_entry(a).v).raw(blocklet_entry(m).v);
        // These are the records as a reader can rebuild them: the entry carries only hash, length
        // and location, so flags and unfiltered length are 0 and the input length repeats the
        // blocklet length. The meta-data entry thus returns with 50 where it had 70.
        vd_parsed_blocklet_t ra{}, rm{};
        vd_parsed_blocklet_initialise_valid(&ra, nullptr, 100, 0, 100, 0, 0, 0x01020304, 0,
                                            a.hash.data(), 16);
        vd_parsed_blocklet_initialise_valid(&rm, nullptr, 50, 0, 50, 0, 0, 0, 0, m.hash.data(), 16);
        rows.push_back({"a blocklet request for the needed and the corrupt", 5,
                        bytes()
                            .u32(v2 ? 201 : 203)
                            .u32(uint32_t(request_body.size()) + 2 * extra)
                            .raw(request_body.v),
                        [&](transact_t *t, uint16_t ch) {
                            // The writer must report the two entries it wrote and not the three it
                            // was offered.
                            uint32_t n = 0;
                            zr_errstack_t *e = vd_vnp4_blocklet_request_write(
                                &request, version, t, ch, 0, menu_results, nullptr, &n);
                            EXPECT_EQ(n, 2u);
                            return e;
                        },
                        read_blocklet_request,
                        "flags 001 tag 2 [" + describe(ra) + "][" + describe(rm) + "]"});

        // Blocklet replies: plain data, compressed data, and an error without data.
        vd_vnp4_blocklet_reply_t with_data{}, compressed{}, failed{};
        // Of the two booleans the first travels as 2 and the second as 1, as the flag words of the
        // three replies show.
        vd_vnp4_blocklet_reply_initialise(&with_data, true, false, &a.b, nullptr);
        vd_vnp4_blocklet_reply_initialise(&compressed, false, false, &c.b, nullptr);
        vd_vnp4_blocklet_reply_initialise(&failed, false, true, &a.b,
                                          zr_errstack_create(10019, "busy"));
        // Both the version and the pointer are captured by value, because the returned lambda
        // outlives this call. The reply it points at lives until the end of this turn, after the
        // rows have run.
        auto reply_write = [version](vd_vnp4_blocklet_reply_t *r) {
            return [version, r](transact_t *t, uint16_t ch) {
                return vd_vnp4_blocklet_reply_write(r, version, t, ch, nullptr, nullptr);
            };
        };
        // Flags, the eight bytes that stand for no error, the entry and the data: 2 + 8 + 37 + 100
        // = 147, counted as 149 at version 2.
        bytes plain_reply = bytes().u16(2).raw(no_error().v).raw(menu_entry(a).v).raw(a.data);
        rows.push_back({"a blocklet reply with its data", 5,
                        bytes()
                            .u32(v2 ? 202 : 204)
                            .u32(uint32_t(plain_reply.size()) + extra)
                            .raw(plain_reply.v),
                        reply_write(&with_data), read_blocklet_reply,
                        "flags 2 error none " + describe(a.b) + " data 100 " +
                            vnp4_wire::hex({a.data[0], a.data[1], a.data[2], a.data[3]})});
        // The entry is four bytes longer for the compressed length, and only the 300 compressed
        // bytes follow it.
        bytes squeezed_reply = bytes().u16(0).raw(no_error().v).raw(menu_entry(c).v).raw(c.data);
        EXPECT_EQ(squeezed_reply.size(), 2u + 8 + 45 + 300);
        rows.push_back({"a blocklet reply with compressed data", 5,
                        bytes()
                            .u32(v2 ? 202 : 204)
                            .u32(uint32_t(squeezed_reply.size()) + extra)
                            .raw(squeezed_reply.v),
                        reply_write(&compressed), read_blocklet_reply,
                        "flags 0 error none " + describe(c.b) + " data 300 " +
                            vnp4_wire::hex({c.data[0], c.data[1], c.data[2], c.data[3]})});
        // The error takes the place of the eight bytes for no error. The entry still follows,
        // although the data does not.
        bytes failed_reply = bytes().u16(1).raw(error_form(10019, "busy").v).raw(menu_entry(a).v);
        rows.push_back({"a blocklet reply with an error stack and no data", 5,
                        bytes()
                            .u32(v2 ? 202 : 204)
                            .u32(uint32_t(failed_reply.size()) + extra)
                            .raw(failed_reply.v),
                        reply_write(&failed), read_blocklet_reply,
                        "flags 1 error busy " + describe(a.b)});

        // The rows hold the menu, the request and the replies by reference or pointer, so they
        // must run before the cleanup below.
        for (const golden &g : rows) {
            SCOPED_TRACE("protocol version " + std::to_string(version));
            both_ways(g);
        }
        // Of the three replies only this one holds an error stack that has to be given up.
        vd_vnp4_blocklet_reply_finalise(&failed);
        vd_vnp4_blocklet_request_finalise(&request);
        zr_array_destroy(menu_results);
        // The tag serves all three versions and is destroyed after the loop, so the menu must not
        // take it along.
        menu->tag = nullptr;
        vd_vnp4_menu_request_destroy(menu);
    }
    vd_blob_tag_destroy(tag);
    vd_blob_tag_destroy(empty_tag);
}

// 1024 entries of 20-byte hashes: 41 bytes each travel; a _V3 body counts 41, a _V2 body 43.
TEST(Vnp4Blocklets, AFullMenuOfTwentyByteHashes) {
    std::vector<blocklet> all;
    // The records in the array point into the elements of this vector. Growing it would copy the
    // elements to new places with new data and leave those pointers behind, so the room for all
    // 1024 is made first.
    all.reserve(1024);
    zr_array_t *entries = zr_array_create(sizeof(vd_parsed_blocklet_t));
    for (uint32_t i = 0; i < 1024; i++) {
        // The hashes repeat after 256 entries because first is a single byte, but length and
        // location rise with i, so no two entries are alike and a lost or doubled one shows.
        all.emplace_back(20, uint8_t(i), 16384 + i, 0, 16384 + i, 16384 + i, 0, i, 0);
        zr_array_append(entries, &all.back().b);
    }
    // The entries go over to the menu, which is the only thing destroyed at the end.
    vd_vnp4_menu_request_t *menu = vd_vnp4_menu_request_create_initialised(
        true, false, false, false, false, false, false, entries, 0, nullptr, 0);
    for (uint32_t version : {2u, 4u}) {
        SCOPED_TRACE(version);
        bytes body = bytes().u16(0x10).u32(0).u32(1024).u64(0).u8(0);
        for (const blocklet &x : all)
            body.raw(menu_entry(x).v);
        EXPECT_EQ(body.size(), 1u + 18 + 1024 * 41);
        // Version 2 claims 19 + 1024 * 43 = 44051 bytes where 42003 travel. A reader that took the
        // claim for bytes present would wait for 2048 that do not come.
        uint32_t counted = 1 + 18 + 1024 * (version < 3 ? 43 : 41);
        golden g{"1024 entries",
                 4,
                 bytes().u32(version < 3 ? 101 : 104).u32(counted).raw(body.v),
                 [&](transact_t *t, uint16_t ch) {
                     uint64_t data = 0;
                     return vd_vnp4_menu_request_write(menu, version, t, ch, nullptr, &data);
                 },
                 read_menu_request,
                 std::to_string(version < 3 ? 101 : 104) + " flags 16 first 0 offset 0 tag none " +
                     describe_all(entries)};
        // The same menu is written once for each version, so writing must leave its entries as
        // they were.
        both_ways(g);
    }
    vd_vnp4_menu_request_destroy(menu);
}

// 1024 of the widest entries (32-byte hashes, compressed: 57 bytes each) in one menu: the writer
// gathers entries before it hands them on, and none may be cut, doubled or run past its room.
TEST(Vnp4Blocklets, AFullMenuOfTheWidestEntries) {
    std::vector<blocklet> all;
    all.reserve(1024);
    zr_array_t *entries = zr_array_create(sizeof(vd_parsed_blocklet_t));
    for (uint32_t i = 0; i < 1024; i++) {
        // 32 bytes of hash, the 19 fixed ones and 4 for the compressed length make 55, or 57 with
        // the length field. The compressed lengths run from 100 to 1123.
        all.emplace_back(32, uint8_t(i), 16384 + i, 100 + i, 16384 + i, 16384 + i,
                         VD_PARSED_BLOCKLET_COMPRESSED, i, 0);
        zr_array_append(entries, &all.back().b);
    }
    vd_vnp4_menu_request_t *menu = vd_vnp4_menu_request_create_initialised(
        true, false, false, false, false, true, false, entries, 0, nullptr, 0);
    // Flags are 0x18 rather than the 0x10 of the uncompressed menu above: the compressed argument
    // adds 0x08.
    bytes body = bytes().u16(0x18).u32(0).u32(1024).u64(0).u8(0);
    for (const blocklet &x : all)
        body.raw(menu_entry(x).v);
    // 19 + 58368 = 58387 bytes.
    EXPECT_EQ(body.size(), 1u + 18 + 1024 * 57);
    golden g{"1024 widest entries",
             4,
             bytes().u32(104).u32(uint32_t(body.size())).raw(body.v),
             [&](transact_t *t, uint16_t ch) {
                 uint64_t data = 0;
                 zr_errstack_t *e =
                     vd_vnp4_menu_request_write(menu, VNP4_PROTOCOL_VERSION, t, ch, nullptr, &data);
                 // The sum of 100 + i for i from 0 to 1023: 102400 + 523776 = 626176. An entry
                 // skipped or counted twice would change it.
                 EXPECT_EQ(data, 1024u * 100 + 1023u * 1024 / 2);
                 return e;
             },
             read_menu_request,
             "104 flags 24 first 0 offset 0 tag none " + describe_all(entries)};
    both_ways(g);
    vd_vnp4_menu_request_destroy(menu);
}

TEST(Vnp4Blocklets, ANewerPeersLongerEntryIsSkippedAndCounted) {
    blocklet a = plain();
    for (uint32_t code : {101u, 104u}) {
        SCOPED_TRACE(code);
        // The five extra bytes make the entry 40 long and 42 on the wire, so the body has 61
        // bytes; under code 101 it has to claim 63.
        bytes body = bytes().u16(0x10).u32(0).u32(1).u64(0).u8(0).raw(menu_entry(a, 5).v);
        vnp4_wire::ends e;
        e.feed(4,
               bytes().u32(code).u32(uint32_t(body.size()) + (code == 101 ? 2 : 0)).raw(body.v).v);
        // The record must equal the one sent without the extra bytes: the known fields are read
        // and the tail is passed over.
        EXPECT_EQ(read_menu_request(e.ours(), 4), std::to_string(code) +
                                                      " flags 16 first 0 offset 0 tag none [" +
                                                      describe(a.b) + "]");
        EXPECT_EQ(e.rest(4), vnp4_wire::sentinel);
    }
    // The entry reader's own count.
    vnp4_wire::ends e;
    bytes entry = menu_entry(a, 5);
    // Fed without the sentinel, as the bytes are exactly one entry and the body below is given
    // just that size.
    e.feed(4, entry.v, false);
    vd_vnp4_body_t body;
    vd_vnp4_body_begin(&body, e.ours(), 4, uint32_t(entry.size()));
    vd_parsed_blocklet_t b{};
    uint32_t consumed = 0;
    ASSERT_ZR_OK(vd_vnp4_read_menu_entry(&body, &b, &consumed));
    // The count covers the length field and the unknown tail as well. Were it short, the reader
    // would look for the next entry inside this one.
    EXPECT_EQ(consumed, 2u + 35 + 5);
    EXPECT_EQ(body.left, 0);
    EXPECT_EQ(describe(b), describe(a.b));
}

TEST(Vnp4Blocklets, HostileBodiesAreRefusedWithinTheirBytes) {
    blocklet a = plain();
    // The length is taken from the bytes built here; extra_length lets a message claim more than
    // it carries.
    auto menu = [](uint32_t code, uint16_t flags, uint32_t count, const bytes &entries,
                   uint32_t extra_length = 0) {
        bytes body = bytes().u16(flags).u32(0).u32(count).u64(0).u8(0).raw(entries.v);
        return bytes().u32(code).u32(uint32_t(body.size()) + extra_length).raw(body.v);
    };
    // An entry that is consistent in itself for whatever hash width is asked for, so that only the
    // width can be at fault.
    auto wide = [](uint32_t width) {
        return bytes().u16(width + 19).u8(0).u16(width).fill(width, 0x11).u32(64).u32(64).u64(0);
    };
    // A request under the version 3 code with a two-byte tag. The count is written as given,
    // whether or not the entries match it.
    auto request = [](uint32_t count, const bytes &entries) {
        bytes body = bytes().u16(0).u8(2).u8(1).u8(2).u32(count).raw(entries.v);
        return bytes().u32(203).u32(uint32_t(body.size())).raw(body.v);
    };
    // A claimed length of 0 stands for the true one. With 50 data bytes for a blocklet of 100, a
    // claim of 97 ends the body inside the data, while a claim of 147 promises bytes that the
    // channel does not have.
    auto reply = [&](uint32_t code, const blocklet &x, uint32_t data_bytes, uint32_t claimed) {
        bytes body = bytes().u16(0).raw(no_error().v).raw(menu_entry(x).v).fill(data_bytes, 7);
        return bytes().u32(code).u32(claimed != 0 ? claimed : uint32_t(body.size())).raw(body.v);
    };
    const std::string incorrect = "10031 Incorrect bytes read VNP4 message.";
    struct row {
        std::string name;
        uint16_t channel;
        bytes wire;
        std::function<std::string(transact_t *, uint16_t)> read;
        std::string refused;
    };
    // One byte less than the 100 that the reply carries, so the tightest failing size is tried.
    auto small_buffer = [](transact_t *t, uint16_t ch) {
        return read_blocklet_reply_into(t, ch, 99);
    };
    // A width of 33 is one above the widest hash read successfully here. The menu of 32769 entries
    // brings 21 bytes for each, the size of an entry with an empty hash, so that the count is
    // refused and not a lack of bytes. A huge count in a tiny body must be refused from the body
    // length, before room is made for that many records.
    const std::vector<row> rows = {
        {"a menu entry with a hash width of 33", 4, menu(104, 0x10, 1, wide(33)), read_menu_request,
         incorrect},
        {"a menu entry with a hash width of 0xFFFF", 4,
         menu(104, 0x10, 1, bytes().u16(203).u8(0).u16(0xFFFF).fill(200, 0x11)), read_menu_request,
         incorrect},
        {"a menu counting 0xFFFFFFFF entries in a 20-byte body", 4,
         bytes().command(104, bytes().u16(0x10).u32(0).u32(0xFFFFFFFF).u64(0).u16(0)),
         read_menu_request, incorrect},
        {"a menu counting 32769 entries", 4,
         menu(104, 0x10, 32769, bytes().fill(size_t(32769) * 21, 0)), read_menu_request, incorrect},
        {"a menu counting two entries and carrying one", 4, menu(104, 0x10, 2, menu_entry(a)),
         read_menu_request, incorrect},
        {"a _V2 menu whose body counts only the bytes that travel", 4,
         menu(101, 0x10, 1, menu_entry(a)), read_menu_request, incorrect},
        {"an empty menu without finish or tag", 4, menu(104, 0x10, 0, bytes()), read_menu_request,
         "10022 Inconsistent VNP4 menu state. No flag set on empty menu."},
        {"finish and tag together", 4, menu(104, 0x52, 0, bytes()), read_menu_request,
         "10031 Conflicting menu flags."},
        {"an entry shorter than its fields", 4,
         menu(104, 0x10, 1, bytes().u16(10).u8(0).u16(0).fill(7, 0).fill(11, 0)), read_menu_request,
         incorrect},
        {"an entry whose length runs past the body", 4,
         menu(104, 0x10, 1, bytes().u16(300).raw(menu_entry(a).v)), read_menu_request, incorrect},
        {"an entry whose hash is missing when its channel ends", 4,
         menu(104, 0x10, 1, bytes().u16(35).u8(0).u16(16).fill(4, 0), 31), read_menu_request,
         "10031 Timeout waiting for blocklet hash."},
        {"an entry that breaks the record's rules", 4,
         menu(104, 0x10, 1,
              bytes()
                  .u16(35 + 4)
                  .u8(VD_PARSED_BLOCKLET_COMPRESSED)
                  .u16(16)
                  .fill(16, 1)
                  .u32(100)
                  .u32(100)
                  .u64(0)
                  .u32(0)),
         read_menu_request, "10031 Compressed length should not be zero for compressed blocklets."},
        {"a blocklet request of zero blocklets", 5, request(0, bytes()), read_blocklet_request,
         "10031 Received blocklet request with zero blocklets"},
        {"a blocklet request counting 0xFFFFFFFF entries", 5, request(0xFFFFFFFF, bytes().u32(0)),
         read_blocklet_request, incorrect},
        {"a blocklet-request entry with a hash width of 33", 5,
         request(1, bytes().u16(47).u16(33).fill(33, 1).u32(1).u64(0)), read_blocklet_request,
         incorrect},
        {"a blocklet request with a tag width of 255", 5,
         bytes().command(203, bytes().u16(0).u8(255).fill(255, 1).u32(1).raw(blocklet_entry(a).v)),
         read_blocklet_request, incorrect},
        {"a blocklet reply where a request belongs", 5, reply(204, a, 100, 0),
         read_blocklet_request, "10031 Unexpected command received."},
        {"data longer than the buffer", 5, reply(204, a, 100, 0), small_buffer,
         "10031 Replication settings mismatch"},
        {"data past the body", 5, reply(204, a, 50, 2 + 8 + 37 + 50), read_blocklet_reply,
         incorrect},
        {"data missing when the channel ends", 5, reply(204, a, 50, 2 + 8 + 37 + 100),
         read_blocklet_reply, "10031 Timeout waiting for blocklet data."},
        {"a blocklet reply of an unknown command", 5, bytes().command(205, bytes()),
         read_blocklet_reply, "10031 Unexpected command received."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vnp4_wire::ends e;
        // A message whose own claims run past the channel's end is fed without the sentinel,
        // so that the channel's end is where the claim stops.
        bool ends_short = r.refused.find("Timeout waiting") != std::string::npos;
        e.feed(r.channel, r.wire.v, !ends_short);
        EXPECT_EQ(r.read(e.ours(), r.channel), r.refused);
        // A refused message must not leave the transaction itself failed, so that the caller can
        // still report the error over it.
        EXPECT_FALSE(transact_failed(e.ours()));
        if (!ends_short) {
            // The reader may stop early and leave some of the refused message, but it must not
            // have touched what comes after it.
            EXPECT_TRUE(e.nothing_past(r.channel));
        }
    }
}

TEST(Vnp4Blocklets, TheCheckOfAReceivedBlocklet) {
    // The input length given counts only for meta-data, whose unfiltered length is 0; for other
    // blocklets both follow the length. The hash starts at 0x10 unless said, so two blocklets
    // match by default.
    auto make = [](uint32_t length, uint32_t compressed, uint32_t flags, uint8_t first = 0x10,
                   uint32_t input = 0) {
        blocklet x(16, first, length, compressed,
                   (flags & VD_PARSED_BLOCKLET_META_DATA) != 0 ? input : length,
                   (flags & VD_PARSED_BLOCKLET_META_DATA) != 0 ? 0 : length, flags, 5, 0);
        return x;
    };
    // The results below print the flags as numbers: collided 1, meta-data 2, compressed 4 and
    // incompressible 8.
    const uint32_t C = VD_PARSED_BLOCKLET_COMPRESSED, I = VD_PARSED_BLOCKLET_INCOMPRESSIBLE,
                   M = VD_PARSED_BLOCKLET_META_DATA, K = VD_PARSED_BLOCKLET_COLLIDED;
    struct row {
        std::string name;
        blocklet received, requested;
        bool without_data;
        std::string result; // "ok: flags/compressed/input" or the refusal
    };
    std::vector<row> rows;
    // The hashes start at 0x20 and 0x10; all else is equal, so only the hash can be refused.
    rows.push_back({"other hashes", make(100, 0, 0, 0x20), make(100, 0, 0), false,
                    "10031 Incompatible hashes during replicate."});
    rows.push_back({"no data", make(100, 0, 0), make(100, 0, 0), true,
                    "10031 Received blocklet missing blocklet data."});
    // The blocklet lengths agree at 100, so the compressed lengths of 60 and 70 are what is
    // compared.
    rows.push_back({"both compressed, other compressed lengths", make(100, 60, C), make(100, 70, C),
                    false, "10031 Incompatible blocklet compressed lengths during replication."});
    rows.push_back({"both compressed, other blocklet lengths", make(100, 60, C), make(120, 60, C),
                    false, "10031 Incompatible blocklet lengths during replication."});
    rows.push_back({"neither compressed, other blocklet lengths", make(100, 0, 0), make(101, 0, 0),
                    false, "10031 Incompatible blocklet lengths during replication."});
    // Compressed lengths are compared only when both sides are compressed, but the blocklet
    // lengths, 100 and 200 here, must agree in any case.
    rows.push_back({"compressed against uncompressed, other blocklet lengths", make(100, 60, C),
                    make(200, 0, 0), false,
                    "10031 Incompatible blocklet lengths during replication."});
    // The two sides may hold the blocklet in different forms. The requested record then takes over
    // the received form: flags 4, compressed length 60.
    rows.push_back({"compressed against uncompressed", make(100, 60, C), make(100, 0, 0), false,
                    "ok: 4/60/100"});
    // The other way round: the compressed length of 60 is cleared to 0 and the flags become those
    // received.
    rows.push_back({"uncompressed against compressed", make(100, 0, I), make(100, 60, C), false,
                    "ok: 8/0/100"});
    rows.push_back({"a collided blocklet", make(100, 0, K), make(100, 0, 0), false, "ok: 1/0/100"});
    // Input lengths of 130 and 90 are no conflict for meta-data; the received one replaces the
    // requested one.
    rows.push_back({"meta-data takes the input length", make(100, 0, M, 0x10, 130),
                    make(100, 0, M, 0x10, 90), false, "ok: 2/0/130"});
    // Not const, because the check writes its result into the requested record.
    for (row &r : rows) {
        SCOPED_TRACE(r.name);
        // Only the record loses its pointer; the bytes stay in the blocklet.
        if (r.without_data)
            r.received.b.data = nullptr;
        zr_errstack_t *e = vd_vnp4_check_received_blocklet(&r.received.b, &r.requested.b);
        if (e != nullptr) {
            EXPECT_EQ(refusal(e), r.result);
            continue;
        }
        // If a row that should be refused is accepted, this text begins with "ok" and differs from
        // the refusal, so the row fails here.
        EXPECT_EQ("ok: " + std::to_string(r.requested.b.flags) + "/" +
                      std::to_string(r.requested.b.compressed_length) + "/" +
                      std::to_string(r.requested.b.input_length),
                  r.result);
        // The requested record takes the received pointer and not a copy of the data, so the
        // received bytes must outlive its use.
        EXPECT_EQ(r.requested.b.data, r.received.b.data);
    }
}

TEST(Vnp4Blocklets, MenuAccountingAddsToItsCounters) {
    blocklet a = plain(), c = squeezed(), m = meta();
    zr_array_t *entries = array_of({&a.b, &c.b, &m.b});
    zr_array_t *answers = results({VNP4_RESULT_PRESENT, VNP4_RESULT_NEEDED, VNP4_RESULT_CORRUPT});
    // Both counters start above 0, to show that the results are added and not assigned.
    uint64_t present = 5, wire = 1000;
    vd_vnp4_count_menu_results(entries, answers, &present, &wire);
    // Only the one blocklet answered present is added: 5 + 1.
    EXPECT_EQ(present, 6u);
    // The lengths of all three entries are added whatever the answers were, the compressed one
    // with its 300: 1450.
    EXPECT_EQ(wire, 1000u + 100 + 300 + 50);
    // Set up before the mismatched call, so that the assertion it raises is caught and can be
    // compared.
    zr_test::assert_capture asserts;
    zr_array_t *fewer = results({VNP4_RESULT_PRESENT});
    vd_vnp4_count_menu_results(entries, fewer, &present, &wire);
    EXPECT_EQ(asserts.only(), "Menus replies match request.");
    // With one answer for three entries nothing may be counted, not even the entry that has an
    // answer.
    EXPECT_EQ(present, 6u);
    // No request took these arrays over, so the test destroys them itself.
    zr_array_destroy(fewer);
    zr_array_destroy(answers);
    zr_array_destroy(entries);
}

TEST(Vnp4Blocklets, BlockletRepliesCountTheirData) {
    blocklet a = plain(), c = squeezed();
    vd_statistics_t *sent = nullptr, *received = nullptr;
    ASSERT_ZR_OK(vd_statistics_create(&sent));
    ASSERT_ZR_OK(vd_statistics_create(&received));
    // One transaction serves all three replies in turn, so each has to be read completely before
    // the next is written.
    vnp4_wire::ends e;
    std::vector<uint8_t> buffer(4096);
    for (blocklet *x : {&a, &c}) {
        vd_vnp4_blocklet_reply_t reply{};
        vd_vnp4_blocklet_reply_initialise(&reply, false, false, &x->b, nullptr);
        ASSERT_ZR_OK(vd_vnp4_blocklet_reply_write(&reply, 4, e.ours(), 5, sent, nullptr));
        // Writer and reader share this thread. Bytes still held back by the writing side would
        // leave the read below waiting.
        ASSERT_ZR_OK(transact_flush_nothrow(e.ours(), 5));
        vd_parsed_blocklet_t b{};
        vd_vnp4_blocklet_reply_t in{};
        in.blocklet = &b;
        ASSERT_ZR_OK(vd_vnp4_blocklet_reply_read(&in, buffer.data(), uint32_t(buffer.size()),
                                                 e.pair.server(), 5, received, nullptr));
        // The buffer is larger than the data and is used again for each reply, so only the length
        // that was sent is compared.
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + x->data.size()), x->data);
        vd_vnp4_blocklet_reply_finalise(&in);
    }
    // And one with an error, which carries and counts no data.
    vd_vnp4_blocklet_reply_t failed{};
    vd_vnp4_blocklet_reply_initialise(&failed, false, false, &a.b,
                                      zr_errstack_create(10019, "busy"));
    ASSERT_ZR_OK(vd_vnp4_blocklet_reply_write(&failed, 4, e.ours(), 5, sent, nullptr));
    ASSERT_ZR_OK(transact_flush_nothrow(e.ours(), 5));
    vd_parsed_blocklet_t b{};
    vd_vnp4_blocklet_reply_t in{};
    in.blocklet = &b;
    ASSERT_ZR_OK(vd_vnp4_blocklet_reply_read(&in, buffer.data(), uint32_t(buffer.size()),
                                             e.pair.server(), 5, received, nullptr));
    // The buffer still holds the previous reply's bytes, so a null pointer is the caller's sign
    // that no data came with this one.
    EXPECT_EQ(b.data, nullptr);
    vd_vnp4_blocklet_reply_finalise(&in);
    vd_vnp4_blocklet_reply_finalise(&failed);
    EXPECT_EQ(vd_statistics_get(sent, VD_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT), 2);
    // 100 + 300: the compressed blocklet counts with the bytes that travelled, not with its 1000.
    EXPECT_EQ(vd_statistics_get(sent, VD_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE), 400);
    // Three replies were read, but the one with the error is not counted on either side.
    EXPECT_EQ(vd_statistics_get(received, VD_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED), 2);
    EXPECT_EQ(vd_statistics_get(received, VD_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE), 400);
    vd_statistics_destroy(sent);
    vd_statistics_destroy(received);
}

} // namespace
