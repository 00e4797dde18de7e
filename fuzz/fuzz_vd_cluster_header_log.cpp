// The cluster header log opened over log and index files built from the input, under log states
// from the input: entries as raw bytes or sealed with sound checks (so that the scans and the
// rebuild take them), the index raw, sealed or missing, a clean or an unclean shutdown, with or
// without a body tree. Then reads, walks, appends, flushes and reopens from the input. No input
// may reach an assertion; what this run appended reads back as appended while the log is open,
// and a walk returns each cluster once.
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_header_log.h"
#include "engine/cluster/vd_cluster_header_log_iterator.h"
#include "engine/cluster/vd_cluster_pool.h"
#include "engine/cluster/vd_cluster_serialise.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "fuzz/file_fuzz.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_rope.h"
#include "utility/storage/zr_disk_array.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint32_t E = 1024;
constexpr uint32_t MAX_CLUSTERS = 1024;

uint64_t take(const uint8_t *&data, size_t &size, uint32_t bytes) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < bytes && size > 0; ++i, --size)
        v |= uint64_t(*data++) << (8 * i);
    return v;
}

vd_settings_t *make_settings(bool one_file) {
    vd_settings_t *s = vd_settings_create();
    const std::pair<uint32_t, int64_t> values[] = {
        {VD_SETTING_COMPRESSION_FUNCTION, 0},
        {VD_SETTING_CLUSTER_BODY_SIZE, 65536},
        {VD_SETTING_MEAN_BLOCKLET_LENGTH, 8192},
        {VD_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 4 * E},
        {VD_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 2 * E},
        {VD_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, 16 * E},
        {VD_SETTING_CLUSTER_HEADER_RATIO, 150},
        {VD_SETTING_CLUSTER_HEADER_BUFFER_SIZE, 8 * E},
        {VD_SETTING_CLUSTER_HEADER_MIN_READ_SIZE, 2 * E},
        {VD_SETTING_RETRIEVE_MAX_GAP_SIZE, 2 * E},
        {VD_SETTING_CLUSTER_HEADER_INDEX_BUFFER_SIZE, 8 * 64},
        {VD_SETTING_CLUSTER_HEADER_FILE_COUNT, one_file ? 1 : 4},
        {VD_SETTING_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN, 4},
        {VD_SETTING_MAX_CLUSTER_COUNT, MAX_CLUSTERS},
    };
    for (auto [id, value] : values)
        vd_settings_set(s, id, value);
    return s;
}

// The serialised header of cluster c at version v (bytes 64 to E-1 of an entry).
void serialised(vd_settings_t *settings, vd_states_t *states, uint32_t c, uint32_t v,
                uint8_t *entry) {
    vd_cluster_t *cluster = vd_cluster_create(c, false, settings, states);
    vd_cluster_set_integrity_tag(cluster, v);
    vd_cluster_serialise_header(cluster, entry);
    vd_cluster_destroy(cluster);
}

// Entry o of a disk array of the log's geometry, written where the array keeps it.
void put_entry(const std::string &dir, bool one_file, uint64_t o, const uint8_t *entry) {
    const uint32_t files = one_file ? 1 : 4;
    uint32_t file = 0;
    uint64_t block = 0;
    zr_disk_array_locate(files, one_file ? 1 : 4, o, &file, &block);
    zr_rope_t *path =
        zr_disk_array_file_path((dir + "cluster_headers").c_str(), ".dat", files, file);
    const int fd = open(zr_rope_text(path), O_WRONLY | O_CREAT, 0600);
    zr_rope_destroy(path);
    if (fd < 0)
        abort();
    if (pwrite(fd, entry, E, off_t(block * E)) != ssize_t(E))
        abort();
    close(fd);
}

struct pool_files {
    vd_settings_t *settings;
    vd_states_t *states = nullptr;
    vd_statistics_t *stats = nullptr;
    vd_cluster_pool_t *pool = nullptr;
    vd_cluster_body_tree_t *bodies = nullptr;
    vd_cluster_header_log_t *chl = nullptr;
    zr_rope_t *dir;
    bool with_bodies;

    pool_files(bool one_file, bool bodies_too, const std::string &d)
        : settings(make_settings(one_file)), dir(zr_rope_create(d.c_str())),
          with_bodies(bodies_too) {
        if (vd_states_create(nullptr, &states) != nullptr || vd_statistics_create(&stats))
            abort();
        vd_states_get_initial_compression_function(states, settings);
        if (vd_cluster_header_log_entry_size(settings, states) != E)
            abort();
        if (vd_cluster_pool_create(settings, states, 4, nullptr, &pool) != nullptr)
            abort();
    }
    ~pool_files() {
        close_log();
        vd_cluster_pool_destroy(pool, nullptr);
        zr_rope_destroy(dir);
        vd_statistics_destroy(stats);
        vd_states_destroy(states);
        vd_settings_destroy(settings);
    }
    bool open_log() {
        if (with_bodies && bodies == nullptr) {
            zr_errstack_t *error =
                vd_cluster_body_tree_create(&bodies, nullptr, stats, dir, settings);
            if (error != nullptr) {
                zr_errstack_destroy(error);
                return false;
            }
        }
        zr_errstack_t *error =
            vd_cluster_header_log_open(bodies, pool, nullptr, settings, states, stats, dir, &chl);
        if (error != nullptr) {
            zr_errstack_destroy(error);
            return false;
        }
        // The read-ahead reads when the critical handler asks, so that the input decides
        // everything.
        zr_mutex_lock(chl->mutex);
        chl->read_ahead.critical_only = 1;
        zr_mutex_unlock(chl->mutex);
        return true;
    }
    void close_log() {
        if (chl != nullptr)
            file_fuzz::drop(vd_cluster_header_log_destroy(chl, nullptr));
        chl = nullptr;
        if (bodies != nullptr)
            file_fuzz::drop(vd_cluster_body_tree_destroy(bodies, nullptr, true));
        bodies = nullptr;
    }
    pool_files(const pool_files &) = delete;
    pool_files &operator=(const pool_files &) = delete;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 14)
        return 0;
    zr_assert_set_handler([](const char *what) -> int {
        fprintf(stderr, "assertion: %s\n", what);
        abort();
    });
    static const std::string root = file_fuzz::scratch("fuzz_vd_cluster_header_log");
    const std::string dir = root + "/";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);

    const uint64_t flags = take(data, size, 1);
    const bool sealed = (flags & 1) != 0;
    const uint32_t index_mode = (flags >> 1) & 3; // missing, raw, sealed records, empty file
    const bool unclean = (flags & 8) != 0;
    const bool one_file = (flags & 16) != 0;
    const bool bodies = (flags & 32) != 0;
    pool_files p(one_file, bodies, dir);
    if (vd_cluster_header_log_create_files(p.stats, p.settings, p.states, nullptr, p.dir) !=
        nullptr)
        abort();
    if (bodies)
        file_fuzz::drop(vd_cluster_body_tree_create_directory(p.stats, nullptr, p.dir));
    vd_states_set(p.states, VD_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, int64_t(take(data, size, 1)));
    vd_states_set(p.states, VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, int64_t(take(data, size, 2)));
    vd_states_set(p.states, VD_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET,
                  int64_t(take(data, size, 1)));
    vd_states_set(p.states, VD_STATES_UNCLEAN_SHUTDOWN, unclean ? 1 : 0);

    // Log entries: (offset, time stamp, cluster, move count, what the serialised part is).
    const uint32_t entries = uint32_t(take(data, size, 1) % 48);
    std::vector<uint8_t> entry(E);
    for (uint32_t o = 0; o < entries; ++o) {
        std::fill(entry.begin(), entry.end(), 0);
        if (!sealed) {
            const uint32_t n = uint32_t(take(data, size, 1) % 97);
            for (uint32_t i = 0; i < n && size > 0; ++i)
                entry[i] = uint8_t(take(data, size, 1));
        } else {
            vd_cluster_header_log_header_t h{};
            const uint64_t at = take(data, size, 1);
            h.offset = at == 0xFF ? o : at;
            h.time_stamp = take(data, size, 2);
            if (h.time_stamp == 0xFFFF)
                h.time_stamp = VD_CLUSTER_HEADER_LOG_DUMMY;
            h.cluster = uint32_t(take(data, size, 2)) % (MAX_CLUSTERS + 8);
            h.move_count = uint32_t(take(data, size, 1));
            const uint64_t part = take(data, size, 1);
            // Bit 0: another cluster's header; bit 1: nothing serialised; bit 2: one byte
            // flipped in it.
            if ((part & 2) == 0)
                serialised(p.settings, p.states, (part & 1) ? h.cluster + 1 : h.cluster,
                           uint32_t(part >> 3), entry.data());
            if ((part & 4) != 0)
                entry[64 + (part >> 3) % (E - 64)] ^= 0x40;
            vd_cluster_header_log_header_write(entry.data(), &h);
        }
        put_entry(dir, one_file, o, entry.data());
    }

    // Operations: (kind, a, b) each.
    const uint32_t op_count = uint32_t(take(data, size, 1) % 24);
    std::vector<uint8_t> ops(op_count * 3);
    for (uint8_t &b : ops)
        b = uint8_t(take(data, size, 1));

    // The index file: the rest of the input raw, or as sealed records (offset, time stamp,
    // cluster, move count).
    const std::string index = dir + "cluster_header_index.dat";
    std::vector<uint8_t> file;
    if (index_mode == 1) {
        file.assign(data, data + size);
    } else if (index_mode == 2) {
        while (size > 0) {
            vd_cluster_header_log_header_t h{};
            h.offset = take(data, size, 1);
            h.time_stamp = take(data, size, 2);
            if (h.time_stamp == 0xFFFF)
                h.time_stamp = VD_CLUSTER_HEADER_LOG_DUMMY;
            h.cluster = uint32_t(take(data, size, 2)) % (MAX_CLUSTERS + 8);
            h.move_count = uint32_t(take(data, size, 1));
            uint8_t area[64];
            vd_cluster_header_log_header_write(area, &h);
            file.insert(file.end(), area, area + 64);
        }
    }
    if (index_mode != 0)
        file_fuzz::write_all(index, file.data(), file.size());

    if (!p.open_log())
        return 0;
    std::map<uint32_t, std::vector<uint8_t>> appended; // this run's appends while open
    const auto check_read = [&](uint32_t c) {
        vd_cluster_t *cluster = nullptr;
        zr_errstack_t *error = vd_cluster_header_log_read_cluster(p.chl, nullptr, c, &cluster);
        if (error != nullptr) {
            zr_errstack_destroy(error);
            return;
        }
        auto it = appended.find(c);
        if (it != appended.end()) {
            std::vector<uint8_t> bytes(E, 0);
            if (cluster == nullptr)
                abort();
            vd_cluster_serialise_header(cluster, bytes.data());
            if (memcmp(bytes.data() + 64, it->second.data() + 64, E - 64) != 0)
                abort();
        }
        if (cluster != nullptr)
            vd_cluster_pool_put(p.pool, cluster);
    };
    for (uint32_t i = 0; i < op_count && p.chl != nullptr; ++i) {
        const uint32_t kind = ops[3 * i] % 6, a = ops[3 * i + 1], b = ops[3 * i + 2];
        switch (kind) {
        case 0:
            check_read(1 + a % (MAX_CLUSTERS + 4));
            break;
        case 1: {
            vd_cluster_header_log_iterator_t *it =
                vd_cluster_header_log_iterator_create(p.chl, b % 8, (b & 8) != 0);
            std::set<uint32_t> seen;
            for (uint32_t c; (c = vd_cluster_header_log_iterator_next(it)) != 0;)
                if (!seen.insert(c).second || seen.size() > 2 * MAX_CLUSTERS + 16)
                    abort();
            vd_cluster_header_log_iterator_destroy(it);
            break;
        }
        case 2: {
            // A batch of up to 8 clusters from a, some of them twice.
            std::vector<std::vector<uint8_t>> bytes;
            std::vector<vd_cluster_header_log_item_t> items;
            const uint32_t n = 1 + b % 8;
            for (uint32_t k = 0; k < n; ++k) {
                const uint32_t c = 1 + (a + k * (b >> 3)) % 40;
                bytes.emplace_back(E, 0);
                serialised(p.settings, p.states, c, i * 8 + k, bytes.back().data());
            }
            for (uint32_t k = 0; k < n; ++k)
                items.push_back({1 + (a + k * (b >> 3)) % 40, 0, bytes[k].data(), 0});
            zr_errstack_t *error =
                vd_cluster_header_log_append(p.chl, nullptr, items.data(), uint32_t(n));
            if (error != nullptr) {
                zr_errstack_destroy(error);
                appended.clear(); // what failed may or may not be in the log
                break;
            }
            for (uint32_t k = 0; k < n; ++k) {
                appended[items[k].cluster] = bytes[k];
                if (vd_cluster_header_log_get_offset(p.chl, items[k].cluster) ==
                    VD_CLUSTER_HEADER_LOG_NO_OFFSET)
                    abort();
            }
            break;
        }
        case 3:
            file_fuzz::drop(vd_cluster_header_log_flush(p.chl, nullptr, (b & 1) != 0));
            break;
        case 4:
            // A clean close and reopen: what was appended need not win over what the input left
            // past the tail, so only reads that do not fail are asked for.
            p.close_log();
            appended.clear();
            vd_states_set(p.states, VD_STATES_UNCLEAN_SHUTDOWN, b & 1);
            if (!p.open_log())
                return 0;
            break;
        case 5: {
            uint64_t position = 0;
            zr_rope_t *where =
                vd_cluster_header_log_get_entry_location(p.chl, 1 + a % 64, &position);
            if (where != nullptr)
                zr_rope_destroy(where);
            uint64_t buffered = 0, memory = 0;
            vd_cluster_header_log_get_statistics(p.chl, &buffered, &memory);
            (void)vd_cluster_header_log_get_disk_size(p.chl);
            break;
        }
        }
    }
    for (auto &[c, bytes] : std::map<uint32_t, std::vector<uint8_t>>(appended))
        check_read(c);
    p.close_log();
    return 0;
}
