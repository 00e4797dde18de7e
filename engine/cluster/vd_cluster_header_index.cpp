// The cluster header index.
#include "engine/cluster/vd_cluster_header_index.h"

#include "engine/settings/vd_log.h"
#include "engine/settings/vd_progress.h"
#include "engine/settings/vd_storage_wrapper.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

constexpr uint32_t HEAD = 0xD0749EF0;
constexpr uint32_t TAIL = 0x42426687;
constexpr uint32_t HEAD_DEAD = 0x2F8B610F;
constexpr uint32_t TAIL_DEAD = 0xBDBD9978;
constexpr int32_t RANK = 31;
constexpr uint32_t RECORD = VD_CLUSTER_HEADER_LOG_HEADER_SIZE;
constexpr uint32_t DAMAGED = 6;

std::string file_name(const zr_rope_t *pool_directory) {
    std::string dir = zr_rope_text(pool_directory);
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir + "cluster_header_index";
}

zr_errstack_t *damaged(const char *text) {
    return zr_errstack_create(DAMAGED, "%s", text);
}

void set_state(vd_cluster_header_index_t *index, uint32_t state, uint64_t value) {
    if (index->states != nullptr)
        vd_states_set(index->states, state, static_cast<int64_t>(value));
}

uint64_t get_state(vd_cluster_header_index_t *index, uint32_t state) {
    return index->states == nullptr ? 0
                                    : static_cast<uint64_t>(vd_states_get(index->states, state));
}

zr_errstack_t *read_records(vd_cluster_header_index_t *index, zr_log_t *log, uint64_t first,
                            uint32_t n, uint8_t *buffer) {
    uint32_t short_read = 0;
    return vd_timed_buffered_disk_array_read(index->stats, log, index->buffered, 0, first, n,
                                             &short_read, buffer);
}

// Zeros over records first..first + n - 1, in pieces of the load buffer.
zr_errstack_t *zero_records(vd_cluster_header_index_t *index, zr_log_t *log, uint64_t first,
                            uint64_t n) {
    std::vector<uint8_t> zeros(uint64_t(index->buffer_records) * RECORD, 0);
    for (uint64_t done = 0; done < n;) {
        const uint32_t piece =
            static_cast<uint32_t>(std::min<uint64_t>(index->buffer_records, n - done));
        int64_t grown = 0;
        if (zr_errstack_t *error = vd_timed_buffered_disk_array_write(
                index->stats, log, index->buffered, 0, first + done, piece, zeros.data(), &grown))
            return error;
        done += piece;
    }
    return nullptr;
}

// Cluster c's newest entry is at offset o: the maps and the live count and highest cluster
// follow.
void map_into(vd_cluster_header_index_map &by_offset, vd_cluster_header_index_map &by_cluster,
              uint64_t *live, uint32_t *highest, uint32_t c, uint64_t o) {
    if (by_offset.size() <= o)
        by_offset.resize(o + 1, 0);
    if (c == 0)
        return;
    if (by_cluster.size() < c)
        by_cluster.resize(c, VD_CLUSTER_HEADER_INDEX_NONE);
    *highest = std::max(*highest, c);
    uint32_t &current = by_cluster[c - 1];
    if (current == o)
        return;
    if (current == VD_CLUSTER_HEADER_INDEX_NONE) {
        ++*live;
    } else {
        ZR_ASSERT(by_offset[current] == c,
                  "Mapping pointed to incorrect cluster number. Expect %u, while get %u.\n", c,
                  by_offset[current]);
        by_offset[current] = 0;
    }
    ZR_ASSERT(by_offset[o] == 0, "New offset is not empty. Has cluster number %u.\n", by_offset[o]);
    current = static_cast<uint32_t>(o);
    by_offset[o] = c;
}

// The caller holds the mutex (or owns the index alone).
void map_cluster(vd_cluster_header_index_t *index, uint32_t c, uint64_t o) {
    map_into(*index->offset_to_cluster, *index->cluster_to_offset, &index->live, &index->highest, c,
             o);
}

zr_errstack_t *write_first(vd_cluster_header_index_t *index, zr_log_t *log, uint32_t n, bool keep) {
    std::vector<uint8_t> bytes(uint64_t(n) * RECORD);
    for (uint32_t i = 0; i < n; ++i)
        vd_cluster_header_log_header_write(bytes.data() + uint64_t(i) * RECORD,
                                           &(*index->pending)[i]);
    int64_t grown = 0;
    zr_errstack_t *error = vd_timed_buffered_disk_array_write(
        index->stats, log, index->buffered, 0, index->pending_base, n, bytes.data(), &grown);
    if (error != nullptr)
        return error;
    if (grown != 0 && index->stats != nullptr)
        vd_statistics_add(index->stats, log, VD_STAT_DISK, grown);
    if (n < index->unit && keep) {
        index->tail = index->pending_base + n;
    } else {
        index->pending_base += n;
        index->tail = index->pending_base;
        index->pending->erase(index->pending->begin(), index->pending->begin() + n);
    }
    set_state(index, VD_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, index->tail);
    index->count = std::max(index->count, index->tail);
    return nullptr;
}

zr_errstack_t *write_pending(vd_cluster_header_index_t *index, zr_log_t *log, bool all, bool keep) {
    for (;;) {
        const size_t p = index->pending->size();
        uint32_t n = 0;
        if (p >= index->unit)
            n = index->unit;
        else if (p > 0 && all)
            n = static_cast<uint32_t>(p);
        if (n == 0)
            return nullptr;
        if (zr_errstack_t *error = write_first(index, log, n, keep))
            return error;
        if (n != index->unit)
            return nullptr;
    }
}

zr_errstack_t *reset(vd_cluster_header_index_t *index, zr_log_t *log) {
    index->highest = 0;
    index->live = 0;
    index->next_time_stamp = 1;
    index->tail = 0;
    index->pending_base = 0;
    index->pending->clear();
    index->cluster_to_offset->clear();
    std::fill(index->offset_to_cluster->begin(), index->offset_to_cluster->end(), 0);
    if (index->count == 0)
        return nullptr;
    zr_errstack_t *error = zero_records(index, log, 0, index->count);
    if (error == nullptr)
        index->count = 0;
    return error;
}

// The last record that belongs to the current sequence, from the stored tail on: *tail after
// it, *next the time stamp after its own.
zr_errstack_t *find_tail(vd_cluster_header_index_t *index, zr_log_t *log, uint64_t stored,
                         uint64_t last_stamp, uint64_t *tail, uint64_t *next) {
    *tail = stored;
    *next = 1;
    const uint64_t q = index->count;
    if (q == 0)
        return nullptr;
    uint64_t p = stored == 0 || stored > q ? q - 1 : stored - 1;
    // The scan mostly ends a few records on: its reads start small and grow to the buffer's.
    std::vector<uint8_t> buffer;
    uint32_t want = std::min<uint32_t>(64, index->buffer_records);
    bool accepted = false;
    for (uint64_t scanned = 0; scanned < q; want = std::min(index->buffer_records, want * 2)) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({want, q - scanned, q - p}));
        buffer.resize(uint64_t(n) * RECORD);
        if (zr_errstack_t *error = read_records(index, log, p, n, buffer.data()))
            return error;
        for (uint32_t j = 0; j < n; ++j) {
            vd_cluster_header_log_header_t h{};
            if (!vd_cluster_header_log_header_read(buffer.data() + uint64_t(j) * RECORD, log, &h))
                return damaged("Cluster header log index is corrupt.");
            if (h.time_stamp == VD_CLUSTER_HEADER_LOG_DUMMY)
                continue;
            if (h.time_stamp > last_stamp) {
                if (accepted)
                    return nullptr;
                continue;
            }
            if (h.time_stamp < *next)
                return nullptr;
            *tail = h.offset + 1;
            *next = h.time_stamp + 1;
            accepted = true;
        }
        scanned += n;
        p = (p + n) % q;
    }
    return nullptr;
}

// A load spreads its work over up to LOAD_THREADS threads, the caller's among them, started
// once for the whole load; a small one stays on the caller's thread. A million records took
// least time on four threads (a 15-core machine, 1 to 15 threads tried): past four, each
// thread's pieces ran slower by more than the added threads gained.
constexpr uint32_t LOAD_THREADS = 4;
constexpr uint32_t LOAD_SHARE_MIN = 8192; // records a helper thread is worth starting for

class load_crew {
public:
    explicit load_crew(uint64_t records) {
        const uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
        shares_ = static_cast<uint32_t>(std::min<uint64_t>(
            {LOAD_THREADS, cores, std::max<uint64_t>(1, records / LOAD_SHARE_MIN)}));
        try {
            for (uint32_t t = 1; t < shares_; ++t)
                helpers_.emplace_back([this, t] { serve(t); });
        } catch (const std::system_error &) {
            // Fewer threads: the caller takes the shares of those that did not start.
        }
    }
    ~load_crew() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread &h : helpers_)
            h.join();
    }
    load_crew(const load_crew &) = delete;
    load_crew &operator=(const load_crew &) = delete;

    uint32_t shares() const { return shares_; }

    // The helpers start on job(1) .. job(shares() - 1); the caller may do other work meanwhile.
    void start(const std::function<void(uint32_t)> &job) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            job_ = &job;
            busy_ = static_cast<uint32_t>(helpers_.size());
            ++round_;
        }
        wake_.notify_all();
    }
    // The caller's job(0) (and the shares of helpers that did not start), then the wait for the
    // helpers' to end.
    void finish(const std::function<void(uint32_t)> &job) {
        job(0);
        for (uint32_t t = static_cast<uint32_t>(helpers_.size()) + 1; t < shares_; ++t)
            job(t);
        std::unique_lock<std::mutex> hold(mutex_);
        done_.wait(hold, [this] { return busy_ == 0; });
        job_ = nullptr;
    }

private:
    void serve(uint32_t t) {
        uint64_t seen = 0;
        for (;;) {
            const std::function<void(uint32_t)> *job = nullptr;
            {
                std::unique_lock<std::mutex> hold(mutex_);
                wake_.wait(hold, [&] { return stop_ || round_ != seen; });
                if (stop_)
                    return;
                seen = round_;
                job = job_;
            }
            (*job)(t);
            std::lock_guard<std::mutex> hold(mutex_);
            if (--busy_ == 0)
                done_.notify_one();
        }
    }

    uint32_t shares_ = 1;
    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(uint32_t)> *job_ = nullptr;
    uint64_t round_ = 0;
    uint32_t busy_ = 0;
    bool stop_ = false;
};

// The order of a record with a time stamp after the one before it (whose stamp is not 0), as
// the load checks it: a fault's text, or null; *decrease when the stamps go down, which a load
// allows once (where the newest lap meets the one before it).
const char *order_fault(uint64_t previous_stamp, uint64_t previous_offset,
                        const vd_cluster_header_log_header_t &h, uint64_t q, bool *decrease) {
    *decrease = false;
    if (h.time_stamp < previous_stamp) {
        *decrease = true;
        return nullptr;
    }
    if (h.time_stamp != previous_stamp + 1)
        return "Cluster header log index is invalid. Time stamps are not continuous.";
    if (h.offset != previous_offset + 1 && h.offset != 0 && previous_offset != q - 1)
        return "Cluster header log index is invalid. Offsets are not continuous.";
    return nullptr;
}

// A load goes through the file in pieces of LOAD_PIECE records (a piece never wraps round the
// file's end), each read and checked on one of the crew's threads, taken in load order from a
// shared counter: a thread that is held up holds up no more than its piece. A piece's checks
// are those that need no record outside it; what the caller needs to join it to the pieces
// before it is kept here, places counted from the piece's first record.
constexpr uint32_t LOAD_PIECE = 4096;

struct load_piece {
    uint64_t offset;   // of its first record
    uint64_t position; // of its first record in load order
    uint32_t n;
    zr_errstack_t *read_error;
    const char *fault; // the first record that fails a check of its own, at fault_at
    uint32_t fault_at;
    bool stamped; // a record with a time stamp before the fault: the first at first
    uint32_t first;
    vd_cluster_header_log_header_t first_header;
    uint64_t last_stamp; // the stamp of the last such record
    uint32_t decreases;  // places where the stamps went down inside the piece (two stop it)
    uint32_t decrease_at[2];
    uint32_t top;    // the highest cluster it maps
    uint32_t bottom; // the lowest, or UINT32_MAX for none
};

// What a thread of the crew checks a piece in.
struct load_scratch {
    std::vector<uint8_t> bytes;
    std::vector<vd_cluster_header_log_header_t> headers;
    std::vector<uint8_t> sound;
};

// Checks piece k and leaves in by_offset, at each of its records' offsets, the cluster that
// record maps (0 for none).
void check_piece(vd_cluster_header_index_t *index, zr_log_t *log, uint64_t last_stamp,
                 load_scratch &s, load_piece &piece) {
    const uint32_t m = piece.n;
    piece.fault_at = m;
    if ((piece.read_error = read_records(index, log, piece.offset, m, s.bytes.data())) != nullptr)
        return;
    vd_cluster_header_log_header_read_many(s.bytes.data(), m, s.headers.data(), s.sound.data());
    uint32_t *mapped = index->offset_to_cluster->data() + piece.offset;
    std::fill(mapped, mapped + m, 0u);
    // The piece's state is kept in locals while the records are gone through: the stores to
    // by_offset could otherwise be the piece's own fields for all the compiler knows.
    const vd_cluster_header_log_header_t *headers = s.headers.data();
    const uint8_t *sound = s.sound.data();
    const uint64_t base = piece.offset;
    const uint64_t q = index->count;
    const uint32_t limit = index->cluster_limit;
    const char *fault = nullptr;
    uint32_t at = m;
    bool stamped = false;
    uint32_t decreases = 0;
    uint64_t previous_stamp = 0;
    uint32_t top = 0;
    uint32_t bottom = UINT32_MAX;
    for (uint32_t j = 0; j < m; ++j) {
        const vd_cluster_header_log_header_t &h = headers[j];
        if (sound[j] == 0)
            fault = "Cluster header log index is corrupt.";
        else if (h.offset != base + j)
            fault = "Cluster header log index is invalid. Offsets not matched.";
        if (fault != nullptr) {
            at = j;
            break;
        }
        if (h.time_stamp == VD_CLUSTER_HEADER_LOG_DUMMY)
            continue;
        if (!stamped) {
            stamped = true;
            piece.first = j;
            piece.first_header = h;
        } else if (previous_stamp != 0) {
            // The record before is the piece's own, so its offset is this one's less one.
            bool decrease = false;
            fault = order_fault(previous_stamp, h.offset - 1, h, q, &decrease);
            if (decrease) {
                piece.decrease_at[decreases++] = j;
                if (decreases == 2)
                    break; // a fault: the caller finds which of the two it is
            }
        }
        if (fault == nullptr && h.cluster > limit)
            fault = "Cluster header log index is invalid. Cluster number too large.";
        if (fault != nullptr) {
            at = j;
            break;
        }
        previous_stamp = h.time_stamp;
        if (h.time_stamp <= last_stamp) {
            mapped[j] = h.cluster;
            top = std::max(top, h.cluster);
            bottom = std::min(bottom, h.cluster);
        }
    }
    piece.fault = fault;
    piece.fault_at = at;
    piece.stamped = stamped;
    piece.decreases = decreases;
    piece.last_stamp = previous_stamp;
    piece.top = top;
    piece.bottom = bottom;
}

bool piece_failed(const load_piece &piece) {
    return piece.read_error != nullptr || piece.fault != nullptr || piece.decreases == 2;
}

// Where the load stands between pieces, in load order.
struct load_order {
    uint64_t previous_offset = 0;
    uint64_t previous_stamp = 0; // of the last record with a time stamp; 0 for none
    bool decreased = false;
};

// Joins a checked piece to the ones before it: the first fault in load order (read failures
// first, then, on one record, its order before its own checks), or null.
zr_errstack_t *join_piece(load_order &o, load_piece &piece, uint64_t q) {
    if (piece.read_error != nullptr) {
        zr_errstack_t *error = piece.read_error;
        piece.read_error = nullptr;
        return error;
    }
    const char *fault = piece.fault;
    uint32_t at = piece.fault == nullptr ? piece.n : piece.fault_at;
    // The stamps may go down once in the load: where they do, the boundary's first.
    uint32_t downs[3], down_count = 0;
    if (piece.stamped && o.previous_stamp != 0) {
        const uint64_t before =
            piece.first == 0 ? o.previous_offset : piece.first_header.offset - 1;
        bool decrease = false;
        const char *boundary =
            order_fault(o.previous_stamp, before, piece.first_header, q, &decrease);
        if (boundary != nullptr && piece.first <= at) {
            fault = boundary;
            at = piece.first;
        }
        if (decrease)
            downs[down_count++] = piece.first;
    }
    for (uint32_t d = 0; d < piece.decreases; ++d)
        downs[down_count++] = piece.decrease_at[d];
    const uint32_t allowed = o.decreased ? 0 : 1;
    if (down_count > allowed && downs[allowed] <= at)
        fault = "Cluster header log index is invalid. Time stamps are decreasing.";
    if (fault != nullptr)
        return damaged(fault);
    if (piece.stamped)
        o.previous_stamp = piece.last_stamp;
    o.decreased = o.decreased || down_count != 0;
    o.previous_offset = piece.offset + piece.n - 1;
    return nullptr;
}

// Runs job(piece) for every piece on the crew's threads, each taken once, in order, until
// stop is set.
void run_pieces(load_crew &crew, std::vector<load_piece> &pieces, const std::atomic<bool> &stop,
                const std::function<void(uint32_t, load_piece &)> &job) {
    std::atomic<size_t> next{0};
    const std::function<void(uint32_t)> share = [&](uint32_t t) {
        for (size_t k; !stop.load(std::memory_order_relaxed) &&
                       (k = next.fetch_add(1, std::memory_order_relaxed)) < pieces.size();)
            job(t, pieces[k]);
    };
    crew.start(share);
    crew.finish(share);
}

// The maps from a sound load, whose pieces left each record's cluster in by_offset: a cluster's
// newest entry is its last record in load order. Each thread of the crew takes a range of
// cluster numbers and goes through the records backwards in load order, passing over the
// pieces that map none of its clusters: the first record of one of its clusters that it meets
// is that cluster's newest, and only it writes that range's part of by_cluster. Then the
// records that are not their cluster's newest are cleared, piece by piece.
void map_loaded(vd_cluster_header_index_t *index, load_crew &crew,
                std::vector<load_piece> &pieces) {
    auto &by_offset = *index->offset_to_cluster;
    auto &by_cluster = *index->cluster_to_offset;
    const uint64_t clusters = index->highest;
    by_cluster.clear();
    by_cluster.resize(clusters); // each thread sets its own range
    const uint32_t shares = crew.shares();
    std::atomic<uint64_t> live{0};
    const std::function<void(uint32_t)> newest = [&](uint32_t t) {
        // Clusters low + 1 .. low + size: c - 1 - low < size, which cluster 0 never meets.
        const uint32_t low = static_cast<uint32_t>(clusters * t / shares);
        const uint32_t size = static_cast<uint32_t>(clusters * (t + 1) / shares) - low;
        uint32_t *mine = by_cluster.data() + low;
        std::fill(mine, mine + size, VD_CLUSTER_HEADER_INDEX_NONE);
        const uint32_t *cluster_at = by_offset.data();
        uint64_t found = 0;
        auto take = [&](uint64_t o) {
            const uint32_t k = cluster_at[o] - 1 - low;
            if (k < size && mine[k] == VD_CLUSTER_HEADER_INDEX_NONE) {
                mine[k] = static_cast<uint32_t>(o);
                ++found;
            }
        };
        for (size_t k = pieces.size(); k-- > 0;) {
            const load_piece &piece = pieces[k];
            if (piece.top <= low || piece.bottom > low + size)
                continue;
            for (uint64_t o = piece.offset + piece.n; o-- > piece.offset;)
                take(o);
        }
        live.fetch_add(found, std::memory_order_relaxed);
    };
    crew.start(newest);
    crew.finish(newest);
    const std::atomic<bool> never{false};
    run_pieces(crew, pieces, never, [&](uint32_t, load_piece &piece) {
        for (uint32_t j = 0; j < piece.n; ++j) {
            const uint64_t o = piece.offset + j;
            if (uint32_t &c = by_offset[o]; c != 0 && by_cluster[c - 1] != o)
                c = 0;
        }
    });
    index->live = live;
}

zr_errstack_t *load_records(vd_cluster_header_index_t *index, zr_log_t *log, uint64_t last_stamp) {
    const uint64_t q = index->count;
    const uint64_t start = index->tail >= q ? 0 : index->tail;
    // The pieces set the map at every offset the file holds; the offsets past it have none.
    std::fill(index->offset_to_cluster->begin() +
                  std::min<uint64_t>(q, index->offset_to_cluster->size()),
              index->offset_to_cluster->end(), 0);
    const uint32_t size = std::min(LOAD_PIECE, index->buffer_records);
    // The pieces, in load order from the tail round to it.
    std::vector<load_piece> pieces;
    for (uint64_t done = 0, p = start; done < q;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({size, q - done, q - p}));
        load_piece piece{};
        piece.offset = p;
        piece.position = done;
        piece.n = n;
        pieces.push_back(piece);
        done += n;
        p = (p + n) % q;
    }
    load_crew crew(q);
    std::vector<load_scratch> scratch(crew.shares());
    for (load_scratch &s : scratch) {
        s.bytes.resize(uint64_t(size) * RECORD);
        s.headers.resize(size);
        s.sound.resize(size);
    }
    zr_progress_t *progress =
        vd_progress_create(log, "Loading cluster header log index", q, nullptr);
    // A fault stops the threads taking pieces after it (the first fault in load order is the
    // load's); so does a cancel, which the caller's thread looks for between its pieces.
    std::atomic<size_t> faulty{pieces.size()};
    std::atomic<uint64_t> checked{0};
    std::atomic<bool> stop{false};
    zr_errstack_t *cancelled = nullptr;
    run_pieces(crew, pieces, stop, [&](uint32_t t, load_piece &piece) {
        const size_t k = static_cast<size_t>(&piece - pieces.data());
        if (k > faulty.load(std::memory_order_relaxed))
            return;
        check_piece(index, log, last_stamp, scratch[t], piece);
        if (piece_failed(piece))
            for (size_t seen = faulty.load(std::memory_order_relaxed);
                 k < seen && !faulty.compare_exchange_weak(seen, k, std::memory_order_relaxed);)
                ;
        const uint64_t now = checked.fetch_add(piece.n, std::memory_order_relaxed) + piece.n;
        if (t == 0 && cancelled == nullptr &&
            (cancelled = vd_progress_update_check_cancel(progress, now, log)) != nullptr)
            stop = true;
    });
    zr_errstack_t *error = cancelled;
    load_order order;
    for (size_t k = 0; k < pieces.size() && error == nullptr; ++k) {
        error = join_piece(order, pieces[k], q);
        index->highest = std::max(index->highest, pieces[k].top);
    }
    for (load_piece &piece : pieces)
        if (piece.read_error != nullptr)
            zr_errstack_destroy(piece.read_error);
    if (error == nullptr)
        map_loaded(index, crew, pieces);
    // The unit the tail lies in is written again whole by the next write.
    const uint64_t partial = index->pending_base % index->unit;
    if (error == nullptr && partial != 0) {
        std::vector<uint8_t> unit(partial * RECORD);
        error =
            read_records(index, log, index->pending_base - partial, uint32_t(partial), unit.data());
        for (uint64_t i = 0; error == nullptr && i < partial; ++i) {
            vd_cluster_header_log_header_t h{};
            if (!vd_cluster_header_log_header_read(unit.data() + i * RECORD, log, &h))
                error = damaged("Cluster header log index is corrupt.");
            else
                index->pending->push_back(h);
        }
        if (error == nullptr)
            index->pending_base -= partial;
    }
    vd_progress_finish(progress, error);
    vd_progress_destroy(progress);
    if (error != nullptr)
        zr_errstack_add(error, "Error loading cluster header log index.");
    return error;
}

zr_errstack_t *load(vd_cluster_header_index_t *index, zr_log_t *log, uint64_t log_count) {
    const uint64_t last_stamp = get_state(index, VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
    const uint64_t log_tail = get_state(index, VD_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET);
    const uint64_t stored = index->tail;
    uint64_t tail = 0, next = 1;
    zr_errstack_t *error = find_tail(index, log, stored, last_stamp, &tail, &next);
    if (error == nullptr) {
        const uint64_t y = last_stamp + 1;
        // An index shorter than the log lacks records past its end; that is only the lag of
        // its newest records when its tail is its end and the entries the log wrote since
        // reach the log's end (or the log never wrote that far: the first y - 1 offsets hold
        // the first y - 1 entries). Otherwise it lost older records, whose clusters would be
        // taken for missing: after a lap an index cut where the log's tail is looks whole.
        const bool lags_only =
            tail == index->count && next <= y && tail + (y - next) >= std::min(log_count, y - 1);
        bool consistent =
            tail <= index->count && tail + 1 <= next && (index->count >= log_count || lags_only);
        if (consistent) {
            if (next == y) {
                consistent = log_tail == tail;
            } else {
                const uint64_t d = y - next;
                consistent = next < y && d < log_count &&
                             (log_tail == tail + d || log_tail + log_count == tail + d);
            }
        }
        if (!consistent) {
            if (next > 1)
                VD_LOG(log, ZR_LOG_WARNING,
                       "The entire cluster header index is out of date. Skip loading index.");
            next = 1;
            tail = 0;
        }
        if (next == 1) {
            tail = 0;
            if (index->count != 0 &&
                (error = zero_records(index, log, 0, index->count)) == nullptr) {
                VD_LOG(log, ZR_LOG_WARNING,
                       "The cluster header index is too big. Index had %" PRIu64
                       " log entries, changed it to match the cluster header log of %" PRIu64
                       " log entries. Internal reference #%s.",
                       index->count, uint64_t{0}, "092E679D");
                index->count = 0;
            }
        }
        if (error == nullptr && tail != stored) {
            VD_LOG(log, ZR_LOG_WARNING,
                   "The cluster header log index tail offset state %" PRIu64
                   " is invalid. Found %" PRIu64 ". Fixed.",
                   stored, tail);
            set_state(index, VD_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, tail);
        }
        index->tail = tail;
        index->pending_base = tail;
        index->next_time_stamp = next;
        if (error == nullptr && next > 1)
            error = load_records(index, log, last_stamp);
        else
            std::fill(index->offset_to_cluster->begin(), index->offset_to_cluster->end(), 0);
    }
    if (error != nullptr && zr_errstack_get_code(error) == DAMAGED) {
        if (log != nullptr)
            zr_log_write_with_errstack(log, ZR_LOG_WARNING, error, __FILE__, __func__, __LINE__,
                                       "%s", "The cluster header index is emptied.");
        zr_errstack_destroy(error);
        error = reset(index, log);
    }
    if (error == nullptr && index->next_time_stamp > last_stamp + 1)
        error = zr_errstack_create(VD_ERROR_IO, "Invalid index time stamp.");
    if (error == nullptr && index->count > log_count)
        error = zr_errstack_create(VD_ERROR_IO, "Invalid index entry count.");
    return error;
}

void release(vd_cluster_header_index_t *index, zr_log_t *log) {
    if (index->buffered != nullptr)
        vd_buffered_disk_array_destroy(index->buffered);
    if (index->file != nullptr) {
        zr_errstack_t *ignored = vd_timed_disk_array_close(index->stats, log, index->file);
        if (ignored != nullptr)
            zr_errstack_destroy(ignored);
    }
    delete index->cluster_to_offset;
    delete index->offset_to_cluster;
    delete index->pending;
    if (index->mutex != nullptr)
        zr_mutex_destroy(index->mutex);
    index->head_guard = HEAD_DEAD;
    index->tail_guard = TAIL_DEAD;
    zr_mem_free(index);
}

} // namespace

void vd_cluster_header_index_check(const vd_cluster_header_index_t *index, uint32_t strength) {
    ZR_ASSERT(index != nullptr, "Cluster header index is NULL.");
    if (index == nullptr)
        return;
    ZR_ASSERT(index->head_guard == HEAD, "Cluster header index MAG1.");
    ZR_ASSERT(index->tail_guard == TAIL, "Cluster header index MAG2.");
    if (strength == ZR_CHECK_FULL)
        ZR_ASSERT(index->file != nullptr, "Cluster header index disk array is NULL.");
}

zr_errstack_t *vd_cluster_header_index_create_file(vd_statistics_t *stats, zr_log_t *log,
                                                   const zr_rope_t *pool_directory) {
    uint32_t created = 0;
    return vd_timed_disk_array_create(stats, log, file_name(pool_directory).c_str(), ".dat", 1, 1,
                                      RECORD, 0, &created);
}

zr_errstack_t *vd_cluster_header_index_create(const vd_settings_t *settings, zr_log_t *log,
                                              vd_statistics_t *stats, vd_states_t *states,
                                              const zr_rope_t *pool_directory, uint64_t log_count,
                                              vd_cluster_header_index_t **out) {
    *out = nullptr;
    auto *index =
        static_cast<vd_cluster_header_index_t *>(zr_mem_alloc(sizeof(vd_cluster_header_index_t)));
    memset(static_cast<void *>(index), 0, sizeof *index);
    index->head_guard = HEAD;
    index->tail_guard = TAIL;
    index->stats = stats;
    index->states = states;
    index->settings = settings;
    index->cluster_to_offset = new vd_cluster_header_index_map();
    index->offset_to_cluster = new vd_cluster_header_index_map(log_count); // set by load
    index->pending = new std::vector<vd_cluster_header_log_header_t>();
    const uint64_t transfer =
        std::max<int64_t>(1, vd_settings_get(settings, VD_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE));
    index->unit = static_cast<uint32_t>((transfer + RECORD - 1) / RECORD);
    index->pending->reserve(index->unit);
    const uint64_t buffer_bytes = std::max<int64_t>(
        0, vd_settings_get(settings, VD_SETTING_CLUSTER_HEADER_INDEX_BUFFER_SIZE));
    index->buffer_records = std::max<uint32_t>(
        index->unit, static_cast<uint32_t>(std::min<uint64_t>(buffer_bytes / RECORD, 1u << 24)) /
                         index->unit * index->unit);
    index->cluster_limit =
        static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_MAX_CLUSTER_COUNT));
    index->next_time_stamp = 1;
    index->tail = get_state(index, VD_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET);
    index->pending_base = index->tail;
    zr_errstack_t *error =
        vd_wrapper_create_mutex(log, &index->mutex, RANK, "cluster header index mutex");
    uint32_t changed = 0;
    if (error == nullptr)
        error = vd_timed_disk_array_open(
            stats, log, &index->file, file_name(pool_directory).c_str(), ".dat", 1, 0, 1, RECORD,
            static_cast<uint32_t>(std::max<int64_t>(
                0, vd_settings_get(settings, VD_SETTING_CLUSTER_HEADER_INDEX_FILE_GROWTH))),
            0, &changed);
    if (error == nullptr && changed != 0)
        VD_LOG(log, ZR_LOG_WARNING,
               "The cluster header index is missing or damaged. Recreating...");
    if (error == nullptr)
        error = vd_buffered_disk_array_create(log, index->file, index->unit, 512, &index->buffered);
    if (error == nullptr) {
        index->count = vd_disk_array_block_count(index->file);
        if (index->count > log_count) {
            error = zero_records(index, log, log_count, index->count - log_count);
            if (error == nullptr) {
                VD_LOG(log, ZR_LOG_WARNING,
                       "The cluster header index is too big. Index had %" PRIu64
                       " log entries, changed it to match the cluster header log of %" PRIu64
                       " log entries. Internal reference #%s.",
                       index->count, log_count, "FA174ACC");
                index->count = log_count;
            }
        }
    }
    if (error == nullptr)
        error = load(index, log, log_count);
    if (error != nullptr) {
        release(index, log);
        return error;
    }
    *out = index;
    return nullptr;
}

zr_errstack_t *vd_cluster_header_index_close(vd_cluster_header_index_t *index, zr_log_t *log) {
    vd_cluster_header_index_check(index, ZR_CHECK_GUARDS);
    zr_errstack_t *error = vd_cluster_header_index_sync(index, log);
    release(index, log);
    return error;
}

zr_errstack_t *vd_cluster_header_index_add(vd_cluster_header_index_t *index, zr_log_t *log,
                                           const vd_cluster_header_log_item_t *items, uint32_t n,
                                           uint64_t start) {
    vd_cluster_header_index_check(index, ZR_CHECK_GUARDS);
    zr_mutex_hold hold(index->mutex);
    const uint64_t p = index->pending->size();
    ZR_ASSERT(start == 0 || start == index->pending_base + p, "Unexpected offset.");
    if (start == 0 || p >= index->unit) {
        if (zr_errstack_t *error = write_pending(index, log, start == 0, false))
            return error;
        if (start == 0) {
            index->tail = 0;
            index->pending_base = 0;
            set_state(index, VD_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        vd_cluster_header_log_header_t record{};
        record.offset = start + i;
        if (items[i].kind == VD_CLUSTER_HEADER_LOG_KIND_DUMMY)
            record.time_stamp = VD_CLUSTER_HEADER_LOG_DUMMY;
        else
            record.time_stamp = index->next_time_stamp++;
        record.cluster = items[i].cluster;
        record.move_count = items[i].move_count;
        map_cluster(index, items[i].cluster, start + i);
        index->pending->push_back(record);
    }
    return nullptr;
}

zr_errstack_t *vd_cluster_header_index_add_dummies(vd_cluster_header_index_t *index, zr_log_t *log,
                                                   uint64_t count, uint64_t start) {
    ZR_ASSERT(count != 0, "Zero dummy count.");
    std::vector<vd_cluster_header_log_item_t> batch(
        std::min<uint64_t>(count, index->buffer_records),
        {0, VD_CLUSTER_HEADER_LOG_KIND_DUMMY, nullptr, 0});
    for (uint64_t done = 0; done < count;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(batch.size(), count - done));
        if (zr_errstack_t *error =
                vd_cluster_header_index_add(index, log, batch.data(), n, start + done))
            return error;
        done += n;
    }
    return nullptr;
}

zr_errstack_t *vd_cluster_header_index_add_one(vd_cluster_header_index_t *index, zr_log_t *log,
                                               uint32_t cluster, uint32_t kind, uint64_t offset) {
    const vd_cluster_header_log_item_t item{cluster, kind, nullptr, 0};
    return vd_cluster_header_index_add(index, log, &item, 1, offset);
}

zr_errstack_t *vd_cluster_header_index_sync(vd_cluster_header_index_t *index, zr_log_t *log) {
    vd_cluster_header_index_check(index, ZR_CHECK_GUARDS);
    zr_mutex_hold hold(index->mutex);
    zr_errstack_t *error = write_pending(index, log, true, true);
    if (error == nullptr)
        error = vd_buffered_disk_array_sync(log, index->buffered);
    return error;
}

uint32_t vd_cluster_header_index_find_cluster(vd_cluster_header_index_t *index, uint32_t cluster) {
    zr_mutex_hold hold(index->mutex);
    return vd_cluster_header_index_find_cluster_held(index, cluster);
}

uint32_t vd_cluster_header_index_find_cluster_held(vd_cluster_header_index_t *index,
                                                   uint32_t cluster) {
    ZR_ASSERT(cluster != 0, "Can't find non-existent cluster.");
    if (cluster == 0 || cluster > index->cluster_to_offset->size())
        return VD_CLUSTER_HEADER_INDEX_NONE;
    return (*index->cluster_to_offset)[cluster - 1];
}

uint32_t vd_cluster_header_index_next_live(vd_cluster_header_index_t *index, uint64_t offset) {
    zr_mutex_hold hold(index->mutex);
    const auto &by_offset = *index->offset_to_cluster;
    if (index->live == 0 || by_offset.empty())
        return VD_CLUSTER_HEADER_INDEX_NONE;
    const uint64_t size = by_offset.size();
    uint64_t o = offset >= size ? 0 : offset;
    for (uint64_t seen = 0; seen < size; ++seen, o = (o + 1) % size)
        if (by_offset[o] != 0)
            return static_cast<uint32_t>(o);
    ZR_ASSERT_FAIL("Where is the valid cluster?");
    return VD_CLUSTER_HEADER_INDEX_NONE;
}

uint32_t vd_cluster_header_index_cluster_at(vd_cluster_header_index_t *index, uint64_t offset) {
    zr_mutex_hold hold(index->mutex);
    if (offset >= index->offset_to_cluster->size()) {
        ZR_ASSERT_FAIL("Offset is not in index.");
        return 0;
    }
    return (*index->offset_to_cluster)[offset];
}

uint64_t vd_cluster_header_index_get_live_count(vd_cluster_header_index_t *index) {
    zr_mutex_hold hold(index->mutex);
    return index->live;
}

uint32_t vd_cluster_header_index_get_highest(vd_cluster_header_index_t *index) {
    zr_mutex_hold hold(index->mutex);
    return index->highest;
}

void vd_cluster_header_index_set_highest(vd_cluster_header_index_t *index, uint32_t cluster) {
    ZR_ASSERT(cluster != 0, "Invalid cluster number.");
    zr_mutex_hold hold(index->mutex);
    index->highest = cluster;
}

uint64_t vd_cluster_header_index_get_time_stamp(vd_cluster_header_index_t *index) {
    zr_mutex_hold hold(index->mutex);
    return index->next_time_stamp;
}

void vd_cluster_header_index_set_time_stamp(vd_cluster_header_index_t *index, uint64_t stamp) {
    ZR_ASSERT(stamp != 0, "Unknown time stamp.");
    zr_mutex_hold hold(index->mutex);
    index->next_time_stamp = stamp;
}

uint64_t vd_cluster_header_index_get_disk_size(vd_cluster_header_index_t *index) {
    zr_mutex_hold hold(index->mutex);
    return vd_disk_array_size_bytes(index->file);
}

uint64_t vd_cluster_header_index_get_memory_size(vd_cluster_header_index_t *index) {
    zr_mutex_hold hold(index->mutex);
    return 4 * (uint64_t(index->cluster_to_offset->size()) + index->offset_to_cluster->size());
}
