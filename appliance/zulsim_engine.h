// The engine server as one of zulsim's listener modules: with --engine-config FILE it serves
// the engine's session protocol on the appliance's address at the configuration's Port (1062),
// and SML strands at its MultiLinkPort (1063) when the configuration names multi-link
// interfaces. One thread per connection runs the greeting and then the dispatcher, which keeps
// the set-up order and hands each transaction to its server half.
#pragma once

#include "appliance/zulsim.h"

#include <cstdint>
#include <string>

struct transact_t;
struct vd_handle_t;
struct zr_log_t;

extern const zulsim_module_t zulsim_engine_module;

// One --engine-fault text: NAME:ACTION[,ACTION]... for the transaction NAME, with the actions
// drop (close the connection instead of serving it), delay=MS (wait, then serve), garbage
// (answer bytes that are no parcels, then close) and number (answer with a transaction number
// one past the exchange's).
struct zulsim_engine_fault_t {
    std::string name;
    bool drop = false;
    uint32_t delay_ms = 0;
    bool garbage = false;
    bool wrong_number = false;
};
bool zulsim_engine_fault_parse(const std::string &text, zulsim_engine_fault_t *fault,
                               std::string *error);

// The seam for the data transactions the engine issues will add (StreamBLOB, StoreVNP, ...):
// a server half that the dispatcher runs for a name once the client has authenticated and, for
// those that need one, selected its virtual server. It answers what the server halves answer:
// 0 to go on, 1 or 2 to drop the connection.
struct zulsim_engine_connection_t;
using zulsim_engine_transaction_t = int (*)(zulsim_engine_connection_t *connection,
                                            transact_t *transaction, zr_log_t *log);
// Before zulsim starts its modules; a name registered twice keeps the later half.
void zulsim_engine_register_transaction(const char *name, zulsim_engine_transaction_t half);

// At zulsim's exit, after every module has stopped: the libraries the engine server started are
// finished, so that nothing they hold is left behind.
void zulsim_engine_finish();

// The pool of the virtual server with this ID, for zulsim's other modules: opened through the
// engine server's access registry at the first call (one reference taken, so that no client's
// Close shuts it), the same handle on later calls and for every virtual server that shares its
// root, held until zulsim stops. Null, with the reason in error, when zulsim serves no engine,
// the ID names no virtual server or the pool does not open. Thread-safe; the caller makes its
// own session handles on it and must not close it.
vd_handle_t *zulsim_engine_pool_for(const std::string &virtual_server_id, std::string *error);
