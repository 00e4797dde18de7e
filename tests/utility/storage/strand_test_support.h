// Shared by the strand system's tests: keys and blocks, a system's files in a temporary folder,
// strands made and read whole, a model of what the index holds, and an index repair run to its end.
#pragma once

#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"
#include "tests/utility/storage/disk_heap_test_support.h"
#include "utility/core/zr_array.h"
#include "utility/storage/zr_strand.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace strand_test {

using dh_test::captured_log;

// Builds a strand system named "blob" in a temporary folder, fills it with strands of known
// content and reads it back as maps that compare with ==. system_files makes and opens the files,
// create and fill write strands, and read_system and found walk the index and collect what it
// leads to. repair goes the other way, from the stored data to new index entries. They share the
// sizes set here, keys of 8 bytes and user data of 4, and repair works only on strands laid out as
// first_segment does it.
constexpr uint32_t K = 8, U = 4, BLOCK = 256;

inline std::string key_of(uint64_t n) {
    std::string k(K, '\0');
    // The lowest byte goes last, so that comparing keys as unsigned bytes gives the order of the
    // numbers: 258 becomes six zero bytes, then 1 and 2. The loop writes 8 bytes, so K must not be
    // below 8.
    for (uint32_t i = 0; i < 8; ++i)
        k[K - 1 - i] = static_cast<char>(n >> (8 * i));
    return k;
}

// The block points into the string and copies nothing, so the string must outlive each use of the
// block; a named string is needed, not a temporary. The cast drops const, so the block is for
// reading only.
inline zr_block_t block_of(const std::string &s) {
    return zr_block_t{reinterpret_cast<uint8_t *>(const_cast<char *>(s.data())),
                      static_cast<uint32_t>(s.size())};
}

// A null block and an empty one both give "", so a comparison cannot tell them apart.
inline std::string text_of(const zr_block_t *b) {
    if (b == nullptr || zr_block_get_length(b) == 0)
        return "";
    return std::string(reinterpret_cast<const char *>(zr_block_get_address(b)),
                       zr_block_get_length(b));
}

struct stored_t {
    std::vector<std::string> segments;
    std::string user;
    bool operator==(const stored_t &o) const { return segments == o.segments && user == o.user; }
};
using model_t = std::map<std::pair<std::string, uint32_t>, stored_t>;

struct system_files {
    korvane_test::TempDir dir;
    zr_disk_heap1_config_t config{16, 2, 0, 0, 0};
    // With now false nothing is created until make() is called, which leaves room to change config
    // first.
    explicit system_files(bool now = true) {
        if (now)
            make();
    }
    void make() {
        uint64_t size = 0;
        EXPECT_ZR_OK(zr_strand_system_create(dir.path().c_str(), "blob", K, U, 512, BLOCK, &config,
                                             nullptr, nullptr, &size));
    }
    zr_errstack_t *open(zr_strand_system_t **s, zr_log_t *log) {
        return zr_strand_system_open(s, dir.path().c_str(), "blob", K, 3, 5, "test", &config,
                                     nullptr, log);
    }
};

// The blocks refer to the bytes of the caller's strings, which must stay alive until the call
// returns; destroying the array afterwards frees only the list. The caller closes the strand,
// which is null when nothing was created.
inline zr_strand_t *create(zr_strand_system_t *s, const std::string &key, const std::string &user,
                           const std::vector<std::string> &segments, zr_log_t *log) {
    zr_array_t *blocks = zr_array_create(sizeof(zr_block_t));
    for (const std::string &seg : segments) {
        zr_block_t b = block_of(seg);
        zr_array_append(blocks, &b);
    }
    zr_block_t kb = block_of(key), ub = block_of(user);
    zr_strand_t *strand = nullptr;
    EXPECT_ZR_OK(zr_strand_create(s, &kb, &ub, blocks, log, &strand));
    zr_array_destroy(blocks);
    return strand;
}

// Every segment of the strand, read from offset 0 on; the first failing read's error, if any.
inline zr_errstack_t *read_segments(zr_strand_t *strand, zr_log_t *log,
                                    std::vector<std::string> &out) {
    uint64_t offset = 0;
    // Bounds the loop even if a read returns no bytes and the offset stands still. A strand of
    // more than 100 segments would come back cut short, without an error.
    for (int guard = 0; guard < 100; ++guard) {
        uint64_t known = 0;
        bool whole = false;
        zr_strand_get_known_length(strand, &known, &whole);
        // Reaching the known length is the end only when that length is known to be whole; until
        // then the loop reads on.
        if (whole && offset == known)
            break;
        zr_block_t *data = nullptr;
        // The read gets a copy of the offset because it may write to it; the check below makes
        // sure the segment found starts exactly where it was asked for.
        uint64_t at = offset;
        if (zr_errstack_t *error = zr_strand_read(strand, log, &at, &data))
            return error;
        EXPECT_EQ(at, offset);
        out.push_back(text_of(data));
        offset += zr_block_get_length(data);
        zr_block_destroy(data);
    }
    return nullptr;
}

// When a read fails, the test is marked as failed and the segments read before it are still
// returned.
inline std::vector<std::string> read_all(zr_strand_t *strand, zr_log_t *log) {
    std::vector<std::string> out;
    EXPECT_ZR_OK(read_segments(strand, log, out));
    return out;
}

// Every strand by iteration, opened and read whole.
inline model_t read_system(zr_strand_system_t *s, zr_log_t *log) {
    model_t out;
    zr_strand_iterator_t *it = nullptr;
    EXPECT_ZR_OK(zr_strand_iterator_create(s, BPLUSTREE_ITERATE_ALL, 0, nullptr, log, &it));
    if (it == nullptr)
        return out;
    while (!zr_strand_iterator_at_end(it)) {
        zr_strand_t *strand = nullptr;
        EXPECT_ZR_OK(zr_strand_iterator_open(it, &strand));
        // Without a strand there is nothing to read or close, so the walk ends here with what it
        // has; the iterator is still destroyed below.
        if (strand == nullptr)
            break;
        // The serial is part of the map key, so strands that share a key stay apart. The texts are
        // copied out before the iterator moves on.
        out[{text_of(zr_strand_iterator_key(it)), zr_strand_iterator_serial(it)}] = {
            read_all(strand, log), text_of(zr_strand_iterator_user_data(it))};
        zr_strand_close(strand);
        EXPECT_ZR_OK(zr_strand_iterator_next(it, log));
    }
    zr_strand_iterator_destroy(it);
    return out;
}

// The first strand of the index, opened through an iterator (a second object beside any other).
inline zr_strand_t *first_strand(zr_strand_system_t *s, zr_log_t *log) {
    zr_strand_iterator_t *it = nullptr;
    EXPECT_ZR_OK(zr_strand_iterator_create(s, BPLUSTREE_ITERATE_ALL, 0, nullptr, log, &it));
    zr_strand_t *strand = nullptr;
    if (it != nullptr) {
        EXPECT_ZR_OK(zr_strand_iterator_open(it, &strand));
        // The iterator goes away while the strand stays open; the caller closes the strand.
        zr_strand_iterator_destroy(it);
    }
    return strand;
}

inline std::string bytes(std::mt19937_64 &random, uint32_t n) {
    std::string s(n, '\0');
    // Each byte is the low byte of one draw, so a generator with the same seed gives the same
    // string on each platform.
    for (char &c : s)
        c = static_cast<char>(random());
    return s;
}

// Strands whose first segment begins with their key and user data, as the BLOB store's do, so
// that a repairer can derive both from the bytes.
inline std::string first_segment(uint64_t n, const std::string &user, uint32_t extra) {
    // For n = 2 and extra = 100: 8 bytes of key, 4 of user data and 100 times 'c', 112 bytes in
    // all.
    return key_of(n) + user + std::string(extra, static_cast<char>('a' + n));
}

inline model_t fill(zr_strand_system_t *s, zr_log_t *log) {
    model_t m;
    for (uint64_t n = 0; n < 12; ++n) {
        const std::string user(U, static_cast<char>('A' + n));
        // The first segments grow from 52 bytes at n = 0 to 382 at n = 11 and pass the block size
        // of 256 at n = 7 with 262, so strands on both sides of it are covered.
        std::vector<std::string> segs{first_segment(n, user, 40 + 30 * n)};
        // Adds none, one or two further segments by n % 3: strand 5 gets 100 times '0' and then
        // 300 times '1'.
        for (uint64_t i = 0; i < n % 3; ++i)
            segs.push_back(std::string(100 + 200 * i, static_cast<char>('0' + i)));
        zr_strand_t *strand = create(s, key_of(n), user, segs, log);
        // The serial is given by the system, so it is read from the strand, and before the close.
        m[{key_of(n), zr_strand_serial(strand)}] = {segs, user};
        zr_strand_close(strand);
    }
    return m;
}

// Runs a repairer to its end, inserting every strand it finds under the key and user data its
// first segment carries.
inline zr_errstack_t *repair(system_files &files, zr_strand_system_t *s, bool commit, zr_log_t *log,
                             uint64_t *found = nullptr) {
    zr_strand_repairer_t *r = nullptr;
    zr_errstack_t *error =
        zr_strand_repairer_create(&r, files.dir.path().c_str(), "blob", "test", K, U, 512, 3, 5, 4,
                                  BLOCK, false, s, nullptr, log);
    if (error != nullptr)
        return error;
    uint64_t n = 0;
    while (error == nullptr && !zr_strand_repairer_at_end(r)) {
        zr_block_t *data = nullptr;
        bool last = false;
        std::string first;
        // Reads the strand through to its last segment but keeps only the first, where key and
        // user data are. Each block is released at once, also when the read failed and still left
        // one.
        for (bool head = true; error == nullptr && (head || !last); head = false) {
            error = zr_strand_repairer_read(r, log, &data, &last);
            if (error == nullptr && head)
                first = text_of(data);
            if (data != nullptr)
                zr_block_destroy(data);
        }
        if (error == nullptr) {
            // Bytes 0 to 7 are the key and 8 to 11 the user data. A first segment shorter than 8
            // bytes would make the second substr throw.
            const std::string key = first.substr(0, K), user = first.substr(K, U);
            zr_block_t kb = block_of(key), ub = block_of(user);
            error = zr_strand_repairer_insert(r, &kb, &ub, log);
            // Counts the strands read whole and offered to the index, including one whose insert
            // failed.
            ++n;
        }
        if (error == nullptr)
            error = zr_strand_repairer_advance(r, log);
    }
    if (found != nullptr)
        *found = n;
    // The repairer is destroyed after a failure too. The first error is the one returned, and a
    // second one from here is released so that it does not leak.
    zr_errstack_t *destroyed = zr_strand_repairer_destroy(r, commit, log);
    if (error == nullptr)
        return destroyed;
    if (destroyed != nullptr)
        zr_errstack_destroy(destroyed);
    return error;
}

// The model without serials, which a rebuilt index may give differently.
inline std::map<std::string, stored_t> by_key(const model_t &m) {
    std::map<std::string, stored_t> out;
    // Strands with the same key fall together here, and the one with the highest serial stays,
    // since the map is walked in rising order.
    for (const auto &e : m)
        out[e.first.first] = e.second;
    return out;
}

// The strands as iteration finds them: each read whole, or "unreadable" when its element names
// data lists that no longer read.
inline std::map<std::string, stored_t> found(zr_strand_system_t *s, zr_log_t *log) {
    std::map<std::string, stored_t> out;
    zr_strand_iterator_t *it = nullptr;
    EXPECT_ZR_OK(zr_strand_iterator_create(s, BPLUSTREE_ITERATE_ALL, 0, nullptr, log, &it));
    while (it != nullptr && !zr_strand_iterator_at_end(it)) {
        zr_strand_t *strand = nullptr;
        EXPECT_ZR_OK(zr_strand_iterator_open(it, &strand));
        stored_t got{{}, text_of(zr_strand_iterator_user_data(it))};
        // An unreadable strand is a result here and not a test failure. The segments read before
        // the error are replaced, so the outcome does not depend on how far the read got.
        if (zr_errstack_t *error = read_segments(strand, log, got.segments)) {
            zr_errstack_destroy(error);
            got.segments = {"unreadable"};
        }
        out[text_of(zr_strand_iterator_key(it))] = got;
        zr_strand_close(strand);
        EXPECT_ZR_OK(zr_strand_iterator_next(it, log));
    }
    if (it != nullptr)
        zr_strand_iterator_destroy(it);
    return out;
}

} // namespace strand_test
