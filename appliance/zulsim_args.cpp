// zulsim's command line and its log lines.
#include "appliance/zulsim.h"

#include "platform/private_file.h"
#include "transport/ost_records.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Base 0 lets the prefix choose the radix: "10" is 10, "0x10" is 16 and "010" is 8. The text must
// be used up whole, so "5x" and an empty text fail, and errno is cleared first because strtoll
// only sets it on overflow. *out is written on success alone, so a caller's default outlives a
// failed parse.
bool parse_i64(const char *text, int64_t lo, int64_t hi, int64_t *out) {
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 0);
    if (errno || end == text || *end || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool parse_u64(const char *text, uint64_t *out) {
    errno = 0;
    char *end = nullptr;
    // strtoull takes a minus sign and wraps the result, so "-1" would come out as
    // 18446744073709551615 instead of failing.
    if (*text == '-')
        return false;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (errno || end == text || *end)
        return false;
    *out = v;
    return true;
}

// Names of servers, LSUs and users travel in OST texts and become file names: keep them to
// something both ends print and store without surprises.
bool plain_name(const std::string &s) {
    if (s.empty() || s.size() > 255)
        return false;
    // The cast matters where char is signed: bytes of 0x80 and up would turn negative and fall
    // below 0x21, refusing UTF-8 names. Control characters, the space and DEL are what this loop
    // refuses. A colon passes, which the splitting of --replica has to allow for.
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x21 || c == 0x7F)
            return false;
    return true;
}

} // namespace

// Nothing ties this text to the parser, so an option added to or changed in zulsim_parse_args has
// to be edited here by hand as well. The result is a string literal: callers must not free it.
const char *zulsim_usage() {
    return "usage: zulsim --address A --root DIR [--user U --password P|--password-file F]...\n"
           "              [--protocol N]\n"
           "              [--server NAME]... [--lsu NAME]... [--capacity BYTES]\n"
           "              [--share-root DIR] [--no-dm-fallback] [--replica TYPE:SERVER:LSU]...\n"
           "              [--max-blob-size BYTES] [--strict] [--fault MSG:ACTION[,ACTION]...]...\n"
           "  --max-blob-size 0 announces no BLOB size, as appliances below version 3 do.\n"
           "              [--no-hybrid] [--parvel-security none|sha-aes|sha256-aes256|tls]\n"
           "              [--chargeback]\n"
           "  While the appliance serves a pool, an image asking for HYBRID keeps its bytes in\n"
           "  the pool's BLOBs with an extent map beside it; --no-hybrid refuses that. Such an\n"
           "  image's reply carries the encryption of --parvel-security (default sha256-aes256)\n"
           "  when asked for encryption, and with --chargeback asks for the stores' statistics.\n"
           "  A fault ACTION is status=N, header-status=N, delay=MS, drop, drop-after, partial,\n"
           "  silent, garbage, reply-id=MSG, request=MSG, skip=N or count=N.\n"
           "              [--dm-fault ACTION[,ACTION]...]...\n"
           "  A data-mover ACTION is fail-write=N, status=S, every, short-read=BYTES, delay=MS,\n"
           "  drop-after=N, no-reconnect, bsz=BYTES or reserve-mb=N.\n"
           "              [--status-text MSG:TEXT]... [--async-copy-ms MS] [--copy-limit BYTES]\n"
           "  OST_GET_STATUS_INFO answers TEXT for MSG; an asynchronous copy runs at least MS;\n"
           "  an OST_COPY_EXTENT copies at most BYTES.\n"
           "              [--tls-dir DIR] [--no-mi] [--mi-fault ACTION[,ACTION]...]...\n"
           "  --tls-dir serves XCOMM-MI and the data mover over TLS only, with DIR's\n"
           "  cacert.pem, cert.pem, key.pem (and crl.pem); --no-mi leaves port 10002 unserved.\n"
           "  An XCOMM-MI ACTION is size=BYTES, status=N or drop-after=N.\n"
           "              [--engine-config FILE] [--engine-fault NAME:ACTION[,ACTION]...]...\n"
           "  --engine-config serves the engine's session protocol on the configuration's Port\n"
           "  (1062) and, when it names multi-link interfaces, SML at its MultiLinkPort (1063).\n"
           "  An engine ACTION for the transaction NAME is drop, delay=MS, garbage or number\n"
           "  (a reply with the wrong transaction number).\n"
           "              [--engine-create] [--engine-set NAME=VALUE]...\n"
           "  Each virtual server's VDRootDir is served as a local pool, shared by the servers\n"
           "  that name one directory. --engine-create makes, at start, a pool in every VDRootDir\n"
           "  that is missing, empty or left by a create cut short (any other that holds no pool\n"
           "  is refused), with the engine's default settings and each --engine-set over them,\n"
           "  as korvane-engine pool create --set takes them. "
           "appliance/vollerand_pool.example.txt\n"
           "  serves one pool under the virtual servers ost, ost-no-encrypt, hybrid-dedupe and\n"
           "  hybrid-dedupe-no-encrypt, each with its FileWriteRoot: copy it, change its\n"
           "  passwords and paths, chmod 600, and start zulsim with --engine-config COPY\n"
           "  --engine-create.\n";
}

// Goes through the arguments once, left to right, writing into config as it goes, and stops at the
// first failure; config may then be half filled and should not be used. Single settings given
// twice keep the last value, while repeatable ones append in command-line order. Checks that need
// the whole command line come after the loop.
bool zulsim_parse_args(int argc, char **argv, zulsim_config_t *config, std::string *error) {
    std::string pending_user;
    bool have_user = false;
    bool share_root_given = false;
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        // Steps i onto the value, so the loop's own increment then passes it. A value that starts
        // with a dash is taken as it is, which is what lets "--protocol -5" through.
        auto value = [&](const char **out) {
            if (i + 1 >= argc) {
                *error = opt + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        const char *v = nullptr;
        // The options without a value are handled first, each ending in continue, because the call
        // to value() further down would swallow the argument after them.
        if (opt == "--strict") {
            config->strict = true;
            continue;
        }
        if (opt == "--no-mi") {
            config->no_mi = true;
            continue;
        }
        if (opt == "--engine-create") {
            config->engine_create = true;
            continue;
        }
        if (opt == "--no-dm-fallback") {
            config->dm_fallback = false;
            continue;
        }
        if (opt == "--no-hybrid") {
            config->hybrid = false;
            continue;
        }
        if (opt == "--chargeback") {
            config->chargeback = true;
            continue;
        }
        // Help leaves by the same false return as an error, so no later option is read and the
        // required ones are not checked.
        if (opt == "--help" || opt == "-h") {
            *error = "";
            return false;
        }
        // From here on each option has consumed its value, and an unknown name is only noticed in
        // the last else. A new option without a value belongs above this line.
        if (!value(&v))
            return false;
        int64_t n = 0;
        if (opt == "--address") {
            // The parsed address is thrown away; only the check counts, and the text itself is
            // stored. inet_pton wants all four decimal parts, so host names and short forms such
            // as "127.1" are refused.
            in_addr a{};
            if (inet_pton(AF_INET, v, &a) != 1) {
                *error = std::string("--address ") + v + ": not a dotted IPv4 address";
                return false;
            }
            config->address = v;
        } else if (opt == "--root") {
            config->root = v;
        } else if (opt == "--user") {
            // have_user is true between a --user and its password. A second --user in that state
            // would silently drop the first one, so it is refused.
            if (have_user) {
                *error = "--user " + pending_user + " has no --password";
                return false;
            }
            if (!plain_name(v)) {
                *error = std::string("--user ") + v + ": not a usable name";
                return false;
            }
            pending_user = v;
            have_user = true;
        } else if (opt == "--password" || opt == "--password-file") {
            if (!have_user) {
                *error = opt + " needs a --user before it";
                return false;
            }
            std::string secret = v;
            // From a file, the secret stays out of the process list.
            if (opt == "--password-file" && !korvane_read_secret_file(v, &secret, error)) {
                *error = "--password-file: " + *error;
                return false;
            }
            // The pair is stored only once both halves are known. Clearing have_user means another
            // password needs its own --user; a user name given twice yields two entries.
            config->users.emplace_back(pending_user, secret);
            have_user = false;
        } else if (opt == "--protocol") {
            // The range is that of a signed 16-bit number, since the value fills one half of the
            // version word.
            if (!parse_i64(v, -32768, 32767, &n)) {
                *error = std::string("--protocol ") + v + ": not a number from -32768 to 32767";
                return false;
            }
            config->protocol = static_cast<int>(n);
        } else if (opt == "--server" || opt == "--lsu") {
            if (!plain_name(v)) {
                *error = opt + " " + v + ": not a usable name";
                return false;
            }
            (opt == "--server" ? config->servers : config->lsus).push_back(v);
        } else if (opt == "--copy-limit") {
            if (!parse_u64(v, &config->copy_limit)) {
                *error = std::string("--copy-limit ") + v + ": not a byte count";
                return false;
            }
        } else if (opt == "--capacity") {
            // 0 is an LSU that holds nothing.
            if (!parse_u64(v, &config->capacity)) {
                *error = opt + " " + v + ": not a byte count";
                return false;
            }
            // Tells an explicit "--capacity 0" from no option at all, as capacity is 0 in both
            // cases.
            config->capacity_set = true;
        } else if (opt == "--max-blob-size") {
            uint64_t u = 0;
            if (!parse_u64(v, &u)) {
                *error = opt + " " + v + ": not a byte count";
                return false;
            }
            config->max_blob_size = u;
        } else if (opt == "--parvel-security") {
            // The reply's encryption bits for each choice: none, then the method's own bit.
            static const struct {
                const char *name;
                uint32_t flags;
            } choices[] = {
                {"none", 0},
                {"sha-aes", OST_IMG_FLAG_ENCRYPTION | OST_IMG_FLAG_ENCRYPTION_AES_128_BIT},
                {"sha256-aes256", OST_IMG_FLAG_ENCRYPTION | OST_IMG_FLAG_ENCRYPTION_AES_256_BIT},
                {"tls", OST_IMG_FLAG_ENCRYPTION | OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT}};
            // Tracked apart from the flags because "none" is a valid choice whose flags are 0, so
            // a zero result cannot stand for an unknown name.
            bool known = false;
            for (const auto &c : choices)
                if (std::string(v) == c.name) {
                    config->parvel_security = c.flags;
                    known = true;
                }
            if (!known) {
                *error = std::string("--parvel-security ") + v +
                         ": not none, sha-aes, sha256-aes256 or tls";
                return false;
            }
        } else if (opt == "--share-root") {
            config->share_root = v;
            // Remembered separately so that an empty --share-root still counts as given and the
            // environment cannot replace it.
            share_root_given = true;
        } else if (opt == "--replica") {
            std::string text = v;
            // b becomes npos when either colon is missing, so one test below covers both. For
            // "1:srv:lsu", a is 1 and b is 5, giving type "1", server "srv" and LSU "lsu". Only
            // the first two colons split: any further ones stay in the LSU name.
            size_t a = text.find(':'), b = a == std::string::npos ? a : text.find(':', a + 1);
            zulsim_config_t::replica_t r{};
            // The npos test has to stay first, since the substr calls after it rely on both
            // positions being real.
            if (b == std::string::npos || !parse_i64(text.substr(0, a).c_str(), 0, 255, &n) ||
                !plain_name(text.substr(a + 1, b - a - 1)) || !plain_name(text.substr(b + 1))) {
                *error = std::string("--replica ") + v + ": not TYPE:SERVER:LSU";
                return false;
            }
            r.type = static_cast<int32_t>(n);
            r.server = text.substr(a + 1, b - a - 1);
            r.lsu = text.substr(b + 1);
            config->replicas.push_back(r);
        } else if (opt == "--dm-fault") {
            // Stored as text without a look at its contents, as are --engine-fault and --mi-fault,
            // so a mistake in one is not reported by this parser. --fault differs: it is parsed on
            // the spot.
            config->dm_faults.push_back(v);
        } else if (opt == "--engine-config") {
            config->engine_config = v;
        } else if (opt == "--engine-fault") {
            config->engine_faults.push_back(v);
        } else if (opt == "--engine-set") {
            const char *eq = std::strchr(v, '=');
            // Only an empty NAME is refused. The split is at the first equals sign, so "a=b=c"
            // gives "a" and "b=c", and "a=" gives an empty value. Repeated names are all kept, in
            // order.
            if (eq == nullptr || eq == v) {
                *error = std::string("--engine-set ") + v + ": not NAME=VALUE";
                return false;
            }
            config->engine_settings.emplace_back(std::string(v, eq), std::string(eq + 1));
        } else if (opt == "--mi-fault") {
            config->mi_faults.push_back(v);
        } else if (opt == "--tls-dir") {
            config->tls_dir = v;
        } else if (opt == "--status-text") {
            std::string t = v;
            size_t colon = t.find(':');
            // Id 0 serves as "no such message", both for a missing colon and for a name the lookup
            // answers with 0. TEXT may hold colons itself, and a later text for the same message
            // replaces the earlier one.
            uint32_t id = colon == std::string::npos ? 0 : zulsim_message_id(t.substr(0, colon));
            if (!id) {
                *error = "--status-text " + t + ": not MSG:TEXT with a message name";
                return false;
            }
            config->status_texts[id] = t.substr(colon + 1);
        } else if (opt == "--async-copy-ms") {
            // The upper bound is one hour in milliseconds, which fits the 32-bit field the value
            // is cast to.
            if (!parse_i64(v, 0, 3600000, &n)) {
                *error = std::string("--async-copy-ms ") + v + ": not a number from 0 to 3600000";
                return false;
            }
            config->async_copy_ms = static_cast<uint32_t>(n);
        } else if (opt == "--fault") {
            zulsim_fault_t f;
            if (!zulsim_fault_parse(v, &f, error))
                return false;
            config->faults.push_back(f);
        } else {
            *error = "unknown option " + opt;
            return false;
        }
    }
    // Inside the loop a missing password shows only when another --user follows, so the last user
    // is checked here.
    if (have_user) {
        *error = "--user " + pending_user + " has no --password";
        return false;
    }
    // The environment is just a fallback for an option that was not given; a variable that is
    // unset or empty leaves share_root as it was.
    if (!share_root_given) {
        const char *env = std::getenv("KORVANE_SHARE_ROOT");
        if (env && *env)
            config->share_root = env;
    }
    // Checked after the loop because options may come in any order. An empty --root counts as
    // missing.
    if (config->address.empty() || config->root.empty()) {
        *error = "--address and --root are required";
        return false;
    }
    return true;
}

void zulsim_log(const char *format, ...) {
    static std::mutex lock;
    // Formatting happens in each caller's own buffer before the lock is taken, so threads wait for
    // one another only while printing. vsnprintf cuts a message to 2047 characters plus the
    // terminator.
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // Held over both the print and the flush, so lines from two threads cannot mix.
    std::lock_guard<std::mutex> guard(lock);
    std::fprintf(stdout, "zulsim: %s\n", buf);
    std::fflush(stdout);
}
