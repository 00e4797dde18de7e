// Test rig of the engine's transactions: the program parameters applied once, a connection of
// two transaction ends on loopback with a scripted peer in its own thread, error stacks as
// texts, and a recording relay that keeps the bytes of both directions.
#pragma once

#include "engine/settings/vd_param.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/utility/net/transact_rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace session_rig {

inline void start() {
    vd_test::start_engine();
}

// The stack's code and lines oldest first, as "code: line | line".
inline std::string text_of(zr_errstack_t *e) {
    if (e == nullptr)
        return "none";
    std::string s = std::to_string(zr_errstack_get_code(e)) + ":";
    for (uint32_t i = 0; i < zr_errstack_get_depth(e); i++)
        s += std::string(i == 0 ? " " : " | ") + zr_errstack_get_line(e, i);
    return s;
}

// Error-stack lines hold no line feeds: the utility library folds them into blanks.
inline std::string folded(std::string text) {
    for (char &c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

// Takes the stack over.
inline std::string take(zr_errstack_t *e) {
    std::string s = text_of(e);
    if (e != nullptr)
        zr_errstack_destroy(e);
    return s;
}

// Runs a peer's part in its own thread; a raised transaction failure ends it quietly and is
// remembered.
struct peer {
    std::thread thread;
    std::atomic<bool> raised{false};
    peer() = default;
    explicit peer(std::function<void()> part) { run(std::move(part)); }
    void run(std::function<void()> part) {
        thread = std::thread([this, part = std::move(part)] {
            zr_thread_attach_exception_state();
            try {
                zr_except_scope scope;
                part();
            } catch (const zr_raise_t &) {
                raised = true;
            }
            zr_thread_detach_exception_state();
        });
    }
    void join() {
        if (thread.joinable())
            thread.join();
    }
    ~peer() { join(); }
};

// Both ends as transactions; the server end is scripted by the test.
struct connection : transact_rig::ends {
    connection() : transact_rig::ends(true, 10000) { start(); }
};

// Reading helpers of a scripted side.
inline std::string read_all(transact_t *t, uint16_t channel) {
    transact_wait_channel(t, channel);
    uint32_t n = transact_available(t, channel);
    std::string s(n, '\0');
    transact_read(t, channel, s.data(), n);
    return s;
}
inline std::string bytes_of(transact_t *t, uint16_t channel) {
    uint32_t n = transact_available(t, channel);
    std::string s(n, '\0');
    transact_read(t, channel, s.data(), n);
    return s;
}
inline void send_text(transact_t *t, uint16_t channel, const std::string &text) {
    transact_write(t, channel, text.data(), uint32_t(text.size()));
    transact_end_channel(t, channel);
}
inline void send_code(transact_t *t, uint16_t channel, uint32_t code) {
    EXPECT_ZR_OK(transact_write_u32(t, channel, code));
    transact_end_channel(t, channel);
}
// A success status on the channels.
inline void send_ok(transact_t *t, uint16_t code_channel, uint16_t text_channel) {
    send_code(t, code_channel, 0);
    transact_end_channel(t, text_channel);
}

// A relay between a client and a listener on the same address that keeps every byte of both
// directions.
struct relay {
    std::string ip;
    net_rig::listener_holder listener;
    int upstream_port;
    std::thread thread;
    std::mutex mutex;
    std::vector<uint8_t> to_server, to_client;

    relay(const std::string &address, uint16_t server_port)
        : ip(address), listener(address, 0), upstream_port(server_port) {
        thread = std::thread([this] { serve(); });
    }
    ~relay() {
        if (thread.joinable())
            thread.join();
    }
    uint16_t port() const { return listener.port(); }
    std::vector<uint8_t> sent_to_server() {
        std::lock_guard<std::mutex> hold(mutex);
        return to_server;
    }
    std::vector<uint8_t> sent_to_client() {
        std::lock_guard<std::mutex> hold(mutex);
        return to_client;
    }

private:
    void serve() {
        zr_socket_t *accepted = listener.accept(10000, 0, 10000);
        if (accepted == nullptr)
            return;
        int client = dup(zr_socket_get_fd(accepted));
        zr_socket_close(accepted);
        int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(upstream_port));
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        if (connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(client);
            close(server);
            return;
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        uint8_t buffer[65536];
        bool open = true;
        while (open && poll(fds, 2, 20000) > 0) {
            for (int i = 0; i < 2 && open; i++) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    open = false;
                    break;
                }
                {
                    std::lock_guard<std::mutex> hold(mutex);
                    auto &log = i == 0 ? to_server : to_client;
                    log.insert(log.end(), buffer, buffer + n);
                }
                for (ssize_t done = 0; done < n;) {
                    ssize_t m = write(fds[1 - i].fd, buffer + done, size_t(n - done));
                    if (m <= 0) {
                        open = false;
                        break;
                    }
                    done += m;
                }
            }
        }
        close(client);
        close(server);
    }
};

} // namespace session_rig
