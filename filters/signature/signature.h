// Signature functions (hashes and checksums) by number, and signature objects that run one of
// them over bytes arriving in pieces. A digest can be taken at any point without disturbing the
// running state.
#pragma once

#include <cstddef>
#include <cstdint>

// Numbers of the signature functions.
enum : int32_t {
    SGF_ADLER = 0,
    SGF_CRC32 = 1,
    SGF_CRC32C = 2,
    SGF_COLLISION = 3,
    SGF_FLE = 4,
    SGF_IPC = 5,
    SGF_LEN = 6,
    SGF_MD2 = 7,
    SGF_MD4 = 8,
    SGF_MD5 = 9,
    SGF_PARTIAL_COLLISION = 10,
    SGF_PLAYBACK_MD5 = 11,
    SGF_RANDOM = 12,
    SGF_CHKMB1 = 13,
    SGF_SHA0 = 14,
    SGF_SHA1 = 15,
    SGF_SNEFRU44 = 16,
    SGF_SNEFRU48 = 17,
    SGF_SNEFRU84 = 18,
    SGF_SNEFRU88 = 19,
    SGF_SUM1 = 20,
    SGF_SUM2 = 21,
    SGF_SUM4 = 22,
    SGF_TIGER192 = 23,
    SGF_TIGER160 = 24,
    SGF_SHA256 = 25,
};
inline constexpr int32_t SGF_COUNT = 26;

inline constexpr uint32_t SGF_IMPLEMENTATION_MAG1 = 0xA82D69E6;
inline constexpr uint32_t SGF_IMPLEMENTATION_MAG2 = 0x6E32C3B3;
inline constexpr uint32_t SGF_MAG1 = 0x00000B7F;
inline constexpr uint32_t SGF_MAG2 = 0x000026D2;

// One request of sgf_hash_many and of a member's vector hash.
struct sgf_hash_request_t {
    const void *data;
    uint32_t length;
    uint8_t *digest; // width bytes
};

// The constant descriptor of one member.
struct sgf_implementation_t {
    uint32_t mag1;
    uint32_t width;        // digest bytes, never 0
    uint32_t context_size; // bytes of the running state
    const char *nickname;
    const char *name;
    void (*initializer)(void *context);
    void (*copier)(const void *source, void *destination); // NULL: a byte copy serves
    void (*block)(void *context, const void *data, uint32_t length);
    // Writes the digest of every byte fed since the last initialisation; leaves the context
    // as it was, so that more bytes may follow.
    void (*retrieval)(const void *context, uint8_t *digest);
    // The expected digest, as hexadecimal text, of a standard test (sgf_standard_input).
    const char *(*answer)(uint32_t test);
    void (*self_test)();                                           // optional
    void (*vector_hash)(sgf_hash_request_t *requests, uint32_t n); // optional; may reorder
    // Optional: frees what a context holds outside its own bytes (sgf_destroy runs it). A
    // context starts zero-filled, so an initializer can tell a new context from a reset one;
    // a copier is handed a zero-filled destination.
    void (*release)(void *context);
    uint32_t mag2;
};

// A signature object, owned by its creator.
struct sgf_t {
    uint32_t sgf_mag1;
    int32_t id;
    const sgf_implementation_t *implementation;
    void *context;
    uint8_t *word_buffer;   // width bytes, for sgf_answer_u32
    uint8_t *answer_buffer; // width bytes, handed out by sgf_answer
    uint32_t sgf_mag2;
};

// Registry. An id outside 0 to 25 asserts.
const sgf_implementation_t *sgf_implementation_of(int32_t id);
void sgf_implementation_check(const sgf_implementation_t *implementation);
uint32_t sgf_width_of(int32_t id);
const char *sgf_nickname_of(int32_t id);
// Whether the member's functions are present in this build (every id has its row).
bool sgf_is_built(int32_t id);
// Fills each request's digest; the md5 vector path may reorder the array.
void sgf_hash_many(int32_t id, sgf_hash_request_t *requests, uint32_t count);
// The Fletcher check value of a constant table of units of 1, 2 or 4 bytes (each unit's
// big-endian bytes); asserts when it differs from expected.
void sgf_table_checksum(const void *table, uint32_t unit, uint32_t count, uint32_t expected,
                        const char *label);

// Objects.
sgf_t *sgf_create(int32_t id);
void sgf_check(const sgf_t *sgf);
void sgf_reset(sgf_t *sgf);
void sgf_add(sgf_t *sgf, const void *data, uint32_t length);
void sgf_answer_into(sgf_t *sgf, uint8_t *digest);
// Valid until the next sgf_answer or sgf_destroy of the object.
const uint8_t *sgf_answer(sgf_t *sgf);
// The digest's first four bytes, most significant first; a narrower digest reads as if
// followed by zero bytes.
uint32_t sgf_answer_u32(sgf_t *sgf);
void sgf_hash_buffer(sgf_t *sgf, const void *data, uint32_t length, uint8_t *digest);
sgf_t *sgf_clone(const sgf_t *sgf);
uint32_t sgf_width(const sgf_t *sgf);
void sgf_destroy(sgf_t *sgf);

// Standard tests: the input of a test number (0 to 16, 100, 101, 200), in memory that lives
// for the whole process; NULL for any other number.
const uint8_t *sgf_standard_input(uint32_t test, uint32_t *length);
// A member's answers: the digest text of each test of its set. A test outside the set asserts
// "Unknown standard test %u." and answers NULL.
struct sgf_standard_answer_t {
    uint32_t test;
    const char *digest;
};
const char *sgf_standard_answer(const sgf_standard_answer_t *answers, uint32_t count,
                                uint32_t test);
