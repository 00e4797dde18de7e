// Disk heap data lists: their spans at and around each block capacity, the refusals that change
// nothing, and a seeded run of every operation against a model, through growth, free-list
// rollover and popping, and reopens.
#include "tests/utility/storage/disk_heap_test_support.h"

#include "utility/core/zr_block.h"

#include <map>
#include <random>
#include <utility>

namespace {

using namespace dh_test;

// The small block brings every capacity within reach of short strings: the first block of a list
// carries B - 80 = 4 data bytes, the first block of a later span B - 36 = 48, and a block further
// inside a span B - 8 = 76.
constexpr uint32_t B = 84;

uint64_t block(uint64_t k) {
    return HEADER + k * B;
}

// The geometry, from the format's own words: capacities and blocks wanted.
uint64_t capacity(uint32_t blocks, bool first) {
    // A span's first block pays 28 bytes for the span header and 8 for the block's two magics; a
    // list's first span pays 44 more for the list header. capacity(2, true) is 4 + 76 = 80,
    // capacity(2, false) is 48 + 76 = 124. blocks must be at least 1, or blocks - 1 wraps.
    return (B - (first ? 80 : 36)) + uint64_t(blocks - 1) * (B - 8);
}

uint64_t wanted(uint64_t rest, bool first) {
    // The inverse of capacity: what goes beyond the first block is divided by 76 and rounded up.
    // In a first span 80 bytes give (80 - 4 + 75) / 76 + 1 = 2 blocks and 81 give 3. A rest of 0
    // still takes one block.
    uint64_t head = B - (first ? 80 : 36);
    return rest <= head ? 1 : (rest - head + B - 9) / (B - 8) + 1;
}

// Free space cut into single blocks 4, 6, ... of a 40-block heap (its head list in blocks 0 to 3
// holds 19 entries).
void single_blocks(zr_disk_heap1_t *heap) {
    // No two of these 18 runs touch, so no grant can be longer than one block, and data beyond 4
    // bytes has to go on in further spans. The odd blocks between them end up in no list at all.
    zr_array_clear(heap->head->entries);
    for (uint64_t k = 4; k < 40; k += 2) {
        zr_disk_heap1_run_t r{block(k), 1, 0};
        zr_array_append(heap->head->entries, &r);
    }
}

TEST(ZrDiskHeap1Data, SpansAtAndAroundEachCapacity) {
    struct row {
        bool fragmented;
        uint32_t length;
        std::vector<std::pair<uint32_t, uint32_t>> spans; // blocks, data bytes
    };
    // In one free run 5 bytes take one span of two blocks; in single blocks they take two spans, 4
    // + 1. A second span has no list header and holds 48 bytes, so 52 is the last length for two
    // single-block spans and 53 the first for three. In one run that step lies between 80 and 81.
    const row rows[] = {
        {false, 0, {{1, 0}}},
        {false, B - 80, {{1, 4}}},
        {false, B - 79, {{2, 5}}},
        {true, B - 79, {{1, 4}, {1, 1}}},
        {true, (B - 80) + (B - 36), {{1, 4}, {1, 48}}},
        {true, (B - 80) + (B - 36) + 1, {{1, 4}, {1, 48}, {1, 1}}},
        {false, (B - 80) + (B - 8), {{2, 80}}},
        {false, (B - 80) + (B - 8) + 1, {{3, 81}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.length << (r.fragmented ? " fragmented" : ""));
        heap_files files;
        files.create(B, 40, 4);
        zr_disk_heap1_t *heap = files.open();
        ASSERT_NE(heap, nullptr);
        if (r.fragmented)
            single_blocks(heap);
        std::string data(r.length, 'x');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>('a' + i % 26);
        uint64_t at = store(heap, data);
        std::string bytes = files.bytes();
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (const span_view &s : chain(bytes, at))
            got.emplace_back(s.blocks, s.data_bytes);
        EXPECT_EQ(got, r.spans);
        // The first span answers for the whole list: its span count and length are those of all
        // spans together, while data_bytes above is the share of one span.
        span_view first = span_at(bytes, at);
        EXPECT_EQ(first.spans, r.spans.size());
        EXPECT_EQ(first.length, r.length);
        // The list's MD5 lies at 52: 28 bytes of span header, then 24 bytes into the list header.
        // It covers the whole data, also where that is spread over several spans.
        EXPECT_EQ(bytes.substr(at + 52, 16), md5(data));
        EXPECT_EQ(read_list(heap, at), data);
        EXPECT_ZR_OK(zr_disk_heap1_verify(heap, false, false, nullptr));
        EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
    }
}

TEST(ZrDiskHeap1Data, AnEmptyDataListIsOneBlockWithAnEmptyPiece) {
    heap_files files;
    files.create(B, 8, 2);
    zr_disk_heap1_t *heap = files.open();
    ASSERT_NE(heap, nullptr);
    uint64_t at = store(heap, "");
    std::string bytes = files.bytes();
    EXPECT_EQ(bytes.substr(at + 52, 16), md5(""));
    EXPECT_EQ(get32(bytes, at + 72), 0x3F918E56u);
    EXPECT_EQ(get32(bytes, at + 76), 0x701CAE0Fu) << "the trailing magic right behind nothing";
    // Starts at 1 so that the 0 expected below has to come from the read.
    uint32_t code = 1;
    EXPECT_EQ(read_list(heap, at, &code), "");
    EXPECT_EQ(code, 0u);
    EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
}

TEST(ZrDiskHeap1Data, RefusalsChangeNothing) {
    heap_files files;
    files.create(B, 40, 2);
    zr_disk_heap1_t *heap = files.open();
    ASSERT_NE(heap, nullptr);
    std::string long_data(50, 'L'); // one span of two blocks
    uint64_t a = store(heap, long_data);
    uint64_t b = store(heap, "b");
    uint64_t linked = b;
    ASSERT_ZR_OK(zr_disk_heap1_store_linked(heap, nullptr, &linked, "c", 1));
    uint64_t primaries = heap->primary_count, linkeds = heap->linked_count;
    // Taken before any flush, while the link from b is not yet in the file. The first row is
    // therefore refused by what the heap holds in memory.
    std::string before = files.bytes();

    struct row {
        const char *name;
        std::function<zr_errstack_t *()> call;
        const char *line;
    };
    // The overwrite row gives 3 bytes to a list whose first span has two blocks. They fit in the
    // first block's 4, so the second would be left with nothing.
    const row rows[] = {
        {"linked store at a data list that has its link",
         [&] {
             uint64_t at = b;
             return zr_disk_heap1_store_linked(heap, nullptr, &at, "d", 1);
         },
         "Datalist already has linked data_list."},
        {"chain delete from a linked data list",
         [&] {
             bool deleted = true;
             zr_errstack_t *e = zr_disk_heap1_delete_chain(heap, nullptr, linked, &deleted);
             EXPECT_FALSE(deleted);
             return e;
         },
         "Internal reference #94800BC9."},
        {"overwrite leaving a block of the first span empty",
         [&] { return zr_disk_heap1_overwrite(heap, nullptr, a, "abc", 3, false); },
         "Too little data during overwrite"},
        {"read at no data list",
         [&] {
             uint8_t *data = nullptr;
             uint32_t n = 0;
             uint64_t l = 0;
             // block(39) + 1 is 124 + 39 * 84 + 1 = 3401, one byte past the start of the last
             // block, where no span can begin.
             return zr_disk_heap1_read(heap, nullptr, block(39) + 1, &data, &n, &l);
         },
         "Invalid block span address 3401."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        zr_errstack_t *error = r.call();
        EXPECT_TRUE(has_line(error, r.line)) << zr_test::stack_lines(error);
        EXPECT_ZR_CODE(error, 161);
        EXPECT_EQ(files.bytes(), before);
        EXPECT_EQ(heap->primary_count, primaries);
        EXPECT_EQ(heap->linked_count, linkeds);
        EXPECT_EQ(zr_array_count(heap->pending), 0u);
    }
    EXPECT_EQ(read_list(heap, a), long_data);
    EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
}

// Appends behind a list link it on disk only at the next flush, once the new lists are there:
// reads through the heap follow the links at once, a chain deleted before the flush takes the
// appended lists with it, and no link is written into blocks it freed.
TEST(ZrDiskHeap1Data, AppendedListsAreLinkedOnDiskAtTheFlushAfterThem) {
    heap_files files;
    files.create(B, 40);
    zr_disk_heap1_t *heap = files.open();
    ASSERT_NE(heap, nullptr);
    const uint64_t a = store(heap, "first");
    uint64_t at = a;
    // The address is passed in and out: it names the list to append behind, then the list just
    // appended. Reusing it leads the chain from a to l1 to l2.
    ASSERT_ZR_OK(zr_disk_heap1_store_linked(heap, nullptr, &at, "second", 6));
    const uint64_t l1 = at;
    ASSERT_ZR_OK(zr_disk_heap1_store_linked(heap, nullptr, &at, "third", 5));
    const uint64_t l2 = at;
    uint64_t linked = 0;
    EXPECT_EQ(read_list(heap, a, nullptr, &linked), "first");
    EXPECT_EQ(linked, l1);
    EXPECT_EQ(read_list(heap, l1, nullptr, &linked), "second");
    EXPECT_EQ(linked, l2);
    at = a;
    zr_errstack_t *twice = zr_disk_heap1_store_linked(heap, nullptr, &at, "x", 1);
    EXPECT_TRUE(has_line(twice, "Datalist already has linked data_list."));
    if (twice != nullptr)
        zr_errstack_destroy(twice);
    std::string disk = files.bytes();
    EXPECT_EQ(span_at(disk, a).linked, 0u);
    EXPECT_EQ(span_at(disk, l1).linked, 0u);
    EXPECT_EQ(span_at(disk, l2).length, 5u); // the lists themselves are written
    ASSERT_ZR_OK(zr_disk_heap1_flush(heap, nullptr));
    disk = files.bytes();
    EXPECT_EQ(span_at(disk, a).linked, l1);
    EXPECT_EQ(span_at(disk, l1).linked, l2);
    EXPECT_EQ(span_at(disk, l2).linked, 0u);

    // A chain deleted before the flush.
    const uint64_t lists = heap->primary_count + heap->linked_count;
    const uint64_t b = store(heap, "other");
    at = b;
    ASSERT_ZR_OK(zr_disk_heap1_store_linked(heap, nullptr, &at, "behind", 6));
    const uint64_t m = at;
    bool deleted = false;
    // The link from b to m has not been written, so the delete has to find m in memory; otherwise
    // m would stay counted and its blocks taken.
    ASSERT_ZR_OK(zr_disk_heap1_delete_chain(heap, nullptr, b, &deleted));
    EXPECT_TRUE(deleted);
    EXPECT_EQ(heap->primary_count + heap->linked_count, lists);
    ASSERT_ZR_OK(zr_disk_heap1_flush(heap, nullptr));
    disk = files.bytes();
    // A list's link field lies in its first block, and these freed blocks read as zeros. A link
    // written late into b would show up here as bytes that are not zero.
    EXPECT_EQ(disk.substr(b, B), std::string(B, '\0'));
    EXPECT_EQ(disk.substr(m, B), std::string(B, '\0'));
    ASSERT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
    heap = files.open();
    ASSERT_NE(heap, nullptr);
    EXPECT_ZR_OK(zr_disk_heap1_verify(heap, false, false, nullptr));
    EXPECT_EQ(read_list(heap, l1, nullptr, &linked), "second");
    EXPECT_EQ(linked, l2);
    EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
}

TEST(ZrDiskHeap1Data, ChangedDataOnDiskIsUserDataCorruption) {
    heap_files files;
    files.create(B, 8, 2);
    zr_disk_heap1_t *heap = files.open();
    ASSERT_NE(heap, nullptr);
    uint64_t at = store(heap, "abcdef");
    ASSERT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
    // The data starts at 76, behind 28 + 44 bytes of headers and the 4 of the block magic. The
    // flip turns 0x62 into 0x42 and leaves headers and magics intact, so the stored MD5 is what no
    // longer matches.
    ffs::flip_byte(files.path(), at + 76 + 1, 0x20); // "b" becomes "B"
    heap = files.open();
    ASSERT_NE(heap, nullptr);
    uint8_t *data = nullptr;
    uint32_t n = 0;
    uint64_t l = 0;
    zr_errstack_t *error = zr_disk_heap1_read(heap, nullptr, at, &data, &n, &l);
    EXPECT_TRUE(has_line(error, "Invalid disk heap user data"));
    EXPECT_ZR_CODE(error, 122);
    EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
}

TEST(ZrDiskHeap1Data, OpenTakesAFileLongerByWholeBlocksAndRefusesAnyOtherLength) {
    struct row {
        int64_t change;
        bool opens;
    };
    // From 124 + 8 * 84 = 796 bytes the rows lead to 712, 801 and 964: a block missing, a broken
    // block, and two whole blocks more.
    const row rows[] = {{-int64_t(B), false}, {5, false}, {int64_t(2 * B), true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.change);
        heap_files files;
        files.create(B, 8, 2);
        uint64_t size = files.bytes().size();
        // A negative change wraps when it is converted to unsigned, and the sum wraps back to size
        // - 84.
        ffs::set_length(files.path(), size + r.change);
        captured_log log;
        zr_disk_heap1_t *heap = nullptr;
        zr_errstack_t *error = zr_disk_heap1_open(&heap, "the heap", nullptr, nullptr,
                                                  files.path().c_str(), log.log());
        if (!r.opens) {
            EXPECT_TRUE(has_line(error, "the heap corrupt, length mismatch."));
            EXPECT_ZR_CODE(error, 121);
            continue;
        }
        ASSERT_ZR_OK(error);
        EXPECT_TRUE(log.has("Corrected the heap length error."));
        EXPECT_EQ(zr_disk_heap1_get_size(heap), size + r.change);
        EXPECT_NE(store(heap, "new"), 0u);
        EXPECT_ZR_OK(zr_disk_heap1_verify(heap, false, false, nullptr));
        EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
    }
}

// The array is stored from its last block to its first, so when block 0 fails, the list of block 1
// is already written and has to be undone.
TEST(ZrDiskHeap1Data, AnArrayStoreThatFailsAtItsFirstBlockTakesBackTheOthers) {
    heap_files files;
    files.create(B, 40, 2);
    ffs::layer fs(files.dir());
    zr_disk_heap1_t *heap = files.open();
    ASSERT_NE(heap, nullptr);
    uint64_t primaries = heap->primary_count, linkeds = heap->linked_count;
    std::string b0 = "0000", b1 = "1111";
    zr_array_t *blocks = zr_array_create(sizeof(zr_block_t));
    zr_array_t *addresses = zr_array_create(sizeof(uint64_t));
    for (std::string *s : {&b0, &b1}) {
        zr_block_t blk{reinterpret_cast<uint8_t *>(s->data()), 4};
        uint64_t zero = 0;
        zr_array_append(blocks, &blk);
        zr_array_append(addresses, &zero);
    }
    // Block 1 goes where the free space begins.
    uint64_t stored =
        static_cast<zr_disk_heap1_run_t *>(zr_array_get(heap->head->entries, 0))->address;
    // Block 1: free list, span, header; block 0: free list, then its span fails.
    fs.inject({ffs::kind::write, 5, EIO});
    EXPECT_ZR_CODE(zr_disk_heap1_store_array(heap, nullptr, blocks, addresses), 142);
    EXPECT_EQ(*static_cast<uint64_t *>(zr_array_get(addresses, 1)), 0u)
        << "no address for a list taken back";
    uint32_t code = 0;
    // The address slot is 0 again by now, which is why the place of block 1 was noted before the
    // store.
    read_list(heap, stored, &code);
    EXPECT_NE(code, 0u) << "the data list of block 1 is gone";
    EXPECT_EQ(heap->primary_count, primaries);
    EXPECT_EQ(heap->linked_count, linkeds);
    EXPECT_ZR_OK(zr_disk_heap1_flush(heap, nullptr));
    EXPECT_ZR_OK(zr_disk_heap1_verify(heap, false, false, nullptr));
    EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
    zr_array_destroy(blocks);
    zr_array_destroy(addresses);
}

TEST(ZrDiskHeap1Data, AReadWhoseMemoryIsRefusedFailsWithTheResourceCode) {
    heap_files files;
    files.create(B, 400, 2);
    zr_disk_heap1_t *heap = files.open();
    ASSERT_NE(heap, nullptr);
    std::string data(20000, 'r');
    uint64_t at = store(heap, data);
    // The first error stack takes memory for its area. Taken here, it is not asked for under the
    // limit, where the failure has to be reported.
    zr_errstack_destroy(zr_errstack_create(1, "error stacks have their area"));
    uint32_t code = 0;
    {
        // The limit lies 16384 bytes above what is allocated now, less than the 20000 bytes the
        // read has to return. It ends with this scope, and the same read then succeeds.
        memory_limit limit(zr_mem_bank_get_allocated(zr_mem_base_bank()) + 16 * 1024);
        read_list(heap, at, &code);
    }
    EXPECT_EQ(code, 182u);
    EXPECT_EQ(read_list(heap, at), data);
    EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
}

// The seeded model run.
class model_run {
public:
    // Two of the 12 blocks hold the head list, which leaves 10 free and soon outgrown. A two-block
    // head list takes at most 6 entries, so it fills up as well.
    model_run() {
        files_.create(B, 12, 2);
        heap_ = files_.open();
    }
    ~model_run() {
        if (heap_ != nullptr) {
            EXPECT_ZR_OK(zr_disk_heap1_close(heap_, nullptr));
        }
    }

    void step() {
        std::uniform_int_distribution<int> pick(0, 99);
        int op = pick(rng_);
        if (op < 25)
            store_one();
        else if (op < 35)
            store_linked();
        else if (op < 45)
            store_array();
        else if (op < 60)
            overwrite();
        else if (op < 72)
            delete_one();
        else if (op < 82)
            delete_chain();
        else if (op < 92) {
            ASSERT_ZR_OK(zr_disk_heap1_flush(heap_, nullptr));
        } else if (op < 97) {
            reopen();
        } else {
            read_all();
        }
        spans_max_ = std::max(spans_max_, heap_->free_list_spans);
        // The count falls when an emptied head list gives way to the one behind it. It is compared
        // once per step, so a step that drops two spans adds 1.
        if (heap_->free_list_spans < spans_before_)
            ++pops_;
        spans_before_ = heap_->free_list_spans;
    }

    void check() {
        ASSERT_ZR_OK(zr_disk_heap1_verify(heap_, false, false, nullptr));
        uint64_t linked = 0;
        for (const auto &c : chains_)
            linked += c.size() - 1;
        EXPECT_EQ(heap_->primary_count, chains_.size());
        EXPECT_EQ(heap_->linked_count, linked);
        // With these arguments verify accepts a heap that has blocks in no list, as the fragmented
        // rows above show, so lost blocks come to light here.
        check_coverage();
    }

    void read_all() {
        for (const auto &c : chains_)
            for (size_t i = 0; i < c.size(); ++i) {
                uint32_t code = 0;
                uint64_t link = 0;
                EXPECT_EQ(read_list(heap_, c[i], &code, &link), data_.at(c[i])) << c[i];
                EXPECT_EQ(code, 0u);
                EXPECT_EQ(link, i + 1 < c.size() ? c[i + 1] : 0);
            }
    }

    void reopen() {
        ASSERT_ZR_OK(zr_disk_heap1_close(heap_, nullptr));
        heap_ = files_.open();
        ASSERT_NE(heap_, nullptr);
        ++reopens_;
    }

    uint64_t grown() const { return zr_disk_heap1_get_size(heap_); }
    uint64_t spans_max() const { return spans_max_; }
    uint64_t pops() const { return pops_; }
    uint64_t reopens() const { return reopens_; }

private:
    std::string data() {
        // 3 to 5 lie around the capacity of a list's first block, 47 to 49 around that of a later
        // span's first block, 75 to 77 around that of an inner block; the last three lengths need
        // several blocks.
        static const uint32_t lengths[] = {0,      1,     B - 81, B - 80, B - 79, B - 37,    B - 36,
                                           B - 35, B - 9, B - 8,  B - 7,  2 * B,  3 * B + 5, 7 * B};
        std::uniform_int_distribution<size_t> pick(0, std::size(lengths) - 1);
        std::string d(lengths[pick(rng_)], '\0');
        for (char &c : d)
            c = static_cast<char>(rng_());
        return d;
    }
    // n must be at least 1, since n - 1 would wrap for 0; the callers that pick a chain return
    // first when there is none.
    size_t any(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    void store_one() {
        std::string d = data();
        uint64_t at = store(heap_, d);
        chains_.push_back({at});
        data_[at] = d;
    }
    void store_linked() {
        if (chains_.empty())
            return;
        auto &c = chains_[any(chains_.size())];
        std::string d = data();
        // The last list of a chain is the one without a link; a store behind any other would be
        // refused.
        uint64_t at = c.back();
        ASSERT_ZR_OK(zr_disk_heap1_store_linked(heap_, nullptr, &at, d.data(),
                                                static_cast<uint32_t>(d.size())));
        c.push_back(at);
        data_[at] = d;
    }
    void store_array() {
        std::vector<std::string> parts;
        for (size_t i = 0, n = 2 + any(2); i < n; ++i)
            parts.push_back(data());
        std::vector<uint64_t> c = store_chain(heap_, parts);
        for (size_t i = 0; i < c.size(); ++i)
            data_[c[i]] = parts[i];
        chains_.push_back(c);
    }
    // Whether the format lets new data of this length reuse the old spans.
    bool fits(uint64_t at, uint64_t length) {
        // Each span that gets data, and the first one even for 0 bytes, must need exactly the
        // blocks it has. A two-block first span needs one block for 3 bytes, so the answer is
        // false; of 200 bytes it takes 80 and leaves 120. A rest behind the last span is no
        // obstacle, as new spans can take it.
        std::vector<span_view> spans = chain(files_.bytes(), at);
        uint64_t rest = length;
        for (size_t i = 0; i < spans.size() && (i == 0 || rest > 0); ++i) {
            uint64_t take = std::min<uint64_t>(rest, capacity(spans[i].blocks, i == 0));
            if (wanted(take, i == 0) != spans[i].blocks)
                return false;
            rest -= take;
        }
        return true;
    }
    void overwrite() {
        if (chains_.empty())
            return;
        auto &c = chains_[any(chains_.size())];
        size_t i = any(c.size());
        std::string d = data();
        // A list with another behind it must keep its link, as the model leaves the chain
        // unchanged. A last list has no link to lose, so both values are tried there.
        bool keep = i + 1 < c.size() || any(2) == 0;
        // Worked out before the call, since a successful overwrite changes the spans that fits
        // reads.
        bool ok = fits(c[i], d.size());
        zr_errstack_t *error = zr_disk_heap1_overwrite(heap_, nullptr, c[i], d.data(),
                                                       static_cast<uint32_t>(d.size()), keep);
        if (!ok) {
            EXPECT_TRUE(has_line(error, "Too little data during overwrite"));
            EXPECT_ZR_CODE(error, 161);
            return;
        }
        ASSERT_ZR_OK(error);
        data_[c[i]] = d;
    }
    void delete_one() {
        for (size_t k = 0; k < chains_.size(); ++k)
            if (chains_[k].size() == 1) {
                ASSERT_ZR_OK(zr_disk_heap1_delete(heap_, nullptr, chains_[k][0]));
                data_.erase(chains_[k][0]);
                chains_.erase(chains_.begin() + k);
                return;
            }
    }
    void delete_chain() {
        if (chains_.empty())
            return;
        size_t k = any(chains_.size());
        bool deleted = false;
        ASSERT_ZR_OK(zr_disk_heap1_delete_chain(heap_, nullptr, chains_[k][0], &deleted));
        EXPECT_TRUE(deleted);
        for (uint64_t at : chains_[k])
            data_.erase(at);
        chains_.erase(chains_.begin() + k);
    }

    // Free runs, pending runs, live spans and free-list spans cover every block once.
    void check_coverage() {
        uint64_t blocks = (heap_->heap_size - HEADER) / B;
        // A counter and not a flag: 0 is a lost block and 2 a block claimed twice, and both have
        // to fail.
        std::vector<int> seen(blocks, 0);
        auto mark = [&](uint64_t at, uint64_t n, const char *what) {
            ASSERT_GE(at, HEADER) << what;
            for (uint64_t k = (at - HEADER) / B; k < (at - HEADER) / B + n; ++k) {
                ASSERT_LT(k, blocks) << what;
                ++seen[k];
            }
        };
        auto mark_list = [&](const zr_disk_heap1_free_list_t *list) {
            mark(list->address, list->span_blocks, "free-list span");
            for (uint32_t i = 0; i < zr_array_count(list->entries); ++i) {
                auto *r = static_cast<zr_disk_heap1_run_t *>(zr_array_get(list->entries, i));
                mark(r->address, r->blocks, "free run");
            }
        };
        mark_list(heap_->head);
        // n ends the walk after as many lists as there are blocks, so that a chain leading back
        // into itself ends too.
        for (uint64_t at = heap_->head->next, n = 0; at != 0 && n < blocks; ++n) {
            zr_disk_heap1_free_list_t *older = nullptr;
            ASSERT_ZR_OK(zr_disk_heap1_free_list_read(heap_, nullptr, at, &older));
            mark_list(older);
            at = older->next;
            zr_disk_heap1_free_list_destroy(older);
        }
        for (uint32_t i = 0; i < zr_array_count(heap_->pending); ++i) {
            auto *r = static_cast<zr_disk_heap1_run_t *>(zr_array_get(heap_->pending, i));
            mark(r->address, r->blocks, "pending run");
        }
        std::string bytes = files_.bytes();
        for (const auto &[at, d] : data_)
            for (const span_view &s : chain(bytes, at))
                mark(s.address, s.blocks, "live span");
        for (uint64_t k = 0; k < blocks; ++k)
            ASSERT_EQ(seen[k], 1) << "block " << k;
    }

    heap_files files_;
    zr_disk_heap1_t *heap_ = nullptr;
    // The seed fixes the run for one standard library; the distributions may give other numbers in
    // another. A draw added or moved changes the steps after it, and the test's closing
    // expectations have to hold for the new run too.
    std::mt19937 rng_{20240917};
    std::vector<std::vector<uint64_t>> chains_;
    std::map<uint64_t, std::string> data_;
    // A new heap has one free-list span, so both span values start at 1 and the first step is
    // compared with the right count.
    uint64_t spans_max_ = 1, spans_before_ = 1, pops_ = 0, reopens_ = 0;
};

TEST(ZrDiskHeap1Model, SeededOperationsMatchTheModelAndCoverEveryBlockOnce) {
    model_run run;
    // An ASSERT leaves just the method it stands in, so the loop itself has to ask for a fatal
    // failure before it takes another step.
    for (int i = 0; i < 600 && !HasFatalFailure(); ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        run.step();
        run.check();
    }
    run.read_all();
    // The checks from here on make sure that the run has really been through growth, rollover,
    // popping and a reopen; without them a changed seed could pass and miss those paths.
    EXPECT_GT(run.grown(), HEADER + 12 * B) << "the heap grew";
    EXPECT_GT(run.spans_max(), 1u) << "a full head list started a new one";
    EXPECT_GT(run.pops(), 0u) << "an empty head list was popped";
    EXPECT_GT(run.reopens(), 0u);
}

} // namespace
