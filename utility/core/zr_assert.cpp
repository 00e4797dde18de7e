// Assertion reports and their handlers. The in-assertion flag is per thread, so an assertion
// on one thread while another runs its handler is an ordinary one, not a nested one.
#include "utility/core/zr_assert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char truncation_note[] = "\n|<<<<<<<<as: TRUNCATION! Assertion string is full.";
constexpr size_t truncation_note_length = sizeof truncation_note - 1;
// The last byte of a report is kept for the terminating zero.
constexpr size_t report_limit = ZR_ASSERT_REPORT_SIZE - 1;

// Shared by all threads, with nullptr standing for the default handler, while the flag below
// belongs to each thread.
std::atomic<zr_assert_handler_t> installed_handler{nullptr};
thread_local bool in_assertion = false;

zr_assert_handler_t current_handler() {
    zr_assert_handler_t handler = installed_handler.load();
    return handler != nullptr ? handler : zr_assert_default_handler;
}

} // namespace

// Appends only line feeds and printable ASCII; other bytes, tabs included, are dropped. Space for
// the truncation note is held back, and once the note is written the report is exactly full, so
// later calls return early and the note appears just once.
void zr_assert_append_text(const char *text, char *report) {
    if (text == nullptr || report == nullptr)
        return;
    size_t length = strnlen(report, ZR_ASSERT_REPORT_SIZE);
    if (length >= report_limit)
        return;
    // Zero when earlier text already reaches into the space kept for the note; the note is then
    // cut to what is left.
    size_t room = length + truncation_note_length < report_limit
                      ? report_limit - truncation_note_length - length
                      : 0;
    for (const char *p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c != '\n' && (c < 0x20 || c > 0x7E))
            continue;
        // Reached only for a character that would really be added, so text that exactly fills the
        // room, or is followed only by dropped bytes, brings no note.
        if (room == 0) {
            size_t note = report_limit - length < truncation_note_length ? report_limit - length
                                                                         : truncation_note_length;
            memcpy(report + length, truncation_note, note);
            length += note;
            break;
        }
        report[length++] = static_cast<char>(c);
        --room;
    }
    report[length] = '\0';
}

void zr_assert_vappend(char *report, const char *format, va_list args) {
    if (format == nullptr)
        return;
    char piece[ZR_ASSERT_MESSAGE_SIZE];
    // vsnprintf cuts the piece to its buffer without a note; the truncation note covers only a
    // full report.
    vsnprintf(piece, sizeof piece, format, args);
    zr_assert_append_text(piece, report);
}

void zr_assert_append(char *report, const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_assert_vappend(report, format, args);
    va_end(args);
}

int zr_assert_fail(const char *file, const char *function, int32_t line, const char *format, ...) {
    char report[ZR_ASSERT_REPORT_SIZE];
    char message[ZR_ASSERT_MESSAGE_SIZE];
    // The appending functions find the end of the report by its terminating zero, so it must start
    // out empty.
    memset(report, 0, sizeof report);
    memset(message, 0, sizeof message);
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        vsnprintf(message, sizeof message, format, args);
        va_end(args);
    }
    // The message and its line feed go in separately so that a message of full length does
    // not lose the line break before the Filename line.
    zr_assert_append_text(message, report);
    zr_assert_append_text("\n", report);
    if (file != nullptr)
        zr_assert_append(report, "   Filename = \"%s\".\n", file);
    zr_assert_append(report, "   Function = \"%s\".\n", function != nullptr ? function : "");
    if (line != 0)
        zr_assert_append(report, "   Line     = %d.\n", line);

    zr_assert_handler_t handler = current_handler();
    // Set when this thread fails again inside a handler. The installed handler is then dropped for
    // all threads and the default one, which aborts, takes over, so a failing handler cannot
    // recurse without end.
    if (in_assertion) {
        zr_assert_append_text("An assertion failed during assertion failure recovery!\n"
                              "Switching over to the default assertion failure handler.\n",
                              report);
        installed_handler.store(nullptr);
        handler = zr_assert_default_handler;
    }
    // A handler may leave by an exception (tests do); the flag is cleared on every way out.
    struct flag_scope {
        flag_scope() { in_assertion = true; }
        ~flag_scope() { in_assertion = false; }
    } scope;
    return handler(report);
}

// Passing nullptr brings back the default handler.
void zr_assert_set_handler(zr_assert_handler_t handler) {
    installed_handler.store(handler);
}

// Never returns nullptr: with nothing installed, the caller gets the default handler.
zr_assert_handler_t zr_assert_get_handler() {
    return current_handler();
}

// Affects the calling thread only. While its flag is set, the next failure on that thread counts
// as nested and uninstalls the handler.
void zr_assert_reset_recursion() {
    in_assertion = false;
}

// Does not return, despite the int that the handler type requires.
int zr_assert_default_handler(const char *report) {
    fputs(report != nullptr ? report : "", stderr);
    fputs("An assertion has failed! See the messages above.\n", stderr);
    fputs("Aborting.\n", stderr);
    // Flushed explicitly, because abort need not write out buffered output.
    fflush(stderr);
    abort();
}
