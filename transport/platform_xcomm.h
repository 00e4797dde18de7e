// The small operating-system layer under XCOMM: 64-bit byte order, the process-wide start and
// lock, gathering send and scattering receive, socket error and address texts, and the socket
// options every XCOMM socket receives (two fixed tables and the administrator's settings).
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// 64-bit fields travel most significant byte first whatever the host's byte order.
uint64_t htonll(uint64_t value);
// Reads eight bytes in network order from source into *destination.
void ntohll(const void *source, uint64_t *destination);

// Buffers one send or receive call takes at most (the header and up to three data buffers).
constexpr int MAX_BUF_COUNT = 4;

// A scatter list as the socket and TLS calls take it: entries of address and length.
struct xcomm_msghdr_t {
    struct iovec *msg_iov;
    int msg_iovlen;
};

// Run by every context start: takes the process-wide lock once (so TLS start-up can use it).
void xcomm_platform_init();

// Creates the process-wide XCOMM lock on the first call; 1 when it is available, 0 when it could
// not be made. Safe against any number of simultaneous first callers.
int xcomm_global_lock();
// The process-wide lock itself (valid once xcomm_global_lock returned 1); never destroyed.
pthread_mutex_t *xcomm_global_mutex();

// One gathering write without blocking: bytes written or -1 with errno set (EAGAIN when the
// socket takes nothing now). Fewer than MAX_BUF_COUNT entries.
ssize_t xcomm_sendmsg(const xcomm_msghdr_t *msg, int sock);
// The same for a write that gathers several messages: at most XCOMM_GATHER_MAX entries.
constexpr int XCOMM_GATHER_MAX = 66;
ssize_t xcomm_sendmsg_gather(const xcomm_msghdr_t *msg, int sock);
// One scattering read without blocking: bytes read, 0 when the peer closed, or -1 with errno.
// At most MAX_BUF_COUNT entries; of the flags only the peek bit (MSG_PEEK) is passed on.
ssize_t xcomm_recvmsg(int flags, const xcomm_msghdr_t *msg, int sock);

// The system's text for an error number (0: the current errno) into text (when given); returns
// the number.
int xcomm_errmsg(int error, char *text, size_t size);

// Dotted text of an IPv4 address into buffer (at least 80 bytes); null when it cannot be made.
char *xcomm_inet_ntop(const struct in_addr *address, char *buffer);

// Switches a socket between blocking and non-blocking mode; 0 or -1 with errno.
int xcomm_set_nonblocking(int sock, bool nonblocking);

// One socket option: name (for the log), option, level and value. A table ends with an entry
// whose name is empty.
struct xcomm_sockopt_t {
    const char *name;
    int opt;
    int level;
    int32_t value;
};

// Sockets with a local name (bound, served): SO_REUSEADDR and SO_KEEPALIVE.
extern const xcomm_sockopt_t xcomm_server_sockopts[];
// Sockets without a local name, and client sockets made again for a reconnect: SO_KEEPALIVE.
extern const xcomm_sockopt_t xcomm_client_sockopts[];

// Applies a table in order; 0 or XCOMM_ERR_SOCKOPT at the first failure.
int xcomm_set_sockopts(const xcomm_sockopt_t *table, int sock);
// Applies the administrator's socket settings (buffers, no-delay, keep-alive timing).
int xcomm_set_config_sockopts(int sock);
// Sets the keep-alive timing from the settings on a socket that has keep-alive switched on.
int xcomm_set_keepalive(int sock);

// The six socket settings, numbered as the data mover's option calls number them. -1 keeps the
// operating system's own value; the keep-alive times are in milliseconds.
enum : int {
    XCOMM_OPT_RCVBUF = 1,    // default 5242880
    XCOMM_OPT_SNDBUF = 2,    // default 2097152
    XCOMM_OPT_NODELAY = 3,   // default 1
    XCOMM_OPT_KEEPIDLE = 4,  // default -1
    XCOMM_OPT_KEEPCNT = 5,   // default -1; not applied: the keep-alive call takes no count
    XCOMM_OPT_KEEPINTVL = 6, // default -1
};
// 0, or -1 for an option number outside 1 to 6. Process-wide; read when a socket is made.
int xcomm_config_set(int option, int32_t value);
// The value in force, or -1 for an unknown option number.
int32_t xcomm_config_get(int option);
