// Reading cluster headers back from the log: sound, damaged and missing entries, repairs from
// the body, the analysis pool, and entries in quarantine events.
#include "filters/signature/sf_crc32.h"
#include "tests/engine/cluster/vd_cluster_header_log_test_support.h"
#include "tests/support/fault_fs/fault_fs.h"
#include "utility/core/zr_file_path.h"
#include "utility/core/zr_md5.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>

namespace {

using vd_chl_test::E;
using vd_chl_test::log_fixture;
using vd_chl_test::same_header;
namespace ffs = korvane_test::fault_fs;

void write_body(log_fixture &f, uint32_t c, const std::vector<uint8_t> &bytes) {
    vd_cluster_body_t *b = vd_cluster_body_create();
    ASSERT_ZR_OK(vd_cluster_body_set(b, nullptr, "TEST", bytes.data(), uint32_t(bytes.size())));
    int64_t adjustment = 0;
    ASSERT_ZR_OK(vd_cluster_body_tree_write(f.bodies, nullptr, c, b, false, &adjustment));
    vd_cluster_body_destroy(b);
}

// What the read gives for cluster 5, whose body holds one blocklet: the entry as each row leaves
// it, the line logged, whether the header has the blocklet afterwards, and whose integrity tag
// it carries: the entry's when the entry is loaded, else the states' (a rebuilt or empty
// header), never the one a pooled cluster kept from its last use.
TEST(VdClusterHeaderLogRead, EntriesAndRepairs) {
    enum entry_state { sound, none, other_cluster, header_flipped, summary_flipped };
    struct row {
        const char *what;
        entry_state entry;
        bool body;
        bool analysis;
        bool extra_checking;
        const char *line; // at Warning; "" nothing
        bool has_blocklet;
        bool entry_tag;
    };
    const row rows[] = {
        {"sound", sound, true, false, false, "", true, true},
        {"neither entry nor body", none, false, false, false, "", false, false},
        {"no entry, a body", none, true, false, false, "Cluster header 5 is missing.", true, false},
        {"another cluster's header", other_cluster, true, false, false,
         "Cluster header 5 is corrupt. Expected 5 but found 9.", true, false},
        {"entry header flipped", header_flipped, true, false, true,
         "Corrupt cluster header log entry found at offset 1. Ignoring.", true, true},
        {"serialised header flipped", summary_flipped, true, false, false,
         "Cluster header 5 is corrupt, failed header summary checksum.", true, false},
        {"analysis pool, damaged", summary_flipped, false, true, false,
         "Cluster header 5 is corrupt and cannot be repaired in the analysis pool.", false,
         false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        log_fixture f({{VD_SETTING_POOL_TYPE, r.analysis ? 1 : 0},
                       {VD_SETTING_CLUSTER_HEADER_EXTRA_CHECKING, r.extra_checking ? 1 : 0}},
                      !r.analysis);
        ASSERT_ZR_OK(f.open());
        std::vector<uint8_t> body;
        const std::vector<uint8_t> five = f.entry_with_blocklet(5, &body);
        ASSERT_ZR_OK(f.append({{1, 1}}));
        if (r.entry == other_cluster) {
            ASSERT_ZR_OK(f.append_entry(5, f.entry_with_blocklet(9)));
        } else if (r.entry != none) {
            ASSERT_ZR_OK(f.append_entry(5, five));
        }
        ASSERT_ZR_OK(f.append({{2, 1}}));
        if (r.body)
            write_body(f, 5, body);
        const auto at = f.where(1);
        if (r.entry == header_flipped)
            ffs::flip_byte(at.first, at.second + 17);
        if (r.entry == summary_flipped)
            ffs::flip_byte(at.first, at.second + 70);
        // The entries carry the tag they were made under; the states move on, and every pooled
        // cluster is left with a tag of neither.
        const auto entry_tag = uint32_t(vd_states_get(f.states, VD_STATES_INTEGRITY_TAG));
        vd_states_set(f.states, VD_STATES_INTEGRITY_TAG, int64_t(entry_tag) + 1);
        std::vector<vd_cluster_t *> pooled;
        while (pooled.size() < vd_cluster_pool_get_count(f.pool)) {
            pooled.push_back(vd_cluster_pool_get(f.pool, 7, false));
            vd_cluster_set_integrity_tag(pooled.back(), entry_tag + 2);
        }
        for (vd_cluster_t *c : pooled)
            vd_cluster_pool_put(f.pool, c);
        f.log.clear();
        vd_cluster_t *cluster = nullptr;
        ASSERT_ZR_OK(vd_cluster_header_log_read_cluster(f.chl, f.log.log(), 5, &cluster));
        ASSERT_NE(cluster, nullptr);
        EXPECT_EQ(vd_cluster_get_number(cluster), 5u);
        if (*r.line == '\0')
            EXPECT_TRUE(f.log.at(6).empty()) << f.log.at(6)[0];
        else
            EXPECT_TRUE(f.logged(6, r.line)) << (f.log.at(6).empty() ? "" : f.log.at(6)[0]);
        EXPECT_EQ(vd_cluster_get_blocklet_count(cluster), r.has_blocklet ? 1u : 0u);
        EXPECT_EQ(vd_cluster_get_integrity_tag(cluster), r.entry_tag ? entry_tag : entry_tag + 1);
        if (r.has_blocklet) {
            vd_cluster_blocklet_t record{};
            vd_cluster_get_blocklet_record(cluster, 0, &record);
            EXPECT_EQ(record.length, 4000u);
            EXPECT_EQ(vd_cluster_get_stored_body_length(cluster), body.size());
            EXPECT_FALSE(vd_cluster_is_complete(cluster));
        }
        vd_cluster_pool_put(f.pool, cluster);
        EXPECT_EQ(vd_cluster_pool_get_outstanding(f.pool), 0u);
    }
}

// A sound read of an entry does not vouch for its bytes later: a byte changed on disk after it,
// in each part of the serialised header, is caught by the next read and rebuilt from the body;
// the bytes put back read as sound again.
TEST(VdClusterHeaderLogRead, AByteChangedAfterASoundReadIsCaught) {
    struct row {
        uint64_t at; // in the entry
        const char *part;
    };
    const row rows[] = {
        {70, "header summary"},       {VD_CLUSTER_BLOCKLETS_AREA_OFFSET + 1, "blocklet reference"},
        {E - 20, "blocklet main"},    // in the zeros after the table
        {E / 2 - 1, "blocklet main"}, // either side of the middle, where the seal's halves meet
        {E / 2, "blocklet main"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.part);
        log_fixture f({}, true);
        ASSERT_ZR_OK(f.open());
        std::vector<uint8_t> body;
        ASSERT_ZR_OK(f.append_entry(5, f.entry_with_blocklet(5, &body)));
        write_body(f, 5, body);
        const auto at = f.where(0);
        const std::string warning =
            std::string("Cluster header 5 is corrupt, failed ") + r.part + " checksum.";
        for (int step = 0; step < 4; ++step) {
            // Steps: sound, sound again, the byte flipped, flipped back.
            if (step == 2 || step == 3)
                ffs::flip_byte(at.first, at.second + r.at);
            f.log.clear();
            vd_cluster_t *cluster = nullptr;
            ASSERT_ZR_OK(vd_cluster_header_log_read_cluster(f.chl, f.log.log(), 5, &cluster));
            EXPECT_EQ(f.logged(6, warning), step == 2) << "step " << step;
            EXPECT_EQ(vd_cluster_get_blocklet_count(cluster), 1u) << "step " << step;
            vd_cluster_pool_put(f.pool, cluster);
        }
    }
}

// Bytes after the table's records that are not zero, under digests that hold: the loaded
// cluster is written back under digests that hold for what it writes, on the entry's first read
// and on reads of the same bytes again. Zeros there read the same way.
TEST(VdClusterHeaderLogRead, BytesAfterTheTableAreNotCarriedIntoTheNextDigest) {
    for (bool zeros : {true, false}) {
        SCOPED_TRACE(zeros ? "zeros after the table" : "a byte after the table");
        log_fixture f;
        ASSERT_ZR_OK(f.open());
        const std::vector<uint8_t> clean = f.entry_with_blocklet(5);
        std::vector<uint8_t> entry = clean;
        if (!zeros) {
            // One blocklet: its count and the count digest come first, the main digest covers
            // the rest of the area up to itself.
            const size_t covered = VD_CLUSTER_BLOCKLETS_AREA_OFFSET + 4 + 16;
            entry[E - 40] = 0x33;
            sf_md5_buffer(&entry[covered], E - 16 - covered, &entry[E - 16]);
        }
        ASSERT_ZR_OK(f.append_entry(5, entry));
        for (int read = 0; read < 3; ++read) {
            SCOPED_TRACE(read);
            const std::vector<uint8_t> again = f.read_back(5);
            ASSERT_EQ(again.size(), E);
            const char *part = "";
            EXPECT_EQ(
                vd_cluster_check_header_summary(f.settings, f.states, nullptr, again.data(), &part),
                5u)
                << part;
            EXPECT_TRUE(same_header(again, clean));
        }
    }
}

// The seal is the CRC-32C of each half, whatever path computes it: sizes around its 256-, 64-
// and 16-byte steps and its byte-wise rest, against the plain CRC. The same with a stretch of
// zeros that the CRC passes over unread (in one half, across the middle, shorter than a word,
// up to the end, the whole entry, none), and with one byte set in that stretch, which the zero
// test reports.
TEST(VdClusterHeaderLogRead, TheSealIsTheCrcOfEachHalf) {
    std::mt19937 random(7);
    const auto crc_of_halves = [](const std::vector<uint8_t> &entry) {
        const auto size = uint32_t(entry.size());
        const uint32_t half = size / 2;
        return uint64_t(crc32c_update(0, entry.data(), half)) << 32 |
               crc32c_update(0, entry.data() + half, size - half);
    };
    for (uint32_t size : {1u, 2u, 31u, 511u, 512u, 513u, 639u, 1024u, 1183u, 4097u, 32768u,
                          32768u + 2 * 64 + 2 * 16 + 2 * 7}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> entry(size);
        for (uint8_t &b : entry)
            b = uint8_t(random());
        EXPECT_EQ(vd_cluster_header_log_seal(entry.data(), size), crc_of_halves(entry));
    }
    struct zeros {
        uint32_t size, from, to;
    };
    const zeros rows[] = {
        {4097, 100, 1900},
        {4097, 100, 4097 - 16},
        {4097, 2048 - 3, 2048 + 4},
        {4097, 2049, 2049 + 7},
        {4097, 3000, 4097},
        {4097, 0, 4097},
        {4097, 9, 9},
        {32768, 300, 32768 - 16},
        {32768, 12345, 12345 + 12345},
        {32768, 16384, 16384 + 8},
        {33066, 16533 - 257, 16533 + 4095},
        {(1u << 25) + 3, 5, (1u << 25) - 2}, // each half's zeros past 2^16 words
    };
    for (const zeros &r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + ": " + std::to_string(r.from) + " to " +
                     std::to_string(r.to));
        std::vector<uint8_t> entry(r.size);
        for (uint8_t &b : entry)
            b = uint8_t(random() | 1);
        std::fill(entry.begin() + r.from, entry.begin() + r.to, 0);
        bool zero = false;
        EXPECT_EQ(vd_cluster_header_log_seal_over_zeros(entry.data(), r.size, r.from, r.to, &zero),
                  crc_of_halves(entry));
        EXPECT_TRUE(zero);
        if (r.to == r.from)
            continue;
        entry[r.from + (r.to - r.from) / 2] = 0x40;
        EXPECT_EQ(vd_cluster_header_log_seal_over_zeros(entry.data(), r.size, r.from, r.to, &zero),
                  crc_of_halves(entry));
        EXPECT_FALSE(zero);
    }
}

// The entry of a cluster in a quarantine event, and the name alone for a cluster without one.
TEST(VdClusterHeaderLogRead, EntriesInQuarantine) {
    log_fixture f;
    ASSERT_ZR_OK(f.open());
    ASSERT_ZR_OK(f.append({{1, 1}, {3, 4}}));
    korvane_test::TempDir root("chl_quarantine");
    zr_quarantine_t *quarantine = nullptr;
    ASSERT_ZR_OK(zr_quarantine_create(root.path().c_str(), 1 << 20, &quarantine));
    zr_quarantine_event_t *event = nullptr;
    ASSERT_ZR_OK(zr_quarantine_event_create(quarantine, nullptr, nullptr, "bad", &event));
    const std::string dir = zr_file_path_string(&event->directory);
    ASSERT_ZR_OK(vd_cluster_header_log_quarantine_entry(f.chl, event, nullptr, 3));
    ASSERT_ZR_OK(vd_cluster_header_log_quarantine_entry(f.chl, event, nullptr, 7));
    const std::string first = ffs::read_file(dir + "/00-attach.dat");
    EXPECT_EQ(first.size(), E);
    EXPECT_EQ(first, std::string(reinterpret_cast<const char *>(f.on_disk(1).data()), E));
    EXPECT_NE(ffs::read_file(dir + "/00-attach.txt")
                  .find("original cluster header log entry for cluster 3"),
              std::string::npos);
    EXPECT_EQ(ffs::read_file(dir + "/01-attach.dat").size(), 0u);
    EXPECT_NE(ffs::read_file(dir + "/01-attach.txt")
                  .find("Unable to find cluster 7 in the cluster header log index."),
              std::string::npos);
    zr_quarantine_event_close(event, nullptr, nullptr);
    zr_quarantine_destroy(quarantine);
}

} // namespace
