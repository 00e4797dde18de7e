// Disk arrays: names, open with the repair of the layout, the counts under the growth mutex,
// truncation and sync. Block transfers are in zr_disk_array_io.cpp.
#include "utility/storage/zr_disk_array.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_wrapper.h"
#include "utility/storage/zr_disk_array_int.h"

#include <cinttypes>
#include <cstring>

namespace {

// Existence checks and the directory delete take this form with the trailing slash; creating and
// renaming the directory use the bare name.
std::string directory_of(const char *name) {
    return std::string(name) + "/";
}

// Gives 0 for an array without files. After a truncation the files can differ in allocation, so
// the largest is the base from which da_ensure_allocation levels them.
uint64_t max_alloc_blocks(const zr_disk_array_t *array) {
    uint64_t m = 0;
    for (uint32_t i = 0; i < zr_array_count(array->files); ++i) {
        uint64_t a = zr_array_file_get_allocated_block_count(zr_disk_array_get_file(array, i));
        m = a > m ? a : m;
    }
    return m;
}

// Fills file blocks from the file's block count up to the target: with keep the partial last
// block keeps its bytes, every other block is zeros.
zr_errstack_t *pad_file(zr_disk_array_t *array, zr_array_file_t *file, iostat_t *iostat,
                        uint64_t target, bool keep) {
    uint32_t b = array->block_size;
    // Counts whole blocks, so a partial last block sits at index c, just past them. That makes c
    // both the first block to write and the one whose bytes keep may preserve.
    uint64_t c = zr_array_file_get_block_count(file);
    auto *bytes = static_cast<uint8_t *>(zr_mem_aligned_alloc(b, 512));
    memset(bytes, 0, b);
    zr_errstack_t *error = nullptr;
    // Space is added before the first write, so that every block up to the target is allocated
    // when the loop below reaches it.
    if (target > zr_array_file_get_allocated_block_count(file))
        error = zr_array_file_change_allocation(
            file, iostat,
            static_cast<int64_t>(target - zr_array_file_get_allocated_block_count(file)), 1);
    // The partial block lies inside the file, which does not reach the block's end: the whole
    // block is read, as direct I/O takes only whole blocks, and the short read ends in zeros.
    if (error == nullptr && keep && zr_array_file_get_length(file) > c * b) {
        uint32_t flag = 1;
        error = zr_array_file_read_partial(file, iostat, c, 0, &flag, bytes, b);
    }
    // The first pass writes whatever the read left in the buffer, which is the kept bytes or
    // zeros. Clearing the buffer after that write makes every later block zeros. A failed read
    // skips the loop, so the partial block is not overwritten by an incomplete copy. With target
    // equal to c nothing is written.
    for (uint64_t k = c; error == nullptr && k < target; ++k) {
        error = zr_array_file_write(file, iostat, k, 1, bytes);
        memset(bytes, 0, b);
    }
    zr_mem_aligned_free(bytes);
    return error;
}

struct scanned_t {
    uint64_t blocks; // counting a partial last block
    // Set when the file's length was not a whole number of blocks. The second pass of recover
    // needs it to cut that last block off or fill it up.
    bool partial;
};

// Recovery: every file is brought to what the layout gives for the blocks the files hold, the
// last-run file deciding; no nonzero block is ever dropped.
zr_errstack_t *recover(zr_disk_array_t *array, iostat_t *iostat, uint32_t *changed) {
    uint32_t files = zr_array_count(array->files);
    uint64_t r = array->run_length;
    std::vector<scanned_t> scan(files);
    // The first loop finds the file that holds the last run (last), the number of runs in it
    // (largest) and its used blocks (used). The second loop sizes every file from these three, so
    // it can start only when all files have been scanned.
    uint32_t last = 0;
    uint64_t largest = 0, used = 0;
    for (uint32_t i = 0; i < files; ++i) {
        zr_array_file_t *file = zr_disk_array_get_file(array, i);
        uint64_t c = 0;
        uint32_t complete = 0;
        zr_errstack_t *error = zr_array_file_refresh_length(file, &c, &complete);
        // A partial last block is counted as a block, so that data in it is found by the search
        // below. The allocation is first raised by one block where it does not yet cover index c.
        if (error == nullptr && complete == 0) {
            if (zr_array_file_get_allocated_block_count(file) <= c)
                error = zr_array_file_change_allocation(file, iostat, 1, array->growth_blocks != 0);
            ++c;
        }
        // Stays at this value when the file is empty or the search finds no used block; the file
        // then counts as having no runs.
        uint64_t u = ZR_ARRAY_FILE_NO_BLOCK;
        if (error == nullptr && c > 0)
            error = zr_array_file_find_last_used_block(file, iostat, c - 1, &u);
        if (error != nullptr)
            return error;
        // Rounds up to whole runs, counting a started run as one. With r = 4 and the last used
        // block at 9, (9 + 1 + 3) / 4 gives 3 runs.
        uint64_t runs = u == ZR_ARRAY_FILE_NO_BLOCK ? 0 : (u + 1 + r - 1) / r;
        // On a tie the later file wins, because runs go round the files in index order and the
        // later file holds the later run. If every file is empty, last ends as the final index and
        // largest and used stay 0, so all targets are 0.
        if (runs >= largest) {
            last = i;
            largest = runs;
            if (u != ZR_ARRAY_FILE_NO_BLOCK)
                used = u + 1;
        }
        scan[i] = {c, complete == 0};
    }
    for (uint32_t i = 0; i < files; ++i) {
        zr_array_file_t *file = zr_disk_array_get_file(array, i);
        // Files before the last-run file have all of its runs in full, and files after it have one
        // run fewer. Three files with r = 4 and last used blocks 9, 5 and none give last = 0,
        // largest = 3, used = 10 and targets 10, 8 and 8. No used block is cut: files after last
        // were found with fewer than largest runs, and files before it with at most largest.
        uint64_t target = i < last    ? largest * r
                          : i == last ? used
                                      : (largest > 0 ? largest - 1 : 0) * r;
        uint64_t whole = zr_array_file_get_block_count(file);
        zr_errstack_t *error = nullptr;
        if (whole >= target) {
            // Cuts whole blocks past the target and a partial block at it: all zeros.
            if (whole > target || scan[i].partial)
                error = zr_array_file_truncate(file, iostat, target);
        } else {
            // The partial flag is passed as keep, so bytes already in the unfinished block survive
            // the padding.
            error = pad_file(array, file, iostat, target, scan[i].partial);
            *changed = 1;
        }
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

// Levels all files to one allocation, so that allocated_blocks can be stored as the file count
// times a single share. It runs after recover, which may itself change the allocations.
zr_errstack_t *init_allocation(zr_disk_array_t *array, iostat_t *iostat) {
    zr_mutex_lock(array->growth_mutex);
    uint64_t a = 0;
    for (uint32_t i = 0; i < zr_array_count(array->files); ++i) {
        uint64_t blocks = zr_array_file_get_allocated_block_count(zr_disk_array_get_file(array, i));
        blocks = blocks / array->run_length * array->run_length;
        a = blocks > a ? blocks : a;
    }
    zr_errstack_t *error = nullptr;
    for (uint32_t i = 0; i < zr_array_count(array->files) && error == nullptr; ++i)
        error = zr_array_file_set_allocation(zr_disk_array_get_file(array, i), iostat, a);
    if (error == nullptr)
        array->allocated_blocks = uint64_t(array->file_count) * a;
    zr_mutex_unlock(array->growth_mutex);
    return error;
}

// Files are appended in index order, so zr_disk_array_get_file(array, i) is the file whose path
// was built from i. On an error the files opened so far stay in the array, and the caller's
// destroy releases them.
zr_errstack_t *open_files(zr_disk_array_t *array, iostat_t *iostat, uint32_t *changed) {
    const char *name = zr_rope_text(&array->name);
    const char *suffix = zr_rope_text(&array->suffix);
    for (uint32_t i = 0; i < array->file_count; ++i) {
        zr_rope_t *path = zr_disk_array_file_path(name, suffix, array->file_count, i);
        zr_array_file_t *file =
            zr_array_file_new(zr_rope_text(path), array->block_size, array->direct);
        uint32_t exists = 0;
        zr_errstack_t *error = zr_array_file_exists(file, iostat, &exists);
        if (error == nullptr && exists == 0) {
            error = zr_array_file_create_file(iostat, zr_rope_text(path), array->block_size, 0);
            *changed = 1;
        }
        if (error == nullptr)
            error = zr_array_file_open(file, iostat, array->direct);
        zr_rope_destroy(path);
        // The failed file is not in array->files yet, so destroy would miss it and it is released
        // here. An error from that release is discarded, so that the caller gets the one that
        // stopped the opening.
        if (error != nullptr) {
            zr_errstack_t *dropped = zr_array_file_destroy(file, iostat, nullptr);
            if (dropped != nullptr)
                zr_errstack_destroy(dropped);
            return error;
        }
        zr_array_append(array->files, &file);
    }
    return nullptr;
}

// Releases a fully opened array as well as one whose opening stopped halfway, which is why the
// queue and the mutex are tested for NULL. A failing file does not stop the rest: the first error
// is kept, and the array is freed in every case.
zr_errstack_t *destroy(zr_disk_array_t *array, iostat_t *iostat, zr_log_t *log) {
    zr_errstack_t *error = nullptr;
    for (uint32_t i = 0; i < zr_array_count(array->files); ++i)
        error = zr_errstack_keep_first(
            error, zr_array_file_destroy(zr_disk_array_get_file(array, i), iostat, log));
    zr_array_destroy(array->files);
    if (array->queue != nullptr)
        zr_array_file_queue_destroy(array->queue);
    if (array->growth_mutex != nullptr)
        zr_mutex_destroy(array->growth_mutex);
    zr_rope_finalise(&array->name);
    zr_rope_finalise(&array->suffix);
    // Overwritten before the memory is freed, so that a check through a stale pointer can fail on
    // the guards.
    array->head_guard = ZR_DISK_ARRAY_HEAD_DEAD;
    array->tail_guard = ZR_DISK_ARRAY_TAIL_DEAD;
    zr_mem_free(array);
    return error;
}

} // namespace

// Takes no lock. Callers hold growth_mutex, so that no file changes length between the first and
// the last one added up.
uint64_t da_count_blocks(const zr_disk_array_t *array) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < zr_array_count(array->files); ++i) {
        zr_array_file_t *file = zr_disk_array_get_file(array, i);
        if (zr_array_file_get_block_size(file) != array->block_size)
            ZR_ASSERT_FAIL("Block size wrong.");
        total += zr_array_file_get_block_count(file);
    }
    return total;
}

// Takes growth_mutex itself, so it is called without holding it.
void da_recount(zr_disk_array_t *array) {
    zr_mutex_lock(array->growth_mutex);
    array->block_count = da_count_blocks(array);
    zr_mutex_unlock(array->growth_mutex);
}

// Grows the files until the given block index is allocated. The test is made under the mutex, so a
// thread that waited for another's growth sees the new total and need not grow again. Three files
// with runs of 4, growth_blocks 16, 8 blocks allocated in each and block 24 requested: need is 9,
// g is 1 and becomes 16, per_file is 24, and the total goes from 24 to 72.
zr_errstack_t *da_ensure_allocation(zr_disk_array_t *array, iostat_t *iostat, uint64_t block) {
    zr_mutex_lock(array->growth_mutex);
    zr_errstack_t *error = nullptr;
    if (block >= array->allocated_blocks) {
        uint64_t m = max_alloc_blocks(array);
        // The share per file that covers blocks 0 to block, rounded up: an index of 24 means 25
        // blocks, which is 9 for each of three files.
        uint64_t need = (block + 1 + array->file_count - 1) / array->file_count;
        int64_t g = static_cast<int64_t>(need) - static_cast<int64_t>(m);
        // Growth smaller than growth_blocks is raised to a full step; a larger growth is used as
        // it is, and 0 stays 0. With growth_blocks 0 the files grow by what is needed, before the
        // rounding to whole runs.
        if (g >= 0 && uint64_t(g) < array->growth_blocks && array->growth_blocks != 0)
            g = static_cast<int64_t>((uint64_t(g) + array->growth_blocks - 1) /
                                     array->growth_blocks * array->growth_blocks);
        // g is negative when the largest file already has more than the needed share. The loop
        // below then just brings the other files up to that size.
        if (g < 0)
            g = 0;
        uint64_t r = array->run_length;
        // Whole runs are needed for the equal share to be enough: blocks are placed by run, so a
        // share ending inside a run would leave some of the first files * per_file blocks without
        // space.
        uint64_t per_file = (m + uint64_t(g) + r - 1) / r * r;
        for (uint32_t i = 0; i < zr_array_count(array->files) && error == nullptr; ++i) {
            zr_array_file_t *file = zr_disk_array_get_file(array, i);
            // Not negative, because per_file starts from the largest allocation; no file shrinks
            // here.
            int64_t delta = static_cast<int64_t>(per_file) -
                            static_cast<int64_t>(zr_array_file_get_allocated_block_count(file));
            error = zr_array_file_change_allocation(file, iostat, delta, array->growth_blocks != 0);
        }
        // After a failure the stored total stays as it was. Files that did grow keep their space,
        // and the next call measures them afresh through max_alloc_blocks.
        if (error == nullptr)
            array->allocated_blocks = uint64_t(array->file_count) * per_file;
    }
    zr_mutex_unlock(array->growth_mutex);
    return error;
}

void zr_disk_array_check(zr_disk_array_t *array, uint32_t strength) {
    if (array == nullptr) {
        ZR_ASSERT_FAIL("NULL.");
        return;
    }
    if (array->head_guard != ZR_DISK_ARRAY_HEAD) {
        ZR_ASSERT_FAIL("MAG1");
        return;
    }
    if (array->tail_guard != ZR_DISK_ARRAY_TAIL) {
        ZR_ASSERT_FAIL("MAG2");
        return;
    }
    // The cheap level ends here and takes no lock, so it can run while the caller holds
    // growth_mutex.
    if (strength == ZR_CHECK_GUARDS)
        return;
    if (array->files == nullptr)
        ZR_ASSERT_FAIL("p_files NULL.");
    else if (zr_array_count(array->files) != 0 &&
             (zr_array_count(array->files) != array->file_count ||
              array->file_count < array->file_limit))
        ZR_ASSERT_FAIL("p_files bad size.");
    if (array->growth_mutex == nullptr)
        ZR_ASSERT_FAIL("Growth mutex is NULL.");
    // The full level locks growth_mutex to compare the files with the stored count, so it must not
    // be requested by a caller that already holds that mutex. A stored count of 0 is not compared.
    if (strength == ZR_CHECK_FULL && array->growth_mutex != nullptr) {
        zr_mutex_lock(array->growth_mutex);
        uint64_t counted = da_count_blocks(array);
        if (array->block_count != 0 && counted != array->block_count)
            ZR_ASSERT_FAIL("Block count wrong. Calculated block count = %" PRIu64
                           ", Stored block count = %" PRIu64 ".\n",
                           counted, array->block_count);
        zr_mutex_unlock(array->growth_mutex);
    }
}

// Runs are dealt to the files in turn. With 3 files and runs of 4, block 25 lies in run 6, so it
// goes to file 6 % 3 = 0; two full rounds of 12 blocks precede it, which gives file block 2 * 4 +
// 25 % 4 = 9. Both files and run_length must be nonzero, as they divide.
void zr_disk_array_locate(uint32_t files, uint64_t run_length, uint64_t block, uint32_t *file,
                          uint64_t *file_block) {
    uint64_t run = block / run_length;
    *file = static_cast<uint32_t>(run % files);
    *file_block = (block / (uint64_t(files) * run_length)) * run_length + block % run_length;
}

// The offset counts from the start of the chosen file, not from the start of the array.
void zr_disk_array_locate_byte(const zr_disk_array_t *array, uint64_t block, uint32_t *file,
                               uint64_t *byte_offset) {
    uint64_t file_block = 0;
    zr_disk_array_locate(array->file_count, array->run_length, block, file, &file_block);
    *byte_offset = file_block * array->block_size;
}

// The inverse view of zr_disk_array_locate: how many of the first total blocks land in one file.
// For 21 blocks in 3 files with runs of 4 there are 5 full runs: files 0 and 1 get two each, 8
// blocks, and file 2 gets one plus the single leftover block, 5. The shares of all files add up to
// total.
uint64_t zr_disk_array_file_block_count(uint32_t files, uint64_t run_length, uint64_t total,
                                        uint32_t file) {
    if (file >= files) {
        ZR_ASSERT_FAIL("Supplied file index exceeds the number of files.");
        return 0;
    }
    uint64_t runs = total / run_length;
    uint64_t count = runs / files * run_length;
    // Files below the remainder have one more full run; the file at the remainder is next in turn
    // and takes the unfinished run, which may be empty.
    if (file < runs % files)
        count += run_length;
    else if (file == runs % files)
        count += total % run_length;
    if (count > total)
        ZR_ASSERT_FAIL("Calculated block count greater than supplied block count.");
    return count;
}

// A single file is the name with the suffix, as in data.dat; several files are numbered inside a
// directory, as in data/0003.dat. The rope is new, and the caller destroys it.
zr_rope_t *zr_disk_array_file_path(const char *name, const char *suffix, uint32_t files,
                                   uint32_t file) {
    if (files == 1)
        return zr_rope_create_printf("%s%s", name, suffix);
    return zr_rope_create_printf("%s/%04u%s", name, file, suffix);
}

zr_errstack_t *zr_disk_array_create(const char *name, const char *suffix, iostat_t *iostat,
                                    uint32_t files, uint64_t blocks_per_run, uint32_t block_size,
                                    uint64_t block_count, uint32_t *created) {
    *created = 0;
    if (files == 0) {
        ZR_ASSERT_FAIL("Not enough files.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Not enough files.");
    }
    zr_errstack_t *error = nullptr;
    // Several files live in a directory of the array's name, which must exist before the files can
    // be created in it. *created reports whether this call made that directory, so it stays 0 for
    // a single file.
    if (files >= 2) {
        std::string directory = name;
        uint32_t exists = 0;
        error = zr_wrapper_directory_exists(iostat, nullptr, nullptr, directory_of(name).c_str(),
                                            &exists);
        if (error == nullptr && exists == 0) {
            error = zr_wrapper_filemisc_create(iostat, nullptr, nullptr, directory.c_str(),
                                               ZR_FT_DIRECTORY);
            *created = error == nullptr ? 1 : 0;
        }
    }
    // Rounded up twice, first to an equal share and then to whole runs: 26 blocks in 3 files give
    // 9, and with runs of 4 that becomes 12. blocks_per_run must not be 0. The loop stops at the
    // first error and leaves the files already created in place.
    uint64_t share = (block_count + files - 1) / files;
    share = (share + blocks_per_run - 1) / blocks_per_run * blocks_per_run;
    for (uint32_t i = 0; i < files && error == nullptr; ++i) {
        zr_rope_t *path = zr_disk_array_file_path(name, suffix, files, i);
        error = zr_array_file_create_file(iostat, zr_rope_text(path), block_size, share);
        zr_rope_destroy(path);
    }
    return error;
}

// Reports 1 only when the directory, if there is one, and all the numbered files are there. The
// search ends at the first that is missing, and *exists then holds that 0.
zr_errstack_t *zr_disk_array_exists(const char *name, const char *suffix, uint32_t files,
                                    iostat_t *iostat, zr_log_t *log, uint32_t *exists) {
    *exists = 0;
    if (files >= 2) {
        zr_errstack_t *error =
            zr_wrapper_directory_exists(iostat, nullptr, log, directory_of(name).c_str(), exists);
        if (error != nullptr || *exists == 0)
            return error;
    }
    for (uint32_t i = 0; i < files; ++i) {
        zr_rope_t *path = zr_disk_array_file_path(name, suffix, files, i);
        zr_errstack_t *error =
            zr_wrapper_file_exists(iostat, nullptr, log, zr_rope_text(path), exists);
        zr_rope_destroy(path);
        if (error != nullptr || *exists == 0)
            return error;
    }
    return nullptr;
}

// An array that is not there is no error: nothing is deleted and the result is the nullptr from
// the existence test.
zr_errstack_t *zr_disk_array_delete(const char *name, const char *suffix, uint32_t files,
                                    iostat_t *iostat, zr_log_t *log) {
    uint32_t exists = 0;
    if (files == 1) {
        zr_rope_t *path = zr_disk_array_file_path(name, suffix, 1, 0);
        zr_errstack_t *error =
            zr_wrapper_file_exists(iostat, nullptr, log, zr_rope_text(path), &exists);
        if (error == nullptr && exists != 0)
            error = zr_wrapper_file_delete(iostat, nullptr, log, zr_rope_text(path),
                                           zr_rope_length(path), ZR_FT_FILE);
        zr_rope_destroy(path);
        return error;
    }
    // The tree delete removes a symbolic link as a link, never what it points to.
    std::string directory = directory_of(name);
    zr_errstack_t *error =
        zr_wrapper_directory_exists(iostat, nullptr, log, directory.c_str(), &exists);
    if (error == nullptr && exists != 0)
        error = zr_wrapper_file_delete(iostat, nullptr, log, directory.c_str(),
                                       static_cast<uint32_t>(directory.size()), ZR_FT_DIRECTORY);
    return error;
}

// Works on names alone, so an open array keeps the name it was opened with.
zr_errstack_t *zr_disk_array_rename(const char *old_name, const char *new_name, const char *suffix,
                                    uint32_t files) {
    if (files == 1) {
        std::string from = std::string(old_name) + suffix, to = std::string(new_name) + suffix;
        return zr_wrapper_file_rename(nullptr, nullptr, nullptr, from.c_str(), to.c_str(),
                                      ZR_FT_FILE);
    }
    // The numbered files do not carry the array's name, so renaming the directory moves them all
    // and the suffix plays no part.
    return zr_wrapper_file_rename(nullptr, nullptr, nullptr, old_name, new_name, ZR_FT_DIRECTORY);
}

// The arguments are checked before anything is allocated, so those returns have nothing to
// release. *changed becomes 1 when a missing directory or file was to be created or when recovery
// had to pad a file. *out is set only after every step has succeeded.
zr_errstack_t *zr_disk_array_open(zr_disk_array_t **out, const char *name, const char *suffix,
                                  uint32_t max_file_count, uint64_t max_file_size,
                                  uint64_t blocks_per_run, uint32_t block_size,
                                  uint32_t growth_blocks, uint32_t direct, iostat_t *iostat,
                                  uint32_t *changed) {
    if (out == nullptr) {
        ZR_ASSERT_FAIL("NULL handle.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "NULL handle.");
    }
    *out = nullptr;
    *changed = 0;
    if (max_file_count > ZR_DISK_ARRAY_MAX_FILES + 1 || max_file_count == 0) {
        ZR_ASSERT_FAIL("Maximum files greater than allowed.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Maximum files greater than allowed.");
    }
    // With one file all runs follow each other in it, so the run length would make no difference
    // to where a block lies.
    if (max_file_count == 1 && blocks_per_run != 1) {
        ZR_ASSERT_FAIL("blocks_per_run can't be set if max_file_count is 1");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                  "blocks_per_run can't be set if max_file_count is 1");
    }
    // Nothing opens an array by file size, and how sync and truncate would cover its files is
    // not settled: refused rather than half done.
    if (max_file_size != 0)
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                  "Disk array %s: a maximum file size is not supported.", name);
    // The range check above lets this one extra value through. Refusing it here leaves counts from
    // 1 to ZR_DISK_ARRAY_MAX_FILES, and max_file_size is already known to be 0.
    if (max_file_count == ZR_DISK_ARRAY_MAX_FILES + 1) {
        ZR_ASSERT_FAIL("max_file_count can't be unlimited if max_file_size is not.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                  "max_file_count can't be unlimited if max_file_size is not.");
    }
    if (blocks_per_run == 0 || block_size == 0) {
        ZR_ASSERT_FAIL("Disk array geometry of zero.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Disk array geometry of zero.");
    }
    auto *array = static_cast<zr_disk_array_t *>(zr_mem_alloc(sizeof(zr_disk_array_t)));
    // The zeros matter to destroy, which takes a NULL queue or growth_mutex to mean that opening
    // never got that far.
    memset(static_cast<void *>(array), 0, sizeof *array);
    array->head_guard = ZR_DISK_ARRAY_HEAD;
    array->tail_guard = ZR_DISK_ARRAY_TAIL;
    array->growth_blocks = growth_blocks;
    array->files = zr_array_create(sizeof(zr_array_file_t *));
    zr_rope_initialise(&array->name, name);
    zr_rope_initialise(&array->suffix, suffix);
    array->file_count = max_file_count;
    array->file_limit = max_file_count;
    array->run_length = blocks_per_run;
    array->block_size = block_size;
    array->direct = direct;
    zr_errstack_t *error = zr_wrapper_mutex_create_format(
        nullptr, nullptr, &array->growth_mutex, "%s (%s)", "Disk Array Growth Mutex", name);
    if (error == nullptr && max_file_count >= 2) {
        uint32_t exists = 0;
        error = zr_wrapper_directory_exists(iostat, nullptr, nullptr, directory_of(name).c_str(),
                                            &exists);
        if (error == nullptr && exists == 0) {
            error = zr_wrapper_filemisc_create(iostat, nullptr, nullptr, name, ZR_FT_DIRECTORY);
            *changed = 1;
        }
    }
    // The order is fixed: recovery needs every file open, and the allocation is levelled after
    // recovery has settled the lengths. Each step is skipped once an error is set.
    if (error == nullptr)
        error = open_files(array, iostat, changed);
    if (error == nullptr)
        error = recover(array, iostat, changed);
    if (error == nullptr)
        error = init_allocation(array, iostat);
    // Recovery has changed file lengths, so the count is taken from the files now. The mutex is
    // NULL if its creation failed, and da_recount would lock it.
    if (array->growth_mutex != nullptr)
        da_recount(array);
    if (error == nullptr && max_file_count >= 2)
        error = zr_array_file_queue_create(nullptr, max_file_count - 1, name, &array->queue);
    // destroy also closes the files opened so far. Its own error comes second, so the caller sees
    // the cause of the failure, and *out stays NULL.
    if (error != nullptr)
        return zr_errstack_keep_first(error, destroy(array, iostat, nullptr));
    zr_disk_array_check(array, ZR_CHECK_FULL);
    *out = array;
    return nullptr;
}

// The array is freed even when an error is returned, so the pointer must not be used again after
// this call. The full check takes growth_mutex, so the caller must not hold it.
zr_errstack_t *zr_disk_array_close(zr_disk_array_t *array, iostat_t *iostat, zr_log_t *log) {
    zr_disk_array_check(array, ZR_CHECK_FULL);
    return destroy(array, iostat, log);
}

// Shrinks the array to block_count blocks and never grows it: a count at or above the allocated
// blocks changes nothing. If the count is below the blocks in use, the files are cut; if it lies
// between those in use and those allocated, only spare allocation is given back and *released
// stays 0.
zr_errstack_t *zr_disk_array_truncate(zr_disk_array_t *array, iostat_t *iostat,
                                      uint64_t block_count, uint64_t *released) {
    zr_disk_array_check(array, ZR_CHECK_GUARDS);
    *released = 0;
    zr_mutex_lock(array->growth_mutex);
    zr_errstack_t *error = nullptr;
    if (block_count < array->allocated_blocks) {
        uint32_t files = zr_array_count(array->files);
        uint64_t freed = 0;
        for (uint32_t i = files; i-- > 0 && error == nullptr;) {
            zr_array_file_t *file = zr_disk_array_get_file(array, i);
            // The layout decides each file's new length. Going from 26 to 21 blocks in 3 files
            // with runs of 4 changes the lengths from 10, 8 and 8 to 8, 8 and 5, which frees 2 + 0
            // + 3 = 5 blocks.
            uint64_t target =
                zr_disk_array_file_block_count(files, array->run_length, block_count, i);
            if (block_count < array->block_count) {
                uint64_t before = zr_array_file_get_block_count(file);
                // The length is read before the cut, since it is gone afterwards. The comparison
                // keeps the unsigned difference from wrapping when the file was already at or
                // below its target.
                error = zr_array_file_truncate(file, iostat, target);
                if (error == nullptr && before > target)
                    freed += before - target;
            } else if (zr_array_file_get_allocated_block_count(file) > target) {
                error = zr_array_file_change_allocation(
                    file, iostat,
                    static_cast<int64_t>(target) -
                        static_cast<int64_t>(zr_array_file_get_allocated_block_count(file)),
                    array->growth_blocks != 0);
            }
        }
        // Added up file by file, because the targets can differ and a product with one share would
        // no longer hold. This also runs after an error, so the stored counts reflect the files
        // that were cut before it.
        uint64_t allocated = 0;
        for (uint32_t i = 0; i < files; ++i)
            allocated += zr_array_file_get_allocated_block_count(zr_disk_array_get_file(array, i));
        array->allocated_blocks = allocated;
        array->block_count -= freed;
        *released = freed;
    }
    zr_mutex_unlock(array->growth_mutex);
    return error;
}

// A failure in one file does not keep the others from being synced; the first error is returned.
zr_errstack_t *zr_disk_array_sync(zr_disk_array_t *array) {
    zr_disk_array_check(array, ZR_CHECK_GUARDS);
    zr_errstack_t *error = nullptr;
    for (uint32_t i = 0; i < zr_array_count(array->files); ++i)
        error = zr_errstack_keep_first(error, zr_array_file_sync(zr_disk_array_get_file(array, i)));
    return error;
}

// The lock gives a settled value, not one in the middle of a truncation, but another thread may
// change the count as soon as this returns.
uint64_t zr_disk_array_get_block_count(zr_disk_array_t *array) {
    zr_disk_array_check(array, ZR_CHECK_GUARDS);
    zr_mutex_lock(array->growth_mutex);
    uint64_t n = array->block_count;
    zr_mutex_unlock(array->growth_mutex);
    return n;
}

uint64_t zr_disk_array_get_allocated_block_count(zr_disk_array_t *array) {
    zr_disk_array_check(array, ZR_CHECK_GUARDS);
    zr_mutex_lock(array->growth_mutex);
    uint64_t n = array->allocated_blocks;
    zr_mutex_unlock(array->growth_mutex);
    return n;
}

// In bytes, from the blocks in use and not from those allocated. It takes growth_mutex through the
// block count.
uint64_t zr_disk_array_get_size(zr_disk_array_t *array) {
    return zr_disk_array_get_block_count(array) * array->block_size;
}

// Needs no lock, because the block size is set during opening and not changed by the functions
// here.
uint32_t zr_disk_array_get_block_size(const zr_disk_array_t *array) {
    return array->block_size;
}

// Points into the array itself, so it is valid until the array is closed and is not the caller's
// to destroy.
const zr_rope_t *zr_disk_array_get_name(const zr_disk_array_t *array) {
    return &array->name;
}

// Counts the files actually opened, which equals file_count once zr_disk_array_open has succeeded.
uint32_t zr_disk_array_get_file_count(const zr_disk_array_t *array) {
    return zr_array_count(array->files);
}

// The array stores pointers, so the element is itself a pointer to be read. The index must be
// below zr_disk_array_get_file_count.
zr_array_file_t *zr_disk_array_get_file(const zr_disk_array_t *array, uint32_t file) {
    return *static_cast<zr_array_file_t **>(zr_array_get(array->files, file));
}

// Pure arithmetic on the layout: the block need not have been written, and no check is made that
// it lies within the array. With 3 files, runs of 4 and blocks of 8192 bytes, block 25 gives the
// name of file 0 and the offset 9 * 8192 = 73728.
zr_rope_t *zr_disk_array_get_block_path(const zr_disk_array_t *array, uint64_t block,
                                        uint64_t *byte_offset) {
    uint32_t file = 0;
    zr_disk_array_locate_byte(array, block, &file, byte_offset);
    return zr_array_file_get_name(zr_disk_array_get_file(array, file));
}
