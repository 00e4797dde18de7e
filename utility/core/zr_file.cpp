// The file package over POSIX descriptors.
#include "utility/core/zr_file.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_block.h"
#include "utility/core/zr_file_os.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_pathname.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// free_record stamps these two values over the guards just before the memory goes back. A closed
// record that is used again, while its memory still holds them, then fails the guard tests in
// file_check instead of passing as an open file.
constexpr uint32_t DEAD_HEAD = 0x27F650ED;
constexpr uint32_t DEAD_TAIL = 0x1D3A7569;
// The flags of which file_check_flags accepts at most one at a time. FILE_DIRECT counts among
// them, so it cannot be joined with a buffering hint either.
constexpr uint32_t HINTS = FILE_HINT_RANDOM | FILE_HINT_BUFFERED | FILE_HINT_OTHER | FILE_DIRECT;
// The byte range that file_lock takes and file_unlock gives back: 0x40000000 bytes from offset
// 0x40000000, that is bytes 1073741824 to 2147483647. A lock may cover bytes past the end of a
// file, so the file need not be that long. Every program that is to respect the lock must use the
// same range.
constexpr uint64_t LOCK_START = 0x40000000;
constexpr uint64_t LOCK_LENGTH = 0x40000000;
// Read and write for the owner and nothing for others; the process's umask can only take bits away
// from it.
constexpr int FILE_MODE = 0600;
// PATH_MAX counts the terminating zero, so the longest name that can be passed on has one
// character less.
constexpr uint32_t NAME_LIMIT = PATH_MAX - 1;

// Indexed by the number given to file_standard_stream, which is not the descriptor: index 0 is
// descriptor 1 and index 1 is descriptor 0. The records are static and their names are literals,
// so file_close must return before it reaches free_record for them.
zr_file_t standard_streams[3] = {
    {ZR_FILE_HEAD, const_cast<char *>("<stdout>"), 1, 1, 0, ZR_FILE_KIND_STANDARD, 1, ZR_FILE_TAIL},
    {ZR_FILE_HEAD, const_cast<char *>("<stdin>"), 0, 1, 0, ZR_FILE_KIND_STANDARD, 0, ZR_FILE_TAIL},
    {ZR_FILE_HEAD, const_cast<char *>("<stderr>"), 2, 1, 0, ZR_FILE_KIND_STANDARD, 1, ZR_FILE_TAIL},
};

// The zero-fill source: made at package start; a static one serves before.
alignas(512) const uint8_t static_zeros[ZR_FILE_ZERO_BUFFER] = {};
// Null until file_package_initialise and again after file_package_finalise; zeros() tests it to
// choose its source.
uint8_t *package_zeros = nullptr;

// Gives ZR_FILE_ZERO_BUFFER zero bytes whether or not the package is running. Both sources are
// aligned to 512 bytes, as direct I/O needs memory on such a boundary.
const uint8_t *zeros() {
    return package_zeros != nullptr ? package_zeros : static_zeros;
}

bool is_standard(const zr_file_t *file) {
    return file->kind == ZR_FILE_KIND_STANDARD;
}

// One read, repeated only when a signal interrupted it before any data came. The result can be
// less than n, and 0 means the end of the data; on -1 errno is still that of the failed read,
// which callers use for their message.
ssize_t read_some(int fd, void *buffer, size_t n) {
    ssize_t rc;
    do
        rc = zr_file_os().read(fd, buffer, n);
    while (rc < 0 && errno == EINTR);
    return rc;
}

// Shared by file_flush and file_sync. fdatasync writes the data and the metadata needed to read it
// back, such as a changed length, but may leave out the timestamps.
int data_sync(int fd) {
    int rc;
    do
        rc = zr_file_os().fdatasync(fd);
    while (rc != 0 && errno == EINTR);
    // Pipes, terminals and the like hold nothing to sync.
    if (rc != 0 && errno == EINVAL)
        rc = 0;
    return rc;
}

// Searches the counted length, since names come with a length here. A zero byte inside would
// silently cut the name short once it is passed to the system as a C string.
bool names_hold_nul(const char *name, uint32_t length) {
    return memchr(name, '\0', length) != nullptr;
}

// Opens through opener(oflags, mode), telling whether the call created the file (so that its
// directory is synced).
template <typename Opener>
int open_telling_creation(const Opener &opener, int access, uint32_t flags, bool *created) {
    *created = false;
    // O_CLOEXEC keeps the descriptor from leaking into programs started by exec. The variable
    // lives outside the loop so that a dropped O_DIRECT stays dropped on the next round.
    int base = access | O_CLOEXEC | ((flags & FILE_DIRECT) != 0 ? O_DIRECT : 0);
    for (;;) {
        int fd;
        // Without FILE_CREATE a missing file is simply an error, and created stays false.
        if ((flags & FILE_CREATE) == 0) {
            fd = opener(base, 0);
        } else if ((flags & FILE_EXCL) != 0) {
            // O_EXCL makes the kernel refuse an existing name, so success alone proves that this
            // call made the file.
            fd = opener(base | O_CREAT | O_EXCL, FILE_MODE);
            *created = fd >= 0;
        } else {
            // The first attempt leaves out O_CREAT on purpose: with it, a successful open could
            // not tell a new file from an old one. O_TRUNC is needed only here, as a file made by
            // the second attempt is empty anyway.
            fd = opener(base | ((flags & FILE_TRUNC) != 0 ? O_TRUNC : 0), 0);
            if (fd < 0 && errno == ENOENT) {
                // The name was absent a moment ago. O_EXCL turns a file made in between into
                // EEXIST, which sends the loop back to opening the existing file, so two racing
                // callers do not both report a creation.
                fd = opener(base | O_CREAT | O_EXCL, FILE_MODE);
                if (fd < 0 && errno == EEXIST)
                    continue; // made by someone else meanwhile: open it as it is
                *created = fd >= 0;
            }
        }
        if (fd < 0 && errno == EINVAL && (base & O_DIRECT) != 0) {
            // A file system without direct I/O: the hint cannot be honoured, the data can.
            base &= ~O_DIRECT;
            continue;
        }
        return fd;
    }
}

// relative beneath the directory open at root: the kernel's beneath-resolution where it has
// one, else the walk that follows no link at all.
int open_beneath_fd(int root, const std::string &relative, int oflags, mode_t mode) {
    // The braces set every field to zero, which openat2 needs: it rejects a structure with unknown
    // trailing bytes set.
    struct open_how how {};
    how.flags = static_cast<uint64_t>(oflags);
    // openat2 is stricter than open and answers EINVAL for a mode given without a creating flag,
    // so the mode is passed only with O_CREAT.
    how.mode = (oflags & O_CREAT) != 0 ? mode : 0;
    // RESOLVE_BENEATH fails any step that would leave root, whether through "..", an absolute path
    // or a symbolic link; links that stay beneath are followed. RESOLVE_NO_MAGICLINKS also bars
    // the links of /proc that jump straight to an open object.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    // EAGAIN: a rename elsewhere in the system raced a ".." of the resolution; tried again.
    int tries = 0;
    // An interrupted call is repeated without limit, while EAGAIN is counted: the hundredth one
    // ends the loop and is returned as the error.
    do
        fd = syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 100)));
    // ENOSYS means that the kernel has no openat2, and EPERM is what a system call filter commonly
    // answers for a call it does not know. Any other failure is a real answer about the path and
    // must not be retried by the walk.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return static_cast<int>(fd);
    // The walk is stricter than the kernel's resolution: a path with a symbolic link or a ".."
    // that would stay beneath root opens above but fails here.
    return file_open_beneath_walk(root, relative.c_str(), oflags, mode);
}

// Takes its reason from errno, so it must be called right after the failing lseek, before a close
// or a free can change that value.
zr_errstack_t *seek_error(const zr_file_t *file, uint64_t offset) {
    return zr_errstack_create_last_error("Error seeking to byte %" PRIu64 " within file \"%s\".",
                                         offset, file->name);
}

// The record owns its copy of the name, so both allocations go together. The descriptor is not
// closed here; callers do that first.
void free_record(zr_file_t *file) {
    file->head_guard = DEAD_HEAD;
    file->tail_guard = DEAD_TAIL;
    zr_mem_free(file->name);
    zr_mem_free(file);
}

// Serves shrinking and growing alike, since ftruncate adds a stretch that reads as zeros when
// length is past the end. The message is used as a format and must hold exactly one %s, for the
// file name. The file position does not move.
zr_errstack_t *set_end(zr_file_t *file, uint64_t length, const char *message) {
    if (zr_file_os().ftruncate(file->handle, static_cast<off_t>(length)) != 0)
        return zr_errstack_create_last_error(message, file->name);
    return nullptr;
}

} // namespace

// Opens the path one component at a time, each relative to the descriptor of the one before, so
// that no component can be swapped for a link unnoticed. For "a/b/c" it opens "a" and "b" as
// directories and "c" with the caller's flags. The descriptor root stays the caller's and is not
// closed here.
int file_open_beneath_walk(int root, const char *relative_name, int oflags, mode_t mode) {
    const std::string relative = relative_name;
    int directory = root;
    size_t at = 0;
    for (;;) {
        const size_t slash = relative.find('/', at);
        // With no slash left, the count is npos and substr takes the rest of the string. For
        // "a/b", at 0 gives "a" and at 2 gives "b".
        const std::string part = relative.substr(at, slash == std::string::npos ? slash : slash - at);
        // An empty part comes from a leading, doubled or trailing slash, and ".." could climb out
        // of root. All are refused with EXDEV, the error the kernel's beneath-resolution uses for
        // an escape.
        if (part.empty() || part == "." || part == "..") {
            if (directory != root)
                close(directory);
            // Set after the close, which could overwrite it.
            errno = EXDEV;
            return -1;
        }
        // Directories on the way are opened with O_PATH, which needs no read permission on them.
        // O_DIRECTORY with O_NOFOLLOW makes a symbolic link fail there, and O_NOFOLLOW does the
        // same for the last component.
        const int next = slash == std::string::npos
                             ? openat(directory, part.c_str(), oflags | O_NOFOLLOW, mode)
                             : openat(directory, part.c_str(),
                                      O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The parent is no longer needed once the child is open, but closing it may change errno,
        // which the caller reads when next is negative.
        const int saved = errno;
        if (directory != root)
            close(directory);
        errno = saved;
        if (next < 0 || slash == std::string::npos)
            return next;
        directory = next;
        at = slash + 1;
    }
}

// Reports the first broken rule through the assertion and then returns false, so that callers can
// still answer with an error when the assertion returns. The order of the tests decides which
// message is given when several rules are broken.
bool file_check_flags(uint32_t flags) {
    const char *problem = nullptr;
    // Assuming that each hint is a single bit, hints & (hints - 1) clears the lowest one set. What
    // remains is nonzero exactly when two or more were given.
    uint32_t hints = flags & HINTS;
    uint32_t text_binary = flags & (FILE_TEXT | FILE_BINARY);
    uint32_t without_mode = flags & ~(FILE_TEXT | FILE_BINARY);
    // Takes away bits 6 to 13 and keeps everything else, so an unknown bit above them survives and
    // makes the comparison with the table fail.
    uint32_t access = flags & ~0x3FC0u;
    // The combinations are matched as whole values, not bit by bit. FILE_APPEND, for instance,
    // passes only together with FILE_WRITE_ONLY and FILE_CREATE.
    static const uint32_t allowed[] = {
        FILE_READ_WRITE,
        FILE_READ_ONLY,
        FILE_WRITE_ONLY,
        FILE_READ_WRITE | FILE_CREATE,
        FILE_WRITE_ONLY | FILE_CREATE,
        FILE_READ_WRITE | FILE_CREATE | FILE_TRUNC,
        FILE_WRITE_ONLY | FILE_CREATE | FILE_TRUNC,
        FILE_WRITE_ONLY | FILE_CREATE | FILE_APPEND,
        FILE_READ_WRITE | FILE_CREATE | FILE_EXCL,
        FILE_WRITE_ONLY | FILE_CREATE | FILE_EXCL,
    };
    bool access_ok = false;
    for (uint32_t a : allowed)
        access_ok = access_ok || access == a;
    if ((flags & FILE_CREATE) != 0 && (flags & FILE_TRUNC) != 0 && (flags & FILE_EXCL) != 0)
        problem = "Don't use FILE_TRUNC with FILE_EXCL.";
    else if ((flags & FILE_DIRECT) != 0 && (flags & FILE_APPEND) != 0)
        problem = "Don't use FILE_DIRECT with FILE_APPEND.";
    else if ((flags & FILE_EXCL) != 0 && (flags & FILE_CREATE) == 0)
        problem = "Don't use FILE_EXCL without FILE_CREATE.";
    else if (text_binary != FILE_TEXT && text_binary != FILE_BINARY)
        problem = "Must specify either FILE_TEXT or FILE_BINARY.";
    else if ((hints & (hints - 1)) != 0)
        problem = "Must specify only 0 or 1 buffer hints.";
    else if (without_mode == 0x204 || without_mode == 0x20C || without_mode == 0x214 ||
             without_mode == 0x224)
        problem = "Unexpected flags: buffered and write only.";
    else if (!access_ok)
        problem = "Unexpected permission/creation mode flags.";
    if (problem == nullptr)
        return true;
    ZR_ASSERT_FAIL("%s", problem);
    return false;
}

// The checked way to a record: flags are validated before the file system is touched. On success
// the caller owns the record and gives it back with file_close; on failure *file is null and the
// caller owns the error.
zr_errstack_t *file_open(zr_file_t **file, const char *name, uint32_t flags) {
    *file = nullptr;
    if (!file_check_flags(flags))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Error opening file \"%s\".", name);
    zr_errstack_t *error = file_open_internal(flags, file, name);
    // Exactly one of the two must be set. The comparison is true when both are null or both are
    // not, which are the two inconsistent outcomes.
    if ((error == nullptr) == (*file == nullptr))
        ZR_ASSERT_FAIL("Inconsistent return values.");
    return error;
}

namespace {

// Gives the POSIX access mode for the flags. A missing access flag needs the separate answer -1,
// because O_RDONLY is 0 on this platform and could not stand for "none".
int access_of(uint32_t flags) {
    if ((flags & FILE_READ_WRITE) != 0)
        return O_RDWR;
    if ((flags & FILE_WRITE_ONLY) != 0)
        return O_WRONLY;
    if ((flags & FILE_READ_ONLY) != 0)
        return O_RDONLY;
    return -1;
}

// The record over a descriptor just opened (closed on failure).
zr_errstack_t *make_record(int fd, bool created, int access, uint32_t flags, zr_file_t **file,
                           const char *name) {
    // The result is ignored because the advice only affects read-ahead; the file works the same
    // without it.
    if ((flags & FILE_HINT_RANDOM) != 0)
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    // A new file's directory entry reaches the disk with its directory, not with the file's own
    // data. Without this sync a crash could lose the name even after the content had been synced.
    if (created) {
        zr_errstack_t *error = zr_filemisc_sync_parent(name);
        if (error != nullptr) {
            zr_file_os().close(fd);
            zr_errstack_add(error, "Error opening file \"%s\".", name);
            return error;
        }
    }
    // From here the record takes over the descriptor. It is filled completely, guards included,
    // before the first step that can fail, so that seek_error and free_record can work on it.
    auto *record = static_cast<zr_file_t *>(zr_mem_alloc(sizeof(zr_file_t)));
    size_t length = strlen(name);
    record->name = static_cast<char *>(zr_mem_alloc(static_cast<uint32_t>(length + 1)));
    memcpy(record->name, name, length + 1);
    record->handle = fd;
    record->text_mode = (flags & FILE_TEXT) != 0 ? 1 : 0;
    record->locked = 0;
    record->kind = ZR_FILE_KIND_OPENED;
    record->writable = access != O_RDONLY ? 1 : 0;
    record->head_guard = ZR_FILE_HEAD;
    record->tail_guard = ZR_FILE_TAIL;
    // Appending is a starting position and not a mode: O_APPEND is not set, so a later file_seek
    // moves the place of the next write, and data added by others after this point is not skipped.
    if ((flags & FILE_APPEND) != 0 && zr_file_os().lseek(fd, 0, SEEK_END) < 0) {
        // The error is made first because it needs both errno and the record's name, which the
        // next two calls would destroy.
        zr_errstack_t *error = seek_error(record, 0);
        zr_file_os().close(fd);
        free_record(record);
        return error;
    }
    *file = record;
    return nullptr;
}

} // namespace

// Does the opening for file_open without repeating its check of the flags; only a missing access
// type is caught here. Callers other than file_open must pass a combination that file_check_flags
// accepts.
zr_errstack_t *file_open_internal(uint32_t flags, zr_file_t **file, const char *name) {
    *file = nullptr;
    const int access = access_of(flags);
    if (access < 0) {
        ZR_ASSERT_FAIL("Missing access type.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Error opening file \"%s\".", name);
    }
    bool created = false;
    // The lambda hides how the name is opened, so this function and file_open_beneath share the
    // same creation logic.
    const int fd = open_telling_creation(
        [name](int oflags, mode_t mode) { return zr_file_os().open(name, oflags, mode); }, access,
        flags, &created);
    if (fd < 0)
        return zr_errstack_create_last_error("Error opening file \"%s\".", name);
    return make_record(fd, created, access, flags, file, name);
}

// Opens name only if it lies beneath root. The name is given in full and must begin with root as
// text; the remainder is then resolved relative to a descriptor of root, so links inside cannot
// lead out of it.
zr_errstack_t *file_open_beneath(zr_file_t **file, const char *root, const char *name,
                                 uint32_t flags) {
    *file = nullptr;
    if (!file_check_flags(flags))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Error opening file \"%s\".", name);
    const int access = access_of(flags);
    // The slash at the end makes the comparison stop at a component border: root "/data" accepts
    // "/data/x" but not "/database/x".
    std::string prefix = root;
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';
    // The last test may read that character because strncmp has just shown that name holds the
    // whole prefix. It refuses the root itself, which leaves no relative part to open.
    if (access < 0 || strncmp(name, prefix.c_str(), prefix.size()) != 0 ||
        name[prefix.size()] == '\0') {
        errno = EXDEV;
        return zr_errstack_create_last_error("Error opening file \"%s\".", name);
    }
    const int directory = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return zr_errstack_create_last_error("Error opening file \"%s\".", name);
    // For root "/data" and name "/data/x/y" this is "x/y".
    const std::string relative = name + prefix.size();
    bool created = false;
    const int fd = open_telling_creation(
        [&](int oflags, mode_t mode) {
            return open_beneath_fd(directory, relative, oflags, mode);
        },
        access, flags, &created);
    // The error below is built from errno, which must outlast the close of the root descriptor.
    const int saved = errno;
    close(directory);
    errno = saved;
    if (fd < 0)
        return zr_errstack_create_last_error("Error opening file \"%s\".", name);
    return make_record(fd, created, access, flags, file, name);
}

// Ends the record's life whatever the result: except for the standard streams, the pointer must
// not be used afterwards, even when an error comes back.
zr_errstack_t *file_close(zr_file_t *file) {
    file_check(file);
    if (is_standard(file))
        return nullptr;
    zr_errstack_t *error = nullptr;
    // Linux releases the descriptor even when close is interrupted, so EINTR counts as closed.
    // Trying again could close a descriptor that another thread has been given meanwhile.
    if (zr_file_os().close(file->handle) != 0 && errno != EINTR)
        error = zr_errstack_create_last_error("Error closing file \"%s\".", file->name);
    // Comes after the error is built, since the message uses the record's name.
    free_record(file);
    return error;
}

// Run at the start of the operations that take a record. The null test must come first, as the
// others read through the pointer, and the chain reports one problem at most.
void file_check(const zr_file_t *file) {
    if (file == nullptr)
        ZR_ASSERT_FAIL("File is NULL.");
    else if (file->head_guard != ZR_FILE_HEAD)
        ZR_ASSERT_FAIL("File Mag1.");
    else if (file->handle < 0)
        ZR_ASSERT_FAIL("File handle is invalid.");
    else if (file->tail_guard != ZR_FILE_TAIL)
        ZR_ASSERT_FAIL("File Mag2.");
}

// The text belongs to the record, so for an opened file it is gone after file_close.
const char *file_get_name(const zr_file_t *file) {
    file_check(file);
    return file->name;
}

// Makes a single read, so *count may be below n before the end of the file; success with *count 0
// and a nonzero n means the end. Bytes come as they are stored, in text mode too.
zr_errstack_t *file_read(zr_file_t *file, void *buffer, uint32_t n, uint32_t *count) {
    file_check(file);
    *count = 0;
    ssize_t got = read_some(file->handle, buffer, n);
    if (got < 0)
        return zr_errstack_create_last_error("Error reading from file \"%s\".", file->name);
    *count = static_cast<uint32_t>(got);
    return nullptr;
}

// Gives 0 to 255 for a byte, -2 at the end of the file and -1 with an error. The byte is read as
// unsigned, so 0xFF arrives as 255 and cannot be taken for -1. Each call costs one system call.
zr_errstack_t *file_read_char(zr_file_t *file, int32_t *character) {
    file_check(file);
    uint8_t byte = 0;
    ssize_t got = read_some(file->handle, &byte, 1);
    if (got < 0) {
        *character = -1;
        return zr_errstack_create_last_error("Error reading character from file \"%s\".",
                                             file->name);
    }
    *character = got == 0 ? -2 : byte;
    return nullptr;
}

// Appends bytes up to and including the line feed. The end of the file is no error: the rope then
// holds what came before it, and an empty rope tells the caller that nothing was left. With
// maximum 5, "abcd\n" is read whole, while "abcde\n" leaves "abcde" in the rope and returns the
// error.
zr_errstack_t *file_read_line(zr_file_t *file, zr_rope_t *line, uint32_t maximum) {
    file_check(file);
    if (!zr_rope_is_empty(line))
        ZR_ASSERT_FAIL("Rope is not empty.");
    int32_t character = 0;
    uint32_t read = 0;
    while (read < maximum) {
        zr_errstack_t *error = file_read_char(file, &character);
        if (error != nullptr)
            return error;
        if (character == -2)
            return nullptr;
        zr_rope_append_char(line, static_cast<char>(character));
        ++read;
        if (character == '\n')
            return nullptr;
    }
    // The limit was reached before a line end (a limit of 0 reads nothing and says so).
    return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Maximum line length (%u) reached.", maximum);
}

// Writes n bytes from data, in text mode with each line feed sent as a carriage return and a line
// feed. *written counts bytes taken from data and not bytes put in the file: "a\nb" in text mode
// gives 3, though 4 bytes go out. A partial write returns both the count and an error; nothing
// written at all gives -1.
zr_errstack_t *file_write(zr_file_t *file, const void *data, uint32_t n, int64_t *written) {
    file_check(file);
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint64_t consumed = 0;
    if (file->text_mode == 0) {
        consumed = zr_os_write_all(file->handle, bytes, n);
    } else {
        while (consumed < n) {
            uint32_t left = n - static_cast<uint32_t>(consumed);
            // The length of the stretch before the next line feed, sent in one piece. The loop
            // relies on getting left back when there is no line feed, so that the run covers the
            // rest.
            uint32_t run = zr_block_memory_find_byte(bytes + consumed, left, '\n');
            if (run > 0) {
                uint64_t out = zr_os_write_all(file->handle, bytes + consumed, run);
                consumed += out;
                if (out < run)
                    break;
            }
            // Reached when the text does not end in a line feed; without it an extra line end
            // would be added.
            if (consumed == n)
                break;
            static const uint8_t line_end[2] = {'\r', '\n'};
            if (zr_os_write_all(file->handle, line_end, 2) < 2)
                break;
            // Only the one source byte counts, although two were written.
            ++consumed;
        }
    }
    // Requires n above 0, so that writing nothing is a success with 0 and not a failure.
    if (n > 0 && consumed == 0) {
        *written = -1;
        return zr_errstack_create_last_error("Error writing to file \"%s\".", file->name);
    }
    *written = static_cast<int64_t>(consumed);
    if (consumed < n)
        return zr_errstack_create_last_error(
            "Error writing file - intended to write %u bytes but wrote %" PRId64
            " bytes to file \"%s\".",
            n, static_cast<int64_t>(consumed), file->name);
    return nullptr;
}

// The line end is a second write, made only if the text went out whole, and in text mode it is
// expanded like any other. A failure between the two leaves the text without its line end.
zr_errstack_t *file_write_text(zr_file_t *file, int add_newline, const char *text) {
    int64_t written = 0;
    zr_errstack_t *error = file_write(file, text, static_cast<uint32_t>(strlen(text)), &written);
    if (error == nullptr && add_newline != 0)
        error = file_write(file, "\n", 1, &written);
    return error;
}

// Goes through file_write, whose text mode changes nothing here because the data holds no line
// feed. On failure *written is -1 even if earlier pieces reached the file, so the caller cannot
// tell from it how far the file grew.
zr_errstack_t *file_write_zeros(zr_file_t *file, uint64_t n, int64_t *written) {
    file_check(file);
    uint64_t done = 0;
    while (done < n) {
        // Compared in 64 bits before the cast, so the piece fits in 32 bits for any n. For two and
        // a half buffers the pieces are one, one and a half.
        uint64_t piece = n - done < ZR_FILE_ZERO_BUFFER ? n - done : ZR_FILE_ZERO_BUFFER;
        int64_t out = 0;
        zr_errstack_t *error = file_write(file, zeros(), static_cast<uint32_t>(piece), &out);
        if (error != nullptr) {
            *written = -1;
            return error;
        }
        done += piece;
    }
    *written = static_cast<int64_t>(done);
    return nullptr;
}

// whence is 0 for the start, 1 for the current position and 2 for the end. The offset is cast to a
// signed type, so with 1 or 2 a wrapped negative value moves backwards: 2^64 - 10 goes back ten
// bytes. Moving past the end succeeds and does not lengthen the file by itself.
zr_errstack_t *file_seek(zr_file_t *file, uint64_t offset, uint32_t whence) {
    file_check(file);
    int how;
    switch (whence) {
    case 0:
        how = SEEK_SET;
        break;
    case 1:
        how = SEEK_CUR;
        break;
    case 2:
        how = SEEK_END;
        break;
    default:
        ZR_ASSERT_FAIL("Unknown seek position.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Unknown seek position.");
    }
    if (zr_file_os().lseek(file->handle, static_cast<off_t>(offset), how) < 0)
        return seek_error(file, offset);
    return nullptr;
}

// A seek by 0 from the current position changes nothing and returns it. It fails on pipes and
// terminals that have no position, and *offset is then 0.
zr_errstack_t *file_tell(zr_file_t *file, uint64_t *offset) {
    file_check(file);
    off_t at = zr_file_os().lseek(file->handle, 0, SEEK_CUR);
    *offset = at < 0 ? 0 : static_cast<uint64_t>(at);
    if (at < 0)
        return zr_errstack_create_last_error("Error determining offset in file \"%s\".",
                                             file->name);
    return nullptr;
}

// Asks the descriptor rather than the name, so it holds for a renamed or removed file, and the
// position stays where it was.
zr_errstack_t *file_get_length(zr_file_t *file, uint64_t *length) {
    file_check(file);
    struct stat record;
    *length = 0;
    if (zr_file_os().fstat(file->handle, &record) != 0)
        return zr_errstack_create_last_error("Error determining length of file \"%s\".",
                                             file->name);
    *length = static_cast<uint64_t>(record.st_size);
    return nullptr;
}

// Leaves the position at the new end, since the zeros are written from the old end onwards.
// Writing them takes up real disk space, so a full disk shows up here and not at a later write.
zr_errstack_t *file_extend(zr_file_t *file, uint64_t n, int64_t *written) {
    file_check(file);
    *written = 0;
    zr_errstack_t *error = file_seek(file, 0, 2);
    if (error != nullptr) {
        zr_errstack_add(error, "Error extending file \"%s\".", file->name);
        return error;
    }
    return file_write_zeros(file, n, written);
}

zr_errstack_t *file_allocate(zr_file_t *file, uint64_t n, int64_t *written) {
    file_check(file);
    *written = 0;
    // The table may have no fallocate; the whole attempt is then skipped and the zeros are written
    // by file_extend.
    const zr_file_os_t &os = zr_file_os();
    uint64_t length = 0;
    zr_errstack_t *error = os.fallocate != nullptr ? file_get_length(file, &length) : nullptr;
    if (error != nullptr) {
        zr_errstack_add(error, "Error extending file \"%s\".", file->name);
        return error;
    }
    // fallocate refuses a length of 0, and the last test keeps length + n within the signed 64-bit
    // offset. It is written as a subtraction so that the test itself cannot overflow.
    if (os.fallocate != nullptr && n > 0 && n <= uint64_t(INT64_MAX) - length) {
        int rc;
        do {
            // Mode 0 reserves the blocks and also raises the file's length; the new part reads as
            // zeros.
            rc = os.fallocate(file->handle, 0, static_cast<off_t>(length), static_cast<off_t>(n));
        } while (rc != 0 && errno == EINTR);
        // The call does not move the position, so it is set to the end, where file_extend would
        // have left it.
        if (rc == 0)
            return file_seek(file, 0, 2);
        // A file system without the call gets its zeros written; any other failure (a full
        // disk above all) is the extension's.
        if (errno != EOPNOTSUPP && errno != ENOSYS) {
            *written = -1;
            return zr_errstack_create_last_error("Error extending file \"%s\".", file->name);
        }
    }
    return file_extend(file, n, written);
}

zr_errstack_t *file_reduce(zr_file_t *file, uint64_t n) {
    file_check(file);
    // The seek finds the new length without asking for the old one: from a file of 1000 bytes, n
    // of 100 gives 900. An n above the length fails here because the position would be negative,
    // and the file is left unchanged.
    off_t at = zr_file_os().lseek(file->handle, -static_cast<off_t>(n), SEEK_END);
    if (at < 0)
        return zr_errstack_create_last_error("Error seeking to byte %" PRId64
                                             " within file \"%s\".",
                                             -static_cast<int64_t>(n), file->name);
    return set_end(file, static_cast<uint64_t>(at), "Error reducing file \"%s\".");
}

// The position is not adjusted, so after a cut it may lie past the end; a write there would leave
// a gap of zeros.
zr_errstack_t *file_set_length(zr_file_t *file, uint64_t length) {
    file_check(file);
    return set_end(file, length, "Error truncating file \"%s\".");
}

// Takes over the record: it is closed whether or not the cut worked, and the caller must not close
// it again.
zr_errstack_t *file_truncate_and_close(zr_file_t *file, uint64_t length) {
    file_check(file);
    zr_errstack_t *error = file_seek(file, length, 0);
    if (error == nullptr)
        error = set_end(file, length, "Error truncating file \"%s\".");
    return zr_errstack_keep_first(error, file_close(file));
}

zr_errstack_t *file_truncate_name(const char *name, uint64_t length) {
    zr_file_t *file = nullptr;
    // Without FILE_CREATE, so a name that does not exist is an error and no empty file appears.
    zr_errstack_t *error = file_open(&file, name, FILE_READ_WRITE | FILE_BINARY);
    if (error != nullptr)
        return error;
    return file_truncate_and_close(file, length);
}

zr_errstack_t *file_flush(zr_file_t *file) {
    file_check(file);
    // Standard input is not exempt here, unlike in file_sync; for a terminal or a pipe data_sync
    // accepts the refusal.
    if (is_standard(file) && (file->handle == 1 || file->handle == 2))
        return nullptr;
    if (data_sync(file->handle) != 0)
        return zr_errstack_create_last_error("Error flushing file \"%s\".", file->name);
    return nullptr;
}

zr_errstack_t *file_sync(zr_file_t *file) {
    file_check(file);
    if (is_standard(file))
        return nullptr;
    if (data_sync(file->handle) != 0)
        return zr_errstack_create_last_error("Error syncing file \"%s\".", file->name);
    return nullptr;
}

// Does not wait. A lock held elsewhere is not an error: the call returns null with
// ZR_FILE_LOCK_HELD, so the caller must look at *state and not just at the result. The lock is
// advisory and stops no one from reading or writing without asking for it.
zr_errstack_t *file_lock(zr_file_t *file, uint32_t *state) {
    file_check(file);
    if (file->locked != 0) {
        ZR_ASSERT_FAIL("This file handle is already locked.");
        *state = ZR_FILE_LOCK_ERROR;
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Error locking file \"%s\".", file->name);
    }
    // An open-file-description lock belongs to this handle alone, so a second handle of the
    // same process is refused as one of another process is. A read-only handle can only take a
    // shared lock, which still excludes every writer's lock.
    struct flock range = {};
    // The kernel grants a write lock only on a descriptor open for writing, so a read-only handle
    // would be refused with EBADF.
    range.l_type = file->writable != 0 ? F_WRLCK : F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(LOCK_START);
    range.l_len = static_cast<off_t>(LOCK_LENGTH);
    if (fcntl(file->handle, F_OFD_SETLK, &range) == 0) {
        file->locked = 1;
        *state = ZR_FILE_LOCKED;
        return nullptr;
    }
    if (errno == EAGAIN || errno == EACCES) {
        *state = ZR_FILE_LOCK_HELD;
        return nullptr;
    }
    *state = ZR_FILE_LOCK_ERROR;
    return zr_errstack_create_last_error("Error locking file \"%s\".", file->name);
}

zr_errstack_t *file_unlock(zr_file_t *file) {
    file_check(file);
    if (file->locked == 0) {
        ZR_ASSERT_FAIL("This file handle is not locked.");
        return nullptr;
    }
    // Cleared before the system call, so the record counts as unlocked even when that call fails.
    file->locked = 0;
    struct flock range = {};
    range.l_type = F_UNLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(LOCK_START);
    range.l_len = static_cast<off_t>(LOCK_LENGTH);
    if (fcntl(file->handle, F_OFD_SETLK, &range) != 0)
        return zr_errstack_create_last_error("Error unlocking file \"%s\".", file->name);
    return nullptr;
}

// Reads at most n bytes from the start of the file in a single read. FILE_BINARY is added to the
// flags, so passing FILE_TEXT gives both and is refused by file_check_flags.
zr_errstack_t *file_read_name(const char *name, uint32_t flags, void *buffer, uint32_t n,
                              uint32_t *count) {
    *count = 0;
    if (name == nullptr) {
        ZR_ASSERT_FAIL("file_name is NULL string");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "file_name is NULL string");
    }
    zr_file_t *file = nullptr;
    zr_errstack_t *error = file_open(&file, name, flags | FILE_READ_ONLY | FILE_BINARY);
    if (error != nullptr)
        return error;
    error = file_read(file, buffer, n, count);
    return zr_errstack_keep_first(error, file_close(file));
}

// Reads the whole file into an empty rope. After a failure the rope may hold the pieces read so
// far, so its content counts only when null is returned.
zr_errstack_t *file_load(const char *name, uint32_t type, zr_rope_t *data) {
    if (!zr_rope_is_empty(data))
        ZR_ASSERT_FAIL("Data rope should be empty.");
    if (type != FILE_TEXT && type != FILE_BINARY) {
        ZR_ASSERT_FAIL("File type must be either FILE_TEXT or FILE_BINARY.");
        // Goes on as binary, which keeps every byte, when the type is neither of the two.
        type = FILE_BINARY;
    }
    zr_file_t *file = nullptr;
    zr_errstack_t *error = file_open(&file, name, FILE_READ_ONLY | type);
    if (error != nullptr)
        return error;
    auto *piece = static_cast<uint8_t *>(zr_mem_alloc(ZR_FILE_LOAD_PIECE));
    for (;;) {
        uint32_t got = 0;
        error = file_read(file, piece, ZR_FILE_LOAD_PIECE, &got);
        if (error != nullptr)
            break;
        // The rope's length has 32 bits. Adding in 64 bits keeps the sum from wrapping, and the
        // limit is checked before the piece is appended.
        if (static_cast<uint64_t>(zr_rope_length(data)) + got >= UINT32_MAX) {
            error =
                zr_errstack_create(ZR_ERRSTACK_NO_CODE, "File \"%s\" is too large to load.", name);
            break;
        }
        zr_rope_append_bytes(data, piece, got);
        // A piece that is not full is taken as the end. A file of exactly one piece takes a second
        // read, which gives 0.
        if (got < ZR_FILE_LOAD_PIECE)
            break;
    }
    zr_mem_free(piece);
    // The file is closed on every way out of the loop, also after a failed read.
    error = zr_errstack_keep_first(error, file_close(file));
    if (error == nullptr && type == FILE_TEXT) {
        // Every carriage return goes, also past a zero byte in the text.
        char *text = zr_rope_text(data);
        // Compacts the text in place: kept never passes i, so no character is overwritten before
        // it is read. "a\r\nb" has length 4 and ends as "a\nb" with kept 3. Lone carriage returns
        // go as well.
        uint32_t length = zr_rope_length(data), kept = 0;
        for (uint32_t i = 0; i < length; ++i)
            if (text[i] != '\r')
                text[kept++] = text[i];
        zr_rope_set_length(data, kept);
    }
    return error;
}

// Creates the file if needed and writes from its start. An existing file is cut only if flags hold
// FILE_TRUNC: otherwise saving 3 bytes over 10 leaves the last 7 in place.
zr_errstack_t *file_save(const char *name, uint32_t flags, int sync, const void *data, uint32_t n,
                         int64_t *written) {
    *written = 0;
    if ((flags & (FILE_TEXT | FILE_BINARY)) == 0) {
        ZR_ASSERT_FAIL("Must pass one of FILE_BINARY or FILE_TEXT.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Error opening file \"%s\".", name);
    }
    zr_file_t *file = nullptr;
    zr_errstack_t *error = file_open(&file, name, flags | FILE_READ_WRITE | FILE_CREATE);
    if (error != nullptr)
        return error;
    // An n of 0 skips the write, so data may then be null and the call just makes or opens the
    // file.
    if (n != 0) {
        if (data == nullptr)
            ZR_ASSERT_FAIL("Pointer is NULL!");
        else
            error = file_write(file, data, n, written);
    }
    // The sync needs the open descriptor, so it comes before the close, and it is skipped when the
    // write already failed.
    if (error == nullptr && sync != 0)
        error = file_sync(file);
    return zr_errstack_keep_first(error, file_close(file));
}

// Says whether the name leads to anything, a directory included. stat follows symbolic links, so a
// link whose target is gone counts as absent.
zr_errstack_t *file_exists(const char *name, uint32_t *exists) {
    *exists = 0;
    if (name == nullptr)
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                  "file_exists(): Please use a non-NULL file name string address.");
    size_t length = strlen(name);
    if (length > 0 && name[length - 1] == '/')
        ZR_ASSERT_FAIL("File name must not end with path delimiter.");
    struct stat record;
    if (stat(name, &record) == 0) {
        *exists = 1;
        return nullptr;
    }
    // ENOTDIR means that a component on the way is not a directory, so nothing can exist under
    // that name. Other failures, such as a missing search permission, leave the question open and
    // are reported.
    if (errno == ENOENT || errno == ENOTDIR)
        return nullptr;
    return zr_errstack_create_last_error("Error identifying presence of \"%s\".", name);
}

// Answers by opening the file, so 0 can mean that it is absent, is a directory or may not be read;
// the reason is discarded with the error.
int file_can_open(const char *name) {
    zr_file_t *file = nullptr;
    zr_errstack_t *error = file_open(&file, name, FILE_READ_ONLY | FILE_BINARY);
    if (error != nullptr) {
        zr_errstack_destroy(error);
        return 0;
    }
    // A directory opens for reading here, but it is no file to read.
    struct stat record;
    bool directory = zr_file_os().fstat(file->handle, &record) == 0 && S_ISDIR(record.st_mode);
    std::string copy = name;
    error = file_close(file);
    if (error != nullptr) {
        ZR_ASSERT_FAIL("Error closing file \"%s\" whose existence is being tested!\n%s",
                       copy.c_str(), zr_errstack_get_text(error, ZR_ERRSTACK_LAYOUT_PEOPLE));
        zr_errstack_destroy(error);
    }
    return directory ? 0 : 1;
}

// The name is counted and need not end in a zero, so a terminated copy is made. A file that exists
// but cannot be opened for reading is also answered with "File not found.".
zr_errstack_t *file_get_type(const char *name, uint32_t length, uint32_t *kind) {
    std::string path(name, length);
    *kind = 0;
    if (zr_filemisc_is_directory(path.c_str())) {
        *kind = ZR_FT_DIRECTORY;
        return nullptr;
    }
    if (file_can_open(path.c_str()) != 0) {
        *kind = ZR_FT_FILE;
        return nullptr;
    }
    return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "File not found.");
}

// Renames and then makes the change durable. Two identical names return success before any other
// test, so a null result does not prove that the file exists.
zr_errstack_t *file_rename(const char *old_name, uint32_t old_length, const char *new_name,
                           uint32_t new_length, uint32_t kind) {
    if (!zr_file_type_is_valid(kind))
        ZR_ASSERT_FAIL("ft_k.");
    std::string from(old_name, old_length), to(new_name, new_length);
    // This platform's names are case-sensitive: names that differ in case are two files.
    if (old_length == new_length && memcmp(old_name, new_name, old_length) == 0)
        return nullptr;
    const char *kind_name = zr_file_type_name(kind);
    zr_errstack_t *error = nullptr;
    // Must run before the names go to the system, which would see them end at the first zero byte.
    if (names_hold_nul(old_name, old_length) || names_hold_nul(new_name, new_length)) {
        error = zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                   "%s file specification contains a NUL (0) byte.",
                                   names_hold_nul(old_name, old_length) ? "Old" : "New");
    } else if (old_length > NAME_LIMIT) {
        error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "%s file name string is too long.", "Old");
    } else if (new_length > NAME_LIMIT) {
        error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "%s file name string is too long.", "New");
    } else {
        // Only the low byte chooses the case, so bits above it do not matter here.
        switch (kind & 0xFF) {
        case ZR_FT_DIRECTORY:
        case ZR_FT_FILE:
            // rename(2) replaces an existing target atomically: no moment without either.
            if (zr_os_rename(from.c_str(), to.c_str()) == 0) {
                // The new entry is synced first and the directory that lost the old one after it,
                // if it is a different one.
                error = zr_filemisc_sync_parent(to.c_str());
                // The directory part up to and including the last slash: "/a/x" gives "/a/".
                // Without a slash rfind returns npos, and adding 1 wraps it to 0, which gives an
                // empty string.
                std::string a = from.substr(0, from.rfind('/') + 1);
                std::string b = to.substr(0, to.rfind('/') + 1);
                if (error == nullptr && a != b)
                    error = zr_filemisc_sync_parent(from.c_str());
            } else if (errno == EXDEV && (kind & 0xFF) == ZR_FT_FILE) {
                // rename cannot cross file systems. A file is copied instead and the source is
                // deleted only once the copy has succeeded; a directory is not copied and takes
                // the error branch below.
                error = zr_filemisc_copy_file(from.c_str(), old_length, to.c_str(), new_length);
                if (error == nullptr)
                    error = zr_filemisc_delete(from.c_str(), old_length, ZR_FT_FILE);
            } else if (errno != 0) {
                error = zr_errstack_create_last_error("Rename %s system call failed.", kind_name);
            } else {
                error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Rename %s system call failed.",
                                           kind_name);
            }
            break;
        case ZR_FT_SYMBOLIC_LINK:
            error = zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                       "This platform does not support symbolic links.");
            break;
        case ZR_FT_VOLATILE_FILE:
            error = zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                       "The renaming of volatile files is not supported.");
            break;
        case ZR_FT_SOCKET:
            error = zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                       "The renaming of sockets is not supported.");
            break;
        default:
            ZR_ASSERT_FAIL("Invalid file type for ft_k (case).");
            error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Invalid file type.");
            break;
        }
    }
    // Every failing case passes here, so each error ends with the same line naming both files.
    if (error != nullptr)
        zr_errstack_add(error, "Error renaming %s \"%s\" to \"%s\".", kind_name, from.c_str(),
                        to.c_str());
    return error;
}

// Gives a pointer to a shared static record, so all callers see the same lock mark. An unknown
// number falls back to standard error after the assertion.
zr_file_t *file_standard_stream(uint32_t which) {
    if (which > ZR_STANDARD_ERROR) {
        ZR_ASSERT_FAIL("Unknown console.");
        which = ZR_STANDARD_ERROR;
    }
    return &standard_streams[which];
}

// Brings back a file whose name has vanished while this handle is still open. The handle must
// allow reading. *done is 1 only if a new copy was completed; the handle itself still refers to
// the removed file, so the caller must open the name again to use the copy.
zr_errstack_t *file_reconstruct(zr_file_t *file, uint32_t *done) {
    file_check(file);
    *done = 0;
    uint32_t exists = 0;
    zr_errstack_t *error = file_exists(file->name, &exists);
    if (error == nullptr && exists != 0)
        return nullptr;
    if (error == nullptr) {
        zr_rope_t directory;
        zr_rope_initialise(&directory, nullptr);
        zr_pathname_get_directory(file->name, static_cast<uint32_t>(strlen(file->name)),
                                  &directory);
        // An empty result means a bare name in the current directory, where there is nothing to
        // create.
        if (!zr_rope_is_empty(&directory))
            error = zr_filemisc_create_directory_path(&directory);
        zr_rope_finalise(&directory);
    }
    zr_file_t *copy = nullptr;
    if (error == nullptr) {
        // FILE_BINARY copies the bytes unchanged, whatever mode the first handle has; in text mode
        // each line feed would gain a carriage return.
        error =
            file_open(&copy, file->name, FILE_WRITE_ONLY | FILE_CREATE | FILE_APPEND | FILE_BINARY);
        if (error != nullptr)
            zr_errstack_add(error, "Failed to open reconstructed file.");
    }
    if (error == nullptr) {
        // The removed file's content is still reachable through this handle.
        auto *piece = static_cast<uint8_t *>(zr_mem_alloc(ZR_FILE_LOAD_PIECE));
        // pread takes the offset from here and leaves the handle's own position untouched, so its
        // user can go on reading where it was.
        uint64_t offset = 0;
        for (;;) {
            ssize_t got;
            do
                got = zr_file_os().pread(file->handle, piece, ZR_FILE_LOAD_PIECE,
                                         static_cast<off_t>(offset));
            while (got < 0 && errno == EINTR);
            if (got < 0) {
                error =
                    zr_errstack_create_last_error("Error reading from file \"%s\".", file->name);
                break;
            }
            if (got == 0)
                break;
            int64_t written = 0;
            error = file_write(copy, piece, static_cast<uint32_t>(got), &written);
            if (error != nullptr)
                break;
            offset += static_cast<uint64_t>(got);
        }
        zr_mem_free(piece);
        if (error == nullptr)
            error = file_flush(copy);
        error = zr_errstack_keep_first(error, file_close(copy));
        if (error == nullptr)
            *done = 1;
    }
    if (error != nullptr)
        zr_errstack_add(error, "Failed to reconstruct file.");
    return error;
}

// Empties an existing file of that name. With expand 0 the size is not used and the file stays
// empty; otherwise size zeros are written.
zr_errstack_t *file_create_sized(const char *name, uint64_t size, int expand) {
    zr_file_t *file = nullptr;
    zr_errstack_t *error =
        file_open(&file, name, FILE_WRITE_ONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY);
    if (error != nullptr)
        return error;
    if (expand != 0) {
        int64_t written = 0;
        error = file_extend(file, size, &written);
    }
    return zr_errstack_keep_first(error, file_close(file));
}

zr_errstack_t *file_create_allocated(const char *name, uint64_t size, uint32_t kind, int expand,
                                     int zero) {
    zr_errstack_t *error = nullptr;
    if (kind != ZR_FT_DIRECTORY && kind != ZR_FT_FILE) {
        error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Invalid file type found.");
    } else {
        // zero has no other effect: the expansion writes zeros in either case, so asking for them
        // without expanding makes no sense.
        if (zero != 0 && expand == 0)
            ZR_ASSERT_FAIL("zero_data TRUE but expand_file FALSE.");
        error = file_create_sized(name, size, expand);
    }
    if (error != nullptr)
        zr_errstack_add(error, "Creation and Allocation of file \"%s\" failed.", name);
    return error;
}

zr_errstack_t *file_bulk_create(const zr_file_bulk_entry_t *entries, uint32_t count, int expand,
                                uint64_t *total) {
    *total = 0;
    if (count == 0)
        return nullptr;
    zr_rope_t directory;
    zr_rope_initialise(&directory, nullptr);
    // Only the first entry's directory is looked at, and just to assert that the names carry one;
    // the rope is not used further.
    zr_pathname_get_directory(zr_rope_text(entries[0].name), zr_rope_length(entries[0].name),
                              &directory);
    if (zr_rope_is_empty(&directory))
        ZR_ASSERT_FAIL("Empty pathname found.");
    zr_rope_finalise(&directory);
    for (uint32_t i = 0; i < count; ++i) {
        const char *name = zr_rope_text(entries[i].name);
        zr_errstack_t *error = file_create_sized(name, entries[i].size, expand);
        if (error == nullptr) {
            *total += entries[i].size;
            continue;
        }
        zr_errstack_add(error, "Creation and Allocation of file \"%s\" failed.", name);
        // Undoes the earlier entries in reverse. After a failure at index 3 it deletes 2, 1 and 0,
        // and after one at index 0 it deletes nothing.
        while (i-- > 0) {
            zr_errstack_t *undo = zr_filemisc_delete(
                zr_rope_text(entries[i].name), zr_rope_length(entries[i].name), entries[i].kind);
            // A failed deletion is dropped so that the caller gets the error that stopped the
            // creation.
            if (undo != nullptr)
                zr_errstack_destroy(undo);
        }
        *total = 0;
        zr_errstack_add(error, "Bulk file allocation failed.");
        return error;
    }
    return nullptr;
}

zr_errstack_t *file_extend_allocation(const char *name, uint64_t) {
    zr_errstack_t *error = zr_errstack_create(ZR_FILE_UNSUPPORTED, "Operation unsupported.");
    zr_errstack_add(error, "Error extending allocation for file \"%s\".", name);
    return error;
}

// Succeeds without doing anything, so that file_shrink can run through on this platform.
zr_errstack_t *file_release_allocation(const char *, uint64_t) {
    return nullptr;
}

// The allocated size is worked out by rounding the length up to whole blocks, not read from the
// file system, so a sparse file counts as full. With blocks of 4096, a length of 5000 gives (5000
// + 4095) / 4096 = 2 blocks, or 8192; a length of 0 gives 0.
zr_errstack_t *file_get_allocated_size(const char *name, uint64_t *allocated, uint64_t *size) {
    *allocated = 0;
    *size = 0;
    struct stat record;
    if (stat(name, &record) != 0)
        return zr_errstack_create_os_reference("#EBB61AC2");
    uint32_t unit = 0;
    zr_errstack_t *error = zr_filesystem_block_size(name, &unit);
    if (error != nullptr)
        return error;
    *size = static_cast<uint64_t>(record.st_size);
    *allocated = unit == 0 ? *size : (*size + unit - 1) / unit * unit;
    return nullptr;
}

// Measures before and after and reports the difference. As file_release_allocation frees nothing,
// *released is 0 unless something else shortens the file in between.
zr_errstack_t *file_shrink(const char *name, uint64_t *released) {
    *released = 0;
    uint64_t before = 0, after = 0, size = 0;
    zr_errstack_t *error = file_get_allocated_size(name, &before, &size);
    // The difference cannot wrap, because the allocated size is the length rounded up.
    if (error == nullptr)
        error = file_release_allocation(name, before - size);
    if (error == nullptr)
        error = file_get_allocated_size(name, &after, &size);
    if (error != nullptr) {
        zr_errstack_add(error, "Error shrinking file \"%s\".", name);
        return error;
    }
    *released = before > after ? before - after : 0;
    return nullptr;
}

// A second call does nothing, so the buffer is not allocated twice.
void file_package_initialise() {
    if (package_zeros != nullptr)
        return;
    package_zeros = static_cast<uint8_t *>(zr_mem_aligned_alloc(ZR_FILE_ZERO_BUFFER, 512));
    memset(package_zeros, 0, ZR_FILE_ZERO_BUFFER);
}

void file_package_finalise() {
    zr_mem_aligned_free(package_zeros);
    // Sends zeros() back to the static buffer and lets the package be started again.
    package_zeros = nullptr;
}
