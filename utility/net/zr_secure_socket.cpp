// TLS sessions on OpenSSL 3. TLS 1.2 is the lowest protocol; suites with forward secrecy come
// first and AES256-SHA256 last, so that an appliance that offers nothing else still connects.
#include "utility/net/zr_secure_socket.h"

#include "utility/net/zr_net_cancel.h"
#include "utility/net/zr_net_int.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_miscsys.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <strings.h>

namespace {

// Runs TLS over connected descriptors that stay the caller's to close. A credential wraps an
// SSL_CTX; connect and accept share one handshake routine that makes a session from it, which read
// and write use until shutdown frees it. Results of those calls go through map_result, which sorts
// them into finished, repeat or error. It relies on OpenSSL's per-thread error queue, so failure
// paths empty the queue to keep old entries from colouring a later call. The list below governs
// TLS 1.2 only; TLS 1.3 suites keep OpenSSL's defaults.
constexpr const char *cipher_list = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                    "AES256-SHA256";

enum operation { op_connect, op_accept, op_shutdown, op_read, op_write };

// Set between initialise and finalise; atomic, so that of two simultaneous starts just one sees
// the old value false.
std::atomic<bool> started{false};

const char *operation_name(int op) {
    switch (op) {
    case op_connect:
        return "connect";
    case op_accept:
        return "accept";
    case op_shutdown:
        return "shutdown";
    case op_read:
        return "read";
    case op_write:
        return "write";
    }
    // The return after the assertion gives callers a printable string should the assertion come
    // back.
    ZR_ASSERT_FAIL("Invalid secure socket operation.");
    return "impossible path";
}

// The table is indexed by SSL_get_error's code, so its order must follow OpenSSL's numbering from
// 0 to 8. Code 2 gives "want read"; 9 and above, or a negative code, give "unknown error".
const char *ssl_error_name(int code) {
    static const char *const names[] = {
        "none",    "SSL",         "want read",    "want write", "want x509 lookup",
        "syscall", "zero return", "want connect", "want accept"};
    return code >= 0 && code < 9 ? names[code] : "unknown error";
}

// Builds a two-level stack: the operation that failed, then the detail. The detail passes through
// "%s" so that a percent sign in it is not taken as a conversion.
zr_errstack_t *failure(int op, const char *text) {
    zr_errstack_t *e = zr_errstack_create(ZR_SECURE_SOCKET_ERROR, "Failed to %s the secure socket.",
                                          operation_name(op));
    zr_errstack_add(e, "%s", text);
    return e;
}

// OpenSSL's oldest queued error as text; the queue is emptied.
void openssl_text(char *text, size_t size) {
    unsigned long code = ERR_get_error();
    if (code == 0)
        snprintf(text, size, "no further detail from the TLS library");
    else
        ERR_error_string_n(code, text, size);
    // Later entries are discarded as well, because SSL_get_error consults this queue and would
    // blame them on the next call.
    ERR_clear_error();
}

// Adds to the stack it is given and returns that same stack, so a create call can be wrapped in
// place. It must run before anything else empties the queue.
zr_errstack_t *with_openssl_text(zr_errstack_t *e) {
    char text[256];
    openssl_text(text, sizeof text);
    zr_errstack_add(e, "%s", text);
    return e;
}

// Maps the outcome of one OpenSSL call to an error or a retry.
zr_errstack_t *map_result(SSL *ssl, int result, int op, bool *retry) {
    *retry = false;
    // This comes before any clearing of the queue, because SSL_get_error looks at the queue as
    // well as at the result. The result must be that of the latest call on this session.
    int code = SSL_get_error(ssl, result);
    switch (code) {
    case SSL_ERROR_NONE:
    // A null return without retry covers both success and the peer's close notice; callers tell
    // them apart by the result they already hold.
    case SSL_ERROR_ZERO_RETURN:
        return nullptr;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_X509_LOOKUP:
        *retry = true;
        return nullptr;
    case SSL_ERROR_SYSCALL: {
        // errno is saved first, since the calls below may change it.
        int error = errno;
        ERR_clear_error();
        if (error == EINTR || error == EAGAIN) {
            *retry = true;
            return nullptr;
        }
        // A peer that drops the connection while we are closing has done what was wanted, so
        // shutdown does not report it.
        if (op == op_shutdown)
            return nullptr;
        return failure(op,
                       error == 0 ? "The peer closed the connection." : zr_os_error_text(error));
    }
    case SSL_ERROR_SSL: {
        char text[256];
        openssl_text(text, sizeof text);
        return failure(op, text);
    }
    // Codes with no case of their own, such as "want connect", are reported by name instead of
    // being retried.
    default:
        ERR_clear_error();
        return failure(op, ssl_error_name(code));
    }
}

// A BIO on the descriptor that sends with MSG_NOSIGNAL: a peer that went away must give an
// error, not a SIGPIPE that ends the process.
int bio_write(BIO *b, const char *data, int n) {
    // A retry flag left from an earlier call would make OpenSSL report a hard failure as "want
    // write".
    BIO_clear_retry_flags(b);
    ssize_t rc = ::send(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(n),
                        MSG_NOSIGNAL);
    // The flag is what makes SSL_get_error answer SSL_ERROR_WANT_WRITE, which map_result turns
    // into a retry. Other errors leave it clear, and errno carries the reason.
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(b);
    return static_cast<int>(rc);
}

int bio_read(BIO *b, char *data, int n) {
    BIO_clear_retry_flags(b);
    ssize_t rc = ::recv(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(n), 0);
    // As in bio_write, only a wait or an interruption sets the flag. A result of 0, the end of the
    // stream, leaves it clear and so is not retried.
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(b);
    return static_cast<int>(rc);
}

int bio_puts(BIO *b, const char *text) {
    return bio_write(b, text, static_cast<int>(strlen(text)));
}

// Descriptor controls (get and set the fd, flush) are the system socket BIO's.
long bio_ctrl(BIO *b, int cmd, long num, void *ptr) {
    // BIO_get_fd is itself a control call, so bio_read and bio_write get their descriptor through
    // here.
    return BIO_meth_get_ctrl(BIO_s_socket())(b, cmd, num, ptr);
}

BIO_METHOD *bio_method() {
    // Built once, on first use; C++ makes concurrent first calls wait for the initialiser. A
    // failed allocation is remembered as null, which handshake tests for.
    static BIO_METHOD *method = [] {
        // The descriptor bit in the type lets SSL_get_fd find this BIO, and shutdown_procedure
        // depends on that to obtain the descriptor.
        BIO_METHOD *m = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "korvane socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_puts(m, bio_puts);
            BIO_meth_set_ctrl(m, bio_ctrl);
            // Create, destroy and control all come from the system socket BIO, so they agree on
            // how the descriptor is stored inside the BIO.
            BIO_meth_set_create(m, BIO_meth_get_create(BIO_s_socket()));
            BIO_meth_set_destroy(m, BIO_meth_get_destroy(BIO_s_socket()));
        }
        return m;
    }();
    return method;
}

// Restores a descriptor's blocking mode when it goes out of scope.
class non_blocking_for_now {
public:
    // A failed F_GETFL leaves flags_ negative, and then neither constructor nor destructor changes
    // anything. A descriptor that is already non-blocking is left alone too.
    explicit non_blocking_for_now(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
        if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0)
            fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~non_blocking_for_now() {
        if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0)
            fcntl(fd_, F_SETFL, flags_);
    }
    // A copy would restore the blocking mode when the first of the two went out of scope, while
    // the other still relied on it.
    non_blocking_for_now(const non_blocking_for_now &) = delete;
    non_blocking_for_now &operator=(const non_blocking_for_now &) = delete;

private:
    int fd_;
    // The flags as they were before the change; the destructor writes these back.
    int flags_;
};

// Waits up to ms for the descriptor to become ready in the direction OpenSSL asked for.
void wait_for(SSL *ssl, int fd, int result, int ms) {
    // Wants other than write wait for input. The result has to be the one just returned by the
    // handshake call, or the direction would be wrong.
    short events = SSL_get_error(ssl, result) == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    pollfd p{fd, events, 0};
    // The outcome of poll is not needed: on readiness, time-out or interruption the caller's loop
    // tries the handshake again and checks its deadline itself.
    poll(&p, 1, ms);
}

bool has_san_of_type(X509 *cert, int type) {
    // The extension is decoded into a new object that this function owns, hence the free below.
    // Null means that no usable extension was found.
    auto *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr)
        return false;
    bool found = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; i++)
        found = sk_GENERAL_NAME_value(names, i)->type == type;
    GENERAL_NAMES_free(names);
    return found;
}

// Whether the certificate names host: by its subject alternative names of that kind (DNS or IP
// address), or by the Common Name when it carries none of that kind.
bool names_host(X509 *cert, const char *host) {
    in_addr a4;
    in6_addr a6;
    bool numeric = inet_pton(AF_INET, host, &a4) == 1 || inet_pton(AF_INET6, host, &a6) == 1;
    // X509_check_host applies the Common Name rule for DNS names by itself, so only addresses need
    // the fallback written out below.
    if (!numeric)
        return X509_check_host(cert, host, strlen(host), 0, nullptr) == 1;
    if (X509_check_ip_asc(cert, host, 0) == 1)
        return true;
    // An address entry that did not match is final. DNS entries do not count here: a certificate
    // with only those may still match by Common Name.
    if (has_san_of_type(cert, GEN_IPADD))
        return false;
    char cn[256];
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    // A missing Common Name gives a negative length. The comparison is of text, ignoring case:
    // "FE80::1" equals "fe80::1", but "0:0:0:0:0:0:0:1" does not equal "::1".
    return n > 0 && strcasecmp(cn, host) == 0;
}

zr_errstack_t *shutdown_procedure(SSL *ssl) {
    int fd = SSL_get_fd(ssl);
    // On a blocking descriptor SSL_shutdown could wait for the peer's notice without limit; in
    // this mode the pauses below bound the wait.
    non_blocking_for_now nb(fd);
    for (uint32_t attempt = 1; attempt <= ZR_SECURE_SOCKET_SHUTDOWN_ATTEMPTS; attempt++) {
        // 1 means both notices have been exchanged, 0 that only ours was sent, and a negative
        // value is sorted by map_result into a retry or an end.
        int rc = SSL_shutdown(ssl);
        if (rc != 0) {
            bool retry;
            zr_errstack_t *e = map_result(ssl, rc, op_shutdown, &retry);
            if (e != nullptr || !retry)
                return e;
        }
        // Our notice is out; the peer's has not come yet.
        if (attempt < ZR_SECURE_SOCKET_SHUTDOWN_ATTEMPTS) {
            pollfd p{fd, POLLIN, 0};
            // No pause follows the last attempt, so five attempts wait at most four times 250 ms,
            // one second in all. Arriving data ends a pause early.
            poll(&p, 1, static_cast<int>(ZR_SECURE_SOCKET_SHUTDOWN_PAUSE_MS));
        }
    }
    // A peer that never answers is not an error: our notice was tried and the caller is about to
    // free the session.
    ERR_clear_error();
    return nullptr;
}

zr_errstack_t *handshake(int op, int fd, const zr_secure_socket_credential_t *credential,
                         const char *peer_name, uint32_t timeout_ms, zr_secure_socket_t **session) {
    zr_secure_socket_credential_check(credential);
    *session = nullptr;
    ZR_ASSERT(op == op_connect || op == op_accept, "Operation not supported.");
    // Entries left by earlier work on this thread would otherwise be read as the handshake's own
    // failure.
    ERR_clear_error();
    SSL *ssl = SSL_new(credential->context);
    if (ssl == nullptr)
        return zr_errstack_create(ZR_SECURE_SOCKET_ERROR,
                                  "Error creating secure socket resource %s.", "SSL");
    BIO *bio = bio_method() != nullptr ? BIO_new(bio_method()) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl);
        return zr_errstack_create(ZR_SECURE_SOCKET_ERROR,
                                  "Error setting the secure socket's parameters.");
    }
    // BIO_NOCLOSE keeps the descriptor the caller's: freeing the session never closes it, on
    // failure or after shutdown.
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    // The session takes over the BIO for both directions, so from here on SSL_free releases it as
    // well.
    SSL_set_bio(ssl, bio, bio);

    uint64_t limit = timeout_ms != 0 ? timeout_ms : ZR_SECURE_SOCKET_HANDSHAKE_MS;
    uint64_t deadline = zr_time_milliseconds() + limit;
    zr_errstack_t *e = nullptr;
    bool done = false;
    {
        // The handshake waits in polls, so that a silent peer meets the time-out and a
        // cancel is seen, whatever mode the socket is in.
        non_blocking_for_now nb(fd);
        while (e == nullptr && !done) {
            // Each turn resumes the same handshake where it stopped; OpenSSL keeps the progress in
            // the session object.
            int rc = op == op_connect ? SSL_connect(ssl) : SSL_accept(ssl);
            if (rc == 1) {
                done = true;
                break;
            }
            bool retry;
            e = map_result(ssl, rc, op, &retry);
            if (e != nullptr)
                break;
            // Neither an error nor a retry, yet not complete: the peer closed in the middle, which
            // counts as a failure here.
            if (!retry) {
                e = failure(op, "The peer ended the handshake.");
                break;
            }
            if (zr_net_poll_cancel()) {
                e = failure(op, "The handshake was cancelled.");
                break;
            }
            uint64_t now = zr_time_milliseconds();
            // Testing before the subtraction keeps deadline - now from wrapping round. With 100 ms
            // left the wait is 100 ms, with 60000 left it is 250.
            if (now >= deadline) {
                e = failure(op, "The handshake timed out.");
                break;
            }
            // Short slices: a cancel is seen within a quarter of a second.
            wait_for(ssl, fd, rc, static_cast<int>(std::min<uint64_t>(deadline - now, 250)));
        }
    }
    // Read even after a failed handshake, because the reason for a refused certificate is kept
    // here and is added to the error below.
    long verified = SSL_get_verify_result(ssl);
    if (e == nullptr && verified != X509_V_OK)
        e = zr_errstack_create(ZR_SECURE_SOCKET_ERROR, "Certificate failed verification.");
    // Why the peer's certificate was refused ("certificate revoked"): the TLS error alone
    // says only that verification failed.
    if (e != nullptr && verified != X509_V_OK)
        zr_errstack_add(e, "%s", X509_verify_cert_error_string(verified));
    // Only a client checks the name, and only when given one; accept passes null. This runs after
    // the handshake, so a mismatch ends a session that is already established.
    if (e == nullptr && op == op_connect && peer_name != nullptr && peer_name[0] != 0) {
        // The call returns a reference of our own, so it is freed once the name has been compared;
        // X509_free accepts null.
        X509 *cert = SSL_get1_peer_certificate(ssl);
        bool named = cert != nullptr && names_host(cert, peer_name);
        X509_free(cert);
        if (!named) {
            e = zr_errstack_create(ZR_SECURE_SOCKET_ERROR, "Certificate failed verification.");
            zr_errstack_add(e, "The certificate does not name \"%s\".", peer_name);
        }
    }
    if (e != nullptr) {
        // Only a completed handshake has a session to close properly. The error of that closing is
        // dropped so that the original reason reaches the caller.
        if (done)
            zr_net_drop(shutdown_procedure(ssl));
        SSL_free(ssl);
        ERR_clear_error();
        return e;
    }
    // From here the session structure owns the SSL object, and zr_secure_socket_shutdown releases
    // both.
    auto *s = static_cast<zr_secure_socket_t *>(zr_mem_alloc(sizeof(zr_secure_socket_t)));
    s->head_guard = ZR_SECURE_SOCKET_HEAD;
    s->connection = ssl;
    s->tail_guard = ZR_SECURE_SOCKET_TAIL;
    *session = s;
    return nullptr;
}

zr_errstack_t *missing_file(const char *path) {
    // A name ending in "/" names a folder, never a certificate file (and the existence test
    // does not take one).
    size_t n = strlen(path);
    // Starting at 0 makes an empty path or one ending in "/" count as missing without asking the
    // file system.
    uint32_t exists = 0;
    if (n > 0 && path[n - 1] != '/')
        if (zr_errstack_t *e = file_exists(path, &exists))
            return e;
    if (exists == 0)
        return zr_errstack_create(ZR_SECURE_SOCKET_ERROR, "Error reading security credential %s.",
                                  path);
    return nullptr;
}

zr_errstack_t *add_crl(SSL_CTX *ctx, const char *crl_file) {
    BIO *bio = BIO_new(BIO_s_file());
    if (bio == nullptr)
        return zr_errstack_create(ZR_SECURE_SOCKET_ERROR,
                                  "Error creating secure socket resource %s.", "BIO");
    // The chain below stops at the first failing step. Objects not reached stay null, which the
    // free calls at the end accept.
    zr_errstack_t *e = nullptr;
    X509_CRL *crl = nullptr;
    X509_VERIFY_PARAM *param = nullptr;
    // Borrowed from the context, so it is not freed here.
    X509_STORE *store = nullptr;
    if (BIO_read_filename(bio, crl_file) != 1) {
        e = zr_errstack_create(ZR_SECURE_SOCKET_ERROR, "Error reading security credential %s.",
                               crl_file);
    } else if ((store = SSL_CTX_get_cert_store(ctx)) == nullptr) {
        e = zr_errstack_create(ZR_SECURE_SOCKET_ERROR,
                               "Error retrieving secure socket resource %s.", "X509_STORE");
    } else if ((crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr)) == nullptr) {
        e = with_openssl_text(zr_errstack_create(
            ZR_SECURE_SOCKET_ERROR, "Error retrieving secure socket resource %s.", "X509_CRL"));
    } else if (X509_STORE_add_crl(store, crl) != 1) {
        e = with_openssl_text(zr_errstack_create(
            ZR_SECURE_SOCKET_ERROR, "Unable to add CRL %s to the secure socket.", crl_file));
    } else if ((param = X509_VERIFY_PARAM_new()) == nullptr) {
        e = zr_errstack_create(ZR_SECURE_SOCKET_ERROR, "Error creating secure socket resource %s.",
                               "X509_VERIFY_PARAM");
    } else if (X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK) != 1) {
        e = zr_errstack_create(ZR_SECURE_SOCKET_ERROR, "Error setting X509 flag check CRL.");
    } else if (SSL_CTX_set1_param(ctx, param) != 1) {
        e = zr_errstack_create(ZR_SECURE_SOCKET_ERROR,
                               "Error setting the secure socket's parameters.");
    }
    // The store holds its own reference to the list and the context has copied the parameters, so
    // the local objects can go on success as well.
    X509_VERIFY_PARAM_free(param);
    X509_CRL_free(crl);
    BIO_free(bio);
    return e;
}

} // namespace

void zr_secure_socket_initialise() {
    // exchange returns the previous state, so a second start is noticed and leaves the running one
    // untouched.
    if (started.exchange(true)) {
        ZR_ASSERT_FAIL("zr_secure_socket_initialise() called twice without finalising.");
        return;
    }
    // OpenSSL 3 loads its error strings and algorithms and does its own locking.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_NO_LOAD_CONFIG,
                     nullptr);
    // Builds the method at start, ahead of the first handshake; the pointer is fetched again when
    // needed.
    bio_method();
}

void zr_secure_socket_finalise() {
    // OpenSSL 3 frees its global state at process exit; freeing it here would keep a later
    // start of the library from using TLS again.
    OPENSSL_thread_stop();
    // Allows a later initialise. The BIO method is kept and used again.
    started = false;
}

void zr_secure_socket_thread_cleanup() {
    // Frees the calling thread's OpenSSL data only, so the thread that is ending has to make the
    // call itself.
    OPENSSL_thread_stop();
}

bool zr_secure_socket_is_initialised() {
    return started;
}

// Guard words on both sides of the pointer reveal a wrong pointer or an overrun. Destroy writes
// other values, so a credential used after its release can fail the same test.
void zr_secure_socket_credential_check(const zr_secure_socket_credential_t *credential) {
    if (credential == nullptr) {
        ZR_ASSERT_FAIL("NULL check.");
        return;
    }
    ZR_ASSERT(credential->head_guard == ZR_SECURE_CREDENTIAL_HEAD, "Magic1 check.");
    ZR_ASSERT(credential->tail_guard == ZR_SECURE_CREDENTIAL_TAIL, "Magic2 check.");
    ZR_ASSERT(credential->context != nullptr, "SSL context check.");
}

// Tests a session in the way zr_secure_socket_credential_check tests a credential; the calls that
// take a session begin with it.
void zr_secure_socket_check(const zr_secure_socket_t *session) {
    if (session == nullptr) {
        ZR_ASSERT_FAIL("NULL check.");
        return;
    }
    ZR_ASSERT(session->head_guard == ZR_SECURE_SOCKET_HEAD, "Magic1 check.");
    ZR_ASSERT(session->tail_guard == ZR_SECURE_SOCKET_TAIL, "Magic2 check.");
    ZR_ASSERT(session->connection != nullptr, "SSL handle check.");
}

zr_errstack_t *zr_secure_socket_credential_create(const char *ca_file, const char *cert_file,
                                                  const char *key_file, const char *crl_file,
                                                  zr_secure_socket_credential_t **credential) {
    *credential = nullptr;
    // Paths are checked before any OpenSSL object exists, so these returns have nothing to free. A
    // null path, as for an omitted CRL, is skipped.
    for (const char *path : {ca_file, cert_file, key_file, crl_file})
        if (path != nullptr)
            if (zr_errstack_t *e = missing_file(path))
                return e;
    ERR_clear_error();
    // The method serves both roles, so one credential can be used for connect and for accept.
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr)
        return zr_errstack_create(ZR_SECURE_SOCKET_ERROR,
                                  "Error creating secure socket resource %s.", "SSL CTX");
    zr_errstack_t *e = nullptr;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, cipher_list) != 1) {
        e = zr_errstack_create(ZR_SECURE_SOCKET_ERROR,
                               "Error setting the secure socket cipher list.");
    }
    if (e == nullptr) {
        // The second flag matters to a server: a client that sends no certificate is refused
        // instead of being let in without one.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        // A write that must wait is repeated by the socket streams from wherever their buffer
        // then stands.
        SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (SSL_CTX_use_certificate_file(ctx, cert_file, SSL_FILETYPE_PEM) != 1)
            e = with_openssl_text(zr_errstack_create(
                ZR_SECURE_SOCKET_ERROR, "Error reading security credential %s.", cert_file));
    }
    // The certificate has to be loaded first, since the key is compared with the one already in
    // the context.
    if (e == nullptr && SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1) {
        // The library compares the key with the certificate as it loads it.
        bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        e = with_openssl_text(
            mismatch ? zr_errstack_create(ZR_SECURE_SOCKET_ERROR,
                                          "Private key does not match the certificate public key.")
                     : zr_errstack_create(ZR_SECURE_SOCKET_ERROR,
                                          "Error reading security credential %s.", key_file));
    }
    if (e == nullptr && SSL_CTX_check_private_key(ctx) != 1)
        e = with_openssl_text(zr_errstack_create(
            ZR_SECURE_SOCKET_ERROR, "Private key does not match the certificate public key."));
    if (e == nullptr && crl_file != nullptr)
        e = add_crl(ctx, crl_file);
    // The CA certificates in this file are the ones a peer's chain is verified against; no
    // directory of certificates is given.
    if (e == nullptr && SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1)
        e = with_openssl_text(zr_errstack_create(ZR_SECURE_SOCKET_ERROR,
                                                 "Error reading security credential %s.", ca_file));
    if (e != nullptr) {
        // Frees whatever was loaded into the context along with it, so each failure after its
        // creation can end here.
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return e;
    }
    auto *c = static_cast<zr_secure_socket_credential_t *>(
        zr_mem_alloc(sizeof(zr_secure_socket_credential_t)));
    c->head_guard = ZR_SECURE_CREDENTIAL_HEAD;
    // The credential now owns the context and gives it up in zr_secure_socket_credential_destroy.
    c->context = ctx;
    c->tail_guard = ZR_SECURE_CREDENTIAL_TAIL;
    *credential = c;
    return nullptr;
}

void zr_secure_socket_credential_destroy(zr_secure_socket_credential_t *credential) {
    if (credential == nullptr)
        return;
    zr_secure_socket_credential_check(credential);
    // OpenSSL counts references, so sessions made from this credential keep the context alive
    // until they are freed.
    SSL_CTX_free(credential->context);
    credential->context = nullptr;
    credential->head_guard = ZR_SECURE_CREDENTIAL_HEAD_DEAD;
    credential->tail_guard = ZR_SECURE_CREDENTIAL_TAIL_DEAD;
    zr_mem_free(credential);
}

zr_errstack_t *zr_secure_socket_connect(int fd, const zr_secure_socket_credential_t *credential,
                                        const char *peer_name, uint32_t timeout_ms,
                                        zr_secure_socket_t **session) {
    return handshake(op_connect, fd, credential, peer_name, timeout_ms, session);
}

zr_errstack_t *zr_secure_socket_accept(int fd, const zr_secure_socket_credential_t *credential,
                                       uint32_t timeout_ms, zr_secure_socket_t **session) {
    // No peer name is passed: the client's certificate must verify, but whom it names is not
    // compared.
    return handshake(op_accept, fd, credential, nullptr, timeout_ms, session);
}

zr_errstack_t *zr_secure_socket_read(zr_secure_socket_t *session, void *buffer, uint32_t n,
                                     int32_t *count) {
    zr_secure_socket_check(session);
    int rc = SSL_read(session->connection, buffer, static_cast<int>(n));
    if (rc > 0) {
        *count = rc;
        return nullptr;
    }
    bool retry;
    // A wait for more data gives -2 and no error, the peer's close notice gives 0, and a reset
    // connection gives -1 with the error stack.
    zr_errstack_t *e = map_result(session->connection, rc, op_read, &retry);
    *count = e != nullptr ? -1 : retry ? -2 : 0;
    return e;
}

zr_errstack_t *zr_secure_socket_write(zr_secure_socket_t *session, const void *bytes, uint32_t n,
                                      int32_t *count) {
    zr_secure_socket_check(session);
    // OpenSSL does not define SSL_write for zero bytes, so an empty write succeeds without calling
    // it.
    if (n == 0) {
        *count = 0;
        return nullptr;
    }
    // Partial writes are not enabled, so success means all n bytes. A write of 50000 bytes takes
    // several records, and if the socket fills up midway the answer is -2, not a smaller count.
    int rc = SSL_write(session->connection, bytes, static_cast<int>(n));
    if (rc > 0) {
        *count = rc;
        return nullptr;
    }
    bool retry;
    zr_errstack_t *e = map_result(session->connection, rc, op_write, &retry);
    // Unlike a read, a write cannot end quietly: a closed session becomes an error, so a count of
    // 0 occurs only for an empty request.
    if (e == nullptr && !retry)
        e = failure(op_write, "The peer closed the secure session.");
    *count = e != nullptr ? -1 : -2;
    return e;
}

zr_errstack_t *zr_secure_socket_shutdown(zr_secure_socket_t *session) {
    zr_secure_socket_check(session);
    zr_errstack_t *e = shutdown_procedure(session->connection);
    // Freed whether or not the closing succeeded; the caller must not use the session again but
    // still has to close the descriptor.
    SSL_free(session->connection);
    session->connection = nullptr;
    session->head_guard = ZR_SECURE_SOCKET_HEAD_DEAD;
    session->tail_guard = ZR_SECURE_SOCKET_TAIL_DEAD;
    zr_mem_free(session);
    return e;
}

const char *zr_secure_socket_protocol(const zr_secure_socket_t *session) {
    zr_secure_socket_check(session);
    // The text belongs to OpenSSL and must not be freed.
    return SSL_get_version(session->connection);
}

const char *zr_secure_socket_cipher(const zr_secure_socket_t *session) {
    zr_secure_socket_check(session);
    return SSL_get_cipher_name(session->connection);
}
