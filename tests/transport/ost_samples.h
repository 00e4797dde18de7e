// Filled OST records for the message tests and the fuzz seeds: every field holds a distinct
// value, so a routine that drops, reorders or mistypes a field changes the bytes.
#pragma once

#include "transport/ost_msg_table.h"
#include "transport/ost_records.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace ost_samples {

// Texts that live as long as the test program; never passed to ost_xdr_free.
inline char *S(const std::string &s) {
    // A deque keeps its elements in place when one is added at the end, so pointers handed out
    // earlier stay valid. A vector would move its strings while growing, and a short text held
    // inside the string object would move with them.
    static std::deque<std::string> arena;
    arena.push_back(s);
    // The pointer leads into the arena's own copy, so the argument may be a temporary. Equal texts
    // are not shared: two calls with "store1" give two separate buffers. The arena has no lock, so
    // calls from several threads at once need their own ordering.
    return arena.back().data();
}

// A record with its typed routine (which the test compares against the table's).
struct body {
    // Untyped so that bodies of different record types fit in one table; the routine must be the
    // one for the type behind this pointer, since nothing here checks it. Null also serves as the
    // mark for a message without a request body.
    void *record = nullptr;
    // The size of the record struct in memory, not the length of its encoded form; texts and lists
    // it points to are not counted.
    size_t size = 0;
    ost_xdr_routine_t routine = nullptr;
};

// Copies the value to the heap and never frees it, so the body stays usable after the argument is
// gone. The copy is shallow: texts and image lists are still the ones the value pointed to, which
// is why they come from the arenas. F is a template argument, so a routine for another record type
// does not compile.
template <typename T, bool_t (*F)(XDR *, T *)> body make(const T &value) {
    return {new T(value), sizeof(T), ost_xdr_thunk<T, F>};
}
// A body over a record the caller keeps.
template <typename T, bool_t (*F)(XDR *, T *)> body ref(T &value) {
    // Nothing is copied: the record must outlive the body, and a change made to it later shows in
    // the next encoding.
    return {&value, sizeof(T), ost_xdr_thunk<T, F>};
}
// One stem yields both names: OST_REF(ost_status, v) becomes ref<ost_status_t, xdr_ost_status>(v).
#define OST_REF(T, v) ost_samples::ref<T##_t, xdr_##T>(v)
// Variadic because the preprocessor splits a braced list at its commas: {S("store1"), 1} arrives
// as two arguments and __VA_ARGS__ joins them again. Naming the record type explicitly is what
// lets make accept a bare braced list.
#define OST_BODY(T, ...) ost_samples::make<T##_t, xdr_##T>(__VA_ARGS__)

inline ost_server_info_t server_info() {
    ost_server_info_t r{};
    r.server_name = S("store1");
    r.values[0] = 1, r.values[1] = 2, r.values[2] = 3;
    // Word 0 becomes 0x01010101, word 1 0x02020202 and so on, so words that change places or go
    // missing show in the bytes.
    for (int i = 0; i < OST_CAPABILITY_WORDS; ++i)
        r.capabilities[i] = 0x01010101u * static_cast<uint32_t>(i + 1);
    // Alternates 0, 1, 0, 1, so a shift by one place changes every flag.
    for (int i = 0; i < 8; ++i)
        r.flags[i] = i & 1;
    r.info = S("Zul appliance 4.2");
    return r;
}

// Values are matched to members by position alone. A member added to or moved in the record needs
// the same change here, or later values land in the wrong fields. The halves of 0x1111111122222222
// differ, so swapping its two 32-bit words is visible.
inline ost_lsu_def_t lsu_def() {
    return {S("lsu1"),
            10,
            11,
            S("lsu text one"),
            S("lsu text two"),
            12,
            13,
            0x1111111122222222,
            262144,
            0x3333333344444444,
            S("short")};
}

// 1ull << 40 does not fit in 32 bits: a routine that cut it to its low word would encode 0.
inline ost_lsu_info_t lsu_info() {
    return {S("store1"), lsu_def(), 1ull << 40, 2, 1ull << 30, 4, 5};
}

// The inner braces wrap the plain definition together with two more values, 14 and 15; the
// remaining members match those of lsu_info.
inline ost_lsu_info_v11_t lsu_info_v11() {
    return {S("store1"), {lsu_def(), 14, 15}, 1ull << 40, 2, 1ull << 30, 4, 5};
}

inline ost_image_def_t image_def() {
    return {S("client_1700000000"),
            S("20240102"),
            S("second"),
            S("long image text"),
            21,
            0x5,
            S("last")};
}

// Builds on image_def, so a change to that sample also reaches this one and every record that
// embeds it.
inline ost_image_def_v2_t image_def_v2() {
    return {image_def(),  S("NetBackup"), S("apptext"), S("app one"), {31, 32, 33, 34, 35, 36},
            S("app two"), S("app three")};
}

inline ost_image_info_t image_info() {
    return {image_def(), S("store1"), S("info long"), 1000, 2000, 0x4, 5};
}

// The number makes the images of one list differ: n = 1 gives "store1" and 3001, n = 2 gives
// "store2" and 3002. A routine that encoded one element twice would therefore be noticed.
inline ost_image_info_v2_t image_info_v2(int n = 0) {
    ost_image_info_v2_t r{
        7, image_def_v2(), S("store" + std::to_string(n)), S("v2 long"), 3000u + n, 4000, 0x4, 6};
    return r;
}

// Its images live as long as the test program.
inline ost_event_payload_t dup_payload(unsigned images) {
    // The payload holds only a bare pointer to its images, so each call's vector is kept here.
    // Adding a vector at the end of the deque leaves the earlier ones where they are, and payloads
    // from earlier calls stay valid.
    static std::deque<std::vector<ost_image_info_v2_t>> arena;
    ost_event_payload_t p{};
    p.kind = OST_EVT_IMG_DUP;
    p.text = S("duplication payload");
    // Fixed at 3 whatever the number of images, so the two counts differ for the one-image and
    // two-image payloads used below.
    p.total_fragments = 3;
    p.image_count = images;
    auto &list = arena.emplace_back();
    for (unsigned i = 0; i < images; ++i)
        list.push_back(image_info_v2(static_cast<int>(i)));
    // Taken only after the loop, because push_back may move the elements while the list grows.
    // With no images the pointer is explicitly null, to go with a count of 0.
    p.images = images ? list.data() : nullptr;
    return p;
}

// One record type serves the three set-extent messages, which differ in the routine they are
// paired with.
inline ost_vfst_set_extent_request_t set_extent() {
    ost_vfst_set_extent_request_t r{};
    // All eight bytes differ, so any reordering within the value shows.
    r.handle = 0x0102030405060708;
    r.offset = 1ull << 33;
    r.tag = S("00112233445566778899aabbccddeeff");
    r.tag_offset = 0;
    r.length = 262144;
    // Fills as many statistics as the V3 constant counts: 100, 101, 102 and so on.
    for (int i = 0; i < OST_EXTENT_STATS_V3; ++i)
        r.stats[i] = 100u + i;
    return r;
}

// The id ties both bodies to one message; each body brings its own routine, so request and reply
// can be encoded separately.
struct message_case {
    uint32_t id;
    body request; // record null: the message has no request body
    body reply;
};

// One filled request and reply for every row of the message table.
inline const std::vector<message_case> &all_messages() {
    // Left to the end of the program on purpose: the records point into each other.
    static const std::vector<message_case> &cases = *new std::vector<message_case>([] {
        // The records with byte arrays or nested parts are filled here first, as loops do not fit
        // in the braced rows below; make then copies them, so these locals may end with the
        // lambda.
        ost_auth_response_t auth{};
        auth.kind = OST_AUTH_MD5;
        auth.user = S("admin");
        for (int i = 0; i < 16; ++i)
            auth.response[i] = static_cast<uint8_t>(0xA0 + i);
        ost_auth_data_t challenge{};
        challenge.kind = OST_AUTH_CHALLENGE;
        // The highest value is 63 * 3 = 189, which fits in a byte, so nothing wraps and all 64
        // bytes differ.
        for (int i = 0; i < 64; ++i)
            challenge.challenge[i] = static_cast<uint8_t>(i * 3);
        ost_event_t ev{};
        ev.event_id = 77;
        ev.sequence = 78;
        ev.server_name = S("store1");
        ev.value = 79;
        // The kind must agree with the member filled in the next lines, inline_event.
        ev.body.kind = OST_EVENT_INLINE;
        ev.body.inline_event.type = 1;
        ev.body.inline_event.text = S("event text");
        ev.body.inline_event.value = 80;
        ev.body.inline_event.word = 81;
        ev.body.inline_event.message = S("event message");
        // The five texts go in by position, so "t3" lands in the second place; the final 0 belongs
        // to the outer record.
        ost_autorep_register_request_t autorep{{S("t1"), S("t3"), S("t2"), S("t4"), S("t5")}, 0};

        using M = message_case;
        // A new row in the message table needs a row here too. An empty {} gives a body with a
        // null record, as for OST_CLOSE_SERVER. The V2 and V3 set-extent rows call make directly,
        // because OST_BODY would derive a record type from the routine's name, while these
        // routines share the first version's type. Copying rows into the vector copies only the
        // pointers, not the records.
        return std::vector<M>{
            M{OST_NO_OP, OST_BODY(ost_status, {7}), OST_BODY(ost_status, {8})},
            M{OST_OPEN_SERVER, OST_BODY(ost_name_value, {S("store1"), 1}),
              OST_BODY(ost_open_server_reply, {{OST_AUTH_NONE, {}}, 9})},
            M{OST_CLOSE_SERVER, {}, OST_BODY(ost_status, {10})},
            M{OST_AUTHENTICATE_CLIENT, OST_BODY(ost_auth_response, auth),
              OST_BODY(ost_status, {11})},
            M{OST_GET_SERVER_PROP, {}, OST_BODY(ost_server_prop_reply, {12, server_info()})},
            M{OST_GET_SERVER_PROP_BYNAME, OST_BODY(ost_name, {S("store1")}),
              OST_BODY(ost_server_prop_byname_reply, {server_info(), 13})},
            M{OST_OPEN_LSU_LIST, OST_BODY(ost_open_lsu_list_request, {lsu_def(), 1}),
              OST_BODY(ost_handle_reply, {14, 0xABCDEF0123456789})},
            M{OST_CLOSE_LSU_LIST, OST_BODY(ost_handle, {15}), OST_BODY(ost_status, {16})},
            M{OST_LIST_LSU, OST_BODY(ost_handle, {17}),
              OST_BODY(ost_lsu_info_reply, {18, lsu_info()})},
            M{OST_GET_LSU_PROP_BYNAME, OST_BODY(ost_name, {S("lsu1")}),
              OST_BODY(ost_lsu_info_reply, {19, lsu_info()})},
            M{OST_COPY_EXTENT,
              OST_BODY(ost_copy_extent_request,
                       {1, 2, 3, S("target-server"), S("10.0.0.9"), S("lsu9"), S("image9"), 4,
                        OST_COPY_FIRST_SOURCE | OST_COPY_FIRST_TARGET, 600}),
              OST_BODY(ost_handle_reply, {20, 1ull << 20})},
            M{OST_LABEL_LSU, OST_BODY(ost_label_lsu_request, {S("lsu1"), S("label")}),
              OST_BODY(ost_status, {21})},
            M{OST_CREATE_IMAGE, OST_BODY(ost_image_request, {S("lsu1"), image_def(), 2}),
              OST_BODY(ost_handle_reply, {22, 23})},
            M{OST_DELETE_IMAGE, OST_BODY(ost_image_request, {S("lsu1"), image_def(), 3}),
              OST_BODY(ost_status, {24})},
            M{OST_OPEN_IMAGE, OST_BODY(ost_image_request, {S("lsu1"), image_def(), 1}),
              OST_BODY(ost_handle_reply, {25, 26})},
            M{OST_CLOSE_IMAGE, OST_BODY(ost_close_image_request, {27, 1}),
              OST_BODY(ost_status, {28})},
            M{OST_RESERVE_LSUSPACE, OST_BODY(ost_handle_pair, {29, 30}),
              OST_BODY(ost_status, {31})},
            M{OST_WRITE_IMAGE, OST_BODY(ost_handle_pair, {32, 33}), OST_BODY(ost_status, {34})},
            M{OST_GET_IMAGE_PROP, OST_BODY(ost_handle, {35}),
              OST_BODY(ost_image_info_reply, {36, image_info()})},
            M{OST_GET_IMAGE_PROP_BYNAME,
              OST_BODY(ost_image_prop_byname_request, {S("lsu1"), image_def()}),
              OST_BODY(ost_image_info_reply, {37, image_info()})},
            M{OST_OPEN_IMAGE_LIST, OST_BODY(ost_name_value, {S("lsu1"), 38}),
              OST_BODY(ost_handle_reply, {39, 40})},
            M{OST_CLOSE_IMAGE_LIST, OST_BODY(ost_handle, {41}), OST_BODY(ost_status, {42})},
            M{OST_LIST_IMAGE, OST_BODY(ost_handle, {43}),
              OST_BODY(ost_list_image_reply, {44, image_def()})},
            M{OST_GET_VERSION, OST_BODY(ost_version_request, {S("store1"), 9, 11, 0x6000B}),
              OST_BODY(ost_version_reply, {0, 0x6000B})},
            M{OST_CREATE_IMAGE_V2, OST_BODY(ost_image_request, {S("lsu1"), image_def(), 2}),
              OST_BODY(ost_image_v2_reply, {45, 46, 3095})},
            M{OST_OPEN_IMAGE_V2, OST_BODY(ost_image_request, {S("lsu1"), image_def(), 1}),
              OST_BODY(ost_image_v2_reply, {47, 48, 0})},
            M{OST_CONFIG_GET_AUTH_ATTR, OST_BODY(ost_status, {1}),
              OST_BODY(ost_auth_attr_reply, {49, challenge})},
            M{OST_VFST_SET_EXTENT,
              make<ost_vfst_set_extent_request_t, xdr_ost_vfst_set_extent_request>(set_extent()),
              OST_BODY(ost_status, {50})},
            M{OST_VFST_GET_EXTENT, OST_BODY(ost_handle_pair, {51, 52}),
              OST_BODY(ost_vfst_get_extent_reply, {53, S("ffee"), 54, 55})},
            M{OST_VFST_HOLD_TAG, OST_BODY(ost_handle_text, {56, S("aa55")}),
              OST_BODY(ost_status, {57})},
            M{OST_VFST_DROP_TAG, OST_BODY(ost_handle_text, {58, S("55aa")}),
              OST_BODY(ost_status, {59})},
            M{OST_CREATE_IMAGE_V3,
              OST_BODY(ost_image_v3_request, {S("lsu1"), image_def(), 2, 0x10}),
              OST_BODY(ost_image_v3_reply, {60, 61, 3095, 0x3})},
            M{OST_OPEN_IMAGE_V3, OST_BODY(ost_image_v3_request, {S("lsu1"), image_def(), 1, 0x20}),
              OST_BODY(ost_image_v3_reply, {62, 63, 0, 0xFFFF0000})},
            M{OST_GET_SERVER_CONFIG, OST_BODY(ost_name, {S("store1")}),
              OST_BODY(ost_server_config_reply, {64, 1ull << 34, 65})},
            M{OST_INCLUDE_IN_IMAGE, OST_BODY(ost_include_request, {66, 67, 68, 69, 70}),
              OST_BODY(ost_handle_reply, {71, 72})},
            M{OST_GET_STATUS_INFO, OST_BODY(ost_status, {OST_CREATE_IMAGE}),
              OST_BODY(ost_status_text, {73, S("the appliance said no")})},
            M{OST_LSU_REPL_PROP_OPEN_V11, OST_BODY(ost_repl_prop_open_request, {S("lsu1"), 4, 5}),
              OST_BODY(ost_handle_reply, {74, 75})},
            M{OST_LSU_REPL_PROP_LIST_V11, OST_BODY(ost_handle, {76}),
              OST_BODY(ost_repl_prop_list_reply, {77, {S("partner"), S("lsu2"), 2}})},
            M{OST_LSU_REPL_PROP_CLOSE_V11, OST_BODY(ost_handle, {78}), OST_BODY(ost_status, {79})},
            M{OST_ASYNC_COPY_IMAGE_V11,
              OST_BODY(ost_async_copy_request,
                       {S("lsu2"), 0, image_def_v2(), S("lsu1"), image_def_v2(), S("set"), 0x8}),
              OST_BODY(ost_status_text, {80, S("op-81")})},
            M{OST_ASYNC_CANCEL_V11, OST_BODY(ost_name, {S("op-81")}), OST_BODY(ost_status, {82})},
            M{OST_ASYNC_WAIT_V11, OST_BODY(ost_name_value, {S("op-81"), 0}),
              OST_BODY(ost_async_wait_reply, {83, {1ull << 36, 84}})},
            M{OST_GET_LSU_PROP_BYNAME_V11, OST_BODY(ost_name, {S("lsu1")}),
              OST_BODY(ost_lsu_info_v11_reply, {85, lsu_info_v11()})},
            M{OST_GET_EVENT, OST_BODY(ost_event_request, {86, 87, S("store1")}),
              OST_BODY(ost_get_event_reply, {88, ev})},
            M{OST_GET_EVENT_PAYLOAD, OST_BODY(ost_event_request, {89, 0, S("store1")}),
              OST_BODY(ost_event_payload_reply, {90, OST_EVT_IMG_DUP, dup_payload(2)})},
            M{OST_DELETE_EVENT, OST_BODY(ost_handle_text, {91, S("store1")}),
              OST_BODY(ost_status, {92})},
            M{OST_ADD_DETACHED_EVENT,
              OST_BODY(ost_add_event_request, {S("store1"), 3, OST_EVT_IMG_DUP, dup_payload(1), 1}),
              OST_BODY(ost_handle_reply, {93, 94})},
            M{OST_ADD_DETACHED_EVENT_CONTD,
              OST_BODY(ost_add_event_contd_request,
                       {S("store1"), 94, OST_EVT_IMG_DUP, dup_payload(1), 0}),
              OST_BODY(ost_status, {95})},
            M{OST_LSU_AUTOREP_REGISTER, OST_BODY(ost_autorep_register_request, autorep),
              OST_BODY(ost_status, {96})},
            M{OST_TRANSLATE_REP_IPADDR, OST_BODY(ost_name, {S("repl.example")}),
              OST_BODY(ost_status_text, {97, S("192.0.2.7")})},
            M{OST_VFST_SET_EXTENT_V2,
              make<ost_vfst_set_extent_request_t, xdr_ost_vfst_set_extent_v2_request>(set_extent()),
              OST_BODY(ost_status, {98})},
            M{OST_ADMIN_ALERT,
              OST_BODY(ost_admin_alert_request, {99, 4242, 1700000000, S("slow call"), 1 | 2}),
              OST_BODY(ost_status, {100})},
            M{OST_VFST_SET_EXTENT_V3,
              make<ost_vfst_set_extent_request_t, xdr_ost_vfst_set_extent_v3_request>(set_extent()),
              OST_BODY(ost_status, {101})},
        };
    }());
    // The table is built on the first call; later calls return the same one, so a change to a
    // record through its pointer is seen by every later user.
    return cases;
}

// Encodes a record into bytes with its routine; empty on failure.
inline std::vector<uint8_t> encode(ost_xdr_routine_t routine, void *record,
                                   size_t capacity = 65536) {
    // The capacity is a hard limit: the memory stream does not grow, so a record that needs more
    // makes its routine fail and the result is empty.
    std::vector<uint8_t> buf(capacity);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(capacity),
                  XDR_ENCODE);
    bool ok = routine(&x, record);
    // The position after encoding is the number of bytes written; it has to be read before the
    // stream is destroyed.
    u_int used = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!ok)
        return {};
    // Cuts off the unused zero bytes, so that the length is that of the encoded record and not of
    // the buffer.
    buf.resize(used);
    return buf;
}

} // namespace ost_samples
