// The appliance's answers to the LSU messages: lists, properties and labels of the LSUs of the
// storage server opened on the connection.
#include "appliance/ost_server.h"

#include "appliance/zulsim_store.h"
#include "transport/ost_records.h"

#include <mutex>

namespace {

// The LSU of the connection's server, or null (with the connection's error text and status).
const zulsim_lsu_t *find_lsu(zulsim_ost_conn_t *c, const std::string &name, int32_t *status) {
    // Callers hold the store's lock: the map is read here without taking it, and the pointer
    // returned leads into that map.
    auto &servers = c->context->store->servers;
    auto s = servers.find(c->server);
    // An empty name means nothing is open on the connection. A name opened earlier that the store
    // no longer has gets the same answer.
    if (c->server.empty() || s == servers.end()) {
        c->last_error = "no storage server is open";
        *status = zulsim_status(STS_ERR_NO_DEVICE);
        return nullptr;
    }
    auto l = s->second.lsus.find(name);
    if (l == s->second.lsus.end()) {
        c->last_error = "no LSU named " + name + " on " + c->server;
        *status = zulsim_status(STS_ERR_NOT_FOUND);
        return nullptr;
    }
    *status = 0;
    return &l->second;
}

void fill_def(const zulsim_lsu_t &lsu, ost_lsu_def_t *def) {
    zulsim_set_text(&def->name, lsu.name);
    zulsim_set_text(&def->short_text, lsu.label);
}

// A template because the two property replies carry different info records. The definition is
// filled separately, since the version 11 record nests it one level deeper.
template <typename Info> void fill_info(zulsim_ost_conn_t *c, const zulsim_lsu_t &lsu, Info *info) {
    zulsim_set_text(&info->server_name, c->server);
    info->capacity = lsu.capacity;
    info->used = lsu.used;
}

} // namespace

void zulsim_serve_open_lsu_list(zulsim_ost_conn_t *c, ost_open_lsu_list_request_t *req,
                                ost_handle_reply_t *rep) {
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    auto &servers = c->context->store->servers;
    auto s = servers.find(c->server);
    if (c->server.empty() || s == servers.end()) {
        c->last_error = "no storage server is open";
        rep->status = zulsim_status(STS_ERR_NO_DEVICE);
        return;
    }
    zulsim_ost_list_t list;
    // A missing name counts as an empty one, and an empty one selects every LSU. With LSUs A and
    // B, "" lists both, "B" lists B alone, and "C" still succeeds with an empty list, whose first
    // read answers STS_ERR_NO_MORE.
    std::string want = req->def.name ? req->def.name : "";
    for (const auto &[name, lsu] : s->second.lsus)
        if (req->all_lsus || want.empty() || name == want)
            list.names.push_back(name);
    rep->handle = c->next_handle++;
    // Only names are kept, so the list fixes which LSUs are reported, while their sizes and labels
    // are read when each entry is asked for.
    c->lists[rep->handle] = list;
    rep->status = 0;
}

void zulsim_serve_list_lsu(zulsim_ost_conn_t *c, ost_handle_t *req, ost_lsu_info_reply_t *rep) {
    auto it = c->lists.find(req->handle);
    if (it == c->lists.end()) {
        c->last_error = "no such LSU list";
        rep->status = zulsim_status(STS_ERR_INVALID_ARG);
        return;
    }
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    // A reference, not a copy: the position advanced below must still be there at the next call,
    // which answers the following LSU.
    auto &list = it->second;
    // An LSU removed since the list was opened is passed over.
    while (list.next < list.names.size()) {
        int32_t status = 0;
        // The position moves on before the result is known, so a vanished LSU cannot stall the
        // loop. The local status keeps its lookup failure out of the reply.
        const zulsim_lsu_t *lsu = find_lsu(c, list.names[list.next++], &status);
        if (lsu) {
            fill_info(c, *lsu, &rep->info);
            fill_def(*lsu, &rep->info.def);
            rep->status = 0;
            return;
        }
    }
    rep->status = zulsim_status(STS_ERR_NO_MORE);
}

void zulsim_serve_close_list(zulsim_ost_conn_t *c, ost_handle_t *req, ost_status_t *rep) {
    // The number of erased entries decides the status, so closing the same handle twice answers
    // STS_ERR_INVALID_ARG the second time.
    rep->status = c->lists.erase(req->handle) ? 0 : zulsim_status(STS_ERR_INVALID_ARG);
}

void zulsim_serve_lsu_prop(zulsim_ost_conn_t *c, ost_name_t *req, ost_lsu_info_reply_t *rep) {
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    // The lookup sets the reply's status in both cases, 0 included, so nothing is left to do when
    // it fails.
    if (const zulsim_lsu_t *lsu = find_lsu(c, req->name, &rep->status)) {
        fill_info(c, *lsu, &rep->info);
        fill_def(*lsu, &rep->info.def);
    }
}

void zulsim_serve_lsu_prop_v11(zulsim_ost_conn_t *c, ost_name_t *req,
                               ost_lsu_info_v11_reply_t *rep) {
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    if (const zulsim_lsu_t *lsu = find_lsu(c, req->name, &rep->status)) {
        fill_info(c, *lsu, &rep->info);
        fill_def(*lsu, &rep->info.def.def);
    }
}

void zulsim_serve_label_lsu(zulsim_ost_conn_t *c, ost_label_lsu_request_t *req, ost_status_t *rep) {
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    // The lookup hands out a const view for the readers. The entry itself lives in the store's
    // modifiable map, and the lock is held until the change is saved or undone.
    auto *lsu = const_cast<zulsim_lsu_t *>(find_lsu(c, req->lsu_name, &rep->status));
    if (!lsu)
        return;
    // Kept so that a failed save can put memory back in step with the state file. Both happen
    // under one lock, so no other holder of it sees a label that was not written.
    std::string old = lsu->label;
    lsu->label = req->label;
    if (!zulsim_store_save(c->context->store)) {
        lsu->label = old;
        c->last_error = "cannot write the state file";
        rep->status = zulsim_status(STS_ERR_SYSCALL);
    }
}
