// The appliance's data mover: serves the data-mover commands on an XCOMM server endpoint and
// keeps the files under a root directory; with fault knobs for tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// A file whose bytes the data mover reads from elsewhere than its descriptor.
struct dm_server_reader {
    int status = 0;    // not 0: the open answers this status
    uint64_t size = 0; // the bytes there are
    // Exactly n bytes at offset (offset + n <= size); false when they cannot be read.
    std::function<bool(uint64_t offset, uint8_t *data, uint32_t n)> read;
};

struct dm_server_options {
    std::string root;                // files are kept under this directory
    std::string address = "0.0.0.0"; // local address to listen on
    int port = 3095;
    uint32_t pref_bsz = 262144; // answered in the configuration exchange
    uint16_t pref_reserve_mb = 0;
    int reconnect_hold_s = 30; // how long a broken connection waits for its client
    // A certificate directory: the data mover then serves TLS only, with its certificate from
    // there, and checks the client's against the CA there (empty: plain).
    std::string tls_dir;
    // Where a data-mover name is kept (empty: refused); by default dm_server_path under root.
    std::function<std::string(const char *name)> resolve;
    // Space for the bytes a write adds past the end of the file at path (null: no limit):
    // false refuses the write with DM_ERR_NOSPC, nothing of it written.
    std::function<bool(const std::string &path, uint64_t added)> claim_space;
    // For the path of an open that neither creates nor truncates: the reader of a file kept
    // elsewhere (its writes are then refused), or null (the file itself is read; also when this
    // is unset).
    std::function<std::shared_ptr<dm_server_reader>(const std::string &path)> open_reader;

    // Fault knobs.
    uint64_t fail_write_n = 0;           // the n-th write (1-based, counted over the server's life)
    int fail_write_status = -812;        //   answers this status without storing its bytes
    bool fail_write_every = false;       //   and so does every later write
    uint32_t short_read = 0;             // read replies carry at most this many bytes (0: off)
    uint32_t delay_ms = 0;               // every reply is held back this long
    uint64_t drop_after_writes = 0;      // the connection is cut once, after the n-th write arrived
    bool drop_refuses_reconnect = false; // and its client may not come back
    int unanswered_cmd = -1;             // requests of this command are taken in, never answered
    uint32_t write_pause_ms = 0;         // every write takes this much longer (a slow disk)
    // Writes that add to a file are received straight into its pages where the file lives in
    // memory (tmpfs); with this set, on any file system.
    bool in_place_anywhere = false;
    bool allocate_ahead_fails = false;   // space for the writes to come cannot be allocated ahead
    uint32_t prepare_pause_ms = 0;       // every step prepared ahead takes this much longer
};

struct dm_server_stats {
    std::atomic<uint64_t> requests{0}, writes{0}, reads{0}, opens{0}, closes{0}, syncs{0},
        checks{0}, deletes{0}, configs{0}, bytes_written{0}, bytes_read{0}, drops{0},
        writes_in_place{0},   // writes received straight into their file's pages
        writes_into_prepared{0}; // writes that came before their pages were ready, copied in
    std::atomic<uint32_t> last_open_flags{0}; // as the last open request carried them
};

struct dm_server_t;

// Starts serving on address:port on a thread of its own; null with *rc set on failure.
dm_server_t *dm_server_start(const dm_server_options &options, int *rc);
void dm_server_stop(dm_server_t *server);
const dm_server_stats &dm_server_get_stats(const dm_server_t *server);
// The path a data-mover name is kept at under the root, or empty when the name would leave it.
std::string dm_server_path(const std::string &root, const char *name);
