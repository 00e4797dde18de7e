// The VNP4 replicate client: the set-up against the target, the tag exchange, and the replicate
// loop that keeps up to the pending count of menus in flight while the blocklet server answers
// the target's blocklet requests. Menu replies come in menu order and are paired with the
// oldest menu in flight.
#include "engine/vnp/vd_vnp4_client.h"

#include "engine/blob/vd_blob_header.h"
#include "engine/session/vd_client.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/vnp/vd_replicate_request.h"
#include "engine/vnp/vd_vnp4_blocklet_server.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "engine/vnp/vd_vnp4_menu_reply.h"
#include "engine/vnp/vd_vnp4_menu_request.h"
#include "engine/vnp/vd_vnp4_tag_reply.h"
#include "engine/vnp/vd_vnp4_tag_request.h"
#include "engine/vnp/vd_vnp_misc.h"
#include "engine/vnp/vd_vnp_pool.h"
#include "utility/net/cs.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <string>

namespace {

constexpr uint32_t CODE_NOT_SUPPORTED = 7;
// The code fill_menu gives a stored list that does not match its count. vd_vnp4_replicate_with
// looks for it at the end and may turn it into CODE_TRANSIENT.
constexpr uint32_t CODE_CORRUPT = 6;
constexpr uint32_t CODE_TRANSIENT = 17;
constexpr uint32_t CODE_VERIFY = 10010;
// What the source keeps of its replication buffer for itself.
constexpr uint64_t SOURCE_BUFFER_RESERVE = 0x60000;

// The largest 64-bit value has 20 digits, so 32 characters leave room for the terminating zero.
std::string count_text(uint64_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64, n);
    return text;
}

// The state that one replicate call shares among its helpers. The pointers are borrowed from the
// caller or from the session and client, and nothing here frees them. The BLOB's length and flags
// come from the query made before the set-up. The protocol version and the two counts hold their
// final values only after set_up has succeeded, so code that writes menus must run after it.
struct replication {
    const vd_vnp_pool_t *calls;
    vd_session_handle_t *session;
    vd_statistics_t *statistics;
    transact_t *t;
    zr_log_t *log;
    zr_observe_t *observe;
    vd_replicate_request_t *request;
    const vd_blob_tag_t *source_tag;
    uint64_t tag_algorithm;
    uint32_t protocol_version = 0;
    uint32_t menu_count = VNP4_DEFAULT_MENU_COUNT;
    uint32_t pending_count = VNP4_DEFAULT_PENDING_MENUS;
    uint64_t blob_length = 0;
    uint32_t blob_flags = 0;
};

// The loop's state over one BLOB's stored blocklets.
struct replicate_context {
    // Both counters run in blocklets from 0 up to blocklet_count. offered moves when a menu is
    // filled, replied when its reply has passed the checks, so while no error has occurred their
    // difference is the number of entries in the queued menus. Each also serves as an offset:
    // offered is the next menu's first blocklet, replied the first blocklet the next reply must
    // name.
    uint64_t blocklet_count = 0;
    uint64_t replied = 0;
    uint64_t offered = 0;
    uint32_t menus_sent = 0;
    uint32_t replies_received = 0;
    bool source_flag = false;
    vd_retrieve_parsed_t *retrieve = nullptr;
    vd_vnp4_blocklet_server_t *blocklets = nullptr;
    std::deque<vd_vnp4_menu_request_t *> menus;
    vd_operation_statistics_t statistics{};

    // A BLOB without blocklets still travels as one empty finishing menu.
    bool empty_offered = false;
    bool empty_replied = false;

    // With no blocklets both counters equal the count from the start, so the comparison alone
    // would call an empty BLOB complete before its single empty menu was answered. The flag holds
    // the loop open until then.
    bool all_replied() const {
        return replied == blocklet_count && (blocklet_count != 0 || empty_replied);
    }
    bool all_offered() const {
        return offered == blocklet_count && (blocklet_count != 0 || empty_offered);
    }
};

// The request's tag belongs to the replicate request.
void destroy_menu(vd_vnp4_menu_request_t *menu) {
    menu->tag = nullptr;
    vd_vnp4_menu_request_destroy(menu);
}

// Waits until the channel holds bytes or has ended.
zr_errstack_t *wait_for(replication *r, uint16_t channel) {
    // The wait names no channel, so input that arrives may belong to another one. The arrival flag
    // is therefore ignored and this channel's state asked again after each wait.
    while (transact_channel_state(r->t, channel) == 1) {
        bool arrived = false;
        if (zr_errstack_t *e = vd_vnp4_wait_input(r->t, -1, r->log, &arrived))
            return e;
    }
    return nullptr;
}

// Asks the target whether it already has the BLOB under the source's tag. It sends one request,
// waits for one reply and sets matched only when the target reports a usable match, which lets the
// caller skip the replicate loop. A null return with matched still false means the blocklets must
// be sent. On a match the request's target tag is filled here, since no menu reply will do it.
zr_errstack_t *tag_exchange(replication *r, bool *matched) {
    *matched = false;
    vd_vnp4_tag_request_t request;
    vd_vnp4_tag_request_initialise(&request, (r->blob_flags & VD_BLOB_FLAG_POSSIBLY_CORRUPT) != 0,
                                   r->request->update_references != 0,
                                   const_cast<vd_blob_tag_t *>(r->source_tag), r->blob_length);
    zr_errstack_t *e = vd_vnp4_tag_request_write(&request, r->t, VNP4_CHANNEL_TAG);
    // The request only borrowed the source tag, which belongs to the replicate request, so the
    // pointer is cleared before the request is finalised.
    request.tag = nullptr;
    vd_vnp4_tag_request_finalise(&request);
    if (e == nullptr)
        e = transact_flush_nothrow(r->t, VNP4_CHANNEL_TAG);
    if (e == nullptr)
        e = wait_for(r, VNP4_CHANNEL_TAG);
    vd_vnp4_tag_reply_t *reply = nullptr;
    if (e == nullptr)
        e = vd_vnp4_tag_reply_read(&reply, r->t, VNP4_CHANNEL_TAG);
    if (e != nullptr)
        return e;
    const bool updates = r->request->update_references != 0;
    vd_operation_statistics_t statistics;
    vd_operation_statistics_initialise(&statistics);
    // The reply must repeat the tag that was asked about. This comes before the look at its kind,
    // so that a match reported for some other BLOB cannot end the replicate.
    if (reply->tag == nullptr || !vd_blob_tag_is_equal(reply->tag, r->source_tag)) {
        e = vd_vnp4_protocol_error("Unexpected BLOB tag.");
    } else {
        switch (reply->kind) {
        case VNP4_TAG_FAILED:
            e = reply->error != nullptr
                    ? reply->error
                    : vd_vnp4_protocol_error("Replicate tag result failed without an error.");
            // The error now belongs to this function's result. Clearing the field keeps the
            // destroy of the reply below from taking it along.
            reply->error = nullptr;
            break;
        case VNP4_TAG_MATCHED_REFERENCED:
        case VNP4_TAG_MATCHED_UNREFERENCED:
        case VNP4_TAG_MATCHED:
            if (reply->kind == VNP4_TAG_MATCHED_REFERENCED)
                vd_operation_statistics_set(&statistics, updates ? r->blob_length : 0, 0, 0);
            else if (reply->kind == VNP4_TAG_MATCHED_UNREFERENCED)
                vd_operation_statistics_set(&statistics, 0, 0, 0);
            if (r->observe != nullptr)
                vd_vnp4_observe_operation_statistics(r->observe, &statistics);
            vd_blob_tag_set(&r->request->target_tag, vd_blob_tag_get_data(r->source_tag),
                            vd_blob_tag_get_width(r->source_tag));
            // When references are updated, a match adds the full BLOB length to the sent size
            // although no menu is sent. Without the update it adds nothing.
            if (updates)
                vd_statistics_add(r->statistics, r->log, VD_STAT_REPLICATE_BLOB_DATA_SENT_SIZE,
                                  int64_t(r->blob_length));
            *matched = true;
            break;
        // A corrupt copy on the target is handled like a missing one: there is no error and
        // matched stays false, so the caller goes on to send the menus.
        case VNP4_TAG_NOT_PRESENT:
        case VNP4_TAG_MATCHED_CORRUPT:
            break;
        default:
            e = vd_vnp4_protocol_error("Invalid replicate tag result.");
        }
    }
    vd_vnp4_tag_reply_destroy(reply);
    return e;
}

// Fills a menu with the next run of parsed blocklets and moves offered past them. With 2500
// blocklets and a menu count of 1000, three calls give menus of 1000, 1000 and 500 entries that
// start at 0, 1000 and 2000. The first is marked by offered being 0 and the third by n being equal
// to remaining. On failure offered keeps its value and the menu has not been initialised with the
// entries.
zr_errstack_t *fill_menu(replication *r, replicate_context *c, vd_vnp4_menu_request_t *menu) {
    const uint64_t remaining = c->blocklet_count - c->offered;
    // Nothing remaining is an error only once everything was offered. An empty BLOB passes here
    // one time, with n as 0, and empty_offered then closes that way.
    if (remaining == 0 && c->all_offered())
        return vd_vnp4_protocol_error("Blocklets exhausted.");
    const auto n = uint32_t(std::min<uint64_t>(remaining, r->menu_count));
    zr_array_t *entries = zr_array_create(sizeof(vd_parsed_blocklet_t));
    zr_errstack_t *e =
        n != 0 ? r->calls->retrieve_parsed_next_blocklets(c->retrieve, n, entries, r->log)
               : nullptr;
    // A stored list shorter than its count is a damaged BLOB, not a reason to stop the server.
    if (n == 0)
        c->empty_offered = true;
    if (e == nullptr && zr_array_count(entries) != n)
        e = zr_errstack_create(CODE_CORRUPT, "Blob blocklet count off.");
    if (e != nullptr) {
        zr_array_destroy(entries);
        return e;
    }
    vd_vnp4_menu_request_initialise(
        menu, true, r->request->skip_compression != 0, c->offered == 0, false, n == remaining,
        r->request->compress_parameters != VD_REPLICATE_NO_COMPRESSION, c->source_flag, entries,
        c->offered, const_cast<vd_blob_tag_t *>(r->source_tag), r->blob_length);
    // This must follow the initialisation, which reads the old value both as the menu's first
    // blocklet and to tell whether it is the first menu.
    c->offered += n;
    return nullptr;
}

// Tops up the menus in flight to the pending count, so a call may send several, one or none. Menus
// join the back of the queue in the order written, which is what lets receive_reply pair each
// reply with the front.
zr_errstack_t *send_menus(replication *r, replicate_context *c) {
    zr_errstack_t *e = nullptr;
    bool sent = false;
    while (e == nullptr && c->menus.size() < r->pending_count && !c->all_offered()) {
        vd_vnp4_menu_request_t *menu = vd_vnp4_menu_request_create();
        e = fill_menu(r, c, menu);
        uint64_t data_bytes = 0;
        if (e == nullptr)
            e = vd_vnp4_menu_request_write(menu, r->protocol_version, r->t, VNP4_CHANNEL_MENU,
                                           r->log, &data_bytes);
        if (e != nullptr) {
            destroy_menu(menu);
            break;
        }
        c->menus_sent++;
        c->menus.push_back(menu);
        // The blocklet server learns of the entries before the flush below, so they are on offer
        // by the time the target can ask for blocklets of this menu.
        vd_vnp4_blocklet_server_offer(c->blocklets, menu->entries);
        sent = true;
    }
    // One flush serves the whole batch. It also runs when a later menu of the batch failed,
    // because the earlier ones are queued and their replies are expected.
    if (sent)
        e = zr_errstack_keep_first(e, transact_flush_nothrow(r->t, VNP4_CHANNEL_MENU));
    return e;
}

// Checks a reply that carries no error against the progress so far. It has to run before replied
// is advanced, since both the offset test and the test for the last reply use the old value.
zr_errstack_t *check_reply(replication *r, replicate_context *c,
                           const vd_vnp4_menu_reply_t *reply) {
    if (reply->first_blocklet != c->replied)
        return zr_errstack_create(CODE_VERIFY, "Failed to verify offset.");
    const uint32_t results = zr_array_count(reply->results);
    // With 2500 blocklets and 2000 replied, a reply with 500 results is the last one. For an empty
    // BLOB the sum matches at once, so the empty menu must have been offered as well.
    const bool last =
        c->replied + results == c->blocklet_count && (c->blocklet_count != 0 || c->empty_offered);
    if (reply->error == nullptr && (reply->final != 0 || last)) {
        // The reply that completes the BLOB names the tag the target filed it under.
        if (reply->tag == nullptr || reply->final == 0)
            return zr_errstack_create(CODE_VERIFY, "Menu blob tag NULL.");
        // With sequence tags the target's tag may differ from the source's, so only its presence
        // is required. With the other algorithms the two must be equal.
        if (r->tag_algorithm != VNP4_TAG_SEQUENCE &&
            !vd_blob_tag_is_equal(reply->tag, r->source_tag))
            return zr_errstack_create(CODE_VERIFY, "Failed to verify replicated BLOB tag.");
    }
    return nullptr;
}

// Reads one reply and settles the oldest menu with it. The reply's own error comes first, then a
// missing menu, the offset and tag checks, and the result count. Once a reply has been read, its
// menu leaves the queue whether or not the checks passed, so a failed menu does not hold up the
// pairing of later replies.
zr_errstack_t *receive_reply(replication *r, replicate_context *c) {
    vd_vnp4_menu_reply_t *reply = vd_vnp4_menu_reply_create();
    zr_errstack_t *e = vd_vnp4_menu_reply_read(reply, r->t, VNP4_CHANNEL_MENU, r->log);
    if (e != nullptr) {
        vd_vnp4_menu_reply_destroy(reply);
        return e;
    }
    c->replies_received++;
    vd_vnp4_menu_request_t *menu = c->menus.empty() ? nullptr : c->menus.front();
    const uint32_t results = zr_array_count(reply->results);
    const uint32_t entries = menu != nullptr ? zr_array_count(menu->entries) : 0;
    if (reply->error != nullptr) {
        // The error moves from the reply to the result, and the field is cleared so that
        // destroying the reply leaves it alone.
        e = reply->error;
        reply->error = nullptr;
    }
    if (menu == nullptr)
        e = zr_errstack_keep_first(e, vd_vnp4_protocol_error("Menu reply without a menu."));
    if (e == nullptr)
        e = check_reply(r, c, reply);
    if (e == nullptr && menu->first_blocklet != reply->first_blocklet)
        e = vd_vnp4_protocol_error("Failed to reconcile offset.");
    // A failed menu's reply covers the entries processed; any other covers every entry.
    if (menu != nullptr && (results > entries || (e == nullptr && results != entries)))
        e = zr_errstack_keep_first(e,
                                   vd_vnp4_protocol_error("Failed to reconcile blocklet count."));
    // Statistics are counted for a failed menu too, over the entries it got through. For 40
    // results out of 100 entries the first 40 are copied and counted; for 100 out of 100 the
    // menu's own array is used without a copy. More results than entries are left out, as the
    // range would run past the array.
    if (menu != nullptr && results <= entries) {
        zr_array_t *covered = results == entries ? nullptr
                              : results == 0     ? zr_array_create(sizeof(vd_parsed_blocklet_t))
                                                 : zr_array_copy_range(menu->entries, 0, results);
        uint64_t present = 0, wire = 0;
        vd_vnp4_count_menu_results(covered != nullptr ? covered : menu->entries, reply->results,
                                   &present, &wire);
        if (covered != nullptr)
            zr_array_destroy(covered);
        vd_statistics_add(r->statistics, r->log, VD_STAT_REPLICATE_BLOB_DATA_SENT_SIZE,
                          int64_t(wire));
        vd_statistics_add(r->statistics, r->log, VD_STAT_REPLICATE_BLOCKLETS_SENT, results);
        vd_statistics_add(r->statistics, r->log, VD_STAT_REPLICATE_BLOCKLETS_BY_HASH_SENT,
                          int64_t(present));
    }
    if (e == nullptr) {
        c->replied += results;
        if (c->blocklet_count == 0)
            c->empty_replied = true;
        if (reply->statistics.valid != 0) {
            vd_operation_statistics_copy(&c->statistics, &reply->statistics);
            if (r->observe != nullptr)
                vd_vnp4_observe_operation_statistics(r->observe, &reply->statistics);
        }
        // check_reply has already refused a completing reply without a tag, so the tag can be read
        // here. This is the tag the target reported, which under sequence tags need not be the
        // source's.
        if (c->all_replied())
            vd_blob_tag_set(&r->request->target_tag, vd_blob_tag_get_data(reply->tag),
                            vd_blob_tag_get_width(reply->tag));
    }
    if (menu != nullptr) {
        c->menus.pop_front();
        // The withdrawal reads the menu's entries, so it has to come before the menu is destroyed.
        vd_vnp4_blocklet_server_withdraw(c->blocklets, menu->entries);
        destroy_menu(menu);
    }
    vd_vnp4_menu_reply_destroy(reply);
    return e;
}

// The cancel with the error; menu replies that were on their way before the target's cancel
// reply are read and dropped.
zr_errstack_t *cancel_exchange(replication *r, zr_errstack_t *error) {
    transact_t *t = r->t;
    zr_errstack_t *e = vd_vnp4_write_cancel(t, VNP4_CHANNEL_MENU, error);
    if (e == nullptr)
        e = transact_flush_nothrow(t, VNP4_CHANNEL_MENU);
    for (uint32_t skipped = 0; e == nullptr; skipped++) {
        if ((e = wait_for(r, VNP4_CHANNEL_MENU)) != nullptr)
            break;
        // The wait ended without bytes, so the channel has closed before the cancel reply came.
        if (transact_available(t, VNP4_CHANNEL_MENU) == 0)
            return vd_vnp4_protocol_error(VNP4_TEXT_UNEXPECTED_COMMAND);
        uint32_t code = 0, length = 0;
        if ((e = vd_vnp4_read_command(t, VNP4_CHANNEL_MENU, &code, &length)) != nullptr)
            break;
        if (code == VNP4_CANCEL_REPLY)
            return length == 0 ? nullptr : vd_vnp4_protocol_error(VNP4_TEXT_INCORRECT_BYTES);
        // No more than VNP4_MAX_PENDING_MENUS replies are dropped, the most that set_up lets be in
        // flight. A peer that keeps sending them cannot hold this loop open.
        if (code != VNP4_MENU_REPLY || skipped >= VNP4_MAX_PENDING_MENUS)
            return vd_vnp4_protocol_error(VNP4_TEXT_UNEXPECTED_COMMAND);
        vd_vnp4_body_t body;
        vd_vnp4_body_begin(&body, t, VNP4_CHANNEL_MENU, length);
        e = vd_vnp4_body_bytes(&body, nullptr, length, VNP4_TEXT_INCORRECT_BYTES);
    }
    return e;
}

// Opens the stored BLOB and its blocklet server, then alternates between sending menus, serving
// blocklet requests and reading replies until every blocklet is answered or an error stops it. A
// menu that cannot be sent does not end the loop at once: the error is handed to the blocklet
// server, no further menus go out, and the loop runs on until the menus in flight are answered.
zr_errstack_t *replicate_loop(replication *r, uint64_t job_memory, uint32_t maximum_length) {
    replicate_context c;
    vd_operation_statistics_initialise(&c.statistics);
    c.source_flag = (r->blob_flags & VD_BLOB_FLAG_SKIPPED_FILTER) != 0;
    zr_errstack_t *e = r->calls->retrieve_parsed_create(
        r->session, vd_blob_tag_get_data(r->source_tag), vd_blob_tag_get_width(r->source_tag),
        r->request->compress_parameters, r->request->retrieve_option, &c.retrieve, r->log);
    if (e == nullptr)
        e = vd_vnp4_blocklet_server_create(
            r->calls, r->session, r->t, VNP4_CHANNEL_BLOCKLET, r->log, r->protocol_version,
            r->request->compress_parameters, c.retrieve, job_memory, maximum_length, &c.blocklets);
    if (e == nullptr)
        c.blocklet_count = r->calls->retrieve_parsed_get_blocklet_count(c.retrieve);
    zr_errstack_t *menu_error = nullptr;
    while (e == nullptr && !c.all_replied() && (!c.menus.empty() || menu_error == nullptr)) {
        if (menu_error == nullptr) {
            if ((menu_error = send_menus(r, &c)) != nullptr)
                vd_vnp4_blocklet_server_set_error(c.blocklets, menu_error);
        }
        // Reached with an empty queue only when sending failed, as the pending count is at least
        // 1. The loop condition then sees menu_error and ends.
        if (c.menus.empty())
            continue;
        // Waits for input only when there is no job to work on and neither channel has bytes.
        // Waiting with jobs left would hold back blocklets the target may need before it can
        // answer a menu.
        if (!vd_vnp4_blocklet_server_has_jobs(c.blocklets) &&
            transact_available(r->t, VNP4_CHANNEL_BLOCKLET) == 0 &&
            transact_available(r->t, VNP4_CHANNEL_MENU) == 0) {
            bool arrived = false;
            if ((e = vd_vnp4_wait_input(r->t, -1, r->log, &arrived)) != nullptr)
                break;
        }
        if (vd_vnp4_blocklet_server_started_jobs(c.blocklets) != 0 &&
            (e = vd_vnp4_blocklet_server_finish_job(c.blocklets)) != nullptr)
            break;
        if ((vd_vnp4_blocklet_server_unstarted_jobs(c.blocklets) != 0 ||
             transact_available(r->t, VNP4_CHANNEL_BLOCKLET) != 0) &&
            (e = vd_vnp4_blocklet_server_service(c.blocklets)) != nullptr)
            break;
        if (transact_available(r->t, VNP4_CHANNEL_MENU) != 0)
            e = receive_reply(r, &c);
    }
    e = zr_errstack_keep_first(e, menu_error);
    // A cancel needs a working transaction and makes sense only while menus are still to come;
    // once the finishing menu was offered, none is sent. A failure of the cancel itself is added
    // to the first error as a line of text, so the original code is kept.
    if (e != nullptr && !transact_failed(r->t) && c.blocklets != nullptr && !c.all_offered()) {
        if (zr_errstack_t *cancel = cancel_exchange(r, e)) {
            zr_errstack_add(e, "%s", zr_errstack_get_line(cancel, 0));
            zr_errstack_destroy(cancel);
        }
    }
    if (e == nullptr && !c.menus.empty())
        e = vd_vnp4_protocol_error("Replicate ended prematurely.");
    while (!c.menus.empty()) {
        destroy_menu(c.menus.front());
        c.menus.pop_front();
    }
    // The blocklet server was created with the retrieve handle, so it is destroyed before the
    // handle. An error from its destroy counts only if there was none before.
    e = zr_errstack_keep_first(e, vd_vnp4_blocklet_server_destroy(c.blocklets));
    if (c.retrieve != nullptr)
        r->calls->retrieve_parsed_destroy(c.retrieve);
    return e;
}

void observe_start(replication *r) {
    zr_observe_t *o = r->observe;
    zr_observation_t peer{};
    // The target's address comes from the transaction's own observations. Without them the value
    // stays as zero-initialised above.
    if (zr_observe_t *own = transact_get_observe(r->t))
        zr_observe_get(own, "Transaction Remote Address", 0, &peer);
    zr_observe_update(o, "Replication Target", peer.value, 0);
    vd_vnp_observe_value(o, "VNP4", VD_VNP_OBSERVE_VERSION);
    vd_vnp_observe_blob_tag(o, vd_blob_tag_get_data(r->source_tag),
                            vd_blob_tag_get_width(r->source_tag));
    vd_vnp_observe_value(o, count_text(r->blob_length).c_str(), VD_VNP_OBSERVE_PRE_DEDUP_SIZE);
    zr_observe_update(o, "Compressed Blocklets Enabled",
                      r->request->compress_parameters != VD_REPLICATE_NO_COMPRESSION ? "Yes" : "No",
                      0);
    zr_observe_update(o, "Update Reference Counts on Target",
                      r->request->update_references != 0 ? "Yes" : "No", 0);
    zr_observe_update(o, "Skip Compression", r->request->skip_compression != 0 ? "Yes" : "No", 0);
}

// The set-up: the configurations and the version; the counts the two pools agree on.
zr_errstack_t *set_up(replication *r, bool client_flag, const vd_settings_t *settings) {
    transact_t *t = r->t;
    zr_errstack_t *e = vd_vnp4_write_client_configuration(
        t, VNP4_CHANNEL_CONFIGURATION, client_flag ? VNP4_CLIENT_FLAG_STORE_OPTION : 0,
        VNP4_PROTOCOL_VERSION);
    if (e == nullptr)
        e = transact_send_text_nothrow(t, VNP4_CHANNEL_NAME, "VNP4Server");
    uint16_t version = 0;
    if (e == nullptr)
        e = vd_vnp4_read_server_version(t, r->log, &version);
    if (e == nullptr) {
        VD_LOG(r->log, ZR_LOG_DEBUG, "VNP4 version in use %s%u", "VNP4Server_V", version);
        if (version < VNP4_PROTOCOL_V2 || version > VNP4_PROTOCOL_VERSION)
            e = vd_vnp4_protocol_error("Incompatible VNP4 version.");
    }
    // The name channel is reset after a failed version exchange as well, unless the transaction
    // itself has failed, and the first error is kept.
    if (!transact_failed(t))
        e = zr_errstack_keep_first(e, transact_channel_reset(t, VNP4_CHANNEL_NAME));
    if (e != nullptr)
        return e;
    r->protocol_version = version;
    uint32_t pending = 0, count = 0, header = 0;
    if ((e = vd_vnp4_receive_server_configuration(t, r->log, &pending, &count, &header)) != nullptr)
        return e;
    // Neither pool's word may stop the loop: at least one menu of one blocklet is in flight.
    const auto own = [&](uint32_t id) { return uint64_t(vd_settings_get(settings, id)); };
    // The smaller of the two pools' values wins and is then held between 1 and the protocol's
    // limit. If the target says 8 and this pool 4, the result is 4; if either says 0, it is 1.
    r->pending_count = uint32_t(
        std::clamp<uint64_t>(std::min<uint64_t>(pending, own(VD_SETTING_VNP4_PENDING_MENU_COUNT)),
                             1, VNP4_MAX_PENDING_MENUS));
    r->menu_count = uint32_t(std::clamp<uint64_t>(
        std::min<uint64_t>(count, own(VD_SETTING_VNP4_MENU_COUNT)), 1, VNP4_MAX_ENTRIES));
    return nullptr;
}

} // namespace

// Runs one replicate from the checks to the final statistics. The outcome is left in the request:
// its state tells how far the call got, its error what went wrong. The order matters, as the query
// supplies the length and flags that the observations and the tag exchange use, and set_up
// supplies the version and counts for the loop. A failure before the exchange leaves the state
// untouched.
void vd_vnp4_replicate_with(const vd_vnp_pool_t *calls, vd_session_handle_t *session,
                            vd_client_t *client, vd_replicate_request_t *request, bool client_flag,
                            zr_log_t *log, zr_observe_t *observe) {
    vd_replicate_request_check(request);
    vd_vollerand_t *pool = calls->session_handle_get_vollerand(session);
    const vd_settings_t *settings = calls->vollerand_get_settings(pool);
    replication r{};
    r.calls = calls;
    r.session = session;
    r.statistics = calls->vollerand_get_statistics(pool);
    r.t = vd_client_get_transaction(client);
    r.log = log;
    r.observe = observe;
    r.request = request;
    r.source_tag = &request->source_tag;
    r.tag_algorithm = uint64_t(vd_settings_get(settings, VD_SETTING_BLOB_TAG));
    r.menu_count = VNP4_DEFAULT_MENU_COUNT;
    r.pending_count = VNP4_DEFAULT_PENDING_MENUS;
    char tag_text[VD_BLOB_TAG_TEXT_SIZE];
    vd_blob_tag_to_ascii(r.source_tag, tag_text);
    cs_t *stream = transact_get_cs(r.t);
    // The transaction may have carried traffic before this call, so the starting counts are kept
    // and handed to the transfer observation along with the stream.
    const uint64_t read0 = stream != nullptr ? cs_get_bytes_read(stream) : 0;
    const uint64_t written0 = stream != nullptr ? cs_get_bytes_written(stream) : 0;
    if (observe != nullptr)
        vd_vnp_observe_start_time(observe);

    zr_errstack_t *e = nullptr;
    uint32_t different = 0;
    if (!vd_settings_compare(settings, vd_client_get_settings(client), 1, &different)) {
        e = zr_errstack_create(CODE_NOT_SUPPORTED, "Vollerand feature is not supported.");
        zr_errstack_add(e, "VNP4 only supports same settings replicate.");
    }
    uint64_t references = 0;
    bool incomplete = false;
    if (e == nullptr)
        e = vd_vnp_query_blob_with(calls, session, log, r.source_tag, &references, &r.blob_length,
                                   &r.blob_flags, &incomplete);
    if (e == nullptr && (r.blob_flags & VD_BLOB_FLAG_POSSIBLY_CORRUPT) != 0)
        VD_LOG(log, ZR_LOG_WARNING, "Source BLOB %s is corrupt, attempting to replicate anyway.",
               tag_text);
    if (e == nullptr && observe != nullptr)
        observe_start(&r);
    if (e == nullptr)
        e = set_up(&r, client_flag, settings);
    const uint64_t buffer =
        uint64_t(vd_settings_get(settings, VD_SETTING_REPLICATE_SOURCE_BUFFER_SIZE));
    // The subtraction is unsigned, so a buffer no larger than the reserve gives 0 instead of
    // wrapping round. A buffer of 0x100000 leaves 0xA0000 for the jobs.
    const uint64_t job_memory = buffer > SOURCE_BUFFER_RESERVE ? buffer - SOURCE_BUFFER_RESERVE : 0;
    if (e == nullptr) {
        vd_statistics_add(r.statistics, log, VD_STAT_SOURCE_REPLICATE_COUNT, 1);
        request->state = VNP4_REPLICATE_STARTED;
        bool matched = false;
        // Only the two hash algorithms make the source's tag worth asking the target about. With
        // any other the exchange is skipped and the loop runs.
        if (r.tag_algorithm == VNP4_TAG_HASH || r.tag_algorithm == VNP4_TAG_HASH_OF_HASHES)
            e = tag_exchange(&r, &matched);
        if (matched && e == nullptr) {
            request->state = VNP4_REPLICATE_MATCHED;
        } else {
            // This state remains if the tag exchange failed; otherwise it gives way at once to the
            // sending state.
            request->state = VNP4_REPLICATE_NOT_MATCHED;
            if (e == nullptr) {
                request->state = VNP4_REPLICATE_SENDING;
                e = replicate_loop(
                    &r, job_memory,
                    uint32_t(vd_settings_get(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH)));
                request->state = e == nullptr ? VNP4_REPLICATE_DONE : VNP4_REPLICATE_FAILED;
            }
        }
    }
    // If the query reported the BLOB as incomplete, a corrupt result may come from that passing
    // condition, so the code becomes the transient one. Corruption found without that flag keeps
    // its code.
    if (e != nullptr && zr_errstack_get_code(e) == CODE_CORRUPT && incomplete) {
        VD_LOG(log, ZR_LOG_INFORMATION, "Transient Vollerand issues prevented replicating BLOB %s.",
               tag_text);
        zr_errstack_set_code(e, CODE_TRANSIENT);
        zr_errstack_add(e, "Transient Vollerand issues prevented replicating BLOB %s.", tag_text);
    }
    if (observe != nullptr)
        vd_vnp4_observe_transfer(observe, stream, read0, written0, r.blob_length);
    request->error = zr_errstack_keep_first(request->error, e);
}

// The same replicate with the local pool's function table. The other entry point lets a caller
// supply its own table.
void vd_vnp4_replicate(vd_session_handle_t *session, vd_client_t *client,
                       vd_replicate_request_t *request, bool client_flag, zr_log_t *log,
                       zr_observe_t *observe) {
    vd_vnp4_replicate_with(vd_vnp_pool_local(), session, client, request, client_flag, log,
                           observe);
}
