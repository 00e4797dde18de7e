// The data-mover client's decoding of the appliance's replies: a session opens, configures, and
// opens, writes, reads, synchronizes and closes a file, while the appliance answers each request
// with the next reply of the input. The XCOMM framing is the real one (the right call ids, on a
// real connection), so the bytes reach the data mover's own decoding: headers, configuration
// and open replies, write and read replies, short and oversized bodies.
//
// Input: replies, each a 3-byte big-endian length and that many bytes (the data-mover header and
// body of one reply); requests that come after the input is used up get well-formed answers, so
// that the session goes on to its later steps.
#include "transport/dm.h"
#include "transport/xcomm.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The appliance side: a plain XCOMM server endpoint answering each request from the script.
struct appliance {
    xcomm_ctx_t ctx{};
    xcomm_endp_t endp{};
    transport_log_t quiet;
    std::string address;
    std::mutex mu;
    std::deque<std::vector<uint8_t>> script;
    std::thread loop;
};

// The answer to a request when the script is used up: its header with status 0, and the body
// its command expects.
std::vector<uint8_t> plain_answer(const uint8_t *req, uint32_t n) {
    std::vector<uint8_t> out(DM_HDR_SIZE, 0);
    if (n < uint32_t(DM_HDR_SIZE))
        return out;
    dm_hdr_t h;
    dm_hdr_ntoh(req, &h);
    const uint32_t asked = dm_hdr_len(&h);
    h.status = 0;
    if (h.cmd == DM_CMD_CONFIG) {
        dm_config_t cfg{};
        cfg.hdr = h;
        cfg.pref_bsz = DM_PAGE_SIZE;
        out.assign(DM_CONFIG_SIZE, 0);
        dm_config_hton(&cfg, out.data());
        return out;
    }
    if (h.cmd == DM_CMD_OPEN) {
        dm_open_rsp_t rsp{};
        rsp.hdr = h;
        rsp.hdr.file_id = 1;
        rsp.size = 300000;
        out.assign(DM_OPEN_RSP_SIZE, 0);
        dm_open_rsp_hton(&rsp, out.data());
        return out;
    }
    if (h.cmd == DM_CMD_READ) {
        // The bytes asked for, never past the end of the client's page.
        const uint32_t room = DM_PAGE_SIZE - uint32_t(h.offset % DM_PAGE_SIZE);
        h.size_hi = 0;
        out.resize(DM_HDR_SIZE + std::min(asked, room), 0x5A);
    }
    dm_hdr_hton(&h, out.data());
    return out;
}

void answer(appliance *a, xcomm_msg_t *req) {
    std::vector<uint8_t> body;
    {
        std::lock_guard<std::mutex> g(a->mu);
        if (!a->script.empty()) {
            body = std::move(a->script.front());
            a->script.pop_front();
        }
    }
    if (body.empty())
        body = plain_answer(xcomm_msg_data(req), xcomm_hdr_payload(&req->hdr));
    xcomm_msg_t *rsp = xcomm_msg_new(uint32_t(body.size()));
    if (rsp == nullptr)
        return;
    std::memcpy(xcomm_msg_data(rsp), body.data(), body.size());
    rsp->hdr.type = XCOMM_MSG_RSP;
    rsp->hdr.rpc_id = req->hdr.rpc_id;
    rsp->hdr.tag = req->hdr.tag;
    rsp->fd = req->fd;
    if (xcomm_send_msg(&a->ctx, &a->endp, rsp) != 0)
        xcomm_msg_free(rsp);
}

void serve(appliance *a) {
    for (;;) {
        struct timeval tv = {0, 2000};
        xcomm_select(&a->ctx, &a->endp, &tv);
        for (;;) {
            xcomm_msg_t *m = nullptr;
            if (xcomm_endp_wait(&a->ctx, &a->endp, &m, Q_POLL) != 0 || m == nullptr)
                break;
            if (m->hdr.type == XCOMM_MSG_REQ && m->status == XCOMM_MSG_DONE && m->fd != nullptr)
                answer(a, m);
            if (m->rmsg != nullptr)
                xcomm_msg_free(m->rmsg);
            xcomm_msg_free(m);
        }
    }
}

// One appliance for the whole run, on a loopback address of its own.
appliance *the_appliance() {
    static appliance *a = [] {
        auto *n = new appliance;
        xcomm_ctx_init(&n->ctx);
        srand(static_cast<unsigned>(getpid()));
        for (int attempt = 0; attempt < 50; attempt++) {
            char ip[32];
            snprintf(ip, sizeof ip, "127.%d.%d.%d", 1 + rand() % 250, 1 + rand() % 250,
                     1 + rand() % 250);
            const std::string name = std::to_string(DM_DEFAULT_PORT) + "@" + ip;
            if (xcomm_endp_init(&n->ctx, &n->endp, 8, name.c_str(), 256, htons(DM_DEFAULT_PORT),
                                0) != 0)
                continue;
            n->endp.log = &n->quiet;
            n->endp.reconnect_hold = 0;
            n->endp.max_payload = DM_HDR_SIZE + DM_PAGE_SIZE + 4096;
            xcomm_endp_lock(&n->endp);
            int rc = xcomm_listen(&n->ctx, &n->endp);
            xcomm_endp_unlock(&n->endp);
            if (rc != 0)
                continue;
            n->address = ip;
            n->loop = std::thread(serve, n);
            return n;
        }
        abort();
    }();
    return a;
}

void quiet_log(void *, int, const char *, int, const char *, ...) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The data mover's waits (five minutes, and a second between connection tries) shrink to
    // milliseconds.
    setenv("KORVANE_TEST_TIME_SCALE", "0.00002", 1);
    setenv("KORVANE_TEST_BOUND_FLOOR_MS", "0", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    appliance *a = the_appliance();
    {
        std::lock_guard<std::mutex> g(a->mu);
        a->script.clear();
        for (size_t at = 0; at + 3 <= size;) {
            size_t n = (size_t(data[at]) << 16) | (size_t(data[at + 1]) << 8) | data[at + 2];
            at += 3;
            n = std::min(n, size - at);
            a->script.emplace_back(data + at, data + at + n);
            at += n;
            // An empty reply is kept as one header of zeros: an empty script entry means none.
            if (a->script.back().empty())
                a->script.back().assign(DM_HDR_SIZE, 0);
        }
    }
    int rc = 0;
    dm_client *c = dm_session(a->address.c_str(), DM_DEFAULT_PORT, nullptr, quiet_log, 0, 0, 1,
                              nullptr, 0, 0, &rc);
    if (c == nullptr)
        return 0;
    int32_t err = 0;
    dm_file_handle_t *df = dm_open(c, "store1_host/lsu1/img_0.img", DM_O_CREATE_IMAGE, &err);
    if (df != nullptr) {
        static std::vector<uint8_t> buf(300000, 0xA5);
        uint8_t digest[16];
        dm_write(df, buf.data(), 0, int32_t(buf.size()));
        dm_check(df);
        dm_read(df, buf.data(), 100, 270000, digest);
        if (dm_synchronize(df) == 0)
            dm_close(df);
    }
    dm_shutdown(c);
    return 0;
}
