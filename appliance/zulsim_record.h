// The appliance's side of the record stream on TCP port 10001: one ONC RPC record (RFC 5531
// record marking) per OST message. Written apart from libtirpc's record streams, so that the
// tests comparing the two catch a framing mistake made on one side only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// The largest record the appliance accepts from a peer (the bodies the plugin sends are a few
// kilobytes; a peer that announces more is refused rather than served).
constexpr size_t ZULSIM_RECORD_MAX = 1u << 20;
// Data bytes per fragment the appliance writes, as the plugin's 4000-byte buffers do.
constexpr size_t ZULSIM_FRAGMENT_MAX = 3996;

enum : int {
    ZULSIM_RECORD_OK = 1,
    ZULSIM_RECORD_END = 0,     // the peer closed the connection between records
    ZULSIM_RECORD_BROKEN = -1, // closed or failed inside a record
    ZULSIM_RECORD_TOO_LARGE = -2,
    ZULSIM_RECORD_STOPPED = -3, // *stop became true while waiting
};

// Reads one whole record (all fragments) into out. Waits in slices of 100 ms and gives up when
// *stop (if given) becomes true.
int zulsim_read_record(int fd, std::vector<uint8_t> *out, const std::atomic<bool> *stop = nullptr);

// The record marks and data for one record of len bytes, fragment for fragment as libtirpc
// writes it.
std::vector<uint8_t> zulsim_frame_record(const uint8_t *data, size_t len,
                                         size_t max_fragment = ZULSIM_FRAGMENT_MAX);

// Writes all bytes (no SIGPIPE); false when the peer is gone.
bool zulsim_write_all(int fd, const uint8_t *data, size_t len);
