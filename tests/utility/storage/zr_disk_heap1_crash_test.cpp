// The disk heap across crashes: after a reboot at any point of a scripted run of stores, array
// stores, deletes, overwrites, growth, a flush and the close, what the last completed flush made
// durable is there, what it deleted stays gone, an overwrite in flight reads old, new or 122,
// and nothing reads as another list's data. A full disk fails the call that met it and leaves
// the heap as it was.
#include "tests/support/fault_fs/crash_matrix.h"
#include "tests/utility/storage/disk_heap_test_support.h"

#include <map>
#include <set>

namespace {

using namespace dh_test;

constexpr uint32_t B = 84;

std::string content(const std::string &tag, size_t length) {
    std::string s = tag + ":";
    while (s.size() < length)
        s += static_cast<char>('a' + s.size() % 23);
    s.resize(length);
    return s;
}

// The data lists of the scripted run.
const std::string B1 = content("B1", 30), B2 = content("B2", 150), B3 = content("B3", 20),
                  B4 = content("B4", 90);
const std::string B2_NEW = content("B2 new", 150), B3_NEW = content("B3 new", 400),
                  B4_NEW = content("B4 new", 90);
const std::string S1 = content("S1", 40), S2 = content("S2", 8000), S3 = content("S3", 60),
                  S4 = content("S4", 40);
const std::string A0 = content("A0", 10), A1 = content("A1", 100);

// What the run records of itself (the same on every run, up to its crash).
struct script_t {
    bool recorded = false;
    uint64_t b[4] = {};
    uint64_t s1 = 0, s2 = 0, a0 = 0, a1 = 0;
    uint64_t s3 = 0, s4 = 0;
    uint64_t after_flush = 0, after_flush2 = 0, after_close = 0; // changes made when each returned
};
script_t script;

void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

std::string filler(int i) {
    return "F" + std::to_string(100 + i).substr(1);
}

void setup(const std::string &root) {
    std::string path = root + "/heap.dat";
    zr_disk_heap1_config_t c = config(64, 8);
    uint64_t size = 0;
    ASSERT_ZR_OK(zr_disk_heap1_create(path.c_str(), nullptr, B, &c, nullptr, &size));
    zr_disk_heap1_t *heap = nullptr;
    ASSERT_ZR_OK(zr_disk_heap1_open(&heap, nullptr, &c, nullptr, path.c_str(), nullptr));
    // Single free blocks between the fillers: a head free list long enough to cross a sector.
    std::vector<uint64_t> fillers;
    for (int i = 0; i < 60; ++i)
        fillers.push_back(store(heap, filler(i)));
    for (int i = 1; i < 60; i += 2)
        ASSERT_ZR_OK(zr_disk_heap1_delete(heap, nullptr, fillers[i]));
    const std::string *lists[] = {&B1, &B2, &B3, &B4};
    for (int i = 0; i < 4; ++i)
        script.b[i] = store(heap, *lists[i]);
    ASSERT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
}

// Every call may fail from the crash on; the run goes on, as a server's would until it stops.
void change(const std::string &root) {
    std::string path = root + "/heap.dat";
    zr_disk_heap1_config_t c = config(64, 8);
    zr_disk_heap1_t *heap = nullptr;
    zr_errstack_t *error = zr_disk_heap1_open(&heap, nullptr, &c, nullptr, path.c_str(), nullptr);
    if (error != nullptr)
        return zr_errstack_destroy(error);
    ffs::layer *fs = ffs::current();
    script_t now = script;
    drop(zr_disk_heap1_store(heap, nullptr, S1.data(), uint32_t(S1.size()), 0, &now.s1));
    std::vector<uint64_t> a = {0, 0};
    {
        std::vector<std::string> parts = {A0, A1};
        zr_array_t *blocks = zr_array_create(sizeof(zr_block_t));
        zr_array_t *addresses = zr_array_create(sizeof(uint64_t));
        for (std::string &p : parts) {
            zr_block_t blk{reinterpret_cast<uint8_t *>(p.data()), uint32_t(p.size())};
            uint64_t zero = 0;
            zr_array_append(blocks, &blk);
            zr_array_append(addresses, &zero);
        }
        if ((error = zr_disk_heap1_store_array(heap, nullptr, blocks, addresses)) == nullptr) {
            now.a0 = *static_cast<uint64_t *>(zr_array_get(addresses, 0));
            now.a1 = *static_cast<uint64_t *>(zr_array_get(addresses, 1));
        }
        drop(error);
        zr_array_destroy(blocks);
        zr_array_destroy(addresses);
    }
    drop(zr_disk_heap1_delete(heap, nullptr, script.b[0]));
    drop(zr_disk_heap1_overwrite(heap, nullptr, script.b[1], B2_NEW.data(), uint32_t(B2_NEW.size()),
                                 false));
    drop(zr_disk_heap1_overwrite(heap, nullptr, script.b[2], B3_NEW.data(), uint32_t(B3_NEW.size()),
                                 false));
    if ((error = zr_disk_heap1_flush(heap, nullptr)) == nullptr)
        now.after_flush = fs->changes();
    drop(error);
    uint64_t size = zr_disk_heap1_get_size(heap);
    drop(zr_disk_heap1_store(heap, nullptr, S2.data(), uint32_t(S2.size()), 0, &now.s2));
    if (!script.recorded) {
        EXPECT_GT(zr_disk_heap1_get_size(heap), size) << "the run grows the heap";
    }
    drop(zr_disk_heap1_delete(heap, nullptr, now.s1));
    // Of S1's size: it would take S1's blocks, were they free before the next flush.
    drop(zr_disk_heap1_store(heap, nullptr, S4.data(), uint32_t(S4.size()), 0, &now.s4));
    bool deleted = false;
    drop(zr_disk_heap1_delete_chain(heap, nullptr, now.a0, &deleted));
    drop(zr_disk_heap1_overwrite(heap, nullptr, script.b[3], B4_NEW.data(), uint32_t(B4_NEW.size()),
                                 false));
    if ((error = zr_disk_heap1_flush(heap, nullptr)) == nullptr)
        now.after_flush2 = fs->changes();
    drop(error);
    drop(zr_disk_heap1_store(heap, nullptr, S3.data(), uint32_t(S3.size()), 0, &now.s3));
    if ((error = zr_disk_heap1_close(heap, nullptr)) == nullptr)
        now.after_close = fs->changes();
    drop(error);
    if (!script.recorded) {
        script = now;
        script.recorded = true;
    }
}

// What a list may read as after the crash.
struct expect_t {
    std::set<std::string> allowed; // contents it may read as
    bool may_fail;                 // a failed read is allowed
    uint32_t failure;              // when it fails: this code (0: any)
};

// Every chain the scan finds, as the data of its lists (an unreadable one as "<error>").
std::set<std::string> found(zr_disk_heap1_t *heap) {
    std::set<std::string> out;
    zr_array_t *candidates = nullptr;
    uint64_t size = zr_disk_heap1_get_size(heap);
    EXPECT_ZR_OK(zr_disk_heap1_scan(heap->file, nullptr, size, HEADER,
                                    uint32_t((size - HEADER) / B), B, false, nullptr, &candidates));
    for (uint32_t i = 0; candidates != nullptr && i < zr_array_count(candidates); ++i) {
        uint64_t at = *static_cast<uint64_t *>(zr_array_get(candidates, i));
        std::string chain;
        for (int steps = 0; at != 0 && steps < 10; ++steps) {
            uint32_t code = 0;
            std::string d = read_list(heap, at, &code, &at);
            chain += (chain.empty() ? "" : "+") + (code != 0 ? std::string("<error>") : d);
        }
        out.insert(chain);
    }
    if (candidates != nullptr)
        zr_array_destroy(candidates);
    return out;
}

void check(const std::string &root, const ffs::crash_point &at) {
    ASSERT_TRUE(script.recorded);
    // The last flush that completed: none, the first or the second.
    int flushed = at.n > script.after_flush2 ? 2 : at.n > script.after_flush ? 1 : 0;
    bool closed = at.n > script.after_close;
    const std::string A = A0 + "+" + A1;
    // By address: each list of the run and what it may be.
    std::map<uint64_t, expect_t> lists;
    auto was = [](const std::string &old) { return expect_t{{old}, false, 0}; };
    auto either = [](const std::string &old, const std::string &fresh) {
        return expect_t{{old, fresh}, true, 122};
    };
    auto maybe = [](const std::string &d) { return expect_t{{d}, true, 0}; };
    auto gone = expect_t{{}, true, 0};
    // A list stored after the flush that made an earlier one's deletion durable may sit at
    // that one's address; until that flush completes, the address is still the earlier one's.
    auto add = [&](uint64_t address, const expect_t &e, bool stored_after_its_flush = true) {
        if (!lists.count(address) || stored_after_its_flush)
            lists[address] = e;
    };
    add(script.b[0], flushed >= 1 ? gone : maybe(B1));
    add(script.b[1], flushed >= 1 ? was(B2_NEW) : either(B2, B2_NEW));
    add(script.b[2], flushed >= 1 ? was(B3_NEW) : either(B3, B3_NEW));
    add(script.b[3], flushed == 2 ? was(B4_NEW) : flushed == 1 ? either(B4, B4_NEW) : was(B4));
    add(script.s1, flushed == 2 ? gone : maybe(S1));
    add(script.s2, flushed == 2 ? was(S2) : maybe(S2), flushed >= 1);
    add(script.s4, flushed == 2 ? was(S4) : maybe(S4), flushed >= 1);
    add(script.s3, closed ? was(S3) : maybe(S3), flushed == 2);
    // Every data list a reboot may find; a chain not yet flushed may have lost its tail.
    std::set<std::string> known = {B1, B2, B3, B4, B2_NEW, B3_NEW, B4_NEW,
                                   S1, S2, S3, S4, A0,     A1,     "<error>"};
    std::set<std::string> required, forbidden;
    for (int i = 0; i < 60; ++i) {
        known.insert(filler(i));
        (i % 2 == 0 ? required : forbidden).insert(filler(i));
    }
    if (flushed >= 1) {
        required.insert({B2_NEW, B3_NEW});
        forbidden.insert({B1, B2, B3});
    }
    if (flushed == 2) {
        required.insert({B4_NEW, S2, S4});
        forbidden.insert({B4, S1, A});
    }
    if (flushed == 0)
        required.insert(B4);
    if (closed)
        required.insert(S3);

    std::string path = root + "/heap.dat";
    zr_disk_heap1_config_t c = config(64, 8);
    zr_disk_heap1_t *heap = nullptr;
    zr_errstack_t *error = zr_disk_heap1_open(&heap, nullptr, &c, nullptr, path.c_str(), nullptr);
    std::set<std::string> chains;
    if (error == nullptr) {
        for (const auto &[address, e] : lists) {
            uint32_t code = 0;
            std::string d = read_list(heap, address, &code);
            if (code != 0) {
                EXPECT_TRUE(e.may_fail) << "list at " << address << " fails with " << code;
                if (e.failure != 0) {
                    EXPECT_EQ(code, e.failure) << "list at " << address;
                }
            } else {
                EXPECT_TRUE(e.allowed.count(d)) << "list at " << address << " reads " << d;
            }
        }
        if (at.mode == ffs::crash_mode::drop_unsynced) {
            EXPECT_ZR_OK(zr_disk_heap1_verify(heap, false, false, nullptr));
        }
        chains = found(heap);
        EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
    } else {
        // Only a torn free list keeps the heap shut: repair brings the lists back.
        EXPECT_NE(at.mode, ffs::crash_mode::drop_unsynced) << zr_test::stack_lines(error);
        EXPECT_EQ(zr_errstack_get_code(error), 121u) << zr_test::stack_lines(error);
        // The header and the file's length always agree: growth reaches the disk before the
        // header that names it.
        std::string lines = zr_test::stack_lines(error);
        EXPECT_EQ(lines.find("length mismatch"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("Corrupt disk heap header."), std::string::npos) << lines;
        zr_errstack_destroy(error);
        std::string fresh = root + "/repaired.dat";
        uint64_t size = 0;
        ASSERT_ZR_OK(zr_disk_heap1_create(fresh.c_str(), nullptr, B, &c, nullptr, &size));
        ASSERT_ZR_OK(zr_disk_heap1_open(&heap, nullptr, &c, nullptr, fresh.c_str(), nullptr));
        EXPECT_ZR_OK(zr_disk_heap1_repair(path.c_str(), heap, B, false, nullptr));
        chains = found(heap);
        EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
    }
    for (const std::string &chain : chains)
        for (size_t from = 0, plus; from <= chain.size(); from = plus + 1) {
            plus = std::min(chain.find('+', from), chain.size());
            EXPECT_TRUE(known.count(chain.substr(from, plus - from)))
                << "no list's data: " << chain;
        }
    for (const std::string &d : required)
        EXPECT_TRUE(chains.count(d)) << "missing: " << d.substr(0, 8);
    for (const std::string &d : forbidden)
        EXPECT_FALSE(chains.count(d)) << "back: " << d.substr(0, 8);
}

TEST(ZrDiskHeap1Crash, AfterAnyCrashTheLastFlushHoldsAndNothingElseIsMistaken) {
    korvane_test::TempDir dir("disk_heap_crash");
    ffs::crash_matrix m;
    m.setup = setup;
    m.change = change;
    m.check = check;
    m.seed = 7;
    uint64_t total = ffs::run_crash_matrix(dir.path(), m);
    EXPECT_GT(script.after_flush, 0u);
    EXPECT_GT(script.after_flush2, script.after_flush);
    EXPECT_GT(script.after_close, script.after_flush2);
    EXPECT_GE(total, script.after_close);
}

// Appends between two flushes have their links written at the flush: whatever a crash keeps of
// what was not yet synced, a list whose link reached the disk is behind it whole, and once the
// flush returned the chain is there.
TEST(ZrDiskHeap1Crash, AnAppendsLinkNeverReachesTheDiskBeforeItsList) {
    korvane_test::TempDir dir("disk_heap_link_crash");
    static uint64_t first = 0, after_flush = 0;
    ffs::crash_matrix m;
    m.setup = [](const std::string &root) {
        const std::string path = root + "/heap.dat";
        zr_disk_heap1_config_t c = config(256, 8);
        uint64_t size = 0;
        ASSERT_ZR_OK(zr_disk_heap1_create(path.c_str(), nullptr, B, &c, nullptr, &size));
        zr_disk_heap1_t *heap = nullptr;
        ASSERT_ZR_OK(zr_disk_heap1_open(&heap, nullptr, &c, nullptr, path.c_str(), nullptr));
        first = store(heap, A0);
        ASSERT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
    };
    m.change = [](const std::string &root) {
        zr_disk_heap1_t *heap = nullptr;
        zr_disk_heap1_config_t c = config(256, 8);
        if (zr_errstack_t *error = zr_disk_heap1_open(&heap, nullptr, &c, nullptr,
                                                      (root + "/heap.dat").c_str(), nullptr)) {
            zr_errstack_destroy(error);
            return;
        }
        uint64_t at = first;
        zr_errstack_t *error = zr_disk_heap1_store_linked(heap, nullptr, &at, S2.data(),
                                                          static_cast<uint32_t>(S2.size()));
        if (error == nullptr)
            error = zr_disk_heap1_store_linked(heap, nullptr, &at, A1.data(),
                                               static_cast<uint32_t>(A1.size()));
        if (error == nullptr)
            error = zr_disk_heap1_flush(heap, nullptr);
        // Recorded on the run without a crash, which comes first.
        if (error == nullptr && after_flush == 0)
            after_flush = ffs::current()->changes();
        drop(error);
        drop(zr_disk_heap1_close(heap, nullptr));
    };
    m.check = [](const std::string &root, const ffs::crash_point &at) {
        zr_disk_heap1_t *heap = nullptr;
        ASSERT_ZR_OK(zr_disk_heap1_open(&heap, nullptr, nullptr, nullptr,
                                        (root + "/heap.dat").c_str(), nullptr));
        uint64_t linked = 0;
        EXPECT_EQ(read_list(heap, first, nullptr, &linked), A0);
        const std::vector<std::string> behind{S2, A1};
        size_t found = 0;
        for (; linked != 0 && found < behind.size(); ++found) {
            uint32_t code = 0;
            EXPECT_EQ(read_list(heap, linked, &code, &linked), behind[found]) << "code " << code;
        }
        EXPECT_EQ(linked, 0u);
        if (at.n > after_flush) {
            EXPECT_EQ(found, behind.size());
        }
        ASSERT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
    };
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE(seed);
        m.seed = seed;
        ffs::run_crash_matrix(dir.path(), m);
    }
}

TEST(ZrDiskHeap1Crash, AFullDiskFailsTheCallAndGivesItsBlocksBack) {
    struct row {
        const char *name;
        bool fragmented;
        uint32_t length;
        uint64_t nth_write; // the write that meets the full disk
    };
    // Growth: the free list's write, then the zero fill of the growth. Mid-store: the free-list
    // write of the third single-block span.
    const row rows[] = {
        {"at growth", false, 7 * (B - 8), 2},
        {"mid-store", true, 100, 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        heap_files files;
        files.create(B, 8, 2);
        ffs::layer fs(files.dir());
        zr_disk_heap1_t *heap = files.open();
        ASSERT_NE(heap, nullptr);
        if (r.fragmented) {
            zr_array_clear(heap->head->entries);
            for (uint64_t k : {2, 4, 6}) {
                zr_disk_heap1_run_t run{HEADER + k * B, 1, 0};
                zr_array_append(heap->head->entries, &run);
            }
        }
        auto free_blocks = [&] {
            uint64_t n = 0;
            for (uint32_t i = 0; i < zr_array_count(heap->head->entries); ++i)
                n += static_cast<zr_disk_heap1_run_t *>(zr_array_get(heap->head->entries, i))
                         ->blocks;
            return n;
        };
        uint64_t before = free_blocks(), size = zr_disk_heap1_get_size(heap);
        std::string data(r.length, 'd');
        fs.inject({ffs::kind::write, r.nth_write, ENOSPC});
        uint64_t at = 0;
        EXPECT_ZR_CODE(zr_disk_heap1_store(heap, nullptr, data.data(), r.length, 0, &at), 181);
        EXPECT_EQ(free_blocks(), before);
        EXPECT_EQ(zr_disk_heap1_get_size(heap), size);
        EXPECT_EQ(files.bytes().size(), size) << "no ragged end left behind";
        EXPECT_EQ(heap->primary_count, 0u);
        // Usable: the same store goes through once there is room.
        at = store(heap, data);
        EXPECT_EQ(read_list(heap, at), data);
        EXPECT_ZR_OK(zr_disk_heap1_verify(heap, false, false, nullptr));
        ASSERT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
        heap = files.open();
        ASSERT_NE(heap, nullptr);
        EXPECT_EQ(read_list(heap, at), data);
        EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
    }
}

// Every write of a store, an array store or a delete meeting a full disk in turn: the call
// fails, hands out no address, and the heap, in memory and once reopened, holds what it held
// before.
TEST(ZrDiskHeap1Crash, AStoreOrDeleteFailingAtAnyWriteLeavesTheHeapAsItWas) {
    constexpr uint32_t BB = 256;
    struct row {
        const char *name;
        bool fragmented;               // single free blocks, so that each list takes several spans
        std::vector<uint32_t> lengths; // none: a delete; one: a store; more: an array store
    };
    const row rows[] = {
        {"store of one span", false, {100}},
        {"store of three spans", true, {600}},
        {"array store", false, {100, 600, 50}},
        {"array store of many spans", true, {100, 600, 50}},
        {"delete", true, {}},
    };
    for (const row &r : rows) {
        bool went_through = false;
        for (uint64_t nth = 1; nth < 200 && !went_through; ++nth) {
            SCOPED_TRACE(std::string(r.name) + ", write " + std::to_string(nth));
            heap_files files;
            files.create(BB, 64, 2);
            ffs::layer fs(files.dir());
            zr_disk_heap1_t *heap = files.open();
            ASSERT_NE(heap, nullptr);
            if (r.fragmented) {
                zr_array_clear(heap->head->entries);
                for (uint64_t k = 4; k < 60; k += 2) {
                    zr_disk_heap1_run_t run{HEADER + k * BB, 1, 0};
                    zr_array_append(heap->head->entries, &run);
                }
            }
            const std::string kept = content("kept", 300);
            uint64_t kept_at = store(heap, kept);
            ASSERT_ZR_OK(zr_disk_heap1_flush(heap, nullptr));
            auto free_blocks = [&] {
                uint64_t n = 0;
                for (zr_array_t *runs : {heap->head->entries, heap->pending})
                    for (uint32_t i = 0; i < zr_array_count(runs); ++i)
                        n += static_cast<zr_disk_heap1_run_t *>(zr_array_get(runs, i))->blocks;
                return n;
            };
            const uint64_t primary = heap->primary_count, linked = heap->linked_count,
                           free_before = free_blocks(), size = zr_disk_heap1_get_size(heap);

            std::vector<std::string> data;
            zr_array_t *blocks = zr_array_create(sizeof(zr_block_t));
            zr_array_t *addresses = zr_array_create(sizeof(uint64_t));
            for (uint32_t length : r.lengths)
                data.push_back(content("new" + std::to_string(data.size()), length));
            for (std::string &d : data) {
                zr_block_t blk{reinterpret_cast<uint8_t *>(d.data()),
                               static_cast<uint32_t>(d.size())};
                uint64_t zero = 0;
                zr_array_append(blocks, &blk);
                zr_array_append(addresses, &zero);
            }
            fs.inject({ffs::kind::write, nth, ENOSPC, 0, 1, files.path()});
            zr_errstack_t *error = nullptr;
            bool gone = false;
            if (data.empty()) {
                error = zr_disk_heap1_delete(heap, nullptr, kept_at);
            } else if (data.size() == 1) {
                uint64_t at = 0;
                error = zr_disk_heap1_store(heap, nullptr, data[0].data(),
                                            static_cast<uint32_t>(data[0].size()), 0, &at);
                zr_array_set(addresses, 0, &at);
            } else {
                error = zr_disk_heap1_store_array(heap, nullptr, blocks, addresses);
            }
            fs.clear_faults();
            if (error == nullptr) {
                went_through = true; // every write before this one has failed in its turn
            } else {
                EXPECT_EQ(zr_errstack_get_code(error), 181u);
                zr_errstack_destroy(error);
                for (size_t i = 0; i < data.size(); ++i)
                    EXPECT_EQ(*static_cast<uint64_t *>(zr_array_get(addresses, i)), 0u)
                        << "an address for a list not stored";
                // A delete fails before its list is erased, which leaves it whole, or after,
                // which leaves it gone; never counted otherwise than the file holds it.
                gone = data.empty() && heap->primary_count + 1 == primary;
                EXPECT_EQ(heap->primary_count, primary - gone);
                EXPECT_EQ(heap->linked_count, linked);
                if (!gone) {
                    EXPECT_EQ(free_blocks(), free_before);
                }
            }
            zr_array_destroy(blocks);
            zr_array_destroy(addresses);
            ASSERT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
            heap = files.open();
            ASSERT_NE(heap, nullptr);
            EXPECT_ZR_OK(zr_disk_heap1_verify(heap, false, false, nullptr));
            if (!went_through) {
                EXPECT_EQ(read_list(heap, kept_at), gone ? "" : kept);
                EXPECT_EQ(heap->primary_count, primary - gone);
                EXPECT_EQ(heap->linked_count, linked);
                if (!gone) {
                    EXPECT_EQ(free_blocks(), free_before);
                }
                EXPECT_EQ(zr_disk_heap1_get_size(heap), size);
            }
            EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
        }
        EXPECT_TRUE(went_through) << r.name;
    }
}

} // namespace
