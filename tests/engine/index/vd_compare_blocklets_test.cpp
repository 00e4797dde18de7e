// Two stored blocklets compared by name, by stored hash and by data, over a pool whose
// blocklets each have a copy in another cluster; a missing key or damaged data is code 6 and
// leaves no cluster checked out.
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_body.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_compare_blocklets.h"
#include "engine/index/vd_index_mask.h"
#include "engine/pool/vd_vollerand.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The shifted term keeps the pattern from repeating every 256 bytes, as i * 7 alone would. With
// seed 1, byte 0 is 1 and byte 256 is 1 + 1792 + 8, which is 9 after the cast.
std::vector<uint8_t> bytes_of(uint32_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (uint32_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 5));
    return b;
}

// Every line of the error, and the error destroyed.
std::string lines_of(zr_errstack_t *error) {
    // The text is taken before the error is destroyed. Null, meaning no error, is accepted too, so
    // callers can pass on whatever the comparison returned.
    std::string text = zr_test::stack_lines(error);
    if (error != nullptr)
        zr_errstack_destroy(error);
    return text;
}

// Whether the cluster can be had without waiting: nobody left it checked out.
bool free_to_take(korvane_test::component_pool &p, uint32_t number) {
    vd_cluster_t *c = nullptr;
    // With the try flag a cluster in use is not waited for; an error or a null cluster both count
    // as taken. When the probe does get the cluster it checks it in again, so probing leaves
    // nothing held.
    zr_errstack_t *error =
        vd_cluster_view_checkout(p.view(), nullptr, number, VD_CLUSTER_CACHE_TRY, &c);
    if (error != nullptr || c == nullptr) {
        if (error != nullptr)
            zr_errstack_destroy(error);
        return false;
    }
    EXPECT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
    return true;
}

} // namespace

// A blocklet is named by its cluster number and key. The rows run first on undamaged data; the
// damage comes last because it stays in the cached cluster.
TEST(VdCompareBlocklets, ByNameByHashAndByData) {
    korvane_test::TempDir dir{"compare_blocklets"};
    vd_test::log_capture log;
    korvane_test::component_pool p(dir.path());
    p.log = log.log();
    ASSERT_ZR_OK(p.open());
    const std::vector<uint8_t> x = bytes_of(5000, 1), y = bytes_of(7000, 2);
    std::vector<uint8_t> tag(p.tag_width(), 0x11);
    korvane_test::component_pool_stored s;
    ASSERT_ZR_OK(p.store(tag, {x, y}, korvane_test::COMPONENT_POOL_COPY, &s));
    const uint32_t a = s.clusters[0], copy = s.copies[0], ay = s.clusters[1];
    // The copy must exist and lie in another cluster, or the rows comparing a blocklet with its
    // copy would compare one name with itself and prove nothing.
    ASSERT_NE(copy, 0u);
    ASSERT_NE(copy, a);
    const uint64_t kx = vd_index_key_from_hash(p.hash_of(x).data());
    const uint64_t ky = vd_index_key_from_hash(p.hash_of(y).data());
    const uint32_t sgf = vd_vollerand_get_signature_function(p.pool);

    struct row {
        const char *name;
        bool data;
        uint32_t cluster_a;
        uint64_t key_a;
        uint32_t cluster_b;
        uint64_t key_b;
        uint32_t code; // 0: no error
        bool equal;
        // Text the error must contain; null where no error is expected.
        const char *line;
    };
    const uint32_t none = 0x7FFFFFF0; // a cluster the pool never had
    // Equal names give true even for a cluster that does not exist, so they are settled before any
    // lookup. Flipping the key's lowest bit gives a key the cluster lacks, on the second side for
    // the hash row and on the first for the data row, each with its own reference line.
    const row rows[] = {
        {"the same name, never looked at", false, none, 5, none, 5, 0, true, nullptr},
        {"the same name by data", true, none, 5, none, 5, 0, true, nullptr},
        {"a blocklet and its copy by hash", false, a, kx, copy, kx, 0, true, nullptr},
        {"a blocklet and its copy by data", true, a, kx, copy, kx, 0, true, nullptr},
        {"two blocklets by hash", false, a, kx, ay, ky, 0, false, nullptr},
        {"two blocklets by data", true, a, kx, ay, ky, 0, false, nullptr},
        {"a key its cluster lacks, by hash", false, a, kx, copy, kx ^ 1, 6, false,
         "Internal reference #62649B2E."},
        {"a key its cluster lacks, by data", true, a, kx ^ 1, copy, kx, 6, false,
         "Internal reference #3EDE42C1."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Starts as the opposite of what is expected, so the comparison has to write it, also when
        // it returns an error: those rows start at true and must end at false.
        bool equal = !r.equal;
        zr_errstack_t *error = vd_compare_blocklets(sgf, p.view(), log.log(), r.data, r.cluster_a,
                                                    r.key_a, r.cluster_b, r.key_b, &equal);
        EXPECT_EQ(error == nullptr ? 0u : zr_errstack_get_code(error), r.code);
        EXPECT_EQ(equal, r.equal);
        const std::string text = lines_of(error);
        if (r.line != nullptr) {
            EXPECT_NE(text.find(r.line), std::string::npos) << text;
            EXPECT_NE(text.find("BLOB or blocklet data is missing or corrupt."), std::string::npos);
        }
        // Checked after every row, errors included: a failure on one side must not leave the other
        // side's cluster checked out.
        EXPECT_TRUE(free_to_take(p, a));
        EXPECT_TRUE(free_to_take(p, copy));
    }

    // The copy's bytes damaged where the cache holds them: its hash still agrees, but its data
    // cannot be read, and that read's error is the answer, never an empty buffer compared.
    vd_cluster_t *c = nullptr;
    ASSERT_ZR_OK(vd_cluster_view_checkout(p.view(), nullptr, copy, VD_CLUSTER_CACHE_COMPLETE, &c));
    ASSERT_NE(c, nullptr);
    const int64_t at = vd_cluster_find_blocklet_by_key(c, kx);
    ASSERT_GE(at, 0);
    vd_cluster_blocklet_t record{};
    vd_cluster_get_blocklet_record(c, static_cast<uint32_t>(at), &record);
    // Flips one bit in byte 100 of the 5000, directly in the cached body. The stored hash is left
    // alone, which is what separates the two ways of comparing.
    vd_cluster_body_get_buffer(vd_cluster_get_body(c))[record.offset + 100] ^= 0x40;
    // Back in the view before the comparisons, which need to check this cluster out themselves.
    ASSERT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
    // By hash the stored hashes still agree, so the answer is equal without an error; by data the
    // read fails with code 6 and equal is false.
    for (const bool data : {false, true}) {
        SCOPED_TRACE(data ? "damaged, by data" : "damaged, by hash");
        // The damaged copy is tried on both sides, so the failure is met both as the first
        // blocklet and as the second.
        for (const bool damaged_first : {false, true}) {
            bool equal = !data;
            const uint32_t first = damaged_first ? copy : a, second = damaged_first ? a : copy;
            zr_errstack_t *error =
                vd_compare_blocklets(sgf, p.view(), log.log(), data, first, kx, second, kx, &equal);
            EXPECT_EQ(error == nullptr ? 0u : zr_errstack_get_code(error), data ? 6u : 0u);
            EXPECT_EQ(equal, !data);
            // Called for its clean-up alone; the text is not needed here.
            lines_of(error);
            EXPECT_TRUE(free_to_take(p, a));
            EXPECT_TRUE(free_to_take(p, copy));
        }
    }
    ASSERT_ZR_OK(p.close());
}
