// The server half of "Dump": the type's arguments read and checked, its observation values set
// and its structure dump run through a remote dump context; the tuple and the status always go
// back. Only the multi-link report writes text: the other structures' dumps write nothing.
#include "engine/blob/vd_blob_tag.h"
#include "engine/maintenance/vd_dump.h"
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_dump.h"
#include "engine/session/vd_trans_int.h"
#include "utility/core/zr_misc.h"
#include "utility/core/zr_string.h"
#include "utility/net/zr_sml_instance.h"

#include <strings.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// What a type's handler works on.
struct dump_request {
    transact_t *t;
    vd_dump_context_t *context;
    vd_transaction_t *engine; // the session's engine transaction, or NULL
    // May be NULL; "Tag" is then refused, as it needs the session's tag width.
    vd_session_handle_t *session;
    zr_sml_t *sml;
    zr_observe_t *observe;
    // Points into the name held by vd_trans_dump_serve, so it is valid only while that call runs.
    const char *type;
};

// An argument as it arrived: at most a text's worth. The client sends the type name after its
// arguments, so they are all here once the name is.
std::string argument(const dump_request &r, uint16_t channel) {
    // A connection may have fewer channels than a type has arguments. An argument beyond the last
    // channel reads as empty, just like one that was not sent.
    if (channel >= transact_get_channel_count(r.t))
        return {};
    uint32_t n = transact_available(r.t, channel);
    if (n > VD_TRANS_TEXT_MAX)
        n = VD_TRANS_TEXT_MAX;
    std::string text(n, '\0');
    // The text is cut to what was really read, so no filler NULs stay at its end to spoil the
    // comparisons with flag words.
    text.resize(transact_read(r.t, channel, text.data(), n));
    return text;
}

// Counts arguments from 0: argument 2 is on channel 5.
std::string argument_at(const dump_request &r, uint32_t i) {
    return argument(r, uint16_t(VD_TRANS_DUMP_FIRST_ARGUMENT + i));
}

// Only the exact word gives true. The opposite word, a misspelt one and a missing argument all
// give false without an error.
bool flag(const dump_request &r, uint32_t i, const char *word) {
    return argument_at(r, i) == word;
}

// Code 8 with the conversion's reason and the line (a format with at most one "%s", the text).
zr_errstack_t *number(const dump_request &r, uint32_t i, const char *line, uint32_t *value) {
    std::string text = argument_at(r, i);
    const char *reason = zr_string_to_uint32(text.c_str(), value);
    if (reason == nullptr)
        return nullptr;
    // The conversion's reason comes first in the stack and the line naming the argument is added
    // after it.
    zr_errstack_t *e = zr_errstack_create(8, "%s", reason);
    zr_errstack_add(e, line, text.c_str());
    return e;
}

void observe(const dump_request &r, const char *description, const std::string &value) {
    if (r.observe != nullptr)
        zr_observe_update(r.observe, description, value.c_str(), 0);
}

// The array is created before the text is parsed, so *list is set even on an error and the caller
// destroys it in both cases.
zr_errstack_t *clusters(const std::string &text, zr_array_t **list) {
    *list = zr_array_create(sizeof(uint32_t));
    return vd_cluster_list_parse(*list, text.c_str());
}

// The structure dumps of every type but "MultiLink" write nothing: a routine that walks a
// structure would check the context's cancel between its items.
zr_errstack_t *nothing(const dump_request &) {
    return nullptr;
}

zr_errstack_t *blob_list(const dump_request &r) {
    std::string text = argument_at(r, 0);
    // An empty text is refused before parsing because this type has no "all clusters" meaning,
    // unlike "ClusterTable".
    if (text.empty())
        return zr_errstack_create(8, "Didn't receive any cluster number arguments.");
    zr_array_t *list = nullptr;
    zr_errstack_t *e = clusters(text, &list);
    zr_array_destroy(list);
    return e;
}

zr_errstack_t *blob_tree(const dump_request &r) {
    (void)flag(r, 0, "NODES-YES");
    return nullptr;
}

zr_errstack_t *blocklet(const dump_request &r) {
    std::string hex = argument_at(r, 0);
    vd_rope_ptr hash = vd_rope_new();
    // misc_hextobin returns NULL on success and otherwise the reason, which becomes the first line
    // of the error.
    if (const char *reason = misc_hextobin(hex.data(), uint32_t(hex.size()), hash.get())) {
        zr_errstack_t *e = zr_errstack_create(8, "%s", reason);
        zr_errstack_add(e, "Error parsing received blocklet hash.");
        return e;
    }
    uint32_t cluster = 0;
    if (zr_errstack_t *e = number(r, 1, "Error parsing received cluster number.", &cluster))
        return e;
    (void)flag(r, 2, "DumpData");
    (void)flag(r, 3, "ListMetaData");
    // Both values are recorded only after the hash and the cluster number have parsed, so a
    // refused request leaves neither behind.
    observe(r, "Cluster Number", std::to_string(cluster));
    observe(r, "Blocklet Hash", hex);
    return nullptr;
}

zr_errstack_t *all_blocklets(const dump_request &r) {
    (void)flag(r, 0, "DumpData");
    (void)flag(r, 1, "ListMetaData");
    uint32_t minimum = 0;
    // This line has a "%s", so the rejected text itself appears in the error.
    return number(r, 2, "Error parsing received received minimum reference count (%s).", &minimum);
}

zr_errstack_t *cluster(const dump_request &r) {
    uint32_t cluster = 0;
    if (zr_errstack_t *e = number(r, 0, "Error parsing received cluster number.", &cluster))
        return e;
    (void)flag(r, 1, "DumpData");
    (void)flag(r, 2, "ListMetaData");
    observe(r, "Cluster Number", std::to_string(cluster));
    return nullptr;
}

zr_errstack_t *yes_no(const dump_request &r) {
    (void)flag(r, 0, "YES");
    return nullptr;
}

zr_errstack_t *cluster_table(const dump_request &r) {
    bool entire = flag(r, 0, "DumpEntireTable");
    observe(r, "Dump Cache?", entire ? "Yes" : "No");
    std::string text = argument_at(r, 1);
    // Nothing on channel 4 means the whole table, which is what a NULL cluster list from the
    // client turns into.
    if (text.empty()) {
        observe(r, "Cluster Number", "All Clusters");
        return nullptr;
    }
    zr_array_t *list = nullptr;
    zr_errstack_t *e = clusters(text, &list);
    zr_array_destroy(list);
    // The list is recorded as the client wrote it, and only if it parsed.
    if (e == nullptr)
        observe(r, "Cluster Number", text);
    return e;
}

zr_errstack_t *index_tree(const dump_request &r) {
    (void)flag(r, 0, "DumpArray");
    (void)flag(r, 1, "DumpGraph");
    std::string text = argument_at(r, 2);
    uint32_t value = 0;
    // The conversion's own reason is dropped here in favour of a message that quotes the text, so
    // number() is not used.
    if (zr_string_to_uint32(text.c_str(), &value) != nullptr)
        return zr_errstack_create(8, "'%s' is not a valid uint32.", text.c_str());
    return nullptr;
}

zr_errstack_t *tag(const dump_request &r) {
    std::string bytes = argument_at(r, 0);
    if (r.session == nullptr)
        return zr_errstack_create(7, "Dump type %s needs a session.", r.type);
    uint32_t width = vd_session_handle_get_blob_tag_size(r.session);
    // The width must match exactly, since the tag arrives as raw bytes with no length of its own
    // beyond that of the channel's data.
    if (bytes.size() != width)
        return zr_errstack_create(8, "Tag width was %u but should be %u.", uint32_t(bytes.size()),
                                  width);
    (void)flag(r, 1, "ListMetaData");
    (void)flag(r, 2, "ClusterInfo");
    // Each byte becomes two characters and the conversion needs one more for its NUL. A 20-byte
    // tag takes a buffer of 41, which is then cut to 40 so that the NUL is not part of the text.
    std::string text(2 * bytes.size() + 1, '\0');
    vd_blob_tag_data_to_ascii(bytes.data(), uint32_t(bytes.size()), text.data());
    text.resize(2 * bytes.size());
    observe(r, "BLOB Tag", text);
    return nullptr;
}

zr_errstack_t *find_blocklet(const dump_request &r) {
    (void)argument_at(r, 0);
    return nullptr;
}

zr_errstack_t *cycle(const dump_request &r) {
    uint32_t cycle = 0;
    if (zr_errstack_t *e = number(r, 0, "Error parsing received cycle number.", &cycle))
        return e;
    (void)flag(r, 1, "ListCycleData");
    (void)flag(r, 2, "DumpCycleCache");
    observe(r, "Cycle Number", std::to_string(cycle));
    return nullptr;
}

zr_errstack_t *multilink(const dump_request &r) {
    if (r.sml == nullptr)
        return zr_errstack_create(7, "MultiLink is not enabled on this server.");
    // The report goes to the context's stream, which vd_trans_dump_serve opened on channel 0,
    // where the client collects the dump text.
    zr_sml_report(r.sml, vd_dump_context_get_stream(r.context));
    return nullptr;
}

struct dump_type {
    const char *name;
    // When false, the name must match exactly, including case.
    bool any_case;
    // Otherwise the first channel after the type's arguments, which is 3 plus their count:
    // "Blocklet" has four arguments, on channels 3 to 6, so its value is 7. It must change
    // whenever an argument is added or removed.
    uint16_t first_empty; // 0: the type takes no check
    zr_errstack_t *(*handler)(const dump_request &);
};

// Each row must agree with its requester on the client side in name, number of arguments and their
// order. A requester whose type has no row here gets the code-7 answer for an unknown type.
const dump_type TYPES[] = {
    {"BLOBList", false, 4, blob_list},
    {"BLOB-Tree-Free-List", false, 0, nothing},
    {"BLOB-Tree", false, 4, blob_tree},
    {"Blocklet", false, 7, blocklet},
    {"All-Blocklets", false, 6, all_blocklets},
    {"Cluster", false, 6, cluster},
    {"ClusterStats", true, 4, yes_no},
    {"ClusterQueue", false, 0, nothing},
    {"ClusterCache", false, 4, yes_no},
    {"ClusterCacheIndex", false, 0, nothing},
    {"ClusterTable", false, 5, cluster_table},
    {"Index-Tree", false, 6, index_tree},
    {"Tag", false, 6, tag},
    {"Find-Blocklet", false, 4, find_blocklet},
    {"Cycle", false, 6, cycle},
    {"MultiLink", false, 0, multilink},
    {"ClusterHeaderLog", false, 0, nothing},
    {"ClusterHeaderIndex", false, 0, nothing},
    {"RetrieveQueue", false, 0, nothing},
    {"WorkQueue", false, 0, nothing},
};

// Whole names are compared, so "Cluster" does not match "ClusterStats" and the order of the rows
// does not matter. The result points into the static table, or is NULL for an unknown name.
const dump_type *find_type(const std::string &name) {
    for (const dump_type &d : TYPES)
        if (d.any_case ? strcasecmp(d.name, name.c_str()) == 0 : name == d.name)
            return &d;
    return nullptr;
}

zr_errstack_t *run(const dump_request &r, const dump_type &d) {
    // Data on a channel the type does not use is refused before the handler runs. For
    // "ClusterTable", with arguments on channels 3 and 4, any byte on channels 5 to 10 gives code
    // 7. The loop also stops at the connection's last channel, as there may be fewer than 11.
    if (d.first_empty != 0) {
        uint16_t count = uint16_t(transact_get_channel_count(r.t));
        for (uint16_t c = d.first_empty; c <= VD_TRANS_DUMP_LAST_CHECKED && c < count; c++)
            if (transact_available(r.t, c) != 0)
                return zr_errstack_create(
                    7, "Dump type %s received unexpected data on channel %hu.", d.name, c);
    }
    return d.handler(r);
}

// Lets a unique_ptr own the context, so it is destroyed on every way out of vd_trans_dump_serve.
struct context_deleter {
    void operator()(vd_dump_context_t *c) const { vd_dump_context_destroy(c); }
};

} // namespace

int vd_trans_dump_serve(transact_t *t, zr_log_t *log, vd_session_handle_t *session, zr_sml_t *sml) {
    // The tuple is declared before the context, which is given its address, and so is destroyed
    // after it. Both stand outside the frame's function and outlive everything that runs in it.
    zr_diag_tuple_t tuple{};
    std::unique_ptr<vd_dump_context_t, context_deleter> context(
        vd_dump_context_create_remote(transact_get_stream(t, 0), &tuple, log, t));
    return vd_trans_server_frame(log, [&](zr_errstack_t *&held) {
        vd_transaction_t *engine = nullptr;
        if (session != nullptr && session->type == VD_SESSION_HANDLE_TYPE_LOCAL)
            engine = vd_session_handle_get_transaction(session);
        zr_observe_t *observe = transact_get_observe(t);
        transact_wait_channel(t, 0);
        transact_wait_channel(t, 1);
        std::string name(transact_available(t, 1) < VD_TRANS_TEXT_MAX ? transact_available(t, 1)
                                                                      : VD_TRANS_TEXT_MAX,
                         '\0');
        name.resize(transact_read(t, 1, name.data(), uint32_t(name.size())));
        // A name is a text: what follows a NUL is not part of it.
        name.resize(std::strlen(name.c_str()));
        // The name is recorded before it is looked up, so a request for an unknown type shows up
        // too.
        if (observe != nullptr)
            zr_observe_update(observe, "Dump Type", name.c_str(), 0);
        const dump_type *d = find_type(name);
        dump_request r{t, context.get(), engine, session, sml, observe, name.c_str()};
        // Neither an unknown type nor a failed handler returns early. The client waits for the
        // server's end of transmission and then reads a status, so each of these errors has to go
        // through the sends below.
        if (d == nullptr)
            held = zr_errstack_create(7, "Dump type \"%s\" is unknown.", name.c_str());
        else
            held = run(r, *d);
        char text[ZR_DIAG_TUPLE_TEXT_SIZE];
        // The counters go out ahead of the status and the end of transmission, even after an
        // error, because the client reads channel 3 without waiting once the server's side has
        // ended.
        vd_trans_send(t, 3, dg_tup(&tuple, text));
        // A problem in sending the status comes back separately from the dump's own error, so each
        // is logged and destroyed on its own.
        zr_errstack_t *failed = vd_trans_send_status(t, held, 1, 2);
        if (held != nullptr) {
            vd_trans_log_error(log, held);
            zr_errstack_destroy(held);
            // The frame holds this pointer by reference, so it must not be left pointing at a
            // destroyed stack.
            held = nullptr;
        }
        if (failed != nullptr) {
            vd_trans_log_error(log, failed);
            zr_errstack_destroy(failed);
        }
        transact_send_eot(t);
        transact_wait_eot(t);
        transact_complete(t);
        // A refused or failed dump also gives 0: the client has its status, and the connection can
        // go on to the next transaction.
        return 0;
    });
}

bool vd_trans_dump_poll_cancel(transact_t *t) {
    try {
        zr_except_scope scope;
        // A client that ended its side early has nothing more to send.
        if (!transact_eot_received(t))
            transact_poll(t);
        // Without data on channel 2 the answer is false at once.
        if (transact_available(t, 2) == 0)
            return false;
        char text[VD_TRANS_TEXT_MAX];
        uint32_t n = transact_available(t, 2);
        n = transact_read(t, 2, text, n < sizeof text ? n : uint32_t(sizeof text));
        // Reading takes the text off the channel, so one "Cancel" is reported by one call only and
        // the caller must remember it. Any other text is consumed as well and gives false.
        return std::string(text, n) == "Cancel";
    } catch (const zr_raise_t &raised) {
        // Only a failure of the transaction counts as a cancel; anything else raised is passed on
        // to the caller.
        if (!vd_trans_is_transaction_error(raised))
            zr_except_raise_further(raised);
        return true;
    }
}
