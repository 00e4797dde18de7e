// Services on named file-system objects: existence and kind tests, stat and size, creation and
// recursive deletion by kind, copying, directory trees, file times, block size and free space,
// directory reading, and the thin system-call wrappers the file package uses. Every creation,
// removal and rename syncs the directory that holds the name, or notes it in the batch of
// directory syncs attached to the thread.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_rope.h"

#include <cstdint>
#include <dirent.h>
#include <sys/stat.h>

struct zr_o_stream_t;

// File-system object kinds (only the low byte counts).
inline constexpr uint32_t ZR_FT_DIRECTORY = 1;
inline constexpr uint32_t ZR_FT_FILE = 2;
inline constexpr uint32_t ZR_FT_SYMBOLIC_LINK = 3;
inline constexpr uint32_t ZR_FT_VOLATILE_FILE = 4;
inline constexpr uint32_t ZR_FT_REGISTRY_KEY = 5;
inline constexpr uint32_t ZR_FT_REGISTRY_VALUE = 6;
inline constexpr uint32_t ZR_FT_SOCKET = 7;

bool zr_file_type_is_valid(uint32_t kind);
const char *zr_file_type_name(uint32_t kind);

using zr_stat_t = struct stat;

// A missing name is no error (out 0); another kind of object is code 50003.
zr_errstack_t *zr_filemisc_directory_exists(const char *name, uint32_t *exists);
bool zr_filemisc_is_directory(const char *name);
// The flag is accepted for the callers' sake; the stat follows symbolic links.
int zr_filemisc_stat(const char *name, int flag, zr_stat_t *record);
zr_errstack_t *file_stat(uint32_t length, const char *name, int flag, zr_stat_t *record);
zr_errstack_t *zr_filemisc_get_size(const char *name, uint32_t length, int flag, uint64_t *size);
zr_errstack_t *zr_filemisc_create(const char *name, uint32_t length, uint32_t kind);
// Kind 1 removes the directory tree (symbolic links in it are removed, never followed).
zr_errstack_t *zr_filemisc_delete(const char *name, uint32_t length, uint32_t kind);
// The copy is synced to disk before the call answers.
zr_errstack_t *zr_filemisc_copy_file(const char *source, uint32_t source_length,
                                     const char *destination, uint32_t destination_length);
// Names are compared exactly: this platform's names are case-sensitive.
zr_errstack_t *zr_filemisc_same_file(const char *first, const char *second, uint32_t *same);
void zr_filemisc_strip_trailing_separators(zr_rope_t *rope);
// Creates every missing directory of a path ending in "/".
zr_errstack_t *zr_filemisc_create_directory_path(const zr_rope_t *path);
// Always 0: the library creates, renames and follows no symbolic links of its own.
void zr_filemisc_is_symbolic_link(const char *name, uint32_t *is_link);
// Times in nanoseconds since 1970 (creation falls back to the status-change time where the
// file system keeps none). 0 when the name is not found.
int zr_filemisc_get_times(const char *name, uint64_t *creation, uint64_t *last_write,
                          uint64_t *last_access);
zr_errstack_t *zr_filemisc_print_status(const char *name, zr_o_stream_t *stream);

// Syncs the directory that holds the name (its own parent for a directory).
zr_errstack_t *zr_filemisc_sync_parent(const char *name);
zr_errstack_t *zr_filemisc_sync_directory(const char *directory);

// Directory syncs gathered instead of made: while a batch is attached to a thread, the syncs of
// the directories that hold names that thread creates, renames or removes are noted in the batch
// (each directory once) and made by zr_dir_sync_batch_commit, so that many new files in one
// directory cost one sync. Whoever attaches a batch commits it before anything that relies on
// those names reaches the disk. A batch may be attached to several threads and committed from
// any.
struct zr_dir_sync_batch_t;
zr_dir_sync_batch_t *zr_dir_sync_batch_create();
// Its directories are dropped unsynced; commit first.
void zr_dir_sync_batch_destroy(zr_dir_sync_batch_t *batch);
// Attaches the batch to the calling thread (null detaches); answers the one attached before.
zr_dir_sync_batch_t *zr_dir_sync_batch_attach(zr_dir_sync_batch_t *batch);
// Syncs every directory noted so far. Those whose sync failed, and those not reached after it,
// stay noted for the next commit; the first failure is returned.
zr_errstack_t *zr_dir_sync_batch_commit(zr_dir_sync_batch_t *batch);

inline constexpr uint32_t ZR_DIRREAD_HEAD = 0x2691;
inline constexpr uint32_t ZR_DIRREAD_TAIL = 0x5C38;

struct zr_dirread_t {
    uint32_t head_guard;
    uint32_t open;
    DIR *handle;
    struct dirent *entry;   // the current entry
    uint32_t first_pending; // the entry holds the first name, not yet returned
    uint32_t tail_guard;
};

zr_dirread_t *zr_dirread_create();
// The text must end in "/".
zr_errstack_t *zr_dirread_open(zr_dirread_t *reader, const char *directory, uint32_t length);
// "." and ".." are never returned; kind 1 for directories, 2 for everything else.
zr_errstack_t *zr_dirread_next(zr_dirread_t *reader, zr_rope_t *name, uint32_t *end,
                               uint32_t *kind);
zr_errstack_t *zr_dirread_close(zr_dirread_t *reader);
void zr_dirread_destroy(zr_dirread_t *reader);
int zr_dirread_stat(const char *name, int flag, zr_stat_t *record);
void zr_dirread_check(const zr_dirread_t *reader, uint32_t open);

struct zr_volume_info_t {
    uint32_t valid;
    uint32_t cluster_size;
    uint64_t free_bytes; // what this process may still use
    uint64_t serial;
};

int zr_volume_info(zr_volume_info_t *info, const char *path);
zr_errstack_t *zr_filesystem_block_size(const char *path, uint32_t *size);
zr_errstack_t *zr_filesystem_free_space(const char *directory, uint64_t *bytes);

// Thin wrappers of the system calls.
int zr_os_open(const char *name, int flags, int mode);
int zr_os_close(int handle);
int zr_os_rename(const char *old_name, const char *new_name);
int zr_os_create_file(const char *name, int flags, int mode);
int zr_os_create_directory(const char *name);
uint32_t zr_os_write(int handle, const void *data, uint32_t n);
// Writes all n bytes unless the system refuses, through interrupted calls; answers the bytes
// written, and when they are fewer errno tells why (EIO for a write that took nothing).
uint64_t zr_os_write_all(int handle, const void *data, uint64_t n);
bool zr_os_stat_exists(const char *name);
