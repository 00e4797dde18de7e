// OST request round trips per second over XCOMM-MI against a zulsim, plain and under TLS (with
// certificates made by the openssl tool for this run), beside the record stream to the same
// zulsim in the same run. One round trip is an OST_NO_OP through the OST connection: encoding,
// one 4108-byte request frame, the appliance's answer frame, its acknowledgement, decoding.
#include "bench/figures.h"
#include "bench/loopback.h"
#include "tests/support/process.h"
#include "bench/pki.h"
#include "lib/stspiKorvane/comm.h"
#include "transport/ost_mi.h"
#include "transport/xcomm.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using korvane_bench::certificates;

// A loopback address 127.x.y.z whose appliance ports are free now.
std::string free_loopback() {
    return korvane_bench::free_loopback({10001, 10002, 3095});
}

// A zulsim on its own address.
struct appliance {
    std::string ip;
    korvane_test::ZulsimProcess zulsim;
    explicit appliance(std::string address, const std::string &tls_dir = "")
        : ip(address), zulsim([&] {
              korvane_test::ZulsimProcess::Options o;
              o.address = address;
              if (!tls_dir.empty())
                  o.args = {"--tls-dir", tls_dir};
              return o;
          }()) {}
};

struct nodelay_setting {
    explicit nodelay_setting(int v) : old(xcomm_config_get(XCOMM_OPT_NODELAY)) {
        xcomm_config_set(XCOMM_OPT_NODELAY, v);
    }
    ~nodelay_setting() { xcomm_config_set(XCOMM_OPT_NODELAY, old); }
    int32_t old;
};

void quiet(void *, int, const char *, int, const char *, va_list) {}

// The OST connection of one carrier to an appliance.
std::unique_ptr<ost_connection_t, void (*)(ost_connection_t *)> connect(const appliance &a, bool mi,
                                                                        const char *cert_dir) {
    std::unique_ptr<ost_connection_t, void (*)(ost_connection_t *)> conn(ostNewConnection(),
                                                                         ostFreeConnection);
    if (!mi) {
        if (ostConnect(conn.get(), a.ip.c_str()) != OST_OK)
            throw std::runtime_error("record stream connect");
        return conn;
    }
    int err = 0;
    conn->mi_client = ost_mi_session(a.ip.c_str(), 10002, nullptr, quiet, 3, 1, cert_dir,
                                     cert_dir != nullptr, 0, &err);
    if (conn->mi_client == nullptr)
        throw std::runtime_error("XCOMM-MI session: " + std::to_string(err));
    xdr_destroy(&conn->xdrs);
    conn->record_stream = false;
    return conn;
}

void round_trips(benchmark::State &state, ost_connection_t *conn) {
    ost_status_t req{0};
    for (auto _ : state) {
        if (ostSendRequest(conn, OST_NO_OP, &req, nullptr) != OST_OK) {
            state.SkipWithError("OST_NO_OP");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

appliance *plain_zulsim = nullptr;
appliance *tls_zulsim = nullptr;
certificates *pki = nullptr;

void ost_mi_plain(benchmark::State &state) {
    nodelay_setting nd(1);
    auto conn = connect(*plain_zulsim, true, nullptr);
    round_trips(state, conn.get());
}
BENCHMARK(ost_mi_plain)->UseRealTime();

void ost_mi_tls(benchmark::State &state) {
    nodelay_setting nd(1);
    std::string dir = pki->dir + "/client";
    auto conn = connect(*tls_zulsim, true, dir.c_str());
    round_trips(state, conn.get());
}
BENCHMARK(ost_mi_tls)->UseRealTime();

// With Nagle's algorithm switched on (TCP_NODELAY=0) every request waits for the appliance's
// delayed TCP acknowledgement of the previous XCOMM acknowledgement.
void ost_mi_plain_nagle(benchmark::State &state) {
    nodelay_setting nd(0);
    auto conn = connect(*plain_zulsim, true, nullptr);
    round_trips(state, conn.get());
}
BENCHMARK(ost_mi_plain_nagle)->UseRealTime()->MinTime(2.0);

void ost_record_stream(benchmark::State &state) {
    auto conn = connect(*plain_zulsim, false, nullptr);
    round_trips(state, conn.get());
}
BENCHMARK(ost_record_stream)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    std::string tls_ip = free_loopback();
    certificates certs(tls_ip);
    std::string plain_ip = free_loopback();
    while (plain_ip == tls_ip)
        plain_ip = free_loopback();
    appliance plain(plain_ip);
    appliance tls(tls_ip, certs.dir + "/server");
    plain_zulsim = &plain;
    tls_zulsim = &tls;
    pki = &certs;
    return korvane_bench::run_and_print(
        argc, argv,
        {{"ost-mi-round-trip-vs-record-stream", "ost_mi_plain", "ost_record_stream", 1, "ops/s"},
         {"ost-mi-tls-round-trip-vs-plain", "ost_mi_tls", "ost_mi_plain", 1, "ops/s"},
         {"ost-mi-round-trip-nagle-vs-no-delay", "ost_mi_plain_nagle", "ost_mi_plain", 1,
          "ops/s"}});
}
