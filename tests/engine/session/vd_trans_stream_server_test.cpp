// The StreamBLOB server against a scripted client, over an in-memory stand-in of the
// handle-level streams of a local session (BLOBs by tag).
#include "engine/session/vd_trans_stream.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_server_access.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_trans.h"
#include "engine/settings/vd_bytes.h"
#include "engine/streams/vd_handle_stream.h"
#include "tests/engine/session/local_session.h"
#include "tests/engine/session/session_rig.h"
#include "tests/support/testsupport.h"
#include "tests/support/transact_pair/transact_pair.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using korvane_test::peer_script;
using korvane_test::transact_pair;

namespace {

// The pool's streams in memory.
struct memory_streams : local_session {
    static std::map<std::string, std::string> blobs;
    static uint32_t tag_width;
    static bool statistics_fail;
    struct retrieve {
        std::string data;
        uint64_t pos = 0;
        uint64_t next = 1;
        std::vector<vd_retrieve_stream_request_t *> done;
    };
    struct store {
        std::string data;
        uint64_t pos = 0;
        bool ended = false;
    };
    static retrieve *r(void *s) { return static_cast<retrieve *>(s); }
    static store *w(void *s) { return static_cast<store *>(s); }

    static zr_errstack_t *retrieve_create(vd_session_handle_t *, zr_log_t *, const uint8_t *tag,
                                          uint32_t n, bool, zr_observe_t *, void **out) {
        auto it = blobs.find(std::string(reinterpret_cast<const char *>(tag), n));
        if (it == blobs.end())
            return zr_errstack_create(5, "BLOB is not in the vollerand.");
        *out = new retrieve{it->second};
        return nullptr;
    }
    static uint64_t length(void *s) { return r(s)->data.size(); }
    static uint64_t tell(void *s) { return r(s)->pos; }
    static zr_errstack_t *read(void *s, zr_log_t *, void *buffer, uint32_t n, uint32_t *count) {
        retrieve *x = r(s);
        *count = uint32_t(std::min<uint64_t>(n, x->data.size() - std::min(x->pos, x->data.size())));
        if (*count != 0)
            std::memcpy(buffer, x->data.data() + x->pos, *count);
        x->pos += *count;
        return nullptr;
    }
    static zr_errstack_t *seek(void *s, zr_log_t *, uint64_t offset) {
        r(s)->pos = offset;
        return nullptr;
    }
    static zr_errstack_t *create_buffer(void *, vd_server_access_t *access, uint32_t kind,
                                        uint32_t n, uint32_t, uint32_t segment_kind,
                                        const zr_rope_t *key, vd_stream_buffer_t **out) {
        if (kind == VD_STREAM_BUFFER_SHARED) {
            *out = vd_stream_buffer_create_shared(access, key, segment_kind, n);
            return nullptr;
        }
        return vd_stream_buffer_create_owned(n, out);
    }
    static void release_buffer(void *, vd_stream_buffer_t *b, zr_log_t *log) {
        vd_stream_buffer_destroy(b, log);
    }
    static zr_errstack_t *issue(void *s, vd_retrieve_stream_request_t **requests, uint32_t n) {
        retrieve *x = r(s);
        for (uint32_t i = 0; i < n; i++) {
            vd_retrieve_stream_request_set_number(requests[i], x->next++);
            void *at = nullptr;
            vd_stream_buffer_t *b = vd_retrieve_stream_request_get_buffer(requests[i]);
            if (zr_errstack_t *e = vd_stream_buffer_get_data(b, &at)) {
                vd_retrieve_stream_request_set_error(requests[i], e);
            } else {
                uint64_t from = vd_retrieve_stream_request_get_offset(requests[i]);
                uint32_t got = uint32_t(
                    std::min<uint64_t>(vd_retrieve_stream_request_get_length(requests[i]),
                                       x->data.size() - std::min<uint64_t>(from, x->data.size())));
                if (got != 0)
                    std::memcpy(at, x->data.data() + from, got);
                vd_retrieve_stream_request_set_bytes_read(requests[i], got);
            }
            x->done.push_back(requests[i]);
        }
        return nullptr;
    }
    static zr_errstack_t *wait(void *s, uint32_t, zr_log_t *, vd_retrieve_stream_request_t **out) {
        retrieve *x = r(s);
        if (x->done.empty())
            return zr_errstack_create(10032,
                                      "Timeout occurred waiting for a retrieve stream request.");
        *out = x->done.front();
        x->done.erase(x->done.begin());
        return nullptr;
    }
    static zr_errstack_t *cancel_request(void *, uint64_t) { return nullptr; }
    static zr_errstack_t *retrieve_destroy(void *s, zr_log_t *log) {
        for (auto *q : r(s)->done) {
            vd_stream_buffer_destroy(vd_retrieve_stream_request_get_buffer(q), log);
            vd_retrieve_stream_request_destroy(q);
        }
        delete r(s);
        return nullptr;
    }
    static zr_errstack_t *store_create(vd_session_handle_t *, zr_log_t *, const vd_store_format_t *,
                                       const vd_store_options_t *, bool, zr_observe_t *,
                                       void **out) {
        *out = new store;
        return nullptr;
    }
    static zr_errstack_t *write(void *s, zr_log_t *, const void *data, uint32_t n) {
        store *x = w(s);
        if (x->data.size() < x->pos + n)
            x->data.resize(x->pos + n);
        if (n != 0)
            std::memcpy(x->data.data() + x->pos, data, n);
        x->pos += n;
        return nullptr;
    }
    static zr_errstack_t *nothing(void *, zr_log_t *) { return nullptr; }
    static zr_errstack_t *store_seek(void *s, zr_log_t *, uint64_t offset) {
        w(s)->pos = offset;
        return nullptr;
    }
    static uint64_t store_tell(void *s) { return w(s)->pos; }
    static uint64_t store_length(void *s) { return w(s)->data.size(); }
    static zr_errstack_t *segment(void *s, zr_log_t *log, const uint8_t *tag, uint32_t n, bool,
                                  uint64_t offset, uint64_t length, uint64_t *taken,
                                  uint32_t *corrupt) {
        const std::string &from = blobs[std::string(reinterpret_cast<const char *>(tag), n)];
        *taken = std::min<uint64_t>(length, from.size() - std::min<uint64_t>(offset, from.size()));
        *corrupt = 1;
        return write(s, log, from.data() + offset, uint32_t(*taken));
    }
    static std::string tag_of(const std::string &data) {
        return std::string(tag_width, char('a' + data.size() % 26));
    }
    static zr_errstack_t *store_tag(void *s, zr_log_t *, uint8_t *tag) {
        std::string t = tag_of(w(s)->data);
        std::memcpy(tag, t.data(), tag_width);
        return nullptr;
    }
    static zr_errstack_t *store_finish(void *s, zr_log_t *log, uint8_t *tag) {
        store_tag(s, log, tag);
        blobs[tag_of(w(s)->data)] = w(s)->data;
        w(s)->ended = true;
        return nullptr;
    }
    static zr_errstack_t *statistics(void *s, vd_operation_statistics_t *out) {
        if (statistics_fail)
            return zr_errstack_create(7, "Vollerand feature is not supported.");
        vd_operation_statistics_set(out, w(s)->data.size(), 2, 1);
        return nullptr;
    }
    static bool ended(void *s) { return w(s)->ended; }
    static zr_errstack_t *store_cancel(void *s, zr_log_t *) {
        w(s)->ended = true;
        return nullptr;
    }
    static zr_errstack_t *store_destroy(void *s, zr_log_t *) {
        delete w(s);
        return nullptr;
    }
    const vd_handle_local_streams_t table{
        retrieve_create,  length,         tell,         read,         seek,
        create_buffer,    release_buffer, issue,        wait,         cancel_request,
        retrieve_destroy, store_create,   write,        nothing,      store_seek,
        store_tell,       store_length,   segment,      store_tag,    store_finish,
        statistics,       ended,          store_cancel, store_destroy};
    const vd_handle_local_streams_t *before = vd_handle_set_local_streams(&table);

    vd_server_access_t *access = vd_server_access_create(nullptr);
    memory_streams() {
        tag_width = width;
        blobs = {{std::string(width, 'A'), std::string(3000, 'x') + "end"}};
        statistics_fail = false;
    }
    ~memory_streams() {
        vd_handle_set_local_streams(before);
        vd_server_access_destroy(access);
    }
};
std::map<std::string, std::string> memory_streams::blobs;
uint32_t memory_streams::tag_width;
bool memory_streams::statistics_fail;

std::string be(uint64_t v, int n) {
    std::string s(size_t(n), '\0');
    for (int i = n - 1; i >= 0; i--, v >>= 8)
        s[size_t(i)] = char(v & 0xFF);
    return s;
}

// The scripted client: opening texts by channel, each ended.
peer_script opening(const std::string &mode, const std::string &access,
                    const std::vector<std::pair<uint16_t, std::string>> &more) {
    peer_script s;
    s.bytes(0, "StreamBLOB").end(0).bytes(1, mode).end(1).bytes(13, "Yes").end(13);
    s.bytes(2, access).end(2);
    for (const auto &[c, v] : more)
        s.bytes(c, v).end(c);
    for (uint16_t c = 0; c < 14; c++)
        s.flush(c);
    return s;
}

peer_script create_opening(const std::string &filter = be(1, 4)) {
    return opening("CreateBLOB", "WriteOnly",
                   {{3, "DontCheckData"}, {9, filter}, {10, "No"}, {11, "No"}, {4, be(0, 2)}});
    // (the shift on channel 4 goes last, as a client sends it)
}

// Command 7: a read of length bytes into the keyed segment of the kind at the offset.
peer_script shared_read(uint64_t kind, uint64_t offset, uint64_t length, const std::string &key) {
    peer_script p;
    p.u8(6, 7).flush(6).bytes(19, be(kind, 4)).bytes(12, be(offset, 8)).bytes(7, be(length, 8));
    return p.bytes(8, key).flush(8);
}

// The server's end as the client sees it: the status code (0xFFFFFFFF for none) and text.
struct ending {
    uint32_t code = 0xFFFFFFFF;
    std::string text;
    std::map<uint16_t, std::string> channels;
};

ending take_end(transact_t *t, std::initializer_list<uint16_t> channels = {}) {
    ending e;
    EXPECT_ZR_OK(peer_script().wait_eot().play(t));
    for (uint16_t c : channels) {
        std::string s(transact_available(t, c), '\0');
        transact_read(t, c, s.data(), uint32_t(s.size()));
        e.channels[c] = s;
    }
    std::vector<uint8_t> code, text;
    korvane_test::read_channel(t, 0, &code);
    korvane_test::read_channel(t, 1, &text);
    if (code.size() == 4)
        e.code = vd_get_be32(code.data());
    e.text.assign(text.begin(), text.end());
    peer_script rest;
    if (!t->eot_sent)
        rest.eot();
    if (zr_errstack_t *f = rest.complete().play(t))
        zr_errstack_destroy(f);
    return e;
}

struct served {
    transact_pair pair;
    int result = -1;
    served(memory_streams &m, uint32_t channels = 21, bool loopback = true) {
        transact_set_channel_count(pair.client(), channels);
        transact_set_channel_count(pair.server(), channels);
        transact_set_authenticated(pair.client());
        transact_set_authenticated(pair.server());
        // The scripted client's writes leave at once, as a client's command channels do.
        for (uint16_t c = 0; c < channels; c++)
            transact_set_buffering(pair.client(), c, TRANSACT_EVERY_WRITE, 1024);
        pair.run_peer([&m, this, loopback](transact_t *t) {
            result = vd_trans_stream_serve(t, nullptr, &m.session, m.access, 0, loopback);
        });
    }
    transact_t *c() { return pair.client(); }
    int join() {
        EXPECT_FALSE(pair.join_peer());
        return result;
    }
};

uint64_t u64_from(transact_t *t, uint16_t channel) {
    std::vector<uint8_t> b;
    EXPECT_TRUE(korvane_test::read_bytes(t, channel, 8, &b));
    return b.size() == 8 ? vd_get_be64(b.data()) : ~0ull;
}

// A shared memory segment this user alone can open.
struct segment {
    std::string name;
    uint32_t size;
    explicit segment(uint32_t n) : name("/Vollerand-test-" + std::to_string(getpid())), size(n) {
        int fd = shm_open(name.c_str(), O_CREAT | O_RDWR | O_EXCL, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, n), 0);
        close(fd);
    }
    ~segment() { shm_unlink(name.c_str()); }
    std::string key() const { return be(name.size(), 4) + name; }
};

} // namespace

TEST(VdTransStreamServer, StoreThenRetrieveWithReadsOfZeroAndAtTheEnd) {
    session_rig::start();
    memory_streams m;
    std::string tag;
    {
        served s(m);
        peer_script p = create_opening();
        p.u8(6, 2).flush(6).bytes(7, be(5, 8)).bytes(8, "hello").flush(8);
        p.u8(6, 3)
            .flush(6)
            .bytes(7, be(1, 8))
            .flush(7)
            .u8(6, 2)
            .flush(6)
            .bytes(7, be(2, 8))
            .bytes(8, "EL")
            .flush(8);
        p.u8(6, 12).flush(6);
        ASSERT_ZR_OK(p.play(s.c()));
        EXPECT_EQ(u64_from(s.c(), 7), 5u) << "input bytes of command 12";
        u64_from(s.c(), 7);
        u64_from(s.c(), 7);
        ASSERT_ZR_OK(peer_script().u8(6, 5).flush(6).play(s.c()));
        ending e = take_end(s.c(), {4, 7});
        EXPECT_EQ(s.join(), 0);
        EXPECT_EQ(e.code, 0u) << e.text;
        tag = e.channels[4];
        EXPECT_EQ(tag, memory_streams::tag_of("hELlo"));
        EXPECT_EQ(e.channels[7], be(5, 8) + be(2, 8) + be(1, 8) + "\x01");
        EXPECT_EQ(memory_streams::blobs[tag], "hELlo");
    }
    served s(m);
    peer_script p = opening("OpenBLOB", "ReadOnly", {{5, tag}});
    p.u8(6, 1).flush(6).bytes(7, be(0, 8)).flush(7);
    ASSERT_ZR_OK(p.play(s.c()));
    EXPECT_EQ(u64_from(s.c(), 2), 5u) << "the BLOB's length";
    EXPECT_EQ(u64_from(s.c(), 2), 0u) << "a read of 0 bytes";
    ASSERT_ZR_OK(peer_script().u8(6, 1).flush(6).bytes(7, be(100, 8)).flush(7).play(s.c()));
    EXPECT_EQ(u64_from(s.c(), 2), 5u);
    std::vector<uint8_t> data;
    ASSERT_TRUE(korvane_test::read_bytes(s.c(), 3, 5, &data));
    EXPECT_EQ(std::string(data.begin(), data.end()), "hELlo");
    ASSERT_ZR_OK(peer_script().u8(6, 1).flush(6).bytes(7, be(100, 8)).flush(7).play(s.c()));
    EXPECT_EQ(u64_from(s.c(), 2), 0u) << "a read at the end";
    ASSERT_ZR_OK(peer_script().u8(6, 4).flush(6).play(s.c()));
    EXPECT_EQ(take_end(s.c()).code, 0u) << "a cancel ends with success";
    EXPECT_EQ(s.join(), 0);
}

TEST(VdTransStreamServer, RefusalsEndTheStreamWithTheirStatus) {
    session_rig::start();
    memory_streams m;
    segment shm(4096);
    struct row {
        const char *name;
        peer_script script;
        uint32_t code; // 0xFFFFFFFF: no status
        std::string text;
        int result;
        bool loopback = true;
    };
    auto create = [](const peer_script &more) {
        peer_script p = create_opening();
        return p.call([more](transact_t *t) { return more.play(t); });
    };
    auto open = [&](const peer_script &more) {
        peer_script p =
            opening("OpenBLOB", "ReadOnly", {{5, std::string(memory_streams::tag_width, 'A')}});
        return p.call([more](transact_t *t) { return more.play(t); });
    };
    const std::string unknown = "The server received an unknown command. Try upgrading the server.";
    std::vector<row> rows;
    for (uint8_t byte : {0, 6, 16})
        rows.push_back({"command byte", create(peer_script().u8(6, byte).flush(6)), 7, unknown, 2});
    rows.push_back({"a 3-byte channel 9", create_opening(be(1, 3)), 10021,
                    "The server received an incorrect filter data type.", 2});
    rows.push_back(
        {"a write whose data never arrives",
         create(
             peer_script().u8(6, 2).flush(6).bytes(7, be(100, 8)).bytes(8, "short").flush(8).eot()),
         0xFFFFFFFF, "", 2});
    rows.push_back({"a shared-memory read one byte past its segment",
                    open(shared_read(2, 4000, 97, shm.key())), 0xFFFFFFFF, "", 2});
    rows.push_back({"a shared-memory read at an offset near 2^64",
                    open(shared_read(2, ~0ull - 5, 10, shm.key())), 0xFFFFFFFF, "", 2});
    rows.push_back({"a shared-memory read of 2^32 bytes",
                    open(shared_read(2, 0, 1ull << 32, shm.key())), 8, "too long", 0});
    for (uint32_t kind : {1u, 3u})
        rows.push_back({"segment kind 1 or 3", open(shared_read(kind, 0, 10, shm.key())), 8,
                        "are not supported", 0});
    rows.push_back({"a segment of another program",
                    open(shared_read(2, 0, 10, be(8, 4) + "/foreign")), 8,
                    "is not one of this engine's segments", 0});
    rows.push_back({"shared memory for a remote peer", open(shared_read(2, 0, 10, shm.key())), 8,
                    "only to a client on this computer", 0, false});
    rows.push_back({"a shared-memory write of 2^32 bytes",
                    create(peer_script()
                               .u8(6, 8)
                               .flush(6)
                               .bytes(7, be(1ull << 32, 8))
                               .bytes(12, be(0, 8))
                               .bytes(19, be(2, 4))
                               .bytes(8, shm.key())
                               .flush(8)),
                    8, "too long", 0});
    rows.push_back({"a read with write access",
                    create(peer_script().u8(6, 1).flush(6).bytes(7, be(1, 8)).flush(7)), 10021,
                    "Attempt to read with write-only access.", 2});
    for (row &r : rows) {
        SCOPED_TRACE(r.name);
        memory_streams::statistics_fail = false;
        served s(m, 21, r.loopback);
        if (zr_errstack_t *e = r.script.play(s.c()))
            zr_errstack_destroy(e);
        if (r.code == 0xFFFFFFFF) {
            // Over without a status: the connection is dropped after it.
            EXPECT_EQ(s.join(), r.result);
            EXPECT_EQ(transact_available(s.c(), 0), 0u);
            continue;
        }
        ending e = take_end(s.c());
        EXPECT_EQ(s.join(), r.result);
        EXPECT_EQ(e.code, r.code) << e.text;
        EXPECT_NE(e.text.find(r.text), std::string::npos) << e.text;
    }
}

TEST(VdTransStreamServer, SharedMemoryCommandsAndTheirAnswers) {
    session_rig::start();
    memory_streams m;
    segment shm(4096);
    served s(m);
    const std::string tag(memory_streams::tag_width, 'A');
    peer_script p = opening("OpenBLOB", "ReadOnly", {{5, tag}});
    p.u8(6, 7)
        .flush(6)
        .bytes(19, be(2, 4))
        .bytes(12, be(10, 8))
        .bytes(7, be(3003, 8))
        .bytes(8, shm.key());
    p.flush(8);
    ASSERT_ZR_OK(p.play(s.c()));
    u64_from(s.c(), 2);
    EXPECT_EQ(u64_from(s.c(), 2), 3003u) << "read into the segment";
    int fd = shm_open(shm.name.c_str(), O_RDONLY, 0);
    auto *view = static_cast<const char *>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    EXPECT_EQ(std::string(view + 10 + 3000, 3), "end");
    munmap(const_cast<char *>(view), 4096);
    close(fd);
    // Another stream holds the segment: busy; then, released, it is unmapped; then not found.
    zr_shared_memory_t *held = nullptr;
    ASSERT_ZR_OK(vd_server_access_map_segment(m.access, shm.name.c_str(), 0, &held));
    for (const char *want : {"BusyBusy", "Complete", "NotFound"}) {
        if (std::string(want) == "Complete")
            vd_server_access_release_segment(m.access, shm.name.c_str());
        ASSERT_ZR_OK(peer_script().u8(6, 9).flush(6).bytes(8, shm.key()).flush(8).play(s.c()));
        std::vector<uint8_t> answer;
        ASSERT_TRUE(korvane_test::read_bytes(s.c(), 3, 8, &answer));
        EXPECT_EQ(std::string(answer.begin(), answer.end()), want);
    }
    // Asynchronous requests: a negative time-out other than all ones is refused, the stream
    // goes on; an issue whose second record carries a number is refused with code 8.
    ASSERT_ZR_OK(peer_script().u8(6, 14).flush(6).u32(20, 0x80000000).flush(20).play(s.c()));
    zr_errstack_t *error = nullptr;
    ASSERT_ZR_OK(vd_trans_read_error_stack(s.c(), 8, &error));
    EXPECT_EQ(session_rig::take(error).substr(0, 2), "8:");
    auto record = [](uint64_t number) {
        return be(60, 4) + be(VD_STREAM_BUFFER_MEMORY, 4) + be(1000, 8) + be(100, 8) + be(0, 8) +
               be(500, 8) + be(number, 8) + be(0, 8) + be(4, 4) + be(0, 4);
    };
    ASSERT_ZR_OK(peer_script()
                     .u8(6, 13)
                     .flush(6)
                     .u32(20, 2)
                     .bytes(20, record(0) + record(7))
                     .flush(20)
                     .play(s.c()));
    std::vector<uint8_t> count;
    ASSERT_TRUE(korvane_test::read_bytes(s.c(), 8, 4, &count));
    EXPECT_EQ(vd_get_be32(count.data()), 0u);
    ASSERT_ZR_OK(vd_trans_read_error_stack(s.c(), 8, &error));
    EXPECT_EQ(session_rig::take(error), "8: Received an invalid asynchronous retrieve request.");
    ASSERT_ZR_OK(peer_script().u8(6, 13).flush(6).u32(20, 5000).flush(20).play(s.c()));
    ASSERT_TRUE(korvane_test::read_bytes(s.c(), 8, 4, &count));
    ASSERT_ZR_OK(vd_trans_read_error_stack(s.c(), 8, &error));
    EXPECT_NE(session_rig::take(error).find("at most 4096"), std::string::npos);
    // A good issue and its wait: the data at the buffer's offset.
    ASSERT_ZR_OK(
        peer_script().u8(6, 13).flush(6).u32(20, 1).bytes(20, record(0)).flush(20).play(s.c()));
    ASSERT_TRUE(korvane_test::read_bytes(s.c(), 8, 4 + 8, &count));
    ASSERT_ZR_OK(vd_trans_read_error_stack(s.c(), 8, &error));
    EXPECT_EQ(error, nullptr);
    ASSERT_ZR_OK(peer_script().u8(6, 14).flush(6).u32(20, 0xFFFFFFFF).flush(20).play(s.c()));
    ASSERT_ZR_OK(vd_trans_read_error_stack(s.c(), 8, &error));
    EXPECT_EQ(error, nullptr);
    vd_request_record_t r;
    zr_rope_t *key = zr_rope_create(nullptr);
    ASSERT_ZR_OK(vd_trans_read_request_record(s.c(), 8, &r, key, &error));
    zr_rope_destroy(key);
    EXPECT_EQ(r.buffer_offset, 100u);
    EXPECT_EQ(r.bytes_read, 500u);
    std::vector<uint8_t> data;
    ASSERT_TRUE(korvane_test::read_bytes(s.c(), 3, 500, &data));
    EXPECT_EQ(std::string(data.begin(), data.end()), std::string(500, 'x'));
    ASSERT_ZR_OK(peer_script().u8(6, 4).flush(6).play(s.c()));
    EXPECT_EQ(take_end(s.c()).code, 0u);
    EXPECT_EQ(s.join(), 0);
}

TEST(VdTransStreamServer, StatisticsThatFailEndTheStreamWithTheirStatus) {
    session_rig::start();
    memory_streams m;
    memory_streams::statistics_fail = true;
    served s(m);
    peer_script p = create_opening();
    p.u8(6, 12).flush(6);
    ASSERT_ZR_OK(p.play(s.c()));
    ending e = take_end(s.c());
    EXPECT_EQ(s.join(), 0);
    EXPECT_EQ(e.code, 7u) << "the client, waiting for the values, takes this end";
}
