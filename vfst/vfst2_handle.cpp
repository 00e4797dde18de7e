// VFST credentials and handles, each call in the frame of the interface.
#include "vfst/vfst2_handle.h"

#include "engine/session/vd_client.h"
#include "engine/session/vd_trans.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_arg.h"
#include "utility/core/zr_comline.h"
#include "utility/core/zr_o_stream.h"
#include "utility/core/zr_rope.h"
#include "vfst/vfst2_frame.h"

#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

namespace {

// Creates and destroys credentials and handles, and moves a handle through its states for the C
// interface. A create call makes an engine credential, or borrows one, and construct() wraps it in
// a handle and enters it in the live table. Connect takes state 0 to 1, open 1 to 2, close 2 back
// to 1 and disconnect returns to 0, which destroy requires. States 3 and 4 record failures of open
// or close. Calls that use an existing handle hold it through vfst2_handle_use, whose lock order
// is the API mutex first, then the handle's own mutex.
constexpr uint32_t CREDENTIAL_HEAD_DYING = 0xBF2E388D;
constexpr uint32_t CREDENTIAL_HEAD_DEAD = 0x0BB58EF5;
// Destroy writes these two over the live guards just before the memory is freed, so they must
// differ from VFST2_HANDLE_HEAD and VFST2_HANDLE_TAIL.
constexpr uint32_t HANDLE_HEAD_DEAD = 0x1F3A8FCE;
constexpr uint32_t HANDLE_TAIL_DEAD = 0x2F083E38;
// The engine's number for the certificate method, equal to the place of
// VFST2_SECURITY_TLS_SHA256_AES256 in METHOD_CODES: index 7 plus 1. It decides whether a
// credential is made from files or from a password, so it has to change together with the table.
constexpr uint32_t METHOD_TLS = 8;
// The error code that makes open and close put the handle in state 3. Another error leaves state 1
// after an open and gives state 4 after a close.
constexpr uint32_t LOST = 10021;

// The interface's codes in the order of the engine's method numbers 1 to 8.
constexpr uint32_t METHOD_CODES[] = {VFST2_SECURITY_NONE,        VFST2_SECURITY_SYSTEM,
                                     VFST2_SECURITY_SHA_DES,     VFST2_SECURITY_SHA_AES,
                                     VFST2_SECURITY_SHA_NONE,    VFST2_SECURITY_SHA256_AES256,
                                     VFST2_SECURITY_SHA256_NONE, VFST2_SECURITY_TLS_SHA256_AES256};

// The shared answer to a method code that vfst2_security_method_number() maps to 0. It returns the
// status so that a caller can report and leave in one statement.
vfst2_status_t invalid_method(const char *name, char **message) {
    vfst2_report_error(
        message,
        "%s() failed: The 'security_method' argument does not contain a valid security method.",
        name);
    return VFST2_INVALID_ARGUMENT;
}

// Passes an allowed mask of 0, so a call that defines no flags refuses whatever bit is set in
// either half.
vfst2_status_t no_flags(const char *name, uint32_t low, uint32_t high, char **message) {
    return vfst2_check_flags(name, low, high, 0, message);
}

// Cuts the text to 20 characters, as the buffer has 21 bytes. strncpy writes no terminator when
// the source fills its limit, so the last byte is set by hand: an identifier of 25 characters
// keeps its first 20. Once the handle is in the table, the caller must hold its mutex.
void set_identifier(vfst2_handle_t *h, const char *text) {
    std::strncpy(h->remote_identifier, text, VFST2_REMOTE_IDENTIFIER_SIZE - 1);
    h->remote_identifier[VFST2_REMOTE_IDENTIFIER_SIZE - 1] = '\0';
}

// Steps of every remote create once its credential is made; it cannot fail.
vfst2_handle_t *construct(const char *servername, uint32_t port, const char *serverid,
                          vd_credential_t *credential, bool owns, vfst2_credential_t *borrowed) {
    // Plain new leaves the integer and pointer fields without a value, so each one has to be
    // assigned below before the handle is entered in the table. A field added to the struct needs
    // its line here too.
    auto *h = new vfst2_handle_t;
    h->head_guard = VFST2_HANDLE_HEAD;
    h->info = vd_connect_info_create();
    zr_rope_set(h->info->host, servername);
    h->info->port = uint16_t(port);
    h->info->protocol = VD_VNP_VERSION_4;
    zr_rope_set(h->info->server_id, serverid);
    h->info->credential = credential;
    h->info->handle_type = VD_HANDLE_REMOTE;
    // A handle either owns its engine credential or borrows the caller's wrapper: the callers pass
    // true with NULL, or false with the wrapper. Destroy relies on this to choose between
    // destroying the credential and lowering the borrower count.
    h->owns_credential = owns ? 1 : 0;
    h->borrowed = borrowed;
    if (borrowed != nullptr)
        borrowed->borrowers++;
    h->log = zr_log_create(nullptr, "VFST Handle Remote", nullptr);
    h->handle = vd_handle_create(VD_HANDLE_REMOTE, nullptr, vfst2_application_name());
    h->state = 0;
    set_identifier(h, "Unknown");
    h->session = 0;
    h->flags = 0;
    h->users = 0;
    // The guards and all other fields are set before the insert below, because from then on
    // another thread can find the handle in the table and use it.
    h->tail_guard = VFST2_HANDLE_TAIL;
    vfst2_handle_count_add(1);
    vfst2_lock_api();
    // The insert stands outside the assertion so that it does not depend on how the macro treats
    // its argument, and the API mutex is already released when the assertion is tested.
    bool inserted = vfst2_handle_table_insert(h);
    vfst2_unlock_api();
    ZR_ASSERT(inserted, "Duplicate VFST handle detected.");
    return h;
}

// Turns an engine error stack into the interface's status and message. Callers also pass NULL when
// the engine reported no error, so a call can end with it on both outcomes. Code that needs the
// error's number reads it before this call.
vfst2_status_t from_stack(zr_errstack_t *e, const char *name, char **message) {
    return vfst2_errstack_to_status(e, name, message);
}

// The not-NULL checks of a create's pointer arguments, in order.
vfst2_status_t not_null(const char *name, char **message,
                        std::initializer_list<std::pair<const void *, const char *>> arguments) {
    // The first NULL pointer ends the loop and is the one reported, so the order of the list
    // decides the message when several are missing. The test in the if works because VFST2_SUCCESS
    // is 0.
    for (auto [pointer, parameter] : arguments)
        if (vfst2_status_t s = vfst2_check_not_null(name, pointer, parameter, message))
            return s;
    return VFST2_SUCCESS;
}

// The first checks of both remote creates.
vfst2_status_t remote_create_checks(const char *name, uint32_t flags_low, uint32_t flags_high,
                                    const char *servername, const char *serverid,
                                    vfst2_handle_t **out, char **message) {
    // Flags come before pointers: a call with both a bad flag and a NULL server name reports the
    // flag.
    if (vfst2_status_t s = no_flags(name, flags_low, flags_high, message))
        return s;
    return not_null(name, message,
                    {{servername, "servername"}, {serverid, "serverid"}, {out, "p_vfst_handle"}});
}

// The parser's messages without its copy of the command text and the caret lines under it.
std::string parser_findings(const char *report) {
    // Collects the report line by line, treating the final NUL as a line end so that a last line
    // without a newline still counts. For "+Nx", " ^", "Bad port.", "Bad id." on four lines, the
    // first is dropped as the command text, the second as a caret line, and the result is "Bad
    // port. Bad id."
    std::string out, line;
    bool first = true;
    for (const char *p = report;; p++) {
        if (*p != '\n' && *p != '\0') {
            line += *p;
            continue;
        }
        // True for a line made only of blanks and carets. An empty line also gives npos and is
        // skipped the same way.
        bool caret = line.find_first_not_of(" ^") == std::string::npos;
        if (!first && !caret && !line.empty())
            out += (out.empty() ? "" : " ") + line;
        // Cleared after whatever line came first, even an empty one, so just that one line is
        // treated as the command text.
        first = false;
        line.clear();
        if (*p == '\0')
            break;
    }
    // A report with nothing left after the filtering still gives the caller a message, without
    // quoting the node.
    return out.empty() ? "The node argument could not be parsed." : out;
}

} // namespace

// Checks only the flags and the out pointer. The handle is left to the caller, which takes it
// afterwards with vfst2_handle_use.
vfst2_status_t vfst2_check_getter(const char *name, uint32_t flags_low, uint32_t flags_high,
                                  const void *out, const char *parameter, char **message) {
    if (vfst2_status_t s = no_flags(name, flags_low, flags_high, message))
        return s;
    return vfst2_check_not_null(name, out, parameter, message);
}

// The number is the table index plus 1: VFST2_SECURITY_NONE at index 0 gives 1 and the TLS code at
// index 7 gives 8. That leaves 0 free to mean an unknown code, which callers must test before they
// pass the number to the engine.
uint32_t vfst2_security_method_number(uint32_t code) {
    for (uint32_t i = 0; i < sizeof METHOD_CODES / sizeof METHOD_CODES[0]; i++)
        if (METHOD_CODES[i] == code)
            return i + 1;
    return 0;
}

// NULL is ruled out first because the guards are read through the pointer. Credentials have no
// live table as handles do, so the caller must pass a pointer that came from a create call and has
// not been destroyed.
vfst2_status_t vfst2_check_credential(const char *name, const vfst2_credential_t *c,
                                      const char *parameter, char **message) {
    if (vfst2_status_t s = vfst2_check_not_null(name, c, parameter, message))
        return s;
    if (c->head_guard != VFST2_CREDENTIAL_HEAD || c->tail_guard != VFST2_CREDENTIAL_TAIL) {
        vfst2_report_error(message, "%s() failed: Parameter \"%s\" is not valid.", name, parameter);
        return VFST2_INVALID_ARGUMENT;
    }
    return VFST2_SUCCESS;
}

// Looks the handle up and counts the call as a user under one hold of the API mutex. Destroy
// removes the handle under the same mutex, so a call is either counted before the removal, and
// destroy waits for it, or it no longer finds the handle. The table is asked before the guards are
// read, so an unknown pointer is not dereferenced. On failure handle_ stays NULL, and the caller
// must test status() before touching the handle.
vfst2_handle_use::vfst2_handle_use(const char *name, vfst2_handle_t *h, char **message) {
    const char *text = nullptr;
    vfst2_lock_api();
    if (h == nullptr)
        text = "Invalid NULL handle.";
    else if (!vfst2_handle_table_contains(h))
        text = "Invalid handle.";
    else if (h->head_guard != VFST2_HANDLE_HEAD || h->tail_guard != VFST2_HANDLE_TAIL)
        text = "Corrupted VFST handle.";
    else {
        // The API mutex is still held here, which fixes the lock order. Code that holds a handle's
        // mutex must therefore not ask for the API mutex, or two threads could block each other.
        std::lock_guard<std::mutex> hold(h->mutex);
        h->users++;
        handle_ = h;
    }
    vfst2_unlock_api();
    status_ = VFST2_SUCCESS;
    // The error is reported after the API mutex is released, so building the message does not hold
    // up other calls.
    if (text != nullptr) {
        vfst2_report_error(message, "%s() failed: %s", name, text);
        status_ = VFST2_INVALID_HANDLE;
    }
}

// Gives back the count taken by the constructor; a failed check took none. It locks the handle's
// mutex itself, so a lock that the calling function holds on that mutex must end first. Declaring
// the lock after the use object does this, since locals are destroyed in reverse order.
vfst2_handle_use::~vfst2_handle_use() {
    if (handle_ == nullptr)
        return;
    std::lock_guard<std::mutex> hold(handle_->mutex);
    handle_->users--;
    // Notified with the mutex still held: a waiting destroy cannot go on to free the condition
    // variable until this call has returned.
    handle_->released.notify_all();
}

extern "C" {

// Makes a credential for the methods numbered 1 to 7. The out pointer is written only on success,
// so after an error the caller's variable keeps its old value.
vfst2_status_t vfst2_credential_create_password(uint32_t method, const char *password,
                                                uint32_t flags_low, uint32_t flags_high,
                                                vfst2_credential_t **out, char **message) {
    const char *name = "vfst2_credential_create_password";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = no_flags(name, flags_low, flags_high, message))
            return s;
        if (vfst2_status_t s = vfst2_check_not_null(name, out, "p_credential", message))
            return s;
        if (vfst2_status_t s = vfst2_check_not_null(name, password, "password", message))
            return s;
        uint32_t number = vfst2_security_method_number(method);
        if (number == 0)
            return invalid_method(name, message);
        // Number 8 works with certificate files and has its own create call, so it is refused here
        // before the engine is asked.
        if (number == METHOD_TLS) {
            vfst2_report_error(message,
                               "%s() failed: The selected security method cannot contain a "
                               "password.",
                               name);
            return VFST2_INVALID_ARGUMENT;
        }
        // The engine takes the method number, not the interface's code. The wrapper is allocated
        // only after the engine has succeeded, so the error path has no wrapper to free.
        vd_credential_t *engine = nullptr;
        if (zr_errstack_t *e = vd_credential_create_password(number, password, &engine))
            return from_stack(e, name, message);
        *out = new vfst2_credential_t{VFST2_CREDENTIAL_HEAD, 0, engine, {0}, VFST2_CREDENTIAL_TAIL};
        return VFST2_SUCCESS;
    });
}

// The counterpart of the password create: it accepts only method number 8. The revocation list is
// not among the checked pointers, so crl_file may be NULL here and goes to the engine as it was
// given.
vfst2_status_t vfst2_credential_create_certificate_files(uint32_t method, uint32_t format,
                                                         const char *cacert_file,
                                                         const char *cert_file,
                                                         const char *key_file, const char *crl_file,
                                                         uint32_t flags_low, uint32_t flags_high,
                                                         vfst2_credential_t **out, char **message) {
    const char *name = "vfst2_credential_create_certificate_files";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = no_flags(name, flags_low, flags_high, message))
            return s;
        if (vfst2_status_t s = not_null(name, message,
                                        {{out, "p_credential"},
                                         {cacert_file, "cacert_file"},
                                         {cert_file, "cert_file"},
                                         {key_file, "key_file"}}))
            return s;
        // The format is tested before the method, so a call with both wrong reports the format.
        if (format != VFST2_CERTIFICATE_FORMAT_PEM) {
            vfst2_report_error(
                message,
                "%s() failed: The 'certificate_format' argument does not contain a valid format.",
                name);
            return VFST2_INVALID_ARGUMENT;
        }
        uint32_t number = vfst2_security_method_number(method);
        if (number == 0)
            return invalid_method(name, message);
        if (number != METHOD_TLS) {
            vfst2_report_error(message,
                               "%s() failed: The selected security method cannot contain "
                               "certificate files.",
                               name);
            return VFST2_INVALID_ARGUMENT;
        }
        vd_credential_t *engine = nullptr;
        // The engine gets its own number for the method, while the wrapper built below keeps the
        // caller's code in its spare field. A password credential has 0 there.
        if (zr_errstack_t *e = vd_credential_create_certificate_files(
                METHOD_TLS, VD_CREDENTIAL_FORMAT_FILES, cacert_file, cert_file, key_file, crl_file,
                &engine))
            return from_stack(e, name, message);
        *out = new vfst2_credential_t{
            VFST2_CREDENTIAL_HEAD, method, engine, {0}, VFST2_CREDENTIAL_TAIL};
        return VFST2_SUCCESS;
    });
}

// Refuses while handles still borrow the credential, so the caller destroys those handles first;
// each of their destroys lowers the count by one.
vfst2_status_t vfst2_credential_destroy(vfst2_credential_t *c, uint32_t flags_low,
                                        uint32_t flags_high, char **message) {
    const char *name = "vfst2_credential_destroy";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = no_flags(name, flags_low, flags_high, message))
            return s;
        if (vfst2_status_t s = vfst2_check_credential(name, c, "p_credential", message))
            return s;
        // The count is read once into n, so the number in the message is the one that caused the
        // refusal, even if another thread changes it meanwhile.
        if (uint32_t n = c->borrowers.load(); n > 0) {
            vfst2_report_error(message,
                               "%s() failed: The credential is still used by %u VFST handle(s).",
                               name, n);
            return VFST2_IN_USE;
        }
        // The head guard stops matching before the engine credential goes away, so
        // vfst2_check_credential() refuses the wrapper while it is being torn down. The second
        // value marks that the engine part is gone.
        c->head_guard = CREDENTIAL_HEAD_DYING;
        vd_credential_destroy(c->credential);
        c->head_guard = CREDENTIAL_HEAD_DEAD;
        delete c;
        return VFST2_SUCCESS;
    });
}

// The handle uses the caller's credential without owning it: construct() raises the borrower
// count, and destroying the handle lowers it again. Several handles can share one credential this
// way. The unnamed third argument is ignored.
vfst2_status_t vfst2_handle_create_remote_with_credential(const char *servername, uint32_t port,
                                                          uint32_t, const char *serverid,
                                                          vfst2_credential_t *credential,
                                                          uint32_t flags_low, uint32_t flags_high,
                                                          vfst2_handle_t **out, char **message) {
    const char *name = "vfst2_handle_create_remote_with_credential";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = remote_create_checks(name, flags_low, flags_high, servername,
                                                    serverid, out, message))
            return s;
        if (vfst2_status_t s = vfst2_check_credential(name, credential, "credential", message))
            return s;
        *out = construct(servername, port, serverid, credential->credential, false, credential);
        return VFST2_SUCCESS;
    });
}

// Makes a private engine credential from the password, which the handle owns and destroys with
// itself. No wrapper is created, so the caller has no credential to destroy.
vfst2_status_t vfst2_handle_create_remote(const char *servername, uint32_t port, uint32_t,
                                          uint32_t method, const char *serverid,
                                          const char *password, uint32_t flags_low,
                                          uint32_t flags_high, vfst2_handle_t **out,
                                          char **message) {
    const char *name = "vfst2_handle_create_remote";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = remote_create_checks(name, flags_low, flags_high, servername,
                                                    serverid, out, message))
            return s;
        // Tested on the interface's code before it is mapped, so the number used below is 1 to 7,
        // the methods that take a password.
        if (method == VFST2_SECURITY_TLS_SHA256_AES256) {
            vfst2_report_error(message, "%s() failed: Unsupported security method.", name);
            return VFST2_INVALID_ARGUMENT;
        }
        uint32_t number = vfst2_security_method_number(method);
        if (number == 0)
            return invalid_method(name, message);
        vd_credential_t *engine = nullptr;
        // A NULL password is allowed here, unlike in vfst2_credential_create_password(), and is
        // passed on as an empty string.
        if (zr_errstack_t *e =
                vd_credential_create_password(number, password != nullptr ? password : "", &engine))
            return from_stack(e, name, message);
        *out = construct(servername, port, serverid, engine, true, nullptr);
        return VFST2_SUCCESS;
    });
}

// Takes server, port, method and credential from one node string. The string is parsed as a
// command line, split into its parts by the network argument check, and the parts go through the
// same construct() as in the other creates. The resulting handle owns its credential.
vfst2_status_t vfst2_handle_create_remote_string(const char *node, uint32_t, uint32_t flags_low,
                                                 uint32_t flags_high, vfst2_handle_t **out,
                                                 char **message) {
    const char *name = "vfst2_handle_create_remote_string";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = no_flags(name, flags_low, flags_high, message))
            return s;
        if (vfst2_status_t s = not_null(name, message, {{out, "p_vfst_handle"}, {node, "node"}}))
            return s;
        // The node carries the credential: neither it nor the parser's copy of it (masked or
        // not) goes into a message, only the parser's own findings.
        zr_comline_t *parser = zr_comline_create();
        // The prefix turns the node into the option +N, the letter that the argument check below
        // is told to look for. A node "abc" is parsed as "+Nabc".
        const std::string command = std::string("+N") + node;
        // A returned report means that the parse failed. The findings are taken into a string of
        // their own first, because the report and the parser are destroyed before the message is
        // written. Leaving here is possible without further cleanup, as the ropes below do not
        // exist yet.
        if (zr_rope_t *report = cl_par(parser, command.c_str(), nullptr, nullptr, 0)) {
            std::string findings = parser_findings(zr_rope_text(report));
            zr_rope_destroy(report);
            zr_comline_destroy(parser);
            vfst2_report_error(message, "%s() failed: %s", name, findings.c_str());
            return VFST2_INVALID_ARGUMENT;
        }
        // All five are initialised before use so that the loop at the end can finalise them
        // whatever the steps between have filled in.
        zr_rope_t id, method, host, credential_text, path;
        for (zr_rope_t *r : {&id, &method, &host, &credential_text, &path})
            zr_rope_initialise(r, "");
        uint16_t port = 0;
        uint32_t empty_credential = 0;
        // Receives what the argument check writes and is then dropped unread; the caller gets a
        // fixed text instead, as the check works on the node with its credential.
        zr_rope_t discarded;
        zr_rope_initialise(&discarded, "");
        zr_o_stream_t *report = zr_o_stream_create();
        zr_o_stream_attach_rope(report, &discarded);
        zr_arg_counts_t counts;
        zr_arg_counts_clear(&counts);
        const int taken =
            zr_arg_check_network_argument(report, parser, &counts, &id, &method, &host, &port,
                                          &credential_text, &path, &empty_credential, 0, 'N');
        // The stream goes before the rope it is attached to, so it does not outlive its target.
        zr_o_stream_destroy(report);
        zr_rope_finalise(&discarded);
        zr_comline_destroy(parser);
        // From here on errors are kept in status instead of returned, because the credential text
        // has to be cleared and the ropes finalised on every outcome.
        vfst2_status_t status = VFST2_SUCCESS;
        vd_credential_t *engine = nullptr;
        if (taken == 0) {
            vfst2_report_error(message, "%s() failed: Unable to process node argument.", name);
            status = VFST2_INVALID_ARGUMENT;
        } else {
            // The method comes as a name in the node, so it is mapped to the engine's number by
            // name and not through METHOD_CODES. Again 0 means unknown.
            const uint32_t number = vd_security_method_from_name(zr_rope_text(&method));
            // The three branches leave their result in one error stack, so a bad method name, made
            // into a stack by hand with code 8, is reported the same way as an engine failure.
            zr_errstack_t *e = nullptr;
            if (number == 0)
                e = zr_errstack_create(8, "Invalid security method.");
            else if (number == METHOD_TLS)
                e = vd_credential_create_from_string(number, VD_CREDENTIAL_FORMAT_FILES,
                                                     zr_rope_text(&credential_text), &engine);
            else
                e = vd_credential_create_password(number, zr_rope_text(&credential_text), &engine);
            // The handle is built only when a credential was made. A port of 0, the value set
            // before the check, is replaced by 1062; a node that gives 5000 keeps 5000.
            if (e != nullptr)
                status = from_stack(e, name, message);
            else
                *out = construct(zr_rope_text(&host), port != 0 ? port : 1062, zr_rope_text(&id),
                                 engine, true, nullptr);
        }
        // The credential's text is cleared before its memory goes back.
        if (credential_text.text != nullptr)
            std::memset(credential_text.text, 0, credential_text.length);
        // Done last, as construct() and the credential calls above read the text of these ropes.
        for (zr_rope_t *r : {&id, &method, &host, &credential_text, &path})
            zr_rope_finalise(r);
        return status;
    });
}

// Reports that the feature is unsupported whatever the arguments are. The out pointer is not
// written.
vfst2_status_t vfst2_handle_create_local(const char *, uint32_t, uint32_t, vfst2_handle_t **,
                                         char **message) {
    const char *name = "vfst2_handle_create_local";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        vfst2_report_error(message, "%s() failed: %s", name, "Vollerand feature is not supported.");
        return VFST2_FEATURE_UNSUPPORTED;
    });
}

// Works in two parts. The inner block takes the handle out of the table and waits until this call
// is its last user; the teardown after it then runs without a lock, since no other call can reach
// the handle. The state must be 0, so a handle in state 3 or 4 has to be disconnected first as
// well.
vfst2_status_t vfst2_handle_destroy(vfst2_handle_t *h, uint32_t flags_low, uint32_t flags_high,
                                    char **message) {
    const char *name = "vfst2_handle_destroy";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = no_flags(name, flags_low, flags_high, message))
            return s;
        {
            vfst2_handle_use use(name, h, message);
            if (use.status() != 0)
                return use.status();
            {
                // This hold ends with its block, because the API mutex is taken next and must not
                // be requested while the handle's mutex is held.
                std::lock_guard<std::mutex> hold(h->mutex);
                if (h->state != 0) {
                    vfst2_report_error(message, "%s() failed: The handle is still connected.",
                                       name);
                    return VFST2_HANDLE_STILL_CONNECTED;
                }
            }
            vfst2_lock_api();
            bool removed = vfst2_handle_table_remove(h);
            vfst2_unlock_api();
            ZR_ASSERT(removed, "Removed invalid VFST handle!");
            // No call can take the handle now; the ones already inside finish first.
            std::unique_lock<std::mutex> hold(h->mutex);
            // The wait releases the mutex, so calls that were already counted can take it and
            // finish. The target is 1 and not 0 because this destroy is itself counted by its use
            // object. With two other calls inside, users goes from 3 to 1 before the wait ends.
            h->released.wait(hold, [&] { return h->users == 1; });
            if (h->state != 0) {
                // A connect that was already inside went first: the handle stays.
                hold.unlock();
                // The handle's mutex was released just above to keep the lock order. The handle
                // count needs no change, as it is lowered only at the very end of a successful
                // destroy.
                vfst2_lock_api();
                vfst2_handle_table_insert(h);
                vfst2_unlock_api();
                vfst2_report_error(message, "%s() failed: The handle is still connected.", name);
                return VFST2_HANDLE_STILL_CONNECTED;
            }
        }
        // The inner block has ended, so the use object has released its count and its lock on the
        // mutex. That has to happen before the handle is deleted, since its destructor reads the
        // handle.
        vd_handle_destroy(h->handle);
        zr_log_destroy(h->log);
        // The credential is detached from the connect information before that is destroyed. A
        // borrowed one belongs to the caller, and an owned one is destroyed separately below, so
        // neither may be reached through info.
        vd_credential_t *owned = h->owns_credential != 0 ? h->info->credential : nullptr;
        h->info->credential = nullptr;
        vd_connect_info_destroy(h->info);
        if (owned != nullptr)
            vd_credential_destroy(owned);
        // Lowered only after the connection and its information are gone: once the count is 0,
        // another thread may destroy the credential.
        if (h->borrowed != nullptr)
            h->borrowed->borrowers--;
        h->head_guard = HANDLE_HEAD_DEAD;
        h->tail_guard = HANDLE_TAIL_DEAD;
        delete h;
        // Balances the 1 that construct() added.
        vfst2_handle_count_add(-1);
        return VFST2_SUCCESS;
    });
}

// Moves the handle from state 0 to 1. After a failure the state stays 0, so the connect can be
// tried again or the handle destroyed.
vfst2_status_t vfst2_connect(vfst2_handle_t *h, uint32_t flags_low, uint32_t flags_high,
                             char **message) {
    const char *name = "vfst2_connect";
    return vfst2_on_handle(
        name, h, flags_low, flags_high, VFST2_MASK_CONNECT, message, [&]() -> vfst2_status_t {
            if (h->state != 0) {
                vfst2_report_error(message, "%s() failed: The handle is already connected.", name);
                return VFST2_HANDLE_STILL_CONNECTED;
            }
            // The cast comes before the shift, as shifting a 32-bit value by 32 is undefined. High
            // 1 and low 2 give 0x100000002.
            const uint64_t flags = uint64_t(flags_high) << 32 | flags_low;
            const bool vnp3 = (flags & VFST2_FLAG_VNP3) != 0;
            // Without either flag the protocol keeps its last value: version 4 from construct(),
            // or the one chosen by an earlier connect on the same handle.
            if (vnp3)
                h->info->protocol = VD_VNP_VERSION_3;
            if ((flags & VFST2_FLAG_VNP4) != 0)
                h->info->protocol = VD_VNP_VERSION_4;
            zr_errstack_t *e = vd_handle_connect(h->handle, h->info, vnp3);
            if (e == nullptr) {
                h->state = 1;
                // The server's connection id becomes the remote identifier. When it is NULL or
                // empty, the text "Unknown" from construct() or the last disconnect stays, and
                // vfst2_handle_get_remote_identifier() reads that as not supported.
                const char *id = transact_get_connection_id(
                    vd_client_get_transaction(vd_handle_get_client(h->handle)));
                if (id != nullptr && id[0] != '\0')
                    set_identifier(h, id);
            }
            return from_stack(e, name, message);
        });
}

// Accepts any state except 0, so an open handle or one in state 3 or 4 can be disconnected without
// a close. An unfinished session blocks it.
vfst2_status_t vfst2_disconnect(vfst2_handle_t *h, uint32_t flags_low, uint32_t flags_high,
                                char **message) {
    const char *name = "vfst2_disconnect";
    return vfst2_on_handle(name, h, flags_low, flags_high, 0, message, [&]() -> vfst2_status_t {
        if (h->state == 0) {
            vfst2_report_error(message, "%s() failed: The handle is not connected.", name);
            return VFST2_HANDLE_NOT_CONNECTED;
        }
        if (h->session != 0) {
            vfst2_report_error(message, "%s() failed: There is an unfinished session.", name);
            return VFST2_SESSION_ERROR;
        }
        // The state returns to 0 even when the engine reports an error. The caller still gets that
        // error, but the handle can then be destroyed or connected again.
        zr_errstack_t *e = vd_handle_disconnect(h->handle, h->log, nullptr);
        set_identifier(h, "Unknown");
        h->state = 0;
        return from_stack(e, name, message);
    });
}

vfst2_status_t vfst2_open(vfst2_handle_t *h, uint32_t flags_low, uint32_t flags_high,
                          char **message) {
    const char *name = "vfst2_open";
    // Background recovery is the default. The mode is worked out before the flags are checked, but
    // it is used only in the body, which runs after that check has passed.
    const uint32_t mode =
        (flags_low & VFST2_FLAG_FOREGROUND) != 0 ? VD_RECOVER_FOREGROUND : VD_RECOVER_BACKGROUND;
    return vfst2_on_handle(
        name, h, flags_low, flags_high, VFST2_MASK_OPEN, message, [&]() -> vfst2_status_t {
            // State 2 is singled out for its own message; 0, 3 and 4 are all reported as not
            // connected.
            if (h->state == 2) {
                vfst2_report_error(message, "%s() failed: The handle is already opened.", name);
                return VFST2_OPEN_ERROR;
            }
            if (h->state != 1) {
                vfst2_report_error(message, "%s() failed: The handle is not connected.", name);
                return VFST2_HANDLE_NOT_CONNECTED;
            }
            // Success gives state 2. Code 10021 gives state 3, after which only a disconnect leads
            // on. Other errors leave state 1, so the open can be repeated.
            zr_errstack_t *e = vd_handle_open(h->handle, mode, 0, h->log);
            if (e == nullptr)
                h->state = 2;
            else if (zr_errstack_get_code(e) == LOST)
                h->state = 3;
            return from_stack(e, name, message);
        });
}

// Takes an open handle back to state 1, ready for another open or a disconnect. A session that is
// still open is refused and the state stays 2.
vfst2_status_t vfst2_close(vfst2_handle_t *h, uint32_t flags_low, uint32_t flags_high,
                           char **message) {
    const char *name = "vfst2_close";
    return vfst2_on_handle(name, h, flags_low, flags_high, 0, message, [&]() -> vfst2_status_t {
        if (h->state != 2) {
            vfst2_report_error(message, "Handle is closed.");
            return VFST2_HANDLE_CLOSED;
        }
        if (h->session != 0)
            return from_stack(zr_errstack_create(10010, "There is an open session."), name,
                              message);
        zr_errstack_t *e = vd_handle_close(h->handle, true, false, h->log);
        // Three outcomes: no error gives 1, code 10021 gives 3 and any other error gives 4. In the
        // last two the handle counts as neither open nor connected, and disconnect is the way back
        // to 0.
        h->state = e == nullptr ? 1 : zr_errstack_get_code(e) == LOST ? 3 : 4;
        return from_stack(e, name, message);
    });
}

// Pings the server, but only in state 1. In any other state a handle that passes the usual check
// is reported as valid without contact with the server.
vfst2_status_t vfst2_handle_is_valid(vfst2_handle_t *h, uint32_t flags_low, uint32_t flags_high,
                                     char **message) {
    const char *name = "vfst2_handle_is_valid";
    return vfst2_on_handle(name, h, flags_low, flags_high, 0, message, [&]() -> vfst2_status_t {
        // Cleared up front so that the successful returns leave no message from before the call.
        if (message != nullptr)
            *message = nullptr;
        if (h->state != 1)
            return VFST2_SUCCESS;
        zr_errstack_t *e =
            vd_trans_ping_client(vd_client_get_transaction(vd_handle_get_client(h->handle)));
        if (e == nullptr)
            return VFST2_SUCCESS;
        // Called for its message alone. Its status is dropped, and whatever the engine's error
        // was, the caller gets VFST2_INVALID_HANDLE.
        from_stack(e, name, message);
        return VFST2_INVALID_HANDLE;
    });
}

// Does the steps of vfst2_on_handle() by hand so that the out pointer is checked before the
// handle: with both wrong, the pointer is reported. The state is read under the mutex, so a change
// in progress is waited for.
vfst2_status_t vfst2_handle_get_state(vfst2_handle_t *h, uint32_t *state, uint32_t flags_low,
                                      uint32_t flags_high, char **message) {
    const char *name = "vfst2_handle_get_state";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s =
                vfst2_check_getter(name, flags_low, flags_high, state, "p_handle_state", message))
            return s;
        vfst2_handle_use use(name, h, message);
        if (use.status() != 0)
            return use.status();
        std::lock_guard<std::mutex> hold(h->mutex);
        *state = h->state;
        return VFST2_SUCCESS;
    });
}

// Hands out a pointer into the handle itself, not a copy. The text changes with a later connect or
// disconnect, and the pointer ends with the handle, so a caller that needs it longer has to copy
// it.
vfst2_status_t vfst2_handle_get_remote_identifier(vfst2_handle_t *h, uint32_t flags_low,
                                                  uint32_t flags_high, const char **identifier,
                                                  char **message) {
    const char *name = "vfst2_handle_get_remote_identifier";
    return vfst2_on_handle(name, h, flags_low, flags_high, 0, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = vfst2_check_not_null(name, identifier, "p_identifier", message))
            return s;
        *identifier = h->remote_identifier;
        // The pointer has already been written at this point, so it is set even when the call
        // fails for a handle that is not connected.
        if (h->state != 1 && h->state != 2) {
            vfst2_report_error(message, "%s() failed: This handle must be connected.", name);
            return VFST2_HANDLE_NOT_CONNECTED;
        }
        return std::strcmp(h->remote_identifier, "Unknown") == 0 ? VFST2_FEATURE_UNSUPPORTED
                                                                 : VFST2_SUCCESS;
    });
}

// The flags and the handle are still checked first, so a bad handle gives VFST2_INVALID_HANDLE and
// a good one the unsupported status. The option and its value are ignored.
vfst2_status_t vfst2_handle_set_socket_option(vfst2_handle_t *h, uint32_t, uint64_t,
                                              uint32_t flags_low, uint32_t flags_high,
                                              char **message) {
    const char *name = "vfst2_handle_set_socket_option";
    return vfst2_on_handle(name, h, flags_low, flags_high, 0, message, [&]() -> vfst2_status_t {
        vfst2_report_error(message,
                           "%s() failed: Setting socket options is not supported on this "
                           "platform.",
                           name);
        return VFST2_FEATURE_UNSUPPORTED;
    });
}

} // extern "C"
