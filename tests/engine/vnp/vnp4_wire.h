// Test helpers of the VNP4 wire layer: byte images written by hand from the message tables,
// and the two ends of a transaction pair on which our writers' bytes are captured and a
// scripted peer's bytes are read back by our readers.
#pragma once

#include "tests/support/transact_pair/transact_pair.h"
#include "tests/utility/core/zr_test_support.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vnp4_wire {

// A byte image, big-endian as the wire is.
struct bytes {
    std::vector<uint8_t> v;
    bytes &u8(uint32_t x) {
        v.push_back(uint8_t(x));
        return *this;
    }
    bytes &u16(uint32_t x) { return u8(x >> 8).u8(x); }
    bytes &u32(uint32_t x) { return u16(x >> 16).u16(x); }
    bytes &u64(uint64_t x) { return u32(uint32_t(x >> 32)).u32(uint32_t(x)); }
    bytes &raw(const std::string &s) {
        v.insert(v.end(), s.begin(), s.end());
        return *this;
    }
    bytes &raw(const std::vector<uint8_t> &s) {
        v.insert(v.end(), s.begin(), s.end());
        return *this;
    }
    bytes &fill(size_t n, uint8_t b) {
        v.insert(v.end(), n, b);
        return *this;
    }
    // A command head and its body.
    bytes &command(uint32_t code, const bytes &body) {
        return u32(code).u32(uint32_t(body.v.size())).raw(body.v);
    }
    size_t size() const { return v.size(); }
};

// The binary form of an error stack: "no error", or one line under a code.
inline bytes no_error() {
    return bytes().u32(4).u32(0);
}
inline bytes error_form(uint32_t code, const std::string &text) {
    return bytes().u32(uint32_t(8 + text.size())).u32(code).u32(uint32_t(text.size())).raw(text);
}

// What follows a peer's message on its channel, so that a reader that takes a byte past the
// message is seen to have done so.
inline const std::string sentinel = "SENTINEL";

inline std::string hex(const std::vector<uint8_t> &v) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < v.size(); i++) {
        if (i > 0)
            s += ' ';
        s += digits[v[i] >> 4];
        s += digits[v[i] & 15];
    }
    return s;
}

// A fresh pair per case. write: our writer on the client end, whose channel is then ended and
// read whole at the server end. feed: the peer's bytes, then the sentinel and the channel's
// end, ready for a reader at the client end.
struct ends {
    korvane_test::transact_pair pair;
    ends() { EXPECT_TRUE(pair.ok()) << pair.error(); }
    transact_t *ours() const { return pair.client(); }
    std::vector<uint8_t> captured(uint16_t channel) {
        std::vector<uint8_t> got;
        zr_errstack_t *e = transact_end_channel_nothrow(pair.client(), channel);
        EXPECT_EQ(e, nullptr);
        if (e != nullptr)
            zr_errstack_destroy(e);
        EXPECT_TRUE(korvane_test::read_channel(pair.server(), channel, &got));
        return got;
    }
    // The peer writes on its own thread, so that a message larger than the connection buffers
    // does not stall the test.
    void feed(uint16_t channel, const std::vector<uint8_t> &peer, bool with_sentinel = true) {
        korvane_test::peer_script s;
        s.bytes(channel, peer);
        if (with_sentinel)
            s.bytes(channel, sentinel);
        s.end(channel);
        pair.run_peer([s](transact_t *t) { EXPECT_ZR_OK(s.play(t)); });
    }
    // What the reader left on the channel.
    std::string rest(uint16_t channel) {
        std::vector<uint8_t> got;
        EXPECT_TRUE(korvane_test::read_channel(pair.client(), channel, &got));
        return std::string(got.begin(), got.end());
    }
    // The reader stopped inside the message or right after it: nothing past it was read.
    bool nothing_past(uint16_t channel) {
        std::string r = rest(channel);
        return r.size() >= sentinel.size() &&
               r.compare(r.size() - sentinel.size(), sentinel.size(), sentinel) == 0;
    }
};

// The code and first line of a stack, which it frees.
inline std::string refusal(zr_errstack_t *e) {
    if (e == nullptr)
        return "none";
    std::string s = std::to_string(zr_errstack_get_code(e)) + " " + zr_errstack_get_line(e, 0);
    zr_errstack_destroy(e);
    return s;
}

} // namespace vnp4_wire
