// Journal files: the on-disk form built byte by byte here, compaction and cut-back, damaged
// files refused with a clear code, and crashes at every write and sync leaving a journal that
// reads back with every durable open.
#include "engine/maintenance/vd_journal.h"

#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "tests/engine/maintenance/vd_journal_rig.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/fault_fs/crash_matrix.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;
using bytes_t = std::vector<uint8_t>;

void md5(const uint8_t *p, size_t n, uint8_t *out) {
    unsigned int length = 0;
    EVP_Digest(p, n, out, &length, EVP_md5(), nullptr);
}

bytes_t read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes_t(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string &path, const bytes_t &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Every block's MD5 recomputed and the header's chain set over the logs, so that a test's change
// to the contents is the only thing wrong with the file.
void reseal(bytes_t &file) {
    bytes_t trailers;
    for (size_t b = 1; b * 512 < file.size(); ++b) {
        md5(&file[b * 512], 496, &file[b * 512 + 496]);
        trailers.insert(trailers.end(), &file[b * 512 + 496], &file[b * 512 + 512]);
    }
    md5(trailers.data(), trailers.size(), &file[6]);
    md5(file.data(), 496, &file[496]);
}

struct settings_record {
    vd_settings_t *s = vd_settings_create();
    ~settings_record() { vd_settings_destroy(s); }
};

struct fixture {
    korvane_test::TempDir dir{"journal"};
    settings_record settings;
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    std::string path = dir.path() + "/0000.dat";
    uint32_t width = vd_settings_get_blob_tag_length(settings.s);

    vd_blob_tag_t tag(uint8_t fill) const {
        vd_blob_tag_t t;
        std::vector<uint8_t> bytes(width, fill);
        vd_blob_tag_initialise(&t, bytes.data(), width);
        return t;
    }
    zr_errstack_t *open(vd_journal_t **j) {
        return vd_journal_open(path.c_str(), log.log(), settings.s, stats.s, false, j);
    }
};

zr_array_t *clusters_of(std::initializer_list<uint32_t> list) {
    zr_array_t *a = zr_array_create(4);
    for (uint32_t c : list)
        zr_array_append(a, &c);
    return a;
}

std::vector<uint32_t> open_clusters(const vd_journal_t *j) {
    zr_array_t *a = vd_journal_get_open_clusters(j);
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < zr_array_count(a); ++i)
        out.push_back(*static_cast<uint32_t *>(zr_array_get(a, i)));
    zr_array_destroy(a);
    return out;
}

// The entries of a file's logs: (action, type, sequence).
struct packed_entry {
    uint8_t action, type;
    uint64_t sequence;
    bool operator==(const packed_entry &) const = default;
};

std::vector<std::vector<packed_entry>> logs_of(const bytes_t &file, uint32_t width) {
    std::vector<std::vector<packed_entry>> out;
    for (size_t b = 1; b * 512 < file.size(); ++b) {
        const uint8_t *p = &file[b * 512];
        std::vector<packed_entry> log;
        size_t at = 1;
        for (int i = 0; i < p[0]; ++i) {
            uint64_t seq = 0;
            for (int k = 7; k >= 0; --k)
                seq = seq << 8 | p[at + 2 + k];
            log.push_back({p[at], p[at + 1], seq});
            at += p[at + 1] == 0 ? 10 + width : 14;
        }
        out.push_back(log);
    }
    return out;
}

// A new file, and an empty one that a stop left before its header was durable (it never held
// an entry), are one header block of no logs.
TEST(VdJournal, ANewFileIsOneHeaderBlock) {
    bytes_t expected(512, 0xF1);
    const uint8_t head[] = {0xAB, 0xED, 0x3C, 0x4B, 0x02, 0x00};
    memcpy(expected.data(), head, sizeof head);
    md5(nullptr, 0, &expected[6]);
    md5(expected.data(), 496, &expected[496]);
    for (bool empty_file : {false, true}) {
        SCOPED_TRACE(empty_file);
        fixture f;
        if (empty_file)
            write_all(f.path, {});
        vd_journal_t *j = nullptr;
        ASSERT_ZR_OK(f.open(&j));
        EXPECT_TRUE(vd_journal_is_empty(j));
        ASSERT_ZR_OK(vd_journal_destroy(j, f.log.log(), false));
        EXPECT_EQ(read_all(f.path), expected);
        EXPECT_EQ(f.log.at(ZR_LOG_WARNING).size(), empty_file ? 1u : 0u);
        // The pool's disk statistic counts the file as it is, not as large as it was created.
        EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_DISK), 512);
    }
}

// Compaction in memory and in what the file keeps, the split of logs, and the cut back to the
// header once nothing is open.
TEST(VdJournal, EntriesPackCompactAndCutBack) {
    fixture f;
    vd_journal_t *j = nullptr;
    ASSERT_ZR_OK(f.open(&j));
    vd_blob_tag_t a = f.tag(0xA1);
    zr_array_t *seven = clusters_of({7});
    ASSERT_ZR_OK(vd_journal_add_open_blob(j, f.log.log(), &a));
    ASSERT_ZR_OK(vd_journal_add_open_clusters(j, f.log.log(), seven));
    ASSERT_ZR_OK(vd_journal_add_close_blob(j, &a));
    EXPECT_FALSE(vd_journal_is_blob_open(j, &a)); // on a compacted copy, before the sync
    ASSERT_ZR_OK(vd_journal_sync(j, f.log.log(), true));
    EXPECT_EQ(logs_of(read_all(f.path), f.width),
              (std::vector<std::vector<packed_entry>>{{{0, 0, 0}}, {{0, 1, 1}}, {{1, 0, 2}}}));
    ASSERT_EQ(zr_array_count(j->entries), 1u);
    EXPECT_EQ(open_clusters(j), std::vector<uint32_t>{7});
    EXPECT_TRUE(vd_journal_is_cluster_open(j, 7));

    ASSERT_ZR_OK(vd_journal_add_close_clusters(j, seven));
    ASSERT_ZR_OK(vd_journal_sync(j, f.log.log(), false));
    EXPECT_EQ(read_all(f.path).size(), 512u);
    EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_DISK), 512) << "grown and cut back";
    EXPECT_TRUE(vd_journal_is_empty(j));
    EXPECT_EQ(j->next_sequence, 0u);
    EXPECT_EQ(j->log_count, 0u);

    // 36 cluster entries of 14 bytes: 35 fill the first log's 495 bytes, one starts the next.
    zr_array_t *many = zr_array_create(4);
    for (uint32_t c = 0; c < 36; ++c)
        zr_array_append(many, &c);
    ASSERT_ZR_OK(vd_journal_add_open_clusters(j, f.log.log(), many));
    auto logs = logs_of(read_all(f.path), f.width);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].size(), 35u);
    EXPECT_EQ(logs[1].size(), 1u);
    EXPECT_EQ(logs[1][0], (packed_entry{0, 1, 35}));
    ASSERT_ZR_OK(vd_journal_destroy(j, f.log.log(), false));

    // Reopened: the same open clusters; a reset leaves only a header.
    ASSERT_ZR_OK(f.open(&j));
    EXPECT_EQ(open_clusters(j).size(), 36u);
    EXPECT_FALSE(vd_journal_is_empty(j));
    ASSERT_ZR_OK(vd_journal_destroy(j, f.log.log(), false));
    ASSERT_ZR_OK(vd_journal_reset_file(f.path.c_str(), f.log.log(), f.settings.s, f.stats.s));
    EXPECT_EQ(read_all(f.path).size(), 512u);
    zr_array_destroy(many);
    zr_array_destroy(seven);
}

// A reopened journal numbers new entries after its highest, not after the entry that sorts
// last (tags sort before clusters): a close must always sort after its open.
TEST(VdJournal, AReopenedJournalContinuesAfterItsHighestSequence) {
    fixture f;
    vd_journal_t *j = nullptr;
    ASSERT_ZR_OK(f.open(&j));
    vd_blob_tag_t a = f.tag(0x11);
    zr_array_t *one = clusters_of({1});
    ASSERT_ZR_OK(vd_journal_add_open_clusters(j, f.log.log(), one)); // 0
    ASSERT_ZR_OK(vd_journal_add_open_blob(j, f.log.log(), &a));      // 1
    ASSERT_ZR_OK(vd_journal_destroy(j, f.log.log(), false));

    ASSERT_ZR_OK(f.open(&j));
    EXPECT_EQ(j->next_sequence, 2u);
    ASSERT_ZR_OK(vd_journal_add_close_blob(j, &a));
    ASSERT_ZR_OK(vd_journal_destroy(j, f.log.log(), false));
    ASSERT_ZR_OK(f.open(&j));
    EXPECT_FALSE(vd_journal_is_blob_open(j, &a));
    EXPECT_EQ(open_clusters(j), std::vector<uint32_t>{1});
    ASSERT_ZR_OK(vd_journal_destroy(j, f.log.log(), false));
    zr_array_destroy(one);
}

// A file of the old format (magic 1) carries no chain: its logs are read without comparing.
TEST(VdJournal, AnOldFormatFileIsReadWithoutItsChain) {
    fixture f;
    bytes_t file(1024, 0xF1);
    file[0] = 1;
    file[1] = file[2] = file[3] = 0;
    file[4] = 9; // the version field means nothing here
    file[512] = 1;
    const uint8_t entry[14] = {0, 1, 5, 0, 0, 0, 0, 0, 0, 0, 42, 0, 0, 0};
    memcpy(&file[513], entry, sizeof entry);
    md5(&file[512], 496, &file[1008]);
    memset(&file[6], 0x55, 16); // no chain
    md5(file.data(), 496, &file[496]);
    write_all(f.path, file);

    vd_journal_t *j = nullptr;
    ASSERT_ZR_OK(f.open(&j));
    EXPECT_EQ(open_clusters(j), std::vector<uint32_t>{42});
    EXPECT_EQ(j->next_sequence, 6u);
    ASSERT_ZR_OK(vd_journal_destroy(j, f.log.log(), true));
}

// A closed journal of three logs (open tag, open 3 clusters, close tag), damaged one way per
// row: each is refused with its code and never asserts.
TEST(VdJournal, DamagedFilesAreRefused) {
    fixture base;
    {
        vd_journal_t *j = nullptr;
        ASSERT_ZR_OK(base.open(&j));
        vd_blob_tag_t a = base.tag(0x22);
        zr_array_t *three = clusters_of({4, 5, 6});
        ASSERT_ZR_OK(vd_journal_add_open_blob(j, base.log.log(), &a));
        ASSERT_ZR_OK(vd_journal_add_open_clusters(j, base.log.log(), three));
        ASSERT_ZR_OK(vd_journal_add_close_blob(j, &a));
        ASSERT_ZR_OK(vd_journal_destroy(j, base.log.log(), false));
        zr_array_destroy(three);
    }
    const bytes_t good = read_all(base.path);
    ASSERT_EQ(good.size(), 4u * 512);

    struct row {
        const char *name;
        std::function<void(bytes_t &)> damage;
        uint32_t code;
        const char *reference;
    };
    const row rows[] = {
        {"header byte", [](bytes_t &b) { b[100] ^= 1; }, 6, "#F7447DB1."},
        {"log 0 byte", [](bytes_t &b) { b[512 + 3] ^= 1; }, 6, "#DB5BB5A5."},
        {"log 1 byte", [](bytes_t &b) { b[1024 + 3] ^= 1; }, 6, "#DB5BB5A5."},
        {"log 2 trailer", [](bytes_t &b) { b[1536 + 500] ^= 1; }, 6, "#DB5BB5A5."},
        {"wrong magic",
         [](bytes_t &b) {
             b[0] = 0x4B;
             reseal(b);
         },
         6, "#EB3CEDAB."},
        {"chain of no prefix",
         [](bytes_t &b) {
             b[10] ^= 0xFF;
             md5(b.data(), 496, &b[496]);
         },
         6, "#1A1B1430."},
        {"unknown entry type",
         [](bytes_t &b) {
             b[1024 + 1 + 14 + 1] = 7;
             reseal(b);
         },
         6, "#6A0C3E40."},
        {"unknown action",
         [](bytes_t &b) {
             b[1024 + 1] = 2;
             reseal(b);
         },
         6, "#6A0C3E40."},
        {"entry past the trailer",
         [](bytes_t &b) {
             const uint8_t entry[14] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0};
             for (int i = 0; i < 35; ++i)
                 memcpy(&b[1024 + 1 + 14 * i], entry, sizeof entry);
             b[1024] = 36; // the 36th would end at byte 505
             reseal(b);
         },
         6, "#6A0C3E41."},
        {"newer version",
         [](bytes_t &b) {
             b[4] = 3;
             reseal(b);
         },
         10004, "Unknown journal file format."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fixture f;
        bytes_t file = good;
        r.damage(file);
        write_all(f.path, file);
        vd_journal_t *j = nullptr;
        zr_errstack_t *error = f.open(&j);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(zr_errstack_get_code(error), r.code);
        std::string text = zr_errstack_get_text(error, ZR_ERRSTACK_LAYOUT_WIRE);
        EXPECT_NE(text.find(r.reference), std::string::npos) << text;
        if (r.code == 6 && std::string(r.name) != "wrong magic") {
            EXPECT_NE(text.find("The journal file is corrupt."), std::string::npos) << text;
        }
        zr_errstack_destroy(error);
        EXPECT_EQ(j, nullptr);
        EXPECT_EQ(read_all(f.path), file); // refused files are left for the scan to set aside

        // The pool's scan sets a corrupt file aside and opens; an unknown format stops it.
        vd_journal_rig::pool_root pool;
        write_all(pool.file(0), file);
        vd_master_journal_t *m = nullptr;
        error = pool.open(&m);
        if (r.code != 6) {
            EXPECT_ZR_CODE(error, r.code);
            EXPECT_EQ(m, nullptr);
            continue;
        }
        ASSERT_ZR_OK(error);
        EXPECT_TRUE(vd_master_journal_was_damaged(m));
        EXPECT_EQ(vd_journal_rig::slots_of(m),
                  (std::vector<std::pair<uint32_t, uint32_t>>{{0, VD_JOURNAL_SLOT_CORRUPT}}));
        EXPECT_FALSE(vd_journal_rig::exists(pool.file(0)));
        EXPECT_GE(zr_quarantine_usage(pool.quarantine), file.size());
        ASSERT_ZR_OK(vd_master_journal_close(m, pool.log.log()));
    }
}

// Blocks past the logs the header chains over are what a crash left of a sync: read with a
// warning, the journal holds what the header covers, and the next sync overwrites them.
TEST(VdJournal, BlocksAfterTheCommittedLogsAreOverwritten) {
    fixture f;
    vd_journal_t *j = nullptr;
    ASSERT_ZR_OK(f.open(&j));
    zr_array_t *first = clusters_of({10, 11});
    ASSERT_ZR_OK(vd_journal_add_open_clusters(j, f.log.log(), first));
    ASSERT_ZR_OK(vd_journal_destroy(j, f.log.log(), true));
    bytes_t file = read_all(f.path);
    bytes_t garbage(1024, 0x5A); // a torn log and one never written
    file.insert(file.end(), garbage.begin(), garbage.end());
    write_all(f.path, file);

    ASSERT_ZR_OK(f.open(&j));
    EXPECT_EQ(f.log.at(ZR_LOG_WARNING).size(), 1u);
    EXPECT_EQ(open_clusters(j), (std::vector<uint32_t>{10, 11}));
    zr_array_t *second = clusters_of({12});
    ASSERT_ZR_OK(vd_journal_add_open_clusters(j, f.log.log(), second));
    ASSERT_ZR_OK(vd_journal_destroy(j, f.log.log(), true));
    f.log.clear();
    ASSERT_ZR_OK(f.open(&j));
    EXPECT_EQ(open_clusters(j), (std::vector<uint32_t>{10, 11, 12}));
    EXPECT_EQ(f.log.at(ZR_LOG_WARNING).size(), 1u); // the never-written block is still there
    ASSERT_ZR_OK(vd_journal_destroy(j, f.log.log(), true));
    zr_array_destroy(first);
    zr_array_destroy(second);
}

// A full disk fails the open, also part-way through the log: the journal is as it was, the next
// open succeeds and the file reads back whole.
TEST(VdJournal, AFullDiskFailsAnOpenAndChangesNothing) {
    for (uint32_t land : {0u, 100u}) {
        SCOPED_TRACE(land);
        fixture f;
        vd_journal_t *j = nullptr;
        ASSERT_ZR_OK(f.open(&j));
        vd_blob_tag_t a = f.tag(0x33), b = f.tag(0x44);
        ASSERT_ZR_OK(vd_journal_add_open_blob(j, f.log.log(), &a));
        ASSERT_ZR_OK(vd_journal_add_close_blob(j, &a));
        {
            ffs::layer fs(f.dir.path());
            fs.inject({ffs::kind::write, 1, ENOSPC, land, 1, ""});
            EXPECT_ZR_CODE(vd_journal_add_open_blob(j, f.log.log(), &b), 10014);
            EXPECT_FALSE(vd_journal_is_blob_open(j, &b));
            EXPECT_EQ(j->unsynced, 1u); // the close still waits for a sync
            ASSERT_ZR_OK(vd_journal_add_open_blob(j, f.log.log(), &b));
        }
        ASSERT_ZR_OK(vd_journal_destroy(j, f.log.log(), true));
        ASSERT_ZR_OK(f.open(&j));
        EXPECT_FALSE(vd_journal_is_blob_open(j, &a));
        EXPECT_TRUE(vd_journal_is_blob_open(j, &b));
        EXPECT_TRUE(f.log.at(ZR_LOG_WARNING).empty());
        ASSERT_ZR_OK(vd_journal_destroy(j, f.log.log(), true));
    }
}

// Opens, closes and syncs crashed after every write and sync, in both crash modes (sectors of
// 512 bytes kept whole or lost): the journal always reads, holds every open whose call returned
// unless a close made durable by a returned sync cancelled it, and nothing that was never open.
TEST(VdJournalCrash, EveryReturnedOpenSurvivesAndNoJournalReadsAsCorrupt) {
    korvane_test::TempDir dir("journal_crash");
    settings_record settings;
    const uint32_t width = vd_settings_get_blob_tag_length(settings.s);
    auto path = [](const std::string &root) { return root + "/journal/0000.dat"; };
    auto key_tag = [&](uint32_t k) {
        vd_blob_tag_t t;
        std::vector<uint8_t> bytes(width, static_cast<uint8_t>(k));
        vd_blob_tag_initialise(&t, bytes.data(), width);
        return t;
    };
    // Keys below 100 are tags, the others clusters. Op: 'o' open, 'c' close, 's' sync.
    struct op {
        char what;
        std::vector<uint32_t> keys;
    };
    const std::vector<op> script = {
        {'o', {1}},        {'o', {100, 101, 102}},
        {'c', {1}},        {'c', {101}},
        {'s', {}},         {'o', {2}},
        {'c', {100}},      {'o', {103}},
        {'c', {102, 103}}, {'c', {2}},
        {'s', {}},         {'o', {3}},
    };
    int returned = -1; // the last op of the script whose call returned success

    ffs::crash_matrix m;
    m.setup = [&](const std::string &root) { mkdir((root + "/journal").c_str(), 0700); };
    m.change = [&](const std::string &root) {
        returned = -1;
        vd_test::statistics_record stats;
        vd_journal_t *j = nullptr;
        if (zr_errstack_t *e =
                vd_journal_open(path(root).c_str(), nullptr, settings.s, stats.s, false, &j))
            return zr_errstack_destroy(e);
        for (size_t i = 0; i < script.size(); ++i) {
            const op &o = script[i];
            zr_errstack_t *e = nullptr;
            if (o.what == 's') {
                e = vd_journal_sync_if_needed(j, nullptr, true);
            } else if (o.keys[0] < 100) {
                vd_blob_tag_t t = key_tag(o.keys[0]);
                e = o.what == 'o' ? vd_journal_add_open_blob(j, nullptr, &t)
                                  : vd_journal_add_close_blob(j, &t);
            } else {
                zr_array_t *a = zr_array_create(4);
                for (uint32_t k : o.keys)
                    zr_array_append(a, &k);
                e = o.what == 'o' ? vd_journal_add_open_clusters(j, nullptr, a)
                                  : vd_journal_add_close_clusters(j, a);
                zr_array_destroy(a);
            }
            if (e != nullptr) {
                zr_errstack_destroy(e);
                break;
            }
            returned = static_cast<int>(i);
        }
        if (zr_errstack_t *e = vd_journal_destroy(j, nullptr, true))
            zr_errstack_destroy(e);
    };
    m.check = [&](const std::string &root, const ffs::crash_point &) {
        // What must be open: opens that returned, less the keys of closes that a returned sync
        // (or open, which syncs) wrote after them.
        std::set<uint32_t> must, ever, durably_closed, pending;
        for (int i = 0; i <= returned; ++i) {
            const op &o = script[static_cast<size_t>(i)];
            if (o.what == 'c') {
                pending.insert(o.keys.begin(), o.keys.end());
                continue;
            }
            for (uint32_t k : pending) {
                must.erase(k);
                durably_closed.insert(k);
            }
            pending.clear();
            for (uint32_t k : o.keys) {
                must.insert(k);
                durably_closed.erase(k);
            }
        }
        for (uint32_t k : pending) // written or not, by the sync that did not return
            must.erase(k);
        for (const op &o : script)
            if (o.what == 'o')
                ever.insert(o.keys.begin(), o.keys.end());

        vd_test::statistics_record stats;
        vd_test::log_capture log;
        vd_journal_t *j = nullptr;
        ASSERT_ZR_OK(
            vd_journal_open(path(root).c_str(), log.log(), settings.s, stats.s, false, &j));
        std::set<uint32_t> open;
        for (uint32_t c : open_clusters(j))
            open.insert(c);
        for (uint32_t k : ever)
            if (k < 100) {
                vd_blob_tag_t t = key_tag(k);
                if (vd_journal_is_blob_open(j, &t))
                    open.insert(k);
            }
        for (uint32_t k : must)
            EXPECT_TRUE(open.count(k)) << "lost open " << k << " (returned " << returned << ")";
        for (uint32_t k : open) {
            EXPECT_TRUE(ever.count(k)) << k;
            EXPECT_FALSE(durably_closed.count(k)) << "closed " << k << " came back";
        }
        ASSERT_ZR_OK(vd_journal_destroy(j, log.log(), true));
    };
    uint64_t total = ffs::run_crash_matrix(dir.path(), m);
    EXPECT_GT(total, 20u);
}

} // namespace
