// The data-mover client: a session with the appliance's data mover over XCOMM, its 32 file
// slots, the page cache the bytes travel through, and the exported dm_ calls of the plugin.
#pragma once

#include "transport/pcache.h"
#include "transport/transport_errors.h"
#include "transport/transport_log.h"
#include "transport/xcomm.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#define DM_EXPORT extern "C" __attribute__((visibility("default")))

using dmoff_t = uint64_t;

inline constexpr int DM_MAX_FILES = 32;
inline constexpr int DM_MAX_PEND = 256;
inline constexpr int DM_HDR_SIZE = 16;
inline constexpr uint32_t DM_PAGE_SIZE = PCACHE_PAGE_SIZE;
inline constexpr uint16_t DM_DEFAULT_PORT = 3095;
inline constexpr int DM_DEFAULT_PAGES = 128;
inline constexpr int DM_SMALL_PAGES = 4;
inline constexpr int DM_MIN_PAGES = 4;
inline constexpr int DM_MAX_PAGES = 4096;
inline constexpr int DM_CONNECT_TRIES = 20;
inline constexpr uint64_t DM_CONNECT_PAUSE_MS = 1000;
// A collection of completions waits this long for one.
inline constexpr uint64_t DM_COLLECT_WAIT_MS = 30000;
// A synchronous request, the drain of a closing file and the wait for a free page or message
// give up after this long without progress.
inline constexpr uint64_t DM_REQUEST_LIMIT_MS = 300000;
inline constexpr uint64_t DM_MAX_WRITE_END = uint64_t(1) << 46;
inline constexpr int32_t DM_MAX_READ = 0x7F0000;
inline constexpr int DM_NAME_MAX = 253;
inline constexpr int DM_CERT_DIR_MAX = 255;

enum : uint8_t {
    DM_CMD_CONFIG = 0,
    DM_CMD_OPEN = 1,
    DM_CMD_CLOSE = 2,
    DM_CMD_READ = 3,
    DM_CMD_WRITE = 4,
    DM_CMD_DELETE = 7,
    DM_CMD_SYNC = 8,
    DM_CMD_CHECK = 9,
};

// Open flags of dm_open (the plugin's open-mode bits; one type, so that they combine) and of the
// open request on the wire.
enum : int32_t {
    DM_O_RDWR = 0x2,
    DM_O_CREAT = 0x100,
    DM_O_TRUNC = 0x200,
    DM_O_CREATED = 0x1000,
    // The rest of the plugin's open-mode bits, which the data mover leaves aside, and the three
    // opens of an image's file: a new image's, an existing image's, and the reopen of a file the
    // plugin made itself before (around a copy on the appliance).
    DM_O_EXCL = 0x400,
    DM_O_BINARY = 0x8000,
    DM_O_CREATE_IMAGE = DM_O_BINARY | DM_O_EXCL | DM_O_CREAT | DM_O_RDWR, // 0x8502
    DM_O_OPEN_IMAGE = DM_O_BINARY | DM_O_RDWR,                            // 0x8002
    DM_O_REOPEN_IMAGE = DM_O_BINARY | DM_O_CREATED | DM_O_RDWR,           // 0x9002
};
enum : uint32_t {
    DM_OPEN_RW = 0x1,
    DM_OPEN_CREATE = 0x2,
    DM_OPEN_TRUNC = 0x4,
    DM_OPEN_RDONLY = 0x8,
};

// Slot flag: the file was opened with create (0x100 or 0x1000).
inline constexpr uint16_t DM_FILE_CREATED = 0x10;

// Client flags.
enum : uint32_t {
    DM_CLIENT_RECONNECT = 0x1,
    DM_CLIENT_TLS_REQUIRED = 0x2,
    DM_CLIENT_USE_POLL = 0x4,
};

// The 16-byte header of every request and reply, in host order. On the wire, big-endian:
// cmd(1) size_hi(1) status(2) file_id(2) file_slot(2) offset(8). A read or write carries its
// 24-bit data length in size_hi and status; a reply's status is a signed 16-bit result.
struct dm_hdr_t {
    uint8_t cmd;
    uint8_t size_hi;
    uint16_t status;
    uint16_t file_id;
    uint16_t file_slot;
    uint64_t offset;
};

struct dm_config_t {
    dm_hdr_t hdr;
    uint32_t pref_bsz;
    uint32_t pref_compress;
    uint32_t pref_dedup;
    uint8_t reserved[2];
    uint16_t pref_reserve_mb;
};

struct dm_open_req_t {
    dm_hdr_t hdr;
    int32_t uid;
    int32_t gid;
    uint32_t attr[2];
    uint64_t size;
    uint32_t flags;
    uint32_t zero;
};

struct dm_open_rsp_t {
    dm_hdr_t hdr;
    int32_t uid;
    int32_t gid;
    uint32_t attr[2];
    uint64_t size;
    uint32_t unused[2];
};

inline constexpr int DM_CONFIG_SIZE = 32;
inline constexpr int DM_OPEN_BODY_SIZE = 48; // header included
inline constexpr int DM_OPEN_RSP_SIZE = 48;

void dm_hdr_hton(const dm_hdr_t *host, uint8_t wire[DM_HDR_SIZE]);
void dm_hdr_ntoh(const uint8_t wire[DM_HDR_SIZE], dm_hdr_t *host);
void dm_config_hton(const dm_config_t *host, uint8_t wire[DM_CONFIG_SIZE]);
void dm_config_ntoh(const uint8_t wire[DM_CONFIG_SIZE], dm_config_t *host);
void dm_open_req_hton(const dm_open_req_t *host, uint8_t wire[DM_OPEN_BODY_SIZE]);
void dm_open_req_ntoh(const uint8_t wire[DM_OPEN_BODY_SIZE], dm_open_req_t *host);
void dm_open_rsp_hton(const dm_open_rsp_t *host, uint8_t wire[DM_OPEN_RSP_SIZE]);
void dm_open_rsp_ntoh(const uint8_t wire[DM_OPEN_RSP_SIZE], dm_open_rsp_t *host);

// The data length a read or write header carries, and setting it.
inline uint32_t dm_hdr_len(const dm_hdr_t *h) {
    return (uint32_t(h->size_hi) << 16) | h->status;
}
inline void dm_hdr_set_len(dm_hdr_t *h, uint32_t n) {
    h->size_hi = uint8_t(n >> 16);
    h->status = uint16_t(n & 0xFFFF);
}
inline int dm_hdr_status(const dm_hdr_t *h) {
    return int16_t(h->status);
}

struct dm_client;

struct dm_file_handle_t {
    file_io_t *f = nullptr;
    uint16_t file_id = 0;
    uint16_t file_slot = 0;
    dm_file_handle_t *next_free = nullptr;
    uint16_t slot_index = 0;
    uint16_t flags = 0;
    int32_t uid = 0;
    int32_t gid = 0;
    uint32_t attr[2] = {0, 0};
    struct {
        dmoff_t sz;
    } stats = {0};
    dm_client *client = nullptr;
    dmoff_t cl_ra_start = 0;
    dmoff_t cl_ra_end = 0;
    int32_t ra_active = 0;
    uint64_t reserve_left = 0;
    int32_t ra_factor = 0;
    // Bumped at every open and release of the slot, so that a late completion of an earlier
    // open never touches the file that holds the slot now.
    uint32_t gen = 0;
    // Requests of this open still in flight; a close waits for them.
    std::atomic<int> inflight{0};
    // The status of the last failed read reply since the last read request; kept apart from
    // the file's recorded write errors, which a read must never clear.
    std::atomic<int> read_error{0};
    char shadow_path[FILE_IO_NAME_MAX + 1] = {};
};

using dm_log_cb_t = void (*)(void *log_ctx, int level, const char *file, int line,
                             const char *format, ...);

struct dm_ops_t {
    int (*open)(dm_client *, const char *, dm_file_handle_t *, int32_t);
    int (*close)(dm_client *, dm_file_handle_t *, int);
    int (*synchronize)(dm_client *, dm_file_handle_t *, int);
    int (*check)(dm_client *, dm_file_handle_t *, int);
    int (*remove)(dm_client *, const char *);
    int (*read)(dm_client *, dm_file_handle_t *, dmoff_t, int, uint32_t);
    int (*write)(dm_client *, dm_file_handle_t *, dmoff_t, pcache_entry_t *, uint32_t, uint32_t,
                 int);
};

struct dm_client {
    std::mutex mutex; // the file slots and the message pool
    int32_t streams = 1;
    int32_t max_pend = DM_MAX_PEND;
    int32_t free_msg_cnt = 0;
    int32_t free_file_cnt = 0;
    xcomm_ctx_t xctx{};
    xcomm_endp_t endp{};
    dm_file_handle_t files[DM_MAX_FILES];
    dm_file_handle_t *free_files = nullptr;
    xcomm_msg_t *msg_pool = nullptr; // linked through their private records
    int32_t pool_size = 0;
    pcache_t *pc = nullptr;
    dm_config_t cfg{};
    dm_ops_t ops{};
    char stream_names[1][256] = {};
    char endp_name[DM_NAME_MAX + 1] = {};
    uint32_t cache_bytes = 0;
    dm_log_cb_t log_cb = nullptr;
    void *log_ctx = nullptr;
    int32_t log_level = 0;
    uint32_t flags = 0;
    char cert_dir[DM_CERT_DIR_MAX + 1] = {};
    // This session's log sink: its lines reach its own callback.
    transport_log_t log;
    bool ctx_ready = false;
    bool endp_ready = false;
    // Set when a wait reached its bound: the data mover is taken as gone, its connection has
    // been dropped and every later wait of the session ends at once with XCOMM_ERR_TIMEOUT.
    std::atomic<bool> gave_up{false};
};

// Process-wide settings.
DM_EXPORT int set_comp_data_chksums(int value);
DM_EXPORT int get_comp_data_chksums();
DM_EXPORT int set_dm_client_read_ahead(int value);
DM_EXPORT int get_dm_read_ahead_value();
DM_EXPORT int dm_set_opts(int option, void *value, int value_size);
DM_EXPORT int dm_get_opts(int option, void *value, int value_size);

// Sessions.
DM_EXPORT dm_client *dm_session(const char *host, int port, void *log_ctx, dm_log_cb_t log_cb,
                                int log_level, int reconnect, int small_cache, const char *cert_dir,
                                int tls_required, int use_poll, int *result);
DM_EXPORT void dm_shutdown(dm_client *client);
int dm_client_init(dm_client *client, int page_count);
int dm_client_shutdown(dm_client *client);
// The page count a session uses: 128, or 4 for a small cache, overridden by DMC_PAGE_CNT.
int dm_page_count(int small_cache, const char *env_value);
// The endpoint name of a session ("%d@%s", or a "dm_client" service of the local services).
void dm_endpoint_name(const char *host, int port, char *out, size_t out_size);

// Files.
DM_EXPORT dm_file_handle_t *dm_open(dm_client *client, const char *name, int32_t flags,
                                    int32_t *error);
DM_EXPORT transport_err_t dm_close(dm_file_handle_t *df);
DM_EXPORT transport_err_t dm_synchronize(dm_file_handle_t *df);
DM_EXPORT transport_err_t dm_check(dm_file_handle_t *df);
DM_EXPORT transport_err_t dm_stat(dm_file_handle_t *df, struct stat *record);
DM_EXPORT transport_err_t dm_delete(dm_client *client, const char *name);

// Data.
DM_EXPORT int32_t dm_write(dm_file_handle_t *df, const void *buffer, dmoff_t offset,
                           int32_t length);
DM_EXPORT int32_t dm_write_sync(dm_file_handle_t *df, const void *buffer, dmoff_t offset,
                                int32_t length);
int32_t dm_write_ex(dm_file_handle_t *df, const void *buffer, dmoff_t offset, int32_t length,
                    int sync);
DM_EXPORT int32_t dm_read(dm_file_handle_t *df, void *buffer, dmoff_t offset, int32_t length,
                          uint8_t *digest);
