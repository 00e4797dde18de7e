// Reading one cluster's header back from its newest log entry, rebuilt from the cluster's body
// when the entry is missing or damaged; entries into cluster objects and quarantine events.
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_header_log_int.h"
#include "engine/cluster/vd_cluster_pool.h"
#include "engine/cluster/vd_cluster_reconstruct.h"
#include "engine/cluster/vd_cluster_serialise.h"
#include "engine/settings/vd_log.h"
#include "filters/signature/sf_crc32.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"

#include <immintrin.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Multiplication of two CRC-32C values as polynomials modulo the CRC's (bit-reflected).
uint32_t multiply_mod_p(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if ((a & m) != 0)
            product ^= b;
        b = (b & 1) != 0 ? (b >> 1) ^ 0x82F63B78u : b >> 1;
    }
    return product;
}

// x^n modulo the CRC's polynomial, bit-reflected as a CRC is.
uint32_t x_power(uint64_t n) {
    uint32_t power = 1u << 30;  // x^1
    uint32_t result = 1u << 31; // x^0
    for (; n != 0; n >>= 1) {
        if ((n & 1) != 0)
            result = multiply_mod_p(power, result);
        power = multiply_mod_p(power, power);
    }
    return result;
}

// x^(8 * length): what shifts a CRC past length more bytes.
uint32_t shift_by(uint32_t length) {
    return x_power(uint64_t(length) * 8);
}

// The CRC-32C of a followed by b, from the CRC of each: a's CRC shifted past b's bytes, with b's.
struct crc_joiner {
    uint32_t length = 0;
    uint32_t shift = 1u << 31;
    uint32_t join(uint32_t a, uint32_t b, uint32_t b_length) {
        if (b_length != length) {
            length = b_length;
            shift = shift_by(b_length);
        }
        return multiply_mod_p(shift, a) ^ b;
    }
};

// The CRC-32C of n bytes from p on, continued from the running value c.
__attribute__((target("sse4.2"))) uint64_t crc_rest(uint64_t c, const uint8_t *p, uint32_t n) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        memcpy(&x, p + i, 8);
        c = _mm_crc32_u64(c, x);
    }
    for (; i < n; ++i)
        c = _mm_crc32_u8(static_cast<uint32_t>(c), p[i]);
    return c;
}

// The seal by the CRC instruction: each half runs as two CRCs side by side, joined at the end;
// four CRCs in flight keep the CRC unit busy where one waits three cycles for the one before.
__attribute__((target("sse4.2"))) uint64_t seal_side_by_side(const uint8_t *entry, uint32_t half,
                                                             uint32_t size) {
    // Each half's first part is a whole number of words, the second at least as long.
    const uint32_t first_a = half / 2 & ~7u, first_b = (size - half) / 2 & ~7u;
    const uint8_t *pa = entry, *pb = entry + first_a;
    const uint8_t *pc = entry + half, *pd = entry + half + first_b;
    uint64_t a = 0xFFFFFFFF, b = 0xFFFFFFFF, c = 0xFFFFFFFF, d = 0xFFFFFFFF;
    const uint32_t together = std::min(first_a, first_b);
    uint32_t i = 0;
    for (; i < together; i += 8) {
        uint64_t w, x, y, z;
        memcpy(&w, pa + i, 8);
        memcpy(&x, pb + i, 8);
        memcpy(&y, pc + i, 8);
        memcpy(&z, pd + i, 8);
        a = _mm_crc32_u64(a, w);
        b = _mm_crc32_u64(b, x);
        c = _mm_crc32_u64(c, y);
        d = _mm_crc32_u64(d, z);
    }
    a = crc_rest(a, pa + i, first_a - i);
    b = crc_rest(b, pb + i, half - first_a - i);
    c = crc_rest(c, pc + i, first_b - i);
    d = crc_rest(d, pd + i, size - half - first_b - i);
    thread_local crc_joiner first, second;
    const uint32_t high =
        first.join(~static_cast<uint32_t>(a), ~static_cast<uint32_t>(b), half - first_a);
    const uint32_t low =
        second.join(~static_cast<uint32_t>(c), ~static_cast<uint32_t>(d), size - half - first_b);
    return uint64_t(high) << 32 | low;
}

// The multipliers that carry a 16-byte lane d bits further on: its low word by x^(d + 63),
// its high one by x^(d - 1) (a carry-less product of two reflected words lands one bit up),
// each in the high half of its word as a reflected 64-bit value holds a polynomial of degree
// under 32.
struct lane_shift {
    explicit lane_shift(uint64_t d)
        : low(int64_t(uint64_t(x_power(d + 63)) << 32)),
          high(int64_t(uint64_t(x_power(d - 1)) << 32)) {}
    int64_t low, high;
};

struct fold_constants {
    lane_shift by_2048{2048}, by_512{512}, by_128{128};
};

__attribute__((target("avx512f"))) __m512i in_every_lane(const lane_shift &k) {
    return _mm512_set_epi64(k.high, k.low, k.high, k.low, k.high, k.low, k.high, k.low);
}

__attribute__((target("avx512f,vpclmulqdq"))) __m512i fold_wide(__m512i x, __m512i k,
                                                                __m512i next) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                     _mm512_clmulepi64_epi128(x, k, 0x11), next, 0x96);
}

__attribute__((target("pclmul,sse4.2"))) __m128i fold_lane(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The CRC register run on from reg over n bytes by carry-less multiplication: 256 bytes at a
// time in four 64-byte registers of four lanes each, whose lanes are carried on to the last one;
// that lane and the bytes after it then run through the CRC instruction. A lane stands for its
// bytes times a power of x modulo the polynomial, so carrying it on keeps the CRC.
__attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.2"))) uint32_t
crc_folded(uint32_t reg, const uint8_t *p, uint32_t n) {
    if (n < 256)
        return static_cast<uint32_t>(crc_rest(reg, p, n));
    static const fold_constants k;
    const __m512i by_2048 = in_every_lane(k.by_2048);
    const __m512i by_512 = in_every_lane(k.by_512);
    const __m128i by_128 = _mm_set_epi64x(k.by_128.high, k.by_128.low);
    // The register goes in over the first four bytes.
    __m512i z0 = _mm512_xor_si512(_mm512_loadu_si512(p),
                                  _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, int64_t(reg)));
    __m512i z1 = _mm512_loadu_si512(p + 64);
    __m512i z2 = _mm512_loadu_si512(p + 128);
    __m512i z3 = _mm512_loadu_si512(p + 192);
    uint32_t i = 256;
    for (; i + 256 <= n; i += 256) {
        z0 = fold_wide(z0, by_2048, _mm512_loadu_si512(p + i));
        z1 = fold_wide(z1, by_2048, _mm512_loadu_si512(p + i + 64));
        z2 = fold_wide(z2, by_2048, _mm512_loadu_si512(p + i + 128));
        z3 = fold_wide(z3, by_2048, _mm512_loadu_si512(p + i + 192));
    }
    z1 = fold_wide(z0, by_512, z1);
    z2 = fold_wide(z1, by_512, z2);
    z3 = fold_wide(z2, by_512, z3);
    for (; i + 64 <= n; i += 64)
        z3 = fold_wide(z3, by_512, _mm512_loadu_si512(p + i));
    alignas(64) __m128i lanes[4];
    _mm512_store_si512(lanes, z3);
    __m128i lane = lanes[0];
    for (int l = 1; l < 4; ++l)
        lane = fold_lane(lane, by_128, lanes[l]);
    for (; i + 16 <= n; i += 16)
        lane = fold_lane(lane, by_128, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)));
    uint64_t c = _mm_crc32_u64(0, uint64_t(_mm_cvtsi128_si64(lane)));
    c = _mm_crc32_u64(c, uint64_t(_mm_extract_epi64(lane, 1)));
    return static_cast<uint32_t>(crc_rest(c, p + i, n - i));
}

// A carry-less product of a CRC register with x^(n - 33) stands one bit up, and the CRC
// instruction over its 64 bits multiplies it by x^32: the register comes out carried n bits on.
// Here n is 64 * b * 256^j for each byte b of a count of 8-byte words (bytes j = 0 to 3), each
// entry the one before it times x^(64 * 256^j).
struct zero_shifts {
    uint32_t k[4][256] = {};
    zero_shifts() {
        for (uint32_t j = 0; j < 4; ++j) {
            const uint64_t bits = uint64_t(64) << (8 * j);
            const uint32_t step = x_power(bits);
            k[j][1] = x_power(bits - 33);
            for (uint32_t b = 2; b < 256; ++b)
                k[j][b] = multiply_mod_p(k[j][b - 1], step);
        }
    }
};

// The register run on past z zero bytes without reading them: a product for each byte of z / 8
// that is not 0, the last z % 8 through the instruction.
__attribute__((target("pclmul,sse4.2"))) uint32_t past_zeros(uint32_t reg, uint32_t z) {
    static const zero_shifts shifts;
    for (uint32_t i = 0; i < z % 8; ++i)
        reg = _mm_crc32_u8(reg, 0);
    for (uint32_t words = z / 8, j = 0; words != 0; words >>= 8, ++j)
        if ((words & 255) != 0) {
            const __m128i product =
                _mm_clmulepi64_si128(_mm_cvtsi32_si128(int(reg)),
                                     _mm_cvtsi32_si128(int(shifts.k[j][words & 255])), 0x00);
            reg = static_cast<uint32_t>(_mm_crc32_u64(0, uint64_t(_mm_cvtsi128_si64(product))));
        }
    return reg;
}

// Whether the processor folds wide (AVX-512 with VPCLMULQDQ).
bool folds() {
    static const bool wide =
        __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("vpclmulqdq") != 0 &&
        __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("sse4.2") != 0;
    return wide;
}

// The CRC-32C of the bytes from `from` to `to` of the entry, where those from zeros_from to
// zeros_to are zero: the register passes over them without reading them.
uint32_t crc_over_zeros(const uint8_t *entry, uint32_t from, uint32_t to, uint32_t zeros_from,
                        uint32_t zeros_to) {
    const uint32_t a = std::clamp(zeros_from, from, to);
    const uint32_t b = std::max(a, std::clamp(zeros_to, from, to));
    uint32_t reg = crc_folded(0xFFFFFFFF, entry + from, a - from);
    reg = past_zeros(reg, b - a);
    return ~crc_folded(reg, entry + b, to - b);
}

// Logs what is wrong with the entry at o read for the cluster; answers the cluster number its
// serialised header holds (0 when it fails its digests, *part naming what failed). sound: these
// bytes passed every digest before; scratch: the table to examine the entry's in.
uint32_t examine(vd_cluster_header_log_t *chl, zr_log_t *log, const uint8_t *entry, uint64_t o,
                 uint32_t number, bool sound, const char **part, vd_cluster_blocklets_t *scratch) {
    const uint32_t held =
        sound ? vd_cluster_check_header_table(chl->settings, chl->states, entry, part, scratch)
              : vd_cluster_check_header_summary(chl->settings, chl->states, log, entry, part,
                                                scratch);
    if (vd_settings_get(chl->settings, VD_SETTING_CLUSTER_HEADER_EXTRA_CHECKING) != 1)
        return held;
    vd_cluster_header_log_header_t header{};
    const bool readable = vd_cluster_header_log_header_read(entry, log, &header);
    if (!readable)
        VD_LOG(log, ZR_LOG_WARNING,
               "Corrupt cluster header log entry found at offset %" PRIu64 ". Ignoring.", o);
    else if (header.offset != o)
        VD_LOG(log, ZR_LOG_WARNING,
               "Cluster log entry at offset %" PRIu64 " expected to be at offset %" PRIu64
               ". Ignoring.",
               o, header.offset);
    if (held == 0)
        VD_LOG(log, ZR_LOG_WARNING,
               "Cluster log entry at offset %" PRIu64
               " contains a corrupt cluster header, failed %s checksum. Ignoring.",
               o, *part);
    if (readable && header.cluster != number && held == number)
        VD_LOG(log, ZR_LOG_WARNING,
               "Log entry for cluster header %u contains cluster header %u. Requested cluster "
               "header was %u. Ignoring.",
               header.cluster, held, number);
    return held;
}

// The entry buffer of a thread's header reads, kept for its next one (a pool's entries all have
// one size); aligned to a cache line for the read's copy into it. A read while the thread's
// buffer is taken (none is known) takes one of its own.
class entry_buffer {
public:
    entry_buffer() = default;
    entry_buffer(const entry_buffer &) = delete;
    entry_buffer &operator=(const entry_buffer &) = delete;
    ~entry_buffer() { std::free(kept_); }

    uint8_t *take(uint32_t size) {
        if (taken_)
            return static_cast<uint8_t *>(zr_mem_alloc(size));
        if (size > size_) {
            std::free(kept_);
            size_ = (size + 63) / 64 * 64;
            kept_ = static_cast<uint8_t *>(std::aligned_alloc(4096, (size_ + 4095) / 4096 * 4096));
            ZR_ASSERT(kept_ != nullptr, "No memory for a cluster header log entry.");
        }
        taken_ = true;
        return kept_;
    }
    void give_back(uint8_t *entry) {
        if (entry != kept_) {
            zr_mem_free(entry);
            return;
        }
        taken_ = false;
    }

private:
    uint8_t *kept_ = nullptr;
    uint32_t size_ = 0;
    bool taken_ = false;
};

thread_local entry_buffer entries;

// The header rebuilt from what the cluster's body file holds.
zr_errstack_t *repair_from_body(vd_cluster_header_log_t *chl, zr_log_t *log, uint32_t number,
                                vd_cluster_t *cluster) {
    vd_cluster_body_t *body = vd_cluster_body_create();
    zr_errstack_t *error = vd_cluster_body_tree_read(chl->bodies, log, number, body);
    if (error != nullptr) {
        vd_cluster_body_destroy(body);
        return error;
    }
    error = vd_cluster_reconstruct_header(log, number, body, cluster, chl->stats);
    if (error != nullptr)
        return error;
    vd_cluster_set_stored_body_length(cluster, vd_cluster_get_body_length(cluster));
    if (vd_cluster_is_complete(cluster))
        vd_cluster_body_destroy(vd_cluster_release_body(cluster));
    return nullptr;
}

} // namespace

// A burst of up to 32 bits inside either half, or across the middle (a burst in each), changes
// a CRC. 0 marks a cluster never found sound: a seal of 0 is not kept. By carry-less
// multiplication where the processor has it wide, else by the CRC instruction.
uint64_t vd_cluster_header_log_seal(const uint8_t *entry, uint32_t size) {
    static const bool instruction = __builtin_cpu_supports("sse4.2") != 0;
    const uint32_t half = size / 2;
    if (folds())
        return uint64_t(~crc_folded(0xFFFFFFFF, entry, half)) << 32 |
               ~crc_folded(0xFFFFFFFF, entry + half, size - half);
    if (instruction)
        return seal_side_by_side(entry, half, size);
    return uint64_t(crc32c_update(0, entry, half)) << 32 |
           crc32c_update(0, entry + half, size - half);
}

uint64_t vd_cluster_header_log_seal_over_zeros(const uint8_t *entry, uint32_t size,
                                               uint32_t zeros_from, uint32_t zeros_to, bool *zero) {
    ZR_ASSERT(zeros_from <= zeros_to && zeros_to <= size, "Zeros outside the entry.");
    *zero = vd_cluster_blocklets_all_zero(entry + zeros_from, zeros_to - zeros_from);
    if (!*zero || !folds())
        return vd_cluster_header_log_seal(entry, size);
    const uint32_t half = size / 2;
    return uint64_t(crc_over_zeros(entry, 0, half, zeros_from, zeros_to)) << 32 |
           crc_over_zeros(entry, half, size, zeros_from, zeros_to);
}

// The read holds a reading slot from the index's answer on: no claim (an append or move of the
// cluster) goes on meanwhile, so its entry stays the cluster's newest, and an offset holding a
// live entry is never written. The read, the check and the load then run without the mutex, in
// the caller's buffer and the slot's table; the mutex is taken again only to keep a new seal.
zr_errstack_t *vd_cluster_header_log_read_cluster(vd_cluster_header_log_t *chl, zr_log_t *log,
                                                  uint32_t number, vd_cluster_t **out) {
    vd_cluster_header_log_check(chl, ZR_CHECK_GUARDS);
    ZR_ASSERT(number != 0, "Cluster number 0 read from the cluster header log.");
    *out = nullptr;
    // Not zeroed: the read fills every byte or fails, and without an entry nothing reads it.
    uint8_t *entry = entries.take(chl->entry_size);
    zr_mutex_lock(chl->mutex);
    const uint32_t slot = vd_cluster_header_log_claim_reading(chl, number);
    // Only a read of this cluster changes the seal kept for it, and a read of it that holds
    // another slot keeps the same one for the same bytes. Taken by number before the index is
    // asked, so that the two lookups' cache misses overlap.
    const uint64_t sealed = number < chl->verified->size() ? (*chl->verified)[number] : 0;
    const uint32_t o = vd_cluster_header_index_find_cluster_held(chl->index, number);
    const bool found = o != VD_CLUSTER_HEADER_INDEX_NONE;
    const uint64_t kept = found ? sealed : 0;
    vd_cluster_blocklets_t *scratch = chl->reading_tables[slot];
    zr_mutex_unlock(chl->mutex);
    zr_errstack_t *error =
        found ? vd_cluster_header_log_read_unlocked(chl, log, o, 1, entry) : nullptr;
    vd_cluster_t *cluster = nullptr;
    uint64_t keep = 0; // the seal to keep for the cluster
    if (error == nullptr) {
        const char *part = "";
        // The digests cover the whole entry: a read of bytes found sound before checks their
        // seal instead, which any change to them fails. The bytes after the table (zeros as a
        // writer leaves them) are tested once, for the seal and for the load.
        uint32_t zeros_from = 0, zeros_to = 0;
        bool zero = false;
        const bool gap =
            found && vd_cluster_record_gap(entry, chl->entry_size, chl->table_record_size,
                                           &zeros_from, &zeros_to);
        const uint64_t seal = !found ? 0
                              : gap  ? vd_cluster_header_log_seal_over_zeros(
                                           entry, chl->entry_size, zeros_from, zeros_to, &zero)
                                    : vd_cluster_header_log_seal(entry, chl->entry_size);
        const bool sound = seal != 0 && kept == seal;
        const uint32_t held =
            found ? examine(chl, log, entry, o, number, sound, &part, scratch) : 0;
        // A cluster the entry is loaded into takes its integrity tag from the entry.
        cluster = found && held == number ? vd_cluster_pool_get_for_load(chl->pool, number)
                                          : vd_cluster_pool_get(chl->pool, number, false);
        const bool repairable = chl->analysis == 0 && chl->bodies != nullptr;
        bool exists = false;
        if (!found && repairable)
            error = vd_cluster_body_tree_body_exists(chl->bodies, log, number, false, &exists);
        if (error == nullptr && (found || exists)) {
            if (found && held == number) {
                vd_cluster_load_header_into_fresh(cluster, entry,
                                                  !gap   ? VD_CLUSTER_BLOCKLETS_GAP_UNKNOWN
                                                  : zero ? VD_CLUSTER_BLOCKLETS_GAP_KNOWN_ZERO
                                                         : VD_CLUSTER_BLOCKLETS_GAP_KNOWN_NOT_ZERO);
                if (!sound)
                    keep = seal;
            } else if (!repairable) {
                VD_LOG(log, ZR_LOG_WARNING,
                       "Cluster header %u is corrupt and cannot be repaired in the analysis pool.",
                       number);
            } else {
                if (!found)
                    VD_LOG(log, ZR_LOG_WARNING, "Cluster header %u is missing.", number);
                else if (held == 0)
                    VD_LOG(log, ZR_LOG_WARNING, "Cluster header %u is corrupt, failed %s checksum.",
                           number, part);
                else
                    VD_LOG(log, ZR_LOG_WARNING,
                           "Cluster header %u is corrupt. Expected %u but found %u.", number,
                           number, held);
                error = repair_from_body(chl, log, number, cluster);
            }
        }
        if (error != nullptr) {
            vd_cluster_pool_put(chl->pool, cluster);
            cluster = nullptr;
        }
    }
    if (keep != 0) {
        zr_mutex_lock(chl->mutex);
        if (chl->verified->size() <= number)
            chl->verified->resize(uint64_t(number) + 1, 0);
        (*chl->verified)[number] = keep;
        vd_cluster_header_log_release_reading(chl, slot);
        zr_mutex_unlock(chl->mutex);
    } else {
        vd_cluster_header_log_release_reading(chl, slot);
    }
    entries.give_back(entry);
    *out = cluster;
    return error;
}

vd_cluster_t *vd_cluster_header_log_entry_to_cluster(vd_cluster_header_log_t *chl, uint32_t number,
                                                     const uint8_t *entry) {
    vd_cluster_header_log_check(chl, ZR_CHECK_GUARDS);
    const char *part = "";
    // The entry came from the disk: one that does not hold this cluster loads nothing.
    if (vd_cluster_check_header_summary(chl->settings, chl->states, nullptr, entry, &part) !=
        number)
        return nullptr;
    vd_cluster_t *cluster = vd_cluster_pool_get_for_load(chl->pool, number);
    vd_cluster_load_header_into_fresh(cluster, entry);
    ZR_ASSERT(vd_cluster_get_number(cluster) == number, "Loaded cluster %u for cluster %u.",
              vd_cluster_get_number(cluster), number);
    return cluster;
}

zr_errstack_t *vd_cluster_header_log_quarantine_entry(vd_cluster_header_log_t *chl,
                                                      zr_quarantine_event_t *event, zr_log_t *log,
                                                      uint32_t number) {
    vd_cluster_header_log_check(chl, ZR_CHECK_GUARDS);
    std::string name = "original cluster header log entry for cluster " + std::to_string(number);
    uint8_t *entry = vd_cluster_header_log_alloc_entries(chl, 1);
    zr_mutex_lock(chl->mutex);
    vd_cluster_header_log_claim(chl, &number, 1);
    const uint32_t o = vd_cluster_header_index_find_cluster(chl->index, number);
    zr_errstack_t *error = nullptr;
    if (o != VD_CLUSTER_HEADER_INDEX_NONE)
        error = vd_cluster_header_log_read_entries(chl, log, o, 1, entry);
    vd_cluster_header_log_release(chl, &number, 1);
    zr_mutex_unlock(chl->mutex);
    if (error == nullptr) {
        if (o == VD_CLUSTER_HEADER_INDEX_NONE) {
            name += "\nUnable to find cluster " + std::to_string(number) +
                    " in the cluster header log index.";
            error = zr_quarantine_event_attach(event, log, nullptr, name.c_str(), entry, 0);
        } else {
            error = zr_quarantine_event_attach(event, log, nullptr, name.c_str(), entry,
                                               chl->entry_size);
        }
    }
    if (error != nullptr)
        zr_errstack_add(error,
                        "Error attaching cluster header log entry for cluster %u to quarantine "
                        "event.",
                        number);
    zr_mem_free(entry);
    return error;
}
