// The page cache: fixed-size pages of local file objects in memory, found by file and offset,
// referenced while in use and reused oldest-freed first. The data-mover client keeps image data
// here on its way to and from the appliance.
#pragma once

#include "transport/file_io.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct transport_log_t;
struct pcache_t;

inline constexpr uint32_t PCACHE_PAGE_SIZE = 262144;
inline constexpr uint32_t PCACHE_BUCKETS = 16384;

// Page state bits.
inline constexpr uint16_t PCACHE_FREE = 0x002;
inline constexpr uint16_t PCACHE_HASHED = 0x004;
inline constexpr uint16_t PCACHE_DIRTY = 0x008;
inline constexpr uint16_t PCACHE_PENDING = 0x020;
inline constexpr uint16_t PCACHE_REAPED = 0x040;
inline constexpr uint16_t PCACHE_BUSY = 0x080;
inline constexpr uint16_t PCACHE_ERROR = 0x800;

// Flags of lookups and loads. PCACHE_SYNC waits for the page or transfers at once;
// PCACHE_WHOLE_PAGE matches a page over its whole size rather than its used bytes;
// PCACHE_NOWAIT makes a lookup that needs a free page answer null instead of waiting for one
// (callers that can collect the completions that free pages use it, so they never sleep on a
// page only they could free).
inline constexpr int PCACHE_WHOLE_PAGE = 0x2;
inline constexpr int PCACHE_SYNC = 0x1000;
inline constexpr int PCACHE_NOWAIT = 0x4000;

// Transfer types of pcache_iosubmit.
inline constexpr int PCACHE_IO_READ = 0x1;
inline constexpr int PCACHE_IO_SYNC = 0x20;

struct pcache_link_t {
    pcache_entry_t *prev = nullptr;
    pcache_entry_t *next = nullptr;
};

struct pcache_list_t {
    pcache_entry_t *head = nullptr;
    pcache_entry_t *tail = nullptr;
    uint32_t count = 0;
};

struct pcache_aio_t;

// One page. Its fields and contents are guarded by its lock; its identity (f, ids, offset), its
// list links and the FREE, HASHED and DIRTY bits change only with the cache lock held as well,
// so a chain walk under the cache lock alone reads them safely.
struct pcache_entry_t {
    pcache_aio_t *aio = nullptr;
    std::mutex lock;
    file_io_t *f = nullptr;
    uint32_t file_number = 0;
    uint16_t file_id = 0;
    std::atomic<uint16_t> state{0};
    int32_t error = 0;
    uint32_t refs = 0;
    // The bytes [vstart, usz) hold data of the file; a page reused for another identity holds
    // none, whatever its buffer still contains.
    std::atomic<uint32_t> usz{0};
    uint32_t vstart = 0;
    uint32_t rd_pending = 0; // read replies the data mover still expects into this page
    bool digest_valid = false;
    // The data mover has checked the page against its digest and not handed it out since: the
    // reader that hands it out next takes its bytes without hashing them again.
    bool digest_checked = false;
    uint64_t offset = 0;
    uint8_t digest[16] = {};
    pcache_t *pc = nullptr;
    pcache_link_t hash_link, free_link, file_link, dirty_link;
    uint8_t *data = nullptr;
};

struct pcache_stats_t {
    std::atomic<uint64_t> lookups{0}, hits{0}, misses{0}, loads_sync{0}, loads_async{0},
        free_waits{0}, writebacks{0}, aio_waits{0}, busy_waits{0}, iolist_passes{0};
};

struct pcache_t {
    std::mutex cache_lock;
    std::mutex lookup_lock;
    std::mutex aio_lock;
    std::condition_variable free_page_event; // with cache_lock
    std::condition_variable aio_free_event;  // with aio_lock
    pcache_aio_t *aios = nullptr;
    uint32_t hash_multiplier = 0;
    uint32_t pg_sz = PCACHE_PAGE_SIZE;
    int aio_cnt = 0;
    int aio_free_cnt = 0;
    uint32_t free_cnt = 0;
    uint32_t hashed_cnt = 0;
    uint32_t dirty_cnt = 0;
    uint32_t page_cnt = 0;
    pcache_entry_t **pages = nullptr; // creation order
    pcache_list_t free_list;
    pcache_list_t dirty_list;
    pcache_aio_t *aio_free = nullptr;
    pcache_aio_t *aio_submitted = nullptr;
    pcache_list_t *chains = nullptr;
    pcache_stats_t stats;
    transport_log_t *log = nullptr; // null: the transport's default sink
};

using pcache_page_fn = int (*)(pcache_t *pc, pcache_entry_t *page);

int pcache_is_prime(uint32_t n);
uint32_t pcache_hash(const pcache_t *pc, const file_io_t *f, uint64_t offset);

pcache_t *pcache_init(int page_count, int aio_count, int *result);
int pcache_cleanup(pcache_t *pc, int with_flush);
int pcache_flush(pcache_t *pc, pcache_page_fn fn);
int pcache_release_file(pcache_t *pc, file_io_t *f);

pcache_entry_t *pcache_lookup(pcache_t *pc, file_io_t *f, uint64_t offset, int flags);
// *created is 1 for a new page, 0 for a found one, -1 when PCACHE_NOWAIT found no free page.
pcache_entry_t *pcache_lookup_insert(pcache_t *pc, file_io_t *f, uint64_t offset, int *created,
                                     int flags);
pcache_entry_t *pcache_load_page(pcache_t *pc, int flags, file_io_t *f, uint64_t offset,
                                 uint32_t length);
pcache_entry_t *pcache_get_page(uint32_t usz, pcache_t *pc, file_io_t *f, uint64_t offset);
pcache_entry_t *pcache_read_page(pcache_t *pc, file_io_t *f, uint64_t offset);

// Releases one reference of a page its caller holds locked.
int pcache_freepg(pcache_t *pc, pcache_entry_t *page);
// A locked page without identity; waits for one unless nowait, when it may answer null.
pcache_entry_t *pcache_find_freepg(pcache_t *pc, bool nowait = false);
int pcache_writeback_page(int flags, pcache_t *pc, pcache_entry_t *page);

// List moves; the caller holds the page's lock.
void pcache_mark_dirty(pcache_t *pc, pcache_entry_t *page);
void pcache_mark_clean(pcache_t *pc, pcache_entry_t *page);
void pcache_unhash(pcache_t *pc, pcache_entry_t *page);
void pcache_put_free(pcache_t *pc, pcache_entry_t *page);
void pcache_take_free(pcache_t *pc, pcache_entry_t *page);

int64_t pcache_iosubmit(pcache_t *pc, pcache_entry_t *page, int type, uint64_t offset,
                        uint32_t length);
void pcache_wait_idle(pcache_t *pc, pcache_entry_t *page);
int pcache_iolist_done(pcache_t *pc, int n);

// Records that the bytes [from, from + n) of a locked page now hold data: merged with the data
// range it has when they touch, otherwise replacing it.
void pcache_add_data(pcache_entry_t *page, uint32_t from, uint32_t n);
// Whether a locked page holds data for all of [from, from + n).
bool pcache_has_data(const pcache_entry_t *page, uint32_t from, uint32_t n);
uint32_t pcache_free_count(pcache_t *pc);
