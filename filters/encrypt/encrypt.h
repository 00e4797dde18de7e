// Cipher objects. A cipher is one entry function that answers numbered operations (its names,
// key and block lengths, and the work itself); the entries of this system describe their cipher
// and the OpenSSL back end does the work. CBC without padding, the chain carried on from call to
// call from an all-zero initialisation vector.
#pragma once

#include "utility/core/zr_errstack.h"

#include <cstdint>

// Only the low 8 bits of an operation code count.
inline constexpr uint32_t ENCRYPT_OP_MAGIC = 3;
inline constexpr uint32_t ENCRYPT_OP_SHORT_NAME = 7;
inline constexpr uint32_t ENCRYPT_OP_DESCRIPTION = 23;
inline constexpr uint32_t ENCRYPT_OP_KEY_LENGTH = 34;
inline constexpr uint32_t ENCRYPT_OP_CONTEXT_SIZE = 46;
inline constexpr uint32_t ENCRYPT_OP_BLOCK_LENGTH = 49;
inline constexpr uint32_t ENCRYPT_OP_INIT_ENCRYPT = 51;
inline constexpr uint32_t ENCRYPT_OP_INIT_DECRYPT = 80;
inline constexpr uint32_t ENCRYPT_OP_CLEANUP = 82;
inline constexpr uint32_t ENCRYPT_OP_PROCESS = 84;
inline constexpr uint32_t ENCRYPT_OP_98 = 98;
inline constexpr uint32_t ENCRYPT_MAGIC = 42489;

inline constexpr uint32_t ENCRYPT_DIRECTION_ENCRYPT = 27;
inline constexpr uint32_t ENCRYPT_DIRECTION_DECRYPT = 43;

inline constexpr uint32_t ENCRYPT_MAG1 = 0xB6D10BDC;
inline constexpr uint32_t ENCRYPT_MAG2 = 0x11C3D86B;
inline constexpr uint32_t ENCRYPT_DEAD1 = 0x492EF423;
inline constexpr uint32_t ENCRYPT_DEAD2 = 0xEE3C2794;

// (operation, context, input, input length, output, output capacity, output length out). Text
// answers (operations 7 and 23) are a const char * in the answer's place: see encrypt_text.
using encrypt_answer_t = uintptr_t;
using encrypt_function_t = encrypt_answer_t(uint32_t operation, void *context, const void *input,
                                            uint32_t input_length, void *output, uint32_t capacity,
                                            uint32_t *output_length);

// The describing entries.
encrypt_answer_t ef_des3cbc(uint32_t operation, void *context, const void *input,
                            uint32_t input_length, void *output, uint32_t capacity,
                            uint32_t *output_length);
encrypt_answer_t ef_aes128cbc(uint32_t operation, void *context, const void *input,
                              uint32_t input_length, void *output, uint32_t capacity,
                              uint32_t *output_length);
encrypt_answer_t ef_aes192cbc(uint32_t operation, void *context, const void *input,
                              uint32_t input_length, void *output, uint32_t capacity,
                              uint32_t *output_length);
encrypt_answer_t ef_aes256cbc(uint32_t operation, void *context, const void *input,
                              uint32_t input_length, void *output, uint32_t capacity,
                              uint32_t *output_length);
// The AES entries' one handler, by key length 16, 24 or 32.
encrypt_answer_t ef_aes_common(uint32_t key_length, uint32_t operation);

// An entry's short name or description (operation 7 or 23).
const char *encrypt_text(encrypt_function_t *entry, uint32_t operation);
// An entry's number answer (operations 3, 34, 46, 49, 98).
uint32_t encrypt_number(encrypt_function_t *entry, uint32_t operation);

struct encrypt_t {
    uint32_t mag1;
    encrypt_function_t *function; // the back end
    void *context;
    uint32_t direction; // 1 encrypt, 0 decrypt
    uint32_t mag2;
};

// direction 27 or 43; the key must be the entry's length ("Wrong key length.").
encrypt_t *encrypt_create(encrypt_function_t *entry, uint32_t direction, const void *key,
                          uint32_t key_length);
void encrypt_check(const encrypt_t *cipher);
uint32_t encrypt_block_length(const encrypt_t *cipher);
// length must be a multiple of the block length; an OpenSSL failure is an error stack.
zr_errstack_t *encrypt_process(encrypt_t *cipher, const void *input, uint32_t length, void *output,
                               uint32_t capacity, uint32_t *output_length);
void encrypt_destroy(encrypt_t *cipher); // NULL: nothing
// One call over a buffer, from an all-zero initialisation vector.
zr_errstack_t *encrypt_buffer_in_place(encrypt_function_t *entry, uint32_t direction,
                                       const void *key, uint32_t key_length, void *buffer,
                                       uint32_t length);
// Random bytes from the system's random source; an error stack when it refuses.
zr_errstack_t *encrypt_random_u64(void *buffer, uint32_t length);
