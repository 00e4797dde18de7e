// B+ trees against a model: seeded runs of inserts, deletes, updates (deferred or not) and
// iterations of every style, with verification, counts, the greatest key, both flush modes and
// reopens, for narrow and wide elements and for the smallest nodes.
#include "tests/support/fault_fs/fault_fs.h"
#include "tests/utility/storage/bplustree_test_support.h"

#include <algorithm>
#include <random>

namespace {

using namespace bpt_test;
namespace ffs = korvane_test::fault_fs;

// U may be 0, for trees without user data. The key length K and U go into both the tree and the
// strings the model holds, so the two must come from the same geometry.
struct geometry_t {
    uint32_t S, K, U;
};

// Compares the tree with the model by four separate routes: the verification's count, the plain
// count, a full walk and the greatest key. A failed assertion returns only from here; the caller
// has to ask for it with HasFatalFailure.
void check_against(bplustree_t *tree, const model_t &m, zr_log_t *log) {
    uint64_t count = 0;
    ASSERT_ZR_OK(bplustree_verify(tree, log, &count));
    ASSERT_EQ(count, m.size());
    ASSERT_ZR_OK(bplustree_count(tree, log, &count));
    ASSERT_EQ(count, m.size());
    ASSERT_TRUE(walk(tree, log) == m);
    zr_block_t *last = nullptr;
    ASSERT_ZR_OK(bplustree_get_last_key(tree, log, &last));
    if (m.empty()) {
        EXPECT_EQ(last, nullptr);
    } else {
        ASSERT_NE(last, nullptr);
        // The model is ordered by key and then serial, so its last entry has the greatest key. For
        // an empty tree the call succeeds with null; otherwise the block belongs to the caller and
        // is destroyed here.
        EXPECT_EQ(text_of(last), m.rbegin()->first.first);
        zr_block_destroy(last);
    }
}

TEST(BplustreeModel, SeededRunsMatchTheModel) {
    const geometry_t geometries[] = {{256, 16, 0}, {1024, 20, 104}, {104, 4, 0}};
    for (const geometry_t &g : geometries) {
        for (uint32_t mode : {BPLUSTREE_FLUSH_EVERY_CHANGE, BPLUSTREE_FLUSH_DEFERRED}) {
            SCOPED_TRACE("S " + std::to_string(g.S) + " K " + std::to_string(g.K) + " U " +
                         std::to_string(g.U) +
                         (mode == BPLUSTREE_FLUSH_DEFERRED ? " deferred" : ""));
            // The seed depends only on the node size and the mode, so a failing run repeats
            // exactly and the step number printed with it can be found again.
            std::mt19937_64 random(g.S * 7 + mode);
            tree_files files(g.S, g.K, g.U);
            ffs::layer fs(files.dir.path()); // syncs without the disk's wait
            captured_log log;
            bplustree_t *tree = nullptr;
            ASSERT_ZR_OK(files.open(&tree, log.log()));
            bplustree_set_flush_mode(tree, mode);
            model_t m;
            uint32_t deepest = 0;
            // Byte i is the low byte of salt * 13 + i: salt 2 gives 26, 27, 28 and so on. Without
            // user data the string is empty.
            auto user = [&](uint64_t salt) {
                std::string u(g.U, '\0');
                for (uint32_t i = 0; i < g.U; ++i)
                    u[i] = static_cast<char>(salt * 13 + i);
                return u;
            };
            for (int step = 0; step < 1500; ++step) {
                // Just 60 keys for 1500 steps, so that keys gather many elements and their serials
                // matter.
                const uint64_t k = random() % 60;
                const std::string key = key_of(k, g.K);
                // Out of 100 steps about 45 insert, 30 delete, 10 update, 10 iterate, 3 check and
                // 2 reopen. An update drawn while the model is empty falls through to the
                // iterations.
                const uint64_t pick = random() % 100;
                if (pick < 45) {
                    const uint64_t value = random();
                    const std::string u = user(value);
                    zr_block_t kb = block_of(key), ub = block_of(u);
                    uint32_t inserted = 0, serial = 0;
                    ASSERT_ZR_OK(bplustree_insert(tree, &kb, g.U == 0 ? nullptr : &ub, value,
                                                  log.log(), &inserted, &serial));
                    // The expected serial is worked out from the model before the new element goes
                    // in; after the next line it would be one element too late.
                    ASSERT_EQ(serial, next_serial(m, key)) << step;
                    m[{key, serial}] = {value, u};
                } else if (pick < 75) {
                    // An existing element, its key's first (serial 0), or a missing one.
                    uint32_t serial = static_cast<uint32_t>(random() % 4);
                    // Stored serials start at 1, so looking for 0 finds the key's first element.
                    // The search may also stop at a later one: with serials 1 and 3 stored, asking
                    // for 2 lands on 3, which the test for presence then rejects.
                    auto it = m.lower_bound({key, serial == 0 ? 0 : serial});
                    bool present = it != m.end() && it->first.first == key &&
                                   (serial == 0 || it->first.second == serial);
                    zr_block_t kb = block_of(key);
                    uint64_t value = 99;
                    ASSERT_ZR_OK(bplustree_delete(tree, &kb, serial, log.log(), &value));
                    if (present) {
                        ASSERT_EQ(value, it->second.value) << step;
                        m.erase(it);
                    } else {
                        // The value started as 99, so a 0 shows that the delete wrote it for a
                        // missing element too.
                        ASSERT_EQ(value, 0u);
                    }
                } else if (pick < 85 && !m.empty()) {
                    auto it = m.begin();
                    std::advance(it, random() % m.size());
                    const std::string u = user(random());
                    zr_block_t kb = block_of(it->first.first), ub = block_of(u);
                    ASSERT_ZR_OK(bplustree_update(tree, &kb, it->first.second, &ub, random() % 2,
                                                  log.log()));
                    it->second.user = u;
                } else if (pick < 95) {
                    // Style 2 both ways, style 3, style 1 from a key.
                    zr_block_t kb = block_of(key);
                    // Direction 0 gives the key's serials rising, direction 1 falling. A key
                    // without elements is a valid case: both lists stay empty.
                    for (uint32_t direction : {0u, 1u}) {
                        std::vector<uint32_t> want, got;
                        for (auto it = m.lower_bound({key, 0});
                             it != m.end() && it->first.first == key; ++it)
                            want.push_back(it->first.second);
                        if (direction == 1)
                            std::reverse(want.begin(), want.end());
                        bplustree_iterator_t *it = nullptr;
                        ASSERT_ZR_OK(bplustree_iterator_create(tree, BPLUSTREE_ITERATE_ONE_KEY,
                                                               direction, &kb, log.log(), &it));
                        while (!bplustree_iterator_at_end(it)) {
                            got.push_back(bplustree_iterator_get_serial(it));
                            ASSERT_ZR_OK(bplustree_iterator_step(it, log.log()));
                        }
                        bplustree_iterator_destroy(it);
                        ASSERT_EQ(got, want) << "direction " << direction << " step " << step;
                    }
                    std::vector<std::string> want_keys, got_keys;
                    // Equal keys lie side by side in the model, so comparing with the last one
                    // taken is enough to drop repeats. The start key need not exist; the list then
                    // begins at the next greater one.
                    for (auto it = m.lower_bound({key, 0}); it != m.end(); ++it)
                        if (want_keys.empty() || want_keys.back() != it->first.first)
                            want_keys.push_back(it->first.first);
                    bplustree_iterator_t *it = nullptr;
                    ASSERT_ZR_OK(bplustree_iterator_create(tree, BPLUSTREE_ITERATE_DISTINCT_KEYS, 0,
                                                           &kb, log.log(), &it));
                    while (!bplustree_iterator_at_end(it)) {
                        got_keys.push_back(text_of(bplustree_iterator_get_key(it)));
                        // Of each key the iterator must stop at the element with the lowest serial
                        // still stored, which is not 1 once that one has been deleted.
                        ASSERT_EQ(bplustree_iterator_get_serial(it),
                                  m.lower_bound({got_keys.back(), 0})->first.second);
                        ASSERT_ZR_OK(bplustree_iterator_step(it, log.log()));
                    }
                    bplustree_iterator_destroy(it);
                    ASSERT_EQ(got_keys, want_keys) << step;
                } else if (pick < 98) {
                    check_against(tree, m, log.log());
                } else {
                    // Only half of the deferred runs flush here, so that closing alone is also
                    // shown to bring the pending changes to disk.
                    if (mode == BPLUSTREE_FLUSH_DEFERRED && random() % 2 == 0) {
                        ASSERT_ZR_OK(bplustree_flush(tree, log.log(), nullptr));
                    }
                    ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
                    ASSERT_ZR_OK(files.open(&tree, log.log()));
                    // The mode was set on the tree that has just been closed, so the newly opened
                    // one needs it again.
                    bplustree_set_flush_mode(tree, mode);
                    check_against(tree, m, log.log());
                }
                bplustree_info_t info;
                bplustree_get_info(tree, &info);
                // Deletes can make the tree shallower again, so the greatest depth is kept and not
                // the last.
                deepest = std::max(deepest, info.levels);
                // Goes on to the next step only while tree and model agree; later differences
                // would just follow from the first.
                if (HasFatalFailure())
                    break;
            }
            check_against(tree, m, log.log());
            EXPECT_GE(deepest, 3u) << "the run should split internal nodes";

            // A copy into a tree with 8 more bytes of user data per element: the same elements,
            // each user data zero-padded.
            const uint32_t wider = g.U + 8;
            const std::string copy_path = files.dir.file("copy");
            uint64_t size = 0;
            ASSERT_ZR_OK(bplustree_create(copy_path.c_str(),
                                          bplustree_node_size_for(tree, g.K, wider), g.K, wider,
                                          nullptr, log.log(), &size));
            bplustree_t *copy = nullptr;
            ASSERT_ZR_OK(
                bplustree_open(&copy, nullptr, copy_path.c_str(), g.K, 3, 5, "copy", log.log()));
            ASSERT_ZR_OK(bplustree_copy(tree, copy, log.log(), "Copying", nullptr));
            // Keys, serials and values must come across unchanged, gaps in the serials included,
            // so only the user data of the model is altered.
            model_t padded = m;
            for (auto &e : padded)
                e.second.user.resize(wider, '\0');
            check_against(copy, padded, log.log());
            ASSERT_ZR_OK(bplustree_close(copy, log.log(), nullptr));
            ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
        }
    }
}

} // namespace
