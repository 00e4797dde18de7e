// zulsim's decoding of the data mover's requests: a client connection hands the appliance's data
// mover the requests of the input, each as the payload of one XCOMM request on a real
// connection, and waits a little for each answer. The data mover keeps its files in a folder of
// this run, whose files may not grow past 16 MiB.
//
// Input: requests, each a 3-byte big-endian length and that many bytes (the data-mover header
// and body of one request: configuration, open with a name, write, read, synchronize, check,
// close, delete, or anything else).
#include "appliance/dm_server.h"
#include "transport/dm.h"
#include "transport/xcomm.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

struct run_state {
    std::string root;
    std::string address;
    dm_server_t *server = nullptr;
    uint64_t inputs = 0;
};

// The folder of this run, removed when the run ends.
std::string run_root;

void remove_run_root() {
    std::error_code ec;
    std::filesystem::remove_all(run_root, ec);
}

run_state *the_run() {
    static run_state *r = [] {
        auto *n = new run_state;
        char templ[] = "/tmp/korvane-fuzz-dm-XXXXXX";
        if (::mkdtemp(templ) == nullptr)
            abort();
        n->root = templ;
        run_root = templ;
        std::atexit(remove_run_root);
        // Writes far into a file stop at 16 MiB instead of filling the disk.
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {16u << 20, 16u << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        srand(static_cast<unsigned>(getpid()));
        for (int attempt = 0; attempt < 50 && n->server == nullptr; attempt++) {
            char ip[32];
            snprintf(ip, sizeof ip, "127.%d.%d.%d", 1 + rand() % 250, 1 + rand() % 250,
                     1 + rand() % 250);
            dm_server_options o;
            o.root = n->root;
            o.address = ip;
            o.reconnect_hold_s = 0;
            int rc = 0;
            n->server = dm_server_start(o, &rc);
            n->address = ip;
        }
        if (n->server == nullptr)
            abort();
        return n;
    }();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    run_state *r = the_run();
    // Now and then the files of earlier inputs go, so that the folder stays small.
    if (++r->inputs % 2000 == 0) {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(r->root, ec))
            std::filesystem::remove_all(e.path(), ec);
    }
    xcomm_ctx_t ctx{};
    xcomm_endp_t endp{};
    transport_log_t quiet;
    if (xcomm_ctx_init(&ctx) != 0)
        return 0;
    bool open = xcomm_endp_init(&ctx, &endp, 1, "", 64, htons(DM_DEFAULT_PORT), 0) == 0;
    if (open) {
        endp.log = &quiet;
        endp.reconnect_allowed = 0;
        endp.peek_sz = XCOMM_HDR_SIZE + DM_HDR_SIZE;
        endp.max_payload = DM_HDR_SIZE + DM_PAGE_SIZE + 4096;
        const std::string name = std::to_string(DM_DEFAULT_PORT) + "@" + r->address;
        open = xcomm_endp_open(&endp, &ctx, name.c_str()) == 0;
    }
    for (size_t at = 0; open && at + 3 <= size;) {
        size_t n = (size_t(data[at]) << 16) | (size_t(data[at + 1]) << 8) | data[at + 2];
        at += 3;
        n = std::min(n, size - at);
        xcomm_msg_t *req = xcomm_msg_new(uint32_t(std::max<size_t>(n, 1)));
        if (req == nullptr)
            break;
        if (n != 0)
            std::memcpy(xcomm_msg_data(req), data + at, n);
        at += n;
        req->hdr.type = XCOMM_MSG_REQ;
        if (xcomm_send_msg(&ctx, &endp, req) != 0) {
            xcomm_msg_free(req);
            break;
        }
        // A request the data mover does not answer (one too short for a header) ends its wait.
        struct timeval wait = {0, 20000};
        xcomm_msg_t *m = req;
        int rc = xcomm_endp_wait(&ctx, &endp, &m, &wait);
        if (rc != 0 || m != req)
            break; // the request stays with the endpoint, freed with it
        if (req->rmsg != nullptr)
            xcomm_msg_free(req->rmsg);
        xcomm_msg_free(req);
    }
    xcomm_ctx_shutdown(&ctx);
    return 0;
}
