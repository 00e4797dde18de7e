// Event channels: open and close, the next event, a detached event's payload fragment by
// fragment, delete, and detached events posted by the host.
#include "lib/stspiKorvane/pgnevent.h"

#include "lib/stspiKorvane/pgnconvert.h"
#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/util.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Moves events between the host and the storage server over a server handle's connection. A
// channel owns the server handle opened with it and remembers the sequence number that
// pgn_get_event sends next. A detached event arrives there without its data: the host gets a
// payload length, supplies a buffer of that size, and pgn_get_event_payload fills it over as many
// requests as needed. In the other direction, pgn_add_detached_event posts one record per message
// under the id given by the first reply, and deletes the event again if a later message fails.
constexpr int32_t STATUS_NO_EVENTS = static_cast<int32_t>(0x21E0002Bu);
// pgn_get_event sets one of these bits on an event it delivers, and pgn_get_event_payload tests
// the inline bit to refuse events that have no separate payload.
constexpr uint64_t EVENT_DETACHED = 1, EVENT_INLINE = 2;
// Written into the host's event by pgn_get_event and expected back unchanged by
// pgn_get_event_payload.
constexpr uint32_t PAYLOAD_IMAGE_DUPLICATION = 1;

using unique_text = std::unique_ptr<char, decltype(&std::free)>;

// A 512-byte copy of the handle's server part for a request, or null after the failure line.
unique_text server_part_copy(const pgn_server_handle_t *sh) {
    // The deleter is free because the memory comes from malloc. Requests carry only the raw
    // pointer, so the caller has to keep the returned object alive until its last request is
    // answered. A server part longer than 511 characters is cut.
    unique_text part(static_cast<char *>(std::malloc(512)), &std::free);
    if (!part)
        pgn_log_error(sh->host_context, "Memory Allocation Failure\n");
    else
        snprintf(part.get(), 512, "%s", sh->server_part);
    return part;
}

// Logs the exit and hands rc back unchanged, so a body can leave with a single return statement.
// The file and line logged are those of this helper; the body's name tells which function ended.
sts_t exit_with_handle(const stspi_host_context_t *ctx, const char *body, sts_t rc,
                       const pgn_server_handle_t *sh) {
    pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, ctx, "EXIT %s: (%s:%d) server_handle=%p\n",
                  body, getStsErrStr(rc), rc, static_cast<const void *>(sh));
    return rc;
}

// A handle the body can talk through, or the not-usable answer.
bool usable(const pgn_server_handle_t *sh) {
    // Once this holds, a body may use sh->ssh_connection and sh->server_part without further null
    // checks on the handle.
    return sh && sh->ssh_connection;
}

} // namespace

// Accepts the server part itself or the server part followed by a delimiter. For "srv1" the names
// "srv1", "srv1:a" and "srv1_a" match, while "srv10" does not.
bool pgn_event_server_matches(const char *event_server, const char *server_part) {
    // An empty server part has to be refused here: comparing zero characters succeeds, so it would
    // match an empty event name or one that starts with a delimiter.
    if (!event_server || !server_part || !*server_part)
        return false;
    const size_t n = strlen(server_part);
    if (strncmp(event_server, server_part, n) != 0)
        return false;
    // In bounds because the first n characters matched and none of them is NUL, so event_server
    // has at least its terminator at this index.
    const char next = event_server[n];
    return next == '\0' || next == ':' || next == '_';
}

// Each failing branch sets rc and falls through to the shared exit line at the end, while success
// logs the channel and returns from its own branch. On failure *out is not written.
sts_t pgn_open_evchannel(const stspi_host_context_t *ctx, const char *server_name,
                         const stspi_credential_t *cred, uint32_t push_a, uint32_t push_b,
                         uint32_t flags, uint64_t seqno, pgn_event_channel_t **out) {
    const char *name = "pgn_open_evchannel";
    if (!pgn_initialized())
        return pgn_not_initialized(name, ctx);
    pgn_log_debug(ctx, "ENTER %s: server=%s, evseqno=%llu\n", name, server_name ? server_name : "",
                  static_cast<unsigned long long>(seqno));
    sts_t rc = STS_OK;
    // Events are only fetched by pgn_get_event, so a nonzero push argument is refused before
    // anything is allocated.
    if (push_a || push_b) {
        pgn_log_error(ctx, "Invalid parameter(s). Push events are not supported\n");
        rc = STS_ERR_NOT_SUPPORTED;
    } else if (!out) {
        rc = STS_ERR_INVALID_ARG;
    } else if (auto *channel = new (std::nothrow) pgn_event_channel_t{}; !channel) {
        pgn_log_error(ctx, "failed to allocate memory for event handle\n");
        rc = STS_ERR_NOMEM;
    } else if ((rc = pgn_open_server(ctx, server_name, cred, &channel->sh, nullptr)) != STS_OK) {
        // The channel declared in the earlier condition is still in scope in this branch. It has
        // not been counted or handed out yet, so deleting it is all the clean-up the channel
        // needs.
        delete channel;
    } else {
        channel->mode = 0;
        channel->flags = flags;
        // The host chooses where to start: the first pgn_get_event on this channel sends this
        // number.
        channel->seqno = seqno;
        pgn_copy_text(channel->server_name, sizeof channel->server_name, server_name);
        // The channel counts as an open handle, so stspi_terminate_v9 refuses the last termination
        // until pgn_close_evchannel counts it down.
        pgn_open_handle_count++;
        *out = channel;
        pgn_log_debug(ctx, "EXIT %s: (%s:%d) server=%s, sh=%p, flags=%d, mode=%d, evh_seq=%llu\n",
                      name, getStsErrStr(rc), rc, channel->server_name,
                      static_cast<void *>(channel->sh), int(channel->flags), int(channel->mode),
                      static_cast<unsigned long long>(channel->seqno));
        return rc;
    }
    pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, ctx, "EXIT %s: (%s:%d) server=%s\n", name,
                  getStsErrStr(rc), rc, server_name ? server_name : "");
    return rc;
}

sts_t pgn_close_evchannel(pgn_event_channel_t **channel_ref) {
    const char *name = "pgn_close_evchannel";
    pgn_event_channel_t *channel = channel_ref ? *channel_ref : nullptr;
    const stspi_host_context_t *ctx = channel ? pgn_server_host_context(channel->sh) : nullptr;
    if (!pgn_initialized())
        return pgn_not_initialized(name, ctx);
    if (!channel) {
        pgn_log_error(ctx, "EXIT %s: (%s:%d) \n", name, getStsErrStr(STS_ERR_INVALID_ARG),
                      STS_ERR_INVALID_ARG);
        return STS_ERR_INVALID_ARG;
    }
    pgn_log_debug(ctx, "ENTER %s: server=%s, evc_handle=%p, server_handle=%p\n", name,
                  channel->server_name, static_cast<void *>(channel),
                  static_cast<void *>(channel->sh));
    // A failed close is reported but does not keep the channel: it is deleted, the host's pointer
    // is cleared and the count goes down in either case. The host therefore cannot repeat the
    // close with the same channel.
    sts_t rc = pgn_close_server(channel->sh);
    if (rc != STS_OK)
        pgn_log_error(ctx, "failed to close server connection\n");
    delete channel;
    *channel_ref = nullptr;
    pgn_count_down(pgn_open_handle_count);
    pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, ctx, "EXIT %s: (%s:%d) \n", name,
                  getStsErrStr(rc), rc);
    return rc;
}

// Asks for one event from the channel's sequence number. The host's record and the channel stay
// unchanged until the reply has passed the status and server checks; from there on both are
// updated, even if the kind of event is then refused.
sts_t pgn_get_event(pgn_event_channel_t *channel, stspi_event_t *event) {
    const char *name = "pgn_get_event";
    pgn_server_handle_t *sh = channel ? channel->sh : nullptr;
    const stspi_host_context_t *ctx = pgn_server_host_context(sh);
    if (!pgn_initialized())
        return pgn_not_initialized(name, ctx);
    pgn_log_debug(ctx, "ENTER %s: server_handle=%p\n", name, static_cast<void *>(sh));
    // Captures by reference, so the exit line shows the values at the moment of return, including
    // the advanced sequence number after an event was received.
    auto done = [&](sts_t rc) {
        pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, ctx,
                      "EXIT %s: (%s:%d) evc_handle=%p, server_handle=%p, new_evseqno=%llu, "
                      "ev_server=%s, ev_flags=%llu\n",
                      name, getStsErrStr(rc), rc, static_cast<void *>(channel),
                      static_cast<void *>(sh),
                      static_cast<unsigned long long>(channel ? channel->seqno : 0),
                      event ? event->server_name : "",
                      static_cast<unsigned long long>(event ? event->event_flags : 0));
        return rc;
    };
    if (!usable(sh) || !event)
        return done(STS_ERR_INVALID_ARG);
    unique_text part = server_part_copy(sh);
    if (!part)
        return done(STS_ERR_NOMEM);

    ost_event_request_t request{channel->seqno, static_cast<int32_t>(channel->flags), part.get()};
    void *body = nullptr;
    sts_t rc = pgn_send_request(sh->ssh_connection, ctx, OST_GET_EVENT, &request, &body,
                                "Message(OST_GET_EVENT) Send Failed:%s\n",
                                "Reply for OST_GET_EVENT is NULL\n");
    if (rc != STS_OK) {
        pgn_log_error(ctx, "Error sending OST_GET_EVENT request. Return code %d\n", rc);
        return done(rc);
    }
    const auto *reply = static_cast<ost_get_event_reply_t *>(body);
    // An empty queue is an ordinary answer to polling, so it is logged at debug level and gets its
    // own return code instead of going through the server error mapping.
    if (reply->status == STATUS_NO_EVENTS) {
        pgn_log_debug(ctx, "No events to report \n");
        return done(STS_ERR_NO_EVENTS);
    }
    if (reply->status != 0) {
        pgn_log_error(ctx, "Ost get event returned failure %d\n", reply->status);
        return done(ostServerErrortoStsErr(reply->status));
    }
    const ost_event_t &ev = reply->event;
    // Checked before the record and the sequence number are written, so after an event for another
    // server the next call asks from the same number again.
    if (!pgn_event_server_matches(ev.server_name, sh->server_part)) {
        pgn_log_error(ctx, "Ost get event returned event for incorrect storage server %s\n",
                      ev.server_name ? ev.server_name : "");
        return done(STS_ERR_SOFTWARE);
    }
    std::memset(event, 0, sizeof *event);
    event->event_id = ev.event_id;
    event->seqno = ev.sequence;
    // Advanced before the kind of event is examined. An event refused below as unsupported
    // therefore does not hold the channel at the old number.
    channel->seqno = ev.sequence;
    // The host sees the name it opened the channel with, not the spelling the server put into the
    // event.
    pgn_copy_text(event->server_name, sizeof event->server_name, channel->server_name);

    if (ev.body.kind == OST_EVENT_DETACHED) {
        if (ev.body.payload_type == OST_EVT_SRV_INFO) {
            pgn_log_error(ctx, "Ost get event returned event OST_EVT_SRV_INFO, which is not "
                               "supported by this plugin.\n");
            return done(STS_ERR_NOT_SUPPORTED);
        }
        event->event_flags = EVENT_DETACHED;
        event->payload_type = PAYLOAD_IMAGE_DUPLICATION;
        // The host has to allocate this many bytes before it calls pgn_get_event_payload, which
        // works out the number of fragments from the same value.
        event->payload_length = ev.body.payload_length;
        event->value = static_cast<uint32_t>(ev.body.value);
        return done(STS_OK);
    }
    // Inline: the decoder admits only types 1 to 5.
    const ost_event_inline_t &in = ev.body.inline_event;
    event->event_flags = EVENT_INLINE;
    // For an inline event this field carries the type and not a length, which is why
    // pgn_get_event_payload looks at the inline flag as well as at the length.
    event->payload_length = static_cast<uint32_t>(in.type);
    pgn_copy_text(event->inline_data, sizeof event->inline_data, in.message);
    if (in.type == 1) {
        // Type 1 has a fixed layout that replaces the message copied above: text in bytes 0 to
        // 255, the low half of the value at 256, the high half at 260 and the word at 264. A value
        // of 0x0000000500000007 is stored as 7 and then 5. Clearing first keeps leftovers of the
        // message out of the gaps.
        std::memset(event->inline_data, 0, sizeof event->inline_data);
        pgn_copy_text(event->inline_data, 256, in.text);
        const uint32_t words[3] = {static_cast<uint32_t>(in.value),
                                   static_cast<uint32_t>(in.value >> 32),
                                   static_cast<uint32_t>(in.word)};
        // Copied as bytes, because a position inside a text buffer need not be aligned for 32-bit
        // stores. The words keep the machine's own byte order.
        std::memcpy(event->inline_data + 256, words, sizeof words);
        return done(STS_OK);
    }
    // Type 1 has already returned, so this catches the known types without support. Numbers
    // outside the range are answered as a software error instead.
    if (in.type >= 0 && in.type <= 5) {
        pgn_log_error(ctx,
                      "Received inline event (%d) type from server that is not supported by this "
                      "Plugin.\n",
                      in.type);
        return done(STS_ERR_NOT_SUPPORTED);
    }
    pgn_log_error(ctx, "Received unknown event payload (%d) type from server\n", in.type);
    return done(STS_ERR_SOFTWARE);
}

// The payload buffer must really have event->payload_length bytes, because every bound below is
// derived from that length. If a request fails midway, the records already stored stay in the
// buffer and only the return code tells that it is incomplete.
sts_t pgn_get_event_payload(pgn_server_handle_t *sh, stspi_event_payload_t *payload,
                            const stspi_event_t *event) {
    const char *name = "pgn_get_event_payload";
    const stspi_host_context_t *ctx = pgn_server_host_context(sh);
    if (!pgn_initialized())
        return pgn_not_initialized(name, ctx);
    pgn_log_debug(ctx, "ENTER %s: server_handle=%p\n", name, static_cast<void *>(sh));
    if (!usable(sh) || !payload || !event)
        return exit_with_handle(ctx, name, STS_ERR_INVALID_ARG, sh);
    const uint64_t length = event->payload_length;
    // The flag has to be tested as well as the length: an inline event of type 1 has 1 in
    // payload_length and would otherwise pass as a one-byte payload.
    if ((event->event_flags & EVENT_INLINE) || length == 0) {
        pgn_log_error(ctx, "Only Detached event payloads are supported by this Plugin.\n");
        return exit_with_handle(ctx, name, STS_ERR_NOT_SUPPORTED, sh);
    }
    // Clears the whole buffer before the type and minimum size are checked, so the host's earlier
    // contents are lost even when the call is then refused.
    std::memset(payload, 0, length);
    unique_text part = server_part_copy(sh);
    if (!part)
        return exit_with_handle(ctx, name, STS_ERR_NOMEM, sh);
    if (event->payload_type == OST_EVT_SRV_INFO) {
        pgn_log_error(ctx, " Server info events are not supported by this Plugin.\n");
        return exit_with_handle(ctx, name, STS_ERR_NOT_SUPPORTED, sh);
    }
    if (event->payload_type != PAYLOAD_IMAGE_DUPLICATION) {
        pgn_log_error(ctx, "unknown event payload (%d) type requested from plugin\n",
                      int(event->payload_type));
        return exit_with_handle(ctx, name, STS_ERR_INVALID_ARG, sh);
    }
    // The buffer is the host's, of the event's length: it must hold the head and one fragment,
    // and the fragment count follows from what else fits.
    if (length < PGN_EVENT_PAYLOAD_MIN) {
        pgn_log_error(ctx,
                      "Event ID (%llu). Payload length %llu cannot hold one fragment (at least "
                      "%llu bytes).\n",
                      static_cast<unsigned long long>(event->seqno),
                      static_cast<unsigned long long>(length),
                      static_cast<unsigned long long>(PGN_EVENT_PAYLOAD_MIN));
        return exit_with_handle(ctx, name, STS_ERR_INVALID_ARG, sh);
    }
    // The minimum covers the head and the first fragment, and each further whole fragment adds
    // one. A length of the minimum plus two fragments gives 3, and spare bytes short of another
    // fragment are ignored. The check above keeps the unsigned subtraction from wrapping to a huge
    // count.
    const uint64_t total = (length - PGN_EVENT_PAYLOAD_MIN) / PGN_EVENT_FRAGMENT + 1;
    // next is the zero-based index of the first fragment still wanted. At the top of each round
    // next + remaining equals total.
    uint64_t next = 0, remaining = total;
    auto *buffer = reinterpret_cast<unsigned char *>(payload);
    const uint64_t id = event->seqno;
    sts_t rc = STS_OK;
    // A reply may bring several fragments. With a total of 5 and replies of 2, 2 and 1, the
    // requests start at 0, 2 and 4, and remaining goes 5, 3, 1, 0.
    for (bool first = true; remaining > 0 && rc == STS_OK; first = false) {
        if (next > total) {
            pgn_log_error(ctx,
                          "Event ID (%llu). Start fragment number (%llu) exceeds the total "
                          "fragments (%llu)expected in the payload.\n",
                          static_cast<unsigned long long>(id),
                          static_cast<unsigned long long>(next),
                          static_cast<unsigned long long>(total));
            rc = STS_ERR_SOFTWARE;
            break;
        }
        pgn_log_info(ctx,
                     "sending OST_GET_EVENT_PAYLOAD request. Event id: %llu. Start fragment: "
                     "%llu. Fragments remaining: %llu\n",
                     static_cast<unsigned long long>(id), static_cast<unsigned long long>(next),
                     static_cast<unsigned long long>(remaining));
        // The same request record as for pgn_get_event, but here the first field is the event's
        // number and the second the starting fragment instead of the channel's flags.
        ost_event_request_t request{id, static_cast<int32_t>(next), part.get()};
        void *body = nullptr;
        rc = pgn_send_request(sh->ssh_connection, ctx, OST_GET_EVENT_PAYLOAD, &request, &body,
                              "Message(OST_GET_EVENT_PAYLOAD) Send Failed:%s\n",
                              "Reply for OST_GET_EVENT_PAYLOAD is NULL\n");
        if (rc != STS_OK) {
            pgn_log_error(ctx,
                          "Error sending OST_GET_EVENT_PAYLOAD request for Event ID (%llu). Return "
                          "code %d\n",
                          static_cast<unsigned long long>(id), rc);
            break;
        }
        const auto *reply = static_cast<ost_event_payload_reply_t *>(body);
        // Here the status is an error and not an empty queue: the host already holds this event,
        // so the server must have had it before.
        if (reply->status == STATUS_NO_EVENTS) {
            pgn_log_error(ctx,
                          "Event (%llu) got deleted. Possibly from a different channel while we "
                          "were fetching the payload!\n",
                          static_cast<unsigned long long>(id));
            rc = ostServerErrortoStsErr(reply->status);
            break;
        }
        if (reply->status != 0) {
            pgn_log_error(ctx, "Get event payload returned failure %d. Event ID (%llu)\n",
                          reply->status, static_cast<unsigned long long>(id));
            rc = ostServerErrortoStsErr(reply->status);
            break;
        }
        const ost_event_payload_t &p = reply->payload;
        // Only a payload of type 1 with the low bit of kind set is read on as image records;
        // anything else ends the call before the payload fields are used.
        if (reply->payload_type != 1 || !(p.kind & 1)) {
            pgn_log_error(ctx,
                          "Event payload type (%d) returned by server does not agree with "
                          "expected type -- OST_EVT_IMG_DUP for Event ID (%llu)\n",
                          reply->payload_type, static_cast<unsigned long long>(id));
            rc = STS_ERR_SOFTWARE;
            break;
        }
        // The text and the count in the head come from the first reply alone. They are written
        // before the total is compared, so they can be filled in even when that comparison then
        // fails.
        if (first) {
            pgn_copy_text(payload->text, sizeof payload->text, p.text);
            payload->fragment_count = p.total_fragments;
        }
        const uint64_t count = p.image_count;
        // Checked on every reply, because the room in the buffer was worked out for exactly this
        // many fragments. A server that counts differently, in either direction, ends the call.
        if (p.total_fragments != total) {
            pgn_log_error(ctx,
                          "Event ID (%llu). Total payload fragment count reported (%llu) is "
                          "different than what we expect (%llu).\n",
                          static_cast<unsigned long long>(id),
                          static_cast<unsigned long long>(p.total_fragments),
                          static_cast<unsigned long long>(total));
            rc = STS_ERR_SOFTWARE;
            break;
        }
        // Keeps the copy loop inside the buffer. With a total of 5 and next at 4, a reply with 2
        // records would end at 6 and is refused before any of them is stored.
        if (next + count > total) {
            pgn_log_error(ctx,
                          "Event ID (%llu). End fragment number (%llu) exceeds the total "
                          "fragments (%llu)expected in the payload.\n",
                          static_cast<unsigned long long>(id),
                          static_cast<unsigned long long>(next + count),
                          static_cast<unsigned long long>(total));
            rc = STS_ERR_SOFTWARE;
            break;
        }
        // A reply without fragments would have the same fragment asked for again and again.
        if (count == 0) {
            pgn_log_error(ctx,
                          "Event ID (%llu). Reply for fragment %llu carries no fragment of the "
                          "%llu expected.\n",
                          static_cast<unsigned long long>(id),
                          static_cast<unsigned long long>(next),
                          static_cast<unsigned long long>(total));
            rc = STS_ERR_SOFTWARE;
            break;
        }
        for (uint64_t k = 0; k < count; k++, next++) {
            pgn_log_debug(ctx, "Processing payload for fragment %llu\n",
                          static_cast<unsigned long long>(next + 1));
            // Fragments lie back to back after the head, so fragment 0 starts right at the head's
            // end and a fragment's place depends only on its index, not on the reply that brought
            // it.
            const uint64_t at = PGN_EVENT_PAYLOAD_HEAD + next * PGN_EVENT_FRAGMENT;
            if (at + PGN_EVENT_FRAGMENT > length) { // held by the count checks above
                rc = STS_ERR_SOFTWARE;
                break;
            }
            auto record = std::make_unique<stspi_image_info_v10_t>();
            pgn_image_info_v10_from_msg(&p.images[k], record.get());
            // The version marks and the server name are set after the conversion, so the host
            // finds version 10 and its own channel's server name whatever the message held.
            record->version = 10;
            record->def.version = 10;
            pgn_copy_text(record->server_name, sizeof record->server_name, event->server_name);
            // The finished record is copied as bytes to its place in the buffer. Its size must not
            // exceed PGN_EVENT_FRAGMENT, or it would run into the next fragment, or past the
            // buffer's end for the last one.
            std::memcpy(buffer + at, record.get(), sizeof *record);
        }
        // Reached also when the inner loop stopped early, but rc is then set and the loop
        // condition ends the rounds.
        remaining -= count;
    }
    return exit_with_handle(ctx, name, rc, sh);
}

namespace {

// OST_DELETE_EVENT of an event of the server: a complete one by its sequence number, one still
// being posted by its id.
sts_t delete_event(pgn_server_handle_t *sh, const stspi_host_context_t *ctx, char *server_part,
                   uint64_t event) {
    ost_handle_text_t request{event, server_part};
    // Starts as null so that the test below can tell a request that got no reply from one the
    // server answered with a failure; the extra line is logged only for the former.
    void *body = nullptr;
    sts_t rc = pgn_request(sh->ssh_connection, ctx, OST_DELETE_EVENT, &request, &body,
                           "Message(OST_DELETE_EVENT) Send Failed:%s\n",
                           "Reply for OST_DELETE_EVENT is NULL\n", PGN_RECEIVED_ERROR);
    if (rc != STS_OK && !body)
        pgn_log_error(ctx, "Error sending OST_DELETE_EVENT request. Return code %d\n", rc);
    return rc;
}

// A detached event whose later records failed would stay on the appliance with fewer records
// than it announced: it is deleted again, and the host gets the failure and no event id.
sts_t abandon_event(pgn_server_handle_t *sh, const stspi_host_context_t *ctx, char *server_part,
                    uint64_t id, uint64_t *event_id, sts_t failure) {
    // The outcome of the deletion changes only the log and the id, never the returned code. If the
    // deletion fails, *event_id keeps its value, so the host can still name the event left on the
    // server.
    sts_t rc = delete_event(sh, ctx, server_part, id);
    if (rc == STS_OK) {
        pgn_log_info(ctx, "Deleted the partly added event %llu.\n",
                     static_cast<unsigned long long>(id));
        *event_id = 0;
    } else {
        pgn_log_error(ctx, "Could not delete the partly added event %llu, error %d.\n",
                      static_cast<unsigned long long>(id), rc);
    }
    return failure;
}

} // namespace

sts_t pgn_delete_event(stspi_event_t *event, pgn_server_handle_t *sh) {
    const char *name = "pgn_delete_event";
    const stspi_host_context_t *ctx = pgn_server_host_context(sh);
    if (!pgn_initialized())
        return pgn_not_initialized(name, ctx);
    pgn_log_debug(ctx, "ENTER %s: server_handle=%p, evseqno=%llu\n", name, static_cast<void *>(sh),
                  static_cast<unsigned long long>(event ? event->seqno : 0));
    if (!usable(sh) || !event)
        return exit_with_handle(ctx, name, STS_ERR_INVALID_ARG, sh);
    unique_text part = server_part_copy(sh);
    if (!part)
        return exit_with_handle(ctx, name, STS_ERR_NOMEM, sh);
    // Deletes by the sequence number that pgn_get_event stored in the record, whereas
    // abandon_event uses the id from the first add reply.
    return exit_with_handle(ctx, name, delete_event(sh, ctx, part.get(), event->seqno), sh);
}

// The first message announces the number of records and brings back the event's id; the others
// follow under that id, one record each. *event_id is written only once a valid id has arrived, so
// after an earlier failure it still holds what the caller put there.
sts_t pgn_add_detached_event(const ost_event_payload_t *payload, pgn_server_handle_t *sh,
                             const int32_t *event_detail, uint64_t *event_id) {
    const char *name = "pgn_add_detached_event";
    const stspi_host_context_t *ctx = pgn_server_host_context(sh);
    if (!pgn_initialized())
        return pgn_not_initialized(name, ctx);
    pgn_log_debug(ctx, "ENTER %s: Storage server=%s\n", name, sh ? sh->server_part : "");
    if (!usable(sh))
        return exit_with_handle(ctx, name, STS_ERR_INVALID_ARG, sh);
    if (!payload) {
        pgn_log_error(ctx, "A Null payload passed while adding detached event\n");
        return exit_with_handle(ctx, name, STS_ERR_INVALID_ARG, sh);
    }
    // The detail doubles as the payload type sent with every message, and a null one stands for a
    // server info event.
    if (!event_detail) {
        pgn_log_error(ctx, "Server info events are not supported by this plugin.\n");
        return exit_with_handle(ctx, name, STS_ERR_NOT_SUPPORTED, sh);
    }
    // Every message carries one record; a description without one has nothing to send.
    const u_int records = payload->image_count;
    if (records == 0 || !payload->images || !event_id) {
        pgn_log_error(ctx, "A detached event needs at least one image record and an event id "
                           "to return.\n");
        return exit_with_handle(ctx, name, STS_ERR_INVALID_ARG, sh);
    }
    unique_text part = server_part_copy(sh);
    if (!part)
        return exit_with_handle(ctx, name, STS_ERR_NOMEM, sh);
    // A shallow copy: its pointers still refer to the host's data, and only the count and the
    // image pointer are changed, so the host's payload is not modified.
    ost_event_payload_t one = *payload;
    one.image_count = 1;
    one.images = payload->images;

    ost_add_event_request_t add{};
    add.server_name = part.get();
    add.total_fragments = static_cast<int32_t>(records);
    add.payload_type = *event_detail;
    add.payload = one;
    // Tells the server whether another message follows. Three records go out with 1, 1 and 0; a
    // single record goes out with 0 and the loop below does not run.
    add.more = records > 1 ? 1 : 0;
    void *body = nullptr;
    sts_t rc = pgn_request(sh->ssh_connection, ctx, OST_ADD_DETACHED_EVENT, &add, &body,
                           "Message(OST_ADD_DETACHED_EVENT) Send Failed:%s\n",
                           "Reply for OST_ADD_DETACHED_EVENT is NULL\n",
                           "Add Detached Event Payload Failure %d\n", PGN_LINE_WORD);
    // No id is known at this point, so there is nothing to delete and the failure is returned as
    // it is.
    if (rc != STS_OK) {
        if (!body)
            pgn_log_error(ctx, "Error sending OST_ADD_DETACHED_EVENT. Return code %d\n", rc);
        return exit_with_handle(ctx, name, rc, sh);
    }
    const auto *reply = static_cast<ost_handle_reply_t *>(body);
    // Zero cannot serve as an id, because abandon_event stores 0 to tell the host that no event
    // remains.
    if (reply->handle == 0) {
        pgn_log_error(ctx, "Add Detached Event Payload returned Invalid Event ID\n");
        return exit_with_handle(ctx, name, STS_ERR_SOFTWARE, sh);
    }
    const uint64_t id = reply->handle;
    *event_id = id;
    pgn_log_debug(ctx, "Received Event ID (%llu) token for new event.\n",
                  static_cast<unsigned long long>(id));

    // Record 0 went out with the first message, so the loop starts at 1 and moves the image
    // pointer one record further each time.
    for (u_int k = 1; k < records; k++) {
        one.images = payload->images + k;
        ost_add_event_contd_request_t contd{};
        contd.server_name = part.get();
        contd.event_id = id;
        contd.payload_type = *event_detail;
        contd.payload = one;
        contd.more = k + 1 < records ? 1 : 0;
        rc = pgn_send_request(sh->ssh_connection, ctx, OST_ADD_DETACHED_EVENT_CONTD, &contd, &body,
                              "Message(OST_ADD_DETACHED_EVENT_CONTD) Send Failed:%s\n",
                              "Reply for OST_ADD_DETACHED_EVENT_CONTD is NULL\n");
        // This catches a message that got no usable reply, and the status test below one that the
        // server refused. Both have to go through abandon_event, since earlier records are already
        // on the server.
        if (rc != STS_OK) {
            pgn_log_error(ctx,
                          "Error sending OST_ADD_DETACHED_EVENT_CONTD for event %llu. Return code "
                          "%d\n",
                          static_cast<unsigned long long>(id), rc);
            return exit_with_handle(ctx, name, abandon_event(sh, ctx, part.get(), id, event_id, rc),
                                    sh);
        }
        if (int32_t status = static_cast<ost_status_t *>(body)->status; status != 0) {
            pgn_log_error(ctx,
                          "Add Detached Event Payload returned with failure %d for event %llu \n ",
                          status, static_cast<unsigned long long>(id));
            return exit_with_handle(
                ctx, name,
                abandon_event(sh, ctx, part.get(), id, event_id, ostServerErrortoStsErr(status)),
                sh);
        }
        pgn_log_debug(ctx, "Event ID (%llu). Fragments added %d.\n",
                      static_cast<unsigned long long>(id), 1);
    }
    pgn_log_info(ctx, "Successfully added detached event. Event ID %llu, total fragments %d\n",
                 static_cast<unsigned long long>(id), int(records));
    return exit_with_handle(ctx, name, STS_OK, sh);
}
