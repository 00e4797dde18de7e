// Client halves of the session set-up: Hello, SelectServer, Open, Close and End, with
// TransactionStart and TransactionFinish.
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_int.h"
#include "engine/settings/vd_settings.h"
#include "filters/compress/compress.h"
#include "filters/parser/blocklet_parser.h"
#include "utility/core/zr_string.h"

#include <cinttypes>
#include <cstring>
#include <string>

namespace {

// Name on channel 0, EOT, the server's EOT, the status on channels 0 and 1, complete.
zr_errstack_t *simple_exchange(transact_t *t, const char *name) {
    // The lambda hands its error back through own, a reference. The exchange is completed whether
    // or not the status was an error, so a refused request still ends in order.
    return vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        transact_write_text(t, 0, name);
        transact_send_eot(t);
        transact_wait_eot(t);
        own = vd_trans_receive_status(t, 0, 1);
        transact_complete(t);
    });
}

} // namespace

// When this succeeds the caller owns *features and must destroy it; with an error it is null,
// whichever step failed. The version rope may already hold the server's text when an error comes
// back.
zr_errstack_t *vd_trans_hello_client(transact_t *t, zr_log_t *log, zr_rope_t *version,
                                     vd_server_features_t **features) {
    *features = nullptr;
    zr_errstack_t *e = vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        char parameters[VD_TRANS_SESSION_PARAMETERS_SIZE];
        vd_trans_format_session_parameters(parameters, TRANSACT_CHANNELS,
                                           cs_get_id(transact_get_cs(t)));
        transact_write_text(t, 0, "Hello");
        transact_write_text(t, 1, VD_TRANS_SESSION_PROTOCOL);
        vd_trans_write_banner(t, 2);
        transact_write_text(t, 3, parameters);
        transact_send_eot(t);
        transact_wait_eot(t);

        // The reply is read as a chain: a step runs while own is still null, so the first error is
        // the one returned. The version comes first because both the features and the session
        // parameters need its number.
        zr_rope_clear(version);
        uint32_t server_version = 0;
        std::string protocol;
        std::string names;
        std::string session;
        own = vd_trans_read_channel_text(t, 4, VD_TRANS_WHOLE_TEXT_MAX, version);
        if (own == nullptr)
            own = vd_trans_parse_version(zr_rope_text(version), &server_version);
        if (own == nullptr)
            own = vd_trans_read_string(t, 3, VD_TRANS_TEXT_MAX, &protocol);
        if (own == nullptr && protocol != VD_TRANS_SESSION_PROTOCOL)
            own = zr_errstack_create(VD_TRANS_PROTOCOL_MISMATCH,
                                     "The server answered with unknown protocol \"%s\". The "
                                     "client only knows the \"%s\" protocol.",
                                     protocol.c_str(), VD_TRANS_SESSION_PROTOCOL);
        // Feature names are optional. If channel 6 is empty, the features are created from the
        // version number with a null name list.
        if (own == nullptr && transact_available(t, 6) != 0)
            own = vd_trans_read_string(t, 6, VD_TRANS_WHOLE_TEXT_MAX, &names);
        if (own == nullptr)
            own = vd_server_features_create(log, server_version,
                                            names.empty() ? nullptr : names.c_str(), features);
        if (own == nullptr)
            own = vd_trans_read_string(t, 7, VD_TRANS_TEXT_MAX, &session);
        if (own == nullptr)
            own = vd_trans_parse_session_parameters(log, session.c_str(), server_version, t, true);
        // Hello has its status on channels 1 and 2, where the other exchanges here use 0 and 1.
        if (own == nullptr)
            own = vd_trans_receive_status(t, 1, 2);
        transact_complete(t);
    });
    // The features are made before the session parameters and the status are read, so a failure in
    // either finds them already allocated. The test is on the frame's result, which is what the
    // caller sees, and so stands outside the lambda.
    if (e != nullptr && *features != nullptr) {
        vd_server_features_destroy(*features);
        *features = nullptr;
    }
    return e;
}

zr_errstack_t *vd_trans_select_server_client(transact_t *t, const char *host,
                                             const char *server_id) {
    // The id goes on channel 1 and the host on channel 2, the reverse of the parameter order. A
    // null and an empty string look the same to the server.
    return vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        transact_write_text(t, 0, "SelectServer");
        transact_write_text(t, 1, server_id != nullptr ? server_id : "");
        transact_write_text(t, 2, host != nullptr ? host : "");
        transact_send_eot(t);
        transact_wait_eot(t);
        own = vd_trans_receive_status(t, 0, 1);
        transact_complete(t);
    });
}

namespace {

zr_errstack_t *bad_setting(const char *text) {
    // The text is passed as an argument, not as the format, so a percent sign in it would be
    // harmless.
    return zr_errstack_create(VD_TRANS_BAD_SETTINGS, "%s", text);
}

// A decimal on the channel; empty_ok answers true with *empty for an empty channel.
bool read_number(transact_t *t, uint16_t channel, int64_t *value, zr_errstack_t **own,
                 bool *empty = nullptr) {
    // There are three outcomes: true for a number, false with *own set when the channel could not
    // be read, and false with *own null when the text is not a number. Callers turn the last into
    // their own message, hence their test of own before bad_setting.
    std::string text;
    if ((*own = vd_trans_read_string(t, channel, VD_TRANS_TEXT_MAX, &text)) != nullptr)
        return false;
    // An accepted empty channel leaves *value as it was, so the caller must look at *empty before
    // using the number.
    if (empty != nullptr) {
        *empty = text.empty();
        if (text.empty())
            return true;
    }
    return zr_string_to_int64(text.c_str(), value) == nullptr;
}

// Reads channels 2 to 12 of an Open reply into the settings, stopping at the first that the
// client cannot use.
zr_errstack_t *read_open_settings(transact_t *t, vd_settings_t *settings) {
    // Values go into the settings as they are read, so an error leaves the earlier ones already
    // changed. A caller must not use the settings after a failure.
    zr_errstack_t *own = nullptr;
    int64_t v = 0;
    bool empty = false;
    // The range is tested before the cast: 4294967297 would otherwise be cut to 1 and could pass
    // as a parser type.
    if (!read_number(t, 2, &v, &own) || v < 0 || v > UINT32_MAX ||
        blocklet_parser_function_by_type(uint32_t(v)) == nullptr)
        return own != nullptr
                   ? own
                   : bad_setting("The server sent an unknown Vollerand blocklet parser.");
    vd_settings_set(settings, VD_SETTING_BLOCKLET_PARSER, v);
    static const struct {
        uint16_t channel;
        uint32_t id;
        const char *text;
    } lengths[] = {
        {3, VD_SETTING_MINIMUM_BLOCKLET_LENGTH,
         "Could not parse minimum blocklet length sent from server."},
        {4, VD_SETTING_MEAN_BLOCKLET_LENGTH,
         "Could not parse mean blocklet length sent from server."},
        {5, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH,
         "Could not parse maximum blocklet length sent from server."},
    };
    // The lengths are only parsed here. Their values are judged further down, once the parser and
    // the three lengths are in place.
    for (const auto &l : lengths) {
        if (!read_number(t, l.channel, &v, &own))
            return own != nullptr ? own : bad_setting(l.text);
        vd_settings_set(settings, l.id, v);
    }
    if (!read_number(t, 6, &v, &own) ||
        vd_settings_signature_function_of_hash(v) == VD_SETTINGS_NO_SIGNATURE)
        return own != nullptr ? own
                              : bad_setting("The server sent an unknown Vollerand hash function.");
    vd_settings_set(settings, VD_SETTING_HASH_FUNCTION, v);
    // The tag must be 0, 1 or 2 and also come through the clamp unchanged; a value the clamp would
    // alter is refused, not silently corrected.
    if (!read_number(t, 7, &v, &own) || v < 0 || vd_settings_clamp_blob_tag(v) != v || v > 2)
        return own != nullptr ? own : bad_setting("The server sent an unknown BLOB tag algorithm.");
    vd_settings_set(settings, VD_SETTING_BLOB_TAG, v);
    // Channel 9 is the retrieve buffer and 8 the store buffer. With both unreadable, the retrieve
    // error is the one reported.
    if (!read_number(t, 9, &v, &own))
        return own != nullptr
                   ? own
                   : bad_setting("Could not parse retrieve buffer size sent from server.");
    vd_settings_set(settings, VD_SETTING_RETRIEVE_BUFFER_SIZE, v);
    if (!read_number(t, 8, &v, &own))
        return own != nullptr ? own
                              : bad_setting("Could not parse store buffer size sent from server.");
    vd_settings_set(settings, VD_SETTING_STORE_BUFFER_SIZE, v);
    // An empty channel means no compression method and is stored as 0. v then still holds the
    // store buffer size from channel 8, so it must not be used without testing empty.
    if (!read_number(t, 11, &v, &own, &empty) ||
        (!empty && (v < 0 || v > UINT32_MAX || compress_algorithm_version(uint32_t(v)) == nullptr)))
        return own != nullptr
                   ? own
                   : bad_setting("Could not parse compression algorithm sent from server.");
    vd_settings_set(settings, VD_SETTING_COMPRESSION_FUNCTION, empty ? 0 : v);
    if (!read_number(t, 12, &v, &own, &empty))
        return own != nullptr ? own
                              : bad_setting("Could not parse repository ID sent from server.");
    vd_settings_set_repository_id(settings, empty ? 0 : uint64_t(v));

    // What the client will run with must hold together: the blocklet lengths for the parser
    // received, and buffers a transfer can allocate.
    for (uint32_t id : {VD_SETTING_MINIMUM_BLOCKLET_LENGTH, VD_SETTING_MEAN_BLOCKLET_LENGTH,
                        VD_SETTING_MAXIMUM_BLOCKLET_LENGTH})
        if (zr_errstack_t *e = vd_settings_verify(settings, id)) {
            // The verifier's error keeps its text but gets the code that the other unusable
            // settings carry, so callers can test for one code.
            zr_errstack_set_code(e, VD_TRANS_BAD_SETTINGS);
            return e;
        }
    static const struct {
        uint32_t id;
        const char *name;
    } buffers[] = {{VD_SETTING_STORE_BUFFER_SIZE, "store"},
                   {VD_SETTING_RETRIEVE_BUFFER_SIZE, "retrieve"}};
    for (const auto &b : buffers) {
        // The sizes are taken back from the settings, so the check covers what the client will
        // really run with. The largest accepted value is 2147483647.
        int64_t size = vd_settings_get(settings, b.id);
        if (size < 1 || size >= INT64_C(0x80000000))
            return zr_errstack_create(VD_TRANS_BAD_SETTINGS,
                                      "The server sent a %s buffer size of %" PRId64
                                      " bytes; it must be at least 1 and below 2G.",
                                      b.name, size);
    }
    return nullptr;
}

} // namespace

zr_errstack_t *vd_trans_open_client(transact_t *t, uint32_t recover_mode, vd_settings_t *settings,
                                    uint32_t *settings_count, zr_compress_set_t *compression_set,
                                    zr_rope_t *remote_root) {
    return vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        vd_trans_send(t, 0, "Open");
        vd_trans_send(t, 1,
                      recover_mode == VD_RECOVER_FOREGROUND ? "RecoverForeground"
                                                            : "RecoverBackground");
        transact_send_eot(t);
        transact_wait_eot(t);
        // The status is read before the settings, so a refused Open leaves the settings and the
        // output parameters untouched.
        own = vd_trans_receive_status(t, 0, 1);
        if (own == nullptr)
            own = read_open_settings(t, settings);
        if (own == nullptr) {
            std::string count;
            own = vd_trans_read_string(t, 14, VD_TRANS_TEXT_MAX, &count);
            if (own == nullptr) {
                *settings_count = VD_TRANS_SETTINGS_COUNT_UNKNOWN;
                // An empty channel 14 leaves the count unknown without an error. Text that does
                // not parse leaves it unknown too, but fails the Open.
                uint32_t n = 0;
                const char *reason =
                    count.empty() ? nullptr : zr_string_to_uint32(count.c_str(), &n);
                if (reason != nullptr)
                    own = zr_errstack_create(VD_TRANS_NETWORK_FAILURE,
                                             "Could not parse settings count sent from server: %s",
                                             reason);
                else if (!count.empty())
                    *settings_count = n;
            }
            zr_rope_clear(remote_root);
            // The root is read even after a bad count, and zr_errstack_keep_first joins the two
            // results into one error.
            zr_errstack_t *root =
                vd_trans_read_channel_text(t, 10, VD_TRANS_WHOLE_TEXT_MAX, remote_root);
            own = zr_errstack_keep_first(own, root);
            transact_wait_eot(t);
            *compression_set = 0;
            // The set is a big-endian 64-bit mask: bytes 0 0 0 0 0 0 1 2 give 1 * 256 + 2 = 258.
            // With another length on channel 13, the set is built from the single compression
            // method received, and stays 0 if that method is 0.
            if (transact_available(t, 13) == 8) {
                uint8_t bytes[8];
                transact_read(t, 13, bytes, 8);
                for (uint8_t b : bytes)
                    *compression_set = *compression_set << 8 | b;
            } else {
                int64_t method = vd_settings_get(settings, VD_SETTING_COMPRESSION_FUNCTION);
                if (method != 0)
                    *compression_set = zr_compress_set_add(*compression_set, int32_t(method));
            }
        }
        transact_complete(t);
    });
}

zr_errstack_t *vd_trans_close_client(transact_t *t) {
    // As in the other exchanges, completion does not depend on the status, so a failed Close still
    // finishes the transaction.
    return vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        vd_trans_send(t, 0, "Close");
        transact_send_eot(t);
        transact_wait_eot(t);
        own = vd_trans_receive_status(t, 0, 1);
        transact_complete(t);
    });
}

zr_errstack_t *vd_trans_end_client(transact_t *t) {
    // The connection ends after End: the exchange is not completed.
    return vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        transact_write_text(t, 0, "End");
        transact_send_eot(t);
        // Here the status is read before the wait for the server's EOT, the other way round from
        // the rest of the set-up exchanges.
        own = vd_trans_receive_status(t, 0, 1);
        transact_wait_eot(t);
    });
}

zr_errstack_t *vd_trans_transaction_start_client(transact_t *t) {
    return simple_exchange(t, "TransactionStart");
}

zr_errstack_t *vd_trans_transaction_finish_client(transact_t *t) {
    zr_errstack_t *e = simple_exchange(t, "TransactionFinish");
    // The line is added to the error already held, so the server's reason is kept beside the
    // operation that failed. The caller still owns the error.
    if (e != nullptr)
        zr_errstack_add(e, "Unable to finish the current transaction.");
    return e;
}
