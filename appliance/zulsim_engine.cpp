// The engine server module of zulsim: the libraries started as the VFST start starts them, the
// configuration, the listener and the SML instance, one thread per connection with the greeting
// and the dispatcher, the fault knobs, and the delays after failed logons.
#include "appliance/zulsim_engine.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_handle.h"
#include "engine/session/vd_server_access.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_authenticate.h"
#include "engine/session/vd_trans_data.h"
#include "engine/session/vd_trans_dump.h"
#include "engine/session/vd_trans_replicate.h"
#include "engine/session/vd_trans_retrieve_local_blob.h"
#include "engine/session/vd_trans_sml.h"
#include "engine/session/vd_trans_store_local_blob.h"
#include "engine/session/vd_trans_store_vnp.h"
#include "engine/session/vd_trans_stream.h"
#include "engine/settings/vd_config.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "engine/vnp/vd_vnp4_server.h"
#include "filters/signature/sgf_hooks.h"
#include "platform/clock.h"
#include "utility/core/zr_library.h"
#include "utility/core/zr_thread.h"
#include "utility/net/cs.h"
#include "utility/net/transact.h"
#include "utility/net/zr_listener.h"
#include "utility/net/zr_net_start.h"
#include "utility/net/zr_sml_instance.h"
#include "utility/net/zr_socket.h"
#include "utility/net/zr_socket_addr.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Greeting commands taken before the switch; a client needs one.
constexpr uint32_t GREETING_COMMANDS = 8;
// The first delay after a failed logon from an address, doubled per further failure.
constexpr uint64_t FAILURE_DELAY_MS = 1000;
// With doubling from 1000 ms the delays run 1000, 2000, 4000, 8000 and 16000; the sixth failure
// would give 32000 and is cut to this value.
constexpr uint64_t FAILURE_DELAY_MAX_MS = 30000;
// Handed to SelectDifference; what it agrees on is kept in the connection's protocol, which
// StoreVNP reads later.
constexpr char OFFERED_PROTOCOLS[] = "None,VNP3,VNP4";

// Function-local statics are built at first use, so a half can be registered from another file's
// static initialiser without depending on the order in which files are initialised.
std::mutex &halves_mutex() {
    static std::mutex m;
    return m;
}
// Read and written under halves_mutex, by the registration and by the lookup at the end of
// serve_one.
std::map<std::string, zulsim_engine_transaction_t> &halves() {
    static std::map<std::string, zulsim_engine_transaction_t> h;
    return h;
}

// One per engine_start, shared by the acceptor, the connection threads and engine_stop. The member
// mutex guards sockets, connections, failures, next_number and close_failures; held is guarded by
// running_mutex instead. The configuration, log, access registry, listener and faults are set
// before the acceptor starts and stay unchanged until its threads are joined, so they are read
// without a lock.
struct engine_state {
    zulsim_context_t *context = nullptr;
    vd_config_t *config = nullptr;
    zr_listener_t *listener = nullptr;
    zr_sml_t *sml = nullptr;
    vd_server_access_t *access = nullptr;
    zr_log_t *log = nullptr;
    std::vector<zulsim_engine_fault_t> faults;
    std::thread acceptor;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    // Lets engine_stop wake threads blocked in a read. Its size is also the client count compared
    // with MaxClients, so a refused connection must not be entered.
    std::map<uint32_t, int> sockets; // of the live connections, by number
    std::vector<std::thread> connections;
    std::map<std::string, uint32_t> failures; // failed logons and unknown IDs by address
    uint32_t next_number = 1;
    // The pools zulsim's other modules asked for, by virtual server ID, each holding one
    // reference until the stop.
    std::map<std::string, std::pair<vd_config_virtual_server_t *, vd_handle_t *>> held;
    std::vector<std::string> close_failures; // pools that did not close cleanly, for the stop
};

// The running engine server, for zulsim_engine_pool_for; under its mutex.
std::mutex &running_mutex() {
    static std::mutex m;
    return m;
}
// Set as the last step of engine_start and cleared by engine_stop before the pools are released,
// so a non-null value means the access registry and configuration are usable while running_mutex
// is held.
engine_state *running = nullptr;

// The engine log's callback: it passes on the text alone, for levels from ZR_LOG_DEBUG up to but
// not including ZR_LOG_SILENCE.
void forward(void *, uint32_t level, const char *, const char *, const char *, const char *,
             int32_t, const char *text) {
    if (level >= ZR_LOG_DEBUG && level < ZR_LOG_SILENCE)
        zulsim_log("engine: %s", text);
}

// Started once per process, finished once at its exit.
enum class libraries { not_started, started, failed, finished };
// Guards libraries_state in start_libraries and zulsim_engine_finish, and is held through the
// whole start or finish so that the two cannot overlap.
std::mutex libraries_mutex;
libraries libraries_state = libraries::not_started;

// The libraries, in the order of the VFST start.
bool start_libraries(std::string *error) {
    std::lock_guard<std::mutex> hold(libraries_mutex);
    if (libraries_state == libraries::not_started) {
        // Set to failed before the attempt, so a start that breaks off is remembered: a later call
        // skips the block and reports the same error instead of initialising a second time.
        libraries_state = libraries::failed;
        // The parameters are filled and applied, and the hooks registered, ahead of
        // zr_library_initialise; the object types follow it and come before vd_library_initialise.
        // Keep new steps in their place in this order.
        vd_param_t param;
        vd_param_fill_defaults(&param);
        vd_param_apply(&param);
        vd_quiet_level = 0;
        zr_net_register_hooks();
        sgf_register_library_hooks();
        if (zr_library_initialise()) {
            vd_register_object_types();
            if (zr_errstack_t *e = vd_library_initialise())
                zr_errstack_destroy(e);
            libraries_state = libraries::started;
        }
    }
    if (libraries_state != libraries::started)
        *error = "engine: the utility library did not start";
    return libraries_state == libraries::started;
}

// Takes ownership: the stack is destroyed here, so a caller that needs its code, as give_back
// does, must read that first.
std::string text_of(zr_errstack_t *e) {
    std::string s = zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_LOG);
    zr_errstack_destroy(e);
    return s;
}

// A peer on this computer, to which shared-memory commands may be served.
bool is_loopback(const std::string &address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "[::1]";
}

// What one connection holds beyond its transaction.
struct connection_t {
    uint32_t number;
    std::string address;
    vd_config_virtual_server_t *server = nullptr; // counted against, after SelectServer
    vd_handle_t *opened = nullptr;                // its Open's pool
    vd_handle_t *handle = nullptr;                // TransactionStart's pool
    vd_session_handle_t *session = nullptr;
    bool authenticated = false;
    uint32_t compression = 0; // the link compression SelectCompression agreed
    vd_vnp_version_t protocol = VD_VNP_VERSION_NONE; // what SelectDifference agreed
};

} // namespace

// What a registered half receives. serve_one builds it on its stack for a single call, so a half
// must not keep the pointer after it returns.
struct zulsim_engine_connection_t {
    engine_state *state;
    connection_t *connection;
};

void zulsim_engine_register_transaction(const char *name, zulsim_engine_transaction_t half) {
    std::lock_guard<std::mutex> hold(halves_mutex());
    halves()[name] = half;
}

// Sets only the fields the text names, so the caller passes a freshly constructed fault.
// "StreamBLOB:delay=500,drop" gives the name StreamBLOB, delay_ms 500 and drop true. After a
// refusal the fault may be partly filled and is to be thrown away.
bool zulsim_engine_fault_parse(const std::string &text, zulsim_engine_fault_t *fault,
                               std::string *error) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) {
        *error = "--engine-fault " + text + ": expected NAME:ACTION[,ACTION]...";
        return false;
    }
    fault->name = text.substr(0, colon);
    std::stringstream in(text.substr(colon + 1));
    std::string item;
    // Tells "Ping:" apart, where getline yields no item at all and the text is refused for having
    // no action. In "Ping:,drop" the first item is empty and is refused as an unknown action.
    bool any = false;
    while (std::getline(in, item, ',')) {
        any = true;
        if (item == "drop") {
            fault->drop = true;
        } else if (item == "garbage") {
            fault->garbage = true;
        } else if (item == "number") {
            fault->wrong_number = true;
        } else if (item.rfind("delay=", 0) == 0) {
            char *end = nullptr;
            unsigned long v = std::strtoul(item.c_str() + 6, &end, 10);
            // The length test catches "delay=" with no digits, the end pointer catches trailing
            // text as in "delay=10s", and a number too large for strtoul comes back as its maximum
            // and fails the range test.
            if (item.size() == 6 || *end != 0 || v > 600000) {
                *error = "--engine-fault " + text + ": delay needs milliseconds from 0 to 600000";
                return false;
            }
            fault->delay_ms = uint32_t(v);
        } else {
            *error = "--engine-fault " + text + ": unknown action " + item;
            return false;
        }
    }
    if (!any) {
        *error = "--engine-fault " + text + ": no action";
        return false;
    }
    return true;
}

namespace {

// The entries a virtual server authenticates with, System naming the server's account.
zr_array_t *entries_for(const vd_config_virtual_server_t *s) {
    // The entries are shallow copies: their text still belongs to the configuration, except for
    // System entries, which get a new rope with the server's user. A server without a security
    // list yields an empty array. Release the result with drop_entries, which knows the
    // difference.
    zr_array_t *entries = zr_array_create(sizeof(vd_auth_method_t));
    for (uint32_t i = 0; s->security != nullptr && i < zr_array_count(s->security); i++) {
        vd_auth_method_t e = *static_cast<const vd_auth_method_t *>(zr_array_get(s->security, i));
        if (e.method == VD_SECURITY_METHOD_SYSTEM)
            e.text = zr_rope_create(vd_config_server_text(s, VD_SERVER_USER));
        zr_array_append(entries, &e);
    }
    return entries;
}

void drop_entries(zr_array_t *entries) {
    for (uint32_t i = 0; i < zr_array_count(entries); i++) {
        auto *e = static_cast<vd_auth_method_t *>(zr_array_get(entries, i));
        // Frees just the ropes entries_for created; the other texts are the configuration's, and
        // destroying them would break the next logon.
        if (e->method == VD_SECURITY_METHOD_SYSTEM)
            zr_rope_destroy(e->text);
    }
    zr_array_destroy(entries);
}

void count_failure(engine_state *s, const connection_t &c, const char *what) {
    uint32_t n = 0;
    {
        // The lock covers the increment alone; the count is copied out so that logging happens
        // without holding up other connections.
        std::lock_guard<std::mutex> hold(s->mutex);
        n = ++s->failures[c.address];
    }
    zulsim_log("engine %u: %s from %s (%u so far); its next greetings are delayed", c.number, what,
               c.address.c_str(), n);
}

uint64_t failure_delay(engine_state *s, const std::string &address) {
    std::lock_guard<std::mutex> hold(s->mutex);
    auto it = s->failures.find(address);
    if (it == s->failures.end() || it->second == 0)
        return 0;
    // Bounding the shift at 16 keeps it well below the width of the 64-bit value however high the
    // count climbs. The third failure shifts by 2 and gives 4000 ms; the upper limit is applied
    // afterwards.
    uint32_t shift = std::min<uint32_t>(it->second - 1, 16);
    return std::min<uint64_t>(FAILURE_DELAY_MS << shift, FAILURE_DELAY_MAX_MS);
}

bool allowed_before_authentication(const std::string &name, int stage) {
    // The set-up order: Hello, SelectServer, SML (optional), Authenticate.
    return (stage == 0 && name == "Hello") || (stage == 1 && name == "SelectServer") ||
           (stage == 2 && (name == "SML" || name == "Authenticate")) ||
           (stage == 3 && name == "Authenticate");
}

// Runs one transaction; the number the server halves answer.
int serve_one(engine_state *s, connection_t &c, transact_t *t, const std::string &name,
              int *stage) {
    zr_log_t *log = s->log;
    // Until the logon succeeds, a name out of turn ends the connection. Afterwards the set-up
    // names are no longer handled here: a second Hello falls through to the registered halves and
    // is unknown unless one took that name.
    if (!c.authenticated) {
        if (!allowed_before_authentication(name, *stage)) {
            zulsim_log("engine %u: \"%s\" before the client authenticated: dropped", c.number,
                       name.c_str());
            return 2;
        }
        if (name == "Hello") {
            // What the halves below serve: VNP4, the length query, the asynchronous retrieve
            // requests, the stores from other BLOBs' ranges of StreamBLOB and the operation
            // statistics its stores and StoreLocalBLOB send; SML where an instance listens for
            // strands.
            static const uint32_t bits[] = {
                VD_SERVER_FEATURES_VNP4, VD_SERVER_FEATURES_QUERY_BLOB_LENGTH,
                VD_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE, VD_SERVER_FEATURES_STORE_FROM_TAG,
                VD_SERVER_FEATURES_STORE_OPERATION_STATISTICS, VD_SERVER_FEATURES_SML};
            // The SML bit must stay last in the list: without an SML instance the offer is
            // shortened by one, so five of the six bits go out.
            const uint32_t count = sizeof bits / sizeof bits[0];
            int r =
                vd_trans_hello_server_offering(t, log, bits, s->sml != nullptr ? count : count - 1);
            *stage = 1;
            return r;
        }
        if (name == "SelectServer") {
            uint32_t refusal = 0;
            int r = vd_trans_select_server_server(t, log, s->config, &c.server, &refusal);
            // Of the refusals, this one is counted against the address, so guessing server IDs
            // slows down later greetings just as failed logons do.
            if (refusal == 10026)
                count_failure(s, c, "an unknown virtual server");
            *stage = 2;
            return r;
        }
        // Stage 3 accepts Authenticate alone, so SML can be run once at most and the logon must
        // come next.
        if (name == "SML") {
            *stage = 3;
            return vd_trans_sml_server(t, log);
        }
        zr_array_t *entries = entries_for(c.server);
        int r = vd_trans_authenticate_server(t, log, entries,
                                             vd_config_server_text(c.server, VD_SERVER_ID));
        drop_entries(entries);
        // A result other than 0 also ends the loop in dispatch, so another attempt needs a new
        // connection, whose greeting then waits for the delay counted here.
        if (r == 0)
            c.authenticated = true;
        else
            count_failure(s, c, "a failed logon");
        return r;
    }
    // The agreed compression stays in the connection and is passed to each later StreamBLOB and
    // StoreVNP.
    if (name == "SelectCompression") {
        return vd_trans_select_compression_server(
            t, log, vd_config_server_text(c.server, VD_SERVER_COMPRESSION), &c.compression);
    }
    if (name == "SelectDifference") {
        return vd_trans_select_difference_server(t, log, OFFERED_PROTOCOLS, &c.protocol);
    }
    if (name == "Open") {
        vd_handle_t *h = nullptr;
        int r = vd_trans_open_server(t, log, c.server, s->access, &h);
        // The connection keeps a single share of the pool. When a further Open yields a handle,
        // its extra share goes straight back, so that the one close in give_back balances the
        // count.
        if (h != nullptr && c.opened == nullptr)
            c.opened = h;
        else if (h != nullptr)
            vd_server_access_close(s->access, nullptr, c.server); // one share per connection
        return r;
    }
    if (name == "Close") {
        int r = vd_trans_close_server(t, log, c.server, s->access);
        // Cleared so that give_back does not hand the same share back a second time when the
        // connection ends.
        c.opened = nullptr;
        return r;
    }
    // Fills the connection's handle and session, which the data transactions below require and
    // TransactionFinish is given to end. A session still set when the connection closes is
    // destroyed by give_back.
    if (name == "TransactionStart")
        return vd_trans_transaction_start_server(t, log, s->access, c.server, &c.handle,
                                                 &c.session);
    if (name == "TransactionFinish")
        return vd_trans_transaction_finish_server(t, log, s->access, c.server, &c.handle,
                                                  &c.session);
    if (name == "Ping")
        return vd_trans_ping_server(t, log);
    // The data transactions work on the session of a TransactionStart.
    if (name == "QueryBLOB" || name == "QueryBLOBLength" || name == "StoreParsedTag" ||
        name == "StreamBLOB") {
        if (c.session == nullptr) {
            zulsim_log("engine %u: \"%s\" outside a transaction: dropped", c.number, name.c_str());
            return 2;
        }
        if (name == "StoreParsedTag")
            return vd_trans_store_parsed_tag_server(t, log, c.session);
        if (name == "StreamBLOB")
            return vd_trans_stream_serve(t, log, c.session, s->access, c.compression,
                                         is_loopback(c.address));
        // The two query halves return nothing, so 0 is answered for them and the connection goes
        // on; a raise inside them is caught in dispatch and ends it.
        if (name == "QueryBLOB")
            vd_trans_query_blob_serve(t, log, c.session);
        else
            vd_trans_query_blob_length_serve(t, log, c.session);
        return 0;
    }
    // Stores by VNP, the VNP4 server and replication to another server, on the session too.
    if (name == "StoreVNP" || name == "VNP4Server" || name == VD_TRANS_REPLICATE_NAME) {
        if (c.session == nullptr) {
            zulsim_log("engine %u: \"%s\" outside a transaction: dropped", c.number, name.c_str());
            return 2;
        }
        // Anything but an agreed VNP4 counts as VNP3, including a client that never ran
        // SelectDifference and so still has VD_VNP_VERSION_NONE.
        if (name == "StoreVNP")
            return vd_trans_store_vnp_server(t, log, c.session, c.compression,
                                             c.protocol == VD_VNP_VERSION_4 ? VD_VNP_VERSION_4
                                                                            : VD_VNP_VERSION_3,
                                             transact_get_observe(t));
        if (name == "VNP4Server")
            return vd_vnp4_server_run(c.session, t, log);
        return vd_trans_replicate_server(t, s->sml, log, c.session, c.server, s->config);
    }
    // Files the server reads or writes itself, beneath the virtual server's FileWriteRoot.
    if (name == "StoreLocalBLOB" || name == "RetrieveLocalBLOB") {
        if (c.session == nullptr) {
            zulsim_log("engine %u: \"%s\" outside a transaction: dropped", c.number, name.c_str());
            return 2;
        }
        const char *root = c.server != nullptr
                               ? vd_config_server_text(c.server, VD_SERVER_FILE_WRITE_ROOT)
                               : nullptr;
        return name == "StoreLocalBLOB"
                   ? vd_trans_store_local_blob_server(t, log, c.session, root)
                   : vd_trans_retrieve_local_blob_server(t, log, c.session, root);
    }
    if (name == "Dump") {
        if (c.session == nullptr) {
            zulsim_log("engine %u: \"%s\" outside a transaction: dropped", c.number, name.c_str());
            return 2;
        }
        return vd_trans_dump_serve(t, log, c.session, s->sml);
    }
    if (name == "End") {
        vd_trans_end_server(t);
        return 2; // the connection ends after End
    }
    // Reached after all built-in names have been tried, so a half registered as "Ping", for
    // example, would not be called. The table is locked for the lookup alone; the half runs
    // unlocked, and a long transaction does not block lookups by other connections.
    zulsim_engine_transaction_t half = nullptr;
    {
        std::lock_guard<std::mutex> hold(halves_mutex());
        auto it = halves().find(name);
        if (it != halves().end())
            half = it->second;
    }
    if (half == nullptr) {
        zulsim_log("engine %u: unknown transaction \"%s\": dropped", c.number, name.c_str());
        return 2;
    }
    zulsim_engine_connection_t handle{s, &c};
    return half(&handle, t, log);
}

// What a connection held goes back when it ends, however it ends.
void give_back(engine_state *s, connection_t &c) {
    // The order matters: the session is destroyed while its pool is still held, then the
    // connection's share of the pool is closed, and the virtual server is released last because
    // the calls before it still use c.server.
    if (c.session != nullptr) {
        zr_errstack_t *e = vd_session_handle_destroy(c.session, s->log);
        if (e != nullptr)
            zulsim_log("engine %u: %s", c.number, text_of(e).c_str());
        vd_server_access_release(s->access, c.server);
    }
    if (c.opened != nullptr) {
        zr_errstack_t *e = vd_server_access_close(s->access, nullptr, c.server);
        // 10019: the connection's share went back and the pool stays open for what else holds
        // it (zulsim's other modules); it is closed at the stop.
        if (e != nullptr && zr_errstack_get_code(e) == 10019) {
            zr_errstack_destroy(e);
            e = nullptr;
        }
        if (e != nullptr) {
            // The last connection's share closed the pool, but not cleanly: its states or
            // statistics may not be on disk, and zulsim's stop must say so.
            std::string text = std::string("Unable to close Vollerand \"") +
                               vd_config_server_text(c.server, VD_SERVER_VD_ROOT_DIR) +
                               "\" cleanly: " + text_of(e);
            zulsim_log("engine %u: %s", c.number, text.c_str());
            // The text is complete before the lock is taken. engine_stop copies the list to the
            // context once the connection threads are joined.
            std::lock_guard<std::mutex> hold(s->mutex);
            s->close_failures.push_back("engine: " + text);
        }
    }
    if (c.server != nullptr)
        vd_config_virtual_server_release(s->config, c.server);
}

// The first match wins, so of two fault texts for the same transaction the later one has no
// effect; put several actions into one text instead.
const zulsim_engine_fault_t *fault_for(const engine_state *s, const std::string &name) {
    for (const zulsim_engine_fault_t &f : s->faults)
        if (f.name == name)
            return &f;
    return nullptr;
}

// Each round reads a transaction name from channel 0, applies a fault set for that name and runs
// serve_one; any result but 0 ends the loop. The stop flag is looked at between transactions, and
// a thread blocked in a read is woken by engine_stop shutting its socket down.
void dispatch(engine_state *s, connection_t &c, cs_t *stream) {
    transact_t *t = transact_create(stream);
    int stage = 0;
    while (!s->stopping) {
        std::string name;
        bool lost = false;
        try {
            // Within the scope a failing utility call arrives as a zr_raise_t. While waiting for a
            // name this is how a lost peer shows, so the loop ends without treating it as an
            // error.
            zr_except_scope scope;
            transact_wait_channel(t, 0);
            uint32_t n = transact_available(t, 0);
            // Checked before the resize, so that an overlong name cannot decide how much memory is
            // taken.
            if (n > VD_TRANS_TEXT_MAX) {
                zulsim_log("engine %u: a transaction name of %u bytes: dropped", c.number, n);
                break;
            }
            name.resize(n);
            transact_read(t, 0, name.data(), n);
        } catch (const zr_raise_t &) {
            lost = true;
        }
        if (lost)
            break;
        zulsim_log("engine %u: %s", c.number, name.c_str());
        if (const zulsim_engine_fault_t *f = fault_for(s, name)) {
            // The delay comes first and combines with the other actions; drop is tested before
            // garbage, and garbage before number. "delay=500,drop" therefore waits half a second
            // and then closes.
            if (f->delay_ms != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(f->delay_ms));
            if (f->drop) {
                zulsim_log("engine %u: fault: %s dropped", c.number, name.c_str());
                break;
            }
            if (f->garbage) {
                static const char junk[] = "\x13\x37 this is not a parcel \xff\xfe\xfd\xfc";
                for (int i = 0; i < 8; i++)
                    cs_write(stream, junk, int32_t(sizeof junk));
                cs_flush(stream);
                zulsim_log("engine %u: fault: %s answered with garbage", c.number, name.c_str());
                break;
            }
            // Must happen before serve_one, since the half answers with the number the transaction
            // holds at that time.
            if (f->wrong_number)
                t->number++;
        }
        // Starts as 2 so that a raise out of a half, which leaves no result, closes the
        // connection.
        int result = 2;
        try {
            zr_except_scope scope;
            result = serve_one(s, c, t, name, &stage);
        } catch (const zr_raise_t &) {
            result = 2;
        }
        if (result != 0)
            break;
    }
    transact_destroy(t);
}

void serve(engine_state *s, zr_socket_t *socket) {
    // Each thread needs its own exception state before it calls into the utility library; it is
    // detached as the last step, after the stream is gone.
    zr_thread_attach_exception_state();
    connection_t c;
    zr_rope_t *host = zr_rope_create(nullptr);
    if (zr_errstack_t *h = zr_socket_addr_get_host(zr_socket_get_remote_addr(socket), host))
        zr_errstack_destroy(h);
    c.address = zr_rope_text(host);
    zr_rope_destroy(host);
    int fd = zr_socket_get_fd(socket);
    bool full = false;
    {
        std::lock_guard<std::mutex> hold(s->mutex);
        c.number = s->next_number++;
        // Counted and entered under one lock, so two arrivals cannot both take the last place.
        // With MaxClients 10 and ten entries the next connection finds 10 >= 10 and is refused; it
        // takes no entry, and the erase further down finds nothing to remove.
        full = s->sockets.size() >= s->config->max_clients;
        if (!full)
            s->sockets[c.number] = fd;
    }
    cs_t *stream = nullptr;
    // The stream is created even when the server is full, because the refusal line is sent through
    // it.
    zr_errstack_t *e = cs_create_accepted(socket, s->config->timeout_ms, s->log, &stream);
    if (e != nullptr) {
        zulsim_log("engine %u: %s", c.number, text_of(e).c_str());
    } else if (full) {
        zulsim_log("engine %u: the server is full (MaxClients %u)", c.number,
                   s->config->max_clients);
        // The 16 bytes are the 14 characters of the word and the line end, without the terminating
        // zero.
        cs_write(stream, "VNIP-EXHAUSTED\r\n", 16);
        cs_flush(stream);
    } else {
        stream->multilink->sml = s->sml;
        // Waited out before the greeting and in this connection's own thread, so other clients are
        // not held up.
        if (uint64_t delay = failure_delay(s, c.address)) {
            zulsim_log("engine %u: greeting %s delayed %llu ms after failures", c.number,
                       c.address.c_str(), static_cast<unsigned long long>(delay));
            korvane_sleep_ms(delay);
        }
        // A result of 0 means the client switched to the session protocol; anything else means
        // there is nothing to dispatch.
        if (vd_trans_interactive_server(stream, s->log, s->config->timeout_ms, GREETING_COMMANDS) ==
            0) {
            cs_set_read_timeout(stream, s->config->timeout_ms);
            dispatch(s, c, stream);
        } else {
            zulsim_log("engine %u: the greeting ended without a switch", c.number);
        }
        give_back(s, c);
    }
    {
        std::lock_guard<std::mutex> hold(s->mutex);
        // Removed before the stream is destroyed. Otherwise engine_stop could call shutdown on a
        // descriptor number that the system has already given to something else.
        s->sockets.erase(c.number);
    }
    if (stream != nullptr)
        if (zr_errstack_t *d = cs_destroy(stream))
            zr_errstack_destroy(d);
    zulsim_log("engine %u: closed", c.number);
    zr_thread_detach_exception_state();
}

void accept_loop(engine_state *s) {
    zr_thread_attach_exception_state();
    while (!s->stopping) {
        zr_socket_t *socket = nullptr;
        // The wait is bounded and can end without a socket, which brings the loop back to the stop
        // flag. engine_stop relies on this: it joins the acceptor before it closes the listener.
        zr_errstack_t *e = zr_listener_accept(s->listener, 200000, CS_SOCKET_FLAGS,
                                              s->config->timeout_ms, &socket);
        if (e != nullptr) {
            zr_errstack_destroy(e);
            continue;
        }
        if (socket == nullptr)
            continue;
        // Held while the thread is added, since engine_stop swaps the list under the same mutex.
        // The new thread may have to wait here briefly, as serve takes the mutex for its number.
        std::lock_guard<std::mutex> hold(s->mutex);
        s->connections.emplace_back([s, socket] { serve(s, socket); });
    }
    zr_thread_detach_exception_state();
}

void engine_stop(void *opaque) {
    auto *s = static_cast<engine_state *>(opaque);
    // Without a configuration engine_start returned an idle state: no threads, log or registry
    // exist and there is just the object to delete.
    if (s->config != nullptr) {
        s->stopping = true;
        // The acceptor is joined first, so that no connection can be added after the list is taken
        // below.
        if (s->acceptor.joinable())
            s->acceptor.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> hold(s->mutex);
            // shutdown wakes a blocked read but leaves the descriptor open; closing it remains the
            // business of the connection's thread.
            for (const auto &[number, fd] : s->sockets)
                shutdown(fd, SHUT_RDWR);
            // The threads are moved out so that they can be joined without the mutex. Each needs
            // it to erase its socket, and perhaps to record a close failure, so joining under the
            // lock would deadlock.
            threads.swap(s->connections);
        }
        for (std::thread &t : threads)
            t.join();
        zr_listener_close(s->listener);
        if (s->sml != nullptr)
            zr_sml_destroy(s->sml);
        {
            // Waits for a zulsim_engine_pool_for call in progress and turns later ones away, after
            // which held can be walked without the lock.
            std::lock_guard<std::mutex> hold(running_mutex());
            running = nullptr;
        }
        // Gives back the reference taken for each virtual server ID, so that close_all finds the
        // pools without these holders.
        for (auto &[id, pool] : s->held)
            vd_server_access_release(s->access, pool.first);
        if (zr_errstack_t *e = vd_server_access_close_all(s->access)) {
            // The pool's states or statistics may not be on disk: this stop is no clean one.
            std::string text = "engine: " + text_of(e);
            zulsim_log("%s", text.c_str());
            s->close_failures.push_back(text);
        }
        for (const std::string &text : s->close_failures)
            s->context->stop_failures.push_back(text);
        // The registry goes before the configuration whose virtual servers it worked with, and the
        // log last, as the registry was created with it.
        vd_server_access_destroy(s->access);
        vd_config_destroy(s->config);
        zr_log_destroy(s->log);
    }
    delete s;
}

// The settings the pools --engine-create makes are laid out with; null after saying why.
vd_settings_t *settings_for_create(const zulsim_config_t &z, std::string *error) {
    // The caller owns the result and destroys it. The settings are checked as a whole once the
    // last is in; ignored ones are accepted without being set.
    vd_settings_t *settings = vd_settings_create();
    for (const auto &[name, text] : z.engine_settings) {
        uint32_t id = 0;
        int64_t value = 0;
        bool ignored = false;
        if (zr_errstack_t *e =
                vd_settings_parse_value(name.c_str(), text.c_str(), &id, &value, &ignored)) {
            *error = "engine: --engine-set " + name + "=" + text + ": " + text_of(e);
            vd_settings_destroy(settings);
            return nullptr;
        }
        if (!ignored)
            vd_settings_set(settings, id, value);
    }
    if (zr_errstack_t *e = vd_settings_verify_all(settings, nullptr)) {
        *error = "engine: the --engine-set settings are refused: " + text_of(e);
        vd_settings_destroy(settings);
        return nullptr;
    }
    return settings;
}

// --engine-create: every virtual server's root holds a pool before the first client comes. A
// root that is missing is made; one that is empty or holds only what a cut-short create left
// gets a new pool; one that holds a pool is left as it is; anything else is refused, so that
// zulsim never comes up serving a directory it cannot store into.
bool create_pools(const zulsim_config_t &z, vd_config_t *config, zr_log_t *log,
                  std::string *error) {
    std::vector<std::string> done;
    for (vd_config_virtual_server_t *v = config->servers; v != nullptr; v = v->next) {
        std::string root = vd_config_server_text(v, VD_SERVER_VD_ROOT_DIR);
        const std::string id = vd_config_server_text(v, VD_SERVER_ID);
        // Virtual servers that share a root are handled once, at the first of them. Those with no
        // root, or with "*" as root or ID, are passed over.
        if (root.empty() || root == "*" || id == "*" ||
            std::find(done.begin(), done.end(), root) != done.end())
            continue;
        done.push_back(root);
        std::error_code ec;
        // Makes missing parents too and reports no error for a directory that already exists; with
        // the error code passed in, a file system failure comes back as a message instead of an
        // exception.
        std::filesystem::create_directories(root, ec);
        if (ec) {
            *error = "engine: VDRootDir \"" + root + "\" of virtual server \"" + id +
                     "\" cannot be made: " + ec.message();
            return false;
        }
        // The root is joined without a separator, so its text must end in a slash: "/pool/"
        // becomes "/pool/admin/settings.dat". This file is the sign that a pool is present.
        if (std::filesystem::exists(root + "admin/settings.dat", ec))
            continue; // a pool already
        vd_settings_t *settings = settings_for_create(z, error);
        if (settings == nullptr)
            return false;
        zr_errstack_t *e = vd_vollerand_create_pool(root.c_str(), settings, log);
        vd_settings_destroy(settings);
        if (e != nullptr) {
            *error = "engine: VDRootDir \"" + root + "\" of virtual server \"" + id +
                     "\" holds no pool and none can be made there: " + text_of(e);
            return false;
        }
        zulsim_log("engine: created a pool in %s for virtual server %s", root.c_str(), id.c_str());
    }
    return true;
}

void *engine_start(zulsim_context_t *context, std::string *error) {
    auto *s = new engine_state;
    s->context = context;
    const zulsim_config_t &z = *context->config;
    // Returns a state rather than null, because null tells of a failed start; engine_stop
    // recognises it by its missing configuration.
    if (z.engine_config.empty())
        return s; // no engine served
    // Parsed before anything else is set up, so a bad text needs no clean-up beyond the state
    // itself.
    for (const std::string &text : z.engine_faults) {
        zulsim_engine_fault_t f;
        if (!zulsim_engine_fault_parse(text, &f, error)) {
            delete s;
            return nullptr;
        }
        s->faults.push_back(f);
    }
    if (!start_libraries(error)) {
        delete s;
        return nullptr;
    }
    s->log = zr_log_create(nullptr, "zulsim engine", nullptr);
    s->log->callback = forward;
    zr_linemac_t *macros = zr_linemac_create();
    zr_errstack_t *e = vd_config_load(z.engine_config.c_str(), macros, &s->config);
    zr_linemac_destroy(macros);
    // create_pools writes its own error text and leaves no error stack, so this failure is cleaned
    // up here and not in the common block below. No listener exists yet at this point, so no
    // client can connect before the pools are there.
    if (e == nullptr && z.engine_create && !create_pools(z, s->config, s->log, error)) {
        vd_config_destroy(s->config);
        zr_log_destroy(s->log);
        delete s;
        return nullptr;
    }
    // Each step runs only if e is still null, so the first failure falls through to the single
    // clean-up below.
    if (e == nullptr)
        e = zr_listener_create(z.address.c_str(), s->config->port, ZR_LISTENER_BACKLOG,
                               &s->listener);
    if (e == nullptr && s->config->multilink_interface != nullptr) {
        zr_sml_options_t o{z.address.c_str(),
                           uint16_t(s->config->multilink_port),
                           1,
                           s->config->multilink_config != nullptr
                               ? vd_config_master_text(s->config, VD_MASTER_MULTILINK_CONFIG)
                               : nullptr,
                           vd_config_master_text(s->config, VD_MASTER_MULTILINK_INTERFACE),
                           s->log,
                           s->config->multilink_log_severity};
        e = zr_sml_create(&o, &s->sml);
    }
    if (e != nullptr) {
        *error = "engine: " + text_of(e);
        // The listener is null when loading the configuration or creating the listener failed. The
        // SML instance is the last step that can fail, so there is none to destroy here.
        if (s->listener != nullptr)
            zr_listener_close(s->listener);
        vd_config_destroy(s->config);
        zr_log_destroy(s->log);
        delete s;
        return nullptr;
    }
    s->access = vd_server_access_create(s->log);
    zulsim_log("engine server on %s port %u%s", z.address.c_str(), s->config->port,
               s->sml != nullptr
                   ? (" and SML port " + std::to_string(s->config->multilink_port)).c_str()
                   : "");
    // Started once the registry and everything else the connection threads read is in place, since
    // a client may connect at once.
    s->acceptor = std::thread([s] { accept_loop(s); });
    std::lock_guard<std::mutex> hold(running_mutex());
    running = s;
    return s;
}

} // namespace

void zulsim_engine_finish() {
    std::lock_guard<std::mutex> hold(libraries_mutex);
    // Nothing is finished unless the start succeeded, and a second call does nothing. Once the
    // state is finished, start_libraries refuses, so the engine cannot be started again in this
    // process.
    if (libraries_state != libraries::started)
        return;
    libraries_state = libraries::finished;
    // The reverse of the start: the engine library is finished while the utility library beneath
    // it is still up.
    vd_library_finalise();
    zr_library_finalise();
}

vd_handle_t *zulsim_engine_pool_for(const std::string &virtual_server_id, std::string *error) {
    // Held for the whole call, including the opening of the pool: engine_stop cannot take the
    // state away meanwhile, and two first calls for one ID cannot both take a reference.
    std::lock_guard<std::mutex> hold(running_mutex());
    engine_state *s = running;
    if (s == nullptr) {
        *error = "zulsim serves no engine (no --engine-config)";
        return nullptr;
    }
    auto it = s->held.find(virtual_server_id);
    if (it != s->held.end())
        return it->second.second;
    vd_config_virtual_server_t *server =
        vd_config_find_virtual_server(s->config, virtual_server_id.c_str());
    if (server == nullptr) {
        *error = "the engine configuration has no virtual server \"" + virtual_server_id + "\"";
        return nullptr;
    }
    vd_handle_t *handle = nullptr;
    if (zr_errstack_t *e = vd_server_access_open_reference(s->access, nullptr, server, &handle)) {
        *error = text_of(e);
        return nullptr;
    }
    // Recorded after a successful open, so a failed one leaves no entry and the next call tries
    // again. The server is kept beside the handle because engine_stop releases the reference by
    // server.
    s->held[virtual_server_id] = {server, handle};
    return handle;
}

const zulsim_module_t zulsim_engine_module = {"engine server", engine_start, engine_stop};
