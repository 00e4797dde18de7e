// Disk bitmaps.
#include "utility/storage/zr_disk_bitmap.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_md5.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_observe.h"
#include "utility/storage/zr_storage_log.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Keeps a large bitmap on disk as runs of equal size, each stored as its bytes followed by their
// MD5 digest, with a second file holding the number of set bits of each run and a digest over
// those counts. The open accepts the counts file if it matches the runs and otherwise rebuilds it
// by reading them all. Run writes and truncations empty the counts file first, through
// counts_go_stale, and sync_both writes it anew after the runs are synced; counts_current and
// synced carry this state between calls. A run that fails its digest is replaced by the fill bits
// and listed as repaired.
constexpr uint32_t DIGEST = 16;
// Opens an existing file only; open_counts_file answers a failure by making a new one with
// COUNTS_CREATE.
constexpr uint32_t COUNTS_OPEN = FILE_READ_WRITE | FILE_BINARY;                 // 0x81
constexpr uint32_t COUNTS_CREATE = FILE_BINARY | FILE_CREATE | FILE_WRITE_ONLY; // 0x8C

std::string data_path(const char *name) {
    return std::string(name) + ".dat";
}

std::string counts_path(const char *name) {
    return std::string(name) + "_counts.dat";
}

zr_errstack_t *fail(const char *format, ...) ZR_PRINTF(1, 2);
zr_errstack_t *fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_errstack_t *error = zr_errstack_create_v(ZR_ERRSTACK_NO_CODE, format, args);
    va_end(args);
    return error;
}

// Two bitmaps, or one bitmap's two files, must never end up as one file.
zr_errstack_t *name_fits(const char *name) {
    // The counts path is the longer of the two, with 11 characters added to the name against 4, so
    // testing it covers the data path as well.
    if (counts_path(name).size() > ZR_DISK_BITMAP_PATH_LIMIT)
        return fail("Disk bitmap name too long: %s.", name);
    return nullptr;
}

// Gives the place of a run's count, adding zero counts up to it if needed: with 3 counts and run
// 5, three zeros are appended and the sixth entry is returned. The callers store through the
// pointer at once, before the array can grow again.
uint64_t *count_at(zr_disk_bitmap_t *bitmap, uint64_t run) {
    while (zr_array_count(bitmap->counts) <= run) {
        uint64_t zero = 0;
        zr_array_append(bitmap->counts, &zero);
    }
    return static_cast<uint64_t *>(zr_array_get(bitmap->counts, static_cast<uint32_t>(run)));
}

const char *data_name(const zr_disk_bitmap_t *bitmap) {
    return zr_rope_text(const_cast<zr_rope_t *>(&bitmap->data->name));
}

// Makes a counts file for a bitmap without runs, replacing any that is there, and closes it again;
// the caller opens it separately.
zr_errstack_t *create_counts_file(const char *name, iostat_t *iostat, zr_log_t *log) {
    std::string path = counts_path(name);
    uint32_t exists = 0;
    zr_errstack_t *error = file_exists(path.c_str(), &exists);
    if (error == nullptr && exists != 0)
        error = zr_wrapper_file_delete(iostat, nullptr, log, path.c_str(),
                                       static_cast<uint32_t>(path.size()), ZR_FT_FILE);
    // A failed look or delete is dropped, because the open that follows decides whether the file
    // can be made.
    if (error != nullptr)
        zr_errstack_destroy(error);
    zr_file_t *file = nullptr;
    error = zr_wrapper_file_open(iostat, nullptr, log, &file, path.c_str(), COUNTS_CREATE);
    if (error != nullptr)
        return error;
    uint8_t digest[DIGEST];
    // The digest of zero bytes: a file without counts consists of these 16 bytes and passes the
    // test in read_counts when there are no runs.
    sf_md5_buffer(nullptr, 0, digest);
    int64_t written = 0;
    error = zr_wrapper_file_write(iostat, nullptr, log, file, digest, DIGEST, &written);
    if (error == nullptr)
        error = zr_wrapper_file_sync(iostat, nullptr, log, file);
    // The file is closed whether or not the write succeeded, and the earlier error is the one
    // kept.
    return zr_errstack_keep_first(error, zr_wrapper_file_close(iostat, nullptr, log, file));
}

// Before the first run write after the counts were current: the counts file is emptied and
// synced, so that a crash after run writes finds no counts that pass for current.
zr_errstack_t *counts_go_stale(zr_disk_bitmap_t *bitmap) {
    // Once the counts are stale, later run writes return here, so the emptying and its sync are
    // paid for once between two syncs of the bitmap.
    if (bitmap->counts_current == 0 || bitmap->counts_file == nullptr)
        return nullptr;
    uint64_t length = 0;
    zr_errstack_t *error = file_get_length(bitmap->counts_file, &length);
    // file_reduce takes the number of bytes to remove, so passing the whole length empties the
    // file. read_counts then refuses it, since 0 is less than a digest.
    if (error == nullptr && length > 0)
        error = file_reduce(bitmap->counts_file, length);
    if (error == nullptr)
        error = file_sync(bitmap->counts_file);
    // Cleared only after the sync succeeded; a failure keeps the flag, so that the next run write
    // tries again before it touches a run.
    if (error == nullptr)
        bitmap->counts_current = 0;
    return error;
}

// The caller's memory bitmap must hold one run.
zr_errstack_t *run_sized(const zr_disk_bitmap_t *bitmap, const zr_memory_bitmap_t *memory) {
    if (memory == nullptr) {
        ZR_ASSERT_FAIL("Bitmap is NULL.");
        return fail("Bitmap is NULL.");
    }
    // A bitmap of another size would not fill the block exactly, and the digest would end up in
    // the wrong place.
    if (zr_bitmap_byte_size(memory) != bitmap->run_bytes) {
        ZR_ASSERT_FAIL("Bitmap wrong size.");
        return fail("Bitmap wrong size.");
    }
    return nullptr;
}

// Writes one run with its digest and records its count. The run must lie within the allocation, or
// directly after the existing runs, which extend arranges for its callers.
zr_errstack_t *write_run(zr_disk_bitmap_t *bitmap, const zr_memory_bitmap_t *memory, uint64_t run,
                         iostat_t *iostat) {
    if (zr_errstack_t *misuse = run_sized(bitmap, memory))
        return misuse;
    // Cleared before anything can fail, so that even a write that broke off halfway makes the next
    // sync do its work.
    bitmap->synced = 0;
    // Must come before the run's bytes change: otherwise a crash could leave a counts file that
    // passes its digest but describes the old run.
    zr_errstack_t *error = counts_go_stale(bitmap);
    if (error != nullptr)
        return error;
    uint32_t n = bitmap->run_bytes;
    // One block of the data file is the run plus its digest, such as 4080 + 16 = 4096 bytes. The
    // memory is aligned because the file may be open for direct transfers.
    auto *bytes = static_cast<uint8_t *>(zr_mem_aligned_alloc(n + DIGEST, 512));
    zr_bitmap_to_bytes(memory, bytes, n);
    sf_md5_buffer(bytes, n, bytes + n);
    error = zr_array_file_write(bitmap->data, iostat, run, 1, bytes);
    zr_mem_aligned_free(bytes);
    // The count changes only once the run is written, so a failed write leaves the count as it
    // was.
    if (error == nullptr)
        *count_at(bitmap, run) = zr_bitmap_count(memory);
    return error;
}

// A run as it looks before anyone has written it: all bits set or all clear, by the bitmap's fill.
// The caller destroys it.
zr_memory_bitmap_t *filled(const zr_disk_bitmap_t *bitmap) {
    zr_memory_bitmap_t *memory = zr_bitmap_create(bitmap->run_bytes * 8);
    if (bitmap->fill != 0)
        zr_bitmap_set_all(memory);
    return memory;
}

// Grows the data file so that a run can be read or written, filling new runs with the fill bits.
// *grown reports the bytes added for the runs written here, and remains valid if a later one
// fails.
zr_errstack_t *extend(zr_disk_bitmap_t *bitmap, uint64_t run, bool include, iostat_t *iostat,
                      uint64_t *grown) {
    *grown = 0;
    uint64_t allocated = zr_array_file_get_allocated_block_count(bitmap->data);
    uint64_t have = zr_array_file_get_block_count(bitmap->data);
    zr_errstack_t *error = nullptr;
    // With 4 blocks allocated and run 6 wanted, 6 - 4 + 1 = 3 more are allocated.
    if (run >= allocated) {
        bitmap->synced = 0;
        error = zr_array_file_change_allocation(bitmap->data, iostat,
                                                static_cast<int64_t>(run - allocated + 1), 1);
    }
    // A read needs the run itself to exist, while a write is about to supply it. With 4 runs
    // present and run 6 wanted, a read fills runs 4, 5 and 6, and a write only 4 and 5.
    uint64_t end = include ? run + 1 : run;
    if (error == nullptr && have < end) {
        zr_memory_bitmap_t *memory = filled(bitmap);
        for (uint64_t r = have; r < end && error == nullptr; ++r) {
            error = write_run(bitmap, memory, r, iostat);
            // A new run costs its bytes, its digest and 8 bytes for its count: 4080 + 16 + 8 =
            // 4104.
            if (error == nullptr)
                *grown += uint64_t(bitmap->run_bytes) + DIGEST + 8;
        }
        zr_bitmap_destroy(memory);
    }
    return error;
}

// Writes all counts and their digest from the start of the counts file. It does not sync, and
// leaves both state flags to sync_both.
zr_errstack_t *write_counts(zr_disk_bitmap_t *bitmap) {
    if (bitmap->counts_file == nullptr) {
        ZR_ASSERT_FAIL("Counts file not open.");
        return fail("Counts file not open.");
    }
    uint32_t n = zr_array_count(bitmap->counts);
    std::vector<uint8_t> bytes(uint64_t(n) * 8 + DIGEST);
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t v = *static_cast<uint64_t *>(zr_array_get(bitmap->counts, i));
        // The byte order is fixed, lowest byte first, whatever the machine: a count of 258 is
        // stored as 2, 1 and six zeros. read_counts reverses this.
        for (int k = 0; k < 8; ++k)
            bytes[uint64_t(i) * 8 + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    sf_md5_buffer(bytes.data(), n * 8, bytes.data() + uint64_t(n) * 8);
    zr_errstack_t *error = file_seek(bitmap->counts_file, 0, 0);
    int64_t written = 0;
    if (error == nullptr)
        error = file_write(bitmap->counts_file, bytes.data(), static_cast<uint32_t>(bytes.size()),
                           &written);
    uint64_t length = 0;
    if (error == nullptr)
        error = file_get_length(bitmap->counts_file, &length);
    // A longer file from before would keep a tail, and read_counts takes only the exact length.
    // Going from 10 counts to 7 means from 96 bytes to 72, so 24 are removed.
    if (error == nullptr && length > bytes.size())
        error = file_reduce(bitmap->counts_file, length - bytes.size());
    return error;
}

// The runs first, then the counts that describe them. Nothing to do when neither file changed
// since the last sync that succeeded; a failed one leaves the next to do it all again.
zr_errstack_t *sync_both(zr_disk_bitmap_t *bitmap) {
    if (bitmap->synced != 0)
        return nullptr;
    // The runs have to be on disk before the counts: in the other order, a crash between the two
    // could leave valid counts for runs that were not stored.
    zr_errstack_t *error = zr_array_file_sync(bitmap->data);
    if (error == nullptr)
        error = write_counts(bitmap);
    if (error == nullptr)
        error = file_sync(bitmap->counts_file);
    if (error == nullptr) {
        // Both flags are set only when all three steps succeeded. From here on, the next run write
        // has to empty the counts file again.
        bitmap->counts_current = 1;
        bitmap->synced = 1;
    }
    return error;
}

// Counts the bits of all runs by reading them. The counts are not stored here:
// zr_disk_bitmap_read_run records each one as it goes, and also repairs damaged runs on the way.
zr_errstack_t *rebuild_counts(zr_disk_bitmap_t *bitmap, iostat_t *iostat, zr_log_t *log) {
    if (zr_array_count(bitmap->counts) != 0)
        ZR_ASSERT_FAIL("Counts array not empty.");
    uint64_t runs = zr_array_file_get_block_count(bitmap->data);
    // The counts array is indexed with 32 bits, so more runs than that cannot be counted.
    if (runs >= UINT32_MAX)
        return fail("Too many runs in disk bitmap %s.", data_name(bitmap));
    zr_progress_t *progress = zr_progress_create(log, "Rebuilding bitmap count", runs, nullptr);
    zr_progress_begin(progress);
    zr_memory_bitmap_t *memory = zr_bitmap_create(bitmap->run_bytes * 8);
    zr_errstack_t *error = nullptr;
    for (uint64_t r = 0; r < runs && error == nullptr; ++r) {
        uint64_t grown = 0;
        error = zr_disk_bitmap_read_run(bitmap, memory, r, iostat, log, &grown);
        // The loop stays below the present number of runs, so no read should have to extend the
        // file.
        if (error == nullptr && grown != 0)
            ZR_ASSERT_FAIL("Disk bitmap should not grow.");
        zr_progress_update(progress, r + 1);
    }
    zr_bitmap_destroy(memory);
    zr_progress_end(progress, error);
    zr_progress_destroy(progress);
    // Half a set of counts must not pass for a whole one, so a failed rebuild leaves the array
    // empty.
    if (error != nullptr)
        zr_array_clear(bitmap->counts);
    return error;
}

// Loads the counts, or rebuilds and stores them if the file is unreadable, damaged or just made.
// With fresh set, the rebuild is expected and no damage is reported.
zr_errstack_t *read_counts(zr_disk_bitmap_t *bitmap, bool fresh, iostat_t *iostat, zr_log_t *log) {
    if (bitmap->counts_file == nullptr) {
        ZR_ASSERT_FAIL("Counts file not open.");
        return fail("Counts file not open.");
    }
    const std::string name = counts_path(zr_rope_text(&bitmap->name));
    uint64_t length = 0;
    zr_errstack_t *reading = file_get_length(bitmap->counts_file, &length);
    uint64_t runs = zr_array_file_get_block_count(bitmap->data);
    bool valid = false;
    std::vector<uint8_t> bytes;
    // A length no counts file can have is damage like any other, not a reason to stop.
    if (reading == nullptr && length < UINT32_MAX && length >= DIGEST && length % 8 == 0 &&
        (length - DIGEST) / 8 == runs) {
        // The length has matched the runs exactly: 5 runs need 5 * 8 + 16 = 56 bytes. A counts
        // file emptied by counts_go_stale does not get here, so a bitmap that was not synced after
        // its last write is recounted.
        bytes.resize(length);
        uint32_t got = 0;
        reading = file_seek(bitmap->counts_file, 0, 0);
        if (reading == nullptr)
            reading =
                file_read(bitmap->counts_file, bytes.data(), static_cast<uint32_t>(length), &got);
        uint8_t digest[DIGEST];
        if (reading == nullptr && got == length) {
            sf_md5_buffer(bytes.data(), static_cast<uint32_t>(length - DIGEST), digest);
            // The digest covers the counts alone and stands behind them. A short read leaves valid
            // at false.
            valid = memcmp(digest, bytes.data() + length - DIGEST, DIGEST) == 0;
        }
    }
    if (valid && !fresh) {
        for (uint64_t i = 0; i < runs; ++i) {
            uint64_t v = 0;
            // Starts with the highest byte and shifts upwards, the reverse of the order in
            // write_counts.
            for (int k = 7; k >= 0; --k)
                v = (v << 8) | bytes[i * 8 + k];
            zr_array_append(bitmap->counts, &v);
        }
        // Counts pass their digest only once written after the runs they count were synced, and
        // any later run write empties them first: both files are as durable as they need be.
        bitmap->counts_current = 1;
        bitmap->synced = 1;
        return nullptr;
    }
    // Holds the reason why the file was not accepted. It is returned only if the rebuild or its
    // sync fails as well.
    zr_errstack_t *error = nullptr;
    if (reading != nullptr) {
        zr_storage_log(log, ZR_LOG_WARNING, "Bitmap counts file \"%s\" access error: %s.",
                       name.c_str(), zr_errstack_get_text(reading, 3));
        // Ownership of the error moves here, after the warning has taken its text from it.
        error = reading;
    } else if (!fresh) {
        error = fail("Bitmap counts file \"%s\" corrupt.", name.c_str());
        zr_storage_log(log, ZR_LOG_WARNING, "Bitmap counts file \"%s\" corrupt.", name.c_str());
    }
    zr_errstack_t *again = rebuild_counts(bitmap, iostat, log);
    // Stores the new counts at once, so that the next open can accept them without reading every
    // run.
    if (again == nullptr)
        again = sync_both(bitmap);
    if (again == nullptr) {
        // The damage has been made good, so the reason is dropped and the open goes on.
        if (error != nullptr)
            zr_errstack_destroy(error);
        return nullptr;
    }
    // The original reason comes before the failure of the rebuild, as it is where the trouble
    // began.
    return zr_errstack_keep_first(error, again);
}

// Opens the counts file, making a new one if that fails. Losing the old counts is acceptable
// because they can be derived from the runs; *fresh tells read_counts to do so.
zr_errstack_t *open_counts_file(zr_disk_bitmap_t *bitmap, iostat_t *iostat, zr_log_t *log,
                                bool *fresh) {
    *fresh = false;
    if (bitmap->counts_file != nullptr) {
        ZR_ASSERT_FAIL("Counts file already open.");
        return fail("Counts file already open.");
    }
    const char *name = zr_rope_text(&bitmap->name);
    std::string path = counts_path(name);
    zr_errstack_t *first =
        zr_wrapper_file_open(iostat, nullptr, log, &bitmap->counts_file, path.c_str(), COUNTS_OPEN);
    if (first == nullptr)
        return nullptr;
    zr_errstack_t *second = create_counts_file(name, iostat, log);
    if (second == nullptr)
        second = zr_wrapper_file_open(iostat, nullptr, log, &bitmap->counts_file, path.c_str(),
                                      COUNTS_OPEN);
    // If no new file can be made either, the caller gets the first error with a note added, and
    // the second is dropped.
    if (second != nullptr) {
        zr_errstack_destroy(second);
        zr_errstack_add(first,
                        "Error opening bitmap counts file \"%s\", unable to create new file.",
                        path.c_str());
        return first;
    }
    zr_errstack_destroy(first);
    *fresh = true;
    zr_storage_log(log, ZR_LOG_WARNING,
                   "Error opening bitmap counts file \"%s\", new file created.", path.c_str());
    return nullptr;
}

// Ends a bitmap, whether fully open or given up halfway through the open, and frees it in every
// case. The steps go on after a failure, and the first error is returned.
zr_errstack_t *release(zr_disk_bitmap_t *bitmap, iostat_t *iostat, zr_log_t *log) {
    zr_errstack_t *error = nullptr;
    // A sync needs both files; an open that failed early may have only one of them or neither.
    if (bitmap->data != nullptr && bitmap->counts_file != nullptr)
        error = zr_disk_bitmap_sync(bitmap, iostat, log);
    if (bitmap->data != nullptr)
        error = zr_errstack_keep_first(error, zr_array_file_destroy(bitmap->data, iostat, log));
    if (bitmap->counts_file != nullptr)
        error = zr_errstack_keep_first(
            error, zr_wrapper_file_truncate(iostat, nullptr, log, bitmap->counts_file,
                                            uint64_t(zr_array_count(bitmap->counts)) * 8 + DIGEST));
    zr_array_destroy(bitmap->counts);
    zr_array_destroy(bitmap->repaired);
    zr_rope_finalise(&bitmap->name);
    // The guards are overwritten before the memory is given back, so that zr_disk_bitmap_check can
    // notice a handle used after its close.
    bitmap->head_guard = ZR_DISK_BITMAP_HEAD_DEAD;
    bitmap->tail_guard = ZR_DISK_BITMAP_TAIL_DEAD;
    zr_mem_free(bitmap);
    return error;
}

} // namespace

// Gives the bits that fit into a block of the given byte size beside the 16-byte digest: 4096
// bytes give 32768 - 128 = 32640 bits. Sizes up to 15 are caught first, since the subtraction
// would wrap.
uint32_t zr_disk_bitmap_bits_per_run(uint32_t size) {
    if (size <= 15)
        return 0;
    uint64_t bits = 8ull * size - 128;
    // The result is capped at 32 bits; the product is made in 64 bits so that the comparison sees
    // the true value.
    return bits > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bits);
}

// Stops at the first thing found wrong, so the fields are not looked at through a null pointer.
// Checks stronger than the guards also go through the counts array, which is why the frequent
// calls ask for the guards alone.
void zr_disk_bitmap_check(const zr_disk_bitmap_t *bitmap, uint32_t strength) {
    if (bitmap == nullptr)
        ZR_ASSERT_FAIL("Disk bitmap is NULL.");
    else if (bitmap->head_guard != ZR_DISK_BITMAP_HEAD)
        ZR_ASSERT_FAIL("MAG1.");
    else if (bitmap->tail_guard != ZR_DISK_BITMAP_TAIL)
        ZR_ASSERT_FAIL("MAG2.");
    else if (strength != ZR_CHECK_GUARDS)
        zr_array_check(bitmap->counts, strength);
}

// Creates both files on disk without opening the bitmap. *bytes stays 0 unless both were made.
zr_errstack_t *zr_disk_bitmap_create(const char *name, iostat_t *iostat, zr_log_t *log,
                                     uint64_t *bytes) {
    *bytes = 0;
    if (zr_errstack_t *error = name_fits(name))
        return error;
    zr_errstack_t *error = zr_array_file_create_file(iostat, data_path(name).c_str(), 1, 0);
    if (error == nullptr)
        error = create_counts_file(name, iostat, log);
    // A new bitmap holds no runs, so its whole size is the digest in the counts file.
    if (error == nullptr)
        *bytes = DIGEST;
    return error;
}

// Removes both files. A missing one is no error, and a failure with the first does not keep the
// second from being deleted.
zr_errstack_t *zr_disk_bitmap_delete(const char *name) {
    if (zr_errstack_t *error = name_fits(name))
        return error;
    zr_errstack_t *error = nullptr;
    for (const std::string &path : {data_path(name), counts_path(name)}) {
        uint32_t exists = 0;
        zr_errstack_t *step = file_exists(path.c_str(), &exists);
        if (step == nullptr && exists != 0)
            step = zr_wrapper_file_delete(nullptr, nullptr, nullptr, path.c_str(),
                                          static_cast<uint32_t>(path.size()), ZR_FT_FILE);
        error = zr_errstack_keep_first(error, step);
    }
    return error;
}

// The data file alone decides, in keeping with zr_disk_bitmap_open, which can make a lost counts
// file anew.
zr_errstack_t *zr_disk_bitmap_file_exists(const char *name, iostat_t *iostat, zr_log_t *log,
                                          uint32_t *exists) {
    *exists = 0;
    if (zr_errstack_t *error = name_fits(name))
        return error;
    return zr_wrapper_file_exists(iostat, nullptr, log, data_path(name).c_str(), exists);
}

// Adds up the sizes on disk without opening the bitmap; a missing file counts as 0.
zr_errstack_t *zr_disk_bitmap_get_file_size(const char *name, iostat_t *iostat, zr_log_t *log,
                                            uint64_t *size) {
    *size = 0;
    if (zr_errstack_t *error = name_fits(name))
        return error;
    for (const std::string &path : {data_path(name), counts_path(name)}) {
        uint32_t exists = 0;
        uint64_t n = 0;
        zr_errstack_t *error = zr_wrapper_file_exists(iostat, nullptr, log, path.c_str(), &exists);
        if (error == nullptr && exists != 0)
            error = zr_wrapper_file_get_size(iostat, nullptr, log, path.c_str(), &n);
        // A partial sum is not handed out: on an error the size goes back to 0.
        if (error != nullptr) {
            *size = 0;
            return error;
        }
        *size += n;
    }
    return nullptr;
}

// Renames the data file and then the counts file. If the second step fails, the first is not
// undone, and *done is already 1.
zr_errstack_t *zr_disk_bitmap_rename(const char *old_name, const char *new_name, iostat_t *iostat,
                                     zr_log_t *log, uint32_t required, uint32_t *done) {
    *done = 0;
    zr_errstack_t *error = name_fits(old_name);
    if (error == nullptr)
        error = name_fits(new_name);
    uint32_t have[4] = {};
    const std::string paths[4] = {data_path(old_name), counts_path(old_name), data_path(new_name),
                                  counts_path(new_name)};
    // All four paths are looked at before anything is renamed, so a conflict is found while both
    // files are still in place.
    for (int i = 0; i < 4 && error == nullptr; ++i)
        error = zr_wrapper_file_exists(iostat, nullptr, log, paths[i].c_str(), &have[i]);
    if (error != nullptr)
        return error;
    // Each file may stand under either name, which lets a rename that broke off between the two
    // steps be repeated: with the data already under the new name and the counts under the old,
    // only the counts are renamed.
    if (required != 0 && ((have[0] == 0 && have[2] == 0) || (have[1] == 0 && have[3] == 0)))
        return fail("No disk bitmap named [%s] or [%s] exists.", old_name, new_name);
    // A file present under both names would be overwritten or leave two candidates, so this is
    // refused even when required is 0.
    if ((have[0] != 0 && have[2] != 0) || (have[1] != 0 && have[3] != 0))
        return fail("Disk bitmaps [%s] and [%s] both exist.", old_name, new_name);
    if (have[0] != 0) {
        error = zr_wrapper_file_rename(iostat, nullptr, log, paths[0].c_str(), paths[2].c_str(),
                                       ZR_FT_FILE);
        if (error != nullptr) {
            zr_errstack_add(error, "Error renaming disk bitmap data [%s] to [%s].", old_name,
                            new_name);
            return error;
        }
        *done = 1;
    }
    if (have[1] != 0) {
        error = zr_wrapper_file_rename(iostat, nullptr, log, paths[1].c_str(), paths[3].c_str(),
                                       ZR_FT_FILE);
        if (error != nullptr) {
            zr_errstack_add(error, "Error renaming disk bitmap counts [%s] to [%s].", old_name,
                            new_name);
            return error;
        }
        *done = 1;
    }
    return nullptr;
}

// Opens a bitmap, creating its files if the data file is missing. On success the caller owns *out
// and ends it with zr_disk_bitmap_close; on failure *out stays null and everything opened so far
// is released.
zr_errstack_t *zr_disk_bitmap_open(const char *name, uint64_t run_bits, uint32_t fill,
                                   uint32_t direct, iostat_t *iostat, zr_log_t *log,
                                   zr_disk_bitmap_t **out, uint32_t *created, uint32_t *trimmed,
                                   uint64_t *bytes) {
    *out = nullptr;
    *created = 0;
    *trimmed = 0;
    *bytes = 0;
    if (run_bits % 8 != 0) {
        ZR_ASSERT_FAIL("run_length not byte aligned.");
        return fail("run_length not byte aligned.");
    }
    // A run and its digest form one block of the data file, whose size is a 32-bit number.
    if (run_bits / 8 + DIGEST > UINT32_MAX || run_bits == 0) {
        ZR_ASSERT_FAIL("run_length too large.");
        return fail("run_length too large.");
    }
    if (zr_errstack_t *error = name_fits(name))
        return error;
    uint32_t n = static_cast<uint32_t>(run_bits / 8);
    auto *bitmap = static_cast<zr_disk_bitmap_t *>(zr_mem_alloc(sizeof(zr_disk_bitmap_t)));
    // Zeroing matters for more than tidiness: release tells from the null file pointers how far
    // the open came, and synced at 0 makes the first sync write the counts.
    memset(static_cast<void *>(bitmap), 0, sizeof *bitmap);
    bitmap->head_guard = ZR_DISK_BITMAP_HEAD;
    bitmap->tail_guard = ZR_DISK_BITMAP_TAIL;
    bitmap->run_bytes = n;
    bitmap->fill = fill;
    // Both arrays and the name are made before the first step that can fail, since release
    // destroys them without asking.
    bitmap->counts = zr_array_create(sizeof(uint64_t));
    bitmap->repaired = zr_array_create(sizeof(uint64_t));
    zr_rope_initialise(&bitmap->name, name);

    std::string data = data_path(name);
    uint32_t exists = 0;
    zr_errstack_t *error = file_exists(data.c_str(), &exists);
    if (error == nullptr && exists == 0) {
        uint64_t made = 0;
        error = zr_disk_bitmap_create(name, iostat, log, &made);
        if (error != nullptr) {
            zr_storage_log(log, ZR_LOG_DEBUG, "Unable to create new disk bitmap file: %s",
                           zr_errstack_get_text(error, 3));
            // The error from the creation goes only to the log; the caller is told that the file
            // does not exist.
            zr_errstack_destroy(error);
            error = fail("File %s does not exist.", data.c_str());
        } else {
            *created = 1;
            *bytes = made;
        }
    }
    uint32_t block = n + DIGEST;
    // Direct transfers are a wish: they are used only if the block, run and digest together, has a
    // suitable size.
    if (error == nullptr)
        error = zr_array_file_create(data.c_str(), block,
                                     direct != 0 && zr_array_file_direct_aligned(block), 1, iostat,
                                     &bitmap->data);
    uint64_t cut = 0;
    // A partial block at the end is cut off before the counts are read, because read_counts
    // compares their number with the number of whole runs.
    if (error == nullptr)
        error = zr_array_file_trim_partial_block(bitmap->data, iostat, trimmed, &cut);
    bool fresh = false;
    if (error == nullptr)
        error = open_counts_file(bitmap, iostat, log, &fresh);
    if (error == nullptr)
        error = read_counts(bitmap, fresh, iostat, log);
    // A cut at the open is not yet on disk.
    if (*trimmed != 0)
        bitmap->synced = 0;
    if (error != nullptr) {
        // The error that stopped the open is the one returned; a further one from the clean-up is
        // dropped.
        zr_errstack_t *dropped = release(bitmap, iostat, log);
        if (dropped != nullptr)
            zr_errstack_destroy(dropped);
        return error;
    }
    zr_disk_bitmap_check(bitmap, ZR_CHECK_NORMAL);
    *out = bitmap;
    return nullptr;
}

// Syncs and closes the bitmap. The handle is gone afterwards even if an error is returned, so the
// call cannot be repeated.
zr_errstack_t *zr_disk_bitmap_close(zr_disk_bitmap_t *bitmap, iostat_t *iostat, zr_log_t *log) {
    zr_disk_bitmap_check(bitmap, ZR_CHECK_NORMAL);
    return release(bitmap, iostat, log);
}

// Reads one run into the caller's bitmap. A run past the end is not an error: the file is extended
// with fill runs up to and including it, so this call can write, and *bytes_grown tells by how
// much.
zr_errstack_t *zr_disk_bitmap_read_run(zr_disk_bitmap_t *bitmap, zr_memory_bitmap_t *memory,
                                       uint64_t run, iostat_t *iostat, zr_log_t *log,
                                       uint64_t *bytes_grown) {
    zr_disk_bitmap_check(bitmap, ZR_CHECK_GUARDS);
    *bytes_grown = 0;
    if (zr_errstack_t *misuse = run_sized(bitmap, memory))
        return misuse;
    zr_errstack_t *error = extend(bitmap, run, true, iostat, bytes_grown);
    if (error != nullptr)
        return error;
    uint32_t n = bitmap->run_bytes;
    auto *bytes = static_cast<uint8_t *>(zr_mem_aligned_alloc(n + DIGEST, 512));
    // Asks for a short read to be tolerated, so that a run cut off on disk reaches the repair
    // below instead of coming back as an error.
    uint32_t flag = 1;
    error = zr_array_file_read(bitmap->data, iostat, run, 1, &flag, bytes);
    if (error == nullptr) {
        if (flag == 0 && sf_md5_verify(bytes, n, bytes + n)) {
            zr_bitmap_from_bytes(memory, bytes, n);
        } else {
            // A damaged run comes back as the fill bits, the caller's safe value; the owner can
            // ask which runs were repaired and rebuild them.
            const char *what = flag != 0 ? "Short read" : "Checksum mismatch";
            if (bitmap->fill != 0)
                zr_bitmap_set_all(memory);
            else
                zr_bitmap_clear_all(memory);
            // The fill bits are written back with a new digest, so the next read finds a valid
            // run.
            zr_errstack_t *rewrite = write_run(bitmap, memory, run, iostat);
            // If the repair cannot be stored, the caller gets an error that names the damage, and
            // the run is not listed as repaired.
            if (rewrite != nullptr) {
                zr_errstack_destroy(rewrite);
                error = fail("%s \"%s\", run %" PRIu64 ".", what, data_name(bitmap), run);
            } else {
                zr_storage_log(log, ZR_LOG_WARNING, "%s \"%s\", run %" PRIu64 " repaired.", what,
                               data_name(bitmap), run);
                zr_array_append(bitmap->repaired, &run);
            }
        }
    }
    zr_mem_aligned_free(bytes);
    // Keeps the count in step with what was read; rebuild_counts depends on this line for its
    // result.
    if (error == nullptr)
        *count_at(bitmap, run) = zr_bitmap_count(memory);
    return error;
}

// Writes one run, first filling any runs missing before it with the fill bits.
zr_errstack_t *zr_disk_bitmap_write(zr_disk_bitmap_t *bitmap, const zr_memory_bitmap_t *memory,
                                    uint64_t run, iostat_t *iostat, uint64_t *bytes_grown) {
    zr_disk_bitmap_check(bitmap, ZR_CHECK_GUARDS);
    zr_errstack_t *error = extend(bitmap, run, false, iostat, bytes_grown);
    if (error == nullptr)
        error = write_run(bitmap, memory, run, iostat);
    return error;
}

// Drops all runs from the given number on. It can only shorten: a number at or above the
// allocation changes nothing.
zr_errstack_t *zr_disk_bitmap_truncate(zr_disk_bitmap_t *bitmap, uint64_t runs, iostat_t *iostat) {
    zr_disk_bitmap_check(bitmap, ZR_CHECK_GUARDS);
    uint64_t allocated = zr_array_file_get_allocated_block_count(bitmap->data);
    if (runs >= allocated)
        return nullptr;
    bitmap->synced = 0;
    // As in write_run, the stored counts are emptied before the runs they describe change.
    zr_errstack_t *error = counts_go_stale(bitmap);
    // The change is a signed number of blocks: keeping 3 runs of 10 allocated blocks passes 3 - 10
    // = -7. Both values are converted first, as an unsigned difference would wrap.
    if (error == nullptr)
        error = zr_array_file_change_allocation(
            bitmap->data, iostat, static_cast<int64_t>(runs) - static_cast<int64_t>(allocated), 1);
    // The counts go with the runs they count.
    if (error == nullptr && zr_array_count(bitmap->counts) > runs)
        zr_array_set_count(bitmap->counts, static_cast<uint32_t>(runs));
    return error;
}

// Does the same work as zr_disk_bitmap_sync: the runs and the counts are on disk when it succeeds.
zr_errstack_t *zr_disk_bitmap_flush(zr_disk_bitmap_t *bitmap, iostat_t *iostat, zr_log_t *log) {
    zr_disk_bitmap_check(bitmap, ZR_CHECK_GUARDS);
    return sync_both(bitmap);
}

zr_errstack_t *zr_disk_bitmap_sync(zr_disk_bitmap_t *bitmap, iostat_t *iostat, zr_log_t *log) {
    zr_disk_bitmap_check(bitmap, ZR_CHECK_GUARDS);
    return sync_both(bitmap);
}

// Taken from the data file, so it includes runs that extend has filled.
uint64_t zr_disk_bitmap_get_run_count(const zr_disk_bitmap_t *bitmap) {
    zr_disk_bitmap_check(bitmap, ZR_CHECK_GUARDS);
    return zr_array_file_get_block_count(bitmap->data);
}

uint64_t zr_disk_bitmap_get_run_bits(const zr_disk_bitmap_t *bitmap) {
    zr_disk_bitmap_check(bitmap, ZR_CHECK_GUARDS);
    return uint64_t(bitmap->run_bytes) * 8;
}

// Answers from the counts in memory without touching the disk. A run that has no count yet gives
// 0, whatever the fill, and the bitmap is not extended.
uint64_t zr_disk_bitmap_get_run_bit_count(const zr_disk_bitmap_t *bitmap, uint64_t run) {
    zr_disk_bitmap_check(bitmap, ZR_CHECK_GUARDS);
    return run < zr_array_count(bitmap->counts)
               ? *static_cast<uint64_t *>(zr_array_get(bitmap->counts, static_cast<uint32_t>(run)))
               : 0;
}

// The counts part is reckoned from the array in memory, so it is included even while the counts
// file on disk is emptied.
uint64_t zr_disk_bitmap_get_size(const zr_disk_bitmap_t *bitmap) {
    zr_disk_bitmap_check(bitmap, ZR_CHECK_GUARDS);
    return zr_array_file_get_length(bitmap->data) + 8 * uint64_t(zr_array_count(bitmap->counts)) +
           DIGEST;
}

// The array belongs to the bitmap and is destroyed at its close, so the caller must be done with
// it by then. It covers repairs since the open, including those made while rebuilding the counts.
const zr_array_t *zr_disk_bitmap_get_repaired_runs(const zr_disk_bitmap_t *bitmap) {
    zr_disk_bitmap_check(bitmap, ZR_CHECK_GUARDS);
    return bitmap->repaired;
}
