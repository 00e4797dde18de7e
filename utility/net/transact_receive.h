// The receive side of a transaction: reads parcels from the socket stream, checks their
// sequence, CRCs and flags, deciphers and decompresses them, and queues their bytes on 32
// inbound channels, within a bound on the memory that waiting parcels may hold.
#pragma once

#include "filters/compress/compress.h"
#include "filters/encrypt/encrypt.h"
#include "filters/signature/signature.h"
#include "utility/core/zr_errstack.h"
#include "utility/net/cs.h"
#include "utility/net/transact_send.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

inline constexpr uint32_t TRANSACT_RECEIVE_HEAD = 0xD4AD15F9;
inline constexpr uint32_t TRANSACT_RECEIVE_TAIL = 0xE9FE8A6E;
inline constexpr uint32_t PARCEL_MANAGER_HEAD = 0xE8EE6CD2;
inline constexpr uint32_t PARCEL_MANAGER_TAIL = 0xD7F10E74;
inline constexpr uint32_t PARCEL_SPARE_SIZE = 65536;
inline constexpr uint32_t PARCEL_SPARES_KEPT = 50;

// A parcel's bytes as queued on a channel.
struct parcel_buffer_t {
    uint32_t accounted; // the bytes it counts against the limit
    uint32_t length;    // bytes of data
    uint8_t *data;
};

struct transact_receive_channel_t {
    std::deque<parcel_buffer_t *> queue;
    bool ended = false;
    bool wake = false;
    parcel_buffer_t *current = nullptr;
    uint32_t offset = 0;
    uint32_t waiting = 0;
    std::condition_variable changed;
};

struct parcel_manager_t {
    uint32_t head_guard = PARCEL_MANAGER_HEAD;
    uint32_t transaction_number = 1;
    std::mutex lock; // guards everything below
    std::vector<parcel_buffer_t *> spares;
    transact_receive_channel_t channels[TRANSACT_CHANNELS];
    uint32_t outstanding = 0;
    uint64_t memory = 0;
    uint64_t limit = 0;
    bool eot = false;
    uint32_t tail_guard = PARCEL_MANAGER_TAIL;
};

struct transact_receive_t {
    uint32_t head_guard;
    cs_t *stream;
    uint32_t expected;
    compress_t *decompressors[TRANSACT_CHANNELS];
    sgf_t *crc;
    encrypt_t *cipher;
    uint32_t prefix;        // P
    uint32_t block;         // B
    uint32_t header_length; // P + 20
    uint8_t header[32];
    uint8_t deciphered[32];
    bool authenticated;
    parcel_manager_t *manager;
    // Thread mode: a receive thread reads ahead; the caller's reads wait for it.
    std::thread *thread;
    bool stop;
    bool thread_ended;
    zr_errstack_t *thread_error;
    uint32_t tail_guard;
};

void transact_receive_check(const transact_receive_t *receive);
// With threaded, the thread "trans_receive" reads parcels ahead.
zr_errstack_t *transact_receive_create(cs_t *stream, bool threaded, transact_receive_t **receive);
// Stops the thread (its failure is answered) and frees everything.
zr_errstack_t *transact_receive_destroy(transact_receive_t *receive);

// Reads one parcel (polling mode). *eot tells whether it was the peer's EOT.
zr_errstack_t *transact_receive_parcel(transact_receive_t *receive, bool *eot);
// Whether input is waiting (buffered or on the socket) within timeout µs; in thread mode
// whether a parcel has been queued.
zr_errstack_t *transact_receive_poll(transact_receive_t *receive, uint64_t timeout, bool *ready);
// Thread mode: waits until the channel holds at least bytes or has ended (bytes 0: until it
// has ended), or with eot until the peer's EOT came; or until the thread stopped, whose
// failure is then answered.
zr_errstack_t *transact_receive_wait(transact_receive_t *receive, uint16_t channel, uint32_t bytes,
                                     bool eot);

uint32_t transact_receive_available(transact_receive_t *receive, uint16_t channel);
bool transact_receive_channel_ended(transact_receive_t *receive, uint16_t channel);
bool transact_receive_eot(transact_receive_t *receive);
uint32_t transact_receive_transaction_number(transact_receive_t *receive);
uint32_t transact_receive_retrieve(transact_receive_t *receive, uint16_t channel, void *buffer,
                                   uint32_t n);
uint32_t transact_receive_discard(transact_receive_t *receive, uint16_t channel, uint32_t n);
void transact_receive_reset_channel(transact_receive_t *receive, uint16_t channel);
void transact_receive_reset(transact_receive_t *receive);
void transact_receive_enable_decompression(transact_receive_t *receive, uint16_t channel);
bool transact_receive_decompressing(const transact_receive_t *receive, uint16_t channel);
void transact_receive_decompression_off(transact_receive_t *receive);
void transact_receive_decrypt(transact_receive_t *receive, encrypt_function_t *function,
                              const void *key, uint32_t key_length);
// After the peer has authenticated the full block and memory limits hold.
void transact_receive_set_authenticated(transact_receive_t *receive);
