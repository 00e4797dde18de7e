// The VNP4 client's set-up and cancel steps, which the store and replicate clients share: the
// wait for the server's input, the server's version text, its configuration and the cancel
// exchange.
#include "engine/vnp/vd_vnp4_client.h"

#include "engine/settings/vd_param.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "utility/core/zr_string.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <strings.h>

namespace {

// Runs the client's side of the exchange around the menus: it reads the server's version text and
// its configuration, and it sends a cancel and takes the reply. These steps wait through one
// shared loop, which polls in slices so that a cancel or a failed transaction is noticed while the
// server is silent. Success is a null error stack; results go through out parameters that get a
// default before anything is read.
constexpr int64_t CANCEL_CHECK_MS = 1000;
constexpr uint32_t CODE_CANCELLED = 10017;
constexpr char VERSION_PREFIX[] = "VNP4Server_V";
constexpr size_t VERSION_PREFIX_LENGTH = sizeof VERSION_PREFIX - 1;

// The steady clock never jumps with the wall clock, so a deadline built from it holds.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// A negative timeout waits without limit. Running out of time is not an error: the result is null
// with *arrived still false, so a caller that sets a limit must look at *arrived.
zr_errstack_t *vd_vnp4_wait_input(transact_t *t, int64_t timeout_ms, zr_log_t *log, bool *arrived) {
    *arrived = false;
    const int64_t deadline = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
    while (true) {
        // Copied, because the transaction keeps its own error while the caller gets one to own.
        if (transact_failed(t))
            return zr_errstack_copy(transact_get_error(t));
        // A server that ended its side of the exchange sends nothing more.
        if (transact_eot_received(t))
            return vd_vnp4_protocol_error("The server ended the VNP4 exchange early.");
        int64_t slice = CANCEL_CHECK_MS;
        // The last slice shrinks to what is left: 2500 ms is polled as about 1000, 1000 and 500.
        // The floor of 0 keeps a passed deadline from giving a negative poll time.
        if (timeout_ms >= 0)
            slice = std::max<int64_t>(0, std::min(slice, deadline - now_ms()));
        // The transaction's poll counts in microseconds.
        if (zr_errstack_t *e = transact_poll_timeout(t, slice * 1000, arrived))
            return e;
        if (*arrived)
            return nullptr;
        // Checked only after an empty poll, so input that has already arrived is handed over
        // first.
        if (zr_errstack_t *e = vd_check_cancel(log))
            return e;
        if (timeout_ms >= 0 && now_ms() >= deadline)
            return nullptr;
    }
}

// Accepts the prefix in either case and parses the rest as the number: "VNP4Server_V4" gives 4.
zr_errstack_t *vd_vnp4_read_server_version(transact_t *t, zr_log_t *log, uint16_t *version) {
    *version = 0;
    // The text ends with its channel; a server that sends more than a version text is refused
    // as soon as that shows.
    while (!transact_channel_ended(t, VNP4_CHANNEL_NAME) &&
           transact_available(t, VNP4_CHANNEL_NAME) <= VNP4_VERSION_TEXT_MAX) {
        bool arrived = false;
        if (zr_errstack_t *e = vd_vnp4_wait_input(t, -1, log, &arrived))
            return e;
    }
    const uint32_t n = transact_available(t, VNP4_CHANNEL_NAME);
    // This bound also keeps the read and the closing zero at text[n] within the buffer.
    if (n > VNP4_VERSION_TEXT_MAX)
        return vd_vnp4_protocol_error("Oversized command received.");
    char text[VNP4_VERSION_TEXT_MAX + 1] = {};
    bool complete = false;
    uint32_t count = 0;
    if (n > 0) {
        if (zr_errstack_t *e =
                transact_read_exact(t, VNP4_CHANNEL_NAME, text, n, &complete, &count))
            return e;
    } else {
        complete = true; // the channel ended without a text
    }
    if (!complete || count != n)
        return vd_vnp4_protocol_error("Transact reported incorrect available data");
    text[n] = 0;
    if (strncasecmp(text, VERSION_PREFIX, VERSION_PREFIX_LENGTH) == 0) {
        if (const char *refusal = zr_string_to_uint16(text + VERSION_PREFIX_LENGTH, version))
            return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "%s", refusal);
        return nullptr;
    }
    // In place of a version the server may send this word; it gets a code of its own so that
    // callers can tell a cancel from an incompatible server.
    if (strcasecmp(text, "Cancelled") == 0)
        return zr_errstack_create(CODE_CANCELLED, "VNP4 cancelled by target server");
    // An empty text ends up here too, since it matches neither form.
    return zr_errstack_create(VNP4_PROTOCOL_ERROR, "Incompatible VNP4 version \"%s\".", text);
}

// The defaults stand when no configuration bytes are available, and that is not an error.
zr_errstack_t *vd_vnp4_receive_server_configuration(transact_t *t, zr_log_t *log,
                                                    uint32_t *pending_menus, uint32_t *menu_count,
                                                    uint32_t *header_version) {
    *pending_menus = VNP4_DEFAULT_PENDING_MENUS;
    *menu_count = VNP4_DEFAULT_MENU_COUNT;
    *header_version = VNP4_DEFAULT_COMPRESS_HEADER_VERSION;
    if (transact_channel_state(t, VNP4_CHANNEL_CONFIGURATION) == 1) {
        bool arrived = false;
        if (zr_errstack_t *e = vd_vnp4_wait_input(t, -1, log, &arrived))
            return e;
    }
    if (transact_available(t, VNP4_CHANNEL_CONFIGURATION) == 0)
        return nullptr;
    if (zr_errstack_t *e = vd_vnp4_read_server_configuration(
            t, VNP4_CHANNEL_CONFIGURATION, pending_menus, menu_count, header_version))
        return e;
    // The server's word is held to what a menu and this library's compressors can take.
    *menu_count = std::clamp<uint32_t>(*menu_count, 1, VNP4_MAX_ENTRIES);
    // An unsupported header version falls back to the default instead of failing: 5 is replaced, 2
    // and 3 are kept.
    if (*header_version < 2 || *header_version > 3)
        *header_version = VNP4_DEFAULT_COMPRESS_HEADER_VERSION;
    return nullptr;
}

// Unlike the set-up steps this wait is bounded, so a server that never answers cannot hold up the
// cancel for good.
zr_errstack_t *vd_vnp4_send_cancel(transact_t *t, zr_errstack_t *error, zr_log_t *log) {
    zr_errstack_t *e = vd_vnp4_write_cancel(t, VNP4_CHANNEL_MENU, error);
    if (e == nullptr)
        e = transact_flush_nothrow(t, VNP4_CHANNEL_MENU);
    if (e != nullptr)
        return e;
    if (transact_channel_state(t, VNP4_CHANNEL_MENU) == 1) {
        bool arrived = false;
        if ((e = vd_vnp4_wait_input(t, VNP4_CANCEL_REPLY_WAIT_MS, log, &arrived)) != nullptr)
            return e;
        if (!arrived)
            return vd_vnp4_protocol_error("Timeout waiting for cancel reply.");
    }
    // The wait reports input for the transaction, not for one channel, so the menu channel itself
    // must be seen to hold bytes before the reply is read.
    if (transact_available(t, VNP4_CHANNEL_MENU) == 0)
        return vd_vnp4_protocol_error(VNP4_TEXT_UNEXPECTED_COMMAND);
    return vd_vnp4_read_cancel_reply(t, VNP4_CHANNEL_MENU);
}
