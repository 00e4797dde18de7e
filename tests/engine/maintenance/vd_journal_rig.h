// A pool root for the journal tests: settings, statistics, states with their file, a
// quarantine, the journal directory, and journal files written with chosen open entries.
#pragma once

#include "engine/maintenance/vd_journal.h"
#include "engine/maintenance/vd_master_journal.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/testsupport.h"
#include "utility/core/zr_quarantine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vd_journal_rig {

// Builds on disk the pool layout that a master journal opens, so that a test can plant journal
// files and look at what the open makes of them. The constructor of pool_root makes the
// directories, write_journal fills the journal directory before open reads it, and slots_of and
// stored_count show the outcome in memory and on disk. One set of settings, statistics, log and
// states serves all these calls, so what they record builds up over a test. A master journal from
// open is closed by the test while the pool_root still lives.
inline zr_array_t *clusters_of(std::initializer_list<uint32_t> list) {
    zr_array_t *a = zr_array_create(4);
    for (uint32_t c : list)
        zr_array_append(a, &c);
    return a;
}

// Destroys the array it is given, so a call's result can be passed straight in but must not be
// used afterwards.
inline std::vector<uint32_t> numbers_of(zr_array_t *a) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < zr_array_count(a); ++i)
        out.push_back(*static_cast<uint32_t *>(zr_array_get(a, i)));
    zr_array_destroy(a);
    return out;
}

inline bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// A missing file and an empty one both give 0; exists tells them apart.
inline uint64_t read_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

struct pool_root {
    korvane_test::TempDir dir{"pool"};
    vd_settings_t *settings = vd_settings_create();
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    vd_states_t *states = nullptr;
    zr_quarantine_t *quarantine = nullptr;
    // Members initialise in declaration order: root needs dir, the two paths below need root, and
    // width needs settings.
    std::string root = dir.path() + "/";
    std::string journals = root + "journal/";
    std::string states_path = root + "admin/states.dat";
    uint32_t width = vd_settings_get_blob_tag_length(settings);

    explicit pool_root(bool with_directory = true) {
        EXPECT_ZR_OK(vd_states_create(log.log(), &states));
        mkdir((root + "admin").c_str(), 0700);
        std::string q = root + "quarantine";
        mkdir(q.c_str(), 0700);
        EXPECT_ZR_OK(zr_quarantine_create(q.c_str(), 1 << 24, &quarantine));
        if (with_directory) {
            EXPECT_ZR_OK(vd_master_journal_create_directory(stats.s, log.log(), root.c_str()));
        }
    }
    ~pool_root() {
        zr_quarantine_destroy(quarantine);
        vd_states_destroy(states);
        vd_settings_destroy(settings);
    }
    // A copy would destroy the same quarantine, states and settings a second time.
    pool_root(const pool_root &) = delete;
    pool_root &operator=(const pool_root &) = delete;

    std::string file(uint32_t number) const {
        // Number 1 gives "0001.dat"; ten digits, the suffix and the terminator take 15 bytes, so
        // every uint32_t fits.
        char name[16];
        snprintf(name, sizeof name, "%04u.dat", number);
        return journals + name;
    }
    vd_blob_tag_t tag(uint8_t fill) const {
        vd_blob_tag_t t;
        std::vector<uint8_t> bytes(width, fill);
        vd_blob_tag_initialise(&t, bytes.data(), width);
        return t;
    }
    // A journal file left as a stop leaves it: these clusters and tags open.
    void write_journal(uint32_t number, std::initializer_list<uint32_t> clusters,
                       std::initializer_list<uint8_t> tags = {}) {
        vd_journal_t *j = nullptr;
        ASSERT_ZR_OK(
            vd_journal_open(file(number).c_str(), log.log(), settings, stats.s, false, &j));
        // Tags go in before clusters and so take the lower sequence numbers: with two tags they
        // get 0 and 1, and the clusters start at 2.
        for (uint8_t fill : tags) {
            vd_blob_tag_t t = tag(fill);
            ASSERT_ZR_OK(vd_journal_add_open_blob(j, log.log(), &t));
        }
        zr_array_t *a = clusters_of(clusters);
        ASSERT_ZR_OK(vd_journal_add_open_clusters(j, log.log(), a));
        zr_array_destroy(a);
        // No close entry is added first, so the next open still finds everything above open.
        ASSERT_ZR_OK(vd_journal_destroy(j, log.log(), true));
    }
    // Returns the error instead of asserting, because some tests expect the open to fail.
    zr_errstack_t *open(vd_master_journal_t **master) {
        return vd_master_journal_open(log.log(), root.c_str(), settings, stats.s, states,
                                      states_path.c_str(), quarantine, master);
    }
    // The states file as the next pool open reads it.
    int64_t stored_count() {
        // A fresh object is loaded, so the count comes from the file and not from the states in
        // memory.
        vd_states_t *read = nullptr;
        EXPECT_ZR_OK(vd_states_create(log.log(), &read));
        EXPECT_ZR_OK(vd_states_load(read, log.log(), stats.s, states_path.c_str(), true));
        int64_t n = vd_states_get(read, VD_STATES_MASTER_JOURNAL_COUNT);
        vd_states_destroy(read);
        return n;
    }
};

// The slot states in slot order, with their numbers.
inline std::vector<std::pair<uint32_t, uint32_t>> slots_of(const vd_master_journal_t *m) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t i = 0; i < zr_array_count(m->slots); ++i) {
        auto *s = static_cast<const vd_journal_slot_t *>(zr_array_get(m->slots, i));
        out.emplace_back(s->number, s->state);
    }
    return out;
}

} // namespace vd_journal_rig
