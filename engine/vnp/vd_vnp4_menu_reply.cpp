// The VNP4 menu reply record, its wire form and the menu failure texts.
#include "engine/vnp/vd_vnp4_menu_reply.h"

#include "engine/session/vd_trans.h"
#include "engine/settings/vd_log.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cinttypes>
#include <initializer_list>

namespace {

// Indexed by menu result kind, so the order must follow the VNP4_MENU_RESULT_ values.
// vd_vnp4_menu_result_add_text returns early for the kinds without a text, so a null never reaches
// the format.
constexpr const char *kind_texts[] = {
    nullptr,
    nullptr,
    "Unable to match blocklet.",
    "Unable to store data.",
    "Unable to store hash.",
    "Unable to retrieve blocklet.",
    "Protocol error.",
    "Unexpected BLOB length.",
    "Unexpected BLOB tag.",
    "Unable to finalise BLOB.",
};

// Flags of the wire form.
constexpr uint16_t REPLY_FINAL = 0x0001;
// Bytes of a reply body besides its error stack, results and tag.
constexpr uint32_t REPLY_FIXED = 34;
// One byte for present or not and eight for the value.
constexpr uint32_t RESULT_SIZE = 9;
// Three 64-bit counters. Together with flags 2, first blocklet 4 and count 4 they make up the 34
// of REPLY_FIXED.
constexpr uint32_t STATISTICS_SIZE = 24;

// Drops the pointers without freeing them, so it suits a new record or one whose contents
// vd_vnp4_menu_reply_finalise has just destroyed. The guards are not touched.
void clear(vd_vnp4_menu_reply_t *reply) {
    reply->final = 0;
    reply->first_blocklet = 0;
    reply->count = 0;
    reply->results = nullptr;
    reply->tag = nullptr;
    reply->error = nullptr;
    vd_operation_statistics_initialise(&reply->statistics);
}

} // namespace

// Adds the text of kind to error and returns that same stack. Success adds nothing, and an
// unusable kind or a null stack is asserted and returned unchanged.
zr_errstack_t *vd_vnp4_menu_result_add_text(zr_errstack_t *error, uint32_t kind) {
    if (kind == VNP4_MENU_RESULT_NONE) {
        ZR_ASSERT_FAIL("Parsing \"None\" menu result");
        return error;
    }
    // Also keeps the index below within kind_texts, whose last entry belongs to the finalise
    // failure.
    if (kind > VNP4_MENU_RESULT_FINALISE_FAILED) {
        ZR_ASSERT_FAIL("Parsing \"Unknown\" menu result");
        return error;
    }
    if (kind == VNP4_MENU_RESULT_SUCCESS)
        return error;
    if (error == nullptr) {
        ZR_ASSERT_FAIL("Cannot push to empty stack");
        return error;
    }
    zr_errstack_add(error, "%s", kind_texts[kind]);
    return error;
}

// The allocation is filled by hand: guards first, then clear, which gives an empty record that can
// be finalised or read into at once.
vd_vnp4_menu_reply_t *vd_vnp4_menu_reply_create() {
    auto *reply = static_cast<vd_vnp4_menu_reply_t *>(zr_mem_alloc(sizeof(vd_vnp4_menu_reply_t)));
    reply->head_guard = VNP4_MENU_REPLY_HEAD;
    reply->tail_guard = VNP4_MENU_REPLY_TAIL;
    clear(reply);
    return reply;
}

void vd_vnp4_menu_reply_check(const vd_vnp4_menu_reply_t *reply) {
    if (reply == nullptr) {
        ZR_ASSERT_FAIL("NULL menu reply.");
        return;
    }
    ZR_ASSERT(reply->head_guard == VNP4_MENU_REPLY_HEAD, "MAG1 menu reply.");
    ZR_ASSERT(reply->tail_guard == VNP4_MENU_REPLY_TAIL, "MAG2 menu reply.");
}

// Destroys what the record owns and empties it. The guards stay live, so the record can be used
// again, and a second call finds nothing to free.
void vd_vnp4_menu_reply_finalise(vd_vnp4_menu_reply_t *reply) {
    vd_vnp4_menu_reply_check(reply);
    if (reply->tag != nullptr)
        vd_blob_tag_destroy(reply->tag);
    if (reply->results != nullptr)
        zr_array_destroy(reply->results);
    if (reply->error != nullptr)
        zr_errstack_destroy(reply->error);
    clear(reply);
}

void vd_vnp4_menu_reply_destroy(vd_vnp4_menu_reply_t *reply) {
    vd_vnp4_menu_reply_finalise(reply);
    // Overwritten after finalise, which itself checks the live values. A record with these guards
    // fails vd_vnp4_menu_reply_check.
    reply->head_guard = VNP4_MENU_REPLY_HEAD_DEAD;
    reply->tail_guard = VNP4_MENU_REPLY_TAIL_DEAD;
    zr_mem_free(reply);
}

// Takes over error, results and tag, which finalise later destroys; the statistics are copied and
// may be null. Earlier contents are overwritten without being freed, so a used record must be
// finalised first. Setting the guards here lets it work on raw memory as well.
void vd_vnp4_menu_reply_initialise(vd_vnp4_menu_reply_t *reply, bool final, zr_errstack_t *error,
                                   uint64_t first_blocklet, uint64_t count, zr_array_t *results,
                                   vd_blob_tag_t *tag,
                                   const vd_operation_statistics_t *statistics) {
    // A final reply has to say how the BLOB ended, with its tag or with an error.
    // vd_vnp4_menu_reply_read holds a peer to the same rule.
    ZR_ASSERT(!final || tag != nullptr || error != nullptr, "Missing BLOB tag.");
    reply->head_guard = VNP4_MENU_REPLY_HEAD;
    reply->tail_guard = VNP4_MENU_REPLY_TAIL;
    reply->final = final ? 1 : 0;
    reply->error = error;
    reply->first_blocklet = first_blocklet;
    reply->count = count;
    reply->results = results;
    reply->tag = tag;
    vd_operation_statistics_initialise(&reply->statistics);
    if (statistics != nullptr)
        vd_operation_statistics_copy(&reply->statistics, statistics);
}

// Allocates and fills in one step, with the same transfer of ownership as
// vd_vnp4_menu_reply_initialise; the caller frees the reply with vd_vnp4_menu_reply_destroy.
vd_vnp4_menu_reply_t *
vd_vnp4_menu_reply_create_initialised(bool final, zr_errstack_t *error, uint64_t first_blocklet,
                                      uint64_t count, zr_array_t *results, vd_blob_tag_t *tag,
                                      const vd_operation_statistics_t *statistics) {
    vd_vnp4_menu_reply_t *reply = vd_vnp4_menu_reply_create();
    vd_vnp4_menu_reply_initialise(reply, final, error, first_blocklet, count, results, tag,
                                  statistics);
    return reply;
}

bool vd_vnp4_menu_reply_is_final(const vd_vnp4_menu_reply_t *reply) {
    vd_vnp4_menu_reply_check(reply);
    return reply->final != 0;
}

void vd_vnp4_menu_reply_get_operation_statistics(const vd_vnp4_menu_reply_t *reply,
                                                 vd_operation_statistics_t *statistics) {
    vd_vnp4_menu_reply_check(reply);
    vd_operation_statistics_initialise(statistics);
    vd_operation_statistics_copy(statistics, &reply->statistics);
}

// Sends the command with its length, then flags, error stack, first blocklet, count, results, tag
// and statistics. The reply is not changed and keeps what it owns. After the first error no
// further field is written and nothing is flushed.
zr_errstack_t *vd_vnp4_menu_reply_write(const vd_vnp4_menu_reply_t *reply, transact_t *t,
                                        uint16_t channel, zr_log_t *log) {
    vd_vnp4_menu_reply_check(reply);
    uint32_t count = reply->results != nullptr ? zr_array_count(reply->results) : 0;
    ZR_ASSERT(count == reply->count, "Menu reply count differs from its results.");
    // The length goes out ahead of the body, so it must match the writes below exactly; a field
    // added there must be counted here. Two results take 18 + 34 = 52 bytes plus the error stack
    // and the tag.
    uint32_t length = vd_vnp4_error_stack_wire_size(reply->error) + RESULT_SIZE * count +
                      vd_vnp4_tag_wire_size(reply->tag) + REPLY_FIXED;
    zr_errstack_t *e = vd_vnp4_write_command(t, channel, VNP4_MENU_REPLY, length);
    if (e == nullptr)
        e = transact_write_u16(t, channel, reply->final != 0 ? REPLY_FINAL : 0);
    if (e == nullptr)
        e = vd_trans_write_error_stack(t, channel, reply->error);
    // The record holds 64 bits but the wire carries 32, so a larger index would lose its high
    // half.
    if (e == nullptr)
        e = transact_write_u32(t, channel, uint32_t(reply->first_blocklet));
    if (e == nullptr)
        e = transact_write_u32(t, channel, count);
    for (uint32_t i = 0; e == nullptr && i < count; i++) {
        auto *r = static_cast<const vd_vnp4_menu_result_t *>(zr_array_get(reply->results, i));
        // The wire knows just present or not: a corrupt result is sent as 0, and the peer reads it
        // as needed.
        e = transact_write_u8(t, channel, r->code == VNP4_RESULT_PRESENT ? 1 : 0);
        if (e == nullptr)
            e = transact_write_u64(t, channel, r->value);
    }
    if (e == nullptr)
        e = vd_vnp4_write_tag(t, channel, reply->tag);
    const vd_operation_statistics_t &s = reply->statistics;
    for (uint64_t v : {s.input_bytes, s.unique_bytes_before, s.unique_bytes_after})
        if (e == nullptr)
            e = transact_write_u64(t, channel, v);
    // Flushed once, after the whole body has been written.
    if (e == nullptr)
        e = transact_flush_nothrow(t, channel);
    if (e == nullptr)
        VD_LOG(log, ZR_LOG_DEBUG_1, "Menu reply write [%" PRIu64 " at %" PRIu64 "]", reply->count,
               reply->first_blocklet);
    return e;
}

// Replaces the contents of an already created record. Everything is parsed into locals and handed
// over at the end, so a failure leaves the reply empty, not half filled.
zr_errstack_t *vd_vnp4_menu_reply_read(vd_vnp4_menu_reply_t *reply, transact_t *t, uint16_t channel,
                                       zr_log_t *log) {
    vd_vnp4_menu_reply_finalise(reply);
    vd_operation_statistics_t statistics;
    vd_operation_statistics_initialise(&statistics);
    uint32_t code = 0, length = 0;
    // Returning directly is fine here and at the command check, since nothing has been allocated
    // yet.
    if (zr_errstack_t *e = vd_vnp4_read_command(t, channel, &code, &length))
        return e;
    if (code != VNP4_MENU_REPLY)
        return vd_vnp4_protocol_error(VNP4_TEXT_UNEXPECTED_COMMAND);
    vd_vnp4_body_t body;
    vd_vnp4_body_begin(&body, t, channel, length);
    uint16_t flags = 0;
    zr_errstack_t *error = nullptr;
    uint32_t first = 0, count = 0;
    zr_array_t *results = nullptr;
    vd_blob_tag_t *tag = nullptr;
    zr_errstack_t *e = vd_vnp4_body_u16(&body, &flags);
    if (e == nullptr)
        e = vd_vnp4_body_error_stack(&body, &error);
    if (e == nullptr)
        e = vd_vnp4_body_u32(&body, &first);
    if (e == nullptr)
        e = vd_vnp4_body_u32(&body, &count);
    // The count must fit what the body has left, its tag byte included, before anything is
    // made for it.
    if (e == nullptr && count > VNP4_MAX_ENTRIES)
        e = vd_vnp4_protocol_error(VNP4_TEXT_INCORRECT_BYTES);
    // Computed in 64 bits so that it cannot wrap: 3 results need 9 * 3 + 1 = 28 bytes still in the
    // body.
    if (e == nullptr)
        e = vd_vnp4_body_require(&body, uint64_t{RESULT_SIZE} * count + 1);
    if (e == nullptr)
        results = zr_array_create_with_count(sizeof(vd_vnp4_menu_result_t), count);
    // The array already has count elements, so each result is set in place by its index.
    for (uint32_t i = 0; e == nullptr && i < count; i++) {
        uint8_t kind = 0;
        uint64_t value = 0;
        e = vd_vnp4_body_u8(&body, &kind);
        if (e == nullptr)
            e = vd_vnp4_body_u64(&body, &value);
        // Values are 32-bit on both sides; a high word is dropped.
        vd_vnp4_menu_result_t r{kind == 1 ? VNP4_RESULT_PRESENT : VNP4_RESULT_NEEDED,
                                uint32_t(value)};
        if (e == nullptr)
            zr_array_set(results, i, &r);
    }
    if (e == nullptr)
        e = vd_vnp4_read_tag_record(&body, false, &tag);
    // The statistics are optional. A body with fewer than 24 bytes left after the tag skips them,
    // and valid is then not set here.
    if (e == nullptr && body.left >= int64_t{STATISTICS_SIZE}) {
        e = vd_vnp4_body_u64(&body, &statistics.input_bytes);
        if (e == nullptr)
            e = vd_vnp4_body_u64(&body, &statistics.unique_bytes_before);
        if (e == nullptr)
            e = vd_vnp4_body_u64(&body, &statistics.unique_bytes_after);
        statistics.valid = 1;
    }
    // Checked after the optional part, so the end of the body is judged once for replies with and
    // without statistics.
    if (e == nullptr)
        e = vd_vnp4_body_end(&body);
    bool final = (flags & REPLY_FINAL) != 0;
    // Either one satisfies a final reply: a tag for a finished BLOB or an error for a failed one.
    // A reply that is not final may lack both.
    if (e == nullptr && final && tag == nullptr && error == nullptr)
        e = vd_vnp4_protocol_error(VNP4_TEXT_MISSING_TAG);
    // One exit for all failures after the command. The locals still own whatever was made, and the
    // null tests cover a failure at any stage.
    if (e != nullptr) {
        if (results != nullptr)
            zr_array_destroy(results);
        if (tag != nullptr)
            vd_blob_tag_destroy(tag);
        if (error != nullptr)
            zr_errstack_destroy(error);
        VD_LOG(log, ZR_LOG_DEBUG, "Error reading menu reply");
        return e;
    }
    // Ownership of error, results and tag passes to the reply here, so they must not be freed
    // afterwards. The record was emptied at the start, so nothing is overwritten that still needs
    // freeing.
    vd_vnp4_menu_reply_initialise(reply, final, error, first, count, results, tag, &statistics);
    VD_LOG(log, ZR_LOG_DEBUG_1, "Menu reply read [%" PRIu64 " at %" PRIu64 "]", reply->count,
           reply->first_blocklet);
    return nullptr;
}
