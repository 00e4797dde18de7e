// The product's own files and folders in the system directory (logs, their index, lock files):
// opened without following a link and used only when they belong to the effective user, so that
// no other local user can point them at another file or read them; and the check that the
// system directory itself is safe to keep them in.
#pragma once

#include <string>

// A folder or plain file of ours: it belongs to the effective user; a mode that lets others in
// is narrowed (0700 for a folder, 0600 for a file), since an owner may always do that. 0, or
// EACCES (another user's, or not a plain file or folder), or the failing call's errno.
int korvane_check_ours(int fd, bool directory);

// Opens a file of ours: flags as for open(2), with O_NOFOLLOW and O_CLOEXEC added; a file it
// creates is 0600. The descriptor, or -1 with errno: EACCES for a link or another user's file.
int korvane_open_ours(const std::string &path, int flags);

// Why the system directory cannot hold the product's files, or "" when it can: it is missing,
// is no directory, belongs to a user other than root or the effective user, can be written by
// its group or by others (who could put links or files of theirs in it), or is not writable by
// this user. *err gets the matching errno (ENOENT, ENOTDIR, EACCES).
std::string korvane_system_dir_problem(const std::string &dir, int *err);

// The secret held in the first line of a file (its line end dropped), so that a password need not
// stand on a command line, where every local user sees it. False with the reason in *error.
bool korvane_read_secret_file(const std::string &path, std::string *secret, std::string *error);
