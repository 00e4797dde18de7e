// A data-mover session against an in-process appliance data mover on a private loopback
// address, with a log that tests can search.
#pragma once

#include "appliance/dm_server.h"
#include "transport/dm.h"
#include "transport/md5.h"

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace dm_test {

struct captured_log {
    std::mutex mu;
    std::vector<std::string> lines;
    bool has(const std::string &part) {
        std::lock_guard<std::mutex> g(mu);
        for (auto &l : lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
};

// Lines of sessions being set up (their log context is not yet theirs).
inline captured_log setup_log;

inline void log_cb(void *ctx, int level, const char *file, int line, const char *format, ...) {
    auto *log = ctx != nullptr ? static_cast<captured_log *>(ctx) : &setup_log;
    char text[1100];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(log->mu);
    log->lines.push_back(text);
}

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937_64 gen(seed);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x = gen();
        std::memcpy(&v[i], &x, 8);
    }
    for (; i < n; ++i)
        v[i] = uint8_t(gen());
    return v;
}

inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class DmFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Long fixed waits (connection retries) run a hundred times faster here; the scale is
        // read at its first use, which comes later in the test.
        setenv("KORVANE_TEST_TIME_SCALE", "0.01", 0);
        // Small requests answered by small replies: without no-delay each would wait for the
        // peer's delayed acknowledgement.
        int32_t on = 1;
        dm_set_opts(3, &on, 4);
    }
    void start_server(dm_server_options o = {}) {
        o.root = root.path();
        o.address = address;
        o.port = port;
        int rc = 0;
        server = dm_server_start(o, &rc);
        ASSERT_NE(server, nullptr) << rc;
    }
    void stop_server() {
        dm_server_stop(server);
        server = nullptr;
    }
    dm_client *connect(int small_cache = 0, int *result = nullptr, int reconnect = 1) {
        int rc = 1;
        dm_client *c = dm_session(address.c_str(), port, &log, log_cb, 6, reconnect, small_cache,
                                  nullptr, 0, 0, &rc);
        if (result != nullptr)
            *result = rc;
        return c;
    }
    void TearDown() override {
        if (client != nullptr)
            dm_shutdown(client);
        if (server != nullptr)
            dm_server_stop(server);
    }
    // Writes data in uneven pieces; the first failing call's result, or 0.
    int write_uneven(dm_file_handle_t *df, const std::vector<uint8_t> &data, uint32_t seed) {
        std::mt19937 gen(seed);
        size_t off = 0;
        while (off < data.size()) {
            size_t n = std::min<size_t>(data.size() - off, 1 + gen() % 700000);
            int rc = dm_write(df, data.data() + off, off, int32_t(n));
            if (rc != int(n))
                return rc < 0 ? rc : -1;
            off += n;
        }
        return 0;
    }
    int read_uneven(dm_file_handle_t *df, std::vector<uint8_t> &out, size_t size, uint32_t seed,
                    bool check_digest = false) {
        std::mt19937 gen(seed);
        out.assign(size, 0);
        size_t off = 0;
        while (off < size) {
            size_t n = std::min<size_t>(size - off, 1 + gen() % 900000);
            uint8_t digest[16];
            int rc = dm_read(df, out.data() + off, off, int32_t(n), digest);
            if (rc != int(n))
                return rc < 0 ? rc : -1;
            if (check_digest) {
                uint8_t want[16];
                md5_digest(out.data() + off, n, want);
                if (std::memcmp(want, digest, 16) != 0)
                    return -2;
            }
            off += n;
        }
        return 0;
    }

    korvane_test::TempDir root{"dm-root"};
    std::string address = korvane_test::loopback_address();
    int port = 3095;
    captured_log log;
    dm_server_t *server = nullptr;
    dm_client *client = nullptr;
};

} // namespace dm_test
