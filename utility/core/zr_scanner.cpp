// Multi-needle scanners: the choice of back end by cost, and the four back ends (linear
// comparison, Horspool per needle, the trie walked from every position, and the key search).
#include "utility/core/zr_scanner.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_keysearch.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// The lowest index of an empty needle, or ZR_KEYSEARCH_NONE.
uint32_t lowest_empty(const zr_block_t *needles, uint32_t count) {
    // The upward scan makes the lowest index win when several needles are empty. With count 0 the
    // array is not read, so needles may then be null.
    for (uint32_t n = 0; n < count; ++n)
        if (needles[n].length == 0)
            return n;
    return ZR_KEYSEARCH_NONE;
}

// Gives the back end its own copy of a needle, to be released with zr_mem_free. An empty needle
// gets a null pointer, which the searches do not dereference because match_empty answers before
// they look at needle bytes.
uint8_t *copy_bytes(const zr_block_t &needle) {
    if (needle.length == 0)
        return nullptr;
    auto *bytes = static_cast<uint8_t *>(zr_mem_alloc(needle.length));
    memcpy(bytes, needle.address, needle.length);
    return bytes;
}

// Owns the needles array and the bytes each entry points to. empty is worked out once at creation,
// so a search need not look for empty needles again.
struct linear_t {
    uint32_t count;
    uint32_t empty;
    zr_block_t *needles;
};

// One needle with its own table of 256 shifts, one for each byte value. The table takes 1024 bytes
// per needle, so memory grows quickly with the number of needles.
struct horspool_needle_t {
    uint8_t *bytes;
    uint32_t length;
    uint32_t shift[256];
};

struct horspool_t {
    uint32_t count;
    uint32_t empty;
    horspool_needle_t *needles;
};

// Pairs the trie with the empty-needle index, because an empty needle is answered before the trie
// is walked.
struct ahocorasick_t {
    uint32_t empty;
    zr_keysearch_trie_t *trie;
};

struct keysearch_t {
    uint32_t empty;
    zr_keysearch_t *search;
};

// An empty needle matches at the start offset.
int match_empty(uint32_t empty, uint32_t start, zr_scanner_match_t *match) {
    // Nothing can start before start, so an empty needle settles the position at once. It also
    // beats a non-empty needle matching there: with needles "ab", "" and "", index 1 is reported
    // even if the range begins with "ab".
    if (empty == ZR_KEYSEARCH_NONE)
        return 0;
    match->position = start;
    match->index = empty;
    return 1;
}

// Sets position to end but leaves index as it was, so index has a meaning only when the result is
// 1.
int not_found(uint32_t end, zr_scanner_match_t *match) {
    match->position = end;
    return 0;
}

} // namespace

// Tests that both guards hold the live values written by zr_scanner_create. A null scanner is
// reported and left at once, before its fields are read.
void zr_scanner_check(const zr_scanner_t *scanner, uint32_t strength) {
    if (scanner == nullptr) {
        ZR_ASSERT_FAIL("zr_scanner_check: Scanner is NULL.");
        return;
    }
    ZR_ASSERT(scanner->head_guard == ZR_SCANNER_HEAD, "zr_scanner_check: Scanner MAG1.");
    ZR_ASSERT(scanner->tail_guard == ZR_SCANNER_TAIL, "zr_scanner_check: Scanner MAG2.");
}

// Picks the back end with the lowest estimated cost per searched byte: linear costs the needle
// count, Horspool the sum of 1/length, the trie 1, and the key search 1/shortest. The comparisons
// are strict, so a tie keeps the earlier candidate. Lengths 4, 4 and 8 cost 3, 0.625, 1 and 0.25,
// which picks the key search; lengths 1 and 4 cost 2, 1.25, 1 and 1, which picks the trie.
uint32_t zr_scanner_choose_kind(const zr_scanner_t *scanner) {
    const zr_block_t *needles = scanner->needles;
    const uint32_t count = scanner->needle_count;
    uint32_t best = ZR_SCANNER_LINEAR;
    float best_cost = static_cast<float>(count);

    float horspool = 0.0f;
    for (uint32_t n = 0; n < count; ++n)
        horspool += needles[n].length == 0 ? 1.0f : 1.0f / static_cast<float>(needles[n].length);
    if (horspool < best_cost) {
        best = ZR_SCANNER_HORSPOOL;
        best_cost = horspool;
    }
    // A single needle is settled by its length, with the same result the comparisons below would
    // give: length 2 costs Horspool 0.5 against 1 for linear, while at length 0 or 1 both cost 1
    // and linear stays.
    if (count == 1)
        return needles[0].length >= 2 ? ZR_SCANNER_HORSPOOL : ZR_SCANNER_LINEAR;

    // The trie search holds a bounded number of needles: above it, it is no candidate (choosing
    // it would only end in its creation's assertion).
    if (count <= ZR_SCANNER_AHOCORASICK_MAX_NEEDLES && 1.0f < best_cost) {
        best = ZR_SCANNER_AHOCORASICK;
        best_cost = 1.0f;
    }

    // The shortest needle sets the key search's cost, so one short needle spoils it for the whole
    // set. If all needles are empty, the test on longest rules it out: 65 empty needles cost it 1
    // against 65, yet linear is kept.
    uint32_t shortest = UINT32_MAX;
    for (uint32_t n = 0; n < count; ++n)
        if (needles[n].length < shortest)
            shortest = needles[n].length;
    float keysearch = shortest == 0 ? 1.0f : 1.0f / static_cast<float>(shortest);
    // The key search needs one needle of at least one byte to size its windows.
    if (keysearch < best_cost && scanner->longest > 0)
        best = ZR_SCANNER_KEYSEARCH;
    return best;
}

void *zr_scanner_linear_create(const zr_block_t *needles, uint32_t count) {
    if (count == 0)
        ZR_ASSERT_FAIL("zr_scanner_linear_create: No needles specified.");
    // Dropping count to 0 keeps lowest_empty and the copy loop below from reading through the null
    // pointer.
    if (needles == nullptr && count != 0) {
        ZR_ASSERT_FAIL("zr_scanner_linear_create: NULL needles specified.");
        count = 0;
    }
    auto *linear = static_cast<linear_t *>(zr_mem_alloc(sizeof(linear_t)));
    linear->count = count;
    linear->empty = lowest_empty(needles, count);
    linear->needles =
        static_cast<zr_block_t *>(zr_mem_alloc(static_cast<uint32_t>(count * sizeof(zr_block_t))));
    // Copies the bytes as well as the lengths, so later searches do not depend on the caller's
    // array.
    for (uint32_t n = 0; n < count; ++n)
        linear->needles[n] = {copy_bytes(needles[n]), needles[n].length};
    return linear;
}

void zr_scanner_linear_destroy(void *back_end) {
    auto *linear = static_cast<linear_t *>(back_end);
    if (linear == nullptr)
        return;
    // The needle copies go first, then the array that holds their addresses, then the struct that
    // holds the array.
    for (uint32_t n = 0; n < linear->count; ++n)
        zr_mem_free(linear->needles[n].address);
    zr_mem_free(linear->needles);
    zr_mem_free(linear);
}

// Tries all needles at one position before moving to the next, so the earliest position wins and,
// at the same position, the lowest index. With needles "ab" and "a", the text "xab" gives position
// 1 and index 0.
int zr_scanner_linear_find(const zr_scanner_t *scanner, const uint8_t *base, uint32_t end,
                           uint32_t start, zr_scanner_match_t *match) {
    const auto *linear = static_cast<const linear_t *>(scanner->back_end);
    if (match_empty(linear->empty, start, match))
        return 1;
    for (uint32_t p = start; p < end; ++p) {
        for (uint32_t n = 0; n < linear->count; ++n) {
            const zr_block_t &needle = linear->needles[n];
            // The length test must come first, as it keeps memcmp inside the range. end - p cannot
            // wrap because p is below end, and address[0] exists because empty needles were
            // answered above. The first-byte test spares most calls to memcmp when the bytes
            // differ.
            if (needle.length <= end - p && base[p] == needle.address[0] &&
                memcmp(base + p, needle.address, needle.length) == 0) {
                match->position = p;
                match->index = n;
                return 1;
            }
        }
    }
    return not_found(end, match);
}

// Has no null test of its own: zr_scanner_create passes count 0 when needles is null, and then the
// array is not read.
void *zr_scanner_horspool_create(const zr_block_t *needles, uint32_t count) {
    auto *horspool = static_cast<horspool_t *>(zr_mem_alloc(sizeof(horspool_t)));
    horspool->count = count;
    horspool->empty = lowest_empty(needles, count);
    horspool->needles = static_cast<horspool_needle_t *>(
        zr_mem_alloc(static_cast<uint32_t>(count * sizeof(horspool_needle_t))));
    for (uint32_t n = 0; n < count; ++n) {
        horspool_needle_t &needle = horspool->needles[n];
        // The copy and the length must be in place before the shift table is built from them.
        needle.bytes = copy_bytes(needles[n]);
        needle.length = needles[n].length;
        zr_keysearch_shift_table(needle.shift, needle.bytes, needle.length, true);
    }
    return horspool;
}

void zr_scanner_horspool_destroy(void *back_end) {
    auto *horspool = static_cast<horspool_t *>(back_end);
    if (horspool == nullptr)
        return;
    for (uint32_t n = 0; n < horspool->count; ++n)
        zr_mem_free(horspool->needles[n].bytes);
    zr_mem_free(horspool->needles);
    zr_mem_free(horspool);
}

// Runs one search per needle over the range and keeps the earliest hit. Needles are taken in index
// order and a later one must start strictly earlier to replace the best, so a tie goes to the
// lowest index, as in the linear search.
int zr_scanner_horspool_find(const zr_scanner_t *scanner, const uint8_t *base, uint32_t end,
                             uint32_t start, zr_scanner_match_t *match) {
    const auto *horspool = static_cast<const horspool_t *>(scanner->back_end);
    if (match_empty(horspool->empty, start, match))
        return 1;
    uint32_t best = end;
    uint32_t best_index = 0;
    bool found = false;
    for (uint32_t n = 0; n < horspool->count; ++n) {
        const horspool_needle_t &needle = horspool->needles[n];
        // Skips a needle that cannot fit in the range. The subtraction relies on start not being
        // above end, which zr_scanner_find_one checks.
        if (needle.length > end - start)
            continue;
        // Only a match that starts before the best so far can win.
        uint64_t limit = uint64_t{best} + needle.length;
        // The sum is taken in 64 bits so that it cannot wrap before being cut to end. With best
        // 10, a needle of 4 bytes and end 100, the limit is 14, so the last possible start is 10;
        // a hit there is a tie, which the test at < best turns down.
        if (limit > end)
            limit = end;
        uint32_t at;
        if (zr_keysearch_horspool_find(needle.bytes, needle.length, needle.shift, base, start,
                                       static_cast<uint32_t>(limit), &at) &&
            at < best) {
            best = at;
            best_index = n;
            found = true;
        }
    }
    if (!found)
        return not_found(end, match);
    match->position = best;
    match->index = best_index;
    return 1;
}

void *zr_scanner_ahocorasick_create(const zr_block_t *needles, uint32_t count) {
    // Automatic choice does not trip this, since zr_scanner_choose_kind drops the trie above the
    // limit; it concerns callers who ask for this kind themselves.
    if (count > ZR_SCANNER_AHOCORASICK_MAX_NEEDLES)
        ZR_ASSERT_FAIL("Maximum support needle count exceed.");
    auto *trie = static_cast<ahocorasick_t *>(zr_mem_alloc(sizeof(ahocorasick_t)));
    trie->empty = lowest_empty(needles, count);
    trie->trie = zr_keysearch_trie_build(needles, count);
    return trie;
}

void zr_scanner_ahocorasick_destroy(void *back_end) {
    auto *trie = static_cast<ahocorasick_t *>(back_end);
    if (trie == nullptr)
        return;
    zr_keysearch_trie_destroy(trie->trie);
    zr_mem_free(trie);
}

// Starts a fresh walk from the root at each position, so the first position with a match is the
// earliest. Bytes may be read again by later walks, which makes the cost depend on how far the
// needles share prefixes with the text.
int zr_scanner_ahocorasick_find(const zr_scanner_t *scanner, const uint8_t *base, uint32_t end,
                                uint32_t start, zr_scanner_match_t *match) {
    const auto *trie = static_cast<const ahocorasick_t *>(scanner->back_end);
    if (match_empty(trie->empty, start, match))
        return 1;
    // The root's row lies at the start of transitions and is indexed by byte value. A negative
    // entry means no needle begins with that byte, so the position is passed over without a call.
    const int32_t *root = trie->trie->transitions;
    for (uint32_t p = start; p < end; ++p) {
        if (root[base[p]] < 0)
            continue;
        uint32_t found = zr_keysearch_trie_find(trie->trie, base, p, end);
        if (found != ZR_KEYSEARCH_NONE) {
            match->position = p;
            match->index = found;
            return 1;
        }
    }
    return not_found(end, match);
}

void *zr_scanner_keysearch_create(const zr_block_t *needles, uint32_t count) {
    auto *keysearch = static_cast<keysearch_t *>(zr_mem_alloc(sizeof(keysearch_t)));
    keysearch->empty = lowest_empty(needles, count);
    keysearch->search = zr_keysearch_create(needles, count);
    return keysearch;
}

// The inner search is destroyed before the wrapper, which holds the pointer to it.
void zr_scanner_keysearch_destroy(void *back_end) {
    auto *keysearch = static_cast<keysearch_t *>(back_end);
    if (keysearch == nullptr)
        return;
    zr_keysearch_destroy(keysearch->search);
    zr_mem_free(keysearch);
}

int zr_scanner_keysearch_find(const zr_scanner_t *scanner, const uint8_t *base, uint32_t end,
                              uint32_t start, zr_scanner_match_t *match) {
    const auto *keysearch = static_cast<const keysearch_t *>(scanner->back_end);
    if (match_empty(keysearch->empty, start, match))
        return 1;
    // The result goes into locals first, so match is filled in only after a hit; a miss goes
    // through not_found like in the other back ends.
    uint32_t position, index;
    if (zr_keysearch_find(keysearch->search, base, end, start, &position, &index) == 0)
        return not_found(end, match);
    match->position = position;
    match->index = index;
    return 1;
}

// Builds the scanner in a fixed order: guards and fields first, then the check, then the choice of
// kind, then the back end. The choice reads needles, needle_count and longest, so these must be
// set before it.
zr_scanner_t *zr_scanner_create(uint32_t kind, const zr_block_t *needles, uint32_t count) {
    if (count == 0)
        ZR_ASSERT_FAIL("zr_scanner_create: No needles specified.");
    // A null array counts as no needles whatever count says, so the loops here and in the back
    // ends do not touch it.
    if (needles == nullptr)
        count = 0;
    auto *scanner = static_cast<zr_scanner_t *>(zr_mem_alloc(sizeof(zr_scanner_t)));
    scanner->head_guard = ZR_SCANNER_HEAD;
    scanner->kind = kind;
    scanner->longest = 0;
    for (uint32_t n = 0; n < count; ++n)
        if (needles[n].length > scanner->longest)
            scanner->longest = needles[n].length;
    // Keeps the caller's pointer, not a copy. The linear and Horspool searches work on the copies
    // held in their back ends.
    scanner->needles = needles;
    scanner->needle_count = count;
    scanner->back_end = nullptr;
    scanner->tail_guard = ZR_SCANNER_TAIL;
    zr_scanner_check(scanner, ZR_CHECK_NORMAL);
    // Automatic is replaced by a concrete kind, because the switches here, in zr_scanner_find_one
    // and in zr_scanner_destroy have no case for it. Without needles there are no costs to
    // compare, so linear is taken.
    if (kind == ZR_SCANNER_AUTOMATIC)
        scanner->kind = count == 0 ? ZR_SCANNER_LINEAR : zr_scanner_choose_kind(scanner);
    // From here on kind tells what back_end points to. Changing kind later would make a search or
    // the destroy call cast the pointer to the wrong struct.
    switch (scanner->kind) {
    case ZR_SCANNER_LINEAR:
        scanner->back_end = zr_scanner_linear_create(needles, count);
        break;
    case ZR_SCANNER_HORSPOOL:
        scanner->back_end = zr_scanner_horspool_create(needles, count);
        break;
    case ZR_SCANNER_AHOCORASICK:
        scanner->back_end = zr_scanner_ahocorasick_create(needles, count);
        break;
    case ZR_SCANNER_KEYSEARCH:
        scanner->back_end = zr_scanner_keysearch_create(needles, count);
        break;
    // back_end stays null for an unknown kind, and zr_scanner_find_one tests for that before
    // searching.
    default:
        ZR_ASSERT_FAIL("Unknown scanner type for creation.");
        break;
    }
    return scanner;
}

zr_scanner_t *zr_scanner_create_default(const zr_block_t *needles, uint32_t count) {
    return zr_scanner_create(ZR_SCANNER_AUTOMATIC, needles, count);
}

// A null scanner is reported by the check and then ignored. The caller's needle array is not
// freed, since the scanner does not own it.
void zr_scanner_destroy(zr_scanner_t *scanner) {
    zr_scanner_check(scanner, ZR_CHECK_NORMAL);
    if (scanner == nullptr)
        return;
    switch (scanner->kind) {
    case ZR_SCANNER_LINEAR:
        zr_scanner_linear_destroy(scanner->back_end);
        break;
    case ZR_SCANNER_HORSPOOL:
        zr_scanner_horspool_destroy(scanner->back_end);
        break;
    case ZR_SCANNER_AHOCORASICK:
        zr_scanner_ahocorasick_destroy(scanner->back_end);
        break;
    case ZR_SCANNER_KEYSEARCH:
        zr_scanner_keysearch_destroy(scanner->back_end);
        break;
    default:
        ZR_ASSERT_FAIL("zr_scanner.scanner_destroy: Unknown scanner type.");
        break;
    }
    scanner->back_end = nullptr;
    // The dead values are the bitwise complements of the live ones, so a dead guard cannot pass
    // zr_scanner_check. They must be written before the memory is given back.
    scanner->head_guard = ZR_SCANNER_HEAD_DEAD;
    scanner->tail_guard = ZR_SCANNER_TAIL_DEAD;
    zr_mem_free(scanner);
}

// Holds the range checks for all back ends, which rely on start being below end. The scanner is
// not modified, so what a search finds goes into match.
int zr_scanner_find_one(const zr_scanner_t *scanner, const uint8_t *base, uint32_t end,
                        uint32_t start, zr_scanner_match_t *match) {
    zr_scanner_check(scanner, ZR_CHECK_GUARDS);
    // A reversed range is a caller's error: it is reported, and match is not written.
    if (end < start) {
        ZR_ASSERT_FAIL("zr_scanner_find_one: not enough bytes to search.");
        return 0;
    }
    // An empty range is an ordinary miss, even when the set has an empty needle, because the back
    // ends are not asked.
    if (end == start)
        return not_found(end, match);
    if (scanner->back_end == nullptr) {
        ZR_ASSERT_FAIL("zr_scanner_find_one: Unknown scanner type.");
        return 0;
    }
    switch (scanner->kind) {
    case ZR_SCANNER_LINEAR:
        return zr_scanner_linear_find(scanner, base, end, start, match);
    case ZR_SCANNER_HORSPOOL:
        return zr_scanner_horspool_find(scanner, base, end, start, match);
    case ZR_SCANNER_AHOCORASICK:
        return zr_scanner_ahocorasick_find(scanner, base, end, start, match);
    case ZR_SCANNER_KEYSEARCH:
        return zr_scanner_keysearch_find(scanner, base, end, start, match);
    default:
        ZR_ASSERT_FAIL("zr_scanner_find_one: Unknown scanner type.");
        return 0;
    }
}
