// Named locks shared by the threads of a process and by the processes of one system directory,
// in place of named Windows mutexes: an in-process recursive lock plus an open-file-description
// lock on a 0600 file under <system dir>/locks/, so that a holder that dies releases the lock
// and no other local user can hold or block it.
#pragma once

#include <cstdint>
#include <string>

struct korvane_named_lock_t;

// The answers of korvane_named_lock_wait when the lock was obtained.
inline constexpr int KORVANE_LOCK_ACQUIRED = 0;
// Obtained, but the last holder (another process) ended without releasing it.
inline constexpr int KORVANE_LOCK_ABANDONED = 1;

// Opens the lock of this name: every open of one name in a process shares one lock (as two
// handles of one Windows mutex do), each open being matched by a close. The name may hold any
// characters; the lock file is made at the first wait, under the system directory of that
// moment. Answers NULL with errno EINVAL for a NULL or empty name, ENOMEM when out of memory.
korvane_named_lock_t *korvane_named_lock_open(const char *name);

// Gives up one open; the last one frees the lock (a lock still held is dropped with it).
void korvane_named_lock_close(korvane_named_lock_t *lock);

// Waits for the lock at most timeout_ms milliseconds (negative: without limit). The calling
// thread may take a lock it holds again; each wait is matched by a release. Answers
// KORVANE_LOCK_ACQUIRED or KORVANE_LOCK_ABANDONED, or -1 with errno: ETIMEDOUT, EACCES (the lock
// file or its folder belongs to another user or is not a plain file or folder), or what opening
// the lock file answered (ENOENT for a missing system directory, for example).
int korvane_named_lock_wait(korvane_named_lock_t *lock, int64_t timeout_ms);

// Releases one wait of the calling thread. Answers 0, or -1 with errno EPERM when the calling
// thread does not hold the lock.
int korvane_named_lock_release(korvane_named_lock_t *lock);

// The lock file that a name is kept in under a system directory: every character other than
// letters, digits, '-', '_' and '.' is written as %XX, so that different names never share a file
// and no name leaves the folder.
std::string korvane_named_lock_path(const std::string &system_dir, const std::string &name);
