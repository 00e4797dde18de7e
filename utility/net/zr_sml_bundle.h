// SML bundles and data strands as the data path uses them: a control connection and data
// strands of one logical connection, the DATA chunks on them, the sequence state, rates and
// pending bytes. The control and writer threads and the bundle set-up build on these records.
#pragma once

#include "utility/core/zr_random.h"
#include "utility/net/zr_sml.h"
#include "utility/net/zr_sml_wire.h"
#include "utility/net/zr_socket.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

inline constexpr uint32_t ZR_SML_BUNDLE_HEAD = 0x036CFB24;
inline constexpr uint32_t ZR_SML_BUNDLE_TAIL = 0x0482F7BD;
inline constexpr uint32_t ZR_SML_STRAND_HEAD = 0x184458D9;
inline constexpr uint32_t ZR_SML_STRAND_TAIL = 0x2F380D94;

// Bundle flags.
inline constexpr uint16_t SML_BUNDLE_READY = 0x1;
inline constexpr uint16_t SML_BUNDLE_DEAD = 0x4;
inline constexpr uint16_t SML_BUNDLE_DESTROY_ALIVE = 0x10;
inline constexpr uint16_t SML_BUNDLE_DESTROY_DEAD = 0x20;
inline constexpr uint16_t SML_BUNDLE_DROP_HOLD = 0x80;
inline constexpr uint16_t SML_BUNDLE_CREATOR_SOCKET = 0x100;
inline constexpr uint16_t SML_BUNDLE_SEQUENCE_LIMIT = 0x200;

inline constexpr uint32_t SML_PENDING_SIZE = 65536;
inline constexpr uint8_t SML_DATA_LAST = 1; // byte 1 of the last chunk of one write

struct zr_sml_bundle_t;

struct zr_sml_data_strand_t {
    uint32_t head_guard;
    zr_sml_t *sml;
    zr_sml_bundle_t *bundle; // NULL while provisional
    zr_socket_t *socket;
    uint32_t state;
    uint16_t number;
    uint8_t rx_header[SML_HEADER_SIZE];
    uint32_t rx_count;     // header bytes received so far
    uint32_t rx_remaining; // payload bytes of the current DATA still to read
    uint32_t rx_sequence;  // of the current DATA
    uint8_t rx_flags;
    bool rx_in_progress;
    bool logical_end;
    uint8_t tx_header[SML_HEADER_SIZE];
    uint32_t tx_unsent; // header bytes still to send, from the end
    uint8_t *pending;   // SML_PENDING_SIZE bytes, made at first use
    uint32_t pending_count;
    uint32_t pending_offset;
    bool closing;
    uint64_t configured_tx, peer_limit, effective_tx, receive_limit; // bits per second
    uint64_t measure_time, window_time, window_bits;                 // µs, µs, bits
    uint32_t max_chunk;
    uint64_t delay_until; // µs
    uint64_t bits_received, bits_sent, payload_received, payload_sent;
    uint64_t messages_received, messages_sent, bytes_received;
    uint64_t slug_wait;
    uint32_t penalty;
    uint64_t created; // µs, for the strand's average rates
    uint32_t tail_guard;
};

struct zr_sml_bundle_t {
    uint32_t head_guard;
    zr_sml_t *sml;
    uint32_t hold;
    uint16_t flags;
    uint32_t type; // 0 client, 1 server
    uint16_t id;
    uint32_t node;
    zr_socket_t *control;
    std::vector<zr_sml_data_strand_t *> strands;
    uint32_t live;
    uint32_t strand_count;
    uint16_t version;
    std::mutex mutex;
    std::condition_variable changed; // signalled at each release of a hold
    uint32_t rx_sequence, tx_sequence, sequence_limit;
    uint64_t bytes_written;
    uint32_t shutdown;
    bool input_shut; // shut down for reading: strands that join later are at their end too
    std::string name;
    zr_random_t *random;
    // Control messages waiting for the control thread, and one being read from the peer.
    std::vector<std::array<uint8_t, SML_HEADER_SIZE>> control_queue;
    uint8_t control_rx[SML_HEADER_SIZE];
    uint32_t control_rx_count;
    bool control_eof;
    // Wakes a read poll when a strand joins: a server's bundle is ready at its first strand and
    // the client's first DATA may come on one that joins while the reader waits.
    int wake_fd; // -1 while there is none (the poll then looks again every little while)
    uint32_t tail_guard;
};

// One byte on a thread's poke socket (fd -1: none). A full socket already holds a wake-up and
// counts as done; false for any other failure (errno tells).
bool sml_poke(int fd);

zr_sml_bundle_t *sml_bundle_create(zr_sml_t *sml, uint32_t type, uint16_t id, uint32_t node,
                                   zr_socket_t *control);
// Frees the strands (closing their sockets) and the bundle; the control socket is closed
// unless the creator keeps it.
void sml_bundle_final_destroy(zr_sml_bundle_t *bundle);
zr_sml_data_strand_t *sml_data_strand_create(zr_sml_t *sml, zr_socket_t *socket, uint16_t number);
void sml_bundle_add_strand(zr_sml_bundle_t *bundle, zr_sml_data_strand_t *strand);
// The same with the bundle's mutex held by the caller.
void sml_bundle_add_strand_locked(zr_sml_bundle_t *bundle, zr_sml_data_strand_t *strand);
void sml_bundle_mark_dead(zr_sml_bundle_t *bundle, const char *why);
// The effective transmit limit and maximum chunk after a change of either limit.
void sml_strand_set_txlimit(zr_sml_data_strand_t *strand);

// The data path. Answers as a socket's: a count, 0 at the end (read), -1, -2.
int32_t zr_sml_write(zr_sml_t *sml, zr_sml_bundle_t *bundle, const void *buffer, int32_t length);
int32_t zr_sml_read(zr_sml_t *sml, zr_sml_bundle_t *bundle, void *buffer, int32_t length);
zr_errstack_t *zr_sml_read_poll(zr_sml_t *sml, zr_sml_bundle_t *bundle, uint64_t timeout,
                                uint32_t *available);
// The writer's work on one bundle: sends unsent header bytes and pending data of every strand.
// False when a strand failed (the bundle is then dead).
bool sml_writer_pass(zr_sml_bundle_t *bundle);
