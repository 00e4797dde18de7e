// The cluster header log on one disk: appending runs of 1920 entries with their syncs beside
// pwrite of the same bytes at the same offsets with fdatasync at the same points; single-entry
// reads beside pread of one entry at the same offsets; and loading an index of 1,000,000
// records beside reading its file sequentially.
#include "bench/figures.h"
#include "bench/scratch.h"

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_header_index.h"
#include "engine/cluster/vd_cluster_header_log.h"
#include "engine/cluster/vd_cluster_pool.h"
#include "engine/cluster/vd_cluster_serialise.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_rope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Entries in one append, and also the number of distinct clusters prepared and the range the
// random reads draw from.
constexpr uint32_t RUN = 1920;
// Appends per iteration, each followed by its own sync.
constexpr uint32_t RUNS = 4;
// Records in the index file; the loads and the plain read both count 64 bytes for each.
constexpr uint64_t RECORDS = 1000000;

// A log directory with its settings, states and pool. It has no destructor, so the factories below
// can return one by value from a lambda and the static object still holds valid pointers.
struct bench_log {
    vd_settings_t *settings = vd_settings_create();
    vd_states_t *states = nullptr;
    vd_cluster_pool_t *pool = nullptr;
    zr_rope_t *dir = nullptr;
    vd_cluster_header_log_t *chl = nullptr;
    uint32_t e = 0;
    std::string root;
    // Element i is the header of cluster i + 1.
    std::vector<std::vector<uint8_t>> entries; // one run's serialised headers

    explicit bench_log(const std::string &sub) {
        // Each instance works in its own subfolder, so the append, read and index sets do not
        // overwrite each other's files.
        root = korvane_bench::scratch_directory("bench_vd_cluster_header_log") + "/" + sub;
        mkdir(root.c_str(), 0700);
        // With a single header file, entry o sits at byte o * e of it, which BM_pread_entries
        // depends on.
        vd_settings_set(settings, VD_SETTING_CLUSTER_HEADER_FILE_COUNT, 1);
        korvane_bench::check(vd_states_create(nullptr, &states));
        vd_states_get_initial_compression_function(states, settings);
        // The settings that follow are given in bytes, so the entry size has to be known first.
        // The capacity comes to 2 * 1920 * 4 = 15360 entries.
        e = vd_cluster_header_log_entry_size(settings, states);
        // A log that wraps after two passes of the runs, as the reference file does.
        vd_settings_set(settings, VD_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY,
                        int64_t(2) * RUN * RUNS * e);
        // Both thresholds are small beside a run of 1920 entries, and the low one stays above the
        // critical one.
        vd_settings_set(settings, VD_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, int64_t(64) * e);
        vd_settings_set(settings, VD_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD,
                        int64_t(32) * e);
        dir = zr_rope_create((root + "/").c_str());
        // The log and index files must exist before open() is called on the directory.
        korvane_bench::check(
            vd_cluster_header_log_create_files(nullptr, settings, states, nullptr, dir));
        korvane_bench::check(vd_cluster_header_index_create_file(nullptr, nullptr, dir));
        korvane_bench::check(vd_cluster_pool_create(settings, states, 2, nullptr, &pool));
        // Only the serialised bytes are kept, so each cluster is destroyed at once. The entry
        // starts zeroed, which gives a defined value to any byte the serialiser leaves alone.
        for (uint32_t c = 1; c <= RUN; ++c) {
            vd_cluster_t *cluster = vd_cluster_create(c, false, settings, states);
            std::vector<uint8_t> entry(e, 0);
            vd_cluster_serialise_header(cluster, entry.data());
            vd_cluster_destroy(cluster);
            entries.push_back(entry);
        }
    }
    // Kept apart from the constructor because the index set never opens a log: it writes its index
    // file directly.
    void open() {
        korvane_bench::check(vd_cluster_header_log_open(nullptr, pool, nullptr, settings, states,
                                                        nullptr, dir, &chl));
    }
    // Clears the pointer, so open() can be called again for another run of the benchmark.
    void close() {
        korvane_bench::check(vd_cluster_header_log_destroy(chl, nullptr));
        chl = nullptr;
    }
};

// Shared by both append benchmarks, so the plain writes use the same entry bytes and the same disk
// folder as the log.
bench_log &appends() {
    static bench_log b("append");
    return b;
}

void BM_log_append_runs(benchmark::State &state) {
    bench_log &b = appends();
    // Opening here and closing after the loop keep both out of the timing.
    b.open();
    std::vector<vd_cluster_header_log_item_t> items(RUN);
    uint64_t bytes = 0;
    for (auto _ : state) {
        for (uint32_t r = 0; r < RUNS; ++r) {
            // The items are filled afresh for each append, so nothing a previous append may have
            // left in them carries over. The header pointers lead into b.entries, which outlives
            // the loop.
            for (uint32_t i = 0; i < RUN; ++i)
                items[i] = {i + 1, 0, b.entries[i].data(), 0};
            korvane_bench::check(vd_cluster_header_log_append(b.chl, nullptr, items.data(), RUN));
            // One flush per run is the sync point that fdatasync matches in BM_pwrite_runs.
            korvane_bench::check(vd_cluster_header_log_flush(b.chl, nullptr, false));
            bytes += uint64_t(RUN) * b.e;
        }
    }
    b.close();
    state.SetBytesProcessed(int64_t(bytes));
}

// The same bytes at the same offsets (the log's tail moves over the same file), synced at the
// same points.
void BM_pwrite_runs(benchmark::State &state) {
    bench_log &b = appends();
    const std::string path = b.root + "/plain.dat";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    std::vector<uint8_t> run(uint64_t(RUN) * b.e);
    // Lays the entries end to end, so a run goes out in a single pwrite.
    for (uint32_t i = 0; i < RUN; ++i)
        memcpy(run.data() + uint64_t(i) * b.e, b.entries[i].data(), b.e);
    uint64_t bytes = 0, at = 0;
    // Counted in entries, as at is: 1920 * 4 * 2 = 15360. Because this is a multiple of RUN, a run
    // never straddles the end.
    const uint64_t wrap = uint64_t(RUN) * RUNS * 2;
    for (auto _ : state) {
        for (uint32_t r = 0; r < RUNS; ++r) {
            if (pwrite(fd, run.data(), run.size(), off_t(at * b.e)) != ssize_t(run.size()))
                abort();
            fdatasync(fd);
            // The offset moves 0, 1920, 3840 and so on, and is back at 0 after eight runs, which
            // is two iterations. Multiplying by the entry size turns it into a byte offset.
            at = (at + RUN) % wrap;
            bytes += run.size();
        }
    }
    ::close(fd);
    state.SetBytesProcessed(int64_t(bytes));
}

bench_log &reads() {
    // The lambda runs once, on the first call. The log it opens stays open for the timed reads.
    static bench_log b = [] {
        bench_log l("read");
        l.open();
        std::vector<vd_cluster_header_log_item_t> items(RUN);
        for (uint32_t i = 0; i < RUN; ++i)
            items[i] = {i + 1, 0, l.entries[i].data(), 0};
        korvane_bench::check(vd_cluster_header_log_append(l.chl, nullptr, items.data(), RUN));
        // Flushed before any reading starts, since BM_pread_entries opens the file on its own and
        // must find the entries there.
        korvane_bench::check(vd_cluster_header_log_flush(l.chl, nullptr, true));
        return l;
    }();
    return b;
}

// The fixed seed makes both read benchmarks visit the same 4096 offsets, from 0 to 1919, in the
// same order.
std::vector<uint64_t> read_offsets() {
    std::mt19937_64 rng(5);
    std::vector<uint64_t> out(4096);
    for (auto &o : out)
        o = rng() % RUN;
    return out;
}

// A header read from the log: offset o holds cluster o + 1.
void BM_log_read_entries(benchmark::State &state) {
    bench_log &b = reads();
    const std::vector<uint64_t> offsets = read_offsets();
    for (auto _ : state)
        for (uint64_t o : offsets) {
            vd_cluster_t *cluster = nullptr;
            korvane_bench::check(
                vd_cluster_header_log_read_cluster(b.chl, nullptr, uint32_t(o + 1), &cluster));
            // Each cluster goes back to the pool before the next read, so this loop has no more
            // than one out at a time.
            vd_cluster_pool_put(b.pool, cluster);
        }
    state.SetItemsProcessed(int64_t(state.iterations() * offsets.size()));
}

void BM_pread_entries(benchmark::State &state) {
    bench_log &b = reads();
    const std::vector<uint64_t> offsets = read_offsets();
    // The log was new when the run was appended, so its first entry is at byte 0 and cluster 11 is
    // at byte 10 * e.
    const int fd = ::open((b.root + "/cluster_headers.dat").c_str(), O_RDONLY);
    std::vector<uint8_t> entry(b.e);
    for (auto _ : state)
        for (uint64_t o : offsets)
            if (pread(fd, entry.data(), b.e, off_t(o * b.e)) != ssize_t(b.e))
                abort();
    ::close(fd);
    state.SetItemsProcessed(int64_t(state.iterations() * offsets.size()));
}

// An index of 1,000,000 records over a log of as many entries, as the log leaves it.
bench_log &loads() {
    static bench_log b = [] {
        bench_log l("index");
        vd_cluster_header_index_t *index = nullptr;
        // The index is written directly, without appending a million headers to a log first.
        korvane_bench::check(vd_cluster_header_index_create(l.settings, nullptr, nullptr, l.states,
                                                            l.dir, RECORDS, &index));
        std::vector<vd_cluster_header_log_item_t> items(RUN);
        for (uint64_t done = 0; done < RECORDS;) {
            // The last batch is shorter: 520 full runs make 998400 records, leaving 1600.
            const uint32_t n = uint32_t(std::min<uint64_t>(RUN, RECORDS - done));
            // Cluster numbers go from 1 to 500000 twice, so records 0 and 500000 both name cluster
            // 1. Half of the records are superseded, and a correct load ends with 500000 live
            // clusters.
            for (uint32_t i = 0; i < n; ++i)
                items[i] = {uint32_t(1 + (done + i) % 500000), 0, nullptr, 0};
            korvane_bench::check(
                vd_cluster_header_index_add(index, nullptr, items.data(), n, done));
            done += n;
        }
        // Closing writes back what is still held in memory, so the file is complete before anyone
        // loads or reads it.
        korvane_bench::check(vd_cluster_header_index_close(index, nullptr));
        // Later loads receive these same states. The time stamp and the tail offset are both set
        // to the number of records, as if a log had appended them all.
        vd_states_set(l.states, VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, int64_t(RECORDS));
        vd_states_set(l.states, VD_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, int64_t(RECORDS));
        return l;
    }();
    return b;
}

void BM_index_load(benchmark::State &state) {
    bench_log &b = loads();
    for (auto _ : state) {
        vd_cluster_header_index_t *index = nullptr;
        korvane_bench::check(vd_cluster_header_index_create(b.settings, nullptr, nullptr, b.states,
                                                            b.dir, RECORDS, &index));
        // The load is measured; closing (which writes the partial unit back and syncs) is not.
        state.PauseTiming();
        // Checks that the load took in the second pass over the cluster numbers as replacements
        // and not as additions.
        if (vd_cluster_header_index_get_live_count(index) != 500000)
            abort();
        korvane_bench::check(vd_cluster_header_index_close(index, nullptr));
        state.ResumeTiming();
    }
    // The rate is based on the file size, 1000000 * 64 = 64000000 bytes per load, which makes it
    // comparable with BM_index_file_read.
    state.SetBytesProcessed(int64_t(state.iterations() * RECORDS * 64));
}

void BM_index_file_read(benchmark::State &state) {
    bench_log &b = loads();
    // Reads in pieces of 1 MiB, a large sequential read with no parsing.
    std::vector<uint8_t> buffer(1 << 20);
    for (auto _ : state) {
        const int fd = ::open((b.root + "/cluster_header_index.dat").c_str(), O_RDONLY);
        uint64_t total = 0;
        // Ends at end of file or on an error; the size check after the loop turns a read that
        // stopped early into an abort.
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
            total += uint64_t(n);
        ::close(fd);
        if (total != RECORDS * 64)
            abort();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * RECORDS * 64));
}

// Three iterations append 3 * 4 * 1920 = 23040 entries, more than the 15360 set as minimum
// capacity, so the plain writes return to the start of their file as well.
BENCHMARK(BM_log_append_runs)->Iterations(3)->UseRealTime();
BENCHMARK(BM_pwrite_runs)->Iterations(3)->UseRealTime();
// No fixed count here: reading leaves the files as they are, so the library may choose the number
// of iterations.
BENCHMARK(BM_log_read_entries)->UseRealTime();
BENCHMARK(BM_pread_entries)->UseRealTime();
BENCHMARK(BM_index_load)->Iterations(1)->UseRealTime();
BENCHMARK(BM_index_file_read)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    // The run's scratch folder is over 1 GB.
    korvane_bench::remove_scratch_at_end("bench_vd_cluster_header_log");
    // The rows refer to benchmarks by their function names, which must match those registered
    // above. The read row shows items per second; the other two show bytes per second.
    return korvane_bench::run_and_print(
        argc, argv,
        {{"vd_cluster_header_log-append-vs-pwrite", "BM_log_append_runs", "BM_pwrite_runs", 1e6,
          "MB/s", 0.8},
         {"vd_cluster_header_log-read-vs-pread", "BM_log_read_entries", "BM_pread_entries", 1e6,
          "M reads/s", 0.8},
         {"vd_cluster_header_index-load-vs-read", "BM_index_load", "BM_index_file_read", 1e6,
          "MB/s", 0.5}});
}
