// A small independent OST peer for wire-level tests: XDR bytes written and read by hand, one
// record per message, a client that talks to an appliance and a scripted appliance that a test
// drives message by message. Nothing here uses the product's encoders, so a mistake made the
// same way in the plugin and the appliance still shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane_test {

// XDR bytes by hand: big-endian words, strings with length and padding.
class XdrOut {
public:
    XdrOut &u32(uint32_t v);
    XdrOut &i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    XdrOut &u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
    XdrOut &str(const std::string &s);
    XdrOut &opaque(const void *p, size_t n); // fixed length, padded
    XdrOut &raw(const std::vector<uint8_t> &b);
    const std::vector<uint8_t> &bytes() const { return b_; }

private:
    std::vector<uint8_t> b_;
};

class XdrIn {
public:
    explicit XdrIn(std::vector<uint8_t> b, size_t at = 0) : b_(std::move(b)), at_(at) {}
    bool ok() const { return ok_; }
    size_t left() const { return b_.size() - at_; }
    uint32_t u32();
    int32_t i32() { return static_cast<int32_t>(u32()); }
    uint64_t u64();
    std::string str();
    std::vector<uint8_t> opaque(size_t n);

private:
    std::vector<uint8_t> b_;
    size_t at_;
    bool ok_ = true;
};

struct OstHeader {
    uint64_t request = 0;
    int64_t time = 0;
    int32_t type = 0; // 0 request, 1 reply
    uint32_t id = 0;
    uint64_t reply_to = 0;
    int32_t status = 0;
};

std::vector<uint8_t> ost_message(const OstHeader &h, const std::vector<uint8_t> &body);
// Splits a message; false when it is shorter than a header.
bool ost_parse(const std::vector<uint8_t> &msg, OstHeader *h, std::vector<uint8_t> *body);

// Record marking by hand: fragments of at most max_fragment bytes.
std::vector<uint8_t> rm_frame(const std::vector<uint8_t> &data, size_t max_fragment = 3996);

// A TCP connection carrying records; every wait is bounded by timeout_ms.
class RecordSocket {
public:
    explicit RecordSocket(int fd = -1) : fd_(fd) {}
    ~RecordSocket();
    RecordSocket(RecordSocket &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    RecordSocket &operator=(RecordSocket &&o) noexcept;
    RecordSocket(const RecordSocket &) = delete;
    RecordSocket &operator=(const RecordSocket &) = delete;

    // Connects to address:port; false when that fails.
    bool connect(const std::string &address, uint16_t port);
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send_raw(const std::vector<uint8_t> &bytes);
    bool send_record(const std::vector<uint8_t> &data) { return send_raw(rm_frame(data)); }
    // One whole record; false on a time-out, a close or a broken record. The data sizes of its
    // fragments are kept in fragments().
    bool recv_record(std::vector<uint8_t> *data, int timeout_ms = 10000);
    const std::vector<size_t> &fragments() const { return fragments_; }
    // True when the peer closed the connection within timeout_ms (nothing else arrived).
    bool peer_closed(int timeout_ms = 10000);
    void close();

private:
    int fd_;
    std::vector<size_t> fragments_;
};

// A one-connection scripted appliance on address:10001: the test accepts the plugin's
// connection, reads its requests and writes exactly the bytes it wants.
class ScriptedAppliance {
public:
    explicit ScriptedAppliance(const std::string &address, uint16_t port = 10001);
    ~ScriptedAppliance();
    const std::string &address() const { return address_; }
    // Waits for the next connection (at most timeout_ms); an invalid socket when none came.
    RecordSocket accept(int timeout_ms = 10000);

private:
    std::string address_;
    int listen_fd_ = -1;
};

// The OST appliance status word of an STS number.
constexpr int32_t ost_status_of(int sts) {
    return static_cast<int32_t>(0x21E00000u + static_cast<uint32_t>(sts - 2060000));
}

} // namespace korvane_test
