// The plugin's process-wide state.
#include "lib/stspiKorvane/pgnstate.h"

// Holds the counters, mutex handles and settings that the plugin's modules share; the counters
// change atomically, while the settings record is copied whole under one lock.
std::atomic<int32_t> pgn_init_count{0};
std::atomic<int32_t> pgn_open_handle_count{0};
std::atomic<uint64_t> pgn_operating_version{9};
std::atomic<bool> pgn_vfst_started{false};
sys_mutex_t pgn_mount_mutex = nullptr;
sys_mutex_t pgn_init_mutex = nullptr;
sys_mutex_t pgn_init_mutex2 = nullptr;
sys_mutex_t pgn_logfile_mutex = nullptr;
sys_mutex_t pgn_index_mutex = nullptr;

std::atomic<int32_t> ostIOPath{OST_IOPATH_PARVEL};
ost_settings_t ost_settings;

namespace {
// Constant-initialised and trivially destroyed: usable from any static constructor or destructor.
std::mutex settings_lock;
sys_settings_t settings_record = SYS_SETTINGS_DEFAULTS;
} // namespace

bool pgn_count_down(std::atomic<int32_t> &count) {
    int32_t n = count.load();
    // A failed exchange reloads n, so the test against 0 runs again on the fresh value. n keeps
    // the count from before the decrement: 1 becomes 0 and answers true, 0 stays and answers
    // false.
    while (n > 0 && !count.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
}

// The mutex is not recursive: a thread that holds it must not call the three functions below.
std::mutex &sys_settings_lock() {
    return settings_lock;
}

void sys_get_settings(sys_settings_t *out) {
    std::lock_guard<std::mutex> g(settings_lock);
    *out = settings_record;
}

void sys_set_settings(const sys_settings_t &settings) {
    std::lock_guard<std::mutex> g(settings_lock);
    settings_record = settings;
}

void sys_reset_settings(bool zeros) {
    std::lock_guard<std::mutex> g(settings_lock);
    settings_record = zeros ? sys_settings_t{} : SYS_SETTINGS_DEFAULTS;
}
