// The text greeting before the transactions: the appliance's node speaks a line-oriented
// command protocol (VNIP) until the client switches it to transactions (VNTP).
#include "engine/session/vd_client.h"
#include "engine/session/vd_trans.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_param.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_string.h"
#include "utility/net/zr_net_misc.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Both ends of the exchange that comes before transactions. The client half matches the server's
// greeting byte by byte, skips the free text up to the prompt, asks for the switch and insists on
// the exact reply; the server half prints its banner and then answers one command line per prompt.
// The two depend on each other's exact bytes: the first seven of the banner, a prompt that follows
// a line end, and "OK\r\n". The client consumes nothing past that reply, so the next byte on the
// stream belongs to the transaction layer. Success is a null error on the client side and 0 on the
// server side.
constexpr char PROMPT_END[] = "\r\nCommand> ";

zr_errstack_t *greeting_error(uint32_t code, const char *text) {
    return zr_errstack_create(code, "%s", text);
}

// The error when the input ended: the stream's own, else the text.
zr_errstack_t *ended(cs_t *stream, const char *text) {
    // A read error is preferred to a write error, and the text serves only when the stream
    // recorded neither. Copies are returned, so the caller can destroy the result while the stream
    // keeps its own.
    if (zr_errstack_t *r = cs_get_read_error(stream))
        return zr_errstack_copy(r);
    if (zr_errstack_t *w = cs_get_write_error(stream))
        return zr_errstack_copy(w);
    return greeting_error(VD_TRANS_PROTOCOL_MISMATCH, text);
}

// Reads a single byte so that the caller never consumes more than it has matched; anything but a
// full byte counts as the end of the input.
bool next(cs_t *stream, char *c) {
    return cs_read(stream, c, 1) == 1;
}

} // namespace

// Returns null once the stream is ready for transactions, otherwise an error that the caller owns.
zr_errstack_t *vd_trans_interactive_client(cs_t *stream) {
    const char *not_ours = "This server is not a Vollerand-compatible server. It did not greet "
                           "with \"VNIP\" following connection.";
    const char *unknown = "This server appears to be a Vollerand-compatible server. However, it "
                          "is running a version of the VNIP protocol unknown to this client.";
    const char *lost = "This server appears to be a Vollerand-compatible server. However, it "
                       "terminated the connection during the VNIP phase.";
    char c = 0;
    if (!next(stream, &c))
        return ended(stream, "This server has either terminated the connection unexpectedly or "
                             "is not a Vollerand-compatible server.");
    // The first byte was read above, so that a connection closed at once gets its own message;
    // round 0 only compares it, and reading resumes at round 1.
    for (int i = 0; i < 4; i++) {
        if (i > 0 && !next(stream, &c))
            return ended(stream, not_ours);
        if (c != "VNIP"[i])
            return greeting_error(VD_TRANS_PROTOCOL_MISMATCH, not_ours);
    }
    if (!next(stream, &c))
        return ended(stream, unknown);
    if (c != '-')
        return greeting_error(VD_TRANS_PROTOCOL_MISMATCH, unknown);
    if (!next(stream, &c))
        return ended(stream, unknown);
    // One letter decides which word must follow: 'V' expects "V1" and 'E' expects "EXHAUSTED". The
    // loop below starts at index 1 because this letter is already consumed.
    const char *version = c == 'V' ? "V1" : c == 'E' ? "EXHAUSTED" : nullptr;
    if (version == nullptr)
        return greeting_error(VD_TRANS_PROTOCOL_MISMATCH, unknown);
    for (size_t i = 1; version[i] != 0; i++) {
        if (!next(stream, &c))
            return ended(stream, unknown);
        if (c != version[i])
            return greeting_error(VD_TRANS_PROTOCOL_MISMATCH, unknown);
    }
    if (version[0] == 'E')
        return greeting_error(10023, "The server has reached its maximum number of client "
                                     "connections. It is unable to service this request at "
                                     "this time.");
    std::string collected;
    while (true) {
        // Tested before each read, so a server that never sends a prompt can make this side hold
        // at most VD_GREETING_LIMIT bytes.
        if (collected.size() >= VD_GREETING_LIMIT)
            return greeting_error(VD_TRANS_PROTOCOL_MISMATCH,
                                  "This server appears to be a Vollerand-compatible server. "
                                  "However, its greeting message was implausibly long.");
        if (!next(stream, &c))
            return ended(stream, lost);
        collected += c;
        // The prompt counts only at the start of a line: the last 11 bytes must be "\r\nCommand>
        // ", so the same word inside a banner sentence does not end the wait. The size test keeps
        // the start offset from going below zero, and testing for the space first spares the
        // comparison for most bytes.
        if (c == ' ' && collected.size() >= sizeof PROMPT_END - 1 &&
            collected.compare(collected.size() - (sizeof PROMPT_END - 1), std::string::npos,
                              PROMPT_END) == 0)
            break;
    }
    const char command[] = "VNTP-V1\r\n";
    // The length leaves out the terminating zero, giving 9 bytes. The flush has to come before the
    // reply is awaited, or the command could sit in a buffer while both ends wait.
    if (cs_write(stream, command, int32_t(sizeof command - 1)) != 1 || cs_flush(stream) != 1)
        return ended(stream, lost);
    for (char want : std::string("OK\r\n")) {
        if (!next(stream, &c))
            return ended(stream, lost);
        if (c != want)
            return greeting_error(VD_TRANS_PROTOCOL_MISMATCH,
                                  "This server appears to be a Vollerand-compatible server. "
                                  "However, it did not reply OK in response to the VNTP-V1 "
                                  "command.");
    }
    return nullptr;
}

namespace {

// Adds only the "\n"; callers end their text with "\r" so that the line goes out with the "\r\n"
// the client looks for.
void line(cs_t *stream, const std::string &text) {
    std::string l = text + "\n";
    cs_write(stream, l.data(), int32_t(l.size()));
}

} // namespace

// Returns 0 when the client switched to transactions and 2 for every other ending: a quit, a
// failed read or flush, the deadline, or max_commands used up.
int vd_trans_interactive_server(cs_t *stream, zr_log_t *log, uint32_t timeout_ms,
                                uint32_t max_commands) {
    // The banner says neither the program's version nor its platform: nothing a client needs
    // before it has authenticated (Hello carries the version).
    zr_rope_t *name = zr_rope_create(nullptr);
    zr_errstack_t *e = zr_net_addr_to_text(cs_get_local_addr(stream), ZR_NET_ADDR_NAME, name);
    // A failed name lookup does not stop the session; the error is dropped and a placeholder is
    // shown.
    if (e != nullptr) {
        zr_errstack_destroy(e);
        zr_rope_set(name, "<cannot reverse map>");
    }
    char first[512];
    std::snprintf(first, sizeof first, "VNIP-V1 protocol on %s:%hu.\r\n", zr_rope_text(name),
                  cs_get_local_port(stream));
    zr_rope_destroy(name);
    cs_write(stream, first, int32_t(std::strlen(first)));
    const vd_param_t *p = vd_param_current();
    line(stream, std::string("This is the ") +
                     (p->product_name != nullptr ? p->product_name : "Vollerand") + " server.\r");
    line(stream, "Only the clients this server is set up for may use it.\r");
    line(stream, "Type HELP for help and QUIT to end the session.\r");
    // One deadline covers the whole session, not each command. With a timeout of 60000 and 45000
    // ms already spent, the next read gets 15000.
    uint64_t deadline = zr_time_milliseconds() + timeout_ms;
    zr_rope_t *command = zr_rope_create(nullptr);
    int result = 2;
    // Blank lines use up a turn as well, since the continue below still advances the count.
    for (uint32_t taken = 0; taken < max_commands; taken++) {
        cs_write(stream, "Command> ", 9);
        if (cs_flush(stream) != 1)
            break;
        uint64_t now = zr_time_milliseconds();
        // Must precede the subtraction below, which is unsigned and would wrap to a huge timeout
        // once the deadline had passed.
        if (now >= deadline)
            break;
        cs_set_read_timeout(stream, uint32_t(deadline - now));
        if (zr_telnet_read_line(cs_get_input_stream(stream), command) != 1)
            break;
        std::string text = zr_rope_text(command);
        if (text.rfind("YOHO", 0) == 0)
            line(stream, "BOTRUM\r");
        if (text.empty())
            continue;
        VD_LOG(log, ZR_LOG_DEBUG, "VNIP-V1 command \"%s\".", text.c_str());
        // Commands are compared in upper case, while the unknown-command reply echoes the text as
        // it was typed.
        std::string upper = text;
        for (char &ch : upper)
            ch = char(std::toupper(static_cast<unsigned char>(ch)));
        if (upper == "VNTP-V1") {
            line(stream, "OK\r");
            // The client waits for this reply before it starts a transaction, so the switch counts
            // only if the flush succeeded.
            result = cs_flush(stream) == 1 ? 0 : 2;
            break;
        }
        if (upper == "QUIT" || upper == "EXIT" || upper == "LOGOUT" || upper == "BYE")
            break;
        if (upper == "HELP") {
            line(stream, "   HELP            - Writes out this help message.\r");
            line(stream, "   VNTP-V1         - Switch to the Vollerand Network Transaction "
                         "Protocol V1.\r");
            line(stream, "                     You should only attempt this if you are a "
                         "computer.\r");
            line(stream, "   QUIT            - Terminates the interactive session.\r");
            line(stream, "                     (EXIT, LOGOUT and BYE also work).\r");
        } else if (upper == "TESTING123") {
            line(stream, "Loud and clear!\r");
        } else {
            cs_write(stream, "Unknown command \"", 17);
            cs_write(stream, text.data(), int32_t(text.size()));
            line(stream, "\".\r");
        }
    }
    zr_rope_destroy(command);
    return result;
}
