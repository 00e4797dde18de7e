// Blocklets array: elements appended in shared mode into storage sized ahead.
#include "engine/streams/blocklets_array.h"

#include "engine/settings/vd_log.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_wrapper.h"

#include <algorithm>
#include <cstring>

namespace {

// An element holds an 8-byte address at 0, a 4-byte length at 8 and the hash from 12 on. A 16-byte
// hash ends at 28, so its element takes 32 bytes.
constexpr uint32_t ADDRESS = 0;
constexpr uint32_t LENGTH = 8;
constexpr uint32_t HASH = 12;
constexpr uint32_t MAX_HASH = 32;

// Readers address elements through the storage pointer only: the appender alone touches the
// element count, so they never race with it.
uint8_t *element(const blocklets_array_t *a, uint32_t n) {
    // The index is widened first so that n times the element size cannot overflow 32 bits. Nothing
    // checks n against the count, so callers must know that the element exists.
    return static_cast<uint8_t *>(zr_array_data(a->elements)) +
           uint64_t{n} * zr_array_element_size(a->elements);
}

// Room for the count plus the blocklets a block of the expected bytes normally holds.
void raise_minimum(blocklets_array_t *a) {
    uint32_t count = zr_array_count(a->elements);
    // Four times the expected average leaves slack for blocks that cut finer than the mean. 8 MiB
    // at a mean of 4096 gives 2048 * 4 = 8192 more elements, while a 64 KiB block gets the floor
    // of 1024.
    uint64_t more = std::max<uint64_t>(1024, 4 * (uint64_t{a->expected} / a->mean));
    zr_array_set_minimum(a->elements,
                         static_cast<uint32_t>(std::min<uint64_t>(count + more, UINT32_MAX)));
}

} // namespace

zr_errstack_t *blocklets_array_create(zr_log_t *log, uint32_t hash_width, uint32_t mean,
                                      blocklets_array_t **out) {
    *out = nullptr;
    // raise_minimum divides by the mean, so a zero is replaced in case the assertion returns.
    if (mean == 0) {
        ZR_ASSERT_FAIL("Mean blocklet length must not be zero.");
        mean = 1;
    }
    // The staging buffer in blocklets_array_append has room for MAX_HASH bytes, so a wider hash
    // must not get through.
    if (hash_width > MAX_HASH) {
        ZR_ASSERT_FAIL("Hash width too large.");
        hash_width = MAX_HASH;
    }
    auto *a = static_cast<blocklets_array_t *>(zr_mem_alloc(sizeof(blocklets_array_t)));
    // Zeroing leaves the expected bytes at 0, which makes raise_minimum use its floor until
    // blocklets_array_expect is called.
    memset(a, 0, sizeof *a);
    zr_errstack_t *error =
        zr_wrapper_mutex_shared_create(log, nullptr, "Blocklets array mutex.", &a->mutex);
    if (error != nullptr) {
        zr_errstack_add(error, "Error creating blocklet array.");
        zr_mem_free(a);
        return error;
    }
    a->mag1 = BLOCKLETS_ARRAY_MAG1;
    a->log = log;
    // Rounded up to 8 bytes so that every element's address field stays aligned.
    a->elements = zr_array_create((HASH + hash_width + 7) & ~7u);
    a->hash_width = hash_width;
    a->mean = mean;
    a->mag2 = BLOCKLETS_ARRAY_MAG2;
    *out = a;
    return nullptr;
}

void blocklets_array_destroy(blocklets_array_t *a) {
    blocklets_array_check(a, ZR_CHECK_FULL);
    // The first guard changes before the parts go and the second after them, so a check made
    // during the teardown asserts.
    a->mag1 = BLOCKLETS_ARRAY_DEAD1;
    zr_mutex_shared_destroy(a->mutex);
    zr_array_destroy(a->elements);
    a->mag2 = BLOCKLETS_ARRAY_DEAD2;
    zr_mem_free(a);
}

void blocklets_array_check(const blocklets_array_t *a, uint32_t) {
    if (a == nullptr) {
        ZR_ASSERT_FAIL("Blocklets array is NULL.");
        return;
    }
    if (a->mag1 != BLOCKLETS_ARRAY_MAG1)
        ZR_ASSERT_FAIL("Blocklets MAG1.");
    if (a->mag2 != BLOCKLETS_ARRAY_MAG2)
        ZR_ASSERT_FAIL("Blocklets MAG2.");
}

void blocklets_array_expect(blocklets_array_t *a, uint32_t bytes) {
    // Raising the minimum may move the storage, so this waits until every shared holder, a working
    // hasher included, has let go.
    zr_mutex_shared_lock(a->mutex, ZR_LOCK_EXCLUSIVE);
    a->expected = bytes;
    raise_minimum(a);
    zr_mutex_shared_unlock(a->mutex, ZR_LOCK_EXCLUSIVE);
}

void blocklets_array_append(blocklets_array_t *a, const uint8_t *address, uint32_t length) {
    zr_mutex_shared_lock(a->mutex, ZR_LOCK_SHARED);
    if (zr_array_count(a->elements) >= zr_array_get_minimum(a->elements)) {
        // The shared hold has to go first, since the exclusive lock would otherwise wait for this
        // very thread. With a single appender, no one else can add an element in the gap.
        zr_mutex_shared_unlock(a->mutex, ZR_LOCK_SHARED);
        zr_mutex_shared_lock(a->mutex, ZR_LOCK_EXCLUSIVE);
        VD_LOG(a->log, ZR_LOG_DEBUG,
               "Blocklets array resizing. Anticipated %u blocklets in %u bytes.",
               zr_array_count(a->elements), a->expected);
        raise_minimum(a);
        zr_mutex_shared_unlock(a->mutex, ZR_LOCK_EXCLUSIVE);
        zr_mutex_shared_lock(a->mutex, ZR_LOCK_SHARED);
    }
    // The zeroes become the element's empty hash and its padding. The largest element is 44 bytes
    // rounded up to 48, which fits in these 52.
    uint8_t staged[HASH + MAX_HASH + 8] = {};
    memcpy(staged + ADDRESS, &address, sizeof address);
    memcpy(staged + LENGTH, &length, sizeof length);
    // Readers in shared mode hold pointers into the storage, so an append that reallocated it
    // would leave them dangling. Comparing the data pointer before and after detects that.
    void *before = zr_array_data(a->elements);
    zr_array_append(a->elements, staged);
    if (zr_array_data(a->elements) != before)
        ZR_ASSERT_FAIL("Blocklet array data has moved.");
    zr_mutex_shared_unlock(a->mutex, ZR_LOCK_SHARED);
}

void blocklets_array_get(blocklets_array_t *a, uint32_t n, uint32_t *length, uint8_t *hash) {
    zr_mutex_shared_lock(a->mutex, ZR_LOCK_SHARED);
    const uint8_t *e = element(a, n);
    memcpy(length, e + LENGTH, sizeof *length);
    if (hash != nullptr)
        memcpy(hash, e + HASH, a->hash_width);
    zr_mutex_shared_unlock(a->mutex, ZR_LOCK_SHARED);
}

void blocklets_array_get_locked(blocklets_array_t *a, uint32_t n, const uint8_t **address,
                                uint32_t *length, uint8_t **hash) {
    // The results point into the storage and hold only while the caller keeps the shared lock.
    // Hashers write digests through the hash pointer in shared mode, which works because each one
    // writes only to the elements of its own share.
    uint8_t *e = element(a, n);
    memcpy(address, e + ADDRESS, sizeof *address);
    memcpy(length, e + LENGTH, sizeof *length);
    *hash = e + HASH;
}

void blocklets_array_read_lock(blocklets_array_t *a) {
    zr_mutex_shared_lock(a->mutex, ZR_LOCK_SHARED);
}

void blocklets_array_read_unlock(blocklets_array_t *a) {
    zr_mutex_shared_unlock(a->mutex, ZR_LOCK_SHARED);
}

void blocklets_array_clear(blocklets_array_t *a) {
    // Exclusive mode keeps the elements from vanishing under a hasher that still has pointers to
    // them.
    zr_mutex_shared_lock(a->mutex, ZR_LOCK_EXCLUSIVE);
    zr_array_clear(a->elements);
    zr_mutex_shared_unlock(a->mutex, ZR_LOCK_EXCLUSIVE);
}
