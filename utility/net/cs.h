// Socket streams: one end of an engine connection as the layers above see it, over a
// multi-link socket with a 64 KiB read buffer, byte counts, kept read and write errors, a
// write time-out, a bound on waits for a prompt answer, text streams for the greeting, the
// switch to TLS, and the 30-second grace after a cancel.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_i_stream.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_o_stream.h"
#include "utility/core/zr_rope.h"
#include "utility/net/zr_multilink.h"
#include "utility/net/zr_net_addr.h"

#include <cstdint>

inline constexpr uint32_t CS_HEAD = 0x1F5F28CD;
inline constexpr uint32_t CS_TAIL = 0x22E83C63;
inline constexpr uint32_t CS_BUFFER_SIZE = 0x10000;
inline constexpr uint32_t CS_ERROR = 50004;
// Option flags of the socket streams' connections: no-delay, keep-alive, non-blocking.
inline constexpr uint32_t CS_SOCKET_FLAGS = 13;
// How long operations go on after a cancel request (scaled for tests).
inline constexpr uint64_t CS_CANCEL_GRACE_MS = 30000;
// The slice of a read's wait between cancel tests.
inline constexpr uint64_t CS_READ_POLL_US = 10000000;

struct cs_t {
    uint32_t head_guard;
    uint32_t id;
    zr_multilink_t *multilink; // owned
    zr_net_addr_t *local_addr;
    uint16_t local_port;
    zr_net_addr_t *remote_addr;
    uint16_t remote_port;
    zr_i_stream_t *input;
    zr_o_stream_t *output;
    zr_errstack_t *read_error;
    zr_errstack_t *write_error;
    uint32_t write_timeout;   // ms without progress after which a write fails
    uint32_t read_timeout;    // ms a read may wait for its first byte; 0: no bound
    uint64_t cancel_deadline; // monotonic ms; 0 while no cancel has been seen
    uint32_t close_flag;
    uint8_t *buffer;
    uint32_t fill;
    uint32_t position;
    uint32_t capacity;
    uint64_t bytes_read;
    uint64_t bytes_written;
    zr_log_t *log; // child "{CS}" of the creator's log, or NULL
    uint32_t tail_guard;
};

void cs_check(const cs_t *stream);

// Connects with CS_SOCKET_FLAGS; the time-out bounds the connect, every write's stall and,
// until cs_set_read_timeout changes it, every read's wait (the greeting and set-up).
zr_errstack_t *cs_connect(const char *host, uint32_t port, uint32_t timeout, zr_log_t *log,
                          zr_sml_t *sml, const zr_hash_table_t *options, cs_t **stream);
// Takes the multi-link socket and the addresses over. No read bound.
cs_t *cs_create(zr_multilink_t *multilink, zr_net_addr_t *local_addr, uint16_t local_port,
                zr_net_addr_t *remote_addr, uint16_t remote_port, uint32_t write_timeout,
                zr_log_t *log);
// The server end of a connection a listener accepted (the socket is taken over, also on
// failure); the read bound is the time-out, as for a client until it has authenticated.
zr_errstack_t *cs_create_accepted(zr_socket_t *socket, uint32_t timeout, zr_log_t *log,
                                  cs_t **stream);
zr_errstack_t *cs_destroy(cs_t *stream);

// count, fewer than n only when the peer closed; -1 on failure; -2 when TLS asks to retry.
int32_t cs_read(cs_t *stream, void *buffer, int32_t n);
// 0 complete, -2 time-out (*count tells how many arrived), -1 failure or peer closed.
int32_t cs_read_timeout(cs_t *stream, void *buffer, int32_t n, uint64_t timeout, int32_t *count);
int32_t cs_poll(cs_t *stream, uint64_t timeout);
int32_t cs_ready(cs_t *stream);
// 1 when all n bytes went out, 0 after a failure (the write error tells).
int32_t cs_write(cs_t *stream, const void *bytes, int32_t n);
// 1, or 0 when an earlier write failed: nothing is buffered on the way out.
int32_t cs_flush(cs_t *stream);

zr_errstack_t *cs_secure_connect(cs_t *stream, const zr_secure_socket_credential_t *credential);
zr_errstack_t *cs_secure_accept(cs_t *stream, const zr_secure_socket_credential_t *credential);
bool cs_is_secure(const cs_t *stream);
zr_errstack_t *cs_secure_shutdown(cs_t *stream);

bool cs_read_failed(const cs_t *stream);
zr_errstack_t *cs_get_read_error(const cs_t *stream);
zr_errstack_t *cs_get_write_error(const cs_t *stream);

zr_i_stream_t *cs_get_input_stream(const cs_t *stream);
zr_o_stream_t *cs_get_output_stream(const cs_t *stream);
zr_net_addr_t *cs_get_local_addr(const cs_t *stream);
uint16_t cs_get_local_port(const cs_t *stream);
zr_net_addr_t *cs_get_remote_addr(const cs_t *stream);
uint16_t cs_get_remote_port(const cs_t *stream);
uint64_t cs_get_bytes_read(const cs_t *stream);
uint64_t cs_get_bytes_written(const cs_t *stream);
uint32_t cs_get_id(const cs_t *stream);
void cs_set_write_timeout(cs_t *stream, uint32_t milliseconds);
// Bounds how long a read waits for data (0: no bound; dead peers are then found by the
// socket's keep-alive probes). Set while an answer is due promptly: the greeting and the
// set-up up to authentication.
void cs_set_read_timeout(cs_t *stream, uint32_t milliseconds);

// "host:port" for an IPv4 peer, "host:[port]" otherwise.
zr_rope_t *cs_peer_text(const cs_t *stream);

struct cs_observe_context_t {
    uint64_t start;
    cs_t *stream;
};
zr_errstack_t *cs_observe_tx_bytes(void *context, char *value);
zr_errstack_t *cs_observe_rx_bytes(void *context, char *value);
