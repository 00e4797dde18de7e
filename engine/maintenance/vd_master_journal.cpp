// The master journal: the scan of the journal directory at open, lending and taking back
// journals, the collector of open entries given back, and the recovery after a verification.
#include "engine/maintenance/vd_master_journal.h"

#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_quarantine.h"
#include "utility/core/zr_regexp.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Keeps one slot for each journal file and moves it between states: the scan at open makes free,
// pending and corrupt slots, take turns a free one active, and release makes it free again or the
// collector. Pending and corrupt slots are not lent until recovery has dealt with them. One mutex
// guards the slots and the damaged flag; open and close run without it, so nothing else may use
// the object then. The file count also goes into the states file, which lets the next scan notice
// missing files. The code below marks an open error as corruption instead of a failure.
constexpr uint32_t CORRUPT_CODE = 6;

// Points at the element itself, so a write through it changes the slot. After a removal or a sort
// the same address may hold another slot, so fetch it again by index.
vd_journal_slot_t *slot_at(const vd_master_journal_t *master, uint32_t i) {
    return static_cast<vd_journal_slot_t *>(zr_array_get(master->slots, i));
}

uint32_t slot_count(const vd_master_journal_t *master) {
    return zr_array_count(master->slots);
}

// Number 7 gives "0007.dat" behind the directory, which already ends in a slash. The buffer holds
// even the largest 32-bit number: ten digits, four for the ending and the NUL make 15 bytes.
std::string file_path(const vd_master_journal_t *master, uint32_t number) {
    char name[16];
    snprintf(name, sizeof name, "%04u.dat", number);
    return std::string(zr_rope_text(master->directory)) + name;
}

// Adds a slash only where the root has none, so "/pool" and "/pool/" both give "/pool/journal/".
// An empty root gives the relative "journal/". The result always ends in a slash, which callers
// rely on when they cut it off.
std::string directory_of(const char *root) {
    std::string path(root);
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path + "journal/";
}

// The four digits before ".dat" of a name the journal pattern matched.
uint32_t number_of(const std::string &name) {
    // Guards the subtraction below: with fewer than eight characters the unsigned index would wrap
    // around.
    if (name.size() < 8) {
        ZR_ASSERT_FAIL("Not a journal file name.");
        return 0;
    }
    uint32_t number = 0;
    // Counts from the end of the name. For "0042.dat" the number grows 0, 0, 4, 42.
    for (size_t i = name.size() - 8; i < name.size() - 4; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            ZR_ASSERT_FAIL("Should not fail here.");
            return 0;
        }
        number = number * 10 + static_cast<uint32_t>(name[i] - '0');
    }
    return number;
}

void add_slot(vd_master_journal_t *master, uint32_t state, uint32_t number, vd_journal_t *j) {
    vd_journal_slot_t slot{state, number, j};
    zr_array_append(master->slots, &slot);
}

// Moves a damaged file into a quarantine event with the settings beside it; a failure is only
// logged, since the file then simply stays where it is until recovery starts it again.
void quarantine_file(vd_master_journal_t *master, zr_log_t *log, const std::string &path) {
    // Without a quarantine the file stays untouched; the caller has already marked the master
    // journal as damaged.
    if (master->quarantine == nullptr)
        return;
    std::string name = "corrupt journal file \"" + path + "\"";
    zr_quarantine_event_t *event = nullptr;
    zr_errstack_t *error =
        zr_quarantine_event_create(master->quarantine, log, nullptr, name.c_str(), &event);
    if (error == nullptr)
        error = zr_quarantine_event_preserve(event, log, nullptr, "journal file", path.c_str());
    if (error == nullptr)
        error = vd_settings_quarantine(master->settings, event, log);
    // The event is closed even when preserving the file or the settings failed, as long as it was
    // created. The space it reports is added to both the quarantine counter and the total disk
    // counter.
    if (event != nullptr) {
        uint64_t usage = 0;
        zr_quarantine_event_close(event, log, &usage);
        if (master->statistics != nullptr)
            vd_statistics_add2(master->statistics, log, VD_STAT_QUARANTINE_DISK,
                               static_cast<int64_t>(usage), VD_STAT_DISK,
                               static_cast<int64_t>(usage));
    }
    // The error ends here: it is logged if there is a log, then freed. Passing it on would stop
    // the scan over a file that is already known to be damaged.
    if (error != nullptr) {
        zr_errstack_add(error, "Error quarantining journal \"%s\".", path.c_str());
        if (log != nullptr)
            zr_log_errstack(log, ZR_LOG_WARNING, __FILE__, __func__, __LINE__, error);
        zr_errstack_destroy(error);
    }
}

// One file of the scan: a readable journal gets a free or pending slot, a corrupt one is
// quarantined and kept as a corrupt slot; any other failure ends the scan.
zr_errstack_t *open_file(vd_master_journal_t *master, zr_log_t *log, uint32_t number,
                         const std::string &path) {
    vd_journal_t *journal = nullptr;
    zr_errstack_t *error =
        vd_journal_open(path.c_str(), log, master->settings, master->statistics, false, &journal);
    // The slot takes over the opened journal. One that still holds entries becomes pending, so
    // take does not lend it and its entries show up in the open blob and cluster lists.
    if (error == nullptr) {
        add_slot(master,
                 vd_journal_is_empty(journal) ? VD_JOURNAL_SLOT_FREE : VD_JOURNAL_SLOT_PENDING,
                 number, journal);
        return nullptr;
    }
    // Any other code says nothing about the file's content, so the error goes back to the caller,
    // which still owns no journal for this number.
    if (zr_errstack_get_code(error) != CORRUPT_CODE)
        return error;
    zr_errstack_destroy(error);
    VD_LOG(log, ZR_LOG_WARNING, "Journal file \"%s\" is corrupt. Internal reference #27E3DAEE.",
           path.c_str());
    master->damaged = true;
    quarantine_file(master, log, path);
    // The corrupt file keeps a slot without a journal. It therefore still counts as a file when
    // compared with the stored count, and its number is not given to a new journal by take.
    add_slot(master, VD_JOURNAL_SLOT_CORRUPT, number, nullptr);
    return nullptr;
}

// Stores the count in the states object and writes that object out at once, so the next scan can
// compare it with the files it finds.
zr_errstack_t *write_count(vd_master_journal_t *master, zr_log_t *log, int64_t count) {
    vd_states_set(master->states, VD_STATES_MASTER_JOURNAL_COUNT, count);
    zr_errstack_t *error =
        vd_states_write(master->states, log, master->statistics, zr_rope_text(master->states_path));
    if (error != nullptr)
        zr_errstack_add(error, "Error setting master journal count.");
    return error;
}

// Takes no lock itself: the scan runs before the object is handed out, and the public method of
// the same purpose already holds the mutex.
bool no_pending(const vd_master_journal_t *master) {
    for (uint32_t i = 0; i < slot_count(master); ++i)
        if (slot_at(master, i)->state == VD_JOURNAL_SLOT_PENDING)
            return false;
    return true;
}

// Builds the slots from the directory, then compares their number with the stored count. On
// failure the slots made so far stay in the array, and vd_master_journal_open closes their
// journals.
zr_errstack_t *scan(vd_master_journal_t *master, zr_log_t *log) {
    const char *directory = zr_rope_text(master->directory);
    uint32_t exists = 0;
    zr_errstack_t *error = vd_wrapper_directory_exists(master->statistics, log, directory, &exists);
    if (error != nullptr)
        return error;
    if (exists == 0) {
        VD_LOG(log, ZR_LOG_WARNING, "Journal directory is missing. Recreating...");
        // Drops the trailing slash for the call: "/pool/journal/" with 14 characters becomes
        // "/pool/journal" with 13.
        std::string path(directory, zr_rope_length(master->directory) - 1);
        if ((error = vd_wrapper_create_directory(master->statistics, log, true, path.c_str(),
                                                 static_cast<uint32_t>(path.size()),
                                                 ZR_FT_DIRECTORY)) != nullptr)
            return error;
        // A lost directory may have held journals with open entries, so the state counts as
        // damaged even though the scan goes on with an empty directory.
        master->damaged = true;
    }

    zr_regexp_t *pattern = nullptr;
    // The pattern is a constant, so a failure is a programming error. Nothing else has been
    // created yet, hence the direct return.
    if (zr_errstack_t *bad = zr_regexp_create(&pattern, "\\d\\d\\d\\d\\.dat$", 0)) {
        zr_errstack_destroy(bad);
        ZR_ASSERT_FAIL("Regexp is not valid.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Regexp is not valid.");
    }
    zr_dirread_t *reader = zr_dirread_create();
    error =
        vd_wrapper_open_directory(log, true, reader, directory, zr_rope_length(master->directory));
    // Remembered separately because the loop reuses the error variable: the directory must be
    // closed after a failed read too, but not after a failed open.
    bool opened = error == nullptr;
    zr_rope_t name;
    zr_rope_initialise(&name, nullptr);
    while (error == nullptr) {
        uint32_t end = 0, kind = 0;
        zr_rope_set_length(&name, 0);
        // Leaves the loop either with an error or, at the end of the directory, with none.
        if ((error = vd_wrapper_read_directory(log, true, reader, &name, &end, &kind)) != nullptr ||
            end != 0)
            break;
        std::string entry(zr_rope_text(&name), zr_rope_length(&name));
        std::string path = directory + entry;
        // Only whole names: a file's number is also the name recovery writes it under.
        if (kind == ZR_FT_DIRECTORY ||
            !zr_regexp_is_match(pattern, entry.data(), static_cast<uint32_t>(entry.size()), true)) {
            // Directories and files with other names are reported and passed over. They get no
            // slot, do not enter the count and do not mark the state as damaged.
            VD_LOG(log, ZR_LOG_WARNING, "Repository contains foreign file \"%s\".", path.c_str());
            continue;
        }
        // An error here ends the loop through its condition, so the cleanup below still runs.
        error = open_file(master, log, number_of(entry), path);
    }
    zr_rope_finalise(&name);
    if (opened)
        error = zr_errstack_keep_first(error, vd_wrapper_close_directory(log, true, reader));
    zr_dirread_destroy(reader);
    zr_regexp_destroy(pattern);
    if (error != nullptr)
        return error;

    int64_t n = slot_count(master);
    int64_t expected = vd_states_get(master->states, VD_STATES_MASTER_JOURNAL_COUNT);
    // A stored count of 0 beside existing files is taken as a count not yet written: with 3 files
    // found, 3 is stored. With 0 stored and 0 found neither branch applies.
    if (expected == 0 && n > 0) {
        if ((error = write_count(master, log, n)) != nullptr)
            return error;
        VD_LOG(log, ZR_LOG_NOTICE, "Master journal count has been set to %lld.",
               static_cast<long long>(n));
    } else if (expected != n) {
        VD_LOG(log, ZR_LOG_WARNING,
               "Expected master journal count was %lld, but there are %lld journal files.",
               static_cast<long long>(expected), static_cast<long long>(n));
        // Only missing files count as damage. With 5 expected and 3 found, two journals and their
        // open entries are gone; with 2 expected and 3 found there is just the warning. Take opens
        // a new file before it writes the count, so a stop in between leaves one file too many.
        if (expected > n)
            master->damaged = true;
    }
    // Raises the version only from below: a pool loaded at 115 goes to 116, one at 116 or above is
    // left alone.
    if (vd_settings_get_loaded_version(master->settings) < VD_MASTER_JOURNAL_SETTINGS_VERSION)
        vd_settings_raise_version(master->settings, log, VD_MASTER_JOURNAL_SETTINGS_VERSION);
    if (!no_pending(master))
        VD_LOG(log, ZR_LOG_WARNING, "Journal is not empty.");
    return nullptr;
}

// Adds the open entries of the source that the target lacks, makes them durable in the target
// and empties the source.
zr_errstack_t *merge(vd_journal_t *source, vd_journal_t *target, zr_log_t *log) {
    zr_errstack_t *error = nullptr;
    // Blobs already open in the target are skipped, so a merge repeated after a failure adds no
    // entry twice. The tag array belongs to this function and is freed whether or not an add
    // failed.
    zr_array_t *tags = vd_journal_get_open_blobs(source);
    for (uint32_t i = 0; error == nullptr && i < zr_array_count(tags); ++i) {
        auto *tag = static_cast<const vd_blob_tag_t *>(zr_array_get(tags, i));
        if (!vd_journal_is_blob_open(target, tag))
            error = vd_journal_add_open_blob(target, log, tag);
    }
    zr_array_destroy(tags);
    if (error == nullptr) {
        // The missing clusters are gathered first and added in one call. With 3, 7 and 9 open in
        // the source and 7 in the target, the call gets 3 and 9.
        zr_array_t *all = vd_journal_get_open_clusters(source);
        zr_array_t *missing = zr_array_create(sizeof(uint32_t));
        for (uint32_t i = 0; i < zr_array_count(all); ++i) {
            uint32_t cluster = *static_cast<const uint32_t *>(zr_array_get(all, i));
            if (!vd_journal_is_cluster_open(target, cluster))
                zr_array_append(missing, &cluster);
        }
        error = vd_journal_add_open_clusters(target, log, missing);
        zr_array_destroy(missing);
        zr_array_destroy(all);
    }
    // The order matters: the target is synced before the source is cleared. The other way round, a
    // stop between the two steps could lose entries that name unfinished work. After an error the
    // source is left uncleared.
    if (error == nullptr)
        error = vd_journal_sync_if_needed(target, log, true);
    if (error == nullptr)
        error = vd_journal_clear(source, log);
    return error;
}

// Orders slots by file number for the gap search in take. Comparing instead of subtracting keeps
// the result right for the whole unsigned range.
int compare_slot_numbers(const void *a, const void *b) {
    uint32_t x = static_cast<const vd_journal_slot_t *>(a)->number;
    uint32_t y = static_cast<const vd_journal_slot_t *>(b)->number;
    return x < y ? -1 : x > y ? 1 : 0;
}

// A subtraction would go wrong for large cluster numbers: 3000000000 minus 0, converted to int, is
// negative and would sort the larger number first.
int compare_clusters(const void *a, const void *b) {
    uint32_t x = *static_cast<const uint32_t *>(a);
    uint32_t y = *static_cast<const uint32_t *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

uint32_t tag_width_of(const vd_master_journal_t *master) {
    return vd_settings_get_blob_tag_length(master->settings);
}

// Holds the mutex from construction to the end of the scope, so each early return unlocks it. A
// return value is computed before the unlock, which is why methods can return a count or a flag
// directly.
struct locked {
    explicit locked(vd_master_journal_t *master) : mutex(master->mutex) { zr_mutex_lock(mutex); }
    ~locked() { zr_mutex_unlock(mutex); }
    zr_mutex_t *mutex;
};

// Frees the object after its journals were closed.
void free_master(vd_master_journal_t *master) {
    if (master->mutex != nullptr)
        zr_mutex_destroy(master->mutex);
    zr_rope_destroy(master->directory);
    zr_rope_destroy(master->states_path);
    zr_array_destroy(master->slots);
    // Overwrites the guards before the memory goes back, so that a later call with the stale
    // pointer fails the check as long as the memory has not been reused.
    master->head_guard = VD_MASTER_JOURNAL_HEAD_DEAD;
    master->tail_guard = VD_MASTER_JOURNAL_TAIL_DEAD;
    zr_mem_free(master);
}

} // namespace

// Tests both ends of the object, so an overwrite from either side can show. The second parameter
// is ignored; the same tests run for each strength.
void vd_master_journal_check(const vd_master_journal_t *master, uint32_t) {
    if (master == nullptr)
        ZR_ASSERT_FAIL("Master journal is NULL.");
    else if (master->head_guard != VD_MASTER_JOURNAL_HEAD)
        ZR_ASSERT_FAIL("Master journal mag1.");
    else if (master->tail_guard != VD_MASTER_JOURNAL_TAIL)
        ZR_ASSERT_FAIL("Master journal mag2.");
}

zr_errstack_t *vd_master_journal_open(zr_log_t *log, const char *root, vd_settings_t *settings,
                                      vd_statistics_t *statistics, vd_states_t *states,
                                      const char *states_path, zr_quarantine_t *quarantine,
                                      vd_master_journal_t **out) {
    *out = nullptr;
    // The mutex comes first because its creation can fail, and at this point there is nothing else
    // to undo.
    zr_mutex_t *mutex = nullptr;
    zr_errstack_t *error =
        vd_wrapper_create_mutex(log, &mutex, VD_MASTER_JOURNAL_LOCK_RANK, "master journal mutex");
    if (error != nullptr)
        return error;
    auto *master = static_cast<vd_master_journal_t *>(zr_mem_alloc(sizeof(vd_master_journal_t)));
    memset(static_cast<void *>(master), 0, sizeof *master);
    master->head_guard = VD_MASTER_JOURNAL_HEAD;
    master->tail_guard = VD_MASTER_JOURNAL_TAIL;
    master->mutex = mutex;
    master->directory = zr_rope_create(directory_of(root).c_str());
    master->settings = settings;
    master->statistics = statistics;
    master->states = states;
    master->states_path = zr_rope_create(states_path);
    master->quarantine = quarantine;
    master->slots = zr_array_create(sizeof(vd_journal_slot_t));
    if ((error = scan(master, log)) != nullptr) {
        // The journals opened before the failure are closed here, and errors from closing are
        // dropped so that the caller sees why the scan failed. The output stays null.
        for (uint32_t i = 0; i < slot_count(master); ++i)
            if (zr_errstack_t *closing = vd_journal_destroy(slot_at(master, i)->journal, log, true))
                zr_errstack_destroy(closing);
        free_master(master);
        return error;
    }
    *out = master;
    return nullptr;
}

// Needs all lent journals to have been released, and no other thread inside the object, since the
// mutex is destroyed here without being taken. A null object is accepted and does nothing.
zr_errstack_t *vd_master_journal_close(vd_master_journal_t *master, zr_log_t *log) {
    if (master == nullptr)
        return nullptr;
    vd_master_journal_check(master, 0);
    zr_errstack_t *error = nullptr;
    for (uint32_t i = 0; i < slot_count(master); ++i) {
        vd_journal_slot_t *slot = slot_at(master, i);
        switch (slot->state) {
        case VD_JOURNAL_SLOT_FREE:
        case VD_JOURNAL_SLOT_PENDING:
        case VD_JOURNAL_SLOT_COLLECTOR:
            // Goes on after an error, so the remaining journals are closed as well; the first
            // error is the one returned.
            error = zr_errstack_keep_first(error, vd_journal_destroy(slot->journal, log, false));
            break;
        case VD_JOURNAL_SLOT_ACTIVE:
            ZR_ASSERT_FAIL("Still active.");
            break;
        case VD_JOURNAL_SLOT_CORRUPT:
            if (slot->journal != nullptr)
                ZR_ASSERT_FAIL("Should be NULL.");
            break;
        default:
            ZR_ASSERT_FAIL("Unknown state.");
        }
    }
    free_master(master);
    return error;
}

// Lends the first free journal and creates a new file only when there is none. The mutex is held
// throughout, including the file work, so two sessions can't get the same journal or choose the
// same number.
zr_errstack_t *vd_master_journal_take(vd_master_journal_t *master, zr_log_t *log,
                                      vd_journal_t **out) {
    vd_master_journal_check(master, 0);
    *out = nullptr;
    locked hold(master);
    for (uint32_t i = 0; i < slot_count(master); ++i) {
        vd_journal_slot_t *slot = slot_at(master, i);
        if (slot->state == VD_JOURNAL_SLOT_FREE) {
            slot->state = VD_JOURNAL_SLOT_ACTIVE;
            *out = slot->journal;
            return nullptr;
        }
    }
    // Sorting makes the lowest gap easy to find. The new order stays, which does no harm: the
    // other methods find slots by state or journal, not by position.
    zr_array_sort(master->slots, compare_slot_numbers);
    uint32_t number = 0;
    // Stops at the first position whose number differs. Numbers 0, 1, 3 give 2, as position 2
    // holds 3; numbers 0, 1, 2 give 3, the end of the array.
    while (number < slot_count(master) && slot_at(master, number)->number == number)
        ++number;
    // Reached when 0000 to 9999 are all in use. Number 10000 would get a five-digit name, which
    // does not fit the four digits the scan reads back.
    if (number > VD_MASTER_JOURNAL_MAX_NUMBER) {
        ZR_ASSERT_FAIL("Number too high.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "No journal number is free.");
    }
    std::string path = file_path(master, number);
    vd_journal_t *journal = nullptr;
    zr_errstack_t *error =
        vd_journal_open(path.c_str(), log, master->settings, master->statistics, false, &journal);
    if (error == nullptr) {
        // Plus one, because the slot is added only once the count has been written. If the write
        // fails, the journal is closed, the array is unchanged and the same number is open to the
        // next take.
        error = write_count(master, log, static_cast<int64_t>(slot_count(master)) + 1);
        if (error != nullptr) {
            error = zr_errstack_keep_first(error, vd_journal_destroy(journal, log, false));
            journal = nullptr;
        }
    }
    if (error != nullptr)
        return error;
    add_slot(master, VD_JOURNAL_SLOT_ACTIVE, number, journal);
    *out = journal;
    return nullptr;
}

// Accepts only a journal that is currently lent. Afterwards the caller must not use it, since the
// slot may be lent to another session or serve as the collector.
zr_errstack_t *vd_master_journal_release(vd_master_journal_t *master, zr_log_t *log,
                                         vd_journal_t *journal, bool merge_entries) {
    vd_master_journal_check(master, 0);
    locked hold(master);
    vd_journal_slot_t *slot = nullptr, *collector = nullptr;
    for (uint32_t i = 0; i < slot_count(master); ++i) {
        // One pass finds both the slot of this journal and a collector. If there are several
        // collectors, the last one in the array is used.
        vd_journal_slot_t *s = slot_at(master, i);
        if (s->journal == journal && s->state != VD_JOURNAL_SLOT_CORRUPT)
            slot = s;
        else if (s->state == VD_JOURNAL_SLOT_COLLECTOR)
            collector = s;
    }
    if (slot == nullptr) {
        ZR_ASSERT_FAIL("Unknown journal.");
        return nullptr;
    }
    if (slot->state != VD_JOURNAL_SLOT_ACTIVE) {
        ZR_ASSERT_FAIL("Journal is not currently active.");
        return nullptr;
    }
    if (vd_journal_is_empty(journal) || !merge_entries) {
        slot->state = VD_JOURNAL_SLOT_FREE;
        return nullptr;
    }
    // The first journal given back with open entries becomes the collector itself, which saves
    // copying them. Take lends only free slots, so it stays out of circulation until close.
    if (collector == nullptr) {
        slot->state = VD_JOURNAL_SLOT_COLLECTOR;
        return nullptr;
    }
    zr_errstack_t *error = merge(journal, collector->journal, log);
    // A journal whose entries could not be moved keeps them: it collects from now on, so no
    // session is lent a journal that still names open work.
    slot->state = error == nullptr ? VD_JOURNAL_SLOT_FREE : VD_JOURNAL_SLOT_COLLECTOR;
    return error;
}

zr_array_t *vd_master_journal_get_open_blobs(vd_master_journal_t *master) {
    vd_master_journal_check(master, 0);
    locked hold(master);
    uint32_t width = tag_width_of(master);
    zr_array_t *all = zr_array_create(sizeof(vd_blob_tag_t));
    for (uint32_t i = 0; i < slot_count(master); ++i) {
        vd_journal_slot_t *slot = slot_at(master, i);
        // Only entries found at open are reported. Active and collector journals hold work of the
        // running engine and are left out.
        if (slot->state != VD_JOURNAL_SLOT_PENDING)
            continue;
        zr_array_t *tags = vd_journal_get_open_blobs(slot->journal);
        zr_array_add_array(tags, all);
        zr_array_destroy(tags);
    }
    auto *first = static_cast<vd_blob_tag_t *>(zr_array_data(all));
    uint32_t n = zr_array_count(all);
    auto before = [width](const vd_blob_tag_t &a, const vd_blob_tag_t &b) {
        return vd_blob_tag_compare_bytes(a.data, b.data, width) < 0;
    };
    auto same = [width](const vd_blob_tag_t &a, const vd_blob_tag_t &b) {
        return vd_blob_tag_compare_bytes(a.data, b.data, width) == 0;
    };
    if (n != 0) {
        // Sorting brings equal tags together, which std::unique needs to drop the repeats. Only
        // the configured tag length is compared, so bytes behind it neither order nor separate
        // tags. An empty array skips this.
        std::sort(first, first + n, before);
        n = static_cast<uint32_t>(std::unique(first, first + n, same) - first);
        zr_array_set_count(all, n);
    }
    return all;
}

zr_array_t *vd_master_journal_get_open_clusters(vd_master_journal_t *master) {
    vd_master_journal_check(master, 0);
    locked hold(master);
    zr_array_t *all = zr_array_create(sizeof(uint32_t));
    for (uint32_t i = 0; i < slot_count(master); ++i) {
        vd_journal_slot_t *slot = slot_at(master, i);
        if (slot->state != VD_JOURNAL_SLOT_PENDING)
            continue;
        zr_array_t *clusters = vd_journal_get_open_clusters(slot->journal);
        zr_array_add_array(clusters, all);
        zr_array_destroy(clusters);
    }
    // For example, 9 and 4 from one journal and 4 and 12 from another sort to 4, 4, 9, 12.
    // std::unique then leaves 4, 9, 12, and the count becomes 3.
    zr_array_sort(all, compare_clusters);
    auto *first = static_cast<uint32_t *>(zr_array_data(all));
    uint32_t n = zr_array_count(all);
    if (n != 0)
        zr_array_set_count(all, static_cast<uint32_t>(std::unique(first, first + n) - first));
    return all;
}

// Counts slots in any state, so lent and corrupt journals are included.
uint32_t vd_master_journal_count(vd_master_journal_t *master) {
    vd_master_journal_check(master, 0);
    locked hold(master);
    return slot_count(master);
}

bool vd_master_journal_was_damaged(vd_master_journal_t *master) {
    vd_master_journal_check(master, 0);
    locked hold(master);
    return master->damaged;
}

bool vd_master_journal_has_no_pending(vd_master_journal_t *master) {
    vd_master_journal_check(master, 0);
    locked hold(master);
    return no_pending(master);
}

// Holds the mutex for the whole walk, so no journal is lent halfway through. The first error ends
// it; a pending slot whose clearing failed stays pending.
zr_errstack_t *vd_master_journal_finish_recovery(vd_master_journal_t *master, zr_log_t *log) {
    vd_master_journal_check(master, 0);
    locked hold(master);
    zr_errstack_t *error = nullptr;
    // The walk goes over the slots present when it starts; a damaged file opened again is
    // appended behind them.
    uint32_t n = slot_count(master);
    for (uint32_t i = 0; error == nullptr && i < n;) {
        vd_journal_slot_t *slot = slot_at(master, i);
        if (slot->state == VD_JOURNAL_SLOT_CORRUPT) {
            // The number is copied because the slot is removed before the file is opened again.
            uint32_t number = slot->number;
            std::string path = file_path(master, number);
            error = vd_journal_reset_file(path.c_str(), log, master->settings, master->statistics);
            if (error != nullptr)
                break;
            // Removal shifts the next slot to position i, so i does not advance, and n shrinks
            // with the array. With slots free, corrupt, pending and n = 3, removing position 1
            // makes n 2; the pending slot is handled next at position 1, and the reopened file
            // behind it is not visited.
            zr_array_remove(master->slots, i);
            --n;
            error = open_file(master, log, number, path);
            continue;
        }
        if (slot->state == VD_JOURNAL_SLOT_PENDING) {
            // The slot becomes free only after the emptied journal has been synced. Freed earlier,
            // it could be lent while its old entries might still be on disk.
            error = vd_journal_clear(slot->journal, log);
            if (error == nullptr)
                error = vd_journal_sync_if_needed(slot->journal, log, true);
            if (error == nullptr)
                slot->state = VD_JOURNAL_SLOT_FREE;
        }
        ++i;
    }
    // The flag is dropped only after the count has been written, so a failed write leaves the
    // damage on record.
    if (error == nullptr)
        error = write_count(master, log, slot_count(master));
    if (error == nullptr)
        master->damaged = false;
    return error;
}

uint64_t vd_master_journal_size(vd_master_journal_t *master) {
    vd_master_journal_check(master, 0);
    locked hold(master);
    uint64_t total = 0;
    for (uint32_t i = 0; i < slot_count(master); ++i) {
        vd_journal_slot_t *slot = slot_at(master, i);
        // Corrupt slots have no journal to ask, so their files are not part of the total.
        if (slot->state != VD_JOURNAL_SLOT_CORRUPT && slot->journal != nullptr)
            total += vd_journal_size(slot->journal);
    }
    return total;
}

// Needs no master journal, only the root. The path is the one open uses, without the trailing
// slash that directory_of always adds.
zr_errstack_t *vd_master_journal_create_directory(vd_statistics_t *statistics, zr_log_t *log,
                                                  const char *root) {
    std::string path = directory_of(root);
    path.pop_back();
    return vd_wrapper_create_directory(statistics, log, true, path.c_str(),
                                       static_cast<uint32_t>(path.size()), ZR_FT_DIRECTORY);
}
