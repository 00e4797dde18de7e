// Test rig of the transactions: two ends over loopback, or our end against a raw socket that
// captures the wire bytes and sends crafted ones.
#pragma once

#include "tests/utility/net/net_rig.h"
#include "tests/utility/net/parcel_codec.h"
#include "utility/core/zr_thread.h"
#include "utility/net/cs.h"
#include "utility/net/transact.h"

#include <functional>
#include <string>
#include <vector>

namespace transact_rig {

// Whether work raised the transaction failure.
inline bool raises(const std::function<void()> &work) {
    try {
        zr_except_scope scope;
        work();
    } catch (const zr_raise_t &raised) {
        return std::string(raised.text()) == transact_error_text;
    }
    return false;
}

// A client stream and transaction connected to a listener on the test's own address, and the
// accepted socket at the other end (raw, or as a stream with its own transaction).
struct ends {
    std::string ip = korvane_test::loopback_address();
    net_rig::listener_holder listener{ip, 0};
    cs_t *client = nullptr;
    transact_t *client_t = nullptr;
    zr_socket_t *raw = nullptr; // the server end while it is raw
    cs_t *server = nullptr;
    transact_t *server_t = nullptr;

    explicit ends(bool server_stream = true, uint32_t timeout = 10000) {
        EXPECT_ZR_OK(
            cs_connect(ip.c_str(), listener.port(), timeout, nullptr, nullptr, nullptr, &client));
        client_t = transact_create(client);
        raw = listener.accept(10000, 13, timeout);
        if (server_stream) {
            EXPECT_ZR_OK(cs_create_accepted(raw, timeout, nullptr, &server));
            raw = nullptr;
            server_t = transact_create(server);
        }
    }
    ~ends() {
        transact_destroy(client_t);
        transact_destroy(server_t);
        net_rig::drop(cs_destroy(client));
        net_rig::drop(cs_destroy(server));
        if (raw != nullptr)
            zr_socket_close(raw);
    }
    ends(const ends &) = delete;
    ends &operator=(const ends &) = delete;

    // Every byte the raw end receives until it has been quiet for quiet_ms.
    std::vector<uint8_t> drain(int quiet_ms = 200) const {
        std::vector<uint8_t> out;
        std::vector<uint8_t> buf(1 << 16);
        while (true) {
            uint32_t ready = 0;
            net_rig::drop(zr_socket_poll_read(raw, uint64_t(quiet_ms) * 1000, &ready));
            if (ready == 0)
                return out;
            int32_t n = zr_socket_read(raw, buf.data(), int32_t(buf.size()));
            if (n <= 0)
                return out;
            out.insert(out.end(), buf.begin(), buf.begin() + n);
        }
    }
    void send_raw(const std::vector<uint8_t> &bytes) const {
        EXPECT_TRUE(net_rig::write_all(raw, bytes.data(), bytes.size()));
    }
};

} // namespace transact_rig
