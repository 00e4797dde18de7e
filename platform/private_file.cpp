// The product's own files, opened without links and checked for their owner.
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int korvane_check_ours(int fd, bool directory) {
    struct stat st;
    // Asks the open descriptor rather than the path, so the answer is about the very file the
    // caller goes on to use, even if its name is repointed meanwhile.
    if (fstat(fd, &st) != 0)
        return errno;
    if ((directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) || st.st_uid != geteuid())
        return EACCES;
    mode_t want = directory ? 0700 : 0600;
    // Only surplus bits cause a change: 0640 leaves 0040 and becomes 0600, while 0400 leaves
    // nothing and stays as it is.
    if ((st.st_mode & 0777 & ~want) != 0 && fchmod(fd, want) != 0)
        return errno;
    return 0;
}

int korvane_open_ours(const std::string &path, int flags) {
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // O_NOFOLLOW reports a link as ELOOP, and a folder opened for writing gives EISDIR; a
        // folder opened read-only gets through open and is refused by the check below.
        if (errno == ELOOP || errno == EISDIR)
            errno = EACCES;
        return -1;
    }
    int rc = korvane_check_ours(fd, false);
    if (rc != 0) {
        close(fd);
        // Set after close, which may itself change errno.
        errno = rc;
        return -1;
    }
    return fd;
}

std::string korvane_system_dir_problem(const std::string &dir, int *err) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        *err = errno;
        return errno == ENOENT ? "does not exist"
                               : std::string("cannot be read: ") + strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        *err = ENOTDIR;
        return "is not a directory";
    }
    *err = EACCES;
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return "belongs to user " + std::to_string(st.st_uid) + ", neither root nor this user";
    // The sticky bit makes no exception: a folder of mode 1777 is refused too.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("can be written by other users (mode ") + mode + ")";
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return "is not writable by this user";
    *err = 0;
    return "";
}

bool korvane_read_secret_file(const std::string &path, std::string *secret, std::string *error) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::string line;
    // An int, so that EOF stays distinct from a byte 0xFF.
    int c;
    while ((c = getc(f)) != EOF && c != '\n')
        line += static_cast<char>(c);
    // EOF ends the loop on a read error as well, and the stream can be asked which it was only
    // before fclose.
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        *error = "cannot read " + path;
        return false;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    *secret = line;
    return true;
}
