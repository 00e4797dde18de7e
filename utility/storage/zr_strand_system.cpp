// Strand systems as a whole: the two files, opening and closing, sizes, synchronisation (heap
// first), verification with the index's references, and iterators over the index.
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_locked.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_observe.h"
#include "utility/storage/zr_storage_log.h"
#include "utility/storage/zr_strand_int.h"

#include <cstring>

// Mark a live iterator at both ends; iterator_check compares them in each iterator call before the
// other fields are used.
inline constexpr uint32_t ZR_STRAND_ITERATOR_HEAD = 0xCB010253;
inline constexpr uint32_t ZR_STRAND_ITERATOR_TAIL = 0xC9FACC14;

// A B+ tree iterator tied to its strand system and to the generation at which it was made. It
// holds a plain pointer to the system and is not counted in open_strands, so it has to be
// destroyed before the system is closed.
struct zr_strand_iterator_t {
    uint32_t head_guard;
    zr_strand_system_t *system;
    bplustree_iterator_t *iterator;
    uint32_t generation;
    uint32_t tail_guard;
};

namespace zr_strand_int {

namespace {

// Adds a slash only where one is needed: "db" and "db/" lead to the same path, and an empty
// directory means the bare file name, not the root.
std::string in_directory(const std::string &directory, const std::string &file) {
    if (directory.empty())
        return file;
    return directory.back() == '/' ? directory + file : directory + "/" + file;
}

} // namespace

// Directory "db" and name "x" give "db/x_data.dat". Nothing but the two strings is read, so a
// record that was never opened will do.
std::string data_path(const zr_strand_system_t *s) {
    return in_directory(s->directory, s->name + "_data.dat");
}

// For the same names this gives "db/x_index". The B+ tree functions take it as the name for the
// index's files, so it must be formed alike wherever the index is created, opened, renamed or
// deleted.
std::string index_path(const zr_strand_system_t *s) {
    return in_directory(s->directory, s->name + "_index");
}

// Changes the code in place and returns the same error, so ownership stays with the caller and
// NULL passes through. It expects a heap code; an error already in strand codes should not be put
// through it again.
zr_errstack_t *recode(zr_errstack_t *error, uint32_t bad_address) {
    if (error == nullptr)
        return nullptr;
    // Heap codes without a case of their own fall back to this one, which says only that the data
    // failed.
    uint32_t code = ZR_STRAND_DATA_FAILED;
    switch (zr_errstack_get_code(error)) {
    case ZR_DISK_HEAP1_READ_FAILED:
        code = ZR_STRAND_READ_FAILED;
        break;
    case ZR_DISK_HEAP1_WRITE_FAILED:
        code = ZR_STRAND_WRITE_FAILED;
        break;
    case ZR_DISK_HEAP1_OPEN_FAILED:
        code = ZR_STRAND_CREATE_FAILED;
        break;
    case 152:
        code = ZR_STRAND_CLOSE_FAILED;
        break;
    case ZR_DISK_HEAP1_BAD_ADDRESS:
        // The caller decides what a bad address means. Verification passes
        // ZR_STRAND_CORRUPT_INDEX, because there the address came from an index element; elsewhere
        // it can be the data's own failure.
        code = bad_address;
        break;
    case ZR_DISK_HEAP1_CANCELLED:
        code = ZR_STRAND_CANCELLED;
        break;
    case ZR_DISK_HEAP1_DISK_FULL:
        code = ZR_STRAND_DISK_FULL;
        break;
    case ZR_DISK_HEAP1_NO_RESOURCES:
        code = ZR_STRAND_NO_RESOURCES;
        break;
    default:
        break;
    }
    zr_errstack_set_code(error, code);
    return error;
}

// The message goes through "%s", so a percent sign in it is not taken for a format. The reference
// is added as a second line of the error and tells apart places that share code and message.
zr_errstack_t *reference_error(uint32_t code, const char *message, const char *reference) {
    zr_errstack_t *error = zr_errstack_create(code, "%s", message);
    zr_errstack_add(error, "Internal reference #%s.", reference);
    return error;
}

zr_block_t *block_taking(uint8_t *bytes, uint32_t length) {
    // The empty block is created without a buffer, so nothing would own `bytes` any more; they are
    // freed here. With a length above zero the block takes them over and the caller must not free
    // them.
    if (length == 0) {
        if (bytes != nullptr)
            zr_mem_free(bytes);
        return zr_block_create(nullptr, 0);
    }
    return zr_block_create(bytes, length);
}

} // namespace zr_strand_int

using namespace zr_strand_int;

namespace {

// The paths of a system not open: a record on the stack carrying only its names.
struct names_t {
    // The guards stay zero, so this record is for data_path and index_path only, which do not
    // check it.
    zr_strand_system_t s{};
    names_t(const char *directory, const char *name) {
        s.directory = directory;
        s.name = name;
    }
};

// For errors from file calls, where recode is for heap errors. Disk full and lack of resources
// keep their own codes; the caller's `code` covers the rest.
zr_errstack_t *file_code(zr_errstack_t *error, uint32_t code) {
    if (error == nullptr)
        return nullptr;
    const uint32_t c = zr_errstack_get_code(error);
    zr_errstack_set_code(error, c == 50007   ? ZR_STRAND_DISK_FULL
                                : c == 50010 ? ZR_STRAND_NO_RESOURCES
                                             : code);
    return error;
}

// Returns NULL when the heap is open, so callers can return its result directly whenever it is
// set.
zr_errstack_t *heap_open_test(const zr_strand_system_t *s, const char *reference) {
    if (s->heap != nullptr)
        return nullptr;
    return reference_error(ZR_STRAND_DATA_NOT_OPEN, "Strand system data not open.", reference);
}

// Chained tests, so the guards are read only when the pointer is not NULL.
void iterator_check(const zr_strand_iterator_t *it) {
    if (it == nullptr)
        ZR_ASSERT_FAIL("Iterator is NULL.");
    else if (it->head_guard != ZR_STRAND_ITERATOR_HEAD)
        ZR_ASSERT_FAIL("Iterator MAG1.");
    else if (it->tail_guard != ZR_STRAND_ITERATOR_TAIL)
        ZR_ASSERT_FAIL("Iterator MAG2.");
}

// Compares for equality, and nothing ever updates the iterator's copy, so one raise makes it stale
// for good. An iterator made at generation 3 is refused once a repairer has raised the system to
// 4, and a new one must be created.
zr_errstack_t *iterator_stale(const zr_strand_iterator_t *it, const char *reference) {
    if (it->generation == it->system->generation)
        return nullptr;
    return reference_error(ZR_STRAND_STALE, "Strand iterator is stale.", reference);
}

} // namespace

// The guards are tested the same way for each of the three strengths; the strength itself is only
// checked for being a known value.
void zr_strand_system_check(const zr_strand_system_t *s, uint32_t strength) {
    if (s == nullptr)
        ZR_ASSERT_FAIL("Strand system is NULL.");
    else if (s->head_guard != ZR_STRAND_SYSTEM_HEAD)
        ZR_ASSERT_FAIL("Strand system MAG1.");
    else if (s->tail_guard != ZR_STRAND_SYSTEM_TAIL)
        ZR_ASSERT_FAIL("Strand system MAG2.");
    else if (strength != ZR_CHECK_GUARDS && strength != ZR_CHECK_NORMAL &&
             strength != ZR_CHECK_FULL)
        ZR_ASSERT_FAIL("Invalid check strength requested.");
}

// Creates the index and then, if that worked, the heap. Both are closed files afterwards;
// zr_strand_system_open has to follow. Only the heap's error is recoded, the index's is returned
// as it comes.
zr_errstack_t *zr_strand_system_create(const char *directory, const char *name, uint32_t key_width,
                                       uint32_t user_data_width, uint32_t node_size,
                                       uint32_t block_size, const zr_disk_heap1_config_t *config,
                                       iostat_t *iostat, zr_log_t *log, uint64_t *size) {
    names_t n(directory, name);
    *size = 0;
    uint64_t index_size = 0, heap_size = 0;
    zr_errstack_t *error = bplustree_create(index_path(&n.s).c_str(), node_size, key_width,
                                            user_data_width, iostat, log, &index_size);
    if (error == nullptr)
        error = recode(zr_disk_heap1_create(data_path(&n.s).c_str(), iostat, block_size, config,
                                            log, &heap_size),
                       ZR_STRAND_CREATE_FAILED);
    *size = index_size + heap_size;
    return error;
}

// Opens the heap, then the index, and hands out a system only if both succeeded. A system can lose
// either part later, which is why many calls below test the pointers.
zr_errstack_t *zr_strand_system_open(zr_strand_system_t **out, const char *directory,
                                     const char *name, uint32_t key_width,
                                     uint32_t leaf_cache_entries, uint32_t internal_cache_entries,
                                     const char *description, const zr_disk_heap1_config_t *config,
                                     iostat_t *iostat, zr_log_t *log) {
    *out = nullptr;
    auto *s = new zr_strand_system_t{};
    // Directory, name and description are copied into strings, so the caller's arguments may go
    // away after the call.
    s->directory = directory;
    s->name = name;
    s->description = description == nullptr ? "" : description;
    // Kept in the record because zr_strand_system_open_data opens the heap again with it; without
    // an argument it stays zeroed.
    if (config != nullptr)
        s->config = *config;
    s->iostat = iostat;
    zr_errstack_t *error = recode(zr_disk_heap1_open(&s->heap, (s->description + " heap").c_str(),
                                                     &s->config, iostat, data_path(s).c_str(), log),
                                  ZR_STRAND_DATA_FAILED);
    if (error == nullptr) {
        error =
            bplustree_open(&s->index, iostat, index_path(s).c_str(), key_width, leaf_cache_entries,
                           internal_cache_entries, (s->description + " index").c_str(), log);
        if (error != nullptr) {
            // The index's error is the one to report, so an error from closing the heap again is
            // freed.
            if (zr_errstack_t *e = zr_disk_heap1_close(s->heap, log))
                zr_errstack_destroy(e);
            s->heap = nullptr;
        }
    }
    if (error != nullptr) {
        // Plain delete instead of zr_strand_system_close: the guards are not set yet and both
        // parts are already closed.
        delete s;
        return error;
    }
    // Set last, so a record passes zr_strand_system_check only once it is complete.
    s->head_guard = ZR_STRAND_SYSTEM_HEAD;
    s->tail_guard = ZR_STRAND_SYSTEM_TAIL;
    *out = s;
    return nullptr;
}

// Closes whichever parts are open and frees the record even when an error is returned, so `s` must
// not be used again in either case.
zr_errstack_t *zr_strand_system_close(zr_strand_system_t *s, zr_log_t *log, uint64_t *size) {
    zr_strand_system_check(s, ZR_CHECK_NORMAL);
    // Open strands refer to this system, so they must all be closed first.
    if (s->open_strands != 0)
        ZR_ASSERT_FAIL("Attempting to close strand system with open strands.");
    uint64_t index_size = 0, heap_size = 0;
    zr_errstack_t *error = nullptr;
    if (s->index != nullptr)
        error = bplustree_close(s->index, log, &index_size);
    if (s->heap != nullptr) {
        // Asked for before the close, since the heap handle is gone after it. The index reports
        // its size through its own close.
        heap_size = zr_disk_heap1_get_size(s->heap);
        zr_errstack_t *e = recode(zr_disk_heap1_close(s->heap, log), ZR_STRAND_CLOSE_FAILED);
        // The index's error wins; a second one from the heap is freed so that it does not leak.
        if (error == nullptr)
            error = e;
        else if (e != nullptr)
            zr_errstack_destroy(e);
    }
    if (size != nullptr)
        *size = index_size + heap_size;
    s->head_guard = ZR_STRAND_SYSTEM_HEAD_DEAD;
    s->tail_guard = ZR_STRAND_SYSTEM_TAIL_DEAD;
    delete s;
    return error;
}

// True only if both parts are absent. A system with just one of its two parts left gives false, so
// false does not mean that it can be opened.
bool zr_strand_system_is_absent(const char *directory, const char *name) {
    names_t n(directory, name);
    return bplustree_files_absent(index_path(&n.s).c_str()) &&
           zr_disk_heap1_is_absent(data_path(&n.s).c_str());
}

zr_errstack_t *zr_strand_system_data_exists(const char *directory, const char *name,
                                            iostat_t *iostat, zr_log_t *, uint32_t *exists) {
    names_t n(directory, name);
    *exists = 0;
    (void)iostat;
    return file_code(file_exists(data_path(&n.s).c_str(), exists), ZR_STRAND_DATA_EXISTS_FAILED);
}

zr_errstack_t *zr_strand_system_index_exists(const char *directory, const char *name,
                                             iostat_t *iostat, zr_log_t *log, uint32_t *exists) {
    names_t n(directory, name);
    return file_code(bplustree_file_exists(index_path(&n.s).c_str(), iostat, log, exists),
                     ZR_STRAND_INDEX_EXISTS_FAILED);
}

// Creates an empty heap where the data file is missing and leaves an existing one alone. `created`
// becomes 1 only after the new file was made; with an existing file the call succeeds and leaves
// it 0.
zr_errstack_t *zr_strand_system_recreate_data(const char *directory, const char *name,
                                              uint32_t block_size, iostat_t *iostat, zr_log_t *log,
                                              uint32_t *created) {
    *created = 0;
    uint32_t exists = 0;
    if (zr_errstack_t *error = zr_strand_system_data_exists(directory, name, iostat, log, &exists))
        return error;
    if (exists != 0)
        return nullptr;
    names_t n(directory, name);
    const std::string path = data_path(&n.s);
    zr_disk_heap1_config_t config{};
    uint64_t size = 0;
    if (zr_errstack_t *error =
            recode(zr_disk_heap1_create(path.c_str(), iostat, block_size, &config, log, &size),
                   ZR_STRAND_DATA_FAILED))
        return error;
    *created = 1;
    zr_storage_log(log, ZR_LOG_WARNING, "%s was missing, recreated.", path.c_str());
    return nullptr;
}

// Measures the files by name, without an open system. An error from the heap file ends the call
// with a size of 0.
zr_errstack_t *zr_strand_system_get_size(const char *directory, const char *name, iostat_t *iostat,
                                         zr_log_t *, uint64_t *size) {
    names_t n(directory, name);
    *size = 0;
    uint64_t heap = 0, index = 0;
    zr_errstack_t *error = zr_disk_heap1_get_file_size(data_path(&n.s).c_str(), iostat, &heap);
    if (error != nullptr)
        return file_code(error, ZR_STRAND_CREATE_FAILED);
    error = bplustree_files_size(index_path(&n.s).c_str(), &index);
    *size = heap + index;
    return error;
}

zr_errstack_t *zr_strand_system_get_current_size(zr_strand_system_t *s, uint64_t *size) {
    zr_strand_system_check(s, ZR_CHECK_NORMAL);
    // A closed heap cannot be asked, so the files on disk are measured instead. With the heap open
    // the sizes come from the handles, and a closed index counts as 0.
    if (s->heap == nullptr)
        return zr_strand_system_get_size(s->directory.c_str(), s->name.c_str(), s->iostat, nullptr,
                                         size);
    *size =
        (s->index == nullptr ? 0 : bplustree_get_size(s->index)) + zr_disk_heap1_get_size(s->heap);
    return nullptr;
}

zr_errstack_t *zr_strand_system_sync(zr_strand_system_t *s, zr_log_t *log, uint64_t *size) {
    zr_strand_system_check(s, ZR_CHECK_NORMAL);
    if (size != nullptr)
        *size = 0;
    if (s->heap == nullptr)
        return reference_error(ZR_STRAND_DATA_NOT_OPEN, "Strand system data not open.", "562FA48B");
    // The heap first: every data list an index element names must be on disk before it.
    zr_errstack_t *error = recode(zr_disk_heap1_flush(s->heap, log), ZR_STRAND_DATA_FAILED);
    uint64_t index_size = 0;
    // A failed heap flush skips the index, so the index is not written with references to data
    // that may not have reached the disk.
    if (error == nullptr)
        error = s->index == nullptr ? reference_error(ZR_STRAND_INDEX_NOT_OPEN,
                                                      "Strand system index not open.", "562FA48C")
                                    : bplustree_flush(s->index, log, &index_size);
    // Set on failure too: the heap's size is then still reported, plus whatever the index flush
    // gave.
    if (size != nullptr)
        *size = index_size + zr_disk_heap1_get_size(s->heap);
    return error;
}

// Works from the bottom up: the heap by itself, the index by itself, then each index element's
// address against the heap. A quick run stops after the heap. Later stages rely on the earlier
// ones having passed.
zr_errstack_t *zr_strand_system_verify(zr_strand_system_t *s, bool repair, bool quick,
                                       zr_log_t *log) {
    zr_strand_system_check(s, ZR_CHECK_NORMAL);
    if (zr_errstack_t *error = heap_open_test(s, "01F2570F"))
        return error;
    if (zr_errstack_t *error = zr_disk_heap1_verify(s->heap, repair, quick, log)) {
        // With repair asked for, a read failure is reported as failed data, not as
        // ZR_STRAND_READ_FAILED, which recode would make of it.
        if (repair && zr_errstack_get_code(error) == ZR_DISK_HEAP1_READ_FAILED) {
            zr_errstack_set_code(error, ZR_STRAND_DATA_FAILED);
            return error;
        }
        return recode(error, ZR_STRAND_DATA_FAILED);
    }
    if (quick)
        return nullptr;
    if (s->index == nullptr)
        return reference_error(ZR_STRAND_INDEX_NOT_OPEN, "Strand system index not open.",
                               "01F25710");
    // The count of elements found by the index check is the total for the progress of the next
    // stage.
    uint64_t count = 0;
    if (zr_errstack_t *error = bplustree_verify(s->index, log, &count))
        return error;
    zr_progress_t *progress = zr_progress_create(
        log, ("Verifying " + s->description + " index references").c_str(), count, nullptr);
    zr_progress_begin(progress);
    bplustree_iterator_t *it = nullptr;
    zr_errstack_t *error =
        bplustree_iterator_create(s->index, BPLUSTREE_ITERATE_ALL, 0, nullptr, log, &it);
    uint64_t done = 0;
    while (error == nullptr && !bplustree_iterator_at_end(it)) {
        // An element's value is its strand's first address. The heap has passed its own check by
        // now, so an address it rejects is blamed on the index. The first error ends the loop;
        // later elements are not looked at.
        error =
            recode(zr_disk_heap1_check_first_span(s->heap, log, bplustree_iterator_get_value(it)),
                   ZR_STRAND_CORRUPT_INDEX);
        if (error == nullptr) {
            ++done;
            // Counted only after a successful check. The same call reports a request to cancel,
            // which is given the strand layer's code here.
            error = zr_progress_update_check_cancel(progress, done, nullptr, nullptr);
            if (error != nullptr)
                zr_errstack_set_code(error, ZR_STRAND_CANCELLED);
        }
        if (error == nullptr)
            error = bplustree_iterator_step(it, log);
    }
    // Still NULL when creating the iterator failed; the progress below is ended in that case too.
    if (it != nullptr)
        bplustree_iterator_destroy(it);
    zr_progress_end(progress, error);
    zr_progress_destroy(progress);
    return error;
}

// Succeeds without doing anything if the heap is already open, so reopen can call it whatever the
// state. On the way in it uses the configuration stored by zr_strand_system_open.
zr_errstack_t *zr_strand_system_open_data(zr_strand_system_t *s, zr_log_t *log) {
    zr_strand_system_check(s, ZR_CHECK_NORMAL);
    if (s->heap != nullptr)
        return nullptr;
    return recode(zr_disk_heap1_open(&s->heap, (s->description + " heap").c_str(), &s->config,
                                     s->iostat, data_path(s).c_str(), log),
                  ZR_STRAND_DATA_FAILED);
}

zr_errstack_t *zr_strand_system_close_data(zr_strand_system_t *s, zr_log_t *log) {
    zr_strand_system_check(s, ZR_CHECK_NORMAL);
    if (s->heap == nullptr)
        return nullptr;
    zr_disk_heap1_t *heap = s->heap;
    // Cleared before the close, so a close that fails still leaves the system without a heap and
    // nothing closes the same handle twice.
    s->heap = nullptr;
    return recode(zr_disk_heap1_close(heap, log), ZR_STRAND_CLOSE_FAILED);
}

// Counterpart of zr_strand_system_abandon. The heap is opened first; the index is reopened only if
// its handle was kept, so an index that is NULL stays closed and no error is given for it.
zr_errstack_t *zr_strand_system_reopen(zr_strand_system_t *s, zr_log_t *log) {
    zr_strand_system_check(s, ZR_CHECK_NORMAL);
    zr_errstack_t *error = zr_strand_system_open_data(s, log);
    if (error == nullptr && s->index != nullptr)
        error = bplustree_reopen(s->index, index_path(s).c_str(), log);
    return error;
}

// Lets go of the files but keeps the record and the index handle, which zr_strand_system_reopen
// needs. It has no result, so an error from closing the heap is freed.
void zr_strand_system_abandon(zr_strand_system_t *s, zr_log_t *log) {
    zr_strand_system_check(s, ZR_CHECK_NORMAL);
    if (s->index != nullptr)
        bplustree_close_file(s->index, log);
    if (zr_errstack_t *e = zr_strand_system_close_data(s, log))
        zr_errstack_destroy(e);
}

zr_errstack_t *zr_strand_system_empty_index_caches(zr_strand_system_t *s, zr_log_t *log) {
    zr_strand_system_check(s, ZR_CHECK_NORMAL);
    if (s->index == nullptr)
        return reference_error(ZR_STRAND_INDEX_NOT_OPEN, "Strand system index not open.",
                               "95F97FC2");
    bplustree_empty_caches(s->index, log);
    return nullptr;
}

uint32_t zr_strand_system_user_data_width(const zr_strand_system_t *s) {
    zr_strand_system_check(s, ZR_CHECK_NORMAL);
    return bplustree_get_user_data_width(s->index);
}

uint64_t zr_strand_system_data_list_count(const zr_strand_system_t *s) {
    zr_strand_system_check(s, ZR_CHECK_NORMAL);
    // A closed heap gives 0, so 0 alone does not prove that the data file is empty.
    return s->heap == nullptr ? 0 : zr_disk_heap1_data_list_count(s->heap);
}

void zr_strand_system_get_information(zr_strand_system_t *s, bplustree_info_t *info) {
    zr_strand_system_check(s, ZR_CHECK_NORMAL);
    bplustree_get_info(s->index, info);
}

zr_errstack_t *zr_strand_system_last_key(zr_strand_system_t *s, zr_log_t *log, zr_block_t **key) {
    zr_strand_system_check(s, ZR_CHECK_NORMAL);
    return bplustree_get_last_key(s->index, log, key);
}

// Makes all existing iterators of the system stale. The addition is atomic, so raises from two
// threads at once both count.
void zr_strand_system_raise_generation(zr_strand_system_t *s) {
    zr_strand_system_check(s, ZR_CHECK_NORMAL);
    zr_atomic_add_fetch(&s->generation, 1);
}

zr_errstack_t *zr_strand_iterator_create(zr_strand_system_t *s, uint32_t style, uint32_t direction,
                                         const zr_block_t *key, zr_log_t *log,
                                         zr_strand_iterator_t **out) {
    zr_strand_system_check(s, ZR_CHECK_NORMAL);
    *out = nullptr;
    bplustree_iterator_t *inner = nullptr;
    // The wrapper is allocated only after the inner iterator exists, so a failure has nothing to
    // free and leaves `out` NULL.
    if (zr_errstack_t *error =
            bplustree_iterator_create(s->index, style, direction, key, log, &inner))
        return error;
    auto *it = new zr_strand_iterator_t{ZR_STRAND_ITERATOR_HEAD, s, inner, s->generation,
                                        ZR_STRAND_ITERATOR_TAIL};
    *out = it;
    return nullptr;
}

// The stale test comes first because the inner iterator knows nothing of the system's generation.
// Passing here does not renew a stale iterator.
zr_errstack_t *zr_strand_iterator_revalidate(zr_strand_iterator_t *it, zr_log_t *log,
                                             uint32_t *moved) {
    iterator_check(it);
    *moved = 0;
    if (zr_errstack_t *error = iterator_stale(it, "15B6DF02"))
        return error;
    return bplustree_iterator_revalidate(it->iterator, log, moved);
}

zr_errstack_t *zr_strand_iterator_next(zr_strand_iterator_t *it, zr_log_t *log) {
    iterator_check(it);
    if (zr_errstack_t *error = iterator_stale(it, "D2A8EAC6"))
        return error;
    return bplustree_iterator_step(it->iterator, log);
}

// Reports the inner iterator's state without a stale test, since a bool has no room for that
// error; next, revalidate and open are the calls that report it.
bool zr_strand_iterator_at_end(const zr_strand_iterator_t *it) {
    iterator_check(it);
    return bplustree_iterator_at_end(it->iterator);
}

const zr_block_t *zr_strand_iterator_key(const zr_strand_iterator_t *it) {
    iterator_check(it);
    return bplustree_iterator_get_key(it->iterator);
}

uint32_t zr_strand_iterator_serial(const zr_strand_iterator_t *it) {
    iterator_check(it);
    return bplustree_iterator_get_serial(it->iterator);
}

const zr_block_t *zr_strand_iterator_user_data(const zr_strand_iterator_t *it) {
    iterator_check(it);
    return bplustree_iterator_get_user_data(it->iterator);
}

// Builds a strand from the element the iterator stands on. Its map starts with one entry, offset 0
// at the element's first address, as later segments are not known from the index. The strand also
// gets the iterator's generation, just found equal to the system's.
zr_errstack_t *zr_strand_iterator_open(zr_strand_iterator_t *it, zr_strand_t **out) {
    iterator_check(it);
    *out = nullptr;
    if (zr_errstack_t *error = iterator_stale(it, "D2A8EAC6"))
        return error;
    *out = strand_new(it->system, bplustree_iterator_get_key(it->iterator),
                      bplustree_iterator_get_serial(it->iterator),
                      bplustree_iterator_get_user_data(it->iterator), it->generation,
                      {{0, bplustree_iterator_get_value(it->iterator)}});
    return nullptr;
}

// There is no stale test, so an iterator that the other calls refuse can still be freed.
void zr_strand_iterator_destroy(zr_strand_iterator_t *it) {
    iterator_check(it);
    bplustree_iterator_destroy(it->iterator);
    // Both guards are overwritten with values that differ from the live ones before the memory is
    // given back.
    it->head_guard = 0x34FEFDAC;
    it->tail_guard = 0x360533EB;
    delete it;
}
