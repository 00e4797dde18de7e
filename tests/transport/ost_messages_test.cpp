// OST message bodies and table: golden bytes written out from the wire layouts, a round trip
// of every request and reply routine, and what a hostile peer can send.
#include "tests/transport/ost_samples.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

namespace {

using namespace ost_samples;
using bytes = std::vector<uint8_t>;

// A hand-built XDR byte string: words, hypers, strings with padding, raw bytes.
struct wire {
    // Each method appends here and returns the same object, so calls chain on a temporary. That
    // temporary dies at the end of the full expression, so callers copy b or the whole wire before
    // then.
    bytes b;
    wire &w(uint32_t v) {
        // Most significant byte first: 0x21E0000D becomes 21 E0 00 0D.
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<uint8_t>(v >> s));
        return *this;
    }
    // High word first: 0x100000002 becomes the words 1 and 2. Negative values arrive here already
    // converted to unsigned, with their sign bits kept.
    wire &h(uint64_t v) { return w(static_cast<uint32_t>(v >> 32)).w(static_cast<uint32_t>(v)); }
    wire &t(const std::string &s) {
        w(static_cast<uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        // The padding goes by the length of everything so far, which equals the text's own padding
        // only while the bytes before it are a multiple of four. "abc" becomes 00 00 00 03 61 62
        // 63 00, and an empty text is just its zero length.
        while (b.size() % 4)
            b.push_back(0);
        return *this;
    }
    // Adds neither a length nor padding; the caller must keep the total a multiple of four if a
    // text follows.
    wire &raw(const bytes &r) {
        b.insert(b.end(), r.begin(), r.end());
        return *this;
    }
    // Counts words, not bytes. One zero word is also the encoding of an empty text, which the
    // expected records below make use of.
    wire &zeros(int words) {
        for (int i = 0; i < words; ++i)
            w(0);
        return *this;
    }
};

// A decoded record in a zero-filled buffer of the record's size, freed with its routine.
struct decoded {
    // Kept for the destructor, which must free with the same routine that decoded.
    ost_xdr_routine_t routine;
    std::unique_ptr<uint8_t[]> mem;
    bool ok = false;
    u_int consumed = 0;
    decoded(ost_xdr_routine_t r, size_t size, const bytes &in)
        : routine(r), mem(new uint8_t[size]) {
        // XDR decoding allocates where it finds a null pointer, and freeing walks the same
        // pointers. A decode that fails halfway must therefore leave null in the fields it never
        // reached.
        std::memset(mem.get(), 0, size);
        XDR x;
        // xdrmem_create takes a plain char pointer, but a decoding stream only reads from it, so
        // the const input stays unchanged.
        xdrmem_create(&x, const_cast<char *>(reinterpret_cast<const char *>(in.data())),
                      static_cast<u_int>(in.size()), XDR_DECODE);
        ok = routine(&x, mem.get());
        // Read before the stream is destroyed; comparing it with the input length shows whether
        // bytes were left over.
        consumed = xdr_getpos(&x);
        xdr_destroy(&x);
    }
    // Runs after a failed decode as well. It releases what the record points to, while the
    // record's own memory goes with mem, which is destroyed after this body.
    ~decoded() { ost_xdr_free(routine, mem.get()); }
    // Nothing checks T, so it must be the type that the routine decodes. The pointer is good for
    // as long as this object lives.
    template <typename T> T *as() { return reinterpret_cast<T *>(mem.get()); }
};

// Encodes a value with a typed routine.
template <typename T> bytes enc(bool_t (*routine)(XDR *, T *), std::type_identity_t<T> value) {
    // T is deduced from the routine alone, which is what lets callers pass a braced list as the
    // value. A record that encodes to more than 65536 bytes would fail and look like a refusal.
    bytes buf(65536);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()),
                  XDR_ENCODE);
    bool ok = routine(&x, &value);
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    // An empty result means that the routine refused the value; tests of refusals rely on it.
    return ok ? buf : bytes{};
}

TEST(OstGolden, HeaderOfARequestAndOfAReply) {
    const bytes request = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, // request number 1
                           0x00, 0x00, 0x00, 0x00, 0x65, 0xA0, 0xB0, 0xC0, // time
                           0x00, 0x00, 0x00, 0x00,                         // type request
                           0x20, 0x00, 0x00, 0x18,                         // OST_GET_VERSION
                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // reply-to
                           0x00, 0x00, 0x00, 0x00};                        // status
    EXPECT_EQ(enc(xdr_ost_header, {1, 0x65A0B0C0, OST_MSG_REQUEST, OST_GET_VERSION, 0, 0}),
              request);
    // Three 8-byte and three 4-byte fields make 36 bytes.
    EXPECT_EQ(request.size(), OST_HEADER_SIZE);

    const bytes reply = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF,
                         0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01, 0x20, 0x00, 0x00, 0x02,
                         0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09, 0xFF, 0xFF, 0xFF, 0xFF};
    // The two halves of each large number differ, so swapped words would show, and the negative
    // time and status check that the sign fills the whole field.
    ost_header_t h{(1ull << 32) | 2, -2, OST_MSG_REPLY, OST_OPEN_SERVER, (7ull << 32) | 9, -1};
    EXPECT_EQ(enc(xdr_ost_header, h), reply);
    decoded d(ost_xdr_thunk<ost_header_t, xdr_ost_header>, sizeof(ost_header_t), reply);
    ASSERT_TRUE(d.ok);
    const ost_header_t *got = d.as<ost_header_t>();
    EXPECT_EQ(got->request_number, h.request_number);
    EXPECT_EQ(got->time, h.time);
    EXPECT_EQ(got->type, h.type);
    EXPECT_EQ(got->message_id, h.message_id);
    EXPECT_EQ(got->reply_to, h.reply_to);
    EXPECT_EQ(got->status, h.status);
}

TEST(OstGolden, AuthenticationKindOne) {
    ost_auth_response_t r{};
    r.kind = OST_AUTH_MD5;
    r.user = S("admin");
    bytes response;
    for (int i = 0; i < 16; ++i)
        response.push_back(r.response[i] = static_cast<uint8_t>(0xF0 + i));
    // The name is padded by hand, because raw adds nothing: five letters and three zeros.
    const bytes expect = wire{}.w(1).w(5).raw({'a', 'd', 'm', 'i', 'n', 0, 0, 0}).raw(response).b;
    EXPECT_EQ(enc(xdr_ost_auth_response, r), expect);
    EXPECT_EQ(expect.size(), 4u + 4 + 8 + 16);

    ost_auth_attr_reply_t attr{};
    attr.auth.kind = OST_AUTH_CHALLENGE;
    bytes challenge;
    for (int i = 0; i < 64; ++i)
        challenge.push_back(attr.auth.challenge[i] = static_cast<uint8_t>(255 - i));
    // The status word 0 comes first here, then the kind and the 64 challenge bytes, which run from
    // 255 down to 192.
    EXPECT_EQ(enc(xdr_ost_auth_attr_reply, attr), wire{}.w(0).w(1).raw(challenge).b);
}

TEST(OstGolden, OpenServerReplyCarriesItsStatusLast) {
    // Kind none adds nothing but its own word, so the status follows right after it.
    const bytes expect = {0x00, 0x00, 0x00, 0x00, 0x21, 0xE0, 0x00, 0x26};
    EXPECT_EQ(enc(xdr_ost_open_server_reply, {{OST_AUTH_NONE, {}}, 0x21E00026}), expect);
    decoded d(ost_msg_table_find(OST_OPEN_SERVER, 9)->reply_routine,
              sizeof(ost_open_server_reply_t), expect);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.as<ost_open_server_reply_t>()->status, 0x21E00026);
}

TEST(OstGolden, ImageDefinition) {
    const bytes expect = wire{}.t("img1").t("20240102").t("").t("abc").w(1).w(5).t("x").b;
    EXPECT_EQ(enc(xdr_ost_image_def, {S("img1"), S("20240102"), S(""), S("abc"), 1, 5, S("x")}),
              expect);
    // The same record as literal bytes checks the wire helper too. Otherwise a mistake shared by
    // the helper and the routine would go unnoticed.
    EXPECT_EQ(expect,
              (bytes{0,   0,   0,   4,   'i', 'm', 'g', '1', 0, 0, 0, 8, '2', '0', '2', '4',
                     '0', '1', '0', '2', 0,   0,   0,   0,   0, 0, 0, 3, 'a', 'b', 'c', 0,
                     0,   0,   0,   1,   0,   0,   0,   5,   0, 0, 0, 1, 'x', 0,   0,   0}));
}

TEST(OstGolden, LsuDefinitionAndInformation) {
    ost_lsu_def_t def{S("lsu1"), 1, 2, S(""), S("t"), 3, 4, 0x100000002, 262144, 0, S("s")};
    const bytes def_bytes =
        wire{}.t("lsu1").w(1).w(2).t("").t("t").w(3).w(4).h(0x100000002).h(262144).h(0).t("s").b;
    EXPECT_EQ(enc(xdr_ost_lsu_def, def), def_bytes);
    const bytes reply =
        wire{}.w(0x21E0000D).t("store1").raw(def_bytes).h(10).h(20).h(30).h(40).h(50).b;
    EXPECT_EQ(enc(xdr_ost_lsu_info_reply, {0x21E0000D, {S("store1"), def, 10, 20, 30, 40, 50}}),
              reply);
}

TEST(OstGolden, EventPayloadOfOneImage) {
    ost_event_payload_t p{};
    p.kind = OST_EVT_IMG_DUP;
    p.text = S("p");
    p.total_fragments = 1;
    ost_image_info_v2_t img{};
    // Encoding refuses null texts, so the text fields need an empty string rather than the null
    // left by zero-initialisation.
    const char *e = "";
    img.version = 7;
    img.def = {{S(e), S(e), S(e), S(e), 0, 0, S(e)}, S(e), S(e), S(e), {}, S(e), S(e)};
    img.server_name = S(e);
    img.long_text = S(e);
    img.flags = 4;
    p.image_count = 1;
    p.images = &img;
    // With its texts empty the record takes its smallest form, one zero word per text: 8 + 28 + 44
    // + 8 + 16 + 8 = 112 bytes. The decoder's check of image counts depends on this minimum.
    const bytes image_bytes = wire{}.h(7).zeros(7).zeros(11).zeros(2).h(0).h(0).w(4).w(0).b;
    EXPECT_EQ(image_bytes.size(), OST_IMAGE_INFO_V2_MIN_WIRE);
    const bytes expect = wire{}.w(1).t("p").h(1).w(1).raw(image_bytes).b;
    EXPECT_EQ(encode(ost_xdr_thunk<ost_event_payload_t, xdr_ost_event_payload>, &p), expect);
}

TEST(OstGolden, ExtentRecords) {
    ost_vfst_set_extent_request_t r{};
    r.handle = 1;
    r.offset = 0x10000;
    r.tag = S("ab");
    r.length = 0x40000;
    // One record type serves all three message versions, so it has room for the 14 numbers of the
    // last one; the older versions send just the first 5 or 8.
    for (int i = 0; i < OST_EXTENT_STATS_V3; ++i)
        r.stats[i] = i + 1;
    wire head = wire{}.h(1).h(0x10000).t("ab").h(0).h(0x40000);
    const struct {
        uint32_t id;
        int stats;
    } variants[] = {
        {OST_VFST_SET_EXTENT, 5}, {OST_VFST_SET_EXTENT_V2, 8}, {OST_VFST_SET_EXTENT_V3, 14}};
    for (auto v : variants) {
        // A fresh copy for each variant, because h appends in place and would otherwise leave one
        // variant's numbers in the next one's bytes.
        wire expect = head;
        for (int i = 0; i < v.stats; ++i)
            expect.h(i + 1);
        EXPECT_EQ(encode(ost_msg_table_find(v.id, 9)->request_routine, &r), expect.b)
            << ostMessageName(v.id);
    }
    EXPECT_EQ(enc(xdr_ost_vfst_get_extent_reply, {0, S("abcd"), 2, 3}),
              wire{}.w(0).t("abcd").h(2).h(3).b);
    EXPECT_EQ(enc(xdr_ost_include_request, {1, 2, 3, 4, 5}), wire{}.h(1).h(2).h(3).h(4).h(5).b);
}

// Encode with the record's own routine, decode with the table's, encode the result again:
// the bytes must agree and the decode must take all of them; every shorter prefix must fail.
void round_trip(const char *what, const body &b, ost_xdr_routine_t table_routine,
                uint32_t table_size) {
    SCOPED_TRACE(what);
    // The decode below writes into a buffer of the table's size, so a size that is too small would
    // let the routine write past its end. A failed ASSERT leaves only this function, and the
    // caller goes on.
    ASSERT_EQ(table_size, b.size) << "the table's record size";
    bytes first = encode(b.routine, b.record);
    ASSERT_FALSE(first.empty());
    decoded d(table_routine, table_size, first);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.consumed, first.size());
    // Comparing bytes instead of fields works for any record type, and would also show a table row
    // that names another record's routine.
    EXPECT_EQ(encode(b.routine, d.mem.get()), first);
    // No message has an optional tail, so a cut at any point must fail. Each failure also makes
    // the destructor free a half-filled record, here tried at each possible length.
    for (size_t cut = 0; cut < first.size(); ++cut) {
        bytes prefix(first.begin(), first.begin() + static_cast<long>(cut));
        decoded t(table_routine, table_size, prefix);
        ASSERT_FALSE(t.ok) << "a prefix of " << cut << " bytes decoded";
    }
}

// With KORVANE_OST_SEED_DIR set, the encodings also become the fuzzer's seeds, in its input
// form: one byte selecting the decoder (2 * row + reply), then the body.
void write_seed(const ost_msg_table_entry_t *row, bool reply, const body &b) {
    const char *dir = std::getenv("KORVANE_OST_SEED_DIR");
    if (dir == nullptr)
        return;
    // The row's position in the table is part of the seed, so reordering the table makes old seeds
    // select other decoders. With one row for each id from 0x20000001 to 0x20000035 there are 53,
    // and the last reply gets 2 * 52 + 1 = 105, which fits in the byte.
    int selector = static_cast<int>(2 * (row - ost_msg_table) + (reply ? 1 : 0));
    bytes enc = encode(b.routine, b.record);
    enc.insert(enc.begin(), static_cast<uint8_t>(selector));
    std::string path =
        std::string(dir) + "/" + ostMessageName(row->message_id) + (reply ? "-reply" : "-request");
    // fopen creates no directories, so the directory has to exist already.
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(enc.data(), 1, enc.size(), f);
    std::fclose(f);
}

TEST(OstMessages, EveryRequestAndReplyRoundTrips) {
    const auto &cases = all_messages();
    // A message added to the table without a sample is caught by this count.
    ASSERT_EQ(cases.size(), static_cast<size_t>(OST_MESSAGE_COUNT));
    for (const message_case &c : cases) {
        const ost_msg_table_entry_t *row = ost_msg_table_find(c.id, 9);
        ASSERT_NE(row, nullptr) << ostMessageName(c.id);
        std::string name = ostMessageName(c.id);
        // A null record marks a message without a request body; the table has to say the same with
        // a null routine and size 0. Replies have no such case.
        if (c.request.record == nullptr) {
            EXPECT_EQ(row->request_routine, nullptr) << name;
            EXPECT_EQ(row->request_size, 0u) << name;
        } else {
            ASSERT_NE(row->request_routine, nullptr) << name;
            round_trip((name + " request").c_str(), c.request, row->request_routine,
                       row->request_size);
            write_seed(row, false, c.request);
        }
        ASSERT_NE(row->reply_routine, nullptr) << name;
        round_trip((name + " reply").c_str(), c.reply, row->reply_routine, row->reply_size);
        write_seed(row, true, c.reply);
    }
}

TEST(OstMessages, UnionArmsRoundTripAndUnknownArmsFail) {
    // Every arm of the event unions, and the password kind of the authentication response.
    ost_event_t ev{};
    ev.server_name = S("s");
    for (int kind : {OST_EVENT_DETACHED, OST_EVENT_INLINE}) {
        for (int type = 1; type <= 5; ++type) {
            // Clearing the body first keeps the previous round's values out of this one. The
            // fields of all arms are then filled, though only the arm chosen by the kind and type
            // is sent.
            ev.body = {};
            ev.body.kind = kind;
            // 1 << 40 has a zero low word, so a length cut to 32 bits would not survive the round
            // trip.
            ev.body.payload_length = 1ull << 40;
            ev.body.payload_type = 1;
            ev.body.value = 3;
            auto &in = ev.body.inline_event;
            in.type = type;
            in.text = S("text");
            in.value = 9;
            in.word = 10;
            in.lsu = lsu_info();
            in.image = image_info_v2();
            in.message = S("message");
            round_trip("event", OST_REF(ost_event, ev), ost_xdr_thunk<ost_event_t, xdr_ost_event>,
                       sizeof(ost_event_t));
            // The type belongs to the inline arm, so one round is enough for a detached body.
            if (kind == OST_EVENT_DETACHED)
                break;
        }
    }
    ost_event_payload_t server{};
    server.kind = OST_EVT_SRV_INFO;
    server.value = 5;
    server.server = server_info();
    round_trip("server payload", OST_REF(ost_event_payload, server),
               ost_xdr_thunk<ost_event_payload_t, xdr_ost_event_payload>,
               sizeof(ost_event_payload_t));
    ost_auth_response_t pw{};
    pw.kind = OST_AUTH_PASSWORD;
    pw.user = S("u");
    pw.password = S("p");
    round_trip("password", OST_REF(ost_auth_response, pw),
               ost_xdr_thunk<ost_auth_response_t, xdr_ost_auth_response>,
               sizeof(ost_auth_response_t));

    // The inputs are well formed up to the kind or type under test, and zeros follow so that
    // decoding does not simply run out of bytes. In the first, zeros(16) supplies the full 64
    // bytes of a challenge.
    const struct {
        const char *what;
        uint32_t id;
        bytes in;
    } bad[] = {
        {"auth data kind 2", OST_CONFIG_GET_AUTH_ATTR, wire{}.w(0).w(2).zeros(16).b},
        {"inline type 6", OST_GET_EVENT,
         wire{}.w(0).h(1).h(2).t("s").h(3).w(OST_EVENT_INLINE).w(6).zeros(8).b},
        {"event body kind 2", OST_GET_EVENT, wire{}.w(0).h(1).h(2).t("s").h(3).w(2).zeros(8).b},
        {"payload kind 2", OST_GET_EVENT_PAYLOAD, wire{}.w(0).w(1).w(2).zeros(8).b},
    };
    for (const auto &c : bad) {
        const ost_msg_table_entry_t *row = ost_msg_table_find(c.id, 9);
        decoded d(row->reply_routine, row->reply_size, c.in);
        EXPECT_FALSE(d.ok) << c.what;
    }
    // The encoding side must refuse an unknown kind too, instead of sending a kind with no body.
    ost_auth_response_t unknown{};
    unknown.kind = 2;
    unknown.user = S("u");
    EXPECT_TRUE(enc(xdr_ost_auth_response, unknown).empty());
}

TEST(OstMessages, EncodingRefusesNullTextsAndOverlongBoundedTexts) {
    EXPECT_TRUE(enc(xdr_ost_name, {nullptr}).empty());
    ost_image_request_t no_lsu{nullptr, image_def(), 1};
    EXPECT_TRUE(enc(xdr_ost_image_request, no_lsu).empty());
    // 64 characters is the longest label allowed, so the pair of 64 and 65 pins the limit from
    // both sides.
    EXPECT_FALSE(enc(xdr_ost_label_lsu_request, {S("lsu1"), S(std::string(64, 'L'))}).empty());
    EXPECT_TRUE(enc(xdr_ost_label_lsu_request, {S("lsu1"), S(std::string(65, 'L'))}).empty());
    ost_lsu_def_t def = lsu_def();
    def.short_text = S(std::string(65, 's'));
    EXPECT_TRUE(enc(xdr_ost_lsu_def, def).empty());
}

TEST(OstMessages, ReplyFlagsWithUnknownBitsDecode) {
    // Flags are passed on as they came, unlike the kinds above, where an unknown value makes the
    // decode fail. A peer may thus set bits that this side does not know.
    bytes in = wire{}.w(0).h(5).w(3095).w(0xFFFFFFFF).b;
    const ost_msg_table_entry_t *row = ost_msg_table_find(OST_OPEN_IMAGE_V3, 11);
    decoded d(row->reply_routine, row->reply_size, in);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.as<ost_image_v3_reply_t>()->reply_flags, 0xFFFFFFFFu);
}

// Decoding a status text reply from the given bytes on a memory stream or, with unknown
// end, on a record stream fed from memory.
struct source {
    const bytes *in;
    // Moved on by read_from, so a source serves one pass; a second decode needs a new one.
    size_t at;
};
int read_from(void *handle, void *buf, int len) {
    auto *s = reinterpret_cast<source *>(handle);
    size_t n = std::min(static_cast<size_t>(len), s->in->size() - s->at);
    // At the end of the input -1 tells the record stream that reading failed, so a truncated body
    // ends the decode instead of asking again.
    if (n == 0)
        return -1;
    std::memcpy(buf, s->in->data() + s->at, n);
    s->at += n;
    return static_cast<int>(n);
}
int write_nowhere(void *, void *, int len) {
    // The record stream wants a write callback even for decoding; this one claims that all bytes
    // were written.
    return len;
}

// A record-marked copy of the bytes: one last fragment.
bytes as_record(const bytes &body) {
    // The top bit marks the last fragment and the other 31 bits give its length, so a body of 8
    // bytes starts with 80 00 00 08.
    return wire{}.w(0x80000000u | static_cast<uint32_t>(body.size())).raw(body).b;
}

bool decode_on_record_stream(ost_xdr_routine_t routine, size_t size, const bytes &body) {
    // The stream reads from this copy through src, so it must stay alive until the stream is
    // destroyed.
    bytes rec = as_record(body);
    source src{&rec, 0};
    XDR x;
    xdrrec_create(&x, 4000, 4000, &src, read_from, write_nowhere);
    // xdrrec_create leaves the direction unset, unlike xdrmem_create, which takes it as an
    // argument.
    x.x_op = XDR_DECODE;
    // Needed before the first read: a new record stream stands at the end of a record, and this
    // call moves it to the start of the next.
    xdrrec_skiprecord(&x);
    // The trailing parentheses zero the buffer, which freeing a half-decoded record depends on, as
    // in decoded.
    std::unique_ptr<uint8_t[]> mem(new uint8_t[size]());
    bool ok = routine(&x, mem.get());
    ost_xdr_free(routine, mem.get());
    xdr_destroy(&x);
    return ok;
}

TEST(OstBounds, TextsAreLimitedPerFieldAndByTheBytesLeft) {
    // The thunks give routines of different record types one common signature, so that they fit in
    // one table.
    const auto status_text = ost_xdr_thunk<ost_status_text_t, xdr_ost_status_text>;
    const auto name = ost_xdr_thunk<ost_name_t, xdr_ost_name>;
    const auto label = ost_xdr_thunk<ost_label_lsu_request_t, xdr_ost_label_lsu_request>;
    // The limits differ by field, so each is tried at its last good length and one beyond. In the
    // last row the claimed length is 0xFFFFFFFF, where rounding up to a multiple of four wraps to
    // 0 in 32 bits; it must be refused before any such sum is used.
    const struct {
        const char *what;
        ost_xdr_routine_t routine;
        size_t size;
        bytes in;
        bool ok;
    } cases[] = {
        {"600-character status text", status_text, sizeof(ost_status_text_t),
         wire{}.w(0x21E00016).t(std::string(600, 'e')).b, true},
        {"status text at its limit", status_text, sizeof(ost_status_text_t),
         wire{}.w(1).t(std::string(OST_XDR_TEXT_LIMIT, 'e')).b, true},
        {"status text beyond its limit", status_text, sizeof(ost_status_text_t),
         wire{}.w(1).t(std::string(OST_XDR_TEXT_LIMIT + 1, 'e')).b, false},
        {"name at its limit", name, sizeof(ost_name_t),
         wire{}.t(std::string(OST_XDR_NAME_LIMIT, 'n')).b, true},
        {"name beyond its limit", name, sizeof(ost_name_t),
         wire{}.t(std::string(OST_XDR_NAME_LIMIT + 1, 'n')).b, false},
        {"label of 65", label, sizeof(ost_label_lsu_request_t),
         wire{}.t("l").t(std::string(65, 'l')).b, false},
        {"length larger than the record", name, sizeof(ost_name_t),
         wire{}.w(4000).raw(bytes(64, 'x')).b, false},
        {"length of 4 GiB", name, sizeof(ost_name_t), wire{}.w(0xFFFFFFFF).raw(bytes(64, 'x')).b,
         false},
    };
    for (const auto &c : cases) {
        decoded d(c.routine, c.size, c.in);
        EXPECT_EQ(d.ok, c.ok) << c.what << " (memory stream)";
        // A record stream cannot tell how many bytes are left, yet the outcome must be the same as
        // on the memory stream.
        EXPECT_EQ(decode_on_record_stream(c.routine, c.size, c.in), c.ok)
            << c.what << " (record stream)";
    }
    decoded long_text(status_text, sizeof(ost_status_text_t),
                      wire{}.w(0x21E00016).t(std::string(600, 'e')).b);
    // The text must arrive whole; a decode that cut it short would still have answered true.
    EXPECT_EQ(std::strlen(long_text.as<ost_status_text_t>()->text), 600u);
}

TEST(OstBounds, BytesLeftAreKnownOnMemoryStreamsOnly) {
    for (size_t offset : {0, 1}) { // libtirpc picks other operations for unaligned buffers
        // The alignment makes offset 0 aligned and offset 1 certainly not. The 108 bytes leave
        // room for the 100-byte stream at either offset.
        alignas(8) char buf[108];
        XDR x;
        xdrmem_create(&x, buf + offset, 100, XDR_DECODE);
        EXPECT_EQ(ost_xdr_bytes_left(&x), 100u);
        int32_t v;
        ASSERT_TRUE(xdr_int32_t(&x, &v));
        // One integer takes four bytes, so 96 of the 100 remain; the value read is of no interest.
        EXPECT_EQ(ost_xdr_bytes_left(&x), 96u);
        xdr_destroy(&x);
    }
    bytes none;
    source src{&none, 0};
    XDR rec;
    xdrrec_create(&rec, 4000, 4000, &src, read_from, write_nowhere);
    // UINT32_MAX stands for an unknown end, so a length compared with it is not refused for want
    // of bytes, and the fixed limits have to do that work.
    EXPECT_EQ(ost_xdr_bytes_left(&rec), UINT32_MAX);
    xdr_destroy(&rec);
}

TEST(OstBounds, PayloadCountsAreLimited) {
    const auto payload = ost_xdr_thunk<ost_event_payload_t, xdr_ost_event_payload>;
    const size_t size = sizeof(ost_event_payload_t);
    bytes head = wire{}.w(OST_EVT_IMG_DUP).t("p").h(1).b;
    const struct {
        const char *what;
        // An image takes at least 112 bytes. 38347922 of them come to 4294967264, just below 2^32,
        // while 38347923 wrap in 32 bits to 80, which the 112 bytes supplied would seem to cover.
        // The count of 2 is within the fixed limit but needs 224 bytes.
        uint32_t count;
    } refused[] = {{"38347922", 38347922},
                   {"38347923", 38347923},
                   {"4 Gi", 0xFFFFFFFF},
                   {"one above the limit", OST_XDR_PAYLOAD_LIMIT + 1},
                   {"more than the bytes left", 2}};
    for (const auto &c : refused) {
        bytes in = wire{}.raw(head).w(c.count).raw(bytes(OST_IMAGE_INFO_V2_MIN_WIRE, 0)).b;
        decoded d(payload, size, in);
        EXPECT_FALSE(d.ok) << c.what;
        // With the array pointer still null, the destructor has no entries to walk, whatever the
        // count field says.
        EXPECT_EQ(d.as<ost_event_payload_t>()->images, nullptr) << c.what;
        // On a record stream the bytes left are unknown, so a count can be turned down at once
        // only by the fixed limit; the count of 2 is below it and is left out here.
        if (c.count > OST_XDR_PAYLOAD_LIMIT) {
            EXPECT_FALSE(decode_on_record_stream(payload, size, in)) << c.what;
        }
    }
    decoded empty(payload, size, wire{}.raw(head).w(0).b);
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.as<ost_event_payload_t>()->image_count, 0u);
    EXPECT_EQ(empty.as<ost_event_payload_t>()->images, nullptr);

    ost_event_payload_t full = dup_payload(1);
    // The copies share the text pointers of one sample image. Encoding only reads them, and the
    // vector frees none of them.
    std::vector<ost_image_info_v2_t> images(OST_XDR_PAYLOAD_LIMIT, full.images[0]);
    full.image_count = OST_XDR_PAYLOAD_LIMIT;
    full.images = images.data();
    // The 1 MiB buffer leaves room for a payload with the largest allowed number of images.
    bytes at_limit = encode(payload, &full, 1u << 20);
    ASSERT_FALSE(at_limit.empty());
    decoded many(payload, size, at_limit);
    ASSERT_TRUE(many.ok);
    EXPECT_EQ(many.as<ost_event_payload_t>()->image_count, OST_XDR_PAYLOAD_LIMIT);
}

TEST(OstTable, RowsAndSearch) {
    int rows = 0, unauthenticated = 0;
    // The table ends with a row whose id is 0, not with a count, so that row must stay last.
    for (const ost_msg_table_entry_t *r = ost_msg_table; r->message_id != 0; ++r, ++rows) {
        EXPECT_EQ(r->min_version, 9);
        EXPECT_EQ(r->request_handler, nullptr);
        EXPECT_NE(r->reply_routine, nullptr);
        EXPECT_STRNE(ostMessageName(r->message_id), "UNKNOWN");
        unauthenticated += r->needs_auth == 0;
    }
    EXPECT_EQ(rows, OST_MESSAGE_COUNT);
    // Together with the loop below, which names four such messages, this count means that no other
    // row goes without authentication. Adding one has to be done here as well.
    EXPECT_EQ(unauthenticated, 4);
    for (uint32_t id :
         {OST_NO_OP, OST_OPEN_SERVER, OST_GET_SERVER_PROP_BYNAME, OST_CONFIG_GET_AUTH_ATTR})
        EXPECT_EQ(ost_msg_table_find(id, 9)->needs_auth, 0) << ostMessageName(id);
    // Stored order is search order: AUTHENTICATE_CLIENT sits between CLOSE_SERVER and
    // GET_SERVER_PROP.
    EXPECT_EQ(ost_msg_table[3].message_id, OST_AUTHENTICATE_CLIENT);
    EXPECT_EQ(ost_msg_table[4].message_id, OST_GET_SERVER_PROP);

    // Rows apply to versions 9 to 11 inclusive, so 8 and 12, just outside, must find nothing for
    // any id.
    for (uint32_t id = OST_NO_OP; id < OST_MESSAGE_END; ++id) {
        EXPECT_EQ(ost_msg_table_find(id, 8), nullptr);
        EXPECT_NE(ost_msg_table_find(id, 9), nullptr);
        EXPECT_NE(ost_msg_table_find(id, 11), nullptr);
        EXPECT_EQ(ost_msg_table_find(id, 12), nullptr);
    }
    // These two ids only mark the ends of the range: they have names but no rows.
    EXPECT_EQ(ost_msg_table_find(OST_MESSAGE_BASE, 9), nullptr);
    EXPECT_EQ(ost_msg_table_find(OST_MESSAGE_END, 9), nullptr);
}

TEST(OstTable, MessageNames) {
    // The ids are written as numbers, so a message inserted in the middle of the list, which would
    // shift the ones after it, fails here. The last rows step over the end: 0x20000036 still has a
    // name, 0x20000037 has none.
    const struct {
        uint32_t id;
        const char *name;
    } cases[] = {
        {0x20000000, "OST_MESSAGE_BASE"},
        {0x20000001, "OST_NO_OP"},
        {0x20000006, "OST_AUTHENTICATE_CLIENT"},
        {0x2000001B, "OST_CONFIG_GET_AUTH_ATTR"},
        {0x20000035, "OST_VFST_SET_EXTENT_V3"},
        {0x20000036, "OST_MESSAGE_END"},
        {0x20000037, "UNKNOWN"},
        {0, "UNKNOWN"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(ostMessageName(c.id), c.name);
}

} // namespace
