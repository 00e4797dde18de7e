// Observe objects and progress reports.
#include "utility/core/zr_observe.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_miscsys.h"
#include "utility/core/zr_wrapper.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Maintains a table of description and value texts that other code can read, and publishes the
// progress of long jobs through it. A context attaches, registers functions that produce values,
// and must detach before the observe object can be destroyed. A refresh runs the registered
// functions and stores their results, while updates store a value directly. Two observe objects
// can be linked, so that refreshing the observer also pulls in the observed one's values. Helpers
// ending in _locked need the lock of the object whose entries they change. Progress objects use
// the table when given one and write throttled reports to a log.
constexpr uint32_t DEAD_HEAD = 0x6533EF6A;
constexpr uint32_t DEAD_TAIL = 0x2DB8F4E9;
constexpr uint32_t PROGRESS_DEAD_HEAD = 0x6A90E5BC;
constexpr uint32_t PROGRESS_DEAD_TAIL = 0x2CFB6525;
// These slots start out spare: entry_count, not the array's own count, says how many are in use.
constexpr uint32_t INITIAL_ENTRIES = 16;
// In microseconds, so progress reports are at least one second apart.
constexpr uint64_t REPORT_INTERVAL = 1000000;
// Also serves as a marker: zr_observe_refresh recognises a link by this description, so no other
// registration may use it.
const char attached_description[] = "Observe Attached";

// The field must hold room + 1 bytes, the last for the terminator. Longer text is cut without
// notice: with a room of 3, "abcdef" is stored as "abc".
void cut(char *field, uint32_t room, const char *text) {
    snprintf(field, room + 1, "%s", text);
}

zr_observation_t *entry_at(const zr_observe_t *observe, uint32_t i) {
    return static_cast<zr_observation_t *>(zr_array_get(observe->entries, i));
}

zr_observe_context_t *context_at(const zr_observe_t *observe, uint32_t i) {
    return static_cast<zr_observe_context_t *>(zr_array_get(observe->contexts, i));
}

zr_observe_registration_t *registration_at(const zr_observe_context_t *c, uint32_t i) {
    return static_cast<zr_observe_registration_t *>(zr_array_get(c->registrations, i));
}

// Contexts are told apart by address alone. The position is good only while the lock is held,
// since a detach can change it.
int64_t find_context(const zr_observe_t *observe, const void *context) {
    uint32_t n = zr_array_count(observe->contexts);
    for (uint32_t i = 0; i < n; ++i)
        if (context_at(observe, i)->context == context)
            return i;
    return -1;
}

// Exact search from the hint, visiting every entry once; -1 when not found or the hint lies at
// or beyond the entry count.
int64_t find_from_hint(const zr_observe_t *observe, const char *description, uint32_t hint) {
    if (hint >= observe->entry_count)
        return -1;
    for (uint32_t k = 0; k < observe->entry_count; ++k) {
        // Wraps round at the end: with 5 entries and a hint of 3 the order is 3, 4, 0, 1, 2.
        uint32_t i = (hint + k) % observe->entry_count;
        if (strcmp(entry_at(observe, i)->description, description) == 0)
            return i;
    }
    return -1;
}

// Overwrites the value of an entry or adds a new one. The description is cut to its stored length
// before the search; otherwise an overlong one would never equal its stored form, and every update
// would add another entry.
void store_locked(zr_observe_t *observe, const char *description, const char *value,
                  uint32_t hint) {
    char cut_description[ZR_OBSERVE_DESCRIPTION + 1];
    cut(cut_description, ZR_OBSERVE_DESCRIPTION, description);
    int64_t at = find_from_hint(observe, cut_description, hint);
    if (at < 0) {
        // Spare slots are used up first. With 16 slots and 15 entries the last slot is taken; with
        // 16 entries the array has to grow by one.
        if (observe->entry_count == zr_array_count(observe->entries))
            zr_array_append(observe->entries, nullptr);
        at = observe->entry_count++;
        cut(entry_at(observe, static_cast<uint32_t>(at))->description, ZR_OBSERVE_DESCRIPTION,
            cut_description);
    }
    cut(entry_at(observe, static_cast<uint32_t>(at))->value, ZR_OBSERVE_VALUE, value);
}

// Tries the hinted entry with an exact comparison, then scans the whole table ignoring case. A
// wrong hint therefore costs time, not the result. Storing and reading compare exactly, so only
// removal accepts a description in another case.
zr_errstack_t *remove_locked(zr_observe_t *observe, const char *description, uint32_t hint) {
    int64_t at = -1;
    if (hint < observe->entry_count &&
        strcmp(entry_at(observe, hint)->description, description) == 0)
        at = hint;
    for (uint32_t i = 0; at < 0 && i < observe->entry_count; ++i)
        if (strcasecmp(entry_at(observe, i)->description, description) == 0)
            at = i;
    if (at < 0)
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                  "zr_observe_remove: Description \"%s\" could not be found",
                                  description);
    zr_array_remove(observe->entries, static_cast<uint32_t>(at));
    // Lowered together with the array's own count, so the number of spare slots stays the same.
    --observe->entry_count;
    return nullptr;
}

// Descriptions must be unique across all contexts, ignoring case, because the contexts share one
// table of entries.
bool registered_anywhere(const zr_observe_t *observe, const char *description) {
    uint32_t contexts = zr_array_count(observe->contexts);
    for (uint32_t c = 0; c < contexts; ++c) {
        zr_observe_context_t *context = context_at(observe, c);
        uint32_t n = zr_array_count(context->registrations);
        for (uint32_t r = 0; r < n; ++r)
            if (strcasecmp(registration_at(context, r)->description, description) == 0)
                return true;
    }
    return false;
}

// Only gives the link's registration a value to show; the observed values themselves are copied by
// zr_observe_refresh.
zr_errstack_t *write_attached(void *, char *value) {
    cut(value, ZR_OBSERVE_VALUE, attached_description);
    return nullptr;
}

// Shows the percentage last reported, not the latest one computed, so it moves only when
// zr_progress_update lets a report through or the job ends well.
zr_errstack_t *write_percent(void *context, char *value) {
    snprintf(value, ZR_OBSERVE_BUFFER, "%u", static_cast<zr_progress_t *>(context)->last_percent);
    return nullptr;
}

zr_errstack_t *write_total(void *context, char *value) {
    snprintf(value, ZR_OBSERVE_BUFFER, "%llu",
             static_cast<unsigned long long>(static_cast<zr_progress_t *>(context)->total));
    return nullptr;
}

void progress_log(zr_progress_t *progress, const char *format, ...) ZR_PRINTF(2, 3);
void progress_log(zr_progress_t *progress, const char *format, ...) {
    if (progress->log == nullptr)
        return;
    va_list args;
    va_start(args, format);
    zr_log_vwrite(progress->log, ZR_LOG_NOTICE, nullptr, nullptr, 0, format, args);
    va_end(args);
}

// Attaches the progress as a context and registers its two values, the second only if the first
// succeeded. A failure does not stop the progress from being created: the error's text is stored
// in place of the description, where a reader of the table can see it.
void progress_register(zr_progress_t *progress) {
    zr_observe_t *observe = progress->observe;
    zr_observe_attach(observe, progress);
    zr_errstack_t *error = zr_observe(observe, write_percent, progress, "Percent Complete", 0);
    if (error == nullptr)
        error = zr_observe(observe, write_total, progress, "Total Items", 0);
    if (error != nullptr) {
        zr_observe_update(observe, "Progress Description",
                          zr_errstack_get_text(error, ZR_ERRSTACK_LAYOUT_PEOPLE), 0);
        zr_errstack_destroy(error);
        return;
    }
    zr_observe_update(observe, "Progress Description", zr_rope_text(&progress->description), 0);
}

} // namespace

zr_errstack_t *zr_observe_create(zr_observe_t **out) {
    *out = nullptr;
    auto *observe = static_cast<zr_observe_t *>(zr_mem_alloc(sizeof(zr_observe_t)));
    memset(static_cast<void *>(observe), 0, sizeof *observe);
    observe->head_guard = ZR_OBSERVE_HEAD;
    observe->tail_guard = ZR_OBSERVE_TAIL;
    observe->entries = zr_array_create_with_count(sizeof(zr_observation_t), INITIAL_ENTRIES);
    observe->contexts = zr_array_create(sizeof(zr_observe_context_t));
    observe->lock = zr_mutex_create("observe lock mutex", 0, ZR_MUTEX_RANK_DEFAULT);
    zr_errstack_t *error = nullptr;
    if (observe->lock == nullptr)
        error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Failed to create observe lock mutex.");
    else
        error = zr_wrapper_mutex_variable_create(nullptr, nullptr, 0, "observe attached variable",
                                                 &observe->attached);
    // Undoes whatever was made. The lock may be the very part that failed, so it is tested; the
    // attached variable needs no clean-up here, as its creation is the last step that can fail.
    if (error != nullptr) {
        if (observe->lock != nullptr)
            zr_mutex_destroy(observe->lock);
        zr_array_destroy(observe->entries);
        zr_array_destroy(observe->contexts);
        zr_mem_free(observe);
        return error;
    }
    zr_observe_check(observe, ZR_CHECK_NORMAL);
    *out = observe;
    return nullptr;
}

void zr_observe_destroy(zr_observe_t *observe) {
    zr_observe_check(observe, ZR_CHECK_NORMAL);
    // Blocks until every context has detached. A forgotten detach makes this wait for ever, and so
    // does a call from the thread that still has a detach to make.
    mutex_variable_wait_equal(observe->attached, 0);
    zr_mutex_destroy(observe->lock);
    mutex_variable_destroy(observe->attached);
    zr_array_destroy(observe->entries);
    zr_array_destroy(observe->contexts);
    observe->head_guard = DEAD_HEAD;
    observe->tail_guard = DEAD_TAIL;
    zr_mem_free(observe);
}

// Attaching a context again adds no second record and does not raise the count, so a single detach
// undoes any number of attaches.
uint32_t zr_observe_attach(zr_observe_t *observe, void *context) {
    zr_observe_check(observe, ZR_CHECK_NORMAL);
    zr_mutex_lock(observe->lock);
    int64_t at = find_context(observe, context);
    uint32_t answer;
    if (at >= 0) {
        answer = static_cast<uint32_t>(at);
    } else {
        zr_observe_context_t record = {context, zr_array_create(sizeof(zr_observe_registration_t))};
        zr_array_append(observe->contexts, &record);
        // One increment per record, matched by the one decrement in zr_observe_detach;
        // zr_observe_destroy waits on this count.
        answer = mutex_variable_increment(observe->attached);
    }
    zr_mutex_unlock(observe->lock);
    return answer;
}

// A context that is not attached is ignored. Only the registrations go: entries they filled stay
// in the table with their last values until removed.
void zr_observe_detach(zr_observe_t *observe, void *context) {
    zr_observe_check(observe, ZR_CHECK_NORMAL);
    zr_mutex_lock(observe->lock);
    int64_t at = find_context(observe, context);
    if (at >= 0) {
        zr_array_destroy(context_at(observe, static_cast<uint32_t>(at))->registrations);
        zr_array_remove(observe->contexts, static_cast<uint32_t>(at));
    }
    zr_mutex_unlock(observe->lock);
    // Last, with the lock released: a destroy waiting for this count may go on at once.
    if (at >= 0)
        mutex_variable_decrement(observe->attached);
}

// Registers a function under a description and runs it at once to get the first value. The entry
// and the registration are stored only if that run succeeds, so a failure leaves no trace. The
// function runs with the lock held here and in zr_observe_refresh, and must keep its text,
// terminator included, within ZR_OBSERVE_BUFFER bytes.
zr_errstack_t *zr_observe(zr_observe_t *observe, zr_observe_function_t function, void *context,
                          const char *description, uint32_t hint) {
    zr_observe_check(observe, ZR_CHECK_NORMAL);
    zr_mutex_lock(observe->lock);
    zr_errstack_t *error = nullptr;
    int64_t at = find_context(observe, context);
    if (at < 0) {
        error = zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                   "zr_observe: Cannot register observation, Attempted to register "
                                   "with a context that has not been attached.");
    } else if (registered_anywhere(observe, description)) {
        error = zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                   "zr_observe: Cannot register observation function, Description "
                                   "\"%s\" already exists in this observe object",
                                   description);
    } else {
        zr_observe_registration_t registration = {};
        cut(registration.description, ZR_OBSERVE_DESCRIPTION, description);
        registration.hint = hint;
        registration.function = function;
        char value[ZR_OBSERVE_BUFFER] = {};
        error = function(context, value);
        if (error == nullptr) {
            store_locked(observe, registration.description, value, hint);
            zr_array_append(context_at(observe, static_cast<uint32_t>(at))->registrations,
                            &registration);
        }
    }
    zr_mutex_unlock(observe->lock);
    return error;
}

zr_errstack_t *zr_observe_deregister(zr_observe_t *observe, void *context, const char *description,
                                     bool remove_entry, uint32_t hint) {
    zr_observe_check(observe, ZR_CHECK_NORMAL);
    zr_mutex_lock(observe->lock);
    zr_errstack_t *error = nullptr;
    int64_t at = find_context(observe, context);
    if (at < 0) {
        error = zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                   "zr_observe: Cannot deregister observation, Attempted to "
                                   "deregister with a context that has not been attached.");
    } else {
        zr_observe_context_t *c = context_at(observe, static_cast<uint32_t>(at));
        uint32_t n = zr_array_count(c->registrations);
        int64_t found = -1;
        // The hint is tried exactly first, then the context's registrations are scanned ignoring
        // case. The same hint later serves as a position in the entry table, a different list; a
        // miss in either only leads to a scan.
        if (hint < n && strcmp(registration_at(c, hint)->description, description) == 0)
            found = hint;
        for (uint32_t i = 0; found < 0 && i < n; ++i)
            if (strcasecmp(registration_at(c, i)->description, description) == 0)
                found = i;
        if (found < 0) {
            error = zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                       "zr_observe_deregister: Description \"%s\" could not be "
                                       "found",
                                       description);
        } else {
            zr_array_remove(c->registrations, static_cast<uint32_t>(found));
            // Without this the last value stays readable. If the entry has already been removed,
            // an error comes back although the registration is gone.
            if (remove_entry)
                error = remove_locked(observe, description, hint);
        }
    }
    zr_mutex_unlock(observe->lock);
    return error;
}

// Needs no attached context or registration, and creates the entry when there is none.
void zr_observe_update(zr_observe_t *observe, const char *description, const char *value,
                       uint32_t hint) {
    zr_observe_check(observe, ZR_CHECK_NORMAL);
    zr_mutex_lock(observe->lock);
    store_locked(observe, description, value, hint);
    zr_mutex_unlock(observe->lock);
}

// Fills the caller's own copy, which stays usable after the lock is released. It reports no error:
// a description that is not found gets the value "Unavailable".
void zr_observe_get(zr_observe_t *observe, const char *description, uint32_t hint,
                    zr_observation_t *entry) {
    zr_observe_check(observe, ZR_CHECK_NORMAL);
    // Cut first, so that the exact search below compares it in the form in which entries are
    // stored.
    cut(entry->description, ZR_OBSERVE_DESCRIPTION, description);
    zr_mutex_lock(observe->lock);
    int64_t at = find_from_hint(observe, entry->description, hint);
    cut(entry->value, ZR_OBSERVE_VALUE,
        at >= 0 ? entry_at(observe, static_cast<uint32_t>(at))->value : "Unavailable");
    zr_mutex_unlock(observe->lock);
}

// Removes the entry only. If a function is still registered under the description, the next
// refresh puts the entry back.
zr_errstack_t *zr_observe_remove(zr_observe_t *observe, const char *description, uint32_t hint) {
    zr_observe_check(observe, ZR_CHECK_NORMAL);
    zr_mutex_lock(observe->lock);
    zr_errstack_t *error = remove_locked(observe, description, hint);
    zr_mutex_unlock(observe->lock);
    return error;
}

// Runs the functions context by context and stops at the first error. Values stored before it stay
// updated, and the remaining ones keep their old text.
zr_errstack_t *zr_observe_refresh(zr_observe_t *observe) {
    zr_observe_check(observe, ZR_CHECK_NORMAL);
    zr_mutex_lock(observe->lock);
    zr_errstack_t *error = nullptr;
    for (uint32_t c = 0; error == nullptr && c < zr_array_count(observe->contexts); ++c) {
        zr_observe_context_t *context = context_at(observe, c);
        for (uint32_t r = 0; error == nullptr && r < zr_array_count(context->registrations); ++r) {
            zr_observe_registration_t registration = *registration_at(context, r);
            char value[ZR_OBSERVE_BUFFER] = {};
            error = registration.function(context->context, value);
            if (error != nullptr)
                break;
            store_locked(observe, registration.description, value, registration.hint);
            // For a link, the context is the observed object itself, which is what makes the cast
            // valid. The copy locks that object while this one's lock is held, so links must not
            // form a circle: a refresh would come back round to where it began and never finish.
            if (strcasecmp(registration.description, attached_description) == 0)
                error =
                    zr_observe_copy_values(static_cast<zr_observe_t *>(context->context), observe);
        }
    }
    zr_mutex_unlock(observe->lock);
    return error;
}

// Attaches each object to the other, so that neither can be destroyed while the link stands; the
// registration that drives the copying is made in the observer only. Since a description is unique
// within an observe object, an observer can hold one link at a time.
zr_errstack_t *zr_observe_link(zr_observe_t *observed, zr_observe_t *observer) {
    zr_observe_check(observed, ZR_CHECK_NORMAL);
    zr_observe_check(observer, ZR_CHECK_NORMAL);
    zr_observe_attach(observed, observer);
    zr_observe_attach(observer, observed);
    zr_errstack_t *error = zr_observe(observer, write_attached, observed, attached_description, 0);
    if (error != nullptr) {
        zr_errstack_add(error, "Observe objects may only be observed by one observer");
        zr_observe_detach(observer, observed);
        zr_observe_detach(observed, observer);
    }
    return error;
}

zr_errstack_t *zr_observe_unlink(zr_observe_t *observed, zr_observe_t *observer) {
    zr_observe_check(observed, ZR_CHECK_NORMAL);
    zr_observe_check(observer, ZR_CHECK_NORMAL);
    zr_mutex_lock(observed->lock);
    bool linked = find_context(observed, observer) >= 0;
    // Released before the observer's lock is taken below. A refresh locks the observer first and
    // then the observed, so holding both here in the opposite order could deadlock.
    zr_mutex_unlock(observed->lock);
    if (!linked)
        return nullptr;
    // Takes away the link's own entry. Values copied earlier from the observed object stay in the
    // observer's table.
    zr_errstack_t *error = zr_observe_deregister(observer, observed, attached_description, true, 0);
    zr_observe_detach(observer, observed);
    zr_observe_detach(observed, observer);
    return error;
}

// Refreshes the source first, so values travel along a chain of links: if A observes B and B
// observes C, refreshing A refreshes B, which copies from C before A copies from B.
zr_errstack_t *zr_observe_copy_values(zr_observe_t *source, zr_observe_t *destination) {
    zr_errstack_t *error = zr_observe_refresh(source);
    if (error != nullptr)
        return error;
    zr_mutex_lock(source->lock);
    uint32_t n = source->entry_count;
    // Working from a copy lets the source's lock go before the destination is changed. An empty
    // source makes no copy, and the loop below then does nothing.
    zr_array_t *copy = n == 0 ? nullptr : zr_array_copy_range(source->entries, 0, n);
    zr_mutex_unlock(source->lock);
    // The destination's lock is held by the refresh that called this.
    for (uint32_t i = 0; i < n; ++i) {
        auto *entry = static_cast<zr_observation_t *>(zr_array_get(copy, i));
        store_locked(destination, entry->description, entry->value, 0);
    }
    if (copy != nullptr)
        zr_array_destroy(copy);
    return nullptr;
}

// Reports the first fault only, with NULL tested before anything is read. The rule that entries in
// use never outnumber the array's slots is checked at full strength only.
void zr_observe_check(const zr_observe_t *observe, uint32_t strength) {
    if (observe == nullptr)
        ZR_ASSERT_FAIL("zr_observe_check: Observe is NULL.");
    else if (observe->head_guard != ZR_OBSERVE_HEAD)
        ZR_ASSERT_FAIL("zr_observe_check: Observe MAG1.");
    else if (observe->tail_guard != ZR_OBSERVE_TAIL)
        ZR_ASSERT_FAIL("zr_observe_check: Observe MAG2.");
    else if (strength == ZR_CHECK_FULL && zr_array_count(observe->entries) < observe->entry_count)
        ZR_ASSERT_FAIL("zr_observe_check: Too many elements in data array.");
}

zr_progress_t *zr_progress_create(zr_log_t *log, const char *description, uint64_t total,
                                  zr_observe_t *observe) {
    auto *progress = static_cast<zr_progress_t *>(zr_mem_alloc(sizeof(zr_progress_t)));
    memset(static_cast<void *>(progress), 0, sizeof *progress);
    progress->head_guard = ZR_PROGRESS_HEAD;
    zr_rope_initialise(&progress->description, description);
    progress->log = log;
    progress->total = total;
    progress->observe = observe;
    progress->tail_guard = ZR_PROGRESS_TAIL;
    // Comes last because registration runs write_percent and write_total at once, and they read
    // the fields set above. The log and the observe object are not owned, and either may be NULL.
    if (observe != nullptr)
        progress_register(progress);
    return progress;
}

zr_progress_t *zr_progress_create_format(zr_log_t *log, uint64_t total, zr_observe_t *observe,
                                         const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *description = zr_vformat_allocate(format, args);
    va_end(args);
    zr_progress_t *progress = zr_progress_create(log, description, total, observe);
    // Freed straight away, which relies on zr_progress_create having made its own copy of the text
    // in the rope.
    zr_mem_free(description);
    return progress;
}

// A published "Total Items" value follows only at the next refresh of the observe object.
uint64_t zr_progress_set_total(zr_progress_t *progress, uint64_t total) {
    zr_progress_check(progress);
    progress->total = total;
    return total;
}

// Sets the times that the later calls measure against. If it were left out, both would be 0, and
// the seconds given at the end would count from the clock's own zero.
void zr_progress_begin(zr_progress_t *progress) {
    zr_progress_check(progress);
    uint64_t now = zr_time_microseconds();
    progress->start_time = now;
    progress->next_report = now + REPORT_INTERVAL;
    progress_log(progress, "%s...", zr_rope_text(&progress->description));
}

void zr_progress_update(zr_progress_t *progress, uint64_t done) {
    zr_progress_check(progress);
    if (done > progress->total)
        done = progress->total;
    uint32_t percent = 0;
    if (progress->total != 0) {
        // The product is taken in 128 bits, since done * 100 can overflow 64 bits for very large
        // counts. The division rounds down: 1 of 3 gives 33.
        unsigned __int128 scaled = static_cast<unsigned __int128>(done) * 100 / progress->total;
        // Held at 99 even when done equals the total, because 100 is reported only by
        // zr_progress_end after success.
        percent = scaled > 99 ? 99 : static_cast<uint32_t>(scaled);
    }
    uint64_t now = zr_time_microseconds();
    // A report needs both a new percentage and an elapsed interval. With a total of 0 the
    // percentage stays at 0, its starting value, so nothing is reported until the end.
    if (percent == progress->last_percent || now < progress->next_report)
        return;
    progress->next_report = now + REPORT_INTERVAL;
    progress->last_percent = percent;
    progress_log(progress, "%s (%u%% complete)", zr_rope_text(&progress->description), percent);
}

// The progress is brought up to date before the cancel check, whose answer is passed on unchanged.
zr_errstack_t *zr_progress_update_check_cancel(zr_progress_t *progress, uint64_t done,
                                               void *context1, void *context2) {
    zr_progress_update(progress, done);
    return zr_wrapper_check_cancel(context1, context2);
}

// A NULL error means success, which sets the percentage to 100. On failure the last reported
// percentage is kept, and without a log nothing is written.
void zr_progress_end(zr_progress_t *progress, zr_errstack_t *error) {
    zr_progress_check(progress);
    const char *description = zr_rope_text(&progress->description);
    if (error == nullptr) {
        progress->last_percent = 100;
        progress_log(progress, "%s (%u%% complete)", description, 100u);
    }
    uint64_t now = zr_time_microseconds();
    // The times are unsigned, so if the clock had been set back, the subtraction below would wrap
    // to an enormous number of seconds.
    if (now < progress->start_time) {
        if (error != nullptr && progress->log != nullptr)
            zr_log_write_with_errstack(progress->log, ZR_LOG_NOTICE, error, nullptr, nullptr, 0,
                                       "%s failed after unknown time. Clock skew detected.",
                                       description);
        else if (error == nullptr)
            progress_log(progress, "%s completed after unknown time. Clock skew detected.",
                         description);
        return;
    }
    // Whole seconds, rounded down: 2900000 microseconds are given as 2.
    auto seconds = static_cast<unsigned long long>((now - progress->start_time) / 1000000);
    if (error != nullptr && progress->log != nullptr)
        zr_log_write_with_errstack(progress->log, ZR_LOG_NOTICE, error, nullptr, nullptr, 0,
                                   "%s failed after %llu seconds.", description, seconds);
    else if (error == nullptr)
        progress_log(progress, "%s completed after %llu seconds.", description, seconds);
}

zr_observe_t *zr_progress_get_observe(const zr_progress_t *progress) {
    zr_progress_check(progress);
    return progress->observe;
}

void zr_progress_destroy(zr_progress_t *progress) {
    zr_progress_check(progress);
    if (zr_observe_t *observe = progress->observe) {
        // All three removals run, even if one fails, and must precede the detach, because
        // deregistering needs the context to be attached. Their errors are dropped: some are
        // expected when registration had failed at creation.
        zr_errstack_t *errors[3] = {
            zr_observe_remove(observe, "Progress Description", 0),
            zr_observe_deregister(observe, progress, "Percent Complete", true, 0),
            zr_observe_deregister(observe, progress, "Total Items", true, 0)};
        for (zr_errstack_t *e : errors)
            if (e != nullptr)
                zr_errstack_destroy(e);
        // May release a zr_observe_destroy that is waiting for the last context, so the observe
        // object must not be used after this.
        zr_observe_detach(observe, progress);
    }
    zr_rope_finalise(&progress->description);
    progress->head_guard = PROGRESS_DEAD_HEAD;
    progress->tail_guard = PROGRESS_DEAD_TAIL;
    zr_mem_free(progress);
}

void zr_progress_check(const zr_progress_t *progress) {
    if (progress == nullptr)
        ZR_ASSERT_FAIL("zr_progress_check: Progress is NULL.");
    else if (progress->head_guard != ZR_PROGRESS_HEAD)
        ZR_ASSERT_FAIL("zr_progress_check: Mag1.");
    else if (progress->tail_guard != ZR_PROGRESS_TAIL)
        ZR_ASSERT_FAIL("zr_progress_check: Mag2.");
}
