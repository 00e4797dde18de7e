// Disk stashes across crashes and failing disks: a crash at every point of a commit (with no
// user blocks, with three, with an overflow spill, with growth) leaves, after a reopen by the
// user's rule, exactly the old or the new commit; a full disk or a failed sync fails the commit
// and, once the journal is durable, every call until the stash is reopened.
#include "tests/support/fault_fs/crash_matrix.h"
#include "tests/support/testsupport.h"
#include "tests/utility/storage/disk_stash_test_support.h"

#include <functional>

namespace {

using namespace ds_test;
namespace ffs = korvane_test::fault_fs;

// B 512 with a header region of four blocks (a main list of 227), so that sectors of a header
// write can be torn.
constexpr uint32_t B = 512, U = 84, F = 200;

// What a commit leaves on disk: the counter, the free lists and chain, the live blocks' bytes.
struct state_t {
    uint64_t counter = 0;
    std::vector<uint64_t> free, chain;
    std::map<uint64_t, std::string> live;
    bool operator==(const state_t &o) const {
        return counter == o.counter && free == o.free && chain == o.chain && live == o.live;
    }
};

state_t state_on_disk(const std::string &name, const std::set<uint64_t> &live) {
    state_t s;
    on_disk_t d = read_on_disk(name);
    s.counter = zr_get_le64(reinterpret_cast<const uint8_t *>(d.user.data()));
    s.free = d.free;
    s.chain = d.chain;
    std::string file = read_bytes(name + ".dat");
    for (uint64_t i : live) {
        std::string bytes = i * B < file.size() ? file.substr(i * B, B) : "";
        bytes.resize(B, '\0');
        s.live[i] = bytes;
    }
    return s;
}

struct scenario_t {
    const char *what;
    // Between the open and the commit: frees and allocations; the blocks the commit writes.
    std::function<void(zr_disk_stash_t *, std::map<uint64_t, std::vector<uint8_t>> &)> batch;
};

// The old state: blocks 4 ... 303 allocated, the first 50 live (written by commit 1).
void setup(const std::string &root) {
    const std::string name = root + "/s";
    std::vector<uint8_t> h = user_header(U, 0);
    zr_block_t header{h.data(), U};
    uint64_t size = 0;
    ASSERT_ZR_OK(zr_disk_stash_create(name.c_str(), &header, B, F, 100, nullptr, &size));
    captured_log log;
    opened_t o;
    ASSERT_ZR_OK(open_stash(name, o, log.log(), 1, 1000, 100));
    std::map<uint64_t, std::vector<uint8_t>> blocks;
    std::vector<uint64_t> all;
    for (int k = 0; k < 300; ++k) {
        uint64_t i = 0;
        ASSERT_ZR_OK(zr_disk_stash_allocate_block(o.stash, &i));
        all.push_back(i);
    }
    for (size_t k = 50; k < all.size(); ++k)
        ASSERT_ZR_OK(zr_disk_stash_free_block(o.stash, all[k]));
    for (size_t k = 0; k < 50; ++k)
        blocks[all[k]] = block_content(B, all[k], 1);
    ASSERT_ZR_OK(commit(o.stash, 1, blocks));
    close_stash(o);
}

const std::set<uint64_t> &old_live() {
    static const std::set<uint64_t> live = [] {
        std::set<uint64_t> s;
        for (uint64_t i = 4; i < 54; ++i)
            s.insert(i);
        return s;
    }();
    return live;
}

const scenario_t scenarios[] = {
    {"no user blocks",
     [](zr_disk_stash_t *stash, std::map<uint64_t, std::vector<uint8_t>> &) {
         EXPECT_ZR_OK(zr_disk_stash_free_block(stash, 10));
     }},
    {"three user blocks",
     [](zr_disk_stash_t *stash, std::map<uint64_t, std::vector<uint8_t>> &blocks) {
         uint64_t i = 0;
         EXPECT_ZR_OK(zr_disk_stash_allocate_block(stash, &i));
         blocks[i] = block_content(B, i, 2);
         blocks[5] = block_content(B, 5, 2);
         blocks[20] = block_content(B, 20, 2);
     }},
    {"an overflow spill",
     [](zr_disk_stash_t *stash, std::map<uint64_t, std::vector<uint8_t>> &blocks) {
         for (uint64_t i = 20; i < 54; ++i)
             EXPECT_ZR_OK(zr_disk_stash_free_block(stash, i));
         blocks[6] = block_content(B, 6, 2);
     }},
    {"growth",
     [](zr_disk_stash_t *stash, std::map<uint64_t, std::vector<uint8_t>> &blocks) {
         for (int k = 0; k < 400; ++k) {
             uint64_t i = 0;
             EXPECT_ZR_OK(zr_disk_stash_allocate_block(stash, &i));
             if (k % 100 == 99)
                 blocks[i] = block_content(B, i, 2);
         }
     }},
};

// Runs a scenario's commit; answers the blocks live after it (for the new state).
std::set<uint64_t> change(const std::string &root, const scenario_t &sc) {
    const std::string name = root + "/s";
    captured_log log;
    opened_t o;
    std::set<uint64_t> live = old_live();
    zr_errstack_t *error = open_stash(name, o, log.log(), 1, 1000, 100);
    if (error != nullptr) {
        drop(error);
        return live;
    }
    std::map<uint64_t, std::vector<uint8_t>> blocks;
    sc.batch(o.stash, blocks);
    drop(commit(o.stash, 2, blocks));
    close_stash(o);
    if (std::string(sc.what) == "no user blocks")
        live.erase(10);
    if (std::string(sc.what) == "an overflow spill")
        for (uint64_t i = 20; i < 54; ++i)
            live.erase(i);
    for (const auto &[i, bytes] : blocks)
        live.insert(i);
    return live;
}

TEST(ZrDiskStashCrash, ACommitCrashedAnywhereLeavesTheOldOrTheNewCommit) {
    for (const scenario_t &sc : scenarios) {
        SCOPED_TRACE(sc.what);
        // The two states, from a run without a crash.
        korvane_test::TempDir reference;
        state_t old_state, new_state;
        std::set<uint64_t> new_live;
        {
            ffs::layer fs(reference.path());
            setup(reference.path());
            old_state = state_on_disk(reference.path() + "/s", old_live());
            new_live = change(reference.path(), sc);
            new_state = state_on_disk(reference.path() + "/s", new_live);
        }
        ASSERT_EQ(old_state.counter, 1u);
        ASSERT_EQ(new_state.counter, 2u);

        korvane_test::TempDir dir;
        ffs::crash_matrix m;
        m.setup = setup;
        m.change = [&](const std::string &root) { change(root, sc); };
        uint64_t saw_new = 0;
        m.check = [&](const std::string &root, const ffs::crash_point &at) {
            const std::string name = root + "/s";
            captured_log log;
            opened_t o;
            ASSERT_ZR_OK(open_by_rule(name, o, log.log(), 1000)) << log.text();
            const uint64_t counter = counter_of(o.header);
            ASSERT_TRUE(counter == 1 || counter == 2) << counter;
            const std::set<uint64_t> &live = counter == 1 ? old_live() : new_live;
            // The free blocks are free, in the session that applied the journal too: none of
            // them is live. Allocations write nothing.
            for (int k = 0; k < 100; ++k) {
                uint64_t i = 0;
                ASSERT_ZR_OK(zr_disk_stash_allocate_block(o.stash, &i));
                EXPECT_EQ(live.count(i), 0u) << "live block " << i << " handed out";
            }
            close_stash(o);
            state_t got = state_on_disk(name, live);
            EXPECT_TRUE(got == (counter == 1 ? old_state : new_state))
                << "a mix of the commits at counter " << counter;
            if (at.n == at.total + 1) {
                EXPECT_EQ(counter, 2u);
            }
            saw_new += counter == 2;
        };
        const uint64_t total = ffs::run_crash_matrix(dir.path(), m);
        EXPECT_GE(total, 4u); // at least the journal, its sync, the header region, its sync
        EXPECT_GT(saw_new, 0u);
    }
}

// The header region torn by a crash in the commit's last write: with allow journal header 1 the
// stash opens from the journal's copy and applies it; with 0 the open fails.
TEST(ZrDiskStashCrash, ATornHeaderRegionOpensFromTheJournal) {
    korvane_test::TempDir dir;
    const std::string name = dir.file("s");
    std::string old_file;
    {
        ffs::layer fs(dir.path());
        setup(dir.path());
        old_file = read_bytes(name + ".dat");
        change(dir.path(), scenarios[1]);
    }
    // The new header's first two sectors over the old header's last two.
    std::string torn = read_bytes(name + ".dat");
    torn.replace(2 * B, 2 * B, old_file.substr(2 * B, 2 * B));
    ffs::write_file(name + ".dat", torn);
    captured_log log;
    opened_t o;
    zr_errstack_t *error = open_stash(name, o, log.log(), 0);
    EXPECT_EQ(zr_errstack_get_code(error), ZR_DISK_STASH_CORRUPT);
    drop(error);
    ASSERT_ZR_OK(open_stash(name, o, log.log(), 1));
    EXPECT_EQ(o.used, 1u);
    EXPECT_EQ(counter_of(o.header), 2u);
    EXPECT_TRUE(log.has("test stash header corrupt. Attempting to apply journal.")) << log.text();
    EXPECT_EQ(read_block(o.stash, 5), block_content(B, 5, 2));
    close_stash(o);
    ASSERT_ZR_OK(open_stash(name, o, log.log(), 0));
    EXPECT_EQ(counter_of(o.header), 2u);
    close_stash(o);
}

// A full disk at each write of a commit, and a failed sync at each sync: before the journal is
// durable the commit fails and a repeat succeeds once there is room; from then on (and after any
// failed sync) every call but close fails until the stash is reopened, which gives the old or
// the new commit.
TEST(ZrDiskStashCrash, AFailingDiskFailsTheCommitAndThenEveryCallUntilReopened) {
    struct fault_t {
        ffs::kind kind;
        int error;
    };
    for (fault_t f : {fault_t{ffs::kind::write, ENOSPC}, fault_t{ffs::kind::sync, EIO}}) {
        for (uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE((f.kind == ffs::kind::write ? "write " : "sync ") + std::to_string(nth));
            korvane_test::TempDir dir;
            const std::string name = dir.file("s");
            ffs::layer fs(dir.path());
            setup(dir.path());
            captured_log log;
            opened_t o;
            ASSERT_ZR_OK(open_stash(name, o, log.log(), 1, 1000, 100));
            std::map<uint64_t, std::vector<uint8_t>> blocks;
            scenarios[2].batch(o.stash, blocks); // a spill and a user block
            fs.reset_counts();
            fs.inject({f.kind, nth, f.error});
            zr_errstack_t *error = commit(o.stash, 2, blocks);
            const uint64_t syncs = fs.calls(ffs::kind::sync);
            fs.clear_faults();
            if (error == nullptr) {
                // Past the commit's last call of that kind.
                EXPECT_GT(nth, 2u);
                close_stash(o);
                break;
            }
            const uint32_t code = zr_errstack_get_code(error);
            EXPECT_EQ(code,
                      f.error == ENOSPC ? ZR_DISK_STASH_DISK_FULL : ZR_DISK_STASH_WRITE_FAILED);
            EXPECT_NE(text_of(error).find("Unable to write disk stash."), std::string::npos);
            drop(error);
            const bool before_journal_sync = f.kind == ffs::kind::write && syncs == 0;
            if (before_journal_sync) {
                ASSERT_ZR_OK(commit(o.stash, 2, blocks)) << "a repeat once there is room";
            } else {
                uint64_t i = 0;
                std::vector<zr_errstack_t *> answers = {
                    zr_disk_stash_allocate_block(o.stash, &i),
                    zr_disk_stash_free_block(o.stash, 30),
                    zr_disk_stash_prepare_journal(o.stash, 0),
                    zr_disk_stash_apply_journal(o.stash, nullptr, nullptr)};
                read_block(o.stash, 4, &error);
                answers.push_back(error);
                answers.push_back(commit(o.stash, 3, {}));
                for (zr_errstack_t *answer : answers) {
                    ASSERT_NE(answer, nullptr);
                    EXPECT_NE(text_of(answer).find("must be reopened"), std::string::npos);
                    drop(answer);
                }
            }
            close_stash(o);
            ASSERT_ZR_OK(open_by_rule(name, o, log.log(), 1000));
            // Nothing crashed, so all that was written is there: the journal's commit by the rule.
            EXPECT_EQ(counter_of(o.header), 2u);
            EXPECT_EQ(read_block(o.stash, 6), block_content(B, 6, 2));
            close_stash(o);
        }
    }
}

} // namespace
