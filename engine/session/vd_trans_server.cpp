// Server halves of the session set-up: Hello, SelectServer, SelectCompression,
// SelectDifference, Open, Close, End, Ping, TransactionStart and TransactionFinish.
#include "engine/session/vd_handle.h"
#include "engine/session/vd_server_access.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_int.h"
#include "engine/settings/vd_config.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "filters/compress/compress.h"
#include "utility/core/zr_bitmap.h"
#include "utility/core/zr_string.h"

#include <cinttypes>
#include <cstring>
#include <string>

namespace {

// An ID may hold a space or an underscore, which a domain may not.
const char ID_CHARACTERS[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-_ ";
// The colon admits a port or a bare IPv6 address: "host:8080" and "::1" pass, "[::1]" does not
// because of its brackets.
const char DOMAIN_CHARACTERS[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:";

// Sends the status; a failure to send it is logged. The error, when there is one, is logged
// and destroyed.
void answer(transact_t *t, zr_log_t *log, zr_errstack_t *error, uint16_t code, uint16_t text) {
    // The status is sent before the error is destroyed, since its text comes from that error.
    // Afterwards the caller's pointer is dead: callers clear prepared first and read whatever they
    // still need, such as the code, before calling.
    if (zr_errstack_t *e = vd_trans_send_status(t, error, code, text)) {
        vd_trans_log_error(log, e);
        zr_errstack_destroy(e);
    }
    if (error != nullptr) {
        vd_trans_log_error(log, error);
        zr_errstack_destroy(error);
    }
}

// Does not wait for the client's EOT: the functions that end with it have waited for that before
// they read their channels.
void finish(transact_t *t) {
    transact_send_eot(t);
    transact_complete(t);
}

// A choice the server takes: a success status, both EOTs, complete.
int accept_choice(transact_t *t, zr_log_t *log) {
    // The two select functions that end here read the client's choice without waiting for its EOT,
    // so the wait comes now, after our own EOT, and before the transaction is completed.
    answer(t, log, nullptr, 0, 1);
    transact_send_eot(t);
    transact_wait_eot(t);
    transact_complete(t);
    return 0;
}

// Each check runs only while prepared is null, so the first failure is the one reported. The
// server's own parameters, protocol, banner and features are written whether or not the checks
// passed; the status on channels 1 and 2 comes after them. Returns 2 on a failure, otherwise 0.
int hello(transact_t *t, zr_log_t *log, const std::string &names, const uint8_t *bitmap) {
    return vd_trans_server_frame(log, [&](zr_errstack_t *&prepared) {
        transact_wait_eot(t);
        std::string banner, parameters, protocol;
        prepared = vd_trans_read_string(t, 2, VD_TRANS_WHOLE_TEXT_MAX, &banner);
        uint32_t version = 0;
        if (prepared == nullptr) {
            VD_LOG(log, ZR_LOG_DEBUG, "Client software is \"%s\".", banner.c_str());
            // The version must be known before the session parameters are read, because their
            // parser takes it as an argument.
            prepared = vd_trans_parse_version(banner.c_str(), &version);
        }
        if (prepared == nullptr)
            prepared = vd_trans_read_string(t, 3, VD_TRANS_TEXT_MAX, &parameters);
        if (prepared == nullptr)
            prepared =
                vd_trans_parse_session_parameters(log, parameters.c_str(), version, t, false);
        // Formatted after the client's parameters have been parsed into the transaction, with the
        // channel count as it stands at this point.
        char ours[VD_TRANS_SESSION_PARAMETERS_SIZE];
        vd_trans_format_session_parameters(ours, transact_get_channel_count(t),
                                           cs_get_id(transact_get_cs(t)));
        transact_write_text(t, 7, ours);
        transact_write_text(t, 3, VD_TRANS_SESSION_PROTOCOL);
        vd_trans_write_banner(t, 4);
        if (prepared == nullptr)
            prepared = vd_trans_read_string(t, 1, VD_TRANS_TEXT_MAX, &protocol);
        // The protocol must match exactly; there is no fallback to another one. The refusal names
        // both sides' protocols.
        if (prepared == nullptr && protocol != VD_TRANS_SESSION_PROTOCOL)
            prepared = zr_errstack_create(VD_TRANS_PROTOCOL_MISMATCH,
                                          "The client requested unknown protocol \"%s\". The "
                                          "server only knows the \"%s\" protocol.",
                                          protocol.c_str(), VD_TRANS_SESSION_PROTOCOL);
        transact_write(t, 5, bitmap, VD_SERVER_FEATURES_BITMAP_BYTES);
        transact_write_text(t, 6, names.c_str());
        zr_errstack_t *failure = prepared;
        prepared = nullptr;
        int result = failure != nullptr ? 2 : 0;
        answer(t, log, failure, 1, 2);
        finish(t);
        return result;
    });
}

} // namespace

int vd_trans_hello_server(transact_t *t, zr_log_t *log) {
    zr_rope_t *names = vd_server_features_offered_names();
    // The std::string takes its own copy of the text, so the rope can be destroyed before the
    // names are sent.
    std::string text = zr_rope_text(names);
    zr_rope_destroy(names);
    uint8_t bitmap[VD_SERVER_FEATURES_BITMAP_BYTES];
    vd_server_features_offered_bitmap(bitmap);
    return hello(t, log, text, bitmap);
}

// Does the same as vd_trans_hello_server for a given list of features. The list is written twice,
// as names joined by commas and as a bitmap, and both are built in one loop so that they agree. A
// bit given twice appears twice in the names but once in the bitmap.
int vd_trans_hello_server_offering(transact_t *t, zr_log_t *log, const uint32_t *bits,
                                   uint32_t count) {
    std::string names;
    zr_memory_bitmap_t *set = zr_bitmap_create(VD_SERVER_FEATURES_COUNT);
    for (uint32_t i = 0; i < count; i++) {
        names += std::string(names.empty() ? "" : ",") + vd_server_features_name(bits[i]);
        zr_bitmap_set(set, bits[i]);
    }
    uint8_t bitmap[VD_SERVER_FEATURES_BITMAP_BYTES];
    zr_bitmap_to_bytes(set, bitmap, VD_SERVER_FEATURES_BITMAP_BYTES);
    zr_bitmap_destroy(set);
    // An empty channel would have the client derive the features from the version: a list of
    // no feature says "None".
    if (names.empty())
        names = "None";
    return hello(t, log, names, bitmap);
}

// Chooses the virtual server, then applies the enabled flag, the two address lists and the connect
// step, in that order. *out is set only when all of them pass; otherwise it stays null, the client
// gets the error, *refusal (if given) its code, and the result is 2.
int vd_trans_select_server_server(transact_t *t, zr_log_t *log, const vd_config_t *config,
                                  vd_config_virtual_server_t **out, uint32_t *refusal) {
    *out = nullptr;
    if (refusal != nullptr)
        *refusal = 0;
    return vd_trans_server_frame(log, [&](zr_errstack_t *&prepared) {
        transact_wait_eot(t);
        std::string id, domain;
        prepared = vd_trans_read_string(t, 1, VD_TRANS_WHOLE_TEXT_MAX, &id);
        if (prepared == nullptr)
            prepared = vd_trans_read_string(t, 2, VD_TRANS_WHOLE_TEXT_MAX, &domain);
        if (prepared == nullptr)
            VD_LOG(log, ZR_LOG_DEBUG, "VServer \"%s\" requested on \"%s\".", id.c_str(),
                   domain.c_str());
        // Both texts are checked before the lookup, so an ID that reaches the "does not have a
        // virtual server" message holds only the listed characters.
        if (prepared == nullptr && !zr_string_consists_of(id.c_str(), ID_CHARACTERS))
            prepared = zr_errstack_create(
                10026, "Server rejected ID argument because it contains a syntax error.");
        if (prepared == nullptr && !zr_string_consists_of(domain.c_str(), DOMAIN_CHARACTERS))
            prepared = zr_errstack_create(
                10026, "Server rejected domain argument because it contains a syntax error.");
        vd_config_virtual_server_t *server = nullptr;
        if (prepared == nullptr) {
            // An ID takes precedence: if it is given, the domain is not consulted and an unknown
            // ID fails without falling back. With an empty ID the domain is tried first, then the
            // server called "default". An unmatched domain therefore still reaches "default" if
            // there is one.
            if (!id.empty()) {
                server = vd_config_find_virtual_server(config, id.c_str());
                if (server == nullptr)
                    prepared = zr_errstack_create(
                        10026, "Server does not have a virtual server with an ID of \"%s\".",
                        id.c_str());
            } else {
                if (!domain.empty())
                    server = vd_config_find_virtual_server_by_domain(config, domain.c_str());
                if (server == nullptr)
                    server = vd_config_find_virtual_server(config, "default");
                if (server == nullptr)
                    prepared = zr_errstack_create(
                        10026, "No virtual server ID was explicitly provided and no virtual "
                               "server called \"default\" was found.");
            }
        }
        // server is not null here: each branch above that finds none sets prepared, and the test
        // of prepared comes first.
        if (prepared == nullptr && server->enabled == 0)
            prepared = zr_errstack_create(10025, "The virtual server is currently disabled.");
        cs_t *stream = transact_get_cs(t);
        // Null when the address matches the server's list in the given field. A list that cannot
        // be evaluated gives 10026 with the reference, an address that is not in it 10024. The
        // parameter refusal hides the outer pointer of that name; it is used as a format, so it
        // must hold exactly one %s, for the address.
        auto filter = [&](zr_net_addr_t *address, uint32_t field, const char *reference,
                          const char *refusal) -> zr_errstack_t * {
            uint32_t matched = 0;
            zr_errstack_t *e =
                zr_net_addr_match(address, vd_config_server_text(server, field), &matched);
            if (e != nullptr) {
                zr_errstack_set_code(e, 10026);
                zr_errstack_add(e, "Internal reference #%s.", reference);
                return e;
            }
            if (matched != 0)
                return nullptr;
            zr_rope_t *text = zr_rope_create(nullptr);
            // Failing to format the address must not replace the refusal itself, so this error is
            // dropped and the message uses whatever text the rope holds.
            zr_errstack_t *n = zr_net_addr_to_text(address, ZR_NET_ADDR_NUMERIC, text);
            if (n != nullptr)
                zr_errstack_destroy(n);
            e = zr_errstack_create(10024, refusal, zr_rope_text(text));
            zr_rope_destroy(text);
            return e;
        };
        if (prepared == nullptr) {
            VD_LOG(log, ZR_LOG_DEBUG, "VServer \"%s\" activated (%s).",
                   vd_config_server_text(server, VD_SERVER_ID),
                   vd_config_server_text(server, VD_SERVER_DESC));
            // Set as soon as the server is known, so the timeout already applies when the status
            // of this very request is written.
            cs_set_write_timeout(stream, server->timeout_ms);
            // The local address, the one the client connected to, is tested first, and the
            // client's own address only if that passes.
            prepared = filter(cs_get_local_addr(stream), VD_SERVER_SERVER_IP, "18D19995",
                              "Connection rejected because the client's target IP address of %s "
                              "is not a permissible server IP address.");
        }
        if (prepared == nullptr)
            prepared = filter(cs_get_remote_addr(stream), VD_SERVER_CLIENT_IP, "4C1E412B",
                              "Connection rejected because the client's IP address of %s is not "
                              "a permissible client IP address.");
        // Comes last, so that a client refused by its address or by a disabled server never
        // reaches the connect step.
        if (prepared == nullptr)
            prepared = vd_config_virtual_server_connect(config, server, log);
        zr_errstack_t *failure = prepared;
        prepared = nullptr;
        // The code has to be read before answer, which destroys the error.
        if (failure == nullptr)
            *out = server;
        else if (refusal != nullptr)
            *refusal = zr_errstack_get_code(failure);
        int result = failure != nullptr ? 2 : 0;
        answer(t, log, failure, 0, 1);
        finish(t);
        return result;
    });
}

// The offer is written first and the choice read without an EOT wait in between, because the
// client chooses from what it is offered. With "*" all methods are offered and a known one is
// accepted; with a single configured method the choice must equal that text. *compression is set
// only on acceptance.
int vd_trans_select_compression_server(transact_t *t, zr_log_t *log, const char *configured,
                                       uint32_t *compression) {
    return vd_trans_server_frame(log, [&](zr_errstack_t *&prepared) {
        bool any = std::strcmp(configured, "*") == 0;
        vd_trans_send(t, 2, any ? VD_TRANS_COMPRESSION_ALL : configured);
        std::string choice;
        prepared = vd_trans_read_string(t, 1, VD_TRANS_TEXT_MAX, &choice);
        // An unreadable choice is only logged here. The client gets an EOT without a status, and
        // the result is 2, as for the refusals below.
        if (prepared != nullptr) {
            vd_trans_log_error(log, prepared);
            zr_errstack_destroy(prepared);
            prepared = nullptr;
            transact_send_eot(t);
            return 2;
        }
        uint32_t id = compress_algorithm_from_name(choice.c_str());
        const char *refusal = nullptr;
        // "Bye" is tested first so that a client which declines is logged as such and not as one
        // that chose an unknown method.
        if (choice == "Bye")
            refusal = "The client rejected all available compression methods.";
        else if (!compress_algorithm_is_known(id))
            refusal = "The client selected an unknown compression method.";
        else if (!any && choice != configured)
            refusal = "The client selected a compression method not offered to it.";
        if (refusal != nullptr) {
            VD_LOG(log, ZR_LOG_SEVERE, "%s", refusal);
            transact_send_eot(t);
            return 2;
        }
        VD_LOG(log, ZR_LOG_DEBUG, "The client selected the \"%s\" network link compression method.",
               choice.c_str());
        *compression = id;
        return accept_choice(t, log);
    });
}

// Runs like the compression selection: offer, choice, then either acceptance with a status or an
// EOT without one and 2. *protocol stays untouched unless the choice is accepted.
int vd_trans_select_difference_server(transact_t *t, zr_log_t *log, const char *offered,
                                      vd_vnp_version_t *protocol) {
    return vd_trans_server_frame(log, [&](zr_errstack_t *&prepared) {
        vd_trans_send(t, 2, offered);
        std::string choice;
        prepared = vd_trans_read_string(t, 1, VD_TRANS_TEXT_MAX, &choice);
        vd_vnp_version_t version = VD_VNP_VERSION_UNKNOWN;
        const char *refusal = nullptr;
        if (prepared != nullptr) {
            vd_trans_log_error(log, prepared);
            zr_errstack_destroy(prepared);
            prepared = nullptr;
            // The empty text still marks a refusal, but one whose error has just been logged, so
            // the common path below does not log a second line.
            refusal = "";
        } else if (choice == "Bye") {
            refusal = "The client rejected all available differencing protocols.";
        } else if (!vd_vnp_version_from_name(choice.c_str(), &version)) {
            refusal = "The client selected an unknown differencing protocol.";
        }
        if (refusal != nullptr) {
            if (refusal[0] != 0)
                VD_LOG(log, ZR_LOG_SEVERE, "%s", refusal);
            transact_send_eot(t);
            return 2;
        }
        VD_LOG(log, ZR_LOG_DEBUG, "The client selected the \"%s\" differencing protocol.",
               choice.c_str());
        *protocol = version;
        return accept_choice(t, log);
    });
}

// Opens the handle, sends the status, and on success adds the settings on channels 2 to 14. The
// result is 0 even if opening failed: the client learns of it from the status, and the caller
// cannot tell from the result.
int vd_trans_open_server(transact_t *t, zr_log_t *log, const vd_config_virtual_server_t *server,
                         vd_server_access_t *access, vd_handle_t **handle) {
    return vd_trans_server_frame(log, [&](zr_errstack_t *&prepared) {
        transact_wait_eot(t);
        std::string mode;
        prepared = vd_trans_read_string(t, 1, VD_TRANS_TEXT_MAX, &mode);
        // Only the exact text "RecoverForeground" selects the foreground; another text, or an
        // empty one, means background recovery.
        if (prepared == nullptr)
            prepared = vd_server_access_open(access, t, server,
                                             mode == "RecoverForeground" ? VD_RECOVER_FOREGROUND
                                                                         : VD_RECOVER_BACKGROUND,
                                             handle);
        zr_errstack_t *failure = prepared;
        prepared = nullptr;
        // *handle may be used only if the open succeeded, and answer is about to destroy the
        // error, so the outcome is kept in a flag.
        bool opened = failure == nullptr;
        answer(t, log, failure, 0, 1);
        if (opened) {
            vd_settings_t *s = vd_handle_get_settings(*handle);
            // Numbers travel as decimal text. The longest 64-bit value takes 20 characters with
            // its sign, which fits the 32 bytes with its terminator.
            auto number = [&](uint16_t channel, int64_t value) {
                char text[32];
                std::snprintf(text, sizeof text, "%" PRId64, value);
                transact_write_text(t, channel, text);
            };
            // Pairs each reply channel with the setting it carries. Channel 10 is absent because
            // it takes the root directory, written below. The client reads by channel number, so
            // an existing pair must keep its channel.
            static const struct {
                uint16_t channel;
                uint32_t id;
            } values[] = {
                {2, VD_SETTING_BLOCKLET_PARSER},      {3, VD_SETTING_MINIMUM_BLOCKLET_LENGTH},
                {4, VD_SETTING_MEAN_BLOCKLET_LENGTH}, {5, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH},
                {6, VD_SETTING_HASH_FUNCTION},        {7, VD_SETTING_BLOB_TAG},
                {8, VD_SETTING_STORE_BUFFER_SIZE},    {9, VD_SETTING_RETRIEVE_BUFFER_SIZE},
                {11, VD_SETTING_COMPRESSION_FUNCTION}};
            for (const auto &v : values)
                number(v.channel, vd_settings_get(s, v.id));
            zr_rope_t *root = vd_config_create_from_vdrootdir(server);
            transact_write_text(t, 10, zr_rope_text(root));
            zr_rope_destroy(root);
            number(12, int64_t(vd_settings_get_repository_id(s)));
            uint64_t set = zr_compress_set_all();
            uint8_t bytes[8];
            // Big-endian: i = 0 shifts by 56 and gives the highest byte, i = 7 shifts by 0. A set
            // of 5 is sent as seven zero bytes and 05.
            for (int i = 0; i < 8; i++)
                bytes[i] = uint8_t(set >> (56 - 8 * i));
            transact_write(t, 13, bytes, 8);
            number(14, VD_SETTINGS_COUNT);
        }
        finish(t);
        return 0;
    });
}

int vd_trans_close_server(transact_t *t, zr_log_t *log, const vd_config_virtual_server_t *server,
                          vd_server_access_t *access) {
    return vd_trans_server_frame(log, [&](zr_errstack_t *&) {
        transact_wait_eot(t);
        // The close result goes straight into answer, which sends success for null and otherwise
        // sends, logs and destroys the error. The result is 0 in both cases.
        answer(t, log, vd_server_access_close(access, t, server), 0, 1);
        finish(t);
        return 0;
    });
}

// Has no log: null goes to the frame and to answer. Ends with the EOT alone, without the
// transact_complete that finish would add.
int vd_trans_end_server(transact_t *t) {
    return vd_trans_server_frame(nullptr, [&](zr_errstack_t *&) {
        transact_wait_eot(t);
        answer(t, nullptr, nullptr, 0, 1);
        transact_send_eot(t);
        return 0;
    });
}

int vd_trans_ping_server(transact_t *t, zr_log_t *log) {
    return vd_trans_server_frame(log, [&](zr_errstack_t *&) {
        transact_wait_eot(t);
        VD_LOG(log, ZR_LOG_DEBUG, "Ping.");
        // A pending cancel is reported as the status of the ping, which is how a waiting client
        // learns of it.
        zr_errstack_t *cancel = vd_check_cancel(log);
        bool failed = cancel != nullptr;
        answer(t, log, cancel, 0, 1);
        if (failed) {
            // After a cancel the status is flushed explicitly, since this path skips finish and so
            // sends no EOT. The result 1 tells the caller apart from a normal ping.
            transact_flush_nothrow(t, 0);
            return 1;
        }
        finish(t);
        return 0;
    });
}

// Takes a reference on the open handle and creates the session on it. On success both are held
// until vd_trans_transaction_finish_server gives them back; on failure neither is kept from this
// call, and the result is 1.
int vd_trans_transaction_start_server(transact_t *t, zr_log_t *log, vd_server_access_t *access,
                                      const vd_config_virtual_server_t *server,
                                      vd_handle_t **handle, vd_session_handle_t **session) {
    return vd_trans_server_frame(log, [&](zr_errstack_t *&prepared) {
        transact_wait_eot(t);
        // One session at a time: a second start is refused with 10010 before a reference is taken,
        // so the running session and its reference stay as they are.
        if (*session != nullptr) {
            prepared = zr_errstack_create(
                10010, "Attempt to create a handle when one is already created.");
        } else {
            prepared = vd_server_access_open_reference(access, t, server, handle);
            if (prepared == nullptr) {
                prepared = vd_session_handle_create(*handle, log, session);
                // Without a session no finish will follow to give the reference back, so it is
                // released here.
                if (prepared != nullptr)
                    vd_server_access_release(access, server);
            }
        }
        zr_errstack_t *failure = prepared;
        prepared = nullptr;
        int result = failure != nullptr ? 1 : 0;
        answer(t, log, failure, 0, 1);
        finish(t);
        return result;
    });
}

// Undoes a start. Without a session it answers 10010 and releases nothing, because no reference is
// held. The result is 0 even on an error, which reaches the client as the status.
int vd_trans_transaction_finish_server(transact_t *t, zr_log_t *log, vd_server_access_t *access,
                                       const vd_config_virtual_server_t *server, vd_handle_t **,
                                       vd_session_handle_t **session) {
    return vd_trans_server_frame(log, [&](zr_errstack_t *&prepared) {
        transact_wait_eot(t);
        if (*session == nullptr) {
            prepared =
                zr_errstack_create(10010, "Attempt to destroy a handle when none is create.");
        } else {
            // The session goes before the reference, because it was created on the handle that the
            // reference keeps open. The pointer is cleared and the reference released even if
            // destroying reports an error, so a later start is not refused and a second finish
            // does not release twice.
            prepared = vd_session_handle_destroy(*session, log);
            *session = nullptr;
            vd_server_access_release(access, server);
        }
        zr_errstack_t *failure = prepared;
        prepared = nullptr;
        answer(t, log, failure, 0, 1);
        finish(t);
        return 0;
    });
}
