// The VNP4 blocklet request record and its wire form.
#include "engine/vnp/vd_vnp4_blocklet_request.h"

#include "engine/settings/vd_log.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "engine/vnp/vd_vnp4_menu_reply.h"
#include "utility/core/zr_assert.h"

#include <cinttypes>

namespace {

// Request bytes besides the tag and the entries: flags and count.
constexpr uint32_t REQUEST_FIXED = 6;

// Any result code but PRESENT makes the blocklet wanted. The sizing and sending loops of the write
// both use this test, which keeps the announced count and length in step with the entries sent.
bool asked(const zr_array_t *results, uint32_t i) {
    return static_cast<const vd_vnp4_menu_result_t *>(zr_array_get(results, i))->code !=
           VNP4_RESULT_PRESENT;
}

} // namespace

// Stores the tag and entries without copying; finalising destroys them, so the caller hands them
// over. Flag B comes before flag A in the parameters, and since both are bool the compiler will
// not notice a swap.
void vd_vnp4_blocklet_request_initialise(vd_vnp4_blocklet_request_t *r, bool flag_b, bool flag_a,
                                         bool compressed, vd_blob_tag_t *tag, zr_array_t *entries) {
    r->head_guard = VNP4_BLOCKLET_REQUEST_HEAD;
    r->tail_guard = VNP4_BLOCKLET_REQUEST_TAIL;
    r->flag_b = flag_b ? 1 : 0;
    r->flag_a = flag_a ? 1 : 0;
    r->compressed = compressed ? 1 : 0;
    r->tag = tag;
    r->entries = entries;
}

// Forgets the tag and entries without destroying them, so it suits a request whose pointers have
// been handed on or already freed. The guards stay set, and a cleared request still passes the
// check.
void vd_vnp4_blocklet_request_clear(vd_vnp4_blocklet_request_t *r) {
    r->flag_a = 0;
    r->compressed = 0;
    r->tag = nullptr;
    r->entries = nullptr;
}

bool vd_vnp4_blocklet_request_is_clear(const vd_vnp4_blocklet_request_t *r) {
    return r->flag_a == 0 && r->compressed == 0 && r->tag == nullptr && r->entries == nullptr;
}

void vd_vnp4_blocklet_request_check(const vd_vnp4_blocklet_request_t *r) {
    ZR_ASSERT(r != nullptr, "NULL object.");
    if (r == nullptr)
        return;
    ZR_ASSERT(r->head_guard == VNP4_BLOCKLET_REQUEST_HEAD, "Magic 1.");
    ZR_ASSERT(r->tail_guard == VNP4_BLOCKLET_REQUEST_TAIL, "Magic 2.");
}

// Expects a request that still holds both its tag and its entries. Since it ends by clearing them,
// a second call trips the asserts, while the NULL tests below keep it from destroying anything
// twice.
void vd_vnp4_blocklet_request_finalise(vd_vnp4_blocklet_request_t *r) {
    vd_vnp4_blocklet_request_check(r);
    ZR_ASSERT(r->tag != nullptr, "Blob tag is NULL");
    ZR_ASSERT(r->entries != nullptr, "Parsed blocklet array is NULL");
    if (r->tag != nullptr)
        vd_blob_tag_destroy(r->tag);
    if (r->entries != nullptr)
        zr_array_destroy(r->entries);
    vd_vnp4_blocklet_request_clear(r);
}

bool vd_vnp4_blocklet_request_get_flag_a(const vd_vnp4_blocklet_request_t *r) {
    vd_vnp4_blocklet_request_check(r);
    return r->flag_a != 0;
}

bool vd_vnp4_blocklet_request_get_flag_b(const vd_vnp4_blocklet_request_t *r) {
    vd_vnp4_blocklet_request_check(r);
    return r->flag_b != 0;
}

// Result i decides about entry i, and entries before start are ignored. With five entries, start 1
// and results 1 and 3 PRESENT, entries 2 and 4 go out and *count becomes 2. The count stays 0 on
// an error, or when nothing is wanted.
zr_errstack_t *vd_vnp4_blocklet_request_write(const vd_vnp4_blocklet_request_t *r, uint32_t version,
                                              transact_t *t, uint16_t channel, uint32_t start,
                                              const zr_array_t *results, zr_log_t *log,
                                              uint32_t *count) {
    vd_vnp4_blocklet_request_check(r);
    *count = 0;
    uint32_t n = zr_array_count(r->entries);
    ZR_ASSERT(zr_array_count(results) == n, "Menus replies match request.");
    // Falls back to the shorter array, so that an index below n is valid in both.
    if (zr_array_count(results) < n)
        n = zr_array_count(results);
    // The command head carries the body length, so a first pass has to size the body before
    // anything is written. REQUEST_FIXED covers the 2 bytes of flags and the 4 of the count.
    uint32_t length = vd_vnp4_tag_wire_size(r->tag) + REQUEST_FIXED;
    uint32_t wanted = 0;
    for (uint32_t i = start; i < n; i++) {
        if (!asked(results, i))
            continue;
        auto *b = static_cast<const vd_parsed_blocklet_t *>(zr_array_get(r->entries, i));
        length += version < VNP4_PROTOCOL_V3 ? vd_vnp4_blocklet_entry_length_v2(b)
                                             : vd_vnp4_blocklet_entry_length_v3(b);
        wanted++;
    }
    // No command is sent when nothing is wanted, as the reader rejects a count of zero. The caller
    // tells this from a sent request by *count, since both return NULL.
    if (wanted == 0)
        return nullptr;
    uint32_t code =
        version < VNP4_PROTOCOL_V3 ? VNP4_BLOCKLET_REQUEST_V2 : VNP4_BLOCKLET_REQUEST_V3;
    uint16_t flags = uint16_t((r->flag_a != 0 ? VNP4_BLOCKLET_FLAG_A : 0) |
                              (r->compressed != 0 ? VNP4_BLOCKLET_FLAG_COMPRESSED : 0));
    zr_errstack_t *e = vd_vnp4_write_command(t, channel, code, length);
    if (e == nullptr)
        e = transact_write_u16(t, channel, flags);
    if (e == nullptr)
        e = vd_vnp4_write_tag(t, channel, r->tag);
    if (e == nullptr)
        e = transact_write_u32(t, channel, wanted);
    for (uint32_t i = start; e == nullptr && i < n; i++)
        if (asked(results, i))
            e = vd_vnp4_write_blocklet_entry(
                t, channel, static_cast<const vd_parsed_blocklet_t *>(zr_array_get(r->entries, i)));
    // The whole request is flushed at once, so the peer can start answering without waiting for
    // later writes on the channel.
    if (e == nullptr)
        e = transact_flush_nothrow(t, channel);
    if (e != nullptr)
        return e;
    VD_LOG(log, ZR_LOG_DEBUG_1, "Blocklet request write [%" PRIu32 "]", wanted);
    *count = wanted;
    return nullptr;
}

// Parses into locals and fills in *r only at the end, so a failed read leaves *r unchanged.
// Anything *r already owned is not freed here.
zr_errstack_t *vd_vnp4_blocklet_request_read(transact_t *t, uint16_t channel, zr_log_t *log,
                                             vd_vnp4_blocklet_request_t *r) {
    uint32_t code = 0, length = 0;
    if (zr_errstack_t *e = vd_vnp4_read_command(t, channel, &code, &length))
        return e;
    if (code != VNP4_BLOCKLET_REQUEST_V2 && code != VNP4_BLOCKLET_REQUEST_V3)
        return vd_vnp4_protocol_error(VNP4_TEXT_UNEXPECTED_COMMAND);
    vd_vnp4_body_t body;
    vd_vnp4_body_begin(&body, t, channel, length);
    uint16_t flags = 0;
    uint32_t count = 0;
    vd_blob_tag_t *tag = nullptr;
    zr_array_t *entries = nullptr;
    zr_errstack_t *e = vd_vnp4_body_u16(&body, &flags);
    if (e == nullptr)
        e = vd_vnp4_read_tag_record(&body, true, &tag);
    if (e == nullptr)
        e = vd_vnp4_body_u32(&body, &count);
    if (e == nullptr && count == 0)
        e = vd_vnp4_protocol_error(VNP4_TEXT_ZERO_BLOCKLETS);
    if (e == nullptr)
        VD_LOG(log, ZR_LOG_DEBUG_1, "Blocklet request read [%" PRIu32 "]", count);
    // The command code, not a version argument, tells the entry reader whether to expect the V2
    // form.
    if (e == nullptr)
        e = vd_vnp4_read_entries(&body, count, code == VNP4_BLOCKLET_REQUEST_V2, false, &entries);
    if (e == nullptr)
        e = vd_vnp4_body_end(&body);
    // A failure can come before or after the tag and entries were allocated, hence the separate
    // NULL tests.
    if (e != nullptr) {
        if (tag != nullptr)
            vd_blob_tag_destroy(tag);
        if (entries != nullptr)
            zr_array_destroy(entries);
        return e;
    }
    // From here the request owns the tag and entries, to be released by finalising it.
    vd_vnp4_blocklet_request_initialise(r, (flags & VNP4_BLOCKLET_FLAG_B) != 0,
                                        (flags & VNP4_BLOCKLET_FLAG_A) != 0,
                                        (flags & VNP4_BLOCKLET_FLAG_COMPRESSED) != 0, tag, entries);
    return nullptr;
}
