// zulsim: the test appliance. Reads its settings, opens its state under --root, starts its
// listener modules on --address, prints "zulsim: ready on A" and serves until SIGTERM or SIGINT.
#include "appliance/dm_zulsim.h"
#include "appliance/ost_mi_server.h"
#include "appliance/ost_server.h"
#include "appliance/zulsim.h"
#include "appliance/zulsim_engine.h"
#include "appliance/zulsim_jobs.h"
#include "appliance/zulsim_store.h"

#include <signal.h>

#include <cstdio>
#include <vector>

namespace {

// The listeners, started in this order and stopped in reverse. The background jobs come first,
// so that they outlast every connection that may start or wait for one; the engine server next,
// so that the pools it serves outlast the OST side and the data mover, which store into them.
const zulsim_module_t *const modules[] = {
    &zulsim_jobs_module,   &zulsim_engine_module, &zulsim_ost_module,
    &zulsim_ost_mi_module, &zulsim_dm_module,
};

} // namespace

int main(int argc, char **argv) {
    zulsim_config_t config;
    std::string error;
    if (!zulsim_parse_args(argc, argv, &config, &error)) {
        if (!error.empty())
            std::fprintf(stderr, "zulsim: %s\n", error.c_str());
        std::fputs(zulsim_usage(), stderr);
        return error.empty() ? 0 : 2;
    }

    // Every thread inherits this mask, so the signals reach sigwait below only.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    zulsim_store_t store;
    if (!zulsim_store_open(&store, config, &error)) {
        std::fprintf(stderr, "zulsim: %s\n", error.c_str());
        return 1;
    }
    zulsim_context_t context;
    context.config = &config;
    context.store = &store;

    std::vector<std::pair<const zulsim_module_t *, void *>> running;
    for (const zulsim_module_t *m : modules) {
        void *state = m->start(&context, &error);
        if (!state) {
            std::fprintf(stderr, "zulsim: %s: %s\n", m->name, error.c_str());
            for (auto it = running.rbegin(); it != running.rend(); ++it)
                it->first->stop(it->second);
            return 1;
        }
        running.emplace_back(m, state);
    }
    zulsim_log("ready on %s", config.address.c_str());

    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    zulsim_log("stopping on signal %d", sig);
    for (auto it = running.rbegin(); it != running.rend(); ++it)
        it->first->stop(it->second);
    zulsim_engine_finish();
    if (!context.stop_failures.empty()) {
        for (const std::string &failure : context.stop_failures)
            std::fprintf(stderr, "zulsim: %s\n", failure.c_str());
        zulsim_log("stopped, but not cleanly");
        return 1;
    }
    zulsim_log("stopped");
    return 0;
}
