// The transaction pair that the protocol tests run on: two real transaction ends over one
// loopback connection, made by one call; the peer's part on a thread of its own; a scripted peer
// that writes raw values through the typed transaction writers, so that any code, count or
// length can be sent, whatever our own writers would make of it; and a relay between the ends
// that cuts the connection or stalls it after a number of bytes. Without GoogleTest, so that
// fuzzers link it too.
//
//     korvane_test::transact_pair pair;                  // pair.client(), pair.server()
//     pair.run_peer([](transact_t *server) { ... });     // the server's part, on its thread
//     ... our client half on pair.client() ...
//     bool raised = pair.join_peer();                    // join before reading its results
//
//     korvane_test::peer_script s;                       // a hostile menu, say
//     s.command(4, 104, 20).u32(4, 0xFFFFFFFF).bytes(4, std::string(16, 'x')).end(4);
//     zr_errstack_t *e = s.play(pair.server());          // NULL, or the first failure
//
//     korvane_test::transact_pair_options o;
//     o.relay = korvane_test::relay_mode::cut;           // or stall
//     o.relay_after = 40;                                // bytes from client to server
//     korvane_test::transact_pair cut(o);
//
// Without a peer thread both ends may be driven from one thread, as long as what one end
// writes fits the socket buffers until the other reads it (the fuzzers do so). A peer part that
// raises (a transaction failure) ends quietly; join_peer tells. Destroying the pair while the
// peer still runs shuts both ends down first, so that a peer waiting for bytes the test never
// sent ends at once.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/net/cs.h"
#include "utility/net/transact.h"
#include "utility/net/zr_sml.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvane_test {

enum class relay_mode {
    none,  // the ends are connected directly
    pass,  // a relay that only counts
    cut,   // after relay_after bytes both sides are closed
    stall, // after relay_after bytes nothing more is forwarded either way (sockets stay open)
};

enum class relay_direction { to_server, to_client, both };

struct transact_pair_options {
    // Each stream's time-out in milliseconds: the connect, every read's wait, a stuck write.
    uint32_t timeout_ms = 10000;
    relay_mode relay = relay_mode::none;
    relay_direction direction = relay_direction::to_server;
    // Bytes forwarded in the counted direction before the cut or the stall.
    uint64_t relay_after = 0;
    // The loopback address; empty: one address claimed for the whole process.
    std::string address;
    // SML instances of the two multi-link sockets (NULL: none; the connection stays plain).
    zr_sml_t *client_sml = nullptr;
    zr_sml_t *server_sml = nullptr;
};

class transact_relay;

class transact_pair {
public:
    explicit transact_pair(const transact_pair_options &options = {});
    ~transact_pair();
    transact_pair(const transact_pair &) = delete;
    transact_pair &operator=(const transact_pair &) = delete;

    // False when the connection could not be made (error() says why); the ends are then NULL.
    bool ok() const { return client_t_ != nullptr && server_t_ != nullptr; }
    const std::string &error() const { return error_; }

    transact_t *client() const { return client_t_; }
    transact_t *server() const { return server_t_; }
    cs_t *client_stream() const { return client_; }
    cs_t *server_stream() const { return server_; }

    // Runs part on its own thread with the server end (or the client end); one part at a time.
    void run_peer(std::function<void(transact_t *)> part, bool on_server = true);
    // Waits for the part; true when it ended with a raised transaction failure.
    bool join_peer();

    // Bytes the relay forwarded each way (0 without a relay).
    uint64_t relayed_to_server() const;
    uint64_t relayed_to_client() const;
    // A stalled relay forwards again.
    void release_relay();

    // Both sockets shut down both ways: every wait of either end ends.
    void shut_down();

private:
    std::string error_;
    cs_t *client_ = nullptr;
    cs_t *server_ = nullptr;
    transact_t *client_t_ = nullptr;
    transact_t *server_t_ = nullptr;
    std::unique_ptr<transact_relay> relay_;
    std::thread peer_;
    std::atomic<bool> peer_raised_{false};
    std::atomic<bool> peer_done_{true};
};

// Runs work under an exception context; true when it raised the transaction failure (another
// raise goes on outwards).
bool transact_raises(const std::function<void()> &work);

// A scripted peer: steps recorded first, played in order onto one end. Every write goes
// through the typed transaction writers with exactly the value given.
class peer_script {
public:
    peer_script &u8(uint16_t channel, uint8_t value);
    peer_script &u16(uint16_t channel, uint16_t value);
    peer_script &u32(uint16_t channel, uint32_t value);
    peer_script &u64(uint16_t channel, uint64_t value);
    peer_script &bytes(uint16_t channel, const void *data, uint32_t n);
    peer_script &bytes(uint16_t channel, const std::string &data);
    peer_script &bytes(uint16_t channel, const std::vector<uint8_t> &data);
    // A command head as the deduplication protocols frame it: u32 code, u32 body length.
    peer_script &command(uint16_t channel, uint32_t code, uint32_t body_length);
    peer_script &flush(uint16_t channel);
    peer_script &end(uint16_t channel); // the channel's end-of-channel mark
    peer_script &reset(uint16_t channel);
    peer_script &eot();      // this side's end of the exchange
    peer_script &wait_eot(); // until the other side's end of the exchange has arrived
    peer_script &complete(); // the next exchange begins (both ends of this one seen)
    peer_script &call(std::function<zr_errstack_t *(transact_t *)> step);

    // NULL, or the first failure (the later steps are not played). The script may be played
    // again, onto another end.
    zr_errstack_t *play(transact_t *t) const;
    size_t size() const { return steps_.size(); }

private:
    std::vector<std::function<zr_errstack_t *(transact_t *)>> steps_;
};

// What the other end sent on a channel until its end-of-channel mark (at most limit bytes);
// false when the channel did not end within the limit or the transaction failed.
bool read_channel(transact_t *t, uint16_t channel, std::vector<uint8_t> *out,
                  uint32_t limit = 1u << 24);
// Exactly n bytes; false when the channel ended first or the transaction failed.
bool read_bytes(transact_t *t, uint16_t channel, uint32_t n, std::vector<uint8_t> *out);

} // namespace korvane_test
