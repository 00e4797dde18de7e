// The page cache: fixed-size pages of local file objects in memory, found by file and offset,
// referenced while in use and reused oldest-freed first.
//
// Lock order: lookup lock, then a page lock, then the cache lock or the aio lock. Where a page
// must be locked while the cache lock is held (choosing a free page), only try-locks are used.
#include "transport/pcache.h"

#include "transport/transport_errors.h"
#include "transport/transport_log.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

// Keeps file data in page buffers and moves it in and out through a fixed pool of these transfer
// records. A load looks a page up, or claims a free one and gives it an identity, then takes a
// reference and reads into it with BUSY set. Dropping the last reference puts the page on the free
// list with its identity kept, so a later lookup can still hit it. Dirty pages are written on
// request, by a flush, by a file release or when their buffer is needed. Whoever waits for a
// transfer collects completions itself through pcache_iolist_done. Lookups and loads return the
// page locked.
struct pcache_aio_t {
    file_io_aio_t io{};
    pcache_entry_t *page = nullptr;
    pcache_aio_t *next = nullptr;
    bool reaped = false;
};

namespace {

// A page's memory: mapped on its own, so that it starts on a page boundary, and zeroed by the
// system without being touched here (a page costs nothing until it is first used, and a session
// that moves a few pages takes only those). The kernel's copies between a socket or a file and
// a buffer that does not start on a cache line run at up to half their speed; malloc's 16
// bytes of alignment left every page's data so, and with it every send and receive of a page.
constexpr size_t PAGE_ALIGNMENT = 4096;
// Under the address sanitizer the heap's aligned form instead, whose bounds it checks.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PCACHE_CHECKED_PAGES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(PCACHE_CHECKED_PAGES)
uint8_t *page_memory(uint32_t size) {
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
    // 5000 becomes 8192, while 262144 stays as it is.
    void *m = std::aligned_alloc(PAGE_ALIGNMENT,
                                 (size + PAGE_ALIGNMENT - 1) / PAGE_ALIGNMENT * PAGE_ALIGNMENT);
    if (m != nullptr)
        std::memset(m, 0, size);
    return static_cast<uint8_t *>(m);
}

void free_page_memory(uint8_t *data, uint32_t) {
    std::free(data);
}
#else
uint8_t *page_memory(uint32_t size) {
    void *m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return m == MAP_FAILED ? nullptr : static_cast<uint8_t *>(m);
}

// The size must be the one the page was mapped with, since munmap releases exactly the range it is
// given.
void free_page_memory(uint8_t *data, uint32_t size) {
    if (data != nullptr)
        ::munmap(data, size);
}
#endif

using link_member = pcache_link_t pcache_entry_t::*;

// The member pointer picks which of the page's links is used, so one page can be on its hash
// chain, the free list and the dirty list at once.
void list_append(pcache_list_t &list, pcache_entry_t *p, link_member m) {
    (p->*m).prev = list.tail;
    (p->*m).next = nullptr;
    if (list.tail != nullptr)
        (list.tail->*m).next = p;
    else
        list.head = p;
    list.tail = p;
    ++list.count;
}

// The page must be on this very list: a null prev or next is taken to mean that it is the head or
// the tail, and that end of the list is then rewritten.
void list_remove(pcache_list_t &list, pcache_entry_t *p, link_member m) {
    pcache_link_t &l = p->*m;
    if (l.prev != nullptr)
        (l.prev->*m).next = l.next;
    else
        list.head = l.next;
    if (l.next != nullptr)
        (l.next->*m).prev = l.prev;
    else
        list.tail = l.prev;
    l.prev = l.next = nullptr;
    --list.count;
}

// A file's page list is a plain head pointer in the file object.
void file_list_append(file_io_t *f, pcache_entry_t *p) {
    // The new page goes in front, so no tail is needed; pcache_release_file takes pages from this
    // same end.
    p->file_link.prev = nullptr;
    p->file_link.next = f->pages;
    if (f->pages != nullptr)
        f->pages->file_link.prev = p;
    f->pages = p;
    ++f->page_count;
}

void file_list_remove(file_io_t *f, pcache_entry_t *p) {
    if (p->file_link.prev != nullptr)
        p->file_link.prev->file_link.next = p->file_link.next;
    else
        f->pages = p->file_link.next;
    if (p->file_link.next != nullptr)
        p->file_link.next->file_link.prev = p->file_link.prev;
    p->file_link.prev = p->file_link.next = nullptr;
    --f->page_count;
}

bool has(const pcache_entry_t *p, uint16_t bits) {
    return (p->state.load() & bits) != 0;
}
// Atomic read-modify-write, because pcache_iolist_done changes bits without the page lock; a
// separate load and store could lose its change or the caller's.
void set_bits(pcache_entry_t *p, uint16_t bits) {
    p->state.fetch_or(bits);
}
void clear_bits(pcache_entry_t *p, uint16_t bits) {
    p->state.fetch_and(uint16_t(~bits));
}

// A page joins (leaves) the list that its state bit says it is on, with the list's counter; the
// caller holds the cache lock. False when it was on it (off it) already.
bool join(pcache_entry_t *p, uint16_t bit, pcache_list_t &list, link_member m, uint32_t &count) {
    // The bit is what makes a repeated call harmless: linking a page twice would overwrite its
    // links and break the list.
    if (has(p, bit))
        return false;
    set_bits(p, bit);
    list_append(list, p, m);
    ++count;
    return true;
}

bool leave(pcache_entry_t *p, uint16_t bit, pcache_list_t &list, link_member m, uint32_t &count) {
    if (!has(p, bit))
        return false;
    clear_bits(p, bit);
    list_remove(list, p, m);
    --count;
    return true;
}

// The ids are compared as well as the pointer, so a file object that now carries other ids does
// not match pages entered under its earlier ones.
bool same_identity(const pcache_entry_t *p, const file_io_t *f) {
    return has(p, PCACHE_HASHED) && p->f == f && p->file_id == f->file_id &&
           p->file_number == f->file_number;
}

bool matches(const pcache_t *pc, const pcache_entry_t *p, const file_io_t *f, uint64_t offset,
             int flags) {
    if (!same_identity(p, f) || offset < p->offset)
        return false;
    // With 100 used bytes at file offset 0, offsets 0 to 99 match and 100 does not; with
    // PCACHE_WHOLE_PAGE the match runs to the end of the page. An empty page still matches its own
    // starting offset, so a page whose load has not finished can be found.
    uint32_t usz = p->usz.load();
    uint64_t span = (flags & PCACHE_WHOLE_PAGE) ? pc->pg_sz - 1 : (usz == 0 ? 0 : usz - 1);
    return offset <= p->offset + span;
}

// Folds negative errno values and the file layer's own codes into three codes; whatever is neither
// out of memory nor out of space becomes FILE_ERR_AIO.
int file_error_of(int64_t rc) {
    if (rc == -ENOMEM || rc == FILE_ERR_NOMEM)
        return FILE_ERR_NOMEM;
    if (rc == -ENOSPC || rc == FILE_ERR_NOSPC)
        return FILE_ERR_NOSPC;
    return FILE_ERR_AIO;
}

void record_file_error(file_io_t *f, int code) {
    if (f == nullptr)
        return;
    // Zero stands for no error yet, so the exchange succeeds for the first failure and later ones
    // leave that code in place.
    int expected = 0;
    f->recorded_error.compare_exchange_strong(expected, code);
}

// Takes a record from the pool, waiting while there is none. The wait collects finished transfers
// itself, since those give records back. The caller must not hold the aio lock.
pcache_aio_t *get_aio(pcache_t *pc, pcache_entry_t *page) {
    std::unique_lock<std::mutex> g(pc->aio_lock);
    while (pc->aio_free == nullptr) {
        ++pc->stats.aio_waits;
        // pcache_iolist_done takes the aio lock itself, and the mutex is not recursive.
        g.unlock();
        if (pcache_iolist_done(pc, pc->aio_cnt) == 0) {
            g.lock();
            // Checked again under the lock, as a record may have come back in between. The wait is
            // bounded because a transfer that finishes signals nothing here until somebody
            // collects it.
            if (pc->aio_free == nullptr)
                pc->aio_free_event.wait_for(g, std::chrono::milliseconds(10));
        } else {
            g.lock();
        }
    }
    pcache_aio_t *a = pc->aio_free;
    pc->aio_free = a->next;
    a->next = nullptr;
    a->page = page;
    a->reaped = false;
    --pc->aio_free_cnt;
    return a;
}

void put_aio_locked(pcache_t *pc, pcache_aio_t *a) {
    a->page = nullptr;
    a->next = pc->aio_free;
    pc->aio_free = a;
    ++pc->aio_free_cnt;
    pc->aio_free_event.notify_one();
}

void put_aio(pcache_t *pc, pcache_aio_t *a) {
    std::lock_guard<std::mutex> g(pc->aio_lock);
    put_aio_locked(pc, a);
}

// The page loses its identity: off its hash chain and its file's list. The caller holds the
// cache lock.
void unhash_locked(pcache_t *pc, pcache_entry_t *p) {
    if (!has(p, PCACHE_HASHED))
        return;
    // The chain is computed again from the file object and the offset, so this must come before
    // p->f is cleared. It also means that a file's file_id must not change, and the object must
    // stay alive, while it has pages here.
    list_remove(pc->chains[pcache_hash(pc, p->f, p->offset)], p, &pcache_entry_t::hash_link);
    file_list_remove(p->f, p);
    --pc->hashed_cnt;
    clear_bits(p, PCACHE_HASHED);
    p->f = nullptr;
    p->digest_valid = false;
    p->digest_checked = false;
}

// A page from the free list has left it: no identity, no data.
void make_blank(pcache_t *pc, pcache_entry_t *p) {
    // The identity may still be that of the page's last use, because pages keep it on the free
    // list.
    unhash_locked(pc, p);
    clear_bits(p, PCACHE_FREE | PCACHE_ERROR);
    p->usz = 0;
    p->vstart = 0;
    p->error = 0;
    p->digest_valid = false;
    p->digest_checked = false;
}

// The caller holds the page lock but not the cache lock, which pcache_iosubmit takes to mark the
// page clean. Returns 0 when there is nothing to write, 2 when a transfer is already under way, 1
// after a write and a negative code when it failed.
int writeback_locked(int flags, pcache_t *pc, pcache_entry_t *p) {
    if (!has(p, PCACHE_HASHED) || !has(p, PCACHE_DIRTY))
        return 0;
    if (has(p, PCACHE_BUSY))
        return 2;
    set_bits(p, PCACHE_BUSY);
    ++pc->stats.writebacks;
    int type = (flags & PCACHE_SYNC) ? PCACHE_IO_SYNC : 0;
    int64_t rc = pcache_iosubmit(pc, p, type, p->offset, p->usz.load());
    return rc < 0 ? static_cast<int>(rc) : 1;
}

} // namespace

int pcache_is_prime(uint32_t n) {
    if (n % 2 == 0)
        return 0;
    // The divisor is 64 bits wide so that d * d cannot wrap for n near the top of the 32-bit
    // range.
    for (uint64_t d = 3; d * d <= n; d += 2)
        if (n % d == 0)
            return 0;
    return 1;
}

uint32_t pcache_hash(const pcache_t *pc, const file_io_t *f, uint64_t offset) {
    // Offsets within the same page-sized slot share a chain, which lets a lookup find a page by an
    // offset inside it. For file_id 1 and offset 524288 the page number is 3, 3 ^ 256 is 259, and
    // 259 * 16381 % 16384 gives chain 15607.
    uint32_t page = static_cast<uint32_t>(offset / pc->pg_sz) + 1;
    uint32_t h = (page ^ (uint32_t(f->file_id) * 256u)) * pc->hash_multiplier;
    return h % PCACHE_BUCKETS;
}

uint32_t pcache_free_count(pcache_t *pc) {
    std::lock_guard<std::mutex> g(pc->cache_lock);
    return pc->free_cnt;
}

pcache_t *pcache_init(int page_count, int aio_count, int *result) {
    int dummy;
    if (result == nullptr)
        result = &dummy;
    *result = 0;
    auto *pc = new (std::nothrow) pcache_t;
    if (pc == nullptr) {
        *result = PCACHE_ERR_NOMEM;
        return nullptr;
    }
    // Finds the largest prime not above the bucket count, 16381 for 16384 buckets. Being odd, it
    // shares no factor with that power of two, so the multiplication does not fold different
    // values onto one chain.
    for (uint32_t m = PCACHE_BUCKETS; m > 1; --m) {
        if (pcache_is_prime(m)) {
            pc->hash_multiplier = m;
            break;
        }
    }
    if (aio_count < 1)
        aio_count = 1;
    if (page_count < 0)
        page_count = 0;
    pc->chains = new (std::nothrow) pcache_list_t[PCACHE_BUCKETS];
    pc->aios = new (std::nothrow) pcache_aio_t[aio_count];
    // At least one slot, zeroed, so that a cache of no pages still has a valid array.
    pc->pages = new (std::nothrow) pcache_entry_t *[page_count > 0 ? page_count : 1]();
    if (pc->chains == nullptr || pc->aios == nullptr || pc->pages == nullptr) {
        delete[] pc->chains;
        delete[] pc->aios;
        delete[] pc->pages;
        delete pc;
        *result = PCACHE_ERR_NOMEM;
        return nullptr;
    }
    pc->aio_cnt = pc->aio_free_cnt = 0;
    // Built from the back, so that the free list starts with the first record.
    for (int i = aio_count - 1; i >= 0; --i) {
        pc->aios[i].next = pc->aio_free;
        pc->aio_free = &pc->aios[i];
        ++pc->aio_cnt;
        ++pc->aio_free_cnt;
    }
    for (int i = 0; i < page_count; ++i) {
        auto *p = new (std::nothrow) pcache_entry_t;
        uint8_t *data = p != nullptr ? page_memory(pc->pg_sz) : nullptr;
        // Covers both failures, no entry and no memory for it. This entry is not in the page array
        // yet, so it is deleted here; pcache_cleanup frees those made before it.
        if (data == nullptr) {
            delete p;
            pcache_cleanup(pc, 0);
            *result = PCACHE_ERR_NOPAGE;
            return nullptr;
        }
        p->data = data;
        p->pc = pc;
        pc->pages[pc->page_cnt++] = p;
        join(p, PCACHE_FREE, pc->free_list, &pcache_entry_t::free_link, pc->free_cnt);
    }
    return pc;
}

int pcache_cleanup(pcache_t *pc, int with_flush) {
    if (pc == nullptr)
        return PCACHE_ERR_PGSTATE;
    int rc = 0;
    if (with_flush) {
        // Unhashing in the flush takes each page off its file's list, so the file objects keep no
        // pointers to pages about to be freed.
        int frc = pcache_flush(pc, [](pcache_t *c, pcache_entry_t *p) {
            if (has(p, PCACHE_HASHED))
                pcache_unhash(c, p);
            return 0;
        });
        if (frc < 0)
            rc = frc; // reported, but the memory is freed all the same
    }
    while (pcache_iolist_done(pc, pc->aio_cnt) > 0) {
    }
    {
        // The inner block ends the lock before pc is deleted, since the mutex is part of pc.
        std::lock_guard<std::mutex> g(pc->cache_lock);
        for (uint32_t i = 0; i < pc->page_cnt; ++i) {
            free_page_memory(pc->pages[i]->data, pc->pg_sz);
            delete pc->pages[i];
        }
    }
    delete[] pc->pages;
    delete[] pc->aios;
    delete[] pc->chains;
    delete pc;
    return rc;
}

// Visits the pages in creation order, waits out any transfer and writes dirty ones at once.
// Returns the number written or the first error; an error does not stop the pass. The routine is
// called with the page locked and without the cache lock, so it may use the list moves.
int pcache_flush(pcache_t *pc, pcache_page_fn fn) {
    int written = 0;
    int first_error = 0;
    for (uint32_t i = 0; i < pc->page_cnt; ++i) {
        pcache_entry_t *p = pc->pages[i];
        std::lock_guard<std::mutex> g(p->lock);
        pcache_wait_idle(pc, p);
        int rc = writeback_locked(PCACHE_SYNC, pc, p);
        if (rc == 1)
            ++written;
        else if (rc < 0 && first_error == 0)
            first_error = rc;
        // Pages without identity hold nothing to flush; the routine sees only the others.
        if (fn != nullptr && has(p, PCACHE_HASHED)) {
            rc = fn(pc, p);
            if (rc < 0 && first_error == 0)
                first_error = rc;
        }
    }
    return first_error != 0 ? first_error : written;
}

int pcache_release_file(pcache_t *pc, file_io_t *f) {
    if (pc == nullptr || f == nullptr)
        return PCACHE_ERR_PGSTATE;
    int written = 0;
    int first_error = 0;
    for (;;) {
        pcache_entry_t *p;
        {
            // Just the head is read under the cache lock: the lock order forbids waiting for a
            // page lock while holding it. Each round that gets through takes its page off the
            // list, so the loop ends when the list is empty.
            std::lock_guard<std::mutex> g(pc->cache_lock);
            p = f->pages;
        }
        if (p == nullptr)
            break;
        std::lock_guard<std::mutex> g(p->lock);
        if (p->f != f || !has(p, PCACHE_HASHED))
            continue; // reused meanwhile; look at the list again
        pcache_wait_idle(pc, p);
        int rc = writeback_locked(PCACHE_SYNC, pc, p);
        if (rc == 1)
            ++written;
        else if (rc < 0 && first_error == 0)
            first_error = rc;
        // A page still referenced (a transfer in flight) keeps its references; it returns to
        // the free list, without identity, when the last one goes.
        pcache_unhash(pc, p);
    }
    return first_error != 0 ? first_error : written;
}

pcache_entry_t *pcache_lookup(pcache_t *pc, file_io_t *f, uint64_t offset, int flags) {
    if (pc == nullptr || f == nullptr)
        return nullptr;
    ++pc->stats.lookups;
    constexpr int max_candidates = 8;
    pcache_entry_t *cand[max_candidates];
    int n = 0;
    {
        // Candidates are copied out first, because a page lock must not be waited for under the
        // cache lock. The pointers stay good, as entries are deleted only in pcache_cleanup.
        std::lock_guard<std::mutex> g(pc->cache_lock);
        for (pcache_entry_t *p = pc->chains[pcache_hash(pc, f, offset)].head;
             p != nullptr && n < max_candidates; p = p->hash_link.next) {
            // The wide match is a first filter; the used length may change before the page is
            // locked, so the caller's own flags are applied after that.
            if (matches(pc, p, f, offset, flags | PCACHE_WHOLE_PAGE))
                cand[n++] = p;
        }
    }
    for (int i = 0; i < n; ++i) {
        pcache_entry_t *p = cand[i];
        p->lock.lock();
        // Between the two locks the page may have been reused for another file or offset, so its
        // identity is checked again. On a match it is returned still locked.
        if (matches(pc, p, f, offset, flags)) {
            ++pc->stats.hits;
            return p;
        }
        p->lock.unlock();
    }
    ++pc->stats.misses;
    return nullptr;
}

pcache_entry_t *pcache_lookup_insert(pcache_t *pc, file_io_t *f, uint64_t offset, int *created,
                                     int flags) {
    int dummy;
    if (created == nullptr)
        created = &dummy;
    *created = 0;
    if (pc == nullptr || f == nullptr)
        return nullptr;
    // Held over both the search and the insertion, so that two threads missing the same offset do
    // not each create a page. It comes first in the lock order, so the caller must hold no page
    // lock. Other insertions wait while this one waits for a free page.
    std::lock_guard<std::mutex> lookup(pc->lookup_lock);
    pcache_entry_t *p = pcache_lookup(pc, f, offset, flags);
    if (p != nullptr)
        return p;
    p = pcache_find_freepg(pc, (flags & PCACHE_NOWAIT) != 0);
    if (p == nullptr) {
        *created = -1;
        return nullptr;
    }
    {
        // Identity, chain and file list change under one hold of the cache lock, so a chain walk
        // sees either no page or a complete one.
        std::lock_guard<std::mutex> g(pc->cache_lock);
        p->f = f;
        p->file_id = f->file_id;
        p->file_number = f->file_number;
        p->offset = offset;
        set_bits(p, PCACHE_HASHED);
        list_append(pc->chains[pcache_hash(pc, f, offset)], p, &pcache_entry_t::hash_link);
        ++pc->hashed_cnt;
        file_list_append(f, p);
    }
    *created = 1;
    return p;
}

pcache_entry_t *pcache_load_page(pcache_t *pc, int flags, file_io_t *f, uint64_t offset,
                                 uint32_t length) {
    int created = 0;
    pcache_entry_t *p = pcache_lookup_insert(pc, f, offset, &created, flags);
    if (p == nullptr)
        return nullptr;
    // Taken before any wait: pcache_wait_idle drops the page lock, and the reference keeps
    // pcache_find_freepg from giving the page another identity meanwhile.
    ++p->refs;
    if (created == 0) {
        if (flags & PCACHE_SYNC)
            pcache_wait_idle(pc, p);
        // A hit on a page whose last reference had gone: it leaves the free list, with its data
        // still usable.
        if (has(p, PCACHE_FREE))
            pcache_take_free(pc, p);
        return p;
    }
    // Set while the page is still locked from its creation, so whoever finds it next sees that its
    // data is not there yet. pcache_iosubmit or the completion clears it.
    set_bits(p, PCACHE_BUSY);
    int type = PCACHE_IO_READ | ((flags & PCACHE_SYNC) ? PCACHE_IO_SYNC : 0);
    if (flags & PCACHE_SYNC)
        ++pc->stats.loads_sync;
    else
        ++pc->stats.loads_async;
    int64_t rc = pcache_iosubmit(pc, p, type, offset, length);
    // The page is returned even when the read failed, locked and referenced; the caller must look
    // at PCACHE_ERROR and release it as usual.
    if (rc < 0)
        TLOG_SEV(pc->log, XCOMM_LOG_ERROR,
                 "%s: pcache_iosubmit f[%s] type[%x] off[%llu] sz[%d] failed - %d\n", __func__,
                 f->name, type, static_cast<unsigned long long>(offset), int(length), int(rc));
    return p;
}

pcache_entry_t *pcache_get_page(uint32_t usz, pcache_t *pc, file_io_t *f, uint64_t offset) {
    if (pc == nullptr || usz > pc->pg_sz)
        return nullptr;
    return pcache_load_page(pc, PCACHE_SYNC, f, offset, usz);
}

pcache_entry_t *pcache_read_page(pcache_t *pc, file_io_t *f, uint64_t offset) {
    if (pc == nullptr)
        return nullptr;
    return pcache_load_page(pc, PCACHE_SYNC, f, offset, pc->pg_sz);
}

// Returns 1 when a reference was dropped and 0 when there was none to drop. The page stays locked,
// and it keeps its identity when it goes to the free list.
int pcache_freepg(pcache_t *pc, pcache_entry_t *p) {
    if (pc == nullptr || p == nullptr || p->pc != pc)
        return 0;
    if (has(p, PCACHE_FREE)) {
        if (p->refs != 0)
            TLOG_SEV(pc->log, XCOMM_LOG_WARNING,
                     "%s: pce[%p] f[%s] off[%llu] usz[%d] state[%x] refs[%d]\n", __func__,
                     static_cast<void *>(p), p->f != nullptr ? p->f->name : "",
                     static_cast<unsigned long long>(p->offset), int(p->usz.load()),
                     unsigned(p->state.load()), int(p->refs));
        return 0;
    }
    if (p->refs == 0) {
        TLOG_SEV(pc->log, XCOMM_LOG_ERROR, "%s: pce[%p] released without a reference\n", __func__,
                 static_cast<void *>(p));
        return 0;
    }
    if (--p->refs == 0)
        pcache_put_free(pc, p);
    return 1;
}

pcache_entry_t *pcache_find_freepg(pcache_t *pc, bool nowait) {
    std::unique_lock<std::mutex> g(pc->cache_lock);
    for (;;) {
        TLOG_TRACE(pc->log, 1, "%s: free_cnt=%u, free_waits=%lld\n", __func__, pc->free_cnt,
                   static_cast<long long>(pc->stats.free_waits.load()));
        pcache_entry_t *chosen = nullptr;
        bool contended = false;
        // First look: the oldest free page that has no identity, or whose identity nobody
        // needs (no references, no transfer, nothing to write back). Pages passed over move
        // to the tail.
        for (uint32_t n = pc->free_cnt; n > 0 && chosen == nullptr; --n) {
            pcache_entry_t *p = pc->free_list.head;
            // Unlinked without clearing PCACHE_FREE: the page either goes back on the list below
            // or is chosen, and then make_blank clears the bit.
            list_remove(pc->free_list, p, &pcache_entry_t::free_link);
            --pc->free_cnt;
            if (!p->lock.try_lock()) {
                contended = true;
            } else if (!has(p, PCACHE_HASHED) ||
                       (p->refs == 0 && !has(p, PCACHE_BUSY | PCACHE_DIRTY | PCACHE_PENDING))) {
                chosen = p;
                break;
            } else {
                p->lock.unlock();
            }
            list_append(pc->free_list, p, &pcache_entry_t::free_link);
            ++pc->free_cnt;
        }
        // Second look: the head page, written back first when it is dirty.
        if (chosen == nullptr && pc->free_list.head != nullptr) {
            pcache_entry_t *p = pc->free_list.head;
            if (p->lock.try_lock()) {
                if (p->refs == 0 && !has(p, PCACHE_BUSY | PCACHE_PENDING)) {
                    list_remove(pc->free_list, p, &pcache_entry_t::free_link);
                    --pc->free_cnt;
                    if (has(p, PCACHE_DIRTY)) {
                        // The write ends in pcache_mark_clean, which takes the cache lock. The
                        // page is off the free list and its lock is held, so no other thread can
                        // choose it meanwhile.
                        g.unlock();
                        writeback_locked(PCACHE_SYNC, pc, p);
                        g.lock();
                    }
                    chosen = p;
                } else {
                    p->lock.unlock();
                }
            } else {
                contended = true;
            }
        }
        if (chosen != nullptr) {
            // Needs the cache lock, which is held again by now. The page lock stays held and
            // passes to the caller.
            make_blank(pc, chosen);
            return chosen;
        }
        if (nowait)
            return nullptr;
        ++pc->stats.free_waits;
        // A page passed over only because somebody held its lock frees no event when that
        // holder lets go: look again soon.
        if (contended)
            pc->free_page_event.wait_for(g, std::chrono::milliseconds(5));
        else
            pc->free_page_event.wait(g);
    }
}

int pcache_writeback_page(int flags, pcache_t *pc, pcache_entry_t *p) {
    if (pc == nullptr || p == nullptr || p->pc != pc)
        return PCACHE_ERR_PGSTATE;
    // Takes the page lock itself, unlike the list moves below, so the caller must not hold it.
    std::lock_guard<std::mutex> g(p->lock);
    return writeback_locked(flags, pc, p);
}

void pcache_mark_dirty(pcache_t *pc, pcache_entry_t *p) {
    std::lock_guard<std::mutex> g(pc->cache_lock);
    join(p, PCACHE_DIRTY, pc->dirty_list, &pcache_entry_t::dirty_link, pc->dirty_cnt);
}

void pcache_mark_clean(pcache_t *pc, pcache_entry_t *p) {
    std::lock_guard<std::mutex> g(pc->cache_lock);
    leave(p, PCACHE_DIRTY, pc->dirty_list, &pcache_entry_t::dirty_link, pc->dirty_cnt);
}

void pcache_unhash(pcache_t *pc, pcache_entry_t *p) {
    std::lock_guard<std::mutex> g(pc->cache_lock);
    unhash_locked(pc, p);
}

// Waiters are woken when the page really joins the list; all of them are, and each looks through
// the list again.
void pcache_put_free(pcache_t *pc, pcache_entry_t *p) {
    std::lock_guard<std::mutex> g(pc->cache_lock);
    if (join(p, PCACHE_FREE, pc->free_list, &pcache_entry_t::free_link, pc->free_cnt))
        pc->free_page_event.notify_all();
}

void pcache_take_free(pcache_t *pc, pcache_entry_t *p) {
    std::lock_guard<std::mutex> g(pc->cache_lock);
    leave(p, PCACHE_FREE, pc->free_list, &pcache_entry_t::free_link, pc->free_cnt);
}

// The caller holds the page lock, not the cache lock, and has set BUSY. Returns the byte count or
// what the file layer answered; on return BUSY is clear either way.
int64_t pcache_iosubmit(pcache_t *pc, pcache_entry_t *p, int type, uint64_t offset,
                        uint32_t length) {
    p->error = 0;
    pcache_aio_t *a = get_aio(pc, p);
    p->aio = a;
    int64_t rc = file_io_aio(p->f, p->data, &a->io, type, offset, length);
    if (rc >= 0 && (type & PCACHE_IO_SYNC)) {
        // The used length becomes what was really transferred, so a read that ends short, at the
        // end of a file for instance, leaves a page with fewer used bytes.
        p->usz = static_cast<uint32_t>(rc);
        p->vstart = 0;
        p->aio = nullptr;
        put_aio(pc, a);
        clear_bits(p, PCACHE_BUSY);
        pcache_mark_clean(pc, p);
        return rc;
    }
    if (rc >= 0) {
        {
            std::lock_guard<std::mutex> g(pc->aio_lock);
            a->next = pc->aio_submitted;
            pc->aio_submitted = a;
        }
        set_bits(p, PCACHE_PENDING);
        // The page lock is released during this wait. A transfer that fails after it was accepted
        // shows in the page's error and in PCACHE_ERROR, not in the value returned here.
        pcache_wait_idle(pc, p);
        return rc;
    }
    set_bits(p, PCACHE_ERROR);
    // With no used bytes, whatever the buffer still holds is not taken for file data.
    p->usz = 0;
    p->vstart = 0;
    p->error = static_cast<int32_t>(rc);
    p->aio = nullptr;
    put_aio(pc, a);
    clear_bits(p, PCACHE_BUSY);
    pcache_mark_clean(pc, p);
    record_file_error(p->f, file_error_of(rc));
    return rc;
}

// The caller holds the page lock and has it again on return, but it is released in between, so
// other threads may have changed the page. Without a reference, what was known about it before
// must be checked again.
void pcache_wait_idle(pcache_t *pc, pcache_entry_t *p) {
    while (has(p, PCACHE_BUSY)) {
        ++pc->stats.busy_waits;
        p->lock.unlock();
        // Collecting completions here is what lets the wait end even if no other thread does so; a
        // pass that finds none gives up the processor.
        if (pcache_iolist_done(pc, pc->aio_cnt) == 0)
            std::this_thread::yield();
        p->lock.lock();
    }
}

// Finishes up to n transfers and returns how many. It takes the aio lock and the cache lock but no
// page lock, so a caller may hold page locks.
int pcache_iolist_done(pcache_t *pc, int n) {
    ++pc->stats.iolist_passes;
    pcache_aio_t *done = nullptr;
    {
        std::lock_guard<std::mutex> g(pc->aio_lock);
        // pp points at the link that leads to the current record, so unlinking works the same at
        // the head and in the middle. A result of -1 means the transfer is still running.
        pcache_aio_t **pp = &pc->aio_submitted;
        while (*pp != nullptr && n > 0) {
            pcache_aio_t *a = *pp;
            if (!a->reaped && a->io.result != -1) {
                a->reaped = true;
                set_bits(a->page, PCACHE_REAPED);
                *pp = a->next;
                a->next = done;
                done = a;
                --n;
            } else {
                pp = &a->next;
            }
        }
    }
    int count = 0;
    while (done != nullptr) {
        pcache_aio_t *a = done;
        // Read before put_aio, which reuses next for the free list.
        done = a->next;
        pcache_entry_t *p = a->page;
        int64_t rc = a->io.result;
        if (rc >= 0) {
            // The length is stored before BUSY is cleared, so a thread that sees the page idle
            // also sees how much it holds.
            p->usz = static_cast<uint32_t>(rc);
            p->vstart = 0;
            clear_bits(p, PCACHE_BUSY);
        } else {
            p->error = static_cast<int32_t>(rc);
            p->usz = 0;
            p->vstart = 0;
            clear_bits(p, PCACHE_BUSY);
            set_bits(p, PCACHE_ERROR);
            int code = file_error_of(rc);
            TLOG_SEV(pc->log, XCOMM_LOG_ERROR, "%s: aio_failed - %s[%d]\n", __func__,
                     xcomm_err_name(code), code);
            record_file_error(p->f, code);
        }
        pcache_mark_clean(pc, p);
        clear_bits(p, PCACHE_PENDING | PCACHE_REAPED);
        p->aio = nullptr;
        // Comes last for the record: once it is back in the pool another thread may take it for a
        // different page.
        put_aio(pc, a);
        ++count;
    }
    return count;
}

void pcache_add_data(pcache_entry_t *p, uint32_t from, uint32_t n) {
    uint32_t usz = p->usz.load();
    uint32_t to = from + n;
    if (n == 0)
        return;
    // No valid range yet, so the new one is taken as it stands.
    if (usz == 0 || usz <= p->vstart) {
        p->vstart = from;
        // Touching counts as overlapping: [100, 200) with 50 bytes from 200 gives [100, 250).
        p->usz = to;
    } else if (from <= usz && to >= p->vstart) {
        p->vstart = std::min(p->vstart, from);
        p->usz = std::max(usz, to);
    } else {
        // One range cannot describe a hole, so the older one is given up: [100, 200) with 50 bytes
        // from 300 leaves [300, 350).
        p->vstart = from;
        p->usz = to;
    }
}

bool pcache_has_data(const pcache_entry_t *p, uint32_t from, uint32_t n) {
    uint32_t usz = p->usz.load();
    // With data in [100, 250), 150 bytes from 100 are there, but 51 bytes from 200 would end at
    // 251 and are not.
    return p->vstart <= from && from + n <= usz;
}
