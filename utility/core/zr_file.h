// The library's file object over POSIX descriptors: open by a word of flags (access, creation,
// text or binary, buffer hints, appending), read and write with the text-mode line ends, seek,
// length changes, byte-range locks that exclude every other handle (open-file-description
// locks), real syncs, whole-file load and save, line and character reading, existence tests,
// atomic renames, re-creation of a removed file, and sized creation. Creating, renaming or
// removing a file syncs its directory.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_rope.h"

#include <cstdint>
#include <sys/types.h>

inline constexpr uint32_t FILE_READ_WRITE = 0x1;
inline constexpr uint32_t FILE_READ_ONLY = 0x2;
inline constexpr uint32_t FILE_WRITE_ONLY = 0x4;
inline constexpr uint32_t FILE_CREATE = 0x8;
inline constexpr uint32_t FILE_TRUNC = 0x10;
inline constexpr uint32_t FILE_APPEND = 0x20;
inline constexpr uint32_t FILE_TEXT = 0x40; // "\n" written as "\r\n"
inline constexpr uint32_t FILE_BINARY = 0x80;
inline constexpr uint32_t FILE_HINT_RANDOM = 0x100;
inline constexpr uint32_t FILE_HINT_BUFFERED = 0x200;
inline constexpr uint32_t FILE_HINT_OTHER = 0x400;
inline constexpr uint32_t FILE_DIRECT = 0x800;
inline constexpr uint32_t FILE_EXCL = 0x4000;

inline constexpr uint32_t ZR_FILE_HEAD = 0xD809AF12;
inline constexpr uint32_t ZR_FILE_TAIL = 0xE2C58A96;
inline constexpr uint32_t ZR_FILE_KIND_OPENED = 2;
inline constexpr uint32_t ZR_FILE_KIND_STANDARD = 4;
inline constexpr uint32_t ZR_FILE_ZERO_BUFFER = 16384;
inline constexpr uint32_t ZR_FILE_LOAD_PIECE = 1024 * 1024;
inline constexpr uint32_t ZR_FILE_UNSUPPORTED = 0xCE61991B;

// Standard streams for file_standard_stream.
inline constexpr uint32_t ZR_STANDARD_OUTPUT = 0;
inline constexpr uint32_t ZR_STANDARD_INPUT = 1;
inline constexpr uint32_t ZR_STANDARD_ERROR = 2;

// file_lock states.
inline constexpr uint32_t ZR_FILE_LOCKED = 0;
inline constexpr uint32_t ZR_FILE_LOCK_HELD = 1; // another handle holds it
inline constexpr uint32_t ZR_FILE_LOCK_ERROR = 2;

struct zr_file_t {
    uint32_t head_guard;
    char *name; // owned
    int handle;
    uint32_t text_mode;
    uint32_t locked;
    uint32_t kind;
    uint32_t writable; // the handle has write access (the lock it can take)
    uint32_t tail_guard;
};

struct zr_file_bulk_entry_t {
    zr_rope_t *name;
    uint64_t size;
    uint32_t kind;
};

// False after an assertion about the flags.
bool file_check_flags(uint32_t flags);
zr_errstack_t *file_open(zr_file_t **file, const char *name, uint32_t flags);
zr_errstack_t *file_open_internal(uint32_t flags, zr_file_t **file, const char *name);
// As file_open for a name beneath the directory root (name begins with root and a '/'), with
// no link or ".." leading out of root at the moment of the open, whatever was checked before:
// one that would is refused (EXDEV, or ELOOP where no link may be followed).
zr_errstack_t *file_open_beneath(zr_file_t **file, const char *root, const char *name,
                                 uint32_t flags);
// What file_open_beneath falls back on where the kernel cannot resolve beneath a directory:
// open(2) of relative from the directory open at root, one part at a time, following no link
// and refusing "", "." and ".." parts (EXDEV). A descriptor, or -1 with errno.
int file_open_beneath_walk(int root, const char *relative, int oflags, mode_t mode);
zr_errstack_t *file_close(zr_file_t *file);
void file_check(const zr_file_t *file);
const char *file_get_name(const zr_file_t *file);
zr_errstack_t *file_read(zr_file_t *file, void *buffer, uint32_t n, uint32_t *count);
// 0 to 255, -2 at the end of the file, -1 after a failed read.
zr_errstack_t *file_read_char(zr_file_t *file, int32_t *character);
zr_errstack_t *file_read_line(zr_file_t *file, zr_rope_t *line, uint32_t maximum);
// Counts source bytes consumed; -1 when nothing could be written.
zr_errstack_t *file_write(zr_file_t *file, const void *data, uint32_t n, int64_t *written);
zr_errstack_t *file_write_text(zr_file_t *file, int add_newline, const char *text);
zr_errstack_t *file_write_zeros(zr_file_t *file, uint64_t n, int64_t *written);
// whence 0 start, 1 current, 2 end; the offset is taken as signed for 1 and 2.
zr_errstack_t *file_seek(zr_file_t *file, uint64_t offset, uint32_t whence);
zr_errstack_t *file_tell(zr_file_t *file, uint64_t *offset);
zr_errstack_t *file_get_length(zr_file_t *file, uint64_t *length);
zr_errstack_t *file_extend(zr_file_t *file, uint64_t n, int64_t *written);
// As file_extend, but the n bytes added (zeros, their space reserved) come from one allocation
// call where the file system has one; where it refuses that call, zeros are written as
// file_extend writes them. *written counts the bytes written that way, 0 after an allocation.
zr_errstack_t *file_allocate(zr_file_t *file, uint64_t n, int64_t *written);
zr_errstack_t *file_reduce(zr_file_t *file, uint64_t n);
// Cuts or extends to length bytes; the position stays where it was.
zr_errstack_t *file_set_length(zr_file_t *file, uint64_t length);
zr_errstack_t *file_truncate_and_close(zr_file_t *file, uint64_t length);
zr_errstack_t *file_truncate_name(const char *name, uint64_t length);
// Flush and sync both reach the disk (fdatasync); standard output and error are skipped.
zr_errstack_t *file_flush(zr_file_t *file);
zr_errstack_t *file_sync(zr_file_t *file);
zr_errstack_t *file_lock(zr_file_t *file, uint32_t *state);
zr_errstack_t *file_unlock(zr_file_t *file);
zr_errstack_t *file_read_name(const char *name, uint32_t flags, void *buffer, uint32_t n,
                              uint32_t *count);
zr_errstack_t *file_load(const char *name, uint32_t type, zr_rope_t *data);
zr_errstack_t *file_save(const char *name, uint32_t flags, int sync, const void *data, uint32_t n,
                         int64_t *written);
zr_errstack_t *file_exists(const char *name, uint32_t *exists);
int file_can_open(const char *name);
zr_errstack_t *file_get_type(const char *name, uint32_t length, uint32_t *kind);
zr_errstack_t *file_rename(const char *old_name, uint32_t old_length, const char *new_name,
                           uint32_t new_length, uint32_t kind);
zr_file_t *file_standard_stream(uint32_t which);
zr_errstack_t *file_reconstruct(zr_file_t *file, uint32_t *done);
zr_errstack_t *file_create_sized(const char *name, uint64_t size, int expand);
zr_errstack_t *file_create_allocated(const char *name, uint64_t size, uint32_t kind, int expand,
                                     int zero);
zr_errstack_t *file_bulk_create(const zr_file_bulk_entry_t *entries, uint32_t count, int expand,
                                uint64_t *total);
zr_errstack_t *file_extend_allocation(const char *name, uint64_t n);
zr_errstack_t *file_release_allocation(const char *name, uint64_t n);
zr_errstack_t *file_get_allocated_size(const char *name, uint64_t *allocated, uint64_t *size);
zr_errstack_t *file_shrink(const char *name, uint64_t *released);
void file_package_initialise();
void file_package_finalise();
