// A store or retrieve context taken for one call: looked up among the live objects under the
// API mutex and held in use until the call ends, so that a destroy in another thread takes the
// context out of reach first and then waits for the calls already inside.
#pragma once

#include "vfst/vfst2.h"
#include "vfst/vfst2_frame.h"

#include <mutex>

// Context holds: uint32_t users and std::condition_variable released, under its mutex.
template <typename Context> class vfst2_context_use {
public:
    using check_t = vfst2_status_t (*)(const Context *, char **);
    vfst2_context_use(Context *c, check_t check, char **message) {
        vfst2_lock_api();
        // A context no longer in the table has been destroyed: it is answered as corrupted.
        if (c != nullptr && !vfst2_handle_table_contains(c))
            status_ = corrupted(check, message);
        else
            status_ = check(c, message);
        if (status_ == 0) {
            std::lock_guard<std::mutex> hold(c->mutex);
            c->users++;
            context_ = c;
        }
        vfst2_unlock_api();
    }
    ~vfst2_context_use() {
        if (context_ == nullptr)
            return;
        std::lock_guard<std::mutex> hold(context_->mutex);
        context_->users--;
        context_->released.notify_all();
    }
    vfst2_context_use(const vfst2_context_use &) = delete;
    vfst2_context_use &operator=(const vfst2_context_use &) = delete;
    vfst2_status_t status() const { return status_; }

    // For a destroy: out of the table, then until this call is the only one inside. The caller
    // holds no lock; `hold` is the context mutex, taken here.
    void withdraw(std::unique_lock<std::mutex> &hold) {
        vfst2_lock_api();
        vfst2_handle_table_remove(context_);
        vfst2_unlock_api();
        hold = std::unique_lock<std::mutex>(context_->mutex);
        context_->released.wait(hold, [&] { return context_->users == 1; });
    }
    // A refused destroy puts the context back within reach.
    void restore() {
        vfst2_lock_api();
        vfst2_handle_table_insert(context_);
        vfst2_unlock_api();
    }
    // A destroyed context is no longer counted.
    void release() { context_ = nullptr; }

private:
    static vfst2_status_t corrupted(check_t check, char **message) {
        // The message of a context whose guards are wrong, which a freed one's are.
        Context dead{};
        return check(&dead, message);
    }
    Context *context_ = nullptr;
    vfst2_status_t status_ = 0;
};

// Registers a new context among the live objects.
inline bool vfst2_context_register(const void *context) {
    vfst2_lock_api();
    bool done = vfst2_handle_table_insert(context);
    vfst2_unlock_api();
    return done;
}
