// The plugin's platform layer on POSIX: system error texts, debugger output, named mutexes,
// socket start and stop counting, chunked file transfers, share and certificate paths, and the
// mounting of the appliance's share.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <sys/types.h>

#include "lib/stspiKorvane/host_interface.h"
#include "lib/stspiKorvane/pgnstate.h"

// Error texts. The buffers are 1024 bytes.
inline constexpr size_t SYS_ERROR_TEXT_SIZE = 1024;
char *sys_error_text(char *buf, int code);       // "0x%08X, %s" or "0x%08X, Unknown Error."
char *sys_error_text_plain(int code, char *buf); // the system's text alone; NULL buf: a static one
int sys_errno();

// Debugger output: formatted into 2048 bytes, a newline appended when missing, handed to the
// debug sink (syslog at debug priority unless a sink is installed).
void sys_debug_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
typedef void (*sys_debug_sink_t)(const char *text);
void sys_set_debug_sink(sys_debug_sink_t sink); // NULL restores syslog

// Named mutexes. An infinite wait is SYS_INFINITE.
inline constexpr uint32_t SYS_INFINITE = 0xFFFFFFFFu;
int sys_create_mutex(const char *name, sys_mutex_t *out);      // 0, or -1 with errno (22, 12)
void sys_close_mutex(sys_mutex_t *mutex);                      // closes and sets it to NULL
int _sys_lock_mutex(sys_mutex_t mutex, uint32_t milliseconds); // 0, or -1 with errno
int _sys_unlock_mutex(sys_mutex_t mutex);
int sys_lock_log_index();   // pgn_index_mutex with LOG_TIMEOUT
int sys_unlock_log_index(); // answers 0

// Sockets: every socket made by sys_socket_create holds one start-up reference until
// sys_close_socket closes it; only the first reference starts the layer and the last stops it.
int sys_socket_startup();
int sys_socket_cleanup();
int sys_socket_create();
// Connects within SYS_CONNECT_TIMEOUT_MS (scaled by the test time scale): an address that
// never answers fails with ETIMEDOUT, as a refused one fails with its own error.
inline constexpr uint64_t SYS_CONNECT_TIMEOUT_MS = 60000;
int sys_socket_connect(int sock, const struct sockaddr_in *addr);
int sys_close_socket(int sock);
int32_t sys_socket_refcount();           // references now held
uint16_t sys_socket_requested_version(); // version word of the last start: minor << 8 | major

// Chunked transfers of the NAS path: the whole length, in pieces the kernel accepts, resuming
// after interruptions and short transfers. A read stops early only at end of file and answers
// the count read; a read call that fails answers -1 with errno, whatever came before it (the
// bytes already in the buffer are counted in *moved when asked for). A write call that fails
// after some bytes moved ends the transfer with that count (errno set), so that the caller
// reports only the rest as unwritten; one that fails before any answers -1 with errno.
int64_t sys_read_chunks(int fd, void *buf, uint64_t length, uint64_t *moved = nullptr);
int64_t sys_write_chunks(int fd, const void *buf, uint64_t length);

// Paths. Out buffers of SYS_PATH_SIZE (261) bytes unless said otherwise; texts are cut to fit.
inline constexpr size_t SYS_PATH_SIZE = 261;
inline constexpr size_t SYS_NAS_PATH_SIZE = 2048;
char *sys_join_path(const char *name, const char *dir, char *out); // NULL, errno 22: empty dir
const char *sys_base_name(const char *path);
char *sys_unc_share(const char *host, const char *share, char *out); // \\host\share
// The local file of \\host\share\dir\file under the share root (out of 2048 bytes), or NULL with
// errno 22 when a part is empty, "." or "..", or holds a separator.
char *sys_nas_path(const char *host, const char *share, const char *dir, const char *file,
                   char *out);
char *sys_nas_image_path(const char *host, const char *share, const char *dir,
                         const char *image_name, const char *suffix, char *out);

// Files of the share, by their local path under the share root (as sys_nas_path gives it):
// resolved below the share root without following any link, so that a link planted in the share
// can neither take a write outside it nor hand a read any other file. -1 with errno, ELOOP for a
// link (or a path that would leave the share root); flags and mode as for open(2).
int sys_share_open(const char *path, int flags, mode_t mode);
// Test seam: false makes sys_share_open walk the path itself, as on kernels without openat2.
extern bool sys_share_openat2;
int sys_share_unlink(const char *path);
// The text of a share failure: ELOOP names the link, other numbers the system's text (buffer of
// SYS_ERROR_TEXT_SIZE bytes).
const char *sys_share_error_text(int err, char *buf);

// The certificate directory <system dir>/Korvane and its four files, built once and kept.
const char *sys_cert_dir();
const char *sys_cacert_path();
const char *sys_cert_path();
const char *sys_key_path();
const char *sys_crl_path();

// The user name and the secret of a kind-0 credential: two NUL-terminated texts one after the
// other in its 1024 bytes, read without running past them. 0, or EINVAL (both texts empty) when
// one does not fit its buffer with its NUL. A null credential gives two empty texts.
int sys_credential_texts(const stspi_credential_t *cred, char *user, size_t user_size, char *secret,
                         size_t secret_size);

// Mounts the appliance's share for the NAS paths: checks the credential and that the share is
// mounted at its local directory (an administrator mounts it there). Answers an STS number.
sts_t sys_mount_volume(const stspi_credential_t *cred, const char *share,
                       const stspi_host_context_t *ctx, const char *host);
