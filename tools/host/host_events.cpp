// korvane-host events: walks the events of a storage server through an event channel, one a
// line, with the image records of each detached event's payload on request, and deletes the
// events it printed when asked to; korvane-host events post hands the appliance a detached
// event of the host's own through I/O control.
#include "tools/host/host_commands.h"
#include "tools/host/host_session.h"
#include "transport/ost_records.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

// The largest payload fetched: a few thousand fragments of 12,048 bytes.
constexpr uint64_t MAX_PAYLOAD = 64ull << 20;
// A detached payload is one fixed head followed by image records back to back; these two sizes are
// the start and the stride of the walk in print_payload.
constexpr uint64_t PAYLOAD_HEAD = sizeof(stspi_event_payload_t);
constexpr uint64_t FRAGMENT = sizeof(stspi_image_info_v10_t);

// The event commands need interface version 11; 0, or the exit code 2 after saying so.
int need_v11(const host_session_t &s) {
    if (s.version >= 11)
        return 0;
    fprintf(stderr, "korvane-host: events need interface version 11\n");
    return 2;
}

// Fetches and prints the image records of a detached event; 0 or the exit code.
int print_payload(host_session_t *s, const stspi_event_t &ev) {
    // The length comes from the event, so it is bounded before it decides how much memory to
    // allocate.
    if (ev.payload_length > MAX_PAYLOAD) {
        fprintf(stderr, "korvane-host: the payload of event %llu is %llu bytes, more than %llu\n",
                static_cast<unsigned long long>(ev.seqno),
                static_cast<unsigned long long>(ev.payload_length),
                static_cast<unsigned long long>(MAX_PAYLOAD));
        return 1;
    }
    // Words of 64 bits give the buffer the alignment the payload structure needs, and the extra
    // word covers the remainder of the division: 100 bytes take 13 words, or 104 bytes.
    std::vector<uint64_t> words(ev.payload_length / 8 + 1);
    auto *payload = reinterpret_cast<stspi_event_payload_t *>(words.data());
    size_t mark = host_message_count();
    sts_t rc = host_table_v11(*s)->get_event_payload(s->sh, &ev, payload);
    if (rc != STS_OK)
        return host_call_failed("get_event_payload " + std::to_string(ev.seqno), rc, mark);
    printf("  payload %s, %llu fragments\n", host_field_text(payload->text).c_str(),
           static_cast<unsigned long long>(payload->fragment_count));
    const auto *base = reinterpret_cast<const char *>(words.data());
    // The walk is bounded by the payload's length, not by the fragment count it claims, so a wrong
    // count cannot lead past the buffer. A partial record is ignored: with 24100 bytes after the
    // head, two records of 12048 are printed and 4 bytes left over.
    for (uint64_t at = PAYLOAD_HEAD; at + FRAGMENT <= ev.payload_length; at += FRAGMENT) {
        stspi_image_info_v10_t record;
        // The record is copied out, so its place in the buffer need not suit the structure's
        // alignment.
        std::memcpy(&record, base + at, sizeof record);
        printf("  image %s %s %llu bytes on %s\n", host_field_text(record.def.def.basename).c_str(),
               host_field_text(record.def.def.img_date).c_str(),
               static_cast<unsigned long long>(record.value1),
               host_field_text(record.server_name).c_str());
    }
    return 0;
}

int run_events(const host_args_t &args) {
    uint64_t from = 0;
    if (!host_option_u64(args, "from", 0, &from))
        return 2;
    return host_with_session(args, [&](host_session_t &s) {
        // The version is checked before host_table_v11 is used for the event calls.
        int code = need_v11(s);
        if (code != 0)
            return code;
        const auto *t = host_table_v11(s);
        stspi_credential_t cred;
        if (int bad = host_credential(args, &cred); bad != 0)
            return bad;
        stspi_evchannel_t *channel = nullptr;
        size_t mark = host_message_count();
        sts_t rc = t->open_evchannel(host_context(), s.server_name.c_str(), &cred, nullptr, 0, 0, 0,
                                     from, &channel);
        // The credential is not needed once the channel call has returned, so it is wiped before
        // either outcome is handled.
        explicit_bzero(&cred, sizeof cred);
        if (rc != STS_OK)
            return host_call_failed("open_evchannel", rc, mark);
        const bool payloads = args.flags.count("payload"), remove = args.flags.count("delete");
        uint64_t seen = 0;
        // Failures inside the loop set code and end it instead of returning, so the channel is
        // closed below on every way out.
        while (code == 0) {
            stspi_event_t ev;
            std::memset(&ev, 0, sizeof ev);
            mark = host_message_count();
            rc = t->get_event(channel, &ev);
            // Running out of events is the normal end and leaves the code at 0.
            if (rc == STS_ERR_NO_EVENTS)
                break;
            if (rc != STS_OK) {
                code = host_call_failed("get_event", rc, mark);
                break;
            }
            seen++;
            // For an inline event the low 32 bits of payload_length are printed as its type, not
            // as a length: 0x500000003 prints type 3. For the other events the whole field is the
            // payload's size in bytes.
            if (ev.event_flags & 2)
                printf("event %llu id %llu inline type %llu: %s\n",
                       static_cast<unsigned long long>(ev.seqno),
                       static_cast<unsigned long long>(ev.event_id),
                       static_cast<unsigned long long>(ev.payload_length & 0xFFFFFFFFu),
                       host_field_text(ev.inline_data).c_str());
            else
                printf("event %llu id %llu detached payload %llu bytes type %u\n",
                       static_cast<unsigned long long>(ev.seqno),
                       static_cast<unsigned long long>(ev.event_id),
                       static_cast<unsigned long long>(ev.payload_length), ev.payload_type);
            if (payloads && (ev.event_flags & 1))
                code = print_payload(&s, ev);
            // An event is deleted after it was printed, and not when fetching its requested
            // payload failed, so it can be listed again.
            if (code == 0 && remove) {
                mark = host_message_count();
                rc = t->delete_event(s.sh, &ev);
                if (rc != STS_OK)
                    code = host_call_failed("delete_event " + std::to_string(ev.seqno), rc, mark);
            }
        }
        // The channel is closed even after a failure, whose exit code then stands over that of the
        // close.
        mark = host_message_count();
        rc = t->close_evchannel(&channel);
        if (rc != STS_OK && code == 0)
            code = host_call_failed("close_evchannel", rc, mark);
        // The first failed delete sets the code, so on reaching this line with --delete the events
        // counted are the events deleted.
        if (code == 0)
            printf("%llu events%s\n", static_cast<unsigned long long>(seen),
                   remove && seen ? ", deleted" : "");
        return code;
    });
}

// Builds one image record for each name on the command line and sends them all as a single
// detached event. The records hold pointers, not text, so whatever they point to has to stay in
// place until iocontrol returns.
int run_post(const host_args_t &args) {
    const std::string day = host_option_text(args, "date", "0");
    std::string label = host_option_text(args, "text", "");
    return host_with_session(args, [&](host_session_t &s) {
        int code = need_v11(s);
        if (code != 0)
            return code;
        // The records in the message form the I/O-control call takes; their texts live here.
        std::vector<std::string> names = args.positional;
        // These are copies because the record fields are char pointers to writable text, which the
        // const arguments cannot supply. Changing a string after its pointer is taken could leave
        // the record pointing at freed memory.
        std::string day_text = day, server = s.server_name;
        // One empty string serves every text field the command does not set.
        char empty[1] = "";
        std::vector<ost_image_info_v2_t> records(names.size());
        for (size_t i = 0; i < names.size(); i++) {
            ost_image_info_v2_t &r = records[i];
            r.version = 10;
            r.def.def.basename = names[i].data();
            r.def.def.img_date = day_text.data();
            // The vector starts these pointers as null, and this list gives them a valid string. A
            // text field added to the record has to be added here too.
            for (char **f : {&r.def.def.short_text, &r.def.def.long_text, &r.def.def.last_text,
                             &r.def.application_name, &r.def.application_text, &r.def.app_text1,
                             &r.def.app_text2, &r.def.app_text3, &r.long_text})
                *f = empty;
            r.server_name = server.data();
        }
        ost_event_payload_t payload{};
        payload.kind = OST_EVT_IMG_DUP;
        payload.text = label.data();
        // The whole list travels in one payload, so the fragment total and the image count are the
        // same number.
        payload.total_fragments = records.size();
        payload.image_count = static_cast<u_int>(records.size());
        payload.images = records.data();
        int32_t detail = OST_EVT_IMG_DUP;
        uint64_t id = 0;
        // The call gets the addresses of locals, and the new event's id comes back through the
        // last of them.
        stspi_ioctl_detached_event_t event{&detail, &payload, &id};
        size_t mark = host_message_count();
        sts_t rc = host_table_v11(s)->iocontrol(s.sh, STSPI_IOCTL_ADD_DETACHED_EVENT, &event);
        if (rc != STS_OK)
            code = host_call_failed("iocontrol (add detached event)", rc, mark);
        else
            printf("posted event id %llu with %zu images\n", static_cast<unsigned long long>(id),
                   records.size());
        return code;
    });
}

} // namespace

// Both commands start from the session options and then add their own. The post entry asks for 1
// to 1000 image names, which keeps the record count well within the cast in run_post.
std::vector<host_command_t> host_event_commands() {
    std::vector<host_option_t> list = host_session_options(), post = host_session_options();
    list.insert(list.end(), {
                                {"from", true, "list the events after this sequence number"},
                                {"payload", false, "print the image records of detached events"},
                                {"delete", false, "delete each event after printing it"},
                            });
    post.insert(post.end(), {
                                {"date", true, "the images' date text (default 0)"},
                                {"text", true, "the payload's text"},
                            });
    return {
        {{"events"},
         "list the events of a storage server through an event channel, one a line",
         list,
         0,
         0,
         "",
         run_events},
        {{"events", "post"},
         "post a detached image-duplication event naming the images given",
         post,
         1,
         1000,
         "IMAGE...",
         run_post},
    };
}
