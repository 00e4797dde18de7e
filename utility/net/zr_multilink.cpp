// Multi-link sockets on their plain side.
#include "utility/net/zr_multilink.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/net/zr_sml_instance.h"

namespace {

// Carries one connection either over a plain socket or over an SML bundle, and sends each
// operation to whichever is in use. A connection starts plain, from zr_multilink_connect or
// zr_multilink_create_server, and zr_multilink_enable may later move it to a bundle. The mode bit
// ZR_MULTILINK_SML, the bundle pointer and the socket pointer describe that state together and
// must change together. Most operations ask sml_on first, which also validates the object, and
// then use either m->bundle or plain(m).
zr_multilink_t *make(zr_socket_t *socket, const zr_hash_table_t *options, uint32_t mode,
                     zr_sml_t *sml) {
    auto *m = static_cast<zr_multilink_t *>(zr_mem_alloc(sizeof(zr_multilink_t)));
    m->head_guard = ZR_MULTILINK_HEAD;
    m->socket = socket;
    // The options are duplicated because zr_multilink_enable may need them long after the connect
    // call; zr_multilink_destroy releases the copy.
    m->options = options != nullptr ? zr_hash_table_duplicate(options) : nullptr;
    m->mode = mode;
    m->sml = sml;
    m->bundle = nullptr;
    m->tail_guard = ZR_MULTILINK_TAIL;
    return m;
}

// Runs the full check before reading the mode, so callers that dispatch through it need no check
// of their own.
bool sml_on(const zr_multilink_t *m) {
    zr_multilink_check(m);
    return (m->mode & ZR_MULTILINK_SML) != 0;
}

// Call only after sml_on has answered false: once a bundle is in use the socket is NULL.
zr_socket_t *plain(const zr_multilink_t *m) {
    return m->socket;
}

zr_errstack_t *tls_refused() {
    return zr_errstack_create(50004, "TLS is not supported when Multilink is in operation.");
}

} // namespace

void zr_multilink_check(const zr_multilink_t *m) {
    if (m == nullptr) {
        ZR_ASSERT_FAIL("Multilink object is NULL");
        return;
    }
    ZR_ASSERT(m->head_guard == ZR_MULTILINK_HEAD, "Invalid multilink magic number 1");
    ZR_ASSERT(m->tail_guard == ZR_MULTILINK_TAIL, "Invalid multilink magic number 2");
    // Exactly one of bundle and socket is set. With the SML bit there must be a bundle and no
    // socket, without it a socket and no bundle.
    bool enabled = (m->mode & ZR_MULTILINK_SML) != 0;
    ZR_ASSERT(enabled == (m->bundle != nullptr), "ENABLED flag / SML object mismatch");
    ZR_ASSERT(enabled == (m->socket == nullptr), "ENABLED flag / socket state mismatch");
}

zr_errstack_t *zr_multilink_connect(const char *host, uint32_t port, uint32_t timeout,
                                    uint32_t flags, zr_sml_t *sml, const zr_hash_table_t *options,
                                    zr_multilink_t **multilink) {
    *multilink = nullptr;
    zr_socket_t *s = nullptr;
    // On failure *multilink stays NULL, so the caller has only the error to deal with.
    if (zr_errstack_t *e = zr_socket_connect(host, port, timeout, flags, options, &s))
        return e;
    *multilink = make(s, options, ZR_MULTILINK_CLIENT, sml);
    return nullptr;
}

// No options are stored, and zr_multilink_enable passes none on for a server.
zr_multilink_t *zr_multilink_create_server(zr_socket_t *socket, zr_sml_t *sml) {
    zr_socket_check(socket);
    return make(socket, nullptr, ZR_MULTILINK_SERVER, sml);
}

void zr_multilink_destroy(zr_multilink_t *m) {
    if (m == nullptr)
        return;
    zr_multilink_check(m);
    // The bundle goes first, while m->sml is still at hand; the SML instance itself is not
    // destroyed here.
    if (m->bundle != nullptr)
        zr_sml_bundle_destroy(m->sml, m->bundle);
    zr_socket_close(m->socket);
    if (m->options != nullptr)
        zr_hash_table_destroy(m->options);
    m->socket = nullptr;
    // Dead guard values make zr_multilink_check reject a stale pointer for as long as the freed
    // memory keeps them.
    m->head_guard = ZR_MULTILINK_HEAD_DEAD;
    m->tail_guard = ZR_MULTILINK_TAIL_DEAD;
    zr_mem_free(m);
}

int32_t zr_multilink_read(zr_multilink_t *m, void *buffer, int32_t length) {
    if (length < 0) {
        ZR_ASSERT_FAIL("Length is negative.");
        return -1;
    }
    if (sml_on(m))
        return zr_sml_read(m->sml, m->bundle, buffer, length);
    return zr_socket_read(plain(m), buffer, length);
}

zr_errstack_t *zr_multilink_write(zr_multilink_t *m, const void *buffer, int32_t length,
                                  int32_t *count) {
    *count = 0;
    // The length is tested before the object, so a negative length leaves *count at 0 and returns
    // no error object.
    if (length < 0) {
        ZR_ASSERT_FAIL("Length is negative.");
        return nullptr;
    }
    if (sml_on(m)) {
        *count = zr_sml_write(m->sml, m->bundle, buffer, length);
        return nullptr;
    }
    zr_socket_t *s = plain(m);
    uint32_t writable = 0;
    // Waits at most 50000 microseconds (50 ms) for room. If none appears the call succeeds with
    // *count 0, so callers must handle a write that took nothing.
    if (zr_errstack_t *e = zr_socket_poll_write(s, ZR_MULTILINK_WRITE_POLL_US, &writable))
        return e;
    if (writable != 0)
        *count = zr_socket_write(s, buffer, length);
    return nullptr;
}

zr_errstack_t *zr_multilink_read_poll(zr_multilink_t *m, uint64_t timeout, uint32_t *available) {
    if (sml_on(m))
        return zr_sml_read_poll(m->sml, m->bundle, timeout, available);
    return zr_socket_poll_read(plain(m), timeout, available);
}

int zr_multilink_shutdown(zr_multilink_t *m, int how) {
    if (sml_on(m))
        return zr_sml_shutdown(m->sml, m->bundle, how);
    return zr_socket_shutdown(plain(m), how);
}

// Does nothing on a plain socket; only a bundle is killed here.
void zr_multilink_kill(zr_multilink_t *m) {
    if (sml_on(m))
        zr_sml_bundle_kill(m->sml, m->bundle);
}

zr_socket_addr_t *zr_multilink_get_local_addr(const zr_multilink_t *m) {
    if (sml_on(m))
        return zr_sml_get_local_socket_addr(m->sml, m->bundle);
    return zr_socket_get_local_addr(plain(m));
}

// The peer's address is read from the bundle's control connection, the former plain socket.
zr_socket_addr_t *zr_multilink_get_remote_addr(const zr_multilink_t *m) {
    if (sml_on(m))
        return zr_socket_get_remote_addr(m->bundle->control);
    return zr_socket_get_remote_addr(plain(m));
}

// TLS cannot run over a bundle: a peer that asks for it after agreeing SML gets an error, not
// the assertion that would end the process.
zr_errstack_t *zr_multilink_tls_connect(zr_multilink_t *m,
                                        const zr_secure_socket_credential_t *credential) {
    if (sml_on(m))
        return tls_refused();
    return zr_socket_tls_connect(plain(m), credential);
}

zr_errstack_t *zr_multilink_tls_accept(zr_multilink_t *m,
                                       const zr_secure_socket_credential_t *credential) {
    if (sml_on(m))
        return tls_refused();
    return zr_socket_tls_accept(plain(m), credential);
}

// A bundle refuses both TLS handshakes, so there is nothing to shut down and this counts as
// success.
zr_errstack_t *zr_multilink_tls_shutdown(zr_multilink_t *m) {
    if (sml_on(m))
        return nullptr;
    return zr_socket_tls_shutdown(plain(m));
}

int zr_multilink_tls_enabled(const zr_multilink_t *m) {
    if (sml_on(m))
        return 0;
    return zr_socket_tls_enabled(plain(m));
}

// Tests run from the specific to the general: a non-zero interface multiplier, then more than one
// configured interface, then a non-zero receive or transmit limit. With multiplier 0 and two
// interfaces the answer is 1 without the limits being looked up. A failed look-up means no.
int zr_multilink_wants_sml(const zr_multilink_t *m) {
    if (sml_on(m) || m->sml == nullptr)
        return 0;
    const zr_socket_addr_t *local = zr_socket_get_local_addr(plain(m));
    zr_sml_interface_t interface {};
    if (!zr_sml_lookup_interface(m->sml, local, &interface))
        return 0;
    if (interface.multiplier != 0)
        return 1;
    if (m->sml->interfaces != nullptr && zr_array_count(m->sml->interfaces) > 1)
        return 1;
    zr_sml_config_t config{};
    if (!zr_sml_lookup_config(m->sml, local, &config))
        return 0;
    return config.receive_limit != 0 || config.transmit_limit != 0 ? 1 : 0;
}

int zr_multilink_enable(zr_multilink_t *m) {
    if (sml_on(m) || m->sml == nullptr) {
        ZR_ASSERT(m->sml != nullptr, "Invalid mode flag(s) for this operation");
        return 0;
    }
    zr_sml_bundle_t *b = nullptr;
    int ok;
    // Comparing the whole mode works because the SML bit is not yet set; after the switch a
    // client's mode is 4 | 0x10 = 0x14.
    if (m->mode == ZR_MULTILINK_CLIENT) {
        ok = zr_sml_create_client(m->sml, m->socket, m->options, &b);
    } else if (m->mode == ZR_MULTILINK_SERVER) {
        ok = zr_sml_create_accepted(m->sml, m->socket, &b);
    } else {
        ZR_ASSERT_FAIL("Invalid multi-link socket mode");
        return 0;
    }
    // A failed creation returns before any field changes, so the object still describes a plain
    // connection.
    if (ok == 0)
        return 0;
    // These three assignments form one step: a zr_multilink_check between them would find the flag
    // and pointers in disagreement.
    m->bundle = b;
    m->socket = nullptr; // the bundle owns the control connection
    m->mode |= ZR_MULTILINK_SML;
    return 1;
}

zr_errstack_t *zr_multilink_check_config(const char *text) {
    return zr_sml_parse_config(nullptr, nullptr, text, nullptr);
}

zr_errstack_t *zr_multilink_check_interface(const char *text) {
    return zr_sml_parse_config(nullptr, nullptr, nullptr, text);
}
