// Strand systems through crashes: a crash at every change of the strand changes, of a data
// recovery and of an index repair, in both crash modes. After the reboot the system is opened as
// the pool opens it: where the open or a full verification fails, the index is rebuilt from the
// data file, and where that is not enough the data file is recovered first.
#include "tests/support/fault_fs/fault_fs.h"
#include "tests/utility/storage/strand_test_support.h"

#include <cstdio>
#include <functional>

using namespace strand_test;

namespace {

namespace ffs = korvane_test::fault_fs;

bool ok(zr_errstack_t *error) {
    if (error == nullptr)
        return true;
    zr_errstack_destroy(error);
    return false;
}

bool all_readable(const std::map<std::string, stored_t> &strands) {
    for (const auto &[key, strand] : strands)
        if (strand.segments == std::vector<std::string>{"unreadable"})
            return false;
    return true;
}

// Opens the system after a reboot and answers how far it had to go: 0 it opened, verified fully
// and every strand read whole; 1 only after a repairer rebuilt the index from the data file; 2
// only after a recovery of the data file and then a repairer; -1 not even then.
int open_after_crash(system_files &files, zr_log_t *log, zr_strand_system_t **out) {
    *out = nullptr;
    for (int level = 0; level <= 2; ++level) {
        if (level == 2 &&
            !ok(zr_strand_system_recover_data(files.dir.path().c_str(), "blob", "test", false,
                                              BLOCK, &files.config, nullptr, nullptr, log)))
            return -1;
        if (level >= 1 && !ok(repair(files, nullptr, true, log)))
            continue;
        zr_strand_system_t *s = nullptr;
        if (!ok(files.open(&s, log)))
            continue;
        if (ok(zr_strand_system_verify(s, false, true, log)) &&
            ok(zr_strand_system_verify(s, false, false, log)) && all_readable(found(s, log))) {
            *out = s;
            return level;
        }
        ok(zr_strand_system_close(s, log, nullptr));
    }
    return -1;
}

using state_t = std::map<std::string, stored_t>;

// A rebuilt index takes each strand's user data from its first segment, as the repair derives it.
state_t as_rebuilt(state_t m) {
    for (auto &[key, strand] : m)
        strand.user = strand.segments.front().substr(K, U);
    return m;
}

// A first segment that begins with its strand's key and user data, as the BLOB store's do.
std::string head(uint64_t n, const std::string &user, size_t length, char fill) {
    const std::string start = key_of(n) + user;
    return start + std::string(length - start.size(), fill);
}

// A crash at every change of a script of creates, a sync, a move, a user-data change, an append
// and its sync, a delete and a create before the close, in both crash modes. After the reboot
// every strand whose change returned is as that change left it, the change in flight left its
// strand old or new, and no strand reads wrong or not at all. Dropping what was not synced, the
// system opens and verifies without help, but for an element left naming the chain that a delete
// in flight had deleted, which the repairer takes away.
TEST(ZrStrandCrash, ACrashAnywhereLeavesEachStrandOldOrNew) {
    const std::string s1a = head(1, "uuuu", 300, '1'), s1b(40, 'x'), s1c(270, 'w'),
                      s2a = head(2, "uuuu", 200, '2'), s2b(500, 'y'), s2c(7, 'z'),
                      s3a = head(3, "uuuu", 90, '3'), s2new = head(5, "mmmm", 200, 'N'),
                      s4a = head(4, "uuuu", 600, '4');
    for (const ffs::crash_mode mode :
         {ffs::crash_mode::drop_unsynced, ffs::crash_mode::keep_some_sectors}) {
        int crashes = 0, rebuilt = 0;
        for (uint64_t at = 1;; ++at) {
            SCOPED_TRACE(std::string(mode == ffs::crash_mode::drop_unsynced ? "drop" : "keep") +
                         ", crash at change " + std::to_string(at));
            system_files files(false);
            captured_log log;
            state_t before, after; // before and after the change in flight
            bool deleting = false, crashed = false;
            {
                ffs::layer fs(files.dir.path()); // syncs without the disk's wait
                files.make();
                fs.crash_at(at);
                zr_strand_system_t *s = nullptr;
                // Each step: the state it leads to, and the change itself (true when it
                // succeeded).
                auto step = [&](const state_t &next, const std::function<bool()> &change,
                                bool is_delete = false) {
                    if (crashed)
                        return;
                    after = next;
                    deleting = is_delete;
                    if (!change()) {
                        crashed = true;
                        return;
                    }
                    before = after;
                    deleting = false;
                };
                auto make = [&](const std::string &key, std::vector<std::string> segs) {
                    zr_array_t *blocks = zr_array_create(sizeof(zr_block_t));
                    for (const std::string &seg : segs) {
                        zr_block_t b = block_of(seg);
                        zr_array_append(blocks, &b);
                    }
                    const std::string user = "uuuu";
                    zr_block_t kb = block_of(key), ub = block_of(user);
                    zr_strand_t *strand = nullptr;
                    const bool done = ok(zr_strand_create(s, &kb, &ub, blocks, log.log(), &strand));
                    zr_array_destroy(blocks);
                    if (strand != nullptr)
                        zr_strand_close(strand);
                    return done;
                };
                auto get = [&](const std::string &key) {
                    zr_block_t kb = block_of(key);
                    zr_strand_iterator_t *it = nullptr;
                    zr_strand_t *strand = nullptr;
                    if (ok(zr_strand_iterator_create(s, BPLUSTREE_ITERATE_ONE_KEY, 0, &kb,
                                                     log.log(), &it)) &&
                        !zr_strand_iterator_at_end(it))
                        ok(zr_strand_iterator_open(it, &strand));
                    if (it != nullptr)
                        zr_strand_iterator_destroy(it);
                    return strand;
                };
                if (!ok(files.open(&s, log.log())))
                    crashed = true;
                state_t m;
                m[key_of(1)] = {{s1a, s1b}, "uuuu"};
                step(m, [&] { return make(key_of(1), {s1a, s1b}); });
                m[key_of(2)] = {{s2a, s2b, s2c}, "uuuu"};
                step(m, [&] { return make(key_of(2), {s2a, s2b, s2c}); });
                m[key_of(3)] = {{s3a}, "uuuu"};
                step(m, [&] { return make(key_of(3), {s3a}); });
                step(m, [&] { return ok(zr_strand_system_sync(s, log.log(), nullptr)); });
                state_t moved = m;
                moved.erase(key_of(2));
                moved[key_of(5)] = {{s2new, s2b, s2c}, "mmmm"};
                step(moved, [&] {
                    zr_strand_t *strand = get(key_of(2));
                    if (strand == nullptr)
                        return false;
                    const std::string five = key_of(5), user = "mmmm";
                    zr_block_t kb = block_of(five), ub = block_of(user), fb = block_of(s2new);
                    const bool done = ok(zr_strand_move(strand, &kb, &ub, &fb, log.log(), false));
                    zr_strand_close(strand);
                    return done;
                });
                m = moved;
                m[key_of(1)].user = "vvvv";
                step(m, [&] {
                    zr_strand_t *strand = get(key_of(1));
                    if (strand == nullptr)
                        return false;
                    const std::string user = "vvvv";
                    zr_block_t ub = block_of(user);
                    const bool done = ok(zr_strand_set_user_data(strand, &ub, 0, log.log()));
                    zr_strand_close(strand);
                    return done;
                });
                m[key_of(1)].segments.push_back(s1c);
                step(m, [&] {
                    zr_strand_t *strand = get(key_of(1));
                    if (strand == nullptr)
                        return false;
                    zr_block_t cb = block_of(s1c);
                    // An append is durable at the next sync.
                    const bool done =
                        ok(zr_strand_write(strand, log.log(), s1a.size() + s1b.size(), &cb)) &&
                        ok(zr_strand_system_sync(s, log.log(), nullptr));
                    zr_strand_close(strand);
                    return done;
                });
                m.erase(key_of(3));
                step(
                    m,
                    [&] {
                        zr_strand_t *strand = get(key_of(3));
                        if (strand == nullptr)
                            return false;
                        bool deleted = false;
                        const bool done = ok(zr_strand_delete(strand, log.log(), &deleted));
                        if (!deleted)
                            zr_strand_close(strand);
                        return done;
                    },
                    true);
                m[key_of(4)] = {{s4a}, "uuuu"};
                step(m, [&] { return make(key_of(4), {s4a}); });
                if (s != nullptr && !ok(zr_strand_system_close(s, log.log(), nullptr)))
                    crashed = true;
                if (fs.crashed())
                    crashed = true;
                if (crashed) {
                    ++crashes;
                    fs.recover(mode, at);
                } else {
                    fs.crash_at(uint64_t{1} << 40); // the script ended first: far away
                }
            }
            zr_strand_system_t *s = nullptr;
            const int level = open_after_crash(files, log.log(), &s);
            ASSERT_GE(level, 0) << log.text();
            if (mode == ffs::crash_mode::drop_unsynced) {
                EXPECT_LE(level, deleting ? 1 : 0);
            }
            rebuilt += level > 0;
            const state_t got = found(s, log.log());
            const bool whole = level == 0 ? got == before || got == after
                                          : got == as_rebuilt(before) || got == as_rebuilt(after);
            auto keys = [](const state_t &m) {
                std::string out;
                for (const auto &[key, strand] : m)
                    out += std::to_string(uint8_t(key.back())) + " ";
                return out;
            };
            EXPECT_TRUE(whole) << "got " << keys(got) << "; before " << keys(before) << "; after "
                               << keys(after) << "; level " << level;
            ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
            if (!crashed)
                break;
        }
        EXPECT_GT(crashes, 20);
        if (mode == ffs::crash_mode::keep_some_sectors) {
            EXPECT_GT(rebuilt, 0); // the sector mode reached the repair paths
        }
    }
}

// A crash at every change of a recovery, in both crash modes: after the reboot the data file is
// the heap it was or the recovered one, and it is missing only between the two renames, with the
// recovered heap beside the saved copy of the old one; from either, a rebuilt index gives back
// every strand.
TEST(ZrStrandCrash, ACrashAnywhereInARecoveryLeavesTheDataFileOrBothCopies) {
    for (const ffs::crash_mode mode :
         {ffs::crash_mode::drop_unsynced, ffs::crash_mode::keep_some_sectors}) {
        for (uint64_t at = 1;; ++at) {
            SCOPED_TRACE(std::string(mode == ffs::crash_mode::drop_unsynced ? "drop" : "keep") +
                         ", crash at change " + std::to_string(at));
            system_files files;
            captured_log log;
            zr_strand_system_t *s = nullptr;
            ASSERT_ZR_OK(files.open(&s, log.log()));
            const model_t m = fill(s, log.log());
            ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
            const std::string data = files.dir.file("blob_data.dat"),
                              fresh = files.dir.file("blob_rec_data.dat"),
                              saved = files.dir.file("blob_saved_data.dat");
            const std::string original = ffs::read_file(data);
            bool done = false;
            {
                ffs::layer fs(files.dir.path());
                fs.crash_at(at);
                zr_errstack_t *error = zr_strand_system_recover_data(
                    files.dir.path().c_str(), "blob", "test", false, BLOCK, &files.config, nullptr,
                    nullptr, log.log());
                done = !fs.crashed();
                if (done) {
                    EXPECT_ZR_OK(error);
                } else if (error != nullptr) {
                    zr_errstack_destroy(error);
                }
                fs.recover(mode, at);
            }
            if (zr_disk_heap1_is_absent(data.c_str())) {
                EXPECT_FALSE(zr_disk_heap1_is_absent(fresh.c_str()));
                ASSERT_FALSE(zr_disk_heap1_is_absent(saved.c_str()));
                // What the pool's opening does with the pair.
                ASSERT_EQ(std::rename(fresh.c_str(), data.c_str()), 0);
            }
            if (!zr_disk_heap1_is_absent(saved.c_str())) {
                EXPECT_EQ(ffs::read_file(saved), original);
            }
            if (ffs::read_file(data) != original) {
                ASSERT_ZR_OK(repair(files, nullptr, true, log.log()));
            }
            ASSERT_ZR_OK(files.open(&s, log.log()));
            EXPECT_TRUE(by_key(read_system(s, log.log())) == by_key(m));
            EXPECT_ZR_OK(zr_strand_system_verify(s, false, false, log.log()));
            ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
            if (done)
                break;
        }
    }
}

// A crash at every change of an index repair that commits, in both crash modes: after the reboot
// the system opens on the old index or the new one, or, where the crash left neither whole, on
// the index that a second repair builds; every strand reads back under its key and user data,
// and no temporary index is in the way of that second repair.
TEST(ZrStrandCrash, ACrashAnywhereInAnIndexRepairLeavesAnIndexOfEveryStrand) {
    for (const ffs::crash_mode mode :
         {ffs::crash_mode::drop_unsynced, ffs::crash_mode::keep_some_sectors}) {
        int crashes = 0;
        for (uint64_t at = 1;; ++at) {
            SCOPED_TRACE(std::string(mode == ffs::crash_mode::drop_unsynced ? "drop" : "keep") +
                         ", crash at change " + std::to_string(at));
            system_files files;
            captured_log log;
            zr_strand_system_t *s = nullptr;
            ASSERT_ZR_OK(files.open(&s, log.log()));
            const model_t m = fill(s, log.log());
            ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
            bool done = false;
            {
                ffs::layer fs(files.dir.path());
                fs.crash_at(at);
                zr_errstack_t *error = repair(files, nullptr, true, log.log());
                done = !fs.crashed();
                if (done) {
                    EXPECT_ZR_OK(error);
                } else if (error != nullptr) {
                    zr_errstack_destroy(error);
                }
                crashes += !done;
                fs.recover(mode, at);
            }
            const int level = open_after_crash(files, log.log(), &s);
            ASSERT_GE(level, 0) << log.text();
            EXPECT_LE(level, 1); // the data file is never touched
            EXPECT_TRUE(by_key(read_system(s, log.log())) == by_key(m));
            ASSERT_ZR_OK(zr_strand_system_close(s, log.log(), nullptr));
            if (done)
                break;
        }
        EXPECT_GT(crashes, 5);
    }
}

} // namespace
