// Quarantine directories: unique event directories, captures under the shared quota, and the
// description file of each capture.
#include "utility/core/zr_quarantine.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_iostat.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_o_stream.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// Atomic because zr_quarantine_set_clock may replace the function while another thread creates an
// event and loads it.
std::atomic<zr_quarantine_clock_t> clock_hook{zr_time_now_tv};

// The status lines of a description are a courtesy: a file that cannot be examined still goes
// into the quarantine.
void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

// Only writes the error out and leaves it to the caller, who still destroys or returns it
// afterwards. A NULL log is accepted.
void log_stack(zr_log_t *log, uint32_t level, zr_errstack_t *error) {
    if (log != nullptr)
        zr_log_errstack(log, level, __FILE__, "", __LINE__, error);
}

// The files of one capture: the description stream and file, and the data path.
struct capture_t {
    // The destructor ends only the data path; the stream and the description file are ended by
    // finish, which must run once the stream exists. Copying is forbidden because two copies would
    // finalise the same path.
    zr_o_stream_t *stream = nullptr;
    zr_file_t *description = nullptr;
    zr_file_path_t data;
    // The path starts empty and is filled by next_file, so a length of 0 later tells the error
    // messages that no place had been chosen yet.
    capture_t() { zr_file_path_initialise(&data, ""); }
    ~capture_t() { zr_file_path_finalise(&data); }
    capture_t(const capture_t &) = delete;
    capture_t &operator=(const capture_t &) = delete;
};

// Adds the length of the description file to the usage, outside the quota: it is written
// before the capture is known to succeed.
void account_file(zr_file_t *file, zr_log_t *log, zr_quarantine_event_t *event) {
    uint64_t length = 0;
    zr_errstack_t *error = file_get_length(file, &length);
    if (error != nullptr) {
        log_stack(log, ZR_LOG_WARNING, error);
        zr_errstack_destroy(error);
        return;
    }
    // Counted in both totals, the quarantine's and the event's, as zr_quarantine_reserve does.
    // Since no quota is tested here, the usage can end up above the quota.
    zr_locked_u64_add(&event->quarantine->usage, static_cast<int64_t>(length));
    event->usage += length;
}

// Numbers the capture and derives both of its paths from that number: the first capture of an
// event, when preserved, gets "00-preserve.txt" for the description and "00-preserve.dat" for the
// data. An attachment after it gets "01-attach". The kinds share one counter, so numbers do not
// repeat within an event.
zr_errstack_t *next_file(capture_t *capture, const char *kind, zr_quarantine_event_t *event) {
    // Counted before the open, so a failed open uses up its number too, and
    // zr_quarantine_event_close then leaves the directory in place.
    const uint32_t n = event->files++;
    char base[64];
    snprintf(base, sizeof base, "%02u-%s", n, kind);
    zr_file_path_t description;
    zr_file_path_initialise(&description, "");
    zr_file_path_build(&description, zr_file_path_string(&event->directory), base, ".txt");
    zr_file_path_build(&capture->data, zr_file_path_string(&event->directory), base, ".dat");
    zr_errstack_t *error = zr_wrapper_file_open(
        nullptr, nullptr, nullptr, &capture->description, zr_file_path_string(&description),
        FILE_WRITE_ONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY);
    zr_file_path_finalise(&description);
    if (error == nullptr)
        zr_o_stream_attach_file(capture->stream, capture->description);
    return error;
}

// Steps after the capture itself: the description file's length counted, the stream and the
// file ended.
zr_errstack_t *finish(capture_t *capture, zr_log_t *log, zr_quarantine_event_t *event,
                      zr_errstack_t *error) {
    // The description is NULL when the quota was refused or the open failed; then only the lock
    // and the stream are left to end.
    if (capture->description != nullptr)
        account_file(capture->description, log, event);
    // Gives back the shared lock that zr_quarantine_event_preserve or zr_quarantine_event_attach
    // took, so finish must be called exactly once for each such lock.
    zr_mutex_shared_unlock(&event->quarantine->mutex, ZR_LOCK_SHARED);
    // The stream writes into the description file, so it is flushed and destroyed before that file
    // is closed.
    zr_o_stream_flush(capture->stream);
    zr_o_stream_destroy(capture->stream);
    if (capture->description != nullptr) {
        uint64_t length = 0;
        zr_errstack_t *closing = file_get_length(capture->description, &length);
        if (closing == nullptr)
            closing = file_truncate_and_close(capture->description, length);
        else
            zr_errstack_destroy(file_close(capture->description));
        // The capture's own error goes in first, ahead of one from closing the description.
        error = zr_errstack_keep_first(error, closing);
    }
    return error;
}

} // namespace

// NULL brings back the system clock function. Events read the hook once, at creation, so existing
// events are not affected.
void zr_quarantine_set_clock(zr_quarantine_clock_t clock) {
    clock_hook.store(clock != nullptr ? clock : zr_time_now_tv);
}

// The guards hold one pair of values while the quarantine lives and another once it is destroyed,
// so a wrong, overwritten or already ended structure shows up here.
void zr_quarantine_check(const zr_quarantine_t *quarantine) {
    if (quarantine == nullptr) {
        ZR_ASSERT_FAIL("Quarantine is NULL.");
        return;
    }
    ZR_ASSERT(quarantine->head_guard == ZR_QUARANTINE_HEAD, "Quarantine MAG1.");
    ZR_ASSERT(quarantine->tail_guard == ZR_QUARANTINE_TAIL, "Quarantine MAG2.");
}

void zr_quarantine_event_check(const zr_quarantine_event_t *event) {
    if (event == nullptr) {
        ZR_ASSERT_FAIL("Quarantine event is NULL.");
        return;
    }
    ZR_ASSERT(event->head_guard == ZR_QUARANTINE_EVENT_HEAD, "Quarantine event MAG1.");
    ZR_ASSERT(event->tail_guard == ZR_QUARANTINE_EVENT_TAIL, "Quarantine event MAG2.");
}

zr_errstack_t *zr_quarantine_create(const char *root, uint64_t quota, zr_quarantine_t **out) {
    *out = nullptr;
    auto *quarantine = static_cast<zr_quarantine_t *>(zr_mem_alloc(sizeof(zr_quarantine_t)));
    // The mutex comes first because it is the one step here that reports failure: at this point
    // only the memory has to be given back, and *out is still NULL.
    if (!zr_mutex_shared_initialise(&quarantine->mutex, "Quarantine", 0x7FFFFFFF)) {
        zr_mem_free(quarantine);
        return zr_errstack_create(50010, "Error creating shared mutex.");
    }
    quarantine->head_guard = ZR_QUARANTINE_HEAD;
    zr_file_path_initialise(&quarantine->root, root);
    quarantine->quota = quota;
    zr_locked_u64_initialise(&quarantine->usage, 0);
    quarantine->tail_guard = ZR_QUARANTINE_TAIL;
    *out = quarantine;
    return nullptr;
}

// Events keep a bare pointer to their quarantine, which reserving, releasing and finish follow, so
// no event may capture after this call.
void zr_quarantine_destroy(zr_quarantine_t *quarantine) {
    zr_quarantine_check(quarantine);
    zr_mutex_shared_finalise(&quarantine->mutex);
    zr_locked_u64_finalise(&quarantine->usage);
    zr_file_path_finalise(&quarantine->root);
    // Marked dead before the memory goes, so that a stale pointer can fail zr_quarantine_check.
    quarantine->head_guard = ZR_QUARANTINE_HEAD_DEAD;
    quarantine->tail_guard = ZR_QUARANTINE_TAIL_DEAD;
    zr_mem_free(quarantine);
}

uint64_t zr_quarantine_usage(zr_quarantine_t *quarantine) {
    zr_quarantine_check(quarantine);
    return zr_locked_u64_get(&quarantine->usage);
}

// Claims the bytes before anything is stored, in the quarantine's total first and then in the
// event's. Captures hold the mutex only in shared mode and may run side by side, so the total is
// changed by compare-and-exchange. With a quota of 100 and a usage of 70, a size of 30 is granted
// and 31 refused; a refusal changes nothing.
zr_errstack_t *zr_quarantine_reserve(zr_quarantine_event_t *event, uint64_t size) {
    zr_quarantine_event_check(event);
    zr_quarantine_t *quarantine = event->quarantine;
    // Only a first guess; the exchange below proves it or supplies the current value, and the
    // quota is tested again for each new value.
    uint64_t usage = zr_locked_u64_get(&quarantine->usage);
    for (;;) {
        // Compared without a sum that could wrap.
        if (usage > quarantine->quota || size > quarantine->quota - usage)
            return zr_errstack_create(ZR_QUARANTINE_QUOTA_EXCEEDED,
                                      "Cannot reserve %" PRId64
                                      " bytes of quarantine quota. Current disk usage is %" PRId64
                                      ", quota is %" PRId64 ".",
                                      static_cast<int64_t>(size), static_cast<int64_t>(usage),
                                      static_cast<int64_t>(quarantine->quota));
        uint64_t found = zr_locked_u64_compare_exchange(&quarantine->usage, usage, usage + size);
        // The exchange answers the value it found; finding the expected one means the new total is
        // in place.
        if (found == usage)
            break;
        usage = found; // lost a race: try again with the value found
    }
    event->usage += size;
    return nullptr;
}

// Takes back a reservation whose data did not reach the quarantine. The size must be the one
// reserved: a larger one that would take a total below zero is asserted and not subtracted, since
// an unsigned total would wrap to a huge usage and block later reservations.
void zr_quarantine_release(zr_quarantine_event_t *event, uint64_t size) {
    zr_quarantine_event_check(event);
    zr_quarantine_t *quarantine = event->quarantine;
    uint64_t usage = zr_locked_u64_get(&quarantine->usage);
    for (;;) {
        if (usage < size) {
            ZR_ASSERT_FAIL("Quarantine disk usage underflow.");
            return;
        }
        uint64_t found = zr_locked_u64_compare_exchange(&quarantine->usage, usage, usage - size);
        if (found == usage)
            break;
        // The total changed in between, so the underflow test runs again on the value found.
        usage = found;
    }
    if (event->usage < size) {
        ZR_ASSERT_FAIL("Quarantine event disk usage underflow.");
        return;
    }
    event->usage -= size;
}

// Builds the name from program, process id, local time, microseconds and attempt, so that
// processes sharing a root rarely meet. For 12 microseconds and attempt 1 it ends in "-000012-1".
void zr_quarantine_event_directory_name(zr_rope_t *name, uint32_t attempt,
                                        const zr_time_tv_t *time) {
    struct tm local {};
    time_t seconds = static_cast<time_t>(time->seconds);
    localtime_r(&seconds, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the additions: March is 2 and prints as
    // 03.
    zr_rope_printf(name, "%s-%u-%04d%02d%02d%02d%02d%02d-%06u-%u",
                   zr_hooks_program_text(ZR_PROGRAM_NAME), static_cast<uint32_t>(getpid()),
                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min, local.tm_sec, time->microseconds, attempt);
}

// Creates the event's directory along with the event, trying new names until one is free. On
// failure the event is ended here and *out stays NULL; on success zr_quarantine_event_close ends
// it.
zr_errstack_t *zr_quarantine_event_create(zr_quarantine_t *quarantine, zr_log_t *log, void *ignored,
                                          const char *name, zr_quarantine_event_t **out) {
    zr_quarantine_check(quarantine);
    *out = nullptr;
    auto *event = static_cast<zr_quarantine_event_t *>(zr_mem_alloc(sizeof(zr_quarantine_event_t)));
    // The fields are set before the first step that can fail, because the failure path hands the
    // event to zr_quarantine_event_close, which checks the guards and finalises the ropes and the
    // path.
    event->head_guard = ZR_QUARANTINE_EVENT_HEAD;
    event->quarantine = quarantine;
    zr_rope_initialise(&event->directory_name, "");
    zr_rope_initialise(&event->event_name, name);
    event->files = 0;
    event->usage = 0;
    zr_file_path_initialise(&event->directory, "");
    event->tail_guard = ZR_QUARANTINE_EVENT_TAIL;

    zr_time_tv_t now;
    // Read once, so the attempts share one time and differ only in their last number.
    clock_hook.load()(&now);
    zr_errstack_t *error = nullptr;
    for (uint32_t attempt = 0;; ++attempt) {
        zr_quarantine_event_directory_name(&event->directory_name, attempt, &now);
        // Starts from the root again each time; otherwise the second name would be appended below
        // the first.
        zr_file_path_set(&event->directory, zr_file_path_string(&quarantine->root));
        zr_file_path_append(&event->directory, zr_rope_text(&event->directory_name));
        error = zr_wrapper_filemisc_create(nullptr, nullptr, nullptr,
                                           zr_file_path_string(&event->directory), ZR_FT_DIRECTORY);
        // Only the code for a name already taken leads to another attempt; success or a different
        // error ends the loop.
        if (error == nullptr || zr_errstack_get_code(error) != 50006)
            break;
        zr_errstack_destroy(error); // taken already: the next attempt
    }
    if (error != nullptr) {
        // Nothing of this event exists: close must not delete anything.
        zr_rope_clear(&event->directory_name);
        zr_file_path_clear(&event->directory);
        // With the directory path empty, close skips the deletion and only frees the event.
        zr_quarantine_event_close(event, log, nullptr);
        return error;
    }
    *out = event;
    return nullptr;
}

// Moves an existing file into the event's directory: measure it, reserve its size, open the
// description, rename the file, finish. After success the file is no longer at path. An error is
// logged and also returned, so the caller still has to destroy it.
zr_errstack_t *zr_quarantine_event_preserve(zr_quarantine_event_t *event, zr_log_t *log,
                                            void *ignored, const char *description,
                                            const char *path) {
    zr_quarantine_event_check(event);
    const char *event_name = zr_rope_text(&event->event_name);
    uint64_t size = 0;
    capture_t capture;
    // The size is needed for the reservation. If it cannot be read, neither lock nor stream exists
    // yet, so finish is left out as well.
    zr_errstack_t *error = zr_wrapper_file_get_size(nullptr, nullptr, nullptr, path, &size);
    if (error == nullptr) {
        zr_mutex_shared_lock(&event->quarantine->mutex, ZR_LOCK_SHARED);
        error = zr_quarantine_reserve(event, size);
        const bool reserved = error == nullptr;
        bool moved = false;
        // Created even after a refused reservation, because finish flushes and destroys the stream
        // without testing for NULL.
        capture.stream = zr_o_stream_create();
        if (error == nullptr)
            error = next_file(&capture, "preserve", event);
        if (error == nullptr) {
            zr_o_stream_printf(capture.stream, "Preserving %s (\"%s\") for event \"%s\".\n",
                               description, path, event_name);
            // The status is taken before the rename, while path still leads to the file, and once
            // more from the new place after it.
            drop(zr_filemisc_print_status(path, capture.stream));
            error = zr_wrapper_file_rename(nullptr, nullptr, nullptr, path,
                                           zr_file_path_string(&capture.data), ZR_FT_FILE);
            moved = error == nullptr;
            if (moved)
                drop(zr_filemisc_print_status(zr_file_path_string(&capture.data), capture.stream));
        }
        // Without the move the data takes no room here, so its bytes go back. A refused
        // reservation has nothing to give back, which is why both flags are needed.
        if (reserved && !moved)
            zr_quarantine_release(event, size);
        error = finish(&capture, log, event, error);
    }
    if (error != nullptr) {
        if (zr_file_path_length(&capture.data) != 0)
            zr_errstack_add(error, "Error preserving %s (\"%s\") at \"%s\" for event \"%s\".",
                            description, path, zr_file_path_string(&capture.data), event_name);
        else
            zr_errstack_add(error, "Error preserving %s (\"%s\") for event \"%s\".", description,
                            path, event_name);
        log_stack(log, ZR_LOG_NOTICE, error);
    } else if (log != nullptr) {
        zr_log_write(log, ZR_LOG_NOTICE, __FILE__, "", __LINE__,
                     "Preserved %s (\"%s\") at \"%s\" for event \"%s\".", description, path,
                     zr_file_path_string(&capture.data), event_name);
    }
    return error;
}

// Stores a block of memory as a capture, following the same steps as zr_quarantine_event_preserve.
// The size is known from the start, so the lock is taken at once and finish runs on each path.
zr_errstack_t *zr_quarantine_event_attach(zr_quarantine_event_t *event, zr_log_t *log,
                                          void *ignored, const char *description, const void *data,
                                          uint32_t size) {
    zr_quarantine_event_check(event);
    const char *event_name = zr_rope_text(&event->event_name);
    capture_t capture;
    zr_mutex_shared_lock(&event->quarantine->mutex, ZR_LOCK_SHARED);
    zr_errstack_t *error = zr_quarantine_reserve(event, size);
    const bool reserved = error == nullptr;
    bool saved = false;
    capture.stream = zr_o_stream_create();
    if (error == nullptr)
        error = next_file(&capture, "attach", event);
    if (error == nullptr) {
        zr_o_stream_printf(capture.stream, "Attaching \"%s\" for event \"%s\".\n", description,
                           event_name);
        int64_t written = 0;
        error = zr_wrapper_file_save(nullptr, nullptr, nullptr, zr_file_path_string(&capture.data),
                                     FILE_BINARY, data, size, &written);
        // Set only after the whole save succeeded; otherwise the reservation is given back below.
        saved = error == nullptr;
    }
    if (reserved && !saved)
        zr_quarantine_release(event, size);
    error = finish(&capture, log, event, error);
    if (error != nullptr) {
        if (zr_file_path_length(&capture.data) != 0)
            zr_errstack_add(error, "Error attaching %s at \"%s\" for event \"%s\".", description,
                            zr_file_path_string(&capture.data), event_name);
        else
            zr_errstack_add(error, "Error attaching %s for event \"%s\".", description, event_name);
        log_stack(log, ZR_LOG_NOTICE, error);
    } else if (log != nullptr) {
        zr_log_write(log, ZR_LOG_NOTICE, __FILE__, "", __LINE__,
                     "Attached %s at \"%s\" for event \"%s\".", description,
                     zr_file_path_string(&capture.data), event_name);
    }
    return error;
}

// Ends the event and frees it, whatever happens to the directory. The quarantine's total is not
// reduced, because captured files stay on disk and go on counting against the quota.
void zr_quarantine_event_close(zr_quarantine_event_t *event, zr_log_t *log, uint64_t *usage) {
    zr_quarantine_event_check(event);
    const char *directory = zr_file_path_string(&event->directory);
    const char *event_name = zr_rope_text(&event->event_name);
    // Only a directory in which no capture took a number is removed. The path is empty when
    // zr_quarantine_event_create failed, and then there is nothing to delete.
    if (event->files == 0 && directory[0] != '\0') {
        zr_errstack_t *error =
            zr_wrapper_file_delete(nullptr, nullptr, nullptr, directory,
                                   static_cast<uint32_t>(strlen(directory)), ZR_FT_DIRECTORY);
        if (error != nullptr) {
            zr_errstack_add(error,
                            "Error deleting quarantine directory at \"%s\" for event \"%s\".",
                            directory, event_name);
            log_stack(log, ZR_LOG_WARNING, error);
            // Closing cannot fail for the caller, so the error ends here after being logged.
            zr_errstack_destroy(error);
        } else {
            event->usage = 0;
            if (log != nullptr)
                zr_log_write(log, ZR_LOG_NOTICE, __FILE__, "", __LINE__,
                             "Deleting quarantine directory at \"%s\" for event \"%s\". No files "
                             "were captured.",
                             directory, event_name);
        }
    }
    if (usage != nullptr)
        *usage = event->usage;
    // directory and event_name point into these members, so they are finalised only after the last
    // message, and usage is read before the event is freed.
    zr_rope_finalise(&event->directory_name);
    zr_rope_finalise(&event->event_name);
    zr_file_path_finalise(&event->directory);
    event->head_guard = ZR_QUARANTINE_EVENT_HEAD_DEAD;
    event->tail_guard = ZR_QUARANTINE_EVENT_TAIL_DEAD;
    zr_mem_free(event);
}
