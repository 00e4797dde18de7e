// The server access registry of open pools and mapped segments.
#include "engine/session/vd_server_access.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_trans.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/net/zr_net_misc.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

namespace {

// Keeps one list of open pools and one of mapped shared-memory segments, and counts who uses them.
// The public calls that work on the lists take the registry's mutex for their whole run, so
// looking up an entry, opening or mapping it and changing its counts are one step to other
// threads. A pool is found by its root directory and opened on first use; Open and Close move its
// openers, reference and release its references. Counts falling to zero through a release close or
// unmap nothing: that takes a close or forget call. Pools must be closed before the registry is
// destroyed, while leftover segments are unmapped there.
vd_server_pool_t *pool_at(vd_server_access_t *a, uint32_t i) {
    return *static_cast<vd_server_pool_t **>(zr_array_get(a->pools, i));
}
vd_server_segment_t *segment_at(vd_server_access_t *a, uint32_t i) {
    return *static_cast<vd_server_segment_t **>(zr_array_get(a->segments, i));
}

// Returns a copy of the root's text, since the rope that holds it is destroyed before the return.
std::string root_of(const vd_handle_t *h) {
    zr_rope_t *root = zr_rope_create(nullptr);
    vd_vollerand_get_root_directory(vd_handle_get_pool(h), root);
    std::string s = zr_rope_text(root);
    zr_rope_destroy(root);
    return s;
}

// A root directory that cannot be looked at (not there yet, say) is found by its text alone.
bool identify(const char *root, uint64_t *device, uint64_t *inode) {
    struct stat st {};
    if (stat(root, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    *device = uint64_t(st.st_dev);
    *inode = uint64_t(st.st_ino);
    return true;
}

// Gives the index of the server's pool, or -1. The index holds only while the mutex is held, as a
// removal changes the list.
int find_pool(vd_server_access_t *a, const vd_config_virtual_server_t *server) {
    const char *wanted = vd_config_server_text(server, VD_SERVER_VD_ROOT_DIR);
    uint64_t device = 0, inode = 0;
    // Decides the comparison for the whole search: device and inode when the wanted root is a
    // directory now, otherwise the exact text of the root, where "/data" and "/data/" differ.
    const bool known = identify(wanted, &device, &inode);
    for (uint32_t i = 0; i < zr_array_count(a->pools); i++) {
        const vd_server_pool_t *entry = pool_at(a, i);
        if (known ? entry->device == device && entry->inode == inode
                  : root_of(entry->handle) == wanted)
            return int(i);
    }
    return -1;
}

int find_segment(vd_server_access_t *a, const char *name) {
    for (uint32_t i = 0; i < zr_array_count(a->segments); i++)
        if (std::strcmp(zr_rope_text(zr_shared_memory_name(segment_at(a, i)->segment)), name) == 0)
            return int(i);
    return -1;
}

// Without a transaction there is nothing to observe with, and null goes to attach and detach.
zr_observe_t *observe_of(transact_t *t) {
    return t != nullptr ? transact_get_observe(t) : nullptr;
}

// Under the mutex: the registered pool, or one opened now.
zr_errstack_t *find_or_open(vd_server_access_t *a, transact_t *t,
                            const vd_config_virtual_server_t *server, uint32_t mode,
                            vd_server_pool_t **out) {
    // A pool that is already open is returned as it is; mode matters only when this call opens the
    // pool.
    int at = find_pool(a, server);
    if (at >= 0) {
        *out = pool_at(a, uint32_t(at));
        return nullptr;
    }
    const char *root = vd_config_server_text(server, VD_SERVER_VD_ROOT_DIR);
    const vd_param_t *p = vd_param_current();
    vd_handle_t *h = vd_handle_create(VD_HANDLE_LOCAL, a->log,
                                      p->product_name != nullptr ? p->product_name : "Vollerand");
    // Needed for the connect alone, so it is destroyed before the result is looked at and no error
    // path has to free it.
    vd_connect_info_t *info = vd_connect_info_create();
    info->handle_type = VD_HANDLE_LOCAL;
    zr_rope_set(info->root_directory, root);
    zr_errstack_t *e = vd_handle_connect(h, info, false);
    vd_connect_info_destroy(info);
    if (e == nullptr)
        e = vd_handle_attach_observe(h, observe_of(t));
    // Nothing is registered yet, so dropping the handle undoes the attempt.
    if (e != nullptr) {
        vd_handle_destroy(h);
        return e;
    }
    VD_LOG(a->log, ZR_LOG_INFORMATION, "Opening Vollerand \"%s\" ...", root);
    e = vd_handle_open(h, mode, 8, a->log);
    // The observe belongs to the calling transaction, while the handle stays registered for other
    // connections. It is therefore detached after the open, whether that worked or not.
    zr_errstack_t *detached = vd_handle_detach_observe(h, observe_of(t));
    if (e != nullptr) {
        vd_handle_destroy(h);
        // The open's error leads; a detach error comes second to it.
        return zr_errstack_keep_first(e, detached);
    }
    if (detached != nullptr) {
        vd_handle_destroy(h);
        return detached;
    }
    // Both counts start at 0 and the caller raises the one it stands for. The list stores
    // pointers, so an entry keeps its address when the list changes.
    auto *entry = static_cast<vd_server_pool_t *>(zr_mem_alloc(sizeof(vd_server_pool_t)));
    *entry = {h, 0, 0, 0, 0};
    // An open pool holds its lock file in its root, so the root is there to be looked at.
    identify(root, &entry->device, &entry->inode);
    zr_array_append(a->pools, &entry);
    VD_LOG(a->log, ZR_LOG_INFORMATION, "Opened Vollerand \"%s\".", root);
    *out = entry;
    return nullptr;
}

// Takes the entry off the list, then destroys its handle and frees it. It does not close the pool:
// callers do that first, and must not use the entry afterwards.
void forget_pool(vd_server_access_t *a, int at) {
    vd_server_pool_t *entry = pool_at(a, uint32_t(at));
    zr_array_remove(a->pools, uint32_t(at));
    vd_handle_destroy(entry->handle);
    zr_mem_free(entry);
}

} // namespace

// The log is kept as a plain pointer and is not destroyed with the registry, so it must outlive
// it.
vd_server_access_t *vd_server_access_create(zr_log_t *log) {
    auto *a = static_cast<vd_server_access_t *>(zr_mem_alloc(sizeof(vd_server_access_t)));
    *a = {VD_SERVER_ACCESS_HEAD,
          zr_mutex_create("vd server access", 0, ZR_MUTEX_RANK_DEFAULT),
          log,
          zr_array_create(sizeof(vd_server_pool_t *)),
          zr_array_create(sizeof(vd_server_segment_t *)),
          VD_SERVER_ACCESS_TAIL};
    return a;
}

void vd_server_access_check(const vd_server_access_t *a) {
    if (a == nullptr) {
        ZR_ASSERT_FAIL("NULL server access object!");
        // Keeps the guards from being read through a null pointer should the assertion return.
        return;
    }
    if (a->head_guard != VD_SERVER_ACCESS_HEAD)
        ZR_ASSERT_FAIL("Invalid magic1!");
    if (a->tail_guard != VD_SERVER_ACCESS_TAIL)
        ZR_ASSERT_FAIL("Invalid magic2!");
}

zr_errstack_t *vd_server_access_open(vd_server_access_t *a, transact_t *t,
                                     const vd_config_virtual_server_t *server,
                                     uint32_t recover_mode, vd_handle_t **handle) {
    vd_server_access_check(a);
    // Held through the whole open, so two connections asking for the same root cannot both open
    // it; the second finds the first one's entry.
    zr_mutex_hold hold(a->mutex);
    vd_server_pool_t *entry = nullptr;
    zr_errstack_t *e = find_or_open(a, t, server, recover_mode, &entry);
    if (e == nullptr) {
        entry->openers++;
        *handle = entry->handle;
    }
    return e;
}

// Counts a transaction's hold on the pool, to be given back with vd_server_access_release. If the
// pool has to be opened here, it recovers in the background, and openers stays as it is.
zr_errstack_t *vd_server_access_open_reference(vd_server_access_t *a, transact_t *t,
                                               const vd_config_virtual_server_t *server,
                                               vd_handle_t **handle) {
    vd_server_access_check(a);
    zr_mutex_hold hold(a->mutex);
    vd_server_pool_t *entry = nullptr;
    zr_errstack_t *e = find_or_open(a, t, server, VD_RECOVER_BACKGROUND, &entry);
    if (e == nullptr) {
        entry->references++;
        *handle = entry->handle;
    }
    return e;
}

void vd_server_access_release(vd_server_access_t *a, const vd_config_virtual_server_t *server) {
    vd_server_access_check(a);
    zr_mutex_hold hold(a->mutex);
    int at = find_pool(a, server);
    // A pool that is not registered has no count to give back.
    if (at < 0)
        return;
    vd_server_pool_t *entry = pool_at(a, uint32_t(at));
    // Stops the unsigned count from wrapping below 0, which would keep the pool from ever closing.
    if (entry->references == 0) {
        ZR_ASSERT_FAIL("Attempt to release Vollerand with zero reference count!");
        return;
    }
    // The pool stays open at 0; closing is left to vd_server_access_close.
    entry->references--;
}

// With openers 2 and references 0, openers drops to 1 and the pool stays without an error. With
// openers 1 and references 1, openers drops to 0 and error 10019 comes back. Once that reference
// is released, another call finds both at 0 and closes the pool.
zr_errstack_t *vd_server_access_close(vd_server_access_t *a, transact_t *t,
                                      const vd_config_virtual_server_t *server) {
    vd_server_access_check(a);
    zr_mutex_hold hold(a->mutex);
    int at = find_pool(a, server);
    if (at < 0)
        return nullptr;
    vd_server_pool_t *entry = pool_at(a, uint32_t(at));
    const char *root = vd_config_server_text(server, VD_SERVER_VD_ROOT_DIR);
    // The test lets a close come again after one refused for references, when openers is already
    // 0.
    if (entry->openers > 0)
        entry->openers--;
    // Attached for the close itself; the path that keeps the pool open has to detach it again.
    if (zr_errstack_t *e = vd_handle_attach_observe(entry->handle, observe_of(t)))
        return e;
    if (entry->references > 0 || entry->openers > 0) {
        zr_errstack_t *detached = vd_handle_detach_observe(entry->handle, observe_of(t));
        // Other connections keep it: this one's share is given back and the pool stays.
        if (entry->openers > 0 && entry->references == 0)
            return detached;
        return zr_errstack_keep_first(
            zr_errstack_create(10019,
                               "Unable to close Vollerand \"%s\" due to active client "
                               "connections.",
                               root),
            detached);
    }
    // The root text comes from the server's configuration, not from the entry, so it can still be
    // logged after forget_pool.
    VD_LOG(a->log, ZR_LOG_INFORMATION, "Closing Vollerand \"%s\"...", root);
    zr_errstack_t *e = vd_handle_close(entry->handle, true, true, a->log);
    // Must come before forget_pool, which destroys the handle. The close's error takes precedence
    // over the detach's.
    e = zr_errstack_keep_first(e, vd_handle_detach_observe(entry->handle, observe_of(t)));
    // The entry goes even when the close failed, so the next open of this root starts with a new
    // handle.
    forget_pool(a, at);
    VD_LOG(a->log, ZR_LOG_INFORMATION, "Closed Vollerand \"%s\".", root);
    return e;
}

bool vd_server_access_is_open(vd_server_access_t *a, const vd_config_virtual_server_t *server) {
    vd_server_access_check(a);
    zr_mutex_hold hold(a->mutex);
    return find_pool(a, server) >= 0;
}

// Closes without regard to openers and references, so handles given out earlier are dead
// afterwards.
zr_errstack_t *vd_server_access_close_all(vd_server_access_t *a) {
    vd_server_access_check(a);
    zr_mutex_hold hold(a->mutex);
    zr_errstack_t *failed = nullptr;
    while (zr_array_count(a->pools) != 0) {
        // The first entry is taken each time and removed at the end of the pass, also after a
        // failure, so the loop ends.
        vd_server_pool_t *entry = pool_at(a, 0);
        std::string root = root_of(entry->handle);
        zr_errstack_t *e = vd_handle_close(entry->handle, true, true, a->log);
        if (a->log != nullptr)
            vd_log_tagged(a->log, ZR_LOG_INFORMATION, "Closing Vollerand \"%s\" ...", root.c_str());
        if (e != nullptr) {
            if (a->log != nullptr)
                vd_log_tagged(a->log, ZR_LOG_SEVERE, "%s",
                              zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_LOG));
            // Its states or statistics may not be on disk: the caller must not take it for
            // closed. The first failure is returned whole, later ones add their line to it.
            if (failed == nullptr) {
                // This error becomes the caller's, so it is not destroyed here.
                zr_errstack_add(e, "Unable to close Vollerand \"%s\" cleanly.", root.c_str());
                failed = e;
            } else {
                // The later error's text goes into the first one before the error itself is
                // destroyed.
                zr_errstack_add(failed, "Unable to close Vollerand \"%s\" cleanly: %s",
                                root.c_str(), zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_LOG));
                zr_errstack_destroy(e);
            }
        }
        forget_pool(a, 0);
    }
    return failed;
}

// A name is attached once and shared from then on; each successful call adds a reference that
// vd_server_access_release_segment gives back. The size argument is not used.
zr_errstack_t *vd_server_access_map_segment(vd_server_access_t *a, const char *name, uint32_t,
                                            zr_shared_memory_t **segment) {
    vd_server_access_check(a);
    zr_mutex_hold hold(a->mutex);
    int at = find_segment(a, name);
    if (at < 0) {
        zr_rope_t *n = zr_rope_create(name);
        zr_shared_memory_t *made = nullptr;
        zr_errstack_t *e = vd_wrapper_shared_memory_attach(8, n, ZR_SHARED_MEMORY_WINDOWS,
                                                           ZR_FILE_MAP_ALL_ACCESS, &made);
        // The name is done with after the attach, so it is freed ahead of the error check for both
        // outcomes.
        zr_rope_destroy(n);
        if (e != nullptr)
            return e;
        // Starts at 0 because the shared path below counts the first user too.
        auto *entry = static_cast<vd_server_segment_t *>(zr_mem_alloc(sizeof(vd_server_segment_t)));
        *entry = {made, 0};
        zr_array_append(a->segments, &entry);
        at = int(zr_array_count(a->segments) - 1);
    }
    vd_server_segment_t *entry = segment_at(a, uint32_t(at));
    // At the largest 32-bit value one more would wrap to 0, and a segment in use would look free
    // to vd_server_access_forget_segment.
    if (entry->references == 0xFFFFFFFF)
        return zr_errstack_create(10009, "Too many shared memory segments mapped.");
    entry->references++;
    *segment = entry->segment;
    return nullptr;
}

void vd_server_access_release_segment(vd_server_access_t *a, const char *name) {
    vd_server_access_check(a);
    zr_mutex_hold hold(a->mutex);
    int at = find_segment(a, name);
    if (at < 0) {
        ZR_ASSERT_FAIL("Releasing segment not found.");
        return;
    }
    vd_server_segment_t *entry = segment_at(a, uint32_t(at));
    if (entry->references == 0) {
        ZR_ASSERT_FAIL("Releasing segment with no references.");
        return;
    }
    // At 0 the segment stays mapped, ready for the next request by that name, until it is
    // forgotten or the registry is destroyed.
    entry->references--;
}

namespace {

// A failed detach is only logged: the segment object and its entry go all the same, which lets the
// loop in vd_server_access_destroy finish.
void unmap(vd_server_access_t *a, int at) {
    vd_server_segment_t *entry = segment_at(a, uint32_t(at));
    if (zr_errstack_t *e = vd_wrapper_shared_memory_detach(1, entry->segment)) {
        VD_LOG(a->log, ZR_LOG_WARNING, "%s", zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_LOG));
        zr_errstack_destroy(e);
    }
    zr_shared_memory_destroy(entry->segment);
    zr_mem_free(entry);
    zr_array_remove(a->segments, uint32_t(at));
}

} // namespace

// Unmaps a segment nobody references. The caller can tell the refusals apart by code: 50005 for an
// unknown name, 10019 for one still in use.
zr_errstack_t *vd_server_access_forget_segment(vd_server_access_t *a, const char *name) {
    vd_server_access_check(a);
    zr_mutex_hold hold(a->mutex);
    int at = find_segment(a, name);
    if (at < 0)
        return zr_errstack_create(50005, "The shared memory segment \"%s\" can not be found.",
                                  name);
    if (segment_at(a, uint32_t(at))->references != 0)
        return zr_errstack_create(10019, "The shared memory segment \"%s\" is currently in use.",
                                  name);
    unmap(a, at);
    return nullptr;
}

// Call it last, after vd_server_access_close_all and once the segments are released.
void vd_server_access_destroy(vd_server_access_t *a) {
    vd_server_access_check(a);
    // Marked dead first, so a late call on this registry fails its check from here on.
    a->head_guard = VD_SERVER_ACCESS_HEAD_DEAD;
    ZR_ASSERT(zr_array_count(a->pools) == 0, "Destroying with active Vollerands!");
    zr_array_destroy(a->pools);
    {
        // The inner block ends the hold before the mutex is destroyed below.
        zr_mutex_hold hold(a->mutex);
        while (zr_array_count(a->segments) != 0) {
            ZR_ASSERT(segment_at(a, 0)->references == 0,
                      "Destroying a segment that is still referenced.");
            unmap(a, 0);
        }
    }
    zr_array_destroy(a->segments);
    zr_mutex_destroy(a->mutex);
    a->tail_guard = VD_SERVER_ACCESS_TAIL_DEAD;
    zr_mem_free(a);
}
