// The registry of the signature functions, signature objects and the table check value.
#include "filters/signature/signature.h"

#include "filters/signature/sf_checksum.h"
#include "filters/signature/sf_crc32.h"
#include "filters/signature/sf_md2_md4.h"
#include "filters/signature/sf_md5.h"
#include "filters/signature/sf_sha.h"
#include "filters/signature/sf_snefru.h"
#include "filters/signature/sf_sum.h"
#include "filters/signature/sf_tiger.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// By signature function number.
const sgf_implementation_t *const registry[SGF_COUNT] = {
    &sf_adler_implementation,
    &sf_crc32_implementation,
    &zr_sf_crc32c_implementation,
    &sf_collision_implementation,
    &sf_fletcher_implementation,
    &sf_ipc_implementation,
    &sf_length_implementation,
    &sf_md2_descriptor,
    &sf_md4_descriptor,
    &sf_md5_implementation,
    &sf_partial_collision_descriptor,
    &sf_playback_md5_descriptor,
    &sf_random_implementation,
    &sf_mb1_descriptor,
    &sf_sha0_implementation,
    &sf_sha1_implementation,
    &sf_snefru44_descriptor,
    &sf_snefru48_descriptor,
    &sf_snefru84_descriptor,
    &sf_snefru88_descriptor,
    &sf_sum1_descriptor,
    &sf_sum2_descriptor,
    &sf_sum4_descriptor,
    &sf_tiger192_descriptor,
    &sf_tiger160_descriptor,
    &sf_sha256_implementation,
};

// Asserts an id above the last member; answers whether it passed.
bool id_in_range(int32_t id) {
    // A negative id passes this test. In the functions that go on to call lookup, it is stopped
    // there with the other message.
    if (id >= SGF_COUNT) {
        ZR_ASSERT_FAIL("Invalid signature function %d.", id);
        return false;
    }
    return true;
}

const sgf_implementation_t *lookup(int32_t id) {
    // Tests both ends, because the id is about to index the registry.
    if (id < 0 || id >= SGF_COUNT) {
        ZR_ASSERT_FAIL("No implementation for signature function %d.", id);
        return nullptr;
    }
    return registry[id];
}

// sgf_implementation_check that answers whether the descriptor passed.
bool implementation_ok(const sgf_implementation_t *d) {
    // The chain stops at the first fault, so the NULL test guards the reads after it and one
    // message is reported. copier, vector_hash and release are not tested: NULL there selects a
    // default.
    const char *fault = nullptr;
    if (d == nullptr || d->mag1 != SGF_IMPLEMENTATION_MAG1)
        fault = "Signature implementation mag1.";
    else if (d->width == 0)
        fault = "Signature width is zero.";
    else if (d->nickname == nullptr)
        fault = "Signature nickname is NULL.";
    else if (d->name == nullptr)
        fault = "Signature name is NULL.";
    else if (d->initializer == nullptr)
        fault = "Signature initializer function is NULL.";
    else if (d->block == nullptr)
        fault = "Signature block function is NULL.";
    else if (d->retrieval == nullptr)
        fault = "Signature retrieval function is NULL.";
    else if (d->answer == nullptr)
        fault = "Signature answer function is NULL.";
    else if (d->mag2 != SGF_IMPLEMENTATION_MAG2)
        fault = "Signature implementation mag2.";
    if (fault == nullptr)
        return true;
    ZR_ASSERT_FAIL("%s", fault);
    return false;
}

// sgf_check that answers whether the object passed; the operations do nothing after a failed
// check whose handler returned.
bool object_ok(const sgf_t *sgf) {
    // The marks stand for a live object, so id and implementation are read only after both have
    // matched.
    const char *fault = nullptr;
    if (sgf == nullptr)
        fault = "Argument pointer is NULL.";
    else if (sgf->sgf_mag1 != SGF_MAG1)
        fault = "sgf_mag1 is bad.";
    else if (sgf->sgf_mag2 != SGF_MAG2)
        fault = "sgf_mag2 is bad.";
    if (fault != nullptr) {
        ZR_ASSERT_FAIL("%s", fault);
        return false;
    }
    return id_in_range(sgf->id) && implementation_ok(sgf->implementation);
}

uint8_t *alloc_bytes(uint32_t n) {
    return static_cast<uint8_t *>(zr_mem_alloc(n));
}

} // namespace

const sgf_implementation_t *sgf_implementation_of(int32_t id) {
    // The result is ignored on purpose of the flow: lookup repeats the test and answers NULL. An
    // id past the end therefore asserts twice if the handler returns.
    id_in_range(id);
    return lookup(id);
}

void sgf_implementation_check(const sgf_implementation_t *implementation) {
    implementation_ok(implementation);
}

uint32_t sgf_width_of(int32_t id) {
    if (!id_in_range(id))
        return 0;
    const sgf_implementation_t *d = lookup(id);
    return d != nullptr ? d->width : 0;
}

const char *sgf_nickname_of(int32_t id) {
    if (!id_in_range(id))
        return nullptr;
    const sgf_implementation_t *d = lookup(id);
    return d != nullptr ? d->nickname : nullptr;
}

bool sgf_is_built(int32_t id) {
    // Never asserts, so it can be asked about any id before sgf_create. A NULL initializer marks a
    // registry entry that is not built; the range tests come first to protect the index.
    return id >= 0 && id < SGF_COUNT && registry[id]->initializer != nullptr;
}

sgf_t *sgf_create(int32_t id) {
    if (!id_in_range(id))
        return nullptr;
    const sgf_implementation_t *d = lookup(id);
    if (d == nullptr)
        return nullptr;
    // Tested ahead of implementation_ok, which would also refuse a NULL initializer but could not
    // say which function it was.
    if (d->initializer == nullptr) {
        ZR_ASSERT_FAIL("Signature function %d (%s) is not built yet.", id, d->nickname);
        return nullptr;
    }
    if (!implementation_ok(d))
        return nullptr;
    auto *sgf = static_cast<sgf_t *>(zr_mem_alloc(sizeof(sgf_t)));
    sgf->sgf_mag1 = SGF_MAG1;
    sgf->id = id;
    sgf->implementation = d;
    sgf->context = zr_mem_alloc(d->context_size);
    // Zeroed before the initializer runs, so fields it does not set, such as the block bytes in
    // sf_tiger_init, start out defined.
    memset(sgf->context, 0, d->context_size);
    // Two buffers of the full width, since a retrieval writes the whole digest: word_buffer serves
    // sgf_answer_u32 and answer_buffer serves sgf_answer.
    sgf->word_buffer = alloc_bytes(d->width);
    sgf->answer_buffer = alloc_bytes(d->width);
    memset(sgf->word_buffer, 0, d->width);
    memset(sgf->answer_buffer, 0, d->width);
    sgf->sgf_mag2 = SGF_MAG2;
    d->initializer(sgf->context);
    return sgf;
}

void sgf_check(const sgf_t *sgf) {
    object_ok(sgf);
}

// Runs the initializer again over the used context without zeroing it, so an initializer must set
// everything its algorithm reads before writing.
void sgf_reset(sgf_t *sgf) {
    if (object_ok(sgf))
        sgf->implementation->initializer(sgf->context);
}

void sgf_add(sgf_t *sgf, const void *data, uint32_t length) {
    if (object_ok(sgf))
        sgf->implementation->block(sgf->context, data, length);
}

// digest must have room for the full width of the function, as given by sgf_width.
void sgf_answer_into(sgf_t *sgf, uint8_t *digest) {
    if (object_ok(sgf))
        sgf->implementation->retrieval(sgf->context, digest);
}

// The returned bytes belong to the object: the next sgf_answer overwrites them and sgf_destroy
// frees them. Answers NULL after a failed check.
const uint8_t *sgf_answer(sgf_t *sgf) {
    if (!object_ok(sgf))
        return nullptr;
    sgf->implementation->retrieval(sgf->context, sgf->answer_buffer);
    return sgf->answer_buffer;
}

// The first four digest bytes as a big-endian number. The tiger192 digest of empty input starts 32
// 93 AC 63 and gives 0x3293AC63. A shorter digest is filled with zeros on the right, so the two
// bytes AB CD give 0xABCD0000. Uses word_buffer, so a pointer from sgf_answer keeps its content.
uint32_t sgf_answer_u32(sgf_t *sgf) {
    if (!object_ok(sgf))
        return 0;
    sgf->implementation->retrieval(sgf->context, sgf->word_buffer);
    uint32_t n = sgf->implementation->width < 4 ? sgf->implementation->width : 4;
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i)
        value = value << 8 | (i < n ? sgf->word_buffer[i] : 0);
    return value;
}

// Starts with a reset, so anything added earlier is dropped. The object afterwards holds the state
// for this data until it is reset.
void sgf_hash_buffer(sgf_t *sgf, const void *data, uint32_t length, uint8_t *digest) {
    sgf_reset(sgf);
    sgf_add(sgf, data, length);
    sgf_answer_into(sgf, digest);
}

sgf_t *sgf_clone(const sgf_t *sgf) {
    if (!object_ok(sgf))
        return nullptr;
    const sgf_implementation_t *d = sgf->implementation;
    auto *clone = static_cast<sgf_t *>(zr_mem_alloc(sizeof(sgf_t)));
    *clone = *sgf;
    // The structure copy above also brought over the source's pointers. All three must be
    // replaced, or both objects would own the same memory and destroying the two would free it
    // twice.
    clone->context = zr_mem_alloc(d->context_size);
    memset(clone->context, 0, d->context_size);
    clone->word_buffer = alloc_bytes(d->width);
    clone->answer_buffer = alloc_bytes(d->width);
    // A copier takes the source first, then the destination. The plain copy suits a context that
    // holds its whole state by value, as sf_tiger_context_t does.
    if (d->copier != nullptr)
        d->copier(sgf->context, clone->context);
    else
        memcpy(clone->context, sgf->context, d->context_size);
    memcpy(clone->word_buffer, sgf->word_buffer, d->width);
    memcpy(clone->answer_buffer, sgf->answer_buffer, d->width);
    return clone;
}

uint32_t sgf_width(const sgf_t *sgf) {
    return object_ok(sgf) ? sgf->implementation->width : 0;
}

void sgf_destroy(sgf_t *sgf) {
    if (!object_ok(sgf))
        return;
    // release must run while the context still exists, and the object itself is freed last because
    // the other pointers are read from it.
    if (sgf->implementation->release != nullptr)
        sgf->implementation->release(sgf->context);
    zr_mem_free(sgf->context);
    zr_mem_free(sgf->word_buffer);
    zr_mem_free(sgf->answer_buffer);
    zr_mem_free(sgf);
}

// Fills each request's digest, which must hold the full width. A member with its own vector_hash
// gets the whole array and no object is made here; otherwise one object is reused, which works
// because sgf_hash_buffer resets it each time. When no object can be made, the digests stay
// untouched.
void sgf_hash_many(int32_t id, sgf_hash_request_t *requests, uint32_t count) {
    if (!id_in_range(id))
        return;
    const sgf_implementation_t *d = lookup(id);
    if (d == nullptr)
        return;
    if (d->vector_hash != nullptr) {
        d->vector_hash(requests, count);
        return;
    }
    sgf_t *sgf = sgf_create(id);
    if (sgf == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        sgf_hash_buffer(sgf, requests[i].data, requests[i].length, requests[i].digest);
    sgf_destroy(sgf);
}

// Folds the table into two running sums modulo 255, derives a 16-bit check value from them and
// asserts if it differs from expected. A unit is the size of a table element in bytes.
void sgf_table_checksum(const void *table, uint32_t unit, uint32_t count, uint32_t expected,
                        const char *label) {
    uint32_t s1 = 0, s2 = 0;
    auto take = [&](uint32_t b) {
        // s2 adds up the successive values of s1, which makes the result depend on the order of
        // the bytes. Reducing at every step keeps both below 255, so no table length can overflow
        // them.
        s1 = (s1 + b) % 255;
        s2 = (s2 + s1) % 255;
    };
    const auto *bytes = static_cast<const uint8_t *>(table);
    if (unit == 1 || unit == 2 || unit == 4) {
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t v = 0;
            if (unit == 1) {
                v = bytes[i];
            } else if (unit == 2) {
                // Needs a 16-bit variable: copying two bytes into v directly would fill its upper
                // half on a big-endian host.
                uint16_t h;
                memcpy(&h, bytes + 2 * static_cast<size_t>(i), 2);
                v = h;
            } else {
                memcpy(&v, bytes + 4 * static_cast<size_t>(i), 4);
            }
            // Elements are read in host order and fed from the high byte down, so either byte
            // order gives the same sums. shift has to be signed, since the loop ends when it drops
            // below 0.
            for (int shift = 8 * static_cast<int>(unit) - 8; shift >= 0; shift -= 8)
                take(v >> shift & 0xFF);
        }
    } else {
        ZR_ASSERT_FAIL("Bad unit size.");
    }
    // low and high are chosen so that feeding low and then high through take would bring both sums
    // to 0. A single byte 1 gives s1 = s2 = 1, low = 253, high = 1 and the value 509. Both lie
    // between 1 and 255, and an empty table gives 65535.
    uint32_t low = 255 - (s1 + s2) % 255;
    uint32_t high = 255 - (s1 + low) % 255;
    uint32_t computed = high * 256 + low;
    if (computed != expected)
        ZR_ASSERT_FAIL("Checksum failure in signature function table.\n%s\nComputed checksum is : "
                       "%u\nCorrect  checksum is : %u\n%s\n",
                       label, computed, expected, "Aborting program after table checksum failure.");
}
