// Shadow files of the data-mover client: one local file per open remote file, kept in a private
// directory of this process, with the helpers that make and remove their directories.
#pragma once

#include <string>

struct file_io_t;
struct transport_log_t;

// The directory all shadow files of this process live under: made on first use with mkdtemp
// (mode 0700) below $TMPDIR or /tmp, so no other local user can place or read files there, and
// removed at exit when empty. Empty when it cannot be made.
const std::string &dm_shadow_root();

// The shadow path of a remote file name: the root, then the name with backslashes turned into
// slashes, empty, "." and ".." components neutralised so the path never leaves the root, cut to
// 253 characters. Names that collide only share an empty placeholder file.
std::string dm_shadow_path(const char *name);

// Creates every directory along path (not its last part). 0, -1, or DM_ERR_INVALID_ARGS for a
// null path.
int dm_mkdirs(const char *path);

// Removes the emptied directories of a deleted file up to (not including) the shadow root
// (root: null for this process's root). 0 when the root was reached, -1 when a directory could
// not be removed (not empty, missing, or the path is not under the root).
int dm_shadow_rmdirs(const char *path, const char *root = nullptr);

// Opens the shadow file at path for reading and writing, made with its directories where
// missing; null with *result and errno set as file_io_open sets them.
file_io_t *dm_shadow_open(const char *path, int *result);

// Deletes a shadow file and its emptied directories; the deletion's result.
int dm_shadow_unlink(const char *path, transport_log_t *log = nullptr);
