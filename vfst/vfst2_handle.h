// VFST credentials and handles: a credential wraps the engine's password or certificate-file
// credential; a handle is one connection to an appliance's engine server, with its state, its
// mutex, the connect information and its place in the live-handle table.
#pragma once

#include "engine/session/vd_connect_info.h"
#include "engine/session/vd_credential.h"
#include "engine/session/vd_handle.h"
#include "utility/core/zr_log.h"
#include "vfst/vfst2.h"
#include "vfst/vfst2_frame.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

inline constexpr uint32_t VFST2_CREDENTIAL_HEAD = 0x40D1C772;
inline constexpr uint32_t VFST2_CREDENTIAL_TAIL = 0xF44A710A;
inline constexpr uint32_t VFST2_HANDLE_HEAD = 0xE0C57031;
inline constexpr uint32_t VFST2_HANDLE_TAIL = 0xD0F7C1C7;
inline constexpr uint32_t VFST2_REMOTE_IDENTIFIER_SIZE = 21;

struct vfst2_credential_t {
    uint32_t head_guard;
    uint32_t spare; // the certificate form keeps the caller's method code here
    vd_credential_t *credential;
    // Handles that borrow the credential: it is not destroyed while any remain.
    std::atomic<uint32_t> borrowers;
    uint32_t tail_guard;
};

struct vfst2_handle_t {
    uint32_t head_guard;
    std::mutex mutex; // serialises the calls on the handle; guards state, session, identifier
    zr_log_t *log;
    vd_connect_info_t *info;
    uint32_t owns_credential;
    vfst2_credential_t *borrowed; // the credential it borrows, or NULL
    vd_handle_t *handle;
    uint32_t state;
    char remote_identifier[VFST2_REMOTE_IDENTIFIER_SIZE];
    uint32_t session;
    uint64_t flags;
    // Calls past their check: a destroy waits until none is left but its own.
    uint32_t users; // under the mutex
    std::condition_variable released;
    uint32_t tail_guard;
};

// 1 to 8 for the interface's security-method codes, 0 for any other.
uint32_t vfst2_security_method_number(uint32_t code);

// A handle taken for one call: the check under the API mutex, and the handle held in use
// until the call ends, so that a destroy in another thread waits for it.
class vfst2_handle_use {
public:
    vfst2_handle_use(const char *name, vfst2_handle_t *handle, char **message);
    ~vfst2_handle_use();
    vfst2_handle_use(const vfst2_handle_use &) = delete;
    vfst2_handle_use &operator=(const vfst2_handle_use &) = delete;
    vfst2_status_t status() const { return status_; }

private:
    vfst2_handle_t *handle_ = nullptr;
    vfst2_status_t status_;
};

// No flags and an out argument that is not NULL: the first checks of the state getters.
vfst2_status_t vfst2_check_getter(const char *name, uint32_t flags_low, uint32_t flags_high,
                                  const void *out, const char *parameter, char **message);

// A call on one handle: the frame, the flags, the handle check; body runs under the handle's
// mutex.
template <typename Body>
vfst2_status_t vfst2_on_handle(const char *name, vfst2_handle_t *h, uint32_t flags_low,
                               uint32_t flags_high, uint64_t allowed, char **message, Body body) {
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = vfst2_check_flags(name, flags_low, flags_high, allowed, message))
            return s;
        vfst2_handle_use use(name, h, message);
        if (use.status() != 0)
            return use.status();
        std::lock_guard<std::mutex> hold(h->mutex);
        return body();
    });
}

vfst2_status_t vfst2_check_credential(const char *name, const vfst2_credential_t *credential,
                                      const char *parameter, char **message);
