// The plugin's entry: module load and unload, stspi_init with the negotiation of the host
// interface version, the claim of server names, termination, and the one-time VFST start.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/stspiKorvane/host_interface.h"
#include "lib/stspiKorvane/platforms/posix/osdep.h"

// The plugin's texts.
inline constexpr const char PGN_PREFIX[] = "Korvane";
inline constexpr const char PGN_PREFIX_LABEL[] = "Korvane OST plugin";
inline constexpr const char PGN_VENDOR_VERSION[] = "3.1.1.2936 Korvane plugin (Windows)";
inline constexpr uint64_t PGN_MAJOR_BUILD = 11;
inline constexpr uint64_t PGN_MINOR_BUILD = 1;

extern "C" {
// The exports.
__attribute__((visibility("default"))) extern const uint64_t stspi_ismt;
__attribute__((visibility("default"))) sts_t
stspi_init(uint64_t master_version, const char *install_path, stspi_plugin_info_t *info);
}

// Process-wide state.
extern std::atomic<int32_t> pgn_init_count;         // 0: not initialised
extern std::atomic<int32_t> pgn_open_handle_count;  // server handles, images, lists, channels
extern std::atomic<uint64_t> pgn_operating_version; // the last negotiated version (9 at load)
extern std::atomic<bool> pgn_vfst_started;
extern sys_mutex_t pgn_mount_mutex;
extern sys_mutex_t pgn_init_mutex;  // handle 1: start-up and termination, the VFST start
extern sys_mutex_t pgn_init_mutex2; // handle 2 of the same mutex
extern sys_mutex_t pgn_logfile_mutex;
extern sys_mutex_t pgn_index_mutex;

// Module attach and detach: reason 1 process attach, 0 process detach; always true.
bool DllMain(void *module, uint32_t reason, void *reserved);

sts_t stspi_init_body(uint64_t master_version, const char *install_path, stspi_plugin_info_t *info);
sts_t pgn_negotiate_version(stspi_plugin_info_t *info, uint64_t master_version);
void pgn_fill_plugin_info_v9(stspi_plugin_info_t *info);
void pgn_fill_plugin_info_v10(stspi_plugin_info_t *info);
void pgn_fill_plugin_info_v11(stspi_plugin_info_t *info);
sts_t pgn_claim(const char *server_name);
sts_t pgn_terminate();
sts_t stspi_terminate_v9();
sts_t pgn_vfst_init_once();
bool pgn_log_disabled();

// The version rows, in the order they are tried.
struct stspi_version_entry_t {
    uint64_t version;
    void (*fill)(stspi_plugin_info_t *info);
};
extern const stspi_version_entry_t stspi_version_table[3];

// How the entry starts and stops the VFST library; the Parvel layer supplies both. Each answers
// an STS number.
struct pgn_vfst_ops_t {
    sts_t (*initialize)();
    sts_t (*finalize)();
};
extern pgn_vfst_ops_t pgn_vfst_ops;

// True once stspi_init has run and not every call of it has been matched by a termination.
inline bool pgn_initialized() {
    return pgn_init_count.load() > 0;
}

// The ERROR line and answer of a body called before stspi_init.
sts_t pgn_not_initialized(const char *body, const stspi_host_context_t *ctx);
