// Transactions: one request and its reply between engine client and server over a socket
// stream, on 32 numbered channels each way with end-of-channel and end-of-transaction marks,
// reused for every exchange of the connection. The first failure stays as the sticky error;
// the raising operations then raise "tr_error: Transaction package error." and the non-raising
// forms answer a copy of it.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_o_stream.h"
#include "utility/core/zr_observe.h"
#include "utility/core/zr_rope.h"
#include "utility/net/cs.h"
#include "utility/net/transact_receive.h"
#include "utility/net/transact_send.h"

#include <cstdint>

// Holds the state of one connection in transact_t: a send half and a receive half over the same
// cs_t, the channel records, and the sticky error. Inbound parcels go from the stream into
// per-channel queues on the receive half, and the reading calls drain those queues. Raising calls
// and their _nothrow twins share the same failure state; an error stack handed back by a _nothrow
// reader belongs to the caller. The object serves one exchange after another, and the transaction
// number tells them apart.
inline constexpr uint32_t TRANSACT_HEAD = 0x881C6A04;
inline constexpr uint32_t TRANSACT_TAIL = 0xFC7559A1;
// Each dead value is the bitwise complement of its live guard: 0x881C6A04 becomes 0x77E395FB.
inline constexpr uint32_t TRANSACT_HEAD_DEAD = 0x77E395FB;
inline constexpr uint32_t TRANSACT_TAIL_DEAD = 0x038AA65E;
inline constexpr uint32_t TRANSACT_DEFAULT_CHANNELS = 16;
inline constexpr uint32_t TRANSACT_BUFFER = 20480;

// The text every transaction failure is raised with; catchers compare it.
extern const char transact_error_text[];

// Buffering regimes: when a channel's buffered bytes leave.
inline constexpr uint32_t TRANSACT_EVERY_WRITE = 65;
inline constexpr uint32_t TRANSACT_LINES = 78;
inline constexpr uint32_t TRANSACT_2K = 92;
inline constexpr uint32_t TRANSACT_20K = 106;
inline constexpr uint32_t TRANSACT_128K = 128;
inline constexpr uint32_t TRANSACT_256K = 256;

struct transact_t;

struct transact_channel_t {
    transact_t *transaction;
    uint16_t index;
    bool eoc_sent;
    uint64_t bytes_written;
    zr_rope_t buffer;
    uint32_t buffered;
    zr_o_stream_t *stream;
    uint32_t regime;
};

// The two guards are the first and last members, so they bracket everything else; new members
// belong between them.
struct transact_t {
    uint32_t head_guard;
    cs_t *stream;
    // The reading side compares this with the receive half's own count after bringing in a parcel;
    // a difference is a failure.
    uint32_t number;
    // The array has a fixed size, whatever channel_count says; the range check goes by
    // channel_count, so that count must not exceed TRANSACT_CHANNELS.
    transact_channel_t channels[TRANSACT_CHANNELS];
    bool eot_sent;
    // Null while the transaction works. The transaction keeps this stack for itself and callers
    // get copies, so freeing a returned error leaves the sticky one intact.
    zr_errstack_t *error;
    transact_send_t *send;
    // Its thread member selects the reading mode: null means the calling thread reads parcels
    // itself, otherwise a receive thread reads ahead and callers wait for it.
    transact_receive_t *receive;
    zr_observe_t *observe;
    uint32_t start_time;
    uint32_t max_payload;
    // Valid channel numbers run from 0 to channel_count - 1, so a count of 16 admits 0 to 15.
    uint32_t channel_count;
    zr_rope_t connection_id;
    uint32_t tail_guard;
};

void transact_check(const transact_t *transaction);

transact_t *transact_create(cs_t *stream);
void transact_destroy(transact_t *transaction);
uint32_t transact_set_channel_count(transact_t *transaction, uint32_t n);
uint32_t transact_get_channel_count(const transact_t *transaction);
void transact_set_connection_id(transact_t *transaction, const char *text);
const char *transact_get_connection_id(const transact_t *transaction);
cs_t *transact_get_cs(const transact_t *transaction);
zr_observe_t *transact_get_observe(const transact_t *transaction);
uint32_t transact_get_number(const transact_t *transaction);
void transact_set_buffering(transact_t *transaction, uint16_t channel, uint32_t regime,
                            uint32_t extra);

// Writing.
zr_o_stream_t *transact_get_stream(transact_t *transaction, uint16_t channel);
void transact_write_text(transact_t *transaction, uint16_t channel, const char *text);
void transact_write(transact_t *transaction, uint16_t channel, const void *bytes, uint32_t n);
zr_errstack_t *transact_write_nothrow(transact_t *transaction, uint16_t channel, const void *bytes,
                                      uint32_t n);
zr_errstack_t *transact_write_text_nothrow(transact_t *transaction, uint16_t channel,
                                           const char *text);
zr_errstack_t *transact_write_u8(transact_t *transaction, uint16_t channel, uint8_t value);
zr_errstack_t *transact_write_u16(transact_t *transaction, uint16_t channel, uint16_t value);
zr_errstack_t *transact_write_u32(transact_t *transaction, uint16_t channel, uint32_t value);
zr_errstack_t *transact_write_u64(transact_t *transaction, uint16_t channel, uint64_t value);
void transact_write_rope(transact_t *transaction, uint16_t channel, const zr_rope_t *rope);
void transact_flush(transact_t *transaction, uint16_t channel);
zr_errstack_t *transact_flush_nothrow(transact_t *transaction, uint16_t channel);
void transact_end_channel(transact_t *transaction, uint16_t channel);
zr_errstack_t *transact_end_channel_nothrow(transact_t *transaction, uint16_t channel);
void transact_send_text(transact_t *transaction, uint16_t channel, const char *text);
void transact_send_bytes(transact_t *transaction, uint16_t channel, const void *bytes, uint32_t n);
zr_errstack_t *transact_send_text_nothrow(transact_t *transaction, uint16_t channel,
                                          const char *text);
zr_errstack_t *transact_write_direct(transact_t *transaction, uint16_t channel, const void *bytes,
                                     uint32_t n, bool flush_first);
void transact_send_eot(transact_t *transaction);

// Per-channel options, before the channel is used in an exchange.
compress_t *transact_send_compress(transact_t *transaction, uint16_t channel, uint32_t method);
void transact_receive_decompress(transact_t *transaction, uint16_t channel);
zr_errstack_t *transact_disable_data_crc(transact_t *transaction, uint16_t channel);

// Exchange and connection.
void transact_complete(transact_t *transaction);
zr_errstack_t *transact_channel_reset(transact_t *transaction, uint16_t channel);
void transact_encrypt(transact_t *transaction, encrypt_function_t *function, const void *key,
                      uint32_t key_length);
zr_errstack_t *transact_secure_connect(transact_t *transaction,
                                       const zr_secure_socket_credential_t *credential);
zr_errstack_t *transact_secure_accept(transact_t *transaction,
                                      const zr_secure_socket_credential_t *credential);
// After the peer has authenticated: the receive side's full limits hold from then on.
void transact_set_authenticated(transact_t *transaction);
zr_errstack_t *transact_get_error(const transact_t *transaction);
bool transact_failed(const transact_t *transaction);

// Reading.
bool transact_eot_received(transact_t *transaction);
// Bytes queued for the channel right now, without waiting. Answers 0 once the transaction has
// failed, even if bytes are still queued.
uint32_t transact_available(transact_t *transaction, uint16_t channel);
bool transact_channel_ended(transact_t *transaction, uint16_t channel);
// Answers 2 when bytes are waiting, 1 when the channel is open but empty, and 0 when it has ended
// and nothing is left.
uint32_t transact_channel_state(transact_t *transaction, uint16_t channel);
// Takes up to n queued bytes and returns how many; it does not wait, so a short count does not
// mean the channel has ended.
uint32_t transact_read(transact_t *transaction, uint16_t channel, void *buffer, uint32_t n);
uint32_t transact_skip(transact_t *transaction, uint16_t channel, uint32_t n);
// Returns a new zero-terminated buffer that the caller must free, or null with length 0 when
// nothing is queued.
char *transact_read_text(transact_t *transaction, uint16_t channel, uint32_t *length);
void transact_receive_parcel(transact_t *transaction);
zr_errstack_t *transact_receive_parcel_nothrow(transact_t *transaction);
void transact_poll(transact_t *transaction);
// A zero or positive time-out polls once; running out of time is no error and leaves ready false.
// When input is there, one parcel is also read.
zr_errstack_t *transact_poll_timeout(transact_t *transaction, int64_t timeout, bool *ready);
// Returns 1 once n bytes are queued, and 0 if the channel ended with fewer; those fewer bytes stay
// queued for the caller.
uint32_t transact_wait_bytes(transact_t *transaction, uint16_t channel, uint32_t n);
void transact_wait_channel(transact_t *transaction, uint16_t channel);
zr_errstack_t *transact_wait_channel_nothrow(transact_t *transaction, uint16_t channel);
void transact_wait_eot(transact_t *transaction);
// Waits for n bytes, with n above zero; a null buffer discards them instead. A channel that ends
// early gives a null error with complete false, so callers must test complete as well as the
// error.
zr_errstack_t *transact_read_exact(transact_t *transaction, uint16_t channel, void *buffer,
                                   uint32_t n, bool *complete, uint32_t *count);
zr_errstack_t *transact_read_u8(transact_t *transaction, uint16_t channel, uint8_t *value);
zr_errstack_t *transact_read_u16(transact_t *transaction, uint16_t channel, uint16_t *value);
zr_errstack_t *transact_read_u32(transact_t *transaction, uint16_t channel, uint32_t *value);
zr_errstack_t *transact_read_u64(transact_t *transaction, uint16_t channel, uint64_t *value);
// Expects an empty rope, and reads a 4-byte big-endian length followed by that many bytes.
void transact_read_rope(transact_t *transaction, uint16_t channel, zr_rope_t *rope);
