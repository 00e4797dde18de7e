// The receive of an observation table on outside input: the input is a peer's reply of channel
// records (channel byte, 16-bit big-endian length, bytes), and channel 1 becomes the table. The
// receive must end in a table or an error, with every text ending within its field, never an
// assertion, a crash or unbounded memory.
#include "engine/maintenance/vd_observe_transfer.h"
#include "fuzz/net_fuzz.h"
#include "utility/core/zr_thread.h"
#include "utility/net/transact.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using net_fuzz::drop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1 << 16))
        return 0;
    net_fuzz::reply_pair pair;
    if (!pair.ok())
        return 0;
    pair.send_reply(data, size, 0);
    zr_observe_t *observe = nullptr;
    drop(zr_observe_create(&observe));
    if (observe == nullptr)
        return 0;
    try {
        zr_except_scope scope;
        transact_wait_eot(pair.ours());
        drop(vd_observe_receive(observe, pair.ours(), 1));
    } catch (const zr_raise_t &) {
    }
    for (uint32_t i = 0; i < observe->entry_count; ++i) {
        auto *entry = static_cast<const zr_observation_t *>(zr_array_get(observe->entries, i));
        if (strnlen(entry->description, sizeof entry->description) == sizeof entry->description ||
            strnlen(entry->value, sizeof entry->value) == sizeof entry->value)
            abort();
    }
    zr_observe_destroy(observe);
    return 0;
}
