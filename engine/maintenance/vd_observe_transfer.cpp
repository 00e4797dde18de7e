// Observation transfer: the observe object's entries written to a channel in one block, and
// read back from one with the peer's sizes and texts checked.
#include "engine/maintenance/vd_observe_transfer.h"

#include "utility/core/zr_check.h"
#include "utility/core/zr_raise.h"
#include "utility/core/zr_thread.h"
#include "utility/net/transact.h"

#include <cstring>
#include <vector>

// Sends the entries as one raw block of memory and copies them back in the same form, so the
// layout of the struct is also the wire format and its size must not change. Both directions hold
// the observe object's lock during the channel call. Receiving checks the size before it touches
// the table.
static_assert(VD_OBSERVE_ENTRY_SIZE == 209, "an observation entry is 209 bytes on the wire");

namespace {

zr_errstack_t *receive_error() {
    return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Error receiving observation data.");
}

// The bytes available on the channel become the entries; the texts are cut at their last byte
// whatever the peer sent.
zr_errstack_t *receive_entries(zr_observe_t *observe, transact_t *transaction, uint16_t channel) {
    uint32_t n = transact_available(transaction, channel);
    // 418 bytes are two entries, 420 are refused. Zero bytes are valid and leave an empty table.
    if (n % VD_OBSERVE_ENTRY_SIZE != 0 || n / VD_OBSERVE_ENTRY_SIZE > VD_OBSERVE_MAX_ENTRIES)
        return receive_error();
    uint32_t count = n / VD_OBSERVE_ENTRY_SIZE;
    // Reading into a separate buffer keeps the old entries intact when the read falls short.
    std::vector<uint8_t> bytes(n);
    if (n > 0 && transact_read(transaction, channel, bytes.data(), n) != n)
        return receive_error();
    // The array grows but does not shrink; entry_count tells how many entries are valid.
    if (zr_array_count(observe->entries) < count)
        zr_array_set_count(observe->entries, count);
    for (uint32_t i = 0; i < count; ++i) {
        auto *entry = static_cast<zr_observation_t *>(zr_array_get(observe->entries, i));
        memcpy(entry, &bytes[i * VD_OBSERVE_ENTRY_SIZE], VD_OBSERVE_ENTRY_SIZE);
        entry->description[ZR_OBSERVE_DESCRIPTION] = '\0';
        entry->value[ZR_OBSERVE_VALUE] = '\0';
    }
    observe->entry_count = count;
    return nullptr;
}

} // namespace

zr_errstack_t *vd_observe_receive(zr_observe_t *observe, transact_t *transaction,
                                  uint16_t channel) {
    zr_mutex_lock(observe->lock);
    zr_errstack_t *error = nullptr;
    try {
        zr_except_scope scope;
        error = receive_entries(observe, transaction, channel);
    } catch (const zr_raise_t &raised) {
        // Only the transaction's own exception becomes an error. Others travel on, and the lock
        // has to be released by hand first.
        if (raised.text() != transact_error_text) {
            zr_mutex_unlock(observe->lock);
            zr_except_raise_further(raised);
        }
        // Copied because the caller frees what it gets, while the transaction keeps its own error.
        const zr_errstack_t *sticky = transact_get_error(transaction);
        error = sticky != nullptr ? zr_errstack_copy(sticky)
                                  : zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                                       "Network transaction exception error.");
    }
    zr_mutex_unlock(observe->lock);
    return error;
}

zr_errstack_t *vd_observe_send(zr_observe_t *observe, transact_t *transaction, uint16_t channel) {
    zr_observe_check(observe, ZR_CHECK_FULL);
    zr_mutex_lock(observe->lock);
    // Sends entry_count entries, since the array may be longer after an earlier receive.
    zr_errstack_t *error =
        transact_write_direct(transaction, channel, zr_array_data(observe->entries),
                              observe->entry_count * VD_OBSERVE_ENTRY_SIZE, true);
    zr_mutex_unlock(observe->lock);
    return error;
}
