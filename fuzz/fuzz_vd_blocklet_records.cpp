// Blocklet records read from peers and disks: a serialised blocklet hash, parsed-blocklet entries
// of both serial forms under every hash width a caller may name, and runs of meta-data records.
// No input may reach an assertion; what reads is written again and must read to the same record,
// and an array that took a run keeps its records ordered and apart.
#include "engine/blob/vd_meta_data_array.h"
#include "engine/streams/vd_blocklet_hash.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "utility/core/zr_assert.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void parsed_round_trip(const vd_parsed_blocklet_t &b, uint32_t width, bool form2) {
    if (vd_parsed_blocklet_check(&b) != nullptr)
        abort();
    std::vector<uint8_t> out(width + 18);
    vd_parsed_blocklet_t again;
    bool ok;
    if (form2) {
        vd_parsed_blocklet_serialise_v2(&b, out.data(), static_cast<uint32_t>(out.size()));
        ok = vd_parsed_blocklet_deserialise_v2(&again, width, out.data(), out.size());
    } else {
        vd_parsed_blocklet_serialise_v1(&b, out.data(), static_cast<uint32_t>(out.size()));
        ok = vd_parsed_blocklet_deserialise_v1(&again, width, out.data(), out.size());
    }
    if (!ok || !vd_parsed_blocklet_equal(&b, &again) || b.pattern != again.pattern)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 65536)
        return 0;
    zr_assert_set_handler([](const char *) -> int { abort(); });
    const uint8_t *rest = data + 1;
    const size_t n = size - 1;

    vd_blocklet_hash_t hash;
    vd_blocklet_hash_initialise(&hash, nullptr, 0);
    uint32_t consumed = 0;
    zr_errstack_t *error = vd_blocklet_hash_deserialise(&hash, rest, n, &consumed);
    if (error != nullptr) {
        zr_errstack_destroy(error);
    } else {
        if (consumed > n || consumed != vd_blocklet_hash_get_width(&hash) + 1u ||
            memcmp(rest + 1, vd_blocklet_hash_get_bytes(&hash), consumed - 1) != 0)
            abort();
    }

    // The caller's hash width, up to a few past the largest.
    const uint32_t width = data[0] % 40;
    vd_parsed_blocklet_t b;
    if (vd_parsed_blocklet_deserialise_v1(&b, width, rest, n))
        parsed_round_trip(b, width, false);
    if (vd_parsed_blocklet_deserialise_v2(&b, width, rest, n))
        parsed_round_trip(b, width, true);

    const bool valid = vd_meta_data_array_check_serialised(rest, n);
    vd_meta_data_array_t *array = vd_meta_data_array_create();
    // A record already held, so that a run can also begin inside it.
    uint8_t held[8] = {};
    vd_meta_data_t first;
    vd_meta_data_initialise(&first, 1, 0, 0, data[0], held, sizeof held);
    vd_meta_data_array_add(array, &first);
    error = vd_meta_data_array_deserialise(array, rest, n);
    if (valid != (error == nullptr) && error == nullptr)
        abort(); // only runs the check passes are taken
    if (error != nullptr)
        zr_errstack_destroy(error);
    uint64_t end = 0;
    uint64_t used = 0;
    for (uint32_t i = 0; i < vd_meta_data_array_get_count(array); ++i) {
        const vd_meta_data_t *r = vd_meta_data_array_get(array, i);
        if (r->offset < end || r->data != array->buffer + used)
            abort();
        end = vd_meta_data_get_end(r);
        used += r->length;
    }
    if (used != array->used)
        abort();
    vd_meta_data_array_destroy(array);
    return 0;
}
