// An image's own connection to the appliance's deduplication engine: the credential (password
// texts from the installation's secret file, or certificate files), the handle, the connect
// retried while the appliance is at its client limit, the open and one session, and the way
// back down.
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/pgnvfst_int.h"
#include "lib/stspiKorvane/platforms/posix/osdep.h"
#include "lib/stspiKorvane/util.h"
#include "platform/clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Brings up an image's engine connection in a fixed order: credential, handle, connect, open,
// session, tag length. The objects are kept in the image's Parvel state, and a failed step calls
// pgnvfst_disconnect, which takes down whatever is set there. The security method decides between
// certificate files and a password read from the secret file, whose text is wiped after use.
// Starting and finishing the session are separate steps, tracked by session_started so that the
// way down knows whether a finish is still due.
constexpr uint32_t VFST_PORT = 1062;
constexpr uint32_t VFST_UNUSED_ARGUMENT = 60;
// The wait between two connect attempts when the first met a busy status, handed to
// korvane_sleep_ms.
constexpr uint64_t BUSY_RETRY_PAUSE_MS = 10000;
// One byte goes to the terminator, so at most 4095 bytes of the file reach the parser.
constexpr size_t SECRET_FILE_LIMIT = 4096;

std::string secret_path() {
    return std::string(sys_cert_dir()) + "/parvel.secret";
}

// The whole secret file, when it is a plain file of this user's that no one else may read.
bool read_secret_file(const std::string &path, char *text, size_t size, std::string *why) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs this process executes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the owner and mode checked belong to the very
    // file that is read. The mask 077 covers the group and other bits: 0640 leaves 040 and is
    // refused, 0600 leaves 0 and passes.
    bool ok = fstat(fd, &st) == 0;
    if (!ok)
        *why = strerror(errno);
    else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        *why = "it must be a plain file of this user's that no one else can read or write";
        ok = false;
    }
    size_t got = 0;
    // A read may deliver less than asked, so this repeats until the end of the file, a full buffer
    // or an error; an interrupted call is tried again.
    while (ok && got < size - 1) {
        const ssize_t n = ::read(fd, text + got, size - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = strerror(errno);
            ok = false;
        }
        if (n <= 0)
            break;
        got += size_t(n);
    }
    text[got] = '\0';
    ::close(fd);
    return ok;
}

void wipe(char *text, size_t size) {
    // A plain memset on a buffer that is not read again may be optimised away; explicit_bzero is
    // not.
    explicit_bzero(text, size);
}

} // namespace

// Takes the first line that starts with the key and an equals sign, without trimming blanks. value
// is written just on success, so a caller must not rely on it after false.
bool pgnvfst_secret_value(const char *text, const char *key, char *value, size_t width) {
    const size_t key_length = std::strlen(key);
    for (const char *line = text; *line;) {
        const char *end = std::strchr(line, '\n');
        const size_t length = end ? size_t(end - line) : std::strlen(line);
        size_t n = length;
        if (n && line[n - 1] == '\r')
            n--;
        // The equals sign must follow the key directly: a search for password passes over a
        // password_sha256_aes256 line, which has an underscore in that place.
        if (n > key_length && std::strncmp(line, key, key_length) == 0 && line[key_length] == '=') {
            // For password=abc ended by a carriage return and newline, length is 13, n is 12 and v
            // is 12 - 8 - 1 = 3. An empty or too long value ends the search; a later line with the
            // same key is not tried.
            const size_t v = n - key_length - 1;
            if (v == 0 || v >= width)
                return false;
            std::memcpy(value, line + key_length + 1, v);
            value[v] = '\0';
            return true;
        }
        line += length + (end ? 1 : 0);
    }
    return false;
}

// password must have room for 256 bytes, the width used for both the parser and the wipe. An
// unreadable file and a missing key both end in one log line and STS_ERR_AUTH, with the buffer
// cleared.
sts_t pgnvfst_credential_password(uint32_t method, char *password,
                                  const stspi_host_context_t *ctx) {
    password[0] = '\0';
    const std::string path = secret_path();
    const char *key =
        method == VFST2_SECURITY_SHA256_AES256 ? "password_sha256_aes256" : "password";
    char text[SECRET_FILE_LIMIT];
    std::string why;
    bool ok = read_secret_file(path, text, sizeof text, &why);
    if (ok && !pgnvfst_secret_value(text, key, password, 256)) {
        why = std::string("it holds no usable line ") + key + "=";
        ok = false;
    }
    // Done before the outcome is looked at, so the file's text is cleared on success and failure
    // alike.
    wipe(text, sizeof text);
    if (!ok) {
        wipe(password, 256);
        pgn_log_error(ctx, "The Parvel password file %s cannot be used: %s.\n", path.c_str(),
                      why.c_str());
        return STS_ERR_AUTH;
    }
    return STS_OK;
}

// The server version picks the pair of names, 6 being the first to use the ost ones, and
// VFST2_SECURITY_SHA_NONE picks the no-encrypt name of that pair.
const char *pgnvfst_virtual_server(uint32_t method, int server_version) {
    const bool plain = method == VFST2_SECURITY_SHA_NONE;
    if (server_version >= 6)
        return plain ? "ost-no-encrypt" : "ost";
    return plain ? "hybrid-dedupe-no-encrypt" : "hybrid-dedupe";
}

// Retries on the two busy statuses; another result ends the loop at once. The last status is
// returned, so giving up yields a busy one, which pgn_vfst_error_to_sts turns into
// STS_ERR_CONN_LIMIT.
vfst2_status_t handle_vfst_connect_retry(pgn_image_handle_t *image, vfst2_handle_t *handle,
                                         bool client_dedup) {
    const stspi_host_context_t *ctx = image->host_context;
    const uint32_t flags = client_dedup ? uint32_t(VFST2_FLAG_VNP4) : 0;
    const int32_t timeout_s = ost_settings.data_connection_busy_timeout.load();
    // The bound shrinks with the pauses under the test time scale.
    const uint64_t bound_ms = korvane_scaled_ms(uint64_t(timeout_s > 0 ? timeout_s : 0) * 1000);
    const uint64_t start = korvane_clock_ms();
    uint64_t elapsed = 0;
    int retries = 0;
    vfst2_status_t status;
    for (;;) {
        // Fresh for each attempt, since pgnvfst_call_failed has freed the previous one.
        char *message = nullptr;
        status = vfst2_connect(handle, flags, 0, &message);
        if (status == VFST2_NETWORK_BUSY || status == PGNVFST_STATUS_BUSY) {
            pgnvfst_call_failed(ctx, status, message,
                                status == VFST2_NETWORK_BUSY
                                    ? "VFST connect exceeded the server's maximum client "
                                      "connections - retrying."
                                    : "VFST connect exceeded the virtual server's maximum client "
                                      "connections - retrying.");
            korvane_sleep_ms(BUSY_RETRY_PAUSE_MS);
            retries++;
            elapsed = korvane_clock_ms() - start;
            // Tested after the pause, so the wait can run past the bound. With a 25 second
            // timeout, no time scaling and quick busy answers, the tests come at about 10, 20 and
            // 30 seconds, and the third gives up.
            if (elapsed <= bound_ms)
                continue;
            break;
        }
        if (status != VFST2_SUCCESS)
            pgnvfst_call_failed(ctx, status, message, "VFST connect failed.");
        else if (message)
            vfst2_free(message);
        break;
    }
    // elapsed is updated just after a busy answer, so a value above the bound means that the
    // retries ran out; a slow but successful connect does not land here.
    if (elapsed > bound_ms) {
        pgn_vfst_log_failure(ctx, status, nullptr,
                             "VFST connect timeout of %d seconds reached after %d attempts; giving "
                             "up.",
                             timeout_s, retries);
        return status;
    }
    if (status == VFST2_SUCCESS && retries > 0)
        pgn_log_info(ctx, "VFST connect success after %d retries.\n", retries);
    return status;
}

// Needs an open handle. If the tag length is refused, the created session stays in the state, and
// the caller's pgnvfst_disconnect destroys it.
sts_t pgnvfst_open_session(pgn_image_handle_t *image) {
    pgnvfst_state_t *s = image->vfst;
    vfst2_status_t status = PGNVFST_TIMED(image, PGNVFST_SESSION_CREATE, [&](char **m) {
        return vfst2_session_create(s->handle, 0, 0, &s->session, m);
    });
    if (status != VFST2_SUCCESS)
        return pgn_vfst_error_to_sts(status);
    char *message = nullptr;
    uint32_t length = 0;
    status = vfst2_get_tag_length(s->handle, &length, &message);
    if (status != VFST2_SUCCESS) {
        pgnvfst_call_failed(image->host_context, status, message, "VFST get tag length failed.");
        return pgn_vfst_error_to_sts(status);
    }
    // A tag's length travels in its first byte.
    if (length == 0 || length > 255) {
        pgn_log_error(image->host_context, "VFST reports a BLOB tag length of %u bytes.\n", length);
        return STS_ERR_PROTOCOL;
    }
    // pgnvfst_tag_new sizes its tags from this value, so it has to be set before a tag is made.
    s->tag_length = length;
    return STS_OK;
}

// Expects security_method to be set in the Parvel state. On success the credential, handle and
// session stay there until pgnvfst_disconnect.
sts_t pgnvfst_connect_new_session(pgn_image_handle_t *image) {
    pgnvfst_state_t *s = image->vfst;
    if (!s)
        pgn_assert_report(__FILE__, __func__, __LINE__, "image %s has no Parvel state",
                          image->image_name);
    const stspi_host_context_t *ctx = image->host_context;
    pgn_server_handle_t *sh = image->server;
    char virtual_server[256];
    pgn_copy_text(virtual_server, sizeof virtual_server,
                  pgnvfst_virtual_server(s->security_method, pgn_server_version(sh)));
    vfst2_status_t status = VFST2_SUCCESS;
    char *message = nullptr;
    sts_t rc = STS_OK;
    if (s->security_method == VFST2_SECURITY_TLS_SHA256_AES256) {
        // A path that cannot be found is passed as null, leaving it to the library whether it can
        // do without that file.
        auto present = [](const char *path) -> const char * {
            struct stat st {};
            return ::stat(path, &st) == 0 ? path : nullptr;
        };
        status = vfst2_credential_create_certificate_files(
            s->security_method, VFST2_CERTIFICATE_FORMAT_PEM, present(sys_cacert_path()),
            present(sys_cert_path()), present(sys_key_path()), present(sys_crl_path()), 0, 0,
            &s->credential, &message);
        if (status != VFST2_SUCCESS)
            pgnvfst_call_failed(ctx, status, message,
                                "VFST Invalid certificate material is provided.");
    } else {
        char password[256];
        rc = pgnvfst_credential_password(s->security_method, password, ctx);
        if (rc == STS_OK) {
            status = vfst2_credential_create_password(s->security_method, password, 0, 0,
                                                      &s->credential, &message);
            if (status != VFST2_SUCCESS)
                pgnvfst_call_failed(ctx, status, message,
                                    "VFST credential object creation failed.");
        }
        // Wiped on both outcomes, once the credential call is done with it.
        wipe(password, sizeof password);
    }
    // A failure above has already freed the message, so the old pointer must not be carried into
    // the next call.
    message = nullptr;
    if (rc == STS_OK && status == VFST2_SUCCESS) {
        status = vfst2_handle_create_remote_with_credential(
            sh->host_name, VFST_PORT, VFST_UNUSED_ARGUMENT, virtual_server, s->credential, 0, 0,
            &s->handle, &message);
        if (status != VFST2_SUCCESS)
            pgnvfst_call_failed(ctx, status, message, "VFST connection create failed.");
    }
    // Shared exit for the credential and handle steps. An unusable password file leaves status at
    // VFST2_SUCCESS, so rc has to be preferred or the failure would be returned as STS_OK.
    if (rc != STS_OK || status != VFST2_SUCCESS) {
        pgnvfst_disconnect(image, nullptr);
        return rc != STS_OK ? rc : pgn_vfst_error_to_sts(status);
    }
    // The transport decides whether the connect asks for VFST2_FLAG_VNP4.
    status =
        handle_vfst_connect_retry(image, s->handle, image->transport == PGN_TRANSPORT_VFST_PARVEL);
    if (status == VFST2_SUCCESS) {
        status = vfst2_open(s->handle, 0, 0, &message);
        if (status != VFST2_SUCCESS)
            pgnvfst_call_failed(ctx, status, message, "VFST open failed.");
    }
    if (status != VFST2_SUCCESS) {
        pgnvfst_disconnect(image, nullptr);
        return pgn_vfst_error_to_sts(status);
    }
    if ((rc = pgnvfst_open_session(image)) != STS_OK) {
        pgnvfst_disconnect(image, nullptr);
        return rc;
    }
    pgn_log_debug(ctx, "Connected to VFST %s\n", sh->host_name);
    return STS_OK;
}

vfst2_status_t start_vfst_session(pgn_image_handle_t *image) {
    pgnvfst_state_t *s = image->vfst;
    const vfst2_status_t status = PGNVFST_TIMED(image, PGNVFST_SESSION_START, [&](char **m) {
        return vfst2_session_start(s->session, 0, 0, m);
    });
    // Raised just on success, so pgnvfst_disconnect does not finish a session that failed to
    // start.
    if (status == VFST2_SUCCESS)
        s->session_started = 1;
    return status;
}

vfst2_status_t finish_vfst_session(pgn_image_handle_t *image) {
    pgnvfst_state_t *s = image->vfst;
    const vfst2_status_t status = PGNVFST_TIMED(image, PGNVFST_SESSION_FINISH, [&](char **m) {
        return vfst2_session_finish(s->session, 0, 0, m);
    });
    // Cleared whatever the status, so the flag alone does not lead pgnvfst_disconnect to another
    // finish.
    s->session_started = 0;
    return status;
}

// Works from the inside out: blob or retrieve, session, handle, credential. Unset fields are
// skipped, so it also serves a half-built connection. The result reports the finishing of the blob
// alone; other failures are logged to the image's own context, while log_ctx serves the closing
// debug line.
sts_t pgnvfst_disconnect(pgn_image_handle_t *image, const stspi_host_context_t *log_ctx) {
    pgnvfst_state_t *s = image->vfst;
    if (!s)
        pgn_assert_report(__FILE__, __func__, __LINE__, "image %s has no Parvel state",
                          image->image_name);
    const stspi_host_context_t *ctx = image->host_context;
    sts_t result = STS_OK;
    if (s->store)
        result = finish_blob_in_image(image);
    if (s->retrieve) {
        finish_vfst_retrieve(image);
        finish_vfst_session(image);
    }
    if (s->session) {
        // A session whose finish failed is still marked started by nothing: finish it once more
        // so that its destroy is not refused.
        if (s->session_started)
            finish_vfst_session(image);
        PGNVFST_TIMED(image, PGNVFST_SESSION_DESTROY,
                      [&](char **m) { return vfst2_session_destroy(s->session, 0, 0, m); });
        s->session = nullptr;
    }
    char *message = nullptr;
    if (s->handle) {
        vfst2_status_t status = vfst2_disconnect(s->handle, 0, 0, &message);
        // A failed connect also comes this way, so a handle that is not connected is expected and
        // not logged as a failure.
        if (status != VFST2_SUCCESS && status != VFST2_HANDLE_NOT_CONNECTED)
            pgnvfst_call_failed(ctx, status, message, "VFST connection disconnect failed.");
        else if (message)
            vfst2_free(message);
        message = nullptr;
        // Runs even when the disconnect failed, and the field is nulled after either outcome, so
        // the handle is not used again.
        status = vfst2_handle_destroy(s->handle, 0, 0, &message);
        if (status != VFST2_SUCCESS)
            pgnvfst_call_failed(ctx, status, message, "VFST connection destroy failed.");
        s->handle = nullptr;
    }
    if (s->credential) {
        message = nullptr;
        const vfst2_status_t status = vfst2_credential_destroy(s->credential, 0, 0, &message);
        if (status != VFST2_SUCCESS)
            pgnvfst_call_failed(ctx, status, message, "VFST credential object destroy failed.");
        s->credential = nullptr;
    }
    pgn_log_debug(log_ctx, "Disconnected from VFST\n");
    return result;
}
