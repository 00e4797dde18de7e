// The VNP4 messages that carry no blocklets: tag request and reply, menu reply, cancel and its
// reply, the two configurations. Golden bytes written from the message tables both ways, the
// optional tails, hostile bodies, the failure texts and the statistics observations.
#include "engine/vnp/vd_vnp4_client.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "engine/vnp/vd_vnp4_menu_reply.h"
#include "engine/vnp/vd_vnp4_server.h"
#include "engine/vnp/vd_vnp4_tag_reply.h"
#include "engine/vnp/vd_vnp4_tag_request.h"

#include "tests/engine/vnp/vnp4_wire.h"

#include <functional>

using vnp4_wire::bytes;
using vnp4_wire::error_form;
using vnp4_wire::no_error;
using vnp4_wire::refusal;

namespace {

const uint8_t tag_bytes[2] = {0xAB, 0xCD};

// A new one-line stack on each call. The caller destroys it, unless it hands it to a menu reply,
// which frees it with itself.
zr_errstack_t *busy() {
    return zr_errstack_create(10019, "busy");
}

// Only the code and the first line are shown, as in "10019 busy"; a null stack reads "none".
std::string stack_of(const zr_errstack_t *e) {
    return e == nullptr
               ? "none"
               : std::to_string(zr_errstack_get_code(e)) + " " + zr_errstack_get_line(e, 0);
}

std::string tag_of(const vd_blob_tag_t *tag) {
    if (tag == nullptr)
        return "none";
    std::vector<uint8_t> v(vd_blob_tag_get_data(tag),
                           vd_blob_tag_get_data(tag) + vd_blob_tag_get_width(tag));
    return vnp4_wire::hex(v);
}

// One letter and the value for each result, with a space after each, so two results may read "P7
// N0 ". A missing array gives the empty string, and a code other than present or needed shows as
// "?".
std::string results_of(const vd_vnp4_menu_reply_t *r) {
    std::string s;
    for (uint32_t i = 0; r->results != nullptr && i < zr_array_count(r->results); i++) {
        auto *x = static_cast<const vd_vnp4_menu_result_t *>(zr_array_get(r->results, i));
        s += (x->code == VNP4_RESULT_PRESENT  ? "P"
              : x->code == VNP4_RESULT_NEEDED ? "N"
                                              : "?") +
             std::to_string(x->value) + " ";
    }
    return s;
}

// The array goes into a menu reply and is released with it, so the tests do not destroy it
// themselves.
zr_array_t *results(std::initializer_list<vd_vnp4_menu_result_t> list) {
    zr_array_t *a = zr_array_create(sizeof(vd_vnp4_menu_result_t));
    for (const auto &r : list)
        zr_array_append(a, &r);
    return a;
}

// What a reader made of the bytes, as one text to compare.
using reader = std::function<std::string(transact_t *, uint16_t)>;

std::string read_tag_request(transact_t *t, uint16_t ch) {
    vd_vnp4_tag_request_t r{};
    zr_errstack_t *e = vd_vnp4_tag_request_read(&r, t, ch);
    if (e != nullptr)
        return refusal(e);
    // The text is built before the finalise call below, because tag_of reads the tag that the
    // request still holds.
    std::string s = "flags " + std::to_string(r.flags) + " tag " + tag_of(r.tag) + " length " +
                    std::to_string(r.blob_length) + " update " +
                    std::to_string(r.update_reference_count);
    vd_vnp4_tag_request_finalise(&r);
    return s;
}

std::string read_tag_reply(transact_t *t, uint16_t ch) {
    // The reader makes the reply itself and hands it back through the pointer, unlike the menu
    // reply, which its caller creates first. It is destroyed here after a successful read.
    vd_vnp4_tag_reply_t *r = nullptr;
    zr_errstack_t *e = vd_vnp4_tag_reply_read(&r, t, ch);
    if (e != nullptr)
        return refusal(e);
    std::string s = "tag " + tag_of(r->tag) + " kind " + std::to_string(r->kind) + " error " +
                    stack_of(r->error);
    vd_vnp4_tag_reply_destroy(r);
    return s;
}

std::string read_menu_reply(transact_t *t, uint16_t ch) {
    // The reply exists before the read, so it is destroyed on both paths, after a refusal as well
    // as after a good read.
    vd_vnp4_menu_reply_t *r = vd_vnp4_menu_reply_create();
    zr_errstack_t *e = vd_vnp4_menu_reply_read(r, t, ch, nullptr);
    std::string s;
    if (e != nullptr) {
        s = refusal(e);
    } else {
        // The valid flag tells a reply that carried no counters, shown as "invalid", from one that
        // carried three zeros, shown as "0/0/0".
        vd_operation_statistics_t st;
        vd_vnp4_menu_reply_get_operation_statistics(r, &st);
        s = std::string(vd_vnp4_menu_reply_is_final(r) ? "final" : "not final") + " first " +
            std::to_string(r->first_blocklet) + " count " + std::to_string(r->count) + " [" +
            results_of(r) + "] tag " + tag_of(r->tag) + " error " + stack_of(r->error) +
            " statistics " +
            (st.valid != 0
                 ? std::to_string(st.input_bytes) + "/" + std::to_string(st.unique_bytes_before) +
                       "/" + std::to_string(st.unique_bytes_after)
                 : std::string("invalid"));
    }
    vd_vnp4_menu_reply_destroy(r);
    return s;
}

std::string read_cancel(transact_t *t, uint16_t ch) {
    uint32_t code = 0, length = 0;
    // The command header is read apart from the body, since the body's reader needs the length
    // that the header gives.
    zr_errstack_t *e = vd_vnp4_read_command(t, ch, &code, &length);
    if (e == nullptr && code != VNP4_CANCEL)
        return "command " + std::to_string(code);
    zr_errstack_t *error = nullptr;
    // The body is read only after a good header. The check below then covers a failure of either
    // step.
    if (e == nullptr)
        e = vd_vnp4_read_cancel_body(t, ch, length, &error);
    if (e != nullptr)
        return refusal(e);
    std::string s = "cancel " + stack_of(error);
    if (error != nullptr)
        zr_errstack_destroy(error);
    return s;
}

std::string read_cancel_reply(transact_t *t, uint16_t ch) {
    zr_errstack_t *e = vd_vnp4_read_cancel_reply(t, ch);
    return e != nullptr ? refusal(e) : "cancel reply";
}

// With the compress-header version preset as the client does.
std::string read_server_configuration_preset(transact_t *t, uint16_t ch, uint32_t preset) {
    // The version goes in holding the preset and is overwritten only when the message carries one.
    // A body of 6 and 1024 alone with preset 3 therefore reads "6/1024/3".
    uint32_t pending = 0, menus = 0, version = preset;
    zr_errstack_t *e = vd_vnp4_read_server_configuration(t, ch, &pending, &menus, &version);
    if (e != nullptr)
        return refusal(e);
    return std::to_string(pending) + "/" + std::to_string(menus) + "/" + std::to_string(version);
}
std::string read_server_configuration(transact_t *t, uint16_t ch) {
    return read_server_configuration_preset(t, ch, VNP4_DEFAULT_COMPRESS_HEADER_VERSION);
}

std::string read_client_configuration(transact_t *t, uint16_t ch) {
    uint32_t flags = 0;
    uint16_t version = 0;
    zr_errstack_t *e = vd_vnp4_read_client_configuration(t, ch, &flags, &version);
    if (e != nullptr)
        return refusal(e);
    return std::to_string(flags) + "/" + std::to_string(version);
}

// Each row is checked in both directions against the same hand-built bytes, so a writer and a
// reader that share a mistake cannot hide it from each other.
TEST(Vnp4Messages, GoldenBytesBothWays) {
    vd_blob_tag_t *tag = vd_blob_tag_create(tag_bytes, 2);
    struct row {
        const char *name;
        uint16_t channel;
        bytes wire;
        std::function<zr_errstack_t *(transact_t *, uint16_t)> write;
        reader read;
        std::string read_back;
    };
    vd_vnp4_tag_request_t with_tag{}, without_tag{};
    // Each byte of the length differs from the others, so a wrong byte order would show. In
    // decimal it is the 72623859790382856 of the text read back. Neither request is finalised: the
    // tag is destroyed once, at the end of the test.
    vd_vnp4_tag_request_initialise(&with_tag, true, true, tag, 0x0102030405060708);
    vd_vnp4_tag_request_initialise(&without_tag, false, false, nullptr, 5);
    vd_vnp4_menu_reply_t *final_reply = vd_vnp4_menu_reply_create();
    vd_operation_statistics_t st;
    vd_operation_statistics_initialise(&st);
    // Three different counters, so that two swapped fields cannot pass.
    vd_operation_statistics_set(&st, 1, 2, 3);
    // The reply gets a duplicate of the tag because it frees its own, while the original serves
    // other rows and is destroyed separately. Of the three results the corrupt one has no form of
    // its own on the wire: it goes out as a 0 byte with its value 9, like a needed one, and reads
    // back as "N9".
    vd_vnp4_menu_reply_initialise(
        final_reply, true, nullptr, 9, 3,
        results({{VNP4_RESULT_PRESENT, 7}, {VNP4_RESULT_NEEDED, 0}, {VNP4_RESULT_CORRUPT, 9}}),
        vd_blob_tag_duplicate(tag), &st);
    // The first blocklet goes out as its low 32 bits, so 0x100000005 becomes 5. The null
    // statistics still go out as three zero counters, which is why they read back as "0/0/0" and
    // not as "invalid".
    vd_vnp4_menu_reply_t *failed_reply = vd_vnp4_menu_reply_create_initialised(
        false, busy(), 0x100000005, 0, results({}), nullptr, nullptr);

    const std::vector<row> rows = {
        {"tag request with a tag", 3,
         bytes().command(1, bytes().u16(1).u8(2).u8(0xAB).u8(0xCD).u64(0x0102030405060708).u32(1)),
         [&](transact_t *t, uint16_t c) { return vd_vnp4_tag_request_write(&with_tag, t, c); },
         read_tag_request, "flags 1 tag AB CD length 72623859790382856 update 1"},
        {"tag request without a tag", 3, bytes().command(1, bytes().u16(0).u8(0).u64(5).u32(0)),
         [&](transact_t *t, uint16_t c) { return vd_vnp4_tag_request_write(&without_tag, t, c); },
         read_tag_request, "flags 0 tag none length 5 update 0"},
        {"tag reply, matched and referenced", 3,
         bytes().command(2, bytes().u8(2).u8(0xAB).u8(0xCD).u16(5).raw(no_error().v)),
         [&](transact_t *t, uint16_t c) {
             return vd_vnp4_tag_reply_write(tag, VNP4_TAG_MATCHED_REFERENCED, nullptr, t, c);
         },
         read_tag_reply, "tag AB CD kind 5 error none"},
        {"tag reply, failed", 3,
         bytes().command(2, bytes().u8(0).u16(4).raw(error_form(10019, "busy").v)),
         [&](transact_t *t, uint16_t c) {
             // Writing leaves the error with the caller, so it is destroyed here whether or not
             // the write succeeded.
             zr_errstack_t *error = busy();
             zr_errstack_t *e = vd_vnp4_tag_reply_write(nullptr, VNP4_TAG_FAILED, error, t, c);
             zr_errstack_destroy(error);
             return e;
         },
         read_tag_reply, "tag none kind 4 error 10019 busy"},
        {"final menu reply: present, needed, corrupt", 4,
         bytes().command(103, bytes()
                                  .u16(1)
                                  .raw(no_error().v)
                                  .u32(9)
                                  .u32(3)
                                  .u8(1)
                                  .u64(7)
                                  .u8(0)
                                  .u64(0)
                                  .u8(0)
                                  .u64(9)
                                  .u8(2)
                                  .u8(0xAB)
                                  .u8(0xCD)
                                  .u64(1)
                                  .u64(2)
                                  .u64(3)),
         [&](transact_t *t, uint16_t c) {
             return vd_vnp4_menu_reply_write(final_reply, t, c, nullptr);
         },
         read_menu_reply,
         "final first 9 count 3 [P7 N0 N9 ] tag AB CD error none statistics 1/2/3"},
        {"menu reply with an error, no results, first blocklet past 32 bits", 4,
         bytes().command(103, bytes()
                                  .u16(0)
                                  .raw(error_form(10019, "busy").v)
                                  .u32(5)
                                  .u32(0)
                                  .u8(0)
                                  .u64(0)
                                  .u64(0)
                                  .u64(0)),
         [&](transact_t *t, uint16_t c) {
             return vd_vnp4_menu_reply_write(failed_reply, t, c, nullptr);
         },
         read_menu_reply,
         "not final first 5 count 0 [] tag none error 10019 busy statistics 0/0/0"},
        {"cancel with an error", 4, bytes().command(301, error_form(10019, "busy")),
         [](transact_t *t, uint16_t c) {
             zr_errstack_t *error = busy();
             zr_errstack_t *e = vd_vnp4_write_cancel(t, c, error);
             zr_errstack_destroy(error);
             return e;
         },
         read_cancel, "cancel 10019 busy"},
        {"cancel without one", 4, bytes().command(301, no_error()),
         [](transact_t *t, uint16_t c) { return vd_vnp4_write_cancel(t, c, nullptr); }, read_cancel,
         "cancel none"},
        {"cancel reply", 4, bytes().command(302, bytes()),
         [](transact_t *t, uint16_t c) { return vd_vnp4_write_cancel_reply(t, c); },
         read_cancel_reply, "cancel reply"},
        {"server configuration", 6, bytes().command(401, bytes().u32(6).u32(1024).u32(2)),
         [](transact_t *t, uint16_t c) {
             return vd_vnp4_write_server_configuration(t, c, 6, 1024, 2);
         },
         read_server_configuration, "6/1024/2"},
        {"client configuration", 6, bytes().command(402, bytes().u32(1).u16(4)),
         [](transact_t *t, uint16_t c) {
             // The two constants are 1 and 4 on the wire, as the bytes above spell out: four bytes
             // of flags, then two of version.
             return vd_vnp4_write_client_configuration(t, c, VNP4_CLIENT_FLAG_STORE_OPTION,
                                                       VNP4_PROTOCOL_VERSION);
         },
         read_client_configuration, "1/4"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        {
            // Writing has a pair of ends of its own, so nothing it leaves behind can reach the
            // read below.
            vnp4_wire::ends e;
            ASSERT_ZR_OK(r.write(e.ours(), r.channel));
            EXPECT_EQ(vnp4_wire::hex(e.captured(r.channel)), vnp4_wire::hex(r.wire.v));
        }
        vnp4_wire::ends e;
        // The reader gets the hand-built bytes, not those just captured, so a fault in the writer
        // does not change what is read.
        e.feed(r.channel, r.wire.v);
        EXPECT_EQ(r.read(e.ours(), r.channel), r.read_back);
        // With only the sentinel left on the channel, the reader took exactly the message, neither
        // a byte less nor a byte more.
        EXPECT_EQ(e.rest(r.channel), vnp4_wire::sentinel);
    }
    // The rows' writers hold the replies and the tag by reference, so these are destroyed only
    // after the last row has run.
    vd_vnp4_menu_reply_destroy(final_reply);
    vd_vnp4_menu_reply_destroy(failed_reply);
    vd_blob_tag_destroy(tag);
}

// Tails a reader takes or leaves by the bytes a body has left.
TEST(Vnp4Messages, OptionalTails) {
    // A reply with no results and no tag, then after_tag zero bytes. The statistics are three
    // 64-bit counters, 24 bytes: 23 are too few and get skipped, 24 are taken, and of 30 the last
    // 6 are skipped.
    auto reply_body = [](size_t after_tag) {
        return bytes().u16(0).raw(no_error().v).u32(1).u32(0).u8(0).fill(after_tag, 0);
    };
    struct row {
        const char *name;
        uint16_t channel;
        bytes wire;
        reader read;
        std::string read_back;
        bool whole; // the reader took the whole message and nothing past it
    };
    auto preset = [](uint32_t p) {
        // The preset is captured by value, since the returned reader runs long after this call has
        // ended.
        return [p](transact_t *t, uint16_t c) { return read_server_configuration_preset(t, c, p); };
    };
    // For the server configuration, 8 bytes leave out the version and 12 or more carry it, with
    // the surplus skipped. The 9, 10 and 11 between hold part of a version and are refused. The
    // client's is alike: 4 bytes mean version 2, 5 are refused, and of 9 the last 3 are skipped.
    const std::vector<row> rows = {
        {"a reply without statistics", 4, bytes().command(103, reply_body(0)), read_menu_reply,
         "not final first 1 count 0 [] tag none error none statistics invalid", true},
        {"a reply with 23 bytes after its tag: no statistics, the bytes skipped", 4,
         bytes().command(103, reply_body(23)), read_menu_reply,
         "not final first 1 count 0 [] tag none error none statistics invalid", true},
        {"a reply with three zero counters", 4, bytes().command(103, reply_body(24)),
         read_menu_reply, "not final first 1 count 0 [] tag none error none statistics 0/0/0",
         true},
        {"a reply with a longer tail", 4, bytes().command(103, reply_body(30)), read_menu_reply,
         "not final first 1 count 0 [] tag none error none statistics 0/0/0", true},
        {"a server configuration of 8 bytes keeps the preset 2", 6,
         bytes().command(401, bytes().u32(6).u32(1024)), read_server_configuration, "6/1024/2",
         true},
        {"... and another preset", 6, bytes().command(401, bytes().u32(6).u32(1024)), preset(3),
         "6/1024/3", true},
        {"a server configuration of 16 bytes", 6,
         bytes().command(401, bytes().u32(6).u32(1024).u32(3).u32(0xFFFFFFFF)),
         read_server_configuration, "6/1024/3", true},
        {"a server configuration of 9 bytes", 6,
         bytes().command(401, bytes().u32(6).u32(1024).u8(3)), read_server_configuration,
         "10031 Received VNP4 server configuration is corrupt.", false},
        {"... of 10", 6, bytes().command(401, bytes().u32(6).u32(1024).u16(3)),
         read_server_configuration, "10031 Received VNP4 server configuration is corrupt.", false},
        {"... of 11", 6, bytes().command(401, bytes().u32(6).u32(1024).u16(3).u8(0)),
         read_server_configuration, "10031 Received VNP4 server configuration is corrupt.", false},
        {"a server configuration of 4 bytes", 6, bytes().command(401, bytes().u32(6)),
         read_server_configuration, "10031 Incorrect bytes read", false},
        {"a client configuration of 4 bytes is version 2", 6, bytes().command(402, bytes().u32(1)),
         read_client_configuration, "1/2", true},
        {"a client configuration of 9 bytes", 6,
         bytes().command(402, bytes().u32(1).u16(4).u16(0).u8(0)), read_client_configuration, "1/4",
         true},
        {"a client configuration of 5 bytes", 6, bytes().command(402, bytes().u32(1).u8(0)),
         read_client_configuration, "10031 Incorrect bytes read VNP4 message.", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vnp4_wire::ends e;
        e.feed(r.channel, r.wire.v);
        EXPECT_EQ(r.read(e.ours(), r.channel), r.read_back);
        // A reader that refuses may stop inside the message, so its own bytes may still lie
        // unread. There the check is only that it took nothing beyond them.
        if (r.whole) {
            EXPECT_EQ(e.rest(r.channel), vnp4_wire::sentinel);
        } else {
            EXPECT_TRUE(e.nothing_past(r.channel));
        }
    }
}

// A peer's hostile bodies: each is refused with 10031 and nothing past the message is read.
TEST(Vnp4Messages, HostileBodiesAreRefusedWithinTheirBytes) {
    struct row {
        const char *name;
        uint16_t channel;
        bytes wire;
        reader read;
        std::string refused;
    };
    // The text that several rows share. The rows whose fields run out within a tag request expect
    // the shorter "Incorrect bytes read", which they spell out themselves.
    const std::string incorrect = "10031 Incorrect bytes read VNP4 message.";
    // The oversized cases are padded so that the limit itself is what refuses them. A tag of width
    // 33 has all its 33 bytes, and 32769 results have 9 bytes each plus one for the tag width,
    // 294922 in all. Other rows do the reverse: a plausible count or length whose bytes are not
    // there, such as an error stack of 1000 bytes with 12 left.
    const std::vector<row> rows = {
        {"a tag request with a tag width of 33", 3,
         bytes().command(1, bytes().u16(0).u8(33).fill(33, 't').u64(0).u32(0)), read_tag_request,
         incorrect},
        {"a tag request with a tag width of 255", 3,
         bytes().command(1, bytes().u16(0).u8(255).fill(255, 't').u64(0).u32(0)), read_tag_request,
         incorrect},
        {"a tag request whose tag runs past its body", 3,
         bytes().command(1, bytes().u16(0).u8(20).fill(4, 't')), read_tag_request,
         "10031 Incorrect bytes read"},
        {"a tag request shorter than its fields", 3,
         bytes().command(1, bytes().u16(0).u8(0).u16(0)), read_tag_request,
         "10031 Incorrect bytes read"},
        {"a tag reply shorter than its error stack", 3,
         bytes().command(2, bytes().u8(0).u16(4).u32(100).u32(1)), read_tag_reply,
         "10031 Malformed error stack: its length of 100 bytes runs past the 4 bytes left."},
        {"a tag request read from a reply", 3, bytes().command(2, bytes().u8(0).u16(1)),
         read_tag_request, "10031 Unexpected command received."},
        {"a menu reply with a tag width of 33", 4,
         bytes().command(
             103, bytes().u16(1).raw(no_error().v).u32(0).u32(0).u8(33).fill(33, 't').fill(24, 0)),
         read_menu_reply, incorrect},
        {"a menu reply counting 0xFFFFFFFF results in 20 bytes", 4,
         bytes().command(103, bytes().u16(0).raw(no_error().v).u32(0).u32(0xFFFFFFFF).u32(0)),
         read_menu_reply, incorrect},
        {"a menu reply counting 32769 results", 4,
         bytes().command(103,
                         bytes().u16(0).raw(no_error().v).u32(0).u32(32769).fill(9 * 32769 + 1, 0)),
         read_menu_reply, incorrect},
        {"a menu reply whose results run past its body", 4,
         bytes().command(103, bytes().u16(0).raw(no_error().v).u32(0).u32(2).u8(1).u64(7)),
         read_menu_reply, incorrect},
        {"a menu reply whose error stack runs past its body", 4,
         bytes().command(103, bytes().u16(0).u32(1000).u32(5).u32(0).u32(0)), read_menu_reply,
         "10031 Malformed error stack: its length of 1000 bytes runs past the 12 bytes left."},
        {"a final menu reply without tag or error", 4,
         bytes().command(103, bytes().u16(1).raw(no_error().v).u32(0).u32(0).u8(0).fill(24, 0)),
         read_menu_reply, "10031 Missing BLOB tag."},
        {"a menu request where a reply belongs", 4,
         bytes().command(104, bytes().u16(0x40).u32(0).u32(0).u64(0).u8(0)), read_menu_reply,
         "10031 Unexpected command received."},
        {"an unknown command", 4, bytes().command(999, bytes()), read_menu_reply,
         "10031 Unexpected command received."},
        {"a cancel reply with a body", 4, bytes().command(302, bytes().u32(0)), read_cancel_reply,
         "10031 Unexpected command received."},
        {"a cancel whose error stack runs past its body", 4,
         bytes().command(301, bytes().u32(8).u32(1)), read_cancel,
         "10031 Malformed error stack: its length of 8 bytes runs past the 4 bytes left."},
        {"a client configuration where the server's belongs", 6,
         bytes().command(402, bytes().u32(1).u16(4)), read_server_configuration,
         "10031 Unexpected command received."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vnp4_wire::ends e;
        e.feed(r.channel, r.wire.v);
        EXPECT_EQ(r.read(e.ours(), r.channel), r.refused);
        // A refusal is an error handed to the caller; the transaction itself must not be marked as
        // failed by it.
        EXPECT_FALSE(transact_failed(e.ours()));
        // Whatever length or count the body claims, the reader must stay within the length in the
        // message's header, or it would eat into the next message.
        EXPECT_TRUE(e.nothing_past(r.channel));
    }
}

TEST(Vnp4Messages, MenuFailureTexts) {
    // Indexed by the kind of menu result, 0 to 9. The success kind's text is never compared, since
    // nothing is pushed for it.
    const std::vector<std::string> texts = {"",
                                            "",
                                            "Unable to match blocklet.",
                                            "Unable to store data.",
                                            "Unable to store hash.",
                                            "Unable to retrieve blocklet.",
                                            "Protocol error.",
                                            "Unexpected BLOB length.",
                                            "Unexpected BLOB tag.",
                                            "Unable to finalise BLOB."};
    for (uint32_t kind = VNP4_MENU_RESULT_SUCCESS; kind <= VNP4_MENU_RESULT_FINALISE_FAILED;
         kind++) {
        zr_errstack_t *e = zr_errstack_create(10021, "first");
        // The text is pushed onto the stack passed in and the same pointer comes back, so there is
        // still one stack to destroy.
        EXPECT_EQ(vd_vnp4_menu_result_add_text(e, kind), e);
        EXPECT_EQ(zr_errstack_get_depth(e), kind == VNP4_MENU_RESULT_SUCCESS ? 1u : 2u);
        if (kind != VNP4_MENU_RESULT_SUCCESS) {
            EXPECT_EQ(zr_errstack_get_line(e, 1), texts[kind]);
        }
        zr_errstack_destroy(e);
    }
    // From here on asserts are recorded, so that the calls below can trip them and the test can
    // read their texts.
    zr_test::assert_capture asserts;
    zr_errstack_t *e = zr_errstack_create(10021, "first");
    vd_vnp4_menu_result_add_text(e, VNP4_MENU_RESULT_NONE);
    EXPECT_EQ(asserts.only(), "Parsing \"None\" menu result");
    // Cleared after each check, because only() is asked for a single assert and the next call
    // makes another.
    asserts.clear();
    // One past the last kind in the table above, so it has no text and is reported as unknown.
    vd_vnp4_menu_result_add_text(e, 10);
    EXPECT_EQ(asserts.only(), "Parsing \"Unknown\" menu result");
    asserts.clear();
    // A valid kind with no stack to push to: it asserts and returns null, without making a new
    // stack.
    EXPECT_EQ(vd_vnp4_menu_result_add_text(nullptr, VNP4_MENU_RESULT_BAD_TAG), nullptr);
    EXPECT_EQ(asserts.only(), "Cannot push to empty stack");
    // The depth is still 1, so neither the "None" kind nor the unknown one pushed a line.
    EXPECT_EQ(zr_errstack_get_depth(e), 1u);
    zr_errstack_destroy(e);
}

TEST(Vnp4Messages, OperationStatisticsAsObservations) {
    zr_observe_t *o = nullptr;
    ASSERT_ZR_OK(zr_observe_create(&o));
    // Looks up the entry at index 0 under the name and returns its value as text. The entry is
    // zeroed first, so a name that is not found does not leave stray bytes to compare.
    auto get = [&](const char *name) {
        zr_observation_t entry{};
        zr_observe_get(o, name, 0, &entry);
        return std::string(entry.value);
    };
    vd_operation_statistics_t st;
    vd_operation_statistics_initialise(&st);
    vd_vnp4_observe_operation_statistics(o, &st);
    // Statistics that were initialised but never set are not valid. They leave this one entry and
    // no counters, as the count of 1 below confirms.
    EXPECT_EQ(get("Operation stats are valid"), "No");
    EXPECT_EQ(o->entry_count, 1u);
    // The largest 64-bit value, 20 digits long, shows that the counter is written unsigned and in
    // full; a signed format would give -1.
    vd_operation_statistics_set(&st, 18446744073709551615ull, 2, 0);
    // The same object is used a second time, and index 0 under the name must now say "Yes" in
    // place of the earlier "No".
    vd_vnp4_observe_operation_statistics(o, &st);
    EXPECT_EQ(get("Operation stats are valid"), "Yes");
    EXPECT_EQ(get("Input bytes"), "18446744073709551615");
    EXPECT_EQ(get("Unique bytes pre-compression"), "2");
    EXPECT_EQ(get("Unique bytes post-compression"), "0");
    // Read back as the engine reads a transfer's statistics.
    vd_operation_statistics_t back;
    // Starts out as not valid, so a valid flag of 1 below can only come from the observations. The
    // largest counter must also survive the way through text and back.
    vd_operation_statistics_initialise(&back);
    vd_operation_statistics_read(&back, o);
    EXPECT_EQ(back.valid, 1u);
    EXPECT_EQ(back.input_bytes, 18446744073709551615ull);
    EXPECT_EQ(back.unique_bytes_before, 2u);
    zr_test::assert_capture asserts;
    // A null object is reported by an assert and the call returns, so the test goes on to destroy
    // the real one.
    vd_vnp4_observe_operation_statistics(nullptr, &st);
    EXPECT_EQ(asserts.only(), "NULL observe object.");
    zr_observe_destroy(o);
}

} // namespace
