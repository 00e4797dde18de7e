// The LSU family of bodies: lists, labels, properties in the version-9 and version-11 forms, and
// the replication partners of an LSU.
#include "lib/stspiKorvane/pgnlsu.h"

#include "lib/stspiKorvane/pgnconvert.h"
#include "lib/stspiKorvane/pgnlist.h"
#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/util.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Turns the host's calls about LSUs into requests over the server handle's ssh_connection and
// copies the replies into the host's records. Each public function fetches the host context,
// refuses to go on before pgn_initialized() holds, and then brackets its work with an ENTER and an
// EXIT line. A walk over LSUs spans several calls: opening yields a list object holding the
// appliance's handle, each listing call sends that handle for one name, and closing gives it up.
// The replication walk does the same open, list and close inside a single call. Nothing is kept
// here between calls; the state lives in the list and server handles.
constexpr size_t LABEL_MAX = 63;

// The share of used bytes in the properties line; an LSU without capacity shows 0.
int used_percent(uint64_t used, uint64_t capacity) {
    // Guards the division below: a floating-point division by zero gives an infinity or NaN, and
    // converting either to int is undefined.
    if (capacity == 0)
        return 0;
    // Going through double before multiplying keeps used * 100 from wrapping in 64 bits for very
    // large byte counts. The cast cuts the fraction off: 2 of 3 bytes shows 66, and 999 of 1000
    // shows 99, not 100.
    return static_cast<int>(static_cast<double>(used) * 100 / static_cast<double>(capacity));
}

// Copies the LSU name into the caller's buffer before testing the server handle, so the caller can
// name the LSU in its EXIT line even when the handle is refused. The caller may use
// lsu->sh->ssh_connection only after STS_OK.
sts_t prop_prelude(const char *body, const stspi_lsu_t *lsu, const stspi_host_context_t *ctx,
                   char (&lsu_text)[1024]) {
    pgn_copy_field(lsu_text, lsu->lsu_name);
    pgn_log_debug(ctx, "ENTER %s: lsu=%s, sh=%p\n", body, lsu_text, static_cast<void *>(lsu->sh));
    return pgn_server_usable(lsu->sh, ctx);
}

// Hands rc back unchanged so that a caller can log and return in one statement. The source
// position in the line is the one in this helper, so body is what tells the calls apart.
sts_t lsu_exit(const char *body, const stspi_host_context_t *ctx, sts_t rc, const char *lsu,
               const void *sh) {
    pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, ctx, "EXIT %s: (%s:%d) lsu=%s, sh=%p\n",
                  body, getStsErrStr(rc), rc, lsu, sh);
    return rc;
}

} // namespace

// The caller gets a list object through out and passes it to pgn_list_lsu and pgn_close_lsu_list.
// When the plugin is not initialized, the call returns before out is written; past that point out
// starts as null.
sts_t pgn_open_lsu_list(pgn_server_handle_t *sh, const stspi_lsu_def_t *def,
                        pgn_lsu_list_handle_t **out) {
    const stspi_host_context_t *ctx = pgn_server_host_context(sh);
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_open_lsu_list", ctx);
    pgn_log_debug(ctx, "ENTER %s: sh=%p, lsudef=%p\n", "pgn_open_lsu_list", static_cast<void *>(sh),
                  static_cast<const void *>(def));
    *out = nullptr;
    // Captures by reference, so each way out below logs the same arguments with its own result and
    // list pointer.
    auto list_exit = [&](sts_t r, pgn_lsu_list_handle_t *list) {
        pgn_log_write(pgn_exit_kind(r), __FILE__, __LINE__, ctx,
                      "EXIT %s: (%s:%d) sh=%p, lsudef=%p, lsu_list_handle=%p\n",
                      "pgn_open_lsu_list", getStsErrStr(r), r, static_cast<void *>(sh),
                      static_cast<const void *>(def), static_cast<void *>(list));
        return r;
    };
    // Allocated before anything is sent: if memory is short, no list is open at the appliance that
    // would then have to be closed. The nothrow form turns the shortage into STS_ERR_NOMEM instead
    // of an exception leaving this call.
    auto *list = new (std::nothrow) pgn_lsu_list_handle_t{};
    if (!list) {
        pgn_log_error(ctx, "Memory Allocation for LSU handle failed\n");
        return list_exit(STS_ERR_NOMEM, nullptr);
    }
    ost_open_lsu_list_request_t req{};
    // The definition inside the request is allocated even when the host passed no filter, so the
    // single free after the request fits both cases.
    if (ost_lsu_def_alloc(&req.def) != 0) {
        delete list;
        pgn_log_error(ctx, "Can't allocate lsu def.\n");
        return list_exit(STS_ERR_NOMEM, nullptr);
    }
    if (def) {
        // The conversion takes a pointer to a non-const record, so it works on a copy and the
        // host's const definition is left alone. The host's side is the second argument and the
        // message's the third, in both directions.
        stspi_lsu_def_t copy = *def;
        pgn_convert_lsu_def(PGN_TO_MSG, &copy, &req.def);
        req.all_lsus = 0;
    } else {
        req.all_lsus = 1;
    }
    pgn_log_debug(ctx, "Send ost_open_lsu_list_request with all_lsus=%d\n", int(req.all_lsus));
    void *body = nullptr;
    sts_t sts = pgn_request(sh->ssh_connection, ctx, OST_OPEN_LSU_LIST, &req, &body,
                            "Message Send(OST_OPEN_LSU_LIST) Failed:%s\n",
                            "Reply for OST_OPEN_LSU_LIST is NULL\n");
    // Freed before the result is looked at, so success and failure share one release.
    ost_lsu_def_free(&req.def);
    if (sts == STS_OK)
        pgn_log_debug(
            ctx, "lsulistreply->lsulist_handle=%llx\n",
            static_cast<unsigned long long>(static_cast<ost_handle_reply_t *>(body)->handle));
    // Takes the result, the reply and the new list together, on failure as well as on success.
    // From here on this function no longer touches list and reports whatever out holds.
    sts = pgn_list_adopt(sts, sh, body, list, out);
    return list_exit(sts, *out);
}

// The list must not be null, since its server is read before any check.
sts_t pgn_close_lsu_list(pgn_lsu_list_handle_t *list) {
    const stspi_host_context_t *ctx = pgn_server_host_context(list->server);
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_close_lsu_list", ctx);
    pgn_log_debug(ctx, "ENTER %s: lsuListHandle=%p, sh=%p\n", "pgn_close_lsu_list",
                  static_cast<void *>(list), static_cast<void *>(list->server));
    ost_handle_t req{list->list_handle};
    void *body = nullptr;
    sts_t sts = pgn_request(list->server->ssh_connection, ctx, OST_CLOSE_LSU_LIST, &req, &body,
                            "Message(OST_CLOSE_LSU_LIST) Send Failed: %s\n",
                            "Reply for OST_CLOSE_LSU_LIST is NULL\n", "LSU List Reply 0x%08X",
                            PGN_LINE_WORD);
    // Gets the list whatever the appliance answered. The context was fetched at the top, so the
    // EXIT line needs nothing from the list after this step.
    pgn_list_release(sts, list);
    pgn_log_write(pgn_exit_kind(sts), __FILE__, __LINE__, ctx, "EXIT %s: (%s:%d) \n",
                  "pgn_close_lsu_list", getStsErrStr(sts), sts);
    return sts;
}

// One call fetches one name; the host repeats it until a result other than STS_OK. The buffer is
// written only on success and must hold 1024 bytes.
sts_t pgn_list_lsu(pgn_lsu_list_handle_t *list, char *lsu_name) {
    const stspi_host_context_t *ctx = pgn_server_host_context(list->server);
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_list_lsu", ctx);
    pgn_log_debug(ctx, "ENTER %s: lsuListHandle=%p, sh=%p\n", "pgn_list_lsu",
                  static_cast<void *>(list), static_cast<void *>(list->server));
    ost_handle_t req{list->list_handle};
    void *body = nullptr;
    sts_t sts = STS_OK;
    // Sent directly rather than through pgn_request, so that the three outcomes stay apart here: a
    // failed send, a reply without a body, and a reply carrying a status of its own.
    int rc = ostSendRequest(list->server->ssh_connection, OST_LIST_LSU, &req, &body);
    if (rc != OST_OK) {
        sts = reqErrToStsErr(rc);
        pgn_log_error(ctx, "Message(OST_LIST_LSU) Send Failed:%s\n", getOstErrStr(rc));
        // Only sts, from reqErrToStsErr, is returned; the ostServerErrortoStsErr value is worked
        // out for the log line alone.
        pgn_log_error(ctx, "Received error(%x) from server, OST2STS=%x, returning %x to NBU\n",
                      unsigned(rc), unsigned(ostServerErrortoStsErr(rc)), unsigned(sts));
    } else if (!body) {
        // Only the appliance's end-of-list answer ends the walk: a reply without a body says
        // nothing of the LSUs still to come.
        pgn_log_error(ctx, "Reply for OST_LIST_LSU is NULL\n");
        sts = STS_ERR_SOCKET;
    } else if (auto *reply = static_cast<ost_lsu_info_reply_t *>(body); reply->status != 0) {
        // No ERROR line is written on this path. The EXIT line follows pgn_exit_kind, so a walk
        // that ends with STS_ERR_NO_MORE leaves just a DEBUG line.
        sts = ostServerErrortoStsErr(reply->status);
    } else {
        pgn_copy_text(lsu_name, 1024, reply->info.def.name);
    }
    // Prints an empty name unless the call succeeded, because otherwise this call has put nothing
    // into the host's buffer.
    pgn_log_write(pgn_exit_kind(sts), __FILE__, __LINE__, ctx,
                  "EXIT %s: (%s:%d) lsuListHandle=%p, lsuName=%s, sh=%p\n", "pgn_list_lsu",
                  getStsErrStr(sts), sts, static_cast<void *>(list), sts == STS_OK ? lsu_name : "",
                  static_cast<void *>(list->server));
    return sts;
}

sts_t pgn_label_lsu(const stspi_lsu_t *lsu, const char *label) {
    const stspi_host_context_t *ctx = pgn_server_host_context(lsu->sh);
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_label_lsu", ctx);
    char lsu_text[1024];
    pgn_copy_field(lsu_text, lsu->lsu_name);
    pgn_log_debug(ctx, "ENTER %s: lsu=%s, lsu_label=%s\n", "pgn_label_lsu", lsu_text, label);
    sts_t sts = STS_OK;
    // The handle is tested before its connection; the short-circuit keeps a null handle from being
    // followed.
    if (!lsu->sh || !lsu->sh->ssh_connection) {
        pgn_log_error(ctx, "Server handle is Null\n");
        sts = STS_ERR_INVALID_ARG;
    } else {
        char label_text[LABEL_MAX + 1];
        // Cuts the label to LABEL_MAX characters without an error: of a 70-character label the
        // first 63 are sent, plus the terminator. The ENTER line above still shows the label in
        // full.
        snprintf(label_text, sizeof label_text, "%s", label);
        ost_label_lsu_request_t req{lsu_text, label_text};
        void *body = nullptr;
        sts = pgn_request(lsu->sh->ssh_connection, ctx, OST_LABEL_LSU, &req, &body,
                          "Message Sending Failed:%s\n", "Reply for OST_LABEL_LSU is NULL\n");
    }
    pgn_log_write(pgn_exit_kind(sts), __FILE__, __LINE__, ctx, "EXIT %s: (%s:%d) \n",
                  "pgn_label_lsu", getStsErrStr(sts), sts);
    return sts;
}

namespace {

// Both property forms: the message, its texts and how its reply fills the host's record.
template <typename Reply, typename Prop>
sts_t get_lsu_prop(const char *body, uint32_t message, const char *send_failed, bool v11,
                   const stspi_lsu_t *lsu, Prop *prop, void (*fill_def)(Prop *, const Reply *)) {
    // Reply is named by the caller and Prop is deduced from prop, so a fill_def for another pair
    // of records does not compile. The v11 flag chooses only the wording of a log line.
    const stspi_host_context_t *ctx = pgn_server_host_context(lsu->sh);
    if (!pgn_initialized())
        return pgn_not_initialized(body, ctx);
    char lsu_text[1024];
    sts_t sts = prop_prelude(body, lsu, ctx, lsu_text);
    // Must come before the request, which follows lsu->sh to its connection.
    if (sts != STS_OK)
        return lsu_exit(body, ctx, sts, lsu_text, lsu->sh);
    pgn_log_debug(ctx, v11 ? "Get props for lsu v11 (%s)\n" : "Get props for lsu (%s)\n", lsu_text);
    ost_name_t req{lsu_text};
    void *reply_body = nullptr;
    sts = pgn_request(lsu->sh->ssh_connection, ctx, message, &req, &reply_body, send_failed,
                      "Reply with LSU properties is NULL\n");
    // The host's record is filled only after a successful reply; on failure it keeps what it held
    // before the call.
    if (sts == STS_OK) {
        auto *reply = static_cast<Reply *>(reply_body);
        // The bound is the size of the field in whichever record form Prop is, so both forms use
        // this one copy.
        pgn_copy_text(prop->server_name, sizeof prop->server_name, reply->info.server_name);
        prop->capacity = reply->info.capacity;
        prop->value2 = reply->info.value2;
        prop->used = reply->info.used;
        prop->value4 = reply->info.value4;
        prop->value5 = reply->info.value5;
        fill_def(prop, reply);
        pgn_log_debug(ctx, "LSU (%s/%s) Capacity: %lld, Used: %lld (%d%%)\n", prop->server_name,
                      lsu_text, static_cast<long long>(prop->capacity),
                      static_cast<long long>(prop->used), used_percent(prop->used, prop->capacity));
    }
    return lsu_exit(body, ctx, sts, lsu_text, lsu->sh);
}

void fill_def_v9(stspi_lsu_prop_t *prop, const ost_lsu_info_reply_t *reply) {
    // The reply is const while the converter takes a non-const pointer, hence the local copy.
    ost_lsu_def_t def = reply->info.def;
    pgn_convert_lsu_def(PGN_FROM_MSG, &prop->def, &def);
}

void fill_def_v11(stspi_lsu_prop_v11_t *prop, const ost_lsu_info_v11_reply_t *reply) {
    // The version words keep what the host put there.
    pgn_lsu_def_v11_from_msg(&prop->def, &reply->info.def);
}

} // namespace

sts_t pgn_get_lsu_prop_byname(const stspi_lsu_t *lsu, stspi_lsu_prop_t *prop) {
    return get_lsu_prop<ost_lsu_info_reply_t>("pgn_get_lsu_prop_byname", OST_GET_LSU_PROP_BYNAME,
                                              "Message(OST_GET_LSU_PROP_BYNAME) send failed:%s\n",
                                              false, lsu, prop, fill_def_v9);
}

sts_t pgn_get_lsu_prop_byname_v11(const stspi_lsu_t *lsu, stspi_lsu_prop_v11_t *prop) {
    return get_lsu_prop<ost_lsu_info_v11_reply_t>(
        "pgn_get_lsu_prop_byname_v11", OST_GET_LSU_PROP_BYNAME_V11,
        "Message(OST_GET_LSU_PROP_BYNAME_V11) send failed:%s\n", true, lsu, prop, fill_def_v11);
}

// Checks its arguments, opens a walk at the appliance, sorts the entries by type into the two
// arrays, and closes the walk. The result is a status only; how many entries were stored is not
// passed back.
sts_t pgn_get_lsu_replication_prop_v11(const stspi_lsu_t *lsu, uint32_t count_a,
                                       stspi_lsu_repl_prop_t *entries_a, uint32_t count_b,
                                       stspi_lsu_repl_prop_t *entries_b) {
    const char *body = "pgn_get_lsu_replication_prop_v11";
    const stspi_host_context_t *ctx = pgn_server_host_context(lsu->sh);
    if (!pgn_initialized())
        return pgn_not_initialized(body, ctx);
    char lsu_text[1024];
    pgn_copy_field(lsu_text, lsu->lsu_name);
    pgn_log_debug(ctx, "ENTER %s: lsu=%s, sh=%p\n", body, lsu_text, static_cast<void *>(lsu->sh));
    // An array the host did not pass holds nothing, whatever its count says.
    if (!entries_a)
        count_a = 0;
    // With the counts set to 0, a null array is also safe from being indexed: an entry of its type
    // finds no room and ends the walk before a slot is computed. If both counts come to 0, the
    // call is refused below.
    if (!entries_b)
        count_b = 0;
    if (!lsu->sh) {
        pgn_log_error(ctx, "Server handle is Null\n");
        return lsu_exit(body, ctx, STS_ERR_INVALID_ARG, lsu_text, lsu->sh);
    }
    if (count_a == 0 && count_b == 0) {
        pgn_log_error(ctx, "invalid target and/or source argument\n");
        return lsu_exit(body, ctx, STS_ERR_INVALID_ARG, lsu_text, lsu->sh);
    }
    if (!lsu->sh->ssh_connection) {
        pgn_log_error(ctx, "Server Handle has no Connection object\n");
        return lsu_exit(body, ctx, STS_ERR_INVALID_ARG, lsu_text, lsu->sh);
    }
    ost_connection_t *conn = lsu->sh->ssh_connection;
    pgn_log_debug(ctx, "Open replication props for lsu (%s)\n", lsu_text);
    // The appliance is told the adjusted counts, so an array the host did not pass is announced as
    // 0 entries.
    ost_repl_prop_open_request_t open{lsu_text, static_cast<int32_t>(count_a),
                                      static_cast<int32_t>(count_b)};
    void *reply_body = nullptr;
    sts_t sts = pgn_request(conn, ctx, OST_LSU_REPL_PROP_OPEN_V11, &open, &reply_body,
                            "Message(OST_LSU_REPL_PROP_OPEN_V11) send failed:%s\n",
                            "Open reply with LSU replication props is NULL\n");
    if (sts != STS_OK)
        return lsu_exit(body, ctx, sts, lsu_text, lsu->sh);
    // Copied out now because reply_body is reused by each later request, while the handle is
    // needed until the close.
    const uint64_t list_handle = static_cast<ost_handle_reply_t *>(reply_body)->handle;

    uint32_t used_a = 0, used_b = 0;
    // Every way out of this loop is a break, never a return, so the close request after it is sent
    // however the walk ends.
    for (;;) {
        pgn_log_debug(ctx, "List replication props for lsu (%s:%d)\n", lsu_text,
                      int(used_a + used_b));
        ost_handle_t next{list_handle};
        sts = pgn_request(conn, ctx, OST_LSU_REPL_PROP_LIST_V11, &next, &reply_body,
                          "Message(OST_LSU_REPL_PROP_LIST_V11) send failed:%s\n",
                          "List reply with LSU replication props is NULL\n");
        // This test has to precede the general one below, which would otherwise report a completed
        // walk as STS_ERR_NO_MORE. Without a reply body, that code is not taken as the end and
        // becomes the result of the walk.
        if (sts == STS_ERR_NO_MORE && reply_body) {
            sts = STS_OK; // the end of the list
            break;
        }
        if (sts != STS_OK)
            break;
        auto *entry = static_cast<ost_repl_prop_list_reply_t *>(reply_body);
        const int32_t type = entry->prop.type;
        if (type != 1 && type != 2) {
            pgn_log_error(ctx,
                          "List reply with LSU replication props contains unexpected type: %d\n",
                          int(type));
            sts = STS_ERR_SOFTWARE;
            break;
        }
        // A reference, so the increment at the end of the pass advances the counter of the right
        // array. With count_a 2 and count_b 1, types 1, 2, 1 fill entries_a[0], entries_b[0] and
        // entries_a[1]; another type 1 then finds used 2 against room 2 and stops the walk.
        uint32_t &used = type == 1 ? used_a : used_b;
        const uint32_t room = type == 1 ? count_a : count_b;
        if (used >= room) {
            // The host's array is full: the entries that fit are kept, and the host learns that
            // the appliance lists more than it made room for.
            pgn_log_error(ctx,
                          "List reply with LSU replication props has more type %d entries than "
                          "the %u the host's array holds\n",
                          int(type), unsigned(room));
            sts = STS_ERR_INVALID_ARG;
            break;
        }
        stspi_lsu_repl_prop_t *slot = (type == 1 ? entries_a : entries_b) + used;
        pgn_repl_prop_from_msg(slot, &entry->prop);
        // Works on the name in the host's slot, so it has to follow the conversion that puts the
        // name there.
        pgn_qualify_server_name(slot->server_name);
        used++;
    }

    pgn_log_debug(ctx, "Close replication props for lsu (%s)\n", lsu_text);
    ost_handle_t close{list_handle};
    sts_t closed = pgn_request(conn, ctx, OST_LSU_REPL_PROP_CLOSE_V11, &close, &reply_body,
                               "Message(OST_LSU_REPL_PROP_CLOSE_V11) send failed:%s\n",
                               "Close reply with LSU replication props is NULL\n");
    // A failed close replaces the walk's own result, even an error; a successful close leaves that
    // result standing. Entries already stored stay in the host's arrays either way.
    if (closed != STS_OK)
        sts = closed;
    return lsu_exit(body, ctx, sts, lsu_text, lsu->sh);
}
