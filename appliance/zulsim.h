// zulsim, the test appliance: its settings from the command line, its log, and the listener
// modules that main starts (the OST server, and later the XCOMM-MI carrier, the data mover and
// the engine), each on the appliance's own address.
#pragma once

#include "appliance/zulsim_fault.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct zulsim_store_t;

struct zulsim_config_t {
    std::string address; // dotted IPv4 address every listener binds to
    std::string root;    // state directory
    std::vector<std::pair<std::string, std::string>> users; // --user/--password pairs
    int protocol = 6; // high half of the version word the appliance answers (may be negative)
    std::vector<std::string> servers; // --server, repeatable
    std::vector<std::string> lsus;    // --lsu, repeatable
    uint64_t capacity = 0;            // --capacity
    bool capacity_set = false;        // --capacity was given
    // --share-root (default: KORVANE_SHARE_ROOT): each storage server's share is kept as
    // <share_root>/<address>/<server>, where the plugin's share resolver finds it, and every
    // image's data file lives there. Empty: no share, image data under <root>/dm.
    std::string share_root;
    // Create and open replies carry DM_FALLBACK, so that version 6 and later give the plugin the
    // DM transport; --no-dm-fallback leaves it out (the plugin then asks for the VFST server
    // transport).
    bool dm_fallback = true;
    // --replica TYPE:SERVER:LSU: a replication partner that every LSU lists (type 1 or 2; other
    // types are listed as they are, to show the plugin's answer).
    struct replica_t {
        int32_t type;
        std::string server;
        std::string lsu;
    };
    std::vector<replica_t> replicas;
    // 0 announces no BLOB size, as appliances below server version 3 do.
    uint64_t max_blob_size = 16u << 20;
    // Parvel images (their bytes in the engine's pool, an extent map beside the image): granted
    // to a create or open that asks for HYBRID while the appliance serves a pool, unless
    // --no-hybrid. --parvel-security says which encryption bits such a reply carries when the
    // request asks for encryption (none, sha-aes, sha256-aes256 or tls); --chargeback adds the
    // bit that asks the plugin for its stores' operation statistics.
    bool hybrid = true;
    uint32_t parvel_security = 0x2 | 0x8; // OST_IMG_FLAG_ENCRYPTION | ..._AES_256_BIT
    bool chargeback = false;
    bool strict = false;
    std::vector<zulsim_fault_t> faults;
    std::vector<std::string> dm_faults; // --dm-fault texts, read by the data mover
    // --tls-dir: "cacert.pem", "cert.pem" and "key.pem" (and "crl.pem") of the appliance; with
    // it XCOMM-MI and the data mover serve TLS only. Empty: plain.
    std::string tls_dir;
    bool no_mi = false;                 // --no-mi: nothing listens on 10002
    std::vector<std::string> mi_faults; // --mi-fault texts, read by the XCOMM-MI listener
    // --status-text MSG:TEXT: what OST_GET_STATUS_INFO answers for that message.
    std::map<uint32_t, std::string> status_texts;
    // --async-copy-ms N: an asynchronous copy runs at least this long, so that tests can see it
    // running, wait for it and cancel it.
    uint32_t async_copy_ms = 0;
    // --copy-limit BYTES: an OST_COPY_EXTENT copies at most this much and says so (0: no limit).
    uint64_t copy_limit = 0;
    // --engine-config FILE: serve the engine's session protocol as that configuration says
    // (empty: no engine server); --engine-fault texts, read by the engine server.
    std::string engine_config;
    std::vector<std::string> engine_faults;
    // --engine-create: a pool is made at start in each VDRootDir that has none and may take
    // one; --engine-set NAME=VALUE pairs are the settings it is made with, over the defaults.
    bool engine_create = false;
    std::vector<std::pair<std::string, std::string>> engine_settings;
};

// Reads the command line into config. Answers false with a message for the user in error.
bool zulsim_parse_args(int argc, char **argv, zulsim_config_t *config, std::string *error);
const char *zulsim_usage();

// One line "zulsim: <text>" on standard output, whole and flushed, from any thread.
void zulsim_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// What every listener module gets: the settings and the state they serve.
struct zulsim_context_t {
    const zulsim_config_t *config = nullptr;
    zulsim_store_t *store = nullptr;
    // What a module's stop could not finish cleanly (a pool whose close failed, say), one text
    // each: zulsim then exits non-zero with them.
    std::vector<std::string> stop_failures;
};

// A listener module. start answers an opaque state, or null with a message in error (the
// appliance then does not come up); stop closes its sockets, ends its threads and frees the state.
struct zulsim_module_t {
    const char *name;
    void *(*start)(zulsim_context_t *context, std::string *error);
    void (*stop)(void *state);
};
