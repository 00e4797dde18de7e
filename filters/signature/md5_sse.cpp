// The multi-lane MD5 dispatcher: sorts the requests longest first and hands them, up to 256 at
// a time, to korvane_md5_many where the processor has AVX2. Elsewhere it takes
// them into twelve SSE2 lanes, runs the whole blocks common to all busy lanes through one
// kernel, and finishes each lane's tail and padding with the scalar MD5. Its assertions guard
// its own lane bookkeeping only.
#include "filters/signature/md5_sse.h"

#include "utility/core/md5/md5_many.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_random.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t MAX_PARALLEL = 12;

// Where a request of no bytes points when its caller gave none: a null data pointer marks an
// empty lane.
const uint8_t no_bytes[1] = {0};

struct lane_t {
    const uint8_t *data; // null: the lane is empty
    uint32_t remaining;
    uint8_t *digest;
    sf_md5_context_t context;
};

// By busy lane count; one lane runs in the two-lane kernel beside a throw-away copy.
const md5_sse_kernel_t kernels[MAX_PARALLEL + 1] = {
    nullptr,          md5_sse_lanes_2,  md5_sse_lanes_2,  md5_sse_lanes_3, md5_sse_lanes_4,
    md5_sse_lanes_5,  md5_sse_lanes_6,  md5_sse_lanes_7,  md5_sse_lanes_8, md5_sse_lanes_9,
    md5_sse_lanes_10, md5_sse_lanes_11, md5_sse_lanes_12,
};

void run_kernel(lane_t *lanes, uint32_t data_count, uint32_t blocks) {
    if (data_count == 0 || data_count > MAX_PARALLEL) {
        ZR_ASSERT_FAIL("Invalid data_count %u, MAX_PARALLEL is %d.", data_count,
                       static_cast<int>(MAX_PARALLEL));
        return;
    }
    const uint8_t *data[MAX_PARALLEL];
    uint32_t *states[MAX_PARALLEL];
    for (uint32_t i = 0; i < data_count; ++i) {
        data[i] = lanes[i].data;
        states[i] = lanes[i].context.state;
    }
    uint32_t scratch[4] = {};
    if (data_count == 1) {
        data[1] = data[0];
        states[1] = scratch;
    }
    kernels[data_count](data, states, blocks);
    const uint64_t bytes = 64 * static_cast<uint64_t>(blocks);
    for (uint32_t i = 0; i < data_count; ++i) {
        lane_t &l = lanes[i];
        l.data += bytes;
        l.remaining -= static_cast<uint32_t>(bytes);
        uint64_t bits =
            (static_cast<uint64_t>(l.context.count[1]) << 32 | l.context.count[0]) + 8 * bytes;
        l.context.count[0] = static_cast<uint32_t>(bits);
        l.context.count[1] = static_cast<uint32_t>(bits >> 32);
    }
}

void hex(const uint8_t digest[16], char text[33]) {
    for (int i = 0; i < 16; ++i)
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
}

} // namespace

int sgf_compare_length(const sgf_hash_request_t *a, const sgf_hash_request_t *b) {
    if (a->length < b->length)
        return 1;
    if (a->length > b->length)
        return -1;
    return 0;
}

namespace {

void sort_longest_first(sgf_hash_request_t *requests, uint32_t count) {
    std::sort(requests, requests + count,
              [](const sgf_hash_request_t &a, const sgf_hash_request_t &b) {
                  return sgf_compare_length(&a, &b) < 0;
              });
}

// Sorted longest first, the last buffers to begin in a lane are the shortest, so that the lanes
// end near one another.
void hash_in_groups(sgf_hash_request_t *requests, uint32_t count) {
    constexpr uint32_t group = 256;
    const uint8_t *data[group];
    size_t length[group];
    uint8_t digests[group][16];
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(count - done, group);
        for (uint32_t i = 0; i < n; ++i) {
            const sgf_hash_request_t &r = requests[done + i];
            if (r.data == nullptr && r.length != 0)
                ZR_ASSERT_FAIL("Request of %u bytes at a null address.", r.length);
            const bool none = r.data == nullptr || r.length == 0;
            data[i] = none ? no_bytes : static_cast<const uint8_t *>(r.data);
            length[i] = none ? 0 : r.length;
        }
        korvane_md5_many(data, length, digests, n);
        for (uint32_t i = 0; i < n; ++i)
            memcpy(requests[done + i].digest, digests[i], 16);
        done += n;
    }
}

} // namespace

void md5_sse_hash_many(sgf_hash_request_t *requests, uint32_t count) {
    if (count == 0)
        return;
    if (!korvane_md5_many_vectorised()) {
        md5_sse_lanes_hash_many(requests, count);
        return;
    }
    sort_longest_first(requests, count);
    hash_in_groups(requests, count);
}

void md5_sse_lanes_hash_many(sgf_hash_request_t *requests, uint32_t count) {
    if (count == 0)
        return;
    sort_longest_first(requests, count);
    lane_t lanes[MAX_PARALLEL];
    for (lane_t &l : lanes) {
        l.data = nullptr;
        l.remaining = 0;
        l.digest = nullptr;
    }
    uint32_t data_count = 0, produced = 0, taken = 0;

    while (taken < count || data_count > 0) {
        // Fill the empty lanes in order.
        for (uint32_t i = 0; i < MAX_PARALLEL && taken < count && data_count < MAX_PARALLEL; ++i) {
            lane_t &l = lanes[i];
            if (l.data != nullptr)
                continue;
            if (l.remaining != 0)
                ZR_ASSERT_FAIL("Empty data slot with blocks remaining.");
            const sgf_hash_request_t &r = requests[taken++];
            if (r.data == nullptr && r.length != 0) {
                ZR_ASSERT_FAIL("Request of %u bytes at a null address.", r.length);
                l.remaining = 0;
            } else {
                l.remaining = r.length;
            }
            l.data = r.data != nullptr && r.length != 0 ? static_cast<const uint8_t *>(r.data)
                                                        : no_bytes;
            l.digest = r.digest;
            sf_md5_init(&l.context);
            ++data_count;
        }
        if (data_count > MAX_PARALLEL)
            ZR_ASSERT_FAIL("data_count (%u) must not exceed %d.", data_count,
                           static_cast<int>(MAX_PARALLEL));

        // Pack: lanes 0 to data_count - 1 become exactly the busy ones.
        for (uint32_t i = MAX_PARALLEL; i-- > data_count;) {
            if (lanes[i].data == nullptr)
                continue;
            uint32_t hole = 0;
            while (hole < data_count && lanes[hole].data != nullptr)
                ++hole;
            if (hole == data_count)
                break; // bookkeeping broken; the count check below reports it
            lanes[hole] = lanes[i];
            lanes[i].data = nullptr;
            lanes[i].remaining = 0;
        }

        // The whole blocks that every busy lane still has.
        uint32_t m = UINT32_MAX;
        for (uint32_t i = 0; i < data_count; ++i)
            m = std::min(m, lanes[i].remaining);
        const uint32_t blocks = data_count > 0 ? m / 64 : 0;
        if (blocks > 0)
            run_kernel(lanes, data_count, blocks);

        // Finish the lanes that have less than a block left.
        const uint32_t old_count = data_count;
        for (uint32_t i = old_count; i-- > 0;) {
            lane_t &l = lanes[i];
            if (l.data == nullptr || l.remaining >= 64)
                continue;
            sf_md5_update(&l.context, l.data, l.remaining);
            sf_md5_final(&l.context, l.digest);
            ++produced;
            l.data = nullptr;
            l.remaining = 0;
            --data_count;
        }
        if (data_count == old_count) {
            ZR_ASSERT_FAIL("Data count did not reduce. Old value: %u. New Value: %u. "
                           "MAX_PARALLEL: %d.",
                           old_count, data_count, static_cast<int>(MAX_PARALLEL));
            break; // a handler that returns would otherwise spin here for ever
        }
    }
    if (produced != count)
        ZR_ASSERT_FAIL("Didn't produce enough hashes.");
}

void md5_sse_self_test() {
    static const uint32_t lengths[16] = {21,  447, 449, 448, 512, 513, 512, 513,
                                         513, 518, 512, 513, 512, 513, 513, 523};
    uint32_t total = 0;
    for (uint32_t n : lengths)
        total += n;
    zr_random_t *generator = zr_random_create(0x6D643573, 0x73656C66);
    auto *buffer = static_cast<uint8_t *>(zr_mem_alloc(total));
    zr_random_bytes(generator, buffer, total);
    auto *requests =
        static_cast<sgf_hash_request_t *>(zr_mem_alloc(sizeof(sgf_hash_request_t) * 16));
    uint8_t vector[16][16];
    uint8_t serial[16][16];
    for (uint32_t k = 0; k < 16; ++k)
        sf_md5_buffer(buffer, lengths[k], serial[k]);
    // Both ways: the wider lanes, where there are any, and the SSE2 ones.
    for (auto hash : {md5_sse_hash_many, md5_sse_lanes_hash_many}) {
        for (uint32_t n = 1; n <= 16; ++n) {
            for (uint32_t k = 0; k < 16; ++k)
                requests[k] = {buffer, lengths[k], vector[k]};
            memset(vector, 0, sizeof vector);
            hash(requests, n);
            for (uint32_t k = 0; k < n; ++k) {
                if (memcmp(vector[k], serial[k], 16) == 0)
                    continue;
                char v[33], s[33];
                hex(vector[k], v);
                hex(serial[k], s);
                ZR_ASSERT_FAIL("Vector hash %u (%s) does not match serial hash (%s).", k, v, s);
            }
        }
    }
    zr_random_destroy(generator);
    zr_mem_free(buffer);
    zr_mem_free(requests);
}
