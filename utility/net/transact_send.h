// The send side of a transaction: builds each parcel in one reusable buffer (compressed per
// channel, enciphered when parcel encryption is on) and writes it with one socket-stream write.
#pragma once

#include "filters/compress/compress.h"
#include "filters/encrypt/encrypt.h"
#include "filters/signature/signature.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_rope.h"
#include "utility/net/cs.h"

#include <cstdint>

inline constexpr uint32_t TRANSACT_SEND_HEAD = 0xD401D24F;
inline constexpr uint32_t TRANSACT_SEND_TAIL = 0xE3E19A23;
inline constexpr uint32_t TRANSACT_SEND_HEAD_DEAD = 0x2BFE2DB0;
inline constexpr uint32_t TRANSACT_SEND_TAIL_DEAD = 0x1C1E65DC;
inline constexpr uint32_t TRANSACT_CHANNELS = 32;

struct transact_send_t {
    uint32_t head_guard;
    cs_t *stream;
    uint32_t parcel_number;
    compress_t *compressors[TRANSACT_CHANNELS];
    bool data_crc[TRANSACT_CHANNELS];
    sgf_t *crc;
    encrypt_t *cipher;
    uint8_t random[256]; // bytes from the system's random source, taken from the end
    uint32_t random_left;
    zr_rope_t parcel;
    zr_rope_t compressed;
    zr_rope_t enciphered;
    uint32_t tail_guard;
};

void transact_send_check(const transact_send_t *send);
zr_errstack_t *transact_send_create(cs_t *stream, transact_send_t **send);
void transact_send_destroy(transact_send_t *send);
zr_errstack_t *transact_send_parcel(transact_send_t *send, uint16_t channel,
                                    uint32_t transaction_number, uint16_t flags, const void *block,
                                    uint32_t length);
compress_t *transact_send_enable_compression(transact_send_t *send, uint16_t channel,
                                             uint32_t method);
void transact_send_compression_off(transact_send_t *send);
void transact_send_disable_data_crc(transact_send_t *send, uint16_t channel);
void transact_send_reset_data_crc(transact_send_t *send);
// The parcels carry no MAC: integrity against an active attacker needs the TLS method.
encrypt_t *transact_send_encrypt(transact_send_t *send, encrypt_function_t *function,
                                 const void *key, uint32_t key_length);
