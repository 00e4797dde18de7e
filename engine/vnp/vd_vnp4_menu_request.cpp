// The VNP4 menu request record and its wire form.
#include "engine/vnp/vd_vnp4_menu_request.h"

#include "engine/settings/vd_log.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cinttypes>

namespace {

// Menu bytes besides the tag and the entries: flags, first blocklet, count, offset.
constexpr uint32_t MENU_FIXED = 18;
// The bytes of entries gathered before they go to the transaction in one write.
constexpr uint32_t MENU_WRITE_GATHER = 8192;

// Checks the guards before the flags are read and reduces the masked bit to exactly 1 or 0, so
// callers may compare the answer with 1.
int flag(const vd_vnp4_menu_request_t *r, uint16_t f) {
    vd_vnp4_menu_request_check(r);
    return (r->flags & f) != 0 ? 1 : 0;
}

} // namespace

// The memory comes raw from the allocator: the guards are set here and clear sets the other
// fields, so a new field must be added to clear as well or it starts undefined.
vd_vnp4_menu_request_t *vd_vnp4_menu_request_create() {
    auto *r = static_cast<vd_vnp4_menu_request_t *>(zr_mem_alloc(sizeof(vd_vnp4_menu_request_t)));
    r->head_guard = VNP4_MENU_REQUEST_HEAD;
    r->tail_guard = VNP4_MENU_REQUEST_TAIL;
    vd_vnp4_menu_request_clear(r);
    return r;
}

// Forgets the tag and entries without destroying them and leaves the guards alone. A request that
// still owns either must go through finalise instead, or they leak.
void vd_vnp4_menu_request_clear(vd_vnp4_menu_request_t *r) {
    r->flags = 0;
    r->first_blocklet = 0;
    r->entries = nullptr;
    r->tag = nullptr;
    r->offset = 0;
}

void vd_vnp4_menu_request_check(const vd_vnp4_menu_request_t *r) {
    if (r == nullptr) {
        ZR_ASSERT_FAIL("NULL menu request.");
        // The return keeps the guard reads below from dereferencing NULL should the assertion come
        // back.
        return;
    }
    ZR_ASSERT(r->head_guard == VNP4_MENU_REQUEST_HEAD, "MAG1 menu request.");
    ZR_ASSERT(r->tail_guard == VNP4_MENU_REQUEST_TAIL, "MAG2 menu request.");
}

// Because the pointers are cleared after their objects are destroyed, finalising the same request
// twice destroys nothing the second time.
void vd_vnp4_menu_request_finalise(vd_vnp4_menu_request_t *r) {
    vd_vnp4_menu_request_check(r);
    if (r->tag != nullptr)
        vd_blob_tag_destroy(r->tag);
    if (r->entries != nullptr)
        zr_array_destroy(r->entries);
    vd_vnp4_menu_request_clear(r);
}

void vd_vnp4_menu_request_destroy(vd_vnp4_menu_request_t *r) {
    vd_vnp4_menu_request_finalise(r);
    // The guards are inverted before the memory is released, so a record that has been destroyed
    // no longer matches what the check compares with.
    r->head_guard = ~VNP4_MENU_REQUEST_HEAD;
    r->tail_guard = ~VNP4_MENU_REQUEST_TAIL;
    zr_mem_free(r);
}

// Overwrites the fields without looking at the old ones, so the request must be new, cleared or
// finalised. The tag and entries are kept as the pointers given, not copied.
void vd_vnp4_menu_request_initialise(vd_vnp4_menu_request_t *r, bool store, bool skip_compression,
                                     bool first, bool tag_flag, bool finish, bool compressed,
                                     bool source, zr_array_t *entries, uint64_t first_blocklet,
                                     vd_blob_tag_t *tag, uint64_t offset) {
    ZR_ASSERT(!(tag_flag && finish), "Conflicting menu flags.");
    r->head_guard = VNP4_MENU_REQUEST_HEAD;
    r->tail_guard = VNP4_MENU_REQUEST_TAIL;
    // The flags are combined as int and narrowed to the 16-bit wire width. A first store menu, for
    // example, gives 0x01 | 0x10 = 0x11.
    r->flags =
        uint16_t((first ? VNP4_MENU_FLAG_FIRST : 0) | (finish ? VNP4_MENU_FLAG_FINISH : 0) |
                 (skip_compression ? VNP4_MENU_FLAG_SKIP_COMPRESSION : 0) |
                 (compressed ? VNP4_MENU_FLAG_COMPRESSED : 0) | (store ? VNP4_MENU_FLAG_STORE : 0) |
                 (source ? VNP4_MENU_FLAG_SOURCE : 0) | (tag_flag ? VNP4_MENU_FLAG_TAG : 0));
    r->entries = entries;
    r->first_blocklet = first_blocklet;
    r->tag = tag;
    r->offset = offset;
}

vd_vnp4_menu_request_t *
vd_vnp4_menu_request_create_initialised(bool store, bool skip_compression, bool first,
                                        bool tag_flag, bool finish, bool compressed, bool source,
                                        zr_array_t *entries, uint64_t first_blocklet,
                                        vd_blob_tag_t *tag, uint64_t offset) {
    vd_vnp4_menu_request_t *r = vd_vnp4_menu_request_create();
    vd_vnp4_menu_request_initialise(r, store, skip_compression, first, tag_flag, finish, compressed,
                                    source, entries, first_blocklet, tag, offset);
    return r;
}

int vd_vnp4_menu_request_is_first(const vd_vnp4_menu_request_t *r) {
    return flag(r, VNP4_MENU_FLAG_FIRST);
}
int vd_vnp4_menu_request_is_finish(const vd_vnp4_menu_request_t *r) {
    return flag(r, VNP4_MENU_FLAG_FINISH);
}
int vd_vnp4_menu_request_skips_compression(const vd_vnp4_menu_request_t *r) {
    return flag(r, VNP4_MENU_FLAG_SKIP_COMPRESSION);
}
int vd_vnp4_menu_request_is_compressed(const vd_vnp4_menu_request_t *r) {
    return flag(r, VNP4_MENU_FLAG_COMPRESSED);
}
int vd_vnp4_menu_request_is_store(const vd_vnp4_menu_request_t *r) {
    return flag(r, VNP4_MENU_FLAG_STORE);
}
int vd_vnp4_menu_request_has_source_flag(const vd_vnp4_menu_request_t *r) {
    return flag(r, VNP4_MENU_FLAG_SOURCE);
}
int vd_vnp4_menu_request_is_tag(const vd_vnp4_menu_request_t *r) {
    return flag(r, VNP4_MENU_FLAG_TAG);
}

// Goes over the entries twice: once to sum the body length, which the command head carries ahead
// of the body, and once to write them. The first failing write ends the work, and its error is
// returned.
zr_errstack_t *vd_vnp4_menu_request_write(const vd_vnp4_menu_request_t *r, uint32_t version,
                                          transact_t *t, uint16_t channel, zr_log_t *log,
                                          uint64_t *data_bytes) {
    vd_vnp4_menu_request_check(r);
    *data_bytes = 0;
    // A request without an entries array is written like one with an empty array, with a count of
    // 0.
    uint32_t count = r->entries != nullptr ? zr_array_count(r->entries) : 0;
    uint32_t length = vd_vnp4_tag_wire_size(r->tag) + MENU_FIXED;
    for (uint32_t i = 0; i < count; i++) {
        auto *b = static_cast<const vd_parsed_blocklet_t *>(zr_array_get(r->entries, i));
        length += vd_vnp4_menu_entry_length(b, version);
        *data_bytes += vd_vnp4_blocklet_wire_data_length(b);
    }
    uint32_t code = version < VNP4_PROTOCOL_V3 ? VNP4_MENU_REQUEST_V2 : VNP4_MENU_REQUEST_V3;
    zr_errstack_t *e = vd_vnp4_write_command(t, channel, code, length);
    // The flags (2 bytes), first blocklet (4), count (4) and offset (8) make up the 18 of
    // MENU_FIXED. A field added or widened here must change that constant too, or the announced
    // length is wrong.
    if (e == nullptr)
        e = transact_write_u16(t, channel, r->flags);
    if (e == nullptr)
        e = transact_write_u32(t, channel, uint32_t(r->first_blocklet));
    if (e == nullptr)
        e = transact_write_u32(t, channel, count);
    if (e == nullptr)
        e = transact_write_u64(t, channel, r->offset);
    if (e == nullptr)
        e = vd_vnp4_write_tag(t, channel, r->tag);
    // The entries go to the transaction many at a time: a write per field cost more than the
    // bytes themselves.
    uint8_t gathered[MENU_WRITE_GATHER];
    uint32_t used = 0;
    for (uint32_t i = 0; e == nullptr && i < count; i++) {
        used += vd_vnp4_menu_entry_bytes(
            static_cast<const vd_parsed_blocklet_t *>(zr_array_get(r->entries, i)),
            gathered + used);
        // The buffer is written out as soon as it might not hold another entry of the largest
        // size, so the next entry always starts with VNP4_MENU_ENTRY_MAX bytes free. The last
        // entry forces out the rest; with a count of 0 the loop writes nothing.
        if (used > MENU_WRITE_GATHER - VNP4_MENU_ENTRY_MAX || i + 1 == count) {
            e = transact_write_nothrow(t, channel, gathered, used);
            used = 0;
        }
    }
    if (e == nullptr)
        e = transact_flush_nothrow(t, channel);
    if (e == nullptr)
        VD_LOG(log, ZR_LOG_DEBUG_1, "Menu request write [%" PRIu32 " at %" PRIu64 "]", count,
               r->first_blocklet);
    return e;
}

// Parses into locals and fills the request only once the whole body has been accepted. On failure
// the request stays cleared, so the caller can destroy it without freeing anything twice.
zr_errstack_t *vd_vnp4_menu_request_read(vd_vnp4_menu_request_t *r, uint32_t code, transact_t *t,
                                         uint16_t channel, zr_log_t *log, uint32_t length) {
    vd_vnp4_menu_request_clear(r);
    if (code != VNP4_MENU_REQUEST_V2 && code != VNP4_MENU_REQUEST_V3)
        return vd_vnp4_protocol_error(VNP4_TEXT_UNEXPECTED_COMMAND);
    vd_vnp4_body_t body;
    vd_vnp4_body_begin(&body, t, channel, length);
    uint16_t flags = 0;
    uint32_t first = 0, count = 0;
    uint64_t offset = 0;
    vd_blob_tag_t *tag = nullptr;
    zr_array_t *entries = nullptr;
    zr_errstack_t *e = vd_vnp4_body_u16(&body, &flags);
    if (e == nullptr)
        e = vd_vnp4_body_u32(&body, &first);
    if (e == nullptr)
        e = vd_vnp4_body_u32(&body, &count);
    const bool finish = (flags & VNP4_MENU_FLAG_FINISH) != 0;
    const bool tag_flag = (flags & VNP4_MENU_FLAG_TAG) != 0;
    // A menu without entries has a use only as the last one. With count 0, flags 0x11 (first,
    // store) are refused here, while 0x12 (finish, store) and 0x50 (tag, store) pass.
    if (e == nullptr && count == 0 && !finish && !tag_flag)
        e = zr_errstack_create(VNP4_INCONSISTENT_MENU, "%s", VNP4_TEXT_EMPTY_MENU);
    // Refusing the pair here also keeps a peer's flags from reaching the assertion in initialise.
    if (e == nullptr && finish && tag_flag)
        e = vd_vnp4_protocol_error(VNP4_TEXT_CONFLICTING_FLAGS);
    if (e == nullptr)
        e = vd_vnp4_body_u64(&body, &offset);
    if (e == nullptr)
        e = vd_vnp4_read_tag_record(&body, false, &tag);
    if (e == nullptr)
        e = vd_vnp4_read_entries(&body, count, code == VNP4_MENU_REQUEST_V2, true, &entries);
    if (e == nullptr)
        e = vd_vnp4_body_end(&body);
    // The tag may already have been made when the entries or the end of the body fail, so both are
    // released here; the request has not taken them yet.
    if (e != nullptr) {
        if (tag != nullptr)
            vd_blob_tag_destroy(tag);
        if (entries != nullptr)
            zr_array_destroy(entries);
        return e;
    }
    VD_LOG(log, ZR_LOG_DEBUG_1, "Menu request read [%" PRIu32 " at %" PRIu32 "]", count, first);
    // From here the request owns the tag and entries, and its finalise releases them.
    vd_vnp4_menu_request_initialise(
        r, (flags & VNP4_MENU_FLAG_STORE) != 0, (flags & VNP4_MENU_FLAG_SKIP_COMPRESSION) != 0,
        (flags & VNP4_MENU_FLAG_FIRST) != 0, tag_flag, finish,
        (flags & VNP4_MENU_FLAG_COMPRESSED) != 0, (flags & VNP4_MENU_FLAG_SOURCE) != 0, entries,
        first, tag, offset);
    return nullptr;
}
