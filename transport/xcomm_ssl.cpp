// TLS on XCOMM connections with OpenSSL 3: the endpoint's context (TLS 1.2 or later, suites with
// forward secrecy first), the handshakes on the transport's non-blocking sockets, the check of
// the server's certificate and name, and record-aligned reads and writes.
#include "transport/xcomm_ssl.h"

#include "platform/clock.h"
#include "transport/xcomm_int.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Suites with forward secrecy come first; AES256-SHA256 stays last so that an appliance that
// speaks nothing else still connects. TLS 1.3 uses OpenSSL's own suites.
constexpr const char *cipher_list = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                    "AES256-SHA256";

// Process-wide switch holding 0 or 1. It is atomic because xcomm_ssl_set_name_check can write it
// while another thread's handshake reads it in verify_cert.
std::atomic<int> name_check{1};

// The process-wide start of OpenSSL, once, under the process-wide XCOMM lock.
void start_openssl() {
    // The flag is read once without the lock, as the cheap path, and again under it: of two
    // threads arriving together, the second waits, finds the flag set and skips the start.
    static std::atomic<bool> started{false};
    if (started.load())
        return;
    // Without a global lock, m stays null and the start runs unlocked. OPENSSL_init_ssl does its
    // own work only once, however often it is called.
    pthread_mutex_t *m = xcomm_global_lock() ? xcomm_global_mutex() : nullptr;
    if (m != nullptr)
        pthread_mutex_lock(m);
    if (!started.load()) {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        // Set after the start has run, so a thread that returns at the first test finds the
        // library ready.
        started = true;
    }
    if (m != nullptr)
        pthread_mutex_unlock(m);
}

// A socket BIO of our own: OpenSSL's writes with plain send(), and a peer that has gone would
// raise SIGPIPE in a host process that does not ignore it. While more records of one message
// follow, they are sent with MSG_MORE: a message's records then leave in as few segments as
// its plain bytes would, instead of each small record waiting for the peer's delayed ack.
struct bio_state {
    // Borrowed from the connection and not closed with the BIO; -1 until new_socket_bio fills it
    // in.
    int sock;
    // True only while xcomm_ssl_sendmsg writes a buffer that has a non-empty one after it.
    bool more;
};

// The result is null once bio_destroy has cleared the data, which is why bio_sock tests it before
// use.
bio_state *bio_of(BIO *b) {
    return static_cast<bio_state *>(BIO_get_data(b));
}

// With -1, send and recv fail with EBADF instead of reaching some other descriptor.
int bio_sock(BIO *b) {
    bio_state *st = bio_of(b);
    return st != nullptr ? st->sock : -1;
}

// Returns the bytes the kernel took, which may be fewer than len; OpenSSL keeps the rest and calls
// again. A -1 with the retry flag surfaces as SSL_ERROR_WANT_WRITE. A -1 without it is a hard
// error, and errno is left for the caller of the SSL function to read.
int bio_write(BIO *b, const char *data, int len) {
    // A retry flag left from an earlier call would make a hard failure look like a full socket,
    // and the caller would wait for nothing.
    BIO_clear_retry_flags(b);
    for (;;) {
        int more = bio_of(b) != nullptr && bio_of(b)->more ? MSG_MORE : 0;
        // MSG_DONTWAIT keeps this one call from blocking whatever mode the socket is in, so the
        // time limits of the callers hold.
        ssize_t n =
            ::send(bio_sock(b), data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT | more);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(b);
        return -1;
    }
}

// Mirrors bio_write for recv. A 0 from recv, the peer's close, goes up as 0 without a retry flag,
// so the session sees an end and not a wait.
int bio_read(BIO *b, char *buf, int len) {
    BIO_clear_retry_flags(b);
    for (;;) {
        ssize_t n = ::recv(bio_sock(b), buf, static_cast<size_t>(len), MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_read(b);
        return -1;
    }
}

int bio_puts(BIO *b, const char *text) {
    return bio_write(b, text, static_cast<int>(std::strlen(text)));
}

// Answers the few commands a session needs from a socket BIO. An unknown command gets 0, OpenSSL's
// usual answer for one that is not supported.
long bio_ctrl(BIO *b, int cmd, long, void *ptr) {
    switch (cmd) {
    // Nothing is buffered here, so a flush has nothing to do, but it must report success: OpenSSL
    // flushes during the handshake and takes 0 or less as a failure.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    case BIO_C_GET_FD:
        if (ptr != nullptr)
            *static_cast<int *>(ptr) = bio_sock(b);
        return bio_sock(b);
    // Tells OpenSSL that the socket is not the BIO's to close; it belongs to the connection.
    case BIO_CTRL_GET_CLOSE:
        return BIO_NOCLOSE;
    case BIO_CTRL_SET_CLOSE:
        return 1;
    default:
        return 0;
    }
}

// Called by BIO_new; returning 0 makes BIO_new fail, so a BIO that exists has its state. calloc
// leaves more false, but 0 is a valid descriptor, hence the explicit -1.
int bio_create(BIO *b) {
    auto *st = static_cast<bio_state *>(std::calloc(1, sizeof(bio_state)));
    if (st == nullptr)
        return 0;
    st->sock = -1;
    BIO_set_data(b, st);
    return 1;
}

// Frees the state alone. The descriptor stays open, since the connection may still use or close it
// after the session is gone.
int bio_destroy(BIO *b) {
    std::free(BIO_get_data(b));
    BIO_set_data(b, nullptr);
    return 1;
}

// 0 until bio_method has run; set_more compares against it to recognise a BIO made here.
int bio_type = 0;

// The method table is built on first use and kept for the life of the process. A function-local
// static is initialised once even when threads race for it. The result can be null, which
// new_socket_bio tests.
BIO_METHOD *bio_method() {
    static BIO_METHOD *method = [] {
        // The new index makes the type unique. The two class bits mark a BIO that ends a chain and
        // one that has a descriptor, which is how SSL_get_fd finds it.
        bio_type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
        BIO_METHOD *m = BIO_meth_new(bio_type, "xcomm socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_puts(m, bio_puts);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
            BIO_meth_set_destroy(m, bio_destroy);
        }
        return m;
    }();
    return method;
}

// Whether the records of the next writes are followed by more of the same message.
void set_more(SSL *ssl, bool more) {
    // The type is compared before the state is touched, because bio_of would cast the data of any
    // other BIO to bio_state.
    BIO *b = SSL_get_wbio(ssl);
    if (b != nullptr && BIO_method_type(b) == bio_type && bio_of(b) != nullptr)
        bio_of(b)->more = more;
}

// Returns a BIO the caller owns, or null when the method or the BIO cannot be made. The socket is
// only borrowed.
BIO *new_socket_bio(int sock) {
    BIO_METHOD *m = bio_method();
    BIO *b = m != nullptr ? BIO_new(m) : nullptr;
    if (b == nullptr)
        return nullptr;
    bio_of(b)->sock = sock;
    // OpenSSL refuses to read or write through a BIO whose init flag is not set.
    BIO_set_init(b, 1);
    return b;
}

// Logs and empties OpenSSL's error queue, one line per error through fn(code, text).
template <typename Fn> void each_error(Fn fn) {
    // ERR_get_error removes the oldest entry each time, so fn sees the errors in the order they
    // were raised and the queue is empty afterwards. With an empty queue fn is not called, so
    // callers set a fallback text.
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[128];
        ERR_error_string_n(e, text, sizeof text);
        fn(static_cast<int>(e), text);
    }
}

// The first queued error as code and text (the queue is emptied).
int first_error(char *text, size_t size) {
    // The oldest entry is taken, as later ones are usually consequences of it. With nothing queued
    // the result is 0 and the text says so.
    unsigned long e = ERR_get_error();
    if (e == 0) {
        snprintf(text, size, "no error queued");
    } else {
        ERR_error_string_n(e, text, size);
    }
    ERR_clear_error();
    return static_cast<int>(e);
}

// Allocates with malloc because the endpoint's strings are released with free. Returns null when
// memory runs out; otherwise the caller owns the copy.
char *dup_text(const char *text) {
    size_t n = std::strlen(text) + 1;
    char *p = static_cast<char *>(std::malloc(n));
    if (p != nullptr)
        std::memcpy(p, text, n);
    return p;
}

char *join_path(const char *dir, const char *name) {
    char buf[1024];
    int n = snprintf(buf, sizeof buf, "%s/%s", dir, name);
    // snprintf returns the length it needed, so a cut path is refused and not used. A directory of
    // 1000 characters, the slash and a name of 23 need 1024, which is refused; a name of 22 just
    // fits with its terminator.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
        return nullptr;
    return dup_text(buf);
}

// The time as OpenSSL prints it, at most 64 characters; empty when the BIO cannot be made.
void xcomm_ssl_time_str(char *buf, size_t size, const ASN1_TIME *t) {
    // Makes buf a valid string before anything can fail; size must be at least 1.
    buf[0] = '\0';
    BIO *b = BIO_new(BIO_s_mem());
    if (b == nullptr)
        return;
    ASN1_TIME_print(b, t);
    // Leaves room for the terminator: a buffer of 65 takes up to 64 characters, one of 20 takes up
    // to 19.
    int n = BIO_read(b, buf, static_cast<int>(size < 65 ? size - 1 : 64));
    buf[n > 0 ? n : 0] = '\0';
    BIO_free(b);
}

bool has_san_of_type(X509 *cert, int type) {
    // Decodes the extension into a list of our own, which has to be freed; null when the
    // certificate has no such extension.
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

// Whether the certificate names host: the subject alternative names of its kind (DNS or IP
// address), or the Common Name when the certificate carries none of that kind.
bool cert_names_host(X509 *cert, const char *host) {
    struct in_addr a4;
    struct in6_addr a6;
    bool is_ip = inet_pton(AF_INET, host, &a4) == 1 || inet_pton(AF_INET6, host, &a6) == 1;
    // X509_check_host does its own fallback to the Common Name when there is no DNS entry.
    // Comparing with 1 counts its negative error results as no match.
    if (!is_ip)
        return X509_check_host(cert, host, std::strlen(host), 0, nullptr) == 1;
    // Unlike the host check, this one looks only at address entries, so the fallback to the Common
    // Name is done by hand below.
    if (X509_check_ip_asc(cert, host, 0) == 1)
        return true;
    if (has_san_of_type(cert, GEN_IPADD))
        return false;
    char cn[256];
    // Here the address is compared as text, not by value: a Common Name of "::1" does not match a
    // host given as "0:0:0:0:0:0:0:1".
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    return n > 0 && strcasecmp(cn, host) == 0;
}

// The check of the server's certificate after a client handshake.
int verify_cert(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    SSL *ssl = fd->ssl;
    // This takes a reference, so every path past the null test must reach X509_free at the end;
    // that is why failures set rc and do not return. The null test has to come before the verify
    // result, which reads X509_V_OK when the peer sent no certificate.
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr) {
        XLOG_ERR(endp, "%s: unable to get peer certificate\n", __func__);
        return XCOMM_ERR_AUTH;
    }
    int rc = 0;
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) {
        XLOG_ERR(endp, "%s: Certificate doesn't verify: %d:%s\n", __func__, static_cast<int>(vr),
                 X509_verify_cert_error_string(vr));
        rc = XCOMM_ERR_AUTH;
    }
    // Mode 2 checks the signature with the certificate's own public key, which holds only for a
    // self-signed certificate. X509_verify gives 1 for a good signature, 0 for a bad one and a
    // negative value on error, so anything below 1 is refused.
    if (rc == 0 && endp->verify_mode == 2) {
        EVP_PKEY *key = X509_get_pubkey(cert);
        int ok = key != nullptr ? X509_verify(cert, key) : 0;
        EVP_PKEY_free(key);
        if (ok < 1) {
            XLOG_ERR(endp, "%s: invalid signature on certificate, ret=%d\n", __func__, ok);
            rc = XCOMM_ERR_AUTH;
        }
    }
    // The chain check shows who signed the certificate; this ties it to the host that was asked
    // for. It is skipped when no peer name was set or the process-wide switch is off.
    if (rc == 0 && endp->ssl_peer_name != nullptr && xcomm_ssl_name_check() &&
        !cert_names_host(cert, endp->ssl_peer_name)) {
        XLOG_ERR(endp,
                 "%s: the server's certificate does not name %s (neither a subject alternative "
                 "name nor the Common Name)\n",
                 __func__, endp->ssl_peer_name);
        rc = XCOMM_ERR_AUTH;
    }
    // The texts serve the debug log alone, so they are built only when it is on and the
    // certificate was accepted.
    if (rc == 0 && xcomm_debug_on(endp)) {
        char subject[257], cn[257], issuer[257], start[65], end[65];
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        // A negative result means there is no Common Name, so the buffer is emptied before it is
        // logged.
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) <
            0)
            cn[0] = '\0';
        X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
        xcomm_ssl_time_str(start, sizeof start, X509_get0_notBefore(cert));
        xcomm_ssl_time_str(end, sizeof end, X509_get0_notAfter(cert));
        XLOG_DEBUG(endp, "%s: subject=%s\n", __func__, subject);
        XLOG_DEBUG(endp, "%s: Certificate Common Name (%s)\n", __func__, cn);
        XLOG_DEBUG(endp, "%s: issuer=%s\n", __func__, issuer);
        XLOG_DEBUG(endp, "%s: startdate=\"%s\", enddate=\"%s\"\n", __func__, start, end);
    }
    X509_free(cert);
    return rc;
}

// A session on the connection's socket, or null with the error logged by the caller.
SSL *new_session(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    // The session holds its own reference to the context, so it outlives a change of certificate
    // directory on the endpoint.
    SSL *ssl = SSL_new(endp->ssl_ctx);
    if (ssl == nullptr)
        return nullptr;
    BIO *b = new_socket_bio(fd->sock);
    if (b == nullptr) {
        SSL_free(ssl);
        return nullptr;
    }
    // One BIO serves both directions. The session takes over its single reference, so SSL_free
    // releases it and nobody else may.
    SSL_set_bio(ssl, b, b);
    return ssl;
}

// Text of a socket error, or the words for a peer that closed.
void syscall_text(int err, const char *closed, char *out, size_t size, const char *prefix) {
    // err is errno as saved right after the SSL call. The callers clear errno before that call, so
    // 0 here means that no system call failed, which is taken as the peer having closed.
    if (err != 0) {
        char text[128];
        xcomm_errmsg(err, text, sizeof text);
        snprintf(out, size, "%s: %d:%s", prefix, err, text);
    } else {
        snprintf(out, size, "%s", closed);
    }
}

int load_crl(xcomm_endp_t *endp, SSL_CTX *ctx, const char *path) {
    // The log lines carry the name of the function that calls this one.
    const char *fn = "xcomm_ssl_initialize_ctx";
    BIO *b = BIO_new(BIO_s_file());
    if (b == nullptr) {
        XLOG_ERR(endp, "%s: BIO_new failed\n", fn);
        return XCOMM_ERR_AUTH;
    }
    int rc = 0;
    X509_VERIFY_PARAM *param = nullptr;
    // Borrowed from the context and therefore not freed here; param and crl belong to this
    // function.
    X509_STORE *store = nullptr;
    X509_CRL *crl = nullptr;
    // The first list is read apart from the loop, so a file without any list is an error, while
    // running out of lists after the first one ends the loop normally.
    if (BIO_read_filename(b, path) <= 0) {
        XLOG_ERR(endp, "%s: BIO_read_filename %s failed\n", fn, path);
        rc = XCOMM_ERR_AUTH;
    } else if ((store = SSL_CTX_get_cert_store(ctx)) == nullptr) {
        XLOG_ERR(endp, "%s: SSL_CTX_get_cert_store %s failed\n", fn, path);
        rc = XCOMM_ERR_AUTH;
    } else if ((crl = PEM_read_bio_X509_CRL(b, nullptr, nullptr, nullptr)) == nullptr) {
        XLOG_ERR(endp, "%s: PEM_read_bio_X509_CRL %s failed\n", fn, path);
        rc = XCOMM_ERR_AUTH;
    } else {
        // A file may hold the lists of several CAs, one after the other.
        while (crl != nullptr && rc == 0) {
            if (X509_STORE_add_crl(store, crl) != 1) {
                XLOG_ERR(endp, "%s: X509_STORE_add_crl %s failed\n", fn, path);
                rc = XCOMM_ERR_AUTH;
            }
            // The store keeps a reference of its own, so ours is dropped before the next list is
            // read. With two lists in the file, the third read returns null and ends the loop.
            X509_CRL_free(crl);
            crl = PEM_read_bio_X509_CRL(b, nullptr, nullptr, nullptr);
        }
        // Not null when adding a list failed and another one followed it; freeing null does
        // nothing.
        X509_CRL_free(crl);
        ERR_clear_error(); // the end of the file reads as an error
        // Loading the lists is not enough: OpenSSL consults them only with this flag. It checks
        // the peer's own certificate, not the CAs above it, and verification fails when no list
        // from its issuer is loaded.
        if (rc == 0 && (param = X509_VERIFY_PARAM_new()) == nullptr) {
            XLOG_ERR(endp, "%s: X509_VERIFY_PARAM_new %s failed\n", fn, path);
            rc = XCOMM_ERR_AUTH;
        } else if (rc == 0 && (X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK) != 1 ||
                               SSL_CTX_set1_param(ctx, param) != 1)) {
            XLOG_ERR(endp, "%s: X509_VERIFY_PARAM_set_flags %s failed\n", fn, path);
            rc = XCOMM_ERR_AUTH;
        }
    }
    // The context has copied the settings by now, so the parameter object can go; it is still null
    // on the early failures.
    X509_VERIFY_PARAM_free(param);
    BIO_free(b);
    return rc;
}

} // namespace

void xcomm_ssl_set_name_check(int on) {
    // Any non-zero value becomes 1. The switch is read when a handshake's certificate is checked,
    // so connections already established are not checked again.
    name_check = on != 0 ? 1 : 0;
}

int xcomm_ssl_name_check() {
    return name_check.load();
}

// Only builds and stores the paths. The files are read when the next handshake creates the
// context, so an unreadable certificate or key shows up there. All allocation happens before the
// lock is taken, and a failure leaves the endpoint as it was.
int xcomm_ssl_set_cert_dir(xcomm_endp_t *endp, const char *dir) {
    char *ca = join_path(dir, XCOMM_SSL_CA_NAME);
    char *cert = join_path(dir, XCOMM_SSL_CERT_NAME);
    char *key = join_path(dir, XCOMM_SSL_KEY_NAME);
    char *crl = nullptr;
    char *crl_path = join_path(dir, XCOMM_SSL_CRL_NAME);
    // The revocation list is optional, and its presence now decides: a list put into the directory
    // later is used only after another call.
    bool crl_wanted = crl_path != nullptr && access(crl_path, F_OK) == 0;
    if (crl_wanted)
        crl = crl_path;
    else
        std::free(crl_path);
    if (ca == nullptr || cert == nullptr || key == nullptr || (crl_wanted && crl == nullptr)) {
        // Whichever paths were built are released; free ignores the null ones.
        for (char *p : {ca, cert, key, crl})
            std::free(p);
        return XCOMM_ERR_NOMEM;
    }
    xcomm_endp_lock(endp);
    for (char **p : {&endp->ca_file, &endp->cert_file, &endp->key_file, &endp->crl_file})
        std::free(*p);
    endp->ca_file = ca;
    endp->cert_file = cert;
    endp->key_file = key;
    endp->crl_file = crl;
    endp->ssl_flags = XCOMM_SSL_ENABLED;
    // A mode chosen earlier is reset to 1, so mode 2 has to be set after this call.
    endp->verify_mode = 1;
    // Certificates read before belong to the old directory.
    if (endp->ssl_ctx != nullptr) {
        // Drops only the endpoint's reference: open sessions hold their own and carry on with the
        // old certificates, while the next handshake builds a new context.
        SSL_CTX_free(endp->ssl_ctx);
        endp->ssl_ctx = nullptr;
    }
    xcomm_endp_unlock(endp);
    return 0;
}

// Stores a copy, so the caller keeps its string. A null host clears the name, and verify_cert then
// skips the name check.
int xcomm_ssl_set_peer_name(xcomm_endp_t *endp, const char *host) {
    char *name = host != nullptr ? dup_text(host) : nullptr;
    if (host != nullptr && name == nullptr)
        return XCOMM_ERR_NOMEM;
    xcomm_endp_lock(endp);
    std::free(endp->ssl_peer_name);
    endp->ssl_peer_name = name;
    xcomm_endp_unlock(endp);
    return 0;
}

// Takes no lock itself. The pointer is cleared, so a second call does nothing and a later
// handshake builds a fresh context. The file paths and the peer name are left alone.
void xcomm_ssl_release(xcomm_endp_t *endp) {
    if (endp->ssl_ctx != nullptr)
        SSL_CTX_free(endp->ssl_ctx);
    endp->ssl_ctx = nullptr;
}

int xcomm_ssl_initialize_ctx(xcomm_endp_t *endp) {
    start_openssl();
    const char *fn = __func__;
    // Errors left by earlier calls on this thread would otherwise be logged below as if they
    // concerned these files.
    ERR_clear_error();
    // One context serves both roles; each session picks its own through SSL_set_connect_state or
    // SSL_set_accept_state.
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) {
        XLOG_ERR(endp, "SSL_CTX_new TLSv1_2_method failed\n");
        return XCOMM_ERR_AUTH;
    }
    // Every failure after this point must go through here, as ctx is still a local pointer that
    // nothing else would free.
    auto fail = [&]() {
        SSL_CTX_free(ctx);
        endp->ssl_ctx = nullptr;
        return XCOMM_ERR_AUTH;
    };
    auto queued = [&](const char *path) {
        each_error([&](int code, const char *text) {
            XLOG_ERR(endp, "%s: (%s) err=%d:%s\n", fn, path, code, text);
        });
    };
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        XLOG_ERR(endp, "SSL_CTX_new TLSv1_2_method failed\n");
        return fail();
    }
    if (SSL_CTX_set_cipher_list(ctx, cipher_list) != 1) {
        XLOG_ERR(endp, "SSL_CTX_set_cipher_list failed\n");
        return fail();
    }
    // On the accepting side this makes the client present a certificate and refuses one that does
    // not; on the connecting side the second flag has no effect. Without a callback, OpenSSL's own
    // verdict stands and a bad chain ends the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Writes resume from the message's buffers, which the transport may have moved meanwhile;
    // no renegotiation and no session tickets: a connection runs one handshake.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    // Needed besides the option above: with TLS 1.3, SSL_OP_NO_TICKET only changes the kind of
    // ticket, and a count of 0 stops them from being sent.
    SSL_CTX_set_num_tickets(ctx, 0);
    if (endp->cert_file == nullptr) {
        XLOG_ERR(endp, "%s: SSL certificate file not specified\n", fn);
        return fail();
    }
    // The certificate goes in before the key, so that loading the key can be checked against it.
    // Only the first certificate in the file is used.
    if (SSL_CTX_use_certificate_file(ctx, endp->cert_file, SSL_FILETYPE_PEM) != 1) {
        queued(endp->cert_file);
        XLOG_ERR(endp, "%s: Can't read SSL certificate file %s\n", fn, endp->cert_file);
        return fail();
    }
    if (endp->key_file == nullptr) {
        XLOG_ERR(endp, "%s: SSL key file not specified\n", fn);
        return fail();
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, endp->key_file, SSL_FILETYPE_PEM) != 1) {
        // OpenSSL compares the key with the certificate as it reads it.
        bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        // The reason had to be read before this call, which empties the queue.
        queued(endp->key_file);
        if (mismatch)
            XLOG_ERR(endp, "%s: SSL Key and Certificate don't match\n", fn);
        else
            XLOG_ERR(endp, "%s: Can't read SSL keyfile %s\n", fn, endp->key_file);
        return fail();
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        queued(endp->key_file);
        XLOG_ERR(endp, "%s: SSL Key and Certificate don't match\n", fn);
        return fail();
    }
    if (endp->crl_file != nullptr && load_crl(endp, ctx, endp->crl_file) != 0) {
        queued(endp->crl_file);
        return fail();
    }
    if (endp->ca_file == nullptr) {
        XLOG_ERR(endp, "%s: SSL CA certificate not specified\n", fn);
        return fail();
    }
    // Only the CAs of this file count; the system's default CAs are not loaded.
    if (SSL_CTX_load_verify_locations(ctx, endp->ca_file, nullptr) != 1) {
        queued(endp->ca_file);
        XLOG_ERR(endp, "%s: Can't read SSL CA certificate %s\n", fn, endp->ca_file);
        return fail();
    }
    XLOG_DEBUG(endp, "SSL TLS ctx initialized OK\n");
    // Stored last, so a context set here has all its files loaded. The endpoint owns it from now
    // on.
    endp->ssl_ctx = ctx;
    return 0;
}

// Runs the whole client handshake and blocks until it succeeds, fails or times out. When the
// handshake or verify_cert fails, the session stays in fd->ssl, and it is up to the caller to drop
// it with xcomm_ssl_close.
int xcomm_ssl_connect(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    if (endp->ssl_ctx == nullptr) {
        int rc = xcomm_ssl_initialize_ctx(endp);
        if (rc != 0) {
            XLOG_ERR(endp, "%s: xcomm_ssl_initialize_ctx failed, keyfile=%s rc=%d\n", __func__,
                     endp->key_file ? endp->key_file : "NULL", rc);
            return rc;
        }
    }
    char rname[XCOMM_NAME_SIZE];
    xcomm_svc_name(sizeof rname, rname, &fd->remote);
    XLOG_DEBUG(endp, "%s: attempt SSL connection to %s\n", __func__, rname);
    // A session left from an earlier attempt is dropped without a goodbye, as its state means
    // nothing to the new handshake.
    if (fd->ssl != nullptr)
        xcomm_ssl_close(fd, 1);
    ERR_clear_error();
    SSL *ssl = new_session(endp, fd);
    if (ssl == nullptr) {
        char text[128];
        int code = first_error(text, sizeof text);
        XLOG_ERR(endp, "SSL_new failed, err=%d:%s\n", code, text);
        return XCOMM_ERR_AUTH;
    }
    // Stored before the handshake, since verify_cert and xcomm_ssl_close find the session through
    // fd.
    fd->ssl = ssl;
    SSL_set_connect_state(ssl);
    uint64_t limit = endp->negotiate_timeout_ms != 0
                         ? endp->negotiate_timeout_ms
                         : korvane_scaled_bound_ms(XCOMM_NEGOTIATE_TIMEOUT_MS);
    // One deadline covers all rounds together, so a peer that sends a few bytes at a time cannot
    // stretch it. With a limit of 5000 and the clock at 100000 it is 105000; a round at 103000
    // then waits at most 2000.
    uint64_t deadline = korvane_clock_ms() + limit;
    for (;;) {
        ERR_clear_error();
        // Cleared so that a 0 after the call means no system call failed, and not that an old
        // error is still there.
        errno = 0;
        int ret = SSL_connect(ssl);
        if (ret > 0)
            break;
        // Saved at once, because the calls that follow may change errno.
        int saved = errno;
        int e = SSL_get_error(ssl, ret);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            uint64_t now = korvane_clock_ms();
            // Tested before the subtraction below: both values are unsigned, and a deadline
            // already passed would wrap to a huge wait.
            if (now >= deadline) {
                XLOG_ERR(endp, "SSL_connect to %s failed, ret=%d, err=%d:%s\n", rname, ret, e,
                         "handshake not complete in time");
                return XCOMM_ERR_AUTH;
            }
            struct pollfd p = {fd->sock,
                               static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            // Waits in the direction the session asked for. A timeout or a signal just leads to
            // another SSL_connect, and the deadline test then decides; the cap keeps the wait
            // within poll's int.
            int n = poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX)));
            if (n < 0 && errno != EINTR) {
                char text[128];
                int err = xcomm_errmsg(0, text, sizeof text);
                XLOG_ERR(endp, "SSL_connect to %s failed, ret=%d, err=%d:%s\n", rname, ret, err,
                         text);
                return XCOMM_ERR_AUTH;
            }
            continue;
        }
        char text[160];
        int code = e;
        if (e == SSL_ERROR_SSL) {
            // Each queued error gets its own line, and the last one is kept for the summary. If
            // the queue was empty, code still equals e and the plain name is used.
            each_error([&](int c, const char *t) {
                XLOG_ERR(endp, "SSL_connect failed, ret=%d, err=%d:%s\n", ret, c, t);
                code = c;
                snprintf(text, sizeof text, "%s", t);
            });
            if (code == e)
                snprintf(text, sizeof text, "SSL_ERROR_SSL");
        } else if (e == SSL_ERROR_SYSCALL) {
            syscall_text(saved, "SSL_ERROR_SYSCALL remote connection closed", text, sizeof text,
                         "SSL_ERROR_SYSCALL");
        } else {
            first_error(text, sizeof text);
        }
        XLOG_ERR(endp, "SSL_connect to %s failed, ret=%d, err=%d:%s\n", rname, ret, code, text);
        // A rejected certificate shows up above only as a general handshake failure; this line
        // gives the reason.
        long vr = SSL_get_verify_result(ssl);
        if (vr != X509_V_OK)
            XLOG_ERR(endp, "%s: Certificate doesn't verify: %d:%s\n", __func__,
                     static_cast<int>(vr), X509_verify_cert_error_string(vr));
        return XCOMM_ERR_AUTH;
    }
    // A finished handshake is not yet an accepted server: the connection counts as established
    // only if this check passes too.
    int rc = verify_cert(endp, fd);
    if (rc != 0)
        return rc;
    XLOG_DEBUG(endp, "%s: %s OK\n", __func__, SSL_get_version(ssl));
    return 0;
}

// Takes one step of the server handshake and does not wait, unlike xcomm_ssl_connect.
// XCOMM_ERR_NOMSG means the handshake needs more from the socket: the caller calls again later,
// and the time limit is not kept here.
int xcomm_ssl_accept(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    XLOG_DEBUG(endp, "%s: process SSL_accept, fd=%p, ssl=%p\n", __func__, static_cast<void *>(fd),
               static_cast<void *>(fd->ssl));
    if (endp->ssl_ctx == nullptr) {
        int rc = xcomm_ssl_initialize_ctx(endp);
        if (rc != 0) {
            XLOG_ERR(endp, "%s: xcomm_ssl_initialize_ctx failed, key_file=%s rc=%d\n", __func__,
                     endp->key_file ? endp->key_file : "NULL", rc);
            return rc;
        }
    }
    // Only the first call creates the session; later calls find it in fd->ssl and continue where
    // the handshake stopped.
    if (fd->ssl == nullptr) {
        ERR_clear_error();
        SSL *ssl = new_session(endp, fd);
        if (ssl == nullptr) {
            char text[128];
            int code = first_error(text, sizeof text);
            XLOG_ERR(endp, "SSL_new fd=%p, failed, err=%d:%s\n", static_cast<void *>(fd), code,
                     text);
            return XCOMM_ERR_AUTH;
        }
        SSL_set_accept_state(ssl);
        fd->ssl = ssl;
    }
    ERR_clear_error();
    errno = 0;
    int ret = SSL_accept(fd->ssl);
    if (ret > 0) {
        XLOG_DEBUG(endp, "%s: SSL_accept fd=%p, complete\n", __func__, static_cast<void *>(fd));
        return 0;
    }
    int saved = errno;
    int e = SSL_get_error(fd->ssl, ret);
    char text[160];
    int code = e;
    switch (e) {
    case SSL_ERROR_SSL:
        // Set first, so that the text is defined even when no error is queued.
        snprintf(text, sizeof text, "SSL_ERROR_SSL");
        each_error([&](int c, const char *t) {
            XLOG_WARN(endp, "SSL_accept fd=%p, failed, ret=%d, err=%d:%s\n",
                      static_cast<void *>(fd), ret, c, t);
            code = c;
            snprintf(text, sizeof text, "%s", t);
        });
        break;
    case SSL_ERROR_SYSCALL:
        syscall_text(saved, "SSL_ERROR_SYSCALL remote connection closed", text, sizeof text,
                     "SSL_ERROR_SYSCALL");
        // The log then shows errno in place of the SSL code; 0 goes with the text for a closed
        // connection.
        code = saved;
        break;
    case SSL_ERROR_ZERO_RETURN:
        snprintf(text, sizeof text, "SSL_ERROR_ZERO_RETURN");
        break;
    // Wanting to read or write ends up here: the session stays in place for the next call.
    default:
        XLOG_DEBUG(endp, "%s: SSL_accept fp=%p, not complete, retry later\n", __func__,
                   static_cast<void *>(fd));
        return XCOMM_ERR_NOMSG;
    }
    XLOG_WARN(endp, "SSL_accept fd=%p, failed, ret=%d, err=%d:%s\n", static_cast<void *>(fd), ret,
              code, text);
    long vr = SSL_get_verify_result(fd->ssl);
    if (vr != X509_V_OK)
        XLOG_WARN(endp, "%s: client certificate doesn't verify: %d:%s\n", __func__,
                  static_cast<int>(vr), X509_verify_cert_error_string(vr));
    return XCOMM_ERR_AUTH;
}

// Fills the buffers in order, with one successful read for each. Returns the bytes read, 0 when
// the peer has closed, or XCOMM_ERR_RCV with the reason in *error; EAGAIN there means nothing was
// ready.
int xcomm_ssl_recvmsg(xcomm_fd_t *fd, xcomm_endp_t *endp, const xcomm_msghdr_t *list, int flags,
                      int *error) {
    *error = 0;
    XLOG_TRACE(endp, "Entering %s\n", __func__);
    SSL *ssl = fd->ssl;
    if (ssl == nullptr) {
        *error = EINVAL;
        return XCOMM_ERR_RCV;
    }
    // Bytes the session already holds are readable although the socket shows nothing.
    if ((flags & 1) && !xcomm_is_server(endp) && SSL_pending(ssl) == 0) {
        // A look at the socket without waiting, made only for a client that set bit 1 of flags. An
        // idle socket is reported as EAGAIN without touching the session.
        struct pollfd p = {fd->sock, POLLIN, 0};
        int n = poll(&p, 1, 0);
        if (n < 0) {
            char text[128];
            int err = xcomm_errmsg(0, text, sizeof text);
            XLOG_ERR(endp, "%s: select failed: %d:%s\n", __func__, err, text);
            *error = err;
            return XCOMM_ERR_RCV;
        }
        if (n == 0) {
            *error = EAGAIN;
            return XCOMM_ERR_RCV;
        }
    }
    int total = 0, reads = 0;
    int rc = INT_MIN; // set when a read ends the call early
    bool done = false;
    for (int i = 0; i < list->msg_iovlen && !done; i++) {
        char *base = static_cast<char *>(list->msg_iov[i].iov_base);
        size_t len = list->msg_iov[i].iov_len;
        // A read of no bytes would return 0 and be taken for a failure below.
        if (len == 0)
            continue;
        int want = static_cast<int>(std::min<size_t>(len, INT_MAX));
        for (;;) {
            ERR_clear_error();
            errno = 0;
            // A read normally returns data from a single record, which holds at most 16384 bytes.
            // A buffer of 20000 thus gets 16384 now and the other 3616 in a later call, while
            // buffers of 100 and 4000 that were sent as separate records can both fill in one
            // call.
            int ret = SSL_read(ssl, base, want);
            reads++;
            if (ret > 0) {
                total += ret;
                // The rest of this buffer comes with the caller's next call; reading on into
                // the next buffer would put those bytes in the wrong place.
                if (ret < want)
                    done = true;
                break;
            }
            int saved = errno;
            int e = SSL_get_error(ssl, ret);
            if (e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                *error = EAGAIN;
                // Bytes already copied in this call must not be lost, so they are returned as a
                // success, with *error still set to EAGAIN.
                rc = total > 0 ? total : XCOMM_ERR_RCV;
                done = true;
                break;
            }
            char text[160];
            const char *closed = "remote connection closed by peer";
            switch (e) {
            case SSL_ERROR_SSL:
                each_error([&](int c, const char *t) {
                    XLOG_ERR(endp, "SSL_ERROR_SSL, ret=%d, err=%d:%s\n", ret, c, t);
                });
                syscall_text(saved, closed, text, sizeof text, "SSL_ERROR_SSL");
                break;
            case SSL_ERROR_SYSCALL:
                syscall_text(saved, closed, text, sizeof text, "SSL_ERROR_SYSCALL");
                break;
            case SSL_ERROR_ZERO_RETURN:
                syscall_text(saved, closed, text, sizeof text, "SSL_ERROR_ZERO_RETURN");
                break;
            default:
                first_error(text, sizeof text);
                break;
            }
            // A return of 0 is usually the peer closing, which is normal and goes to the debug log
            // only.
            if (ret < 0)
                XLOG_ERR(endp, "%s: SSL_read failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", __func__,
                         static_cast<void *>(fd), fd->sock, ret, saved, text);
            else
                XLOG_DEBUG(endp, "%s: SSL_read failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n",
                           __func__, static_cast<void *>(fd), fd->sock, ret, saved, text);
            bool fatal = e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN;
            // For an unexpected code the same buffer is tried again while the session still holds
            // decrypted bytes.
            if (!fatal && SSL_pending(ssl) > 0)
                continue;
            // A failure gets a non-zero *error even when errno was 0. A close returns what was
            // read before it and leaves *error at 0, so a result of 0 is how the caller learns of
            // it.
            if (ret < 0) {
                *error = saved != 0 ? saved : EINVAL;
                rc = XCOMM_ERR_RCV;
            } else {
                rc = total;
            }
            done = true;
            break;
        }
    }
    // The marker is INT_MIN because 0 is a real result here, the peer's close.
    if (rc == INT_MIN)
        rc = total;
    XLOG_TRACE(endp, "Exiting %s, reads=%d, rc=%d\n", __func__, reads, rc);
    return rc;
}

// Writes each non-empty buffer with its own SSL_write, so each starts a new record and the
// receiver can read it straight into a buffer of its own. Returns the bytes of the buffers that
// went out, or XCOMM_ERR_SEND with the reason in *error.
int xcomm_ssl_sendmsg(xcomm_fd_t *fd, const xcomm_msghdr_t *list, int *error) {
    xcomm_endp_t *endp = fd->endp;
    *error = 0;
    XLOG_TRACE(endp, "Entering %s\n", __func__);
    SSL *ssl = fd->ssl;
    if (ssl == nullptr) {
        *error = EINVAL;
        return XCOMM_ERR_SEND;
    }
    int total = 0, writes = 0, rc = 0;
    bool done = false;
    // Finds the last buffer with data. For lengths 100, 4000 and 0 it is index 1, so the 4000
    // bytes go without MSG_MORE; counting the empty one would leave the kernel holding back their
    // tail for data that does not come.
    int last = list->msg_iovlen - 1;
    while (last >= 0 && list->msg_iov[last].iov_len == 0)
        last--;
    for (int i = 0; i < list->msg_iovlen && !done; i++) {
        const char *base = static_cast<const char *>(list->msg_iov[i].iov_base);
        size_t len = list->msg_iov[i].iov_len;
        if (len == 0)
            continue;
        int want = static_cast<int>(std::min<size_t>(len, INT_MAX));
        ERR_clear_error();
        errno = 0;
        set_more(ssl, i < last);
        // Partial writes are not enabled, so success covers the whole buffer. After a wait OpenSSL
        // may already hold part of it encrypted, and the retry must pass the same bytes again,
        // though they may have moved in memory.
        int ret = SSL_write(ssl, base, want);
        // Cleared at once, so that whatever the session writes next on its own is not held back.
        set_more(ssl, false);
        writes++;
        if (ret > 0) {
            total += ret;
            if (ret < want)
                done = true;
            continue;
        }
        int saved = errno;
        int e = SSL_get_error(ssl, ret);
        char text[160];
        // A session that has to read before it can write waits like a full socket: the
        // caller's next pass reads what it needs.
        if (e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            snprintf(text, sizeof text, "SSL_ERROR_WANT_WRITE: %d:%s", EAGAIN, "try again");
            XLOG_TRACE(endp, "%s: SSL_write failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", __func__,
                       static_cast<void *>(fd), fd->sock, ret, EAGAIN, text);
            *error = EAGAIN;
            // Counts completed buffers only. If 100 bytes went out and the next 4000 had to wait,
            // the result is 100 with *error EAGAIN, and the caller resumes at the second buffer.
            rc = total > 0 ? total : XCOMM_ERR_SEND;
            done = true;
            break;
        }
        switch (e) {
        case SSL_ERROR_SSL:
            snprintf(text, sizeof text, "SSL_ERROR_SSL");
            each_error([&](int c, const char *t) {
                XLOG_ERR(endp, "SSL_write failed, ret=%d, err=%d:%s\n", ret, c, t);
            });
            break;
        case SSL_ERROR_SYSCALL:
            syscall_text(saved, "SSL_ERROR_SYSCALL: remote connection closed", text, sizeof text,
                         "SSL_ERROR_SYSCALL");
            break;
        case SSL_ERROR_ZERO_RETURN:
            snprintf(text, sizeof text, "SSL_ERROR_ZERO_RETURN: %s", "connection closed by peer");
            break;
        default:
            first_error(text, sizeof text);
            break;
        }
        XLOG_ERR(endp, "%s: SSL_write failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", __func__,
                 static_cast<void *>(fd), fd->sock, ret, saved, text);
        // Nothing may follow a buffer that did not go out: the peer would read it in its place.
        *error = saved != 0 ? saved : EINVAL;
        // Earlier buffers may have gone out, but their count is not returned: after a hard error
        // the message cannot be completed on this session.
        rc = XCOMM_ERR_SEND;
        done = true;
    }
    if (rc == 0)
        rc = total;
    XLOG_TRACE(endp, "Exiting %s, writes=%d, rc=%d\n", __func__, writes, rc);
    return rc;
}

// Decrypted bytes waiting in the session. A caller that polls the socket has to ask here too,
// because the socket no longer shows them.
int xcomm_ssl_pending(const xcomm_fd_t *fd) {
    return fd->ssl != nullptr ? SSL_pending(fd->ssl) : 0;
}

// Ends the session but leaves the socket open. A second call finds fd->ssl null and returns 0. A
// non-zero skip_shutdown drops the session without telling the peer.
int xcomm_ssl_close(xcomm_fd_t *fd, int skip_shutdown) {
    SSL *ssl = fd->ssl;
    if (ssl == nullptr)
        return 0;
    xcomm_endp_t *endp = fd->endp;
    // A session whose handshake never finished has nothing to close.
    if (!skip_shutdown && fd->sock >= 0 && SSL_is_init_finished(ssl)) {
        ERR_clear_error();
        // Called once, to send our close notice. A return of 0 means the peer's own notice has not
        // arrived yet; that is enough here, and nothing waits for it.
        int ret = SSL_shutdown(ssl);
        if (ret < 0) {
            int e = SSL_get_error(ssl, ret);
            if (e == SSL_ERROR_SSL) {
                each_error([&](int c, const char *t) {
                    XLOG_ERR(endp, "SSL_shutdown failed, ret=%d, err=%d:%s\n", ret, c, t);
                });
                XLOG_ERR(endp, "SSL_shutdown failed, ret=%d, err=%d:%s\n", ret, e, "SSL_ERROR_SSL");
            } else {
                // The peer has gone already: there is nobody to tell.
                XLOG_DEBUG(endp, "SSL_shutdown failed, ret=%d, err=%d:%s\n", ret, e, "peer gone");
                // The queue is per thread, so leftovers would otherwise turn up in the next SSL
                // call's errors.
                ERR_clear_error();
            }
        }
    }
    // Also frees the BIO and its state; fd->sock stays open.
    SSL_free(ssl);
    fd->ssl = nullptr;
    return 0;
}

const char *xcomm_ssl_protocol(const xcomm_fd_t *fd) {
    // Either way the text is a constant string that the caller must not free.
    return fd->ssl != nullptr ? SSL_get_version(fd->ssl) : "none";
}
