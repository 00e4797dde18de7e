// The handle-level store and retrieve streams in memory, behind a local session on a pool object
// that is not opened: BLOBs by tag, a store that files what it was given under a tag made from
// its length, the length and full queries of the same BLOBs, asynchronous requests completed as
// they are issued, and a knob that makes the operation statistics fail. For the stream
// transaction's tests and fuzzers; never part of the product. One instance at a time registers its
// streams.
//
//     korvane_test::memory_streams m;
//     m.blobs[std::string(m.width(), 'A')] = "stored bytes";
//     vd_trans_stream_serve(t, log, m.session(), m.access(), 0, true);
#pragma once

#include "engine/session/vd_server_access.h"
#include "engine/session/vd_session_handle.h"
#include "engine/streams/vd_handle_query.h"
#include "engine/streams/vd_handle_stream.h"
#include "tests/support/rig.h"

#include <cstdint>
#include <map>
#include <string>

namespace korvane_test {

class memory_streams {
public:
    memory_streams();
    ~memory_streams();
    memory_streams(const memory_streams &) = delete;
    memory_streams &operator=(const memory_streams &) = delete;

    vd_session_handle_t *session() { return &session_; }
    vd_server_access_t *access() { return access_; }
    uint32_t width() const { return width_; }
    // The tag a store of these bytes is filed under.
    std::string tag_of(const std::string &data) const;

    std::map<std::string, std::string> blobs;
    bool statistics_fail = false;
    // Bytes stored from another BLOB's range are reported as corrupt unless this is cleared.
    bool segments_corrupt = true;

private:
    TempDir dir_;
    vd_vollerand_t *pool_ = nullptr;
    vd_handle_t *handle_ = nullptr;
    vd_session_handle_t session_{};
    vd_server_access_t *access_ = nullptr;
    uint32_t width_ = 0;
    const vd_handle_local_streams_t *before_ = nullptr;
    const vd_handle_local_queries_t *queries_before_ = nullptr;
};

} // namespace korvane_test
