// The multi-lane MD5 against the one-shot MD5: every lane count, the refills after twelve,
// requests over the same bytes, and the order the caller's array comes back in.
#include "filters/signature/md5_sse.h"

#include "tests/filters/signature/sgf_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <vector>

using sgf_test::hex;

namespace {

// The entry the md5 member uses (the widest lanes the processor has) and the SSE2 lanes alone.
const struct {
    const char *name;
    void (*hash)(sgf_hash_request_t *, uint32_t);
} ways[] = {{"widest lanes", md5_sse_hash_many}, {"SSE2 lanes", md5_sse_lanes_hash_many}};

std::string serial(const void *data, uint32_t n) {
    uint8_t d[16];
    sf_md5_buffer(data, n, d);
    return hex(d, 16);
}

// Each request's bytes live in a heap block of exactly its length, so that the sanitizers see
// any read past them.
struct owned_request {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t length;
    uint8_t digest[16];
};

TEST(Md5Sse, EveryCountGivesTheSerialDigestsAndSortsLongestFirst) {
    static const uint32_t mix[] = {0, 1, 55, 56, 63, 64, 65, 3000, 4097, 2048};
    std::mt19937 rng(8103);
    zr_test::assert_capture asserts;
    for (const auto &way : ways)
        for (uint32_t count = 0; count <= 40; ++count) {
            SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(count));
            std::vector<owned_request> owned(count);
            std::vector<sgf_hash_request_t> requests;
            for (uint32_t i = 0; i < count; ++i) {
                owned_request &o = owned[i];
                o.length = mix[(i * 7 + count) % (sizeof mix / sizeof mix[0])];
                o.bytes.reset(o.length != 0 ? new uint8_t[o.length] : nullptr);
                for (uint32_t k = 0; k < o.length; ++k)
                    o.bytes[k] = static_cast<uint8_t>(rng());
                memset(o.digest, 0xA5, 16);
                // Zero-length requests alternate between a null pointer and a real one.
                static const uint8_t empty_but_there[1] = {0};
                const uint8_t *data = o.bytes.get();
                if (o.length == 0)
                    data = i % 2 == 0 ? nullptr : empty_but_there;
                requests.push_back({data, o.length, o.digest});
            }
            way.hash(requests.data(), count);
            for (uint32_t i = 0; i < count; ++i)
                EXPECT_EQ(hex(owned[i].digest, 16), serial(owned[i].bytes.get(), owned[i].length))
                    << "request " << i << " of " << owned[i].length << " bytes";
            EXPECT_TRUE(
                std::is_sorted(requests.begin(), requests.end(),
                               [](const sgf_hash_request_t &a, const sgf_hash_request_t &b) {
                                   return a.length > b.length;
                               }));
            // Every digest pointer is still in the array, once.
            std::vector<uint8_t *> seen;
            for (const sgf_hash_request_t &r : requests)
                seen.push_back(r.digest);
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
        }
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
}

// Lanes of one length all finish in the same round, so a count of n runs the n-lane kernel;
// lengths that differ by a block make every round drop a lane and pack the rest.
TEST(Md5Sse, KernelsOfEveryLaneCountAndPacking) {
    std::vector<uint8_t> data(64 * 40 + 17);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    zr_test::assert_capture asserts;
    for (const auto &way : ways)
        for (uint32_t n = 1; n <= 13; ++n) {
            for (bool staggered : {false, true}) {
                SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(n) +
                             (staggered ? " staggered" : " equal"));
                std::vector<std::array<uint8_t, 16>> digests(n);
                std::vector<sgf_hash_request_t> requests;
                for (uint32_t i = 0; i < n; ++i) {
                    uint32_t length = staggered ? 64 * (i + 1) + i : 64 * 20 + 5;
                    // Different starting points, so that a lane mixed up with another shows.
                    requests.push_back({data.data() + i, length, digests[i].data()});
                }
                std::vector<sgf_hash_request_t> copy = requests;
                way.hash(requests.data(), n);
                for (uint32_t i = 0; i < n; ++i)
                    EXPECT_EQ(hex(digests[i].data(), 16), serial(copy[i].data, copy[i].length))
                        << i;
            }
        }
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
}

TEST(Md5Sse, RequestsOverTheSameBytesAgreeInAnyOrder) {
    std::vector<uint8_t> data(5000);
    std::mt19937 rng(12);
    for (auto &b : data)
        b = static_cast<uint8_t>(rng());
    const uint32_t lengths[] = {5000, 4999, 4096, 64, 0, 5000, 1, 4999, 4096, 4096, 63, 5000, 128};
    const uint32_t n = sizeof lengths / sizeof lengths[0];
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(ways[round % 2].name);
        std::vector<std::array<uint8_t, 16>> digests(n);
        std::vector<sgf_hash_request_t> requests;
        for (uint32_t i = 0; i < n; ++i)
            requests.push_back({data.data(), lengths[i], digests[i].data()});
        std::shuffle(requests.begin(), requests.end(), rng);
        ways[round % 2].hash(requests.data(), n);
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(hex(digests[i].data(), 16), serial(data.data(), lengths[i])) << i;
    }
}

TEST(Md5Sse, SelfTestAndTheMd5MemberUseTheVectorPath) {
    zr_test::assert_capture asserts;
    md5_sse_self_test();
    const sgf_implementation_t *md5 = sgf_implementation_of(SGF_MD5);
    EXPECT_EQ(md5->vector_hash, md5_sse_hash_many);
    EXPECT_EQ(md5->self_test, md5_sse_self_test);
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();

    sgf_hash_request_t a = {"abc", 3, nullptr}, b = {"abcd", 4, nullptr};
    EXPECT_EQ(sgf_compare_length(&a, &b), 1);
    EXPECT_EQ(sgf_compare_length(&b, &a), -1);
    EXPECT_EQ(sgf_compare_length(&a, &a), 0);
}

} // namespace
