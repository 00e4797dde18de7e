// The VNP4 replicate client and its blocklet server between two in-memory pools: the source
// replicates through our client, the target serves with our VNP4 server over the transaction
// pair. A BLOB the target holds crosses as a tag; one it lacks crosses as menus whose missing
// blocklets the target asks for.
#include "engine/blob/vd_blob_tag.h"
#include "engine/session/vd_client.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/vnp/vd_replicate_request.h"
#include "engine/vnp/vd_vnp4_client.h"
#include "engine/vnp/vd_vnp4_server.h"
#include "filters/signature/signature.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/support/vnp_pool/memory_pool.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using korvane_test::memory_blocklet;
using korvane_test::memory_pool;

constexpr uint32_t LENGTH = 64;

// Blocklets of exactly 64 bytes, uncompressed, and a small replication buffer.
void small_settings(vd_settings_t *s) {
    vd_settings_set(s, VD_SETTING_BLOCKLET_PARSER, 0);
    vd_settings_set(s, VD_SETTING_MINIMUM_BLOCKLET_LENGTH, LENGTH);
    vd_settings_set(s, VD_SETTING_MEAN_BLOCKLET_LENGTH, LENGTH);
    vd_settings_set(s, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, LENGTH);
    vd_settings_set(s, VD_SETTING_COMPRESSION_FUNCTION, 0);
    vd_settings_set(s, VD_SETTING_REPLICATE_SOURCE_BUFFER_SIZE, 0x60000 + (64 << 10));
}

// Blocklet k of the list is filled from fills[k].
std::vector<memory_blocklet> blocklets_of(const memory_pool &pool,
                                          const std::vector<uint32_t> &fills) {
    std::vector<memory_blocklet> out;
    sgf_t *h = sgf_create(int32_t(vd_settings_get_signature_function(pool.settings)));
    for (uint32_t f : fills) {
        memory_blocklet m;
        for (uint32_t i = 0; i < LENGTH; i++)
            m.bytes.push_back(uint8_t(f * 131 + i * 7 + (f >> 8)));
        uint8_t digest[32];
        sgf_hash_buffer(h, m.bytes.data(), LENGTH, digest);
        vd_parsed_blocklet_initialise_valid(&m.record, nullptr, LENGTH, 0, LENGTH, LENGTH, 0, 0, 0,
                                            digest, sgf_width(h));
        out.push_back(m);
    }
    sgf_destroy(h);
    return out;
}

std::vector<uint32_t> range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t i = from; i < to; i++)
        v.push_back(i);
    return v;
}

// The BLOB filed in the pool under the hash of its blocklets' hashes.
std::string put(memory_pool &pool, const std::vector<uint32_t> &fills, uint32_t flags = 0) {
    const auto list = blocklets_of(pool, fills);
    sgf_t *h = sgf_create(int32_t(vd_settings_get_signature_function(pool.settings)));
    for (const auto &b : list)
        sgf_add(h, vd_blocklet_hash_get_bytes(&b.record.hash), b.record.hash.width);
    uint8_t d[64];
    sgf_answer_into(h, d);
    sgf_destroy(h);
    const std::string tag(reinterpret_cast<const char *>(d),
                          vd_settings_get_blob_tag_length(pool.settings));
    pool.put_blob(tag, list, flags);
    return tag;
}

struct outcome {
    uint32_t state = 0;
    std::string error = "ok";
    std::string target_tag;
    int served = -1;
};

std::string text_of(const zr_errstack_t *e) {
    return e == nullptr ? "ok"
                        : std::to_string(zr_errstack_get_code(e)) + " " + zr_test::stack_lines(e);
}

// One replication of the tag from source to target, the target's settings as the client's.
outcome replicate(memory_pool &source, memory_pool &target, const std::string &tag,
                  bool update = false, zr_test::log_capture *log = nullptr,
                  const std::function<void(vd_settings_t *)> &tweak = nullptr) {
    outcome out;
    korvane_test::transact_pair pair;
    EXPECT_TRUE(pair.ok()) << pair.error();
    pair.run_peer([&](transact_t *server) {
        std::vector<uint8_t> name;
        if (korvane_test::read_channel(server, 0, &name))
            out.served = vd_vnp4_server_run_with(target.table(), target.session(), server, nullptr);
    });
    vd_client_t *engine = vd_client_create();
    engine->connected = 1;
    engine->transaction = pair.client();
    vd_settings_copy(target.settings, engine->settings);
    if (tweak)
        tweak(engine->settings);
    vd_replicate_request_t *request = vd_replicate_request_create(
        tag.data(), uint32_t(tag.size()), 0xFFFFFFFF, 0xFFFFFFFF, 0, update ? 1 : 0, 0);
    vd_vnp4_replicate_with(source.table(), source.session(), engine, request, false,
                           log != nullptr ? log->log() : nullptr, nullptr);
    out.state = request->state;
    out.error = text_of(request->error);
    const vd_blob_tag_t *t = vd_replicate_request_get_target_tag(request);
    out.target_tag.assign(reinterpret_cast<const char *>(vd_blob_tag_get_data(t)),
                          vd_blob_tag_get_width(t));
    vd_replicate_request_destroy(request);
    pair.shut_down();
    pair.join_peer();
    engine->connected = 0;
    engine->transaction = nullptr;
    vd_client_destroy(engine);
    return out;
}

struct pools {
    memory_pool source, target;
    pools() {
        small_settings(source.settings);
        small_settings(target.settings);
    }
};

TEST(Vnp4Replicate, ABlobCrossesAsDataOnceThenAsItsTag) {
    pools p;
    // 100 blocklets, 70 of them distinct, in menus of 16 with 3 in flight.
    std::vector<uint32_t> fills = range(0, 70);
    for (uint32_t i = 0; i < 30; i++)
        fills.push_back(i * 2);
    vd_settings_set(p.source.settings, VD_SETTING_VNP4_MENU_COUNT, 16);
    vd_settings_set(p.source.settings, VD_SETTING_VNP4_PENDING_MENU_COUNT, 3);
    const std::string tag = put(p.source, fills);
    std::vector<uint8_t> original;
    ASSERT_TRUE(p.source.blob_bytes(tag, &original));

    outcome first = replicate(p.source, p.target, tag);
    EXPECT_EQ(first.error, "ok");
    EXPECT_EQ(first.state, VNP4_REPLICATE_DONE);
    EXPECT_EQ(first.served, 0);
    EXPECT_EQ(first.target_tag, tag);
    std::vector<uint8_t> copy;
    ASSERT_TRUE(p.target.blob_bytes(tag, &copy));
    EXPECT_EQ(copy, original);
    EXPECT_EQ(p.target.stores, 70u); // each distinct blocklet's data crossed once
    EXPECT_EQ(vd_statistics_get(p.source.statistics, VD_STAT_REPLICATE_BLOCKLETS_SENT), 100);
    EXPECT_EQ(vd_statistics_get(p.source.statistics, VD_STAT_SOURCE_REPLICATE_COUNT), 1);
    EXPECT_EQ(p.source.retrieves_open, 0u);
    EXPECT_TRUE(p.source.jobs.empty());

    // Held by the target: matched by its tag, no menu, one more reference counted.
    const int64_t sent =
        vd_statistics_get(p.source.statistics, VD_STAT_REPLICATE_BLOB_DATA_SENT_SIZE);
    const uint64_t references = p.target.blobs[tag].references;
    outcome second = replicate(p.source, p.target, tag, true);
    EXPECT_EQ(second.error, "ok");
    EXPECT_EQ(second.state, VNP4_REPLICATE_MATCHED);
    EXPECT_EQ(second.target_tag, tag);
    EXPECT_EQ(p.target.stores, 70u);
    EXPECT_EQ(vd_statistics_get(p.source.statistics, VD_STAT_REPLICATE_BLOCKLETS_SENT), 100);
    EXPECT_EQ(p.target.blobs[tag].references, references + 1);
    EXPECT_EQ(vd_statistics_get(p.source.statistics, VD_STAT_REPLICATE_BLOB_DATA_SENT_SIZE),
              sent + int64_t(fills.size() * LENGTH));

    // Another BLOB that shares most blocklets: only the new ones cross.
    std::vector<uint32_t> changed = fills;
    changed[5] = 1000;
    changed[6] = 1001;
    const std::string other = put(p.source, changed);
    outcome third = replicate(p.source, p.target, other);
    EXPECT_EQ(third.error, "ok");
    EXPECT_EQ(p.target.stores, 72u);
    ASSERT_TRUE(p.target.blob_bytes(other, &copy));
    ASSERT_TRUE(p.source.blob_bytes(other, &original));
    EXPECT_EQ(copy, original);
}

TEST(Vnp4Replicate, SequenceTagsAlwaysSendTheData) {
    pools p;
    vd_settings_set(p.source.settings, VD_SETTING_BLOB_TAG, 2);
    vd_settings_set(p.target.settings, VD_SETTING_BLOB_TAG, 2);
    const std::string tag = put(p.source, range(0, 20));
    put(p.target, range(0, 20)); // the target holds the same bytes under the same tag
    outcome o = replicate(p.source, p.target, tag);
    EXPECT_EQ(o.error, "ok");
    EXPECT_EQ(o.state, VNP4_REPLICATE_DONE);
    // The target filed the BLOB under a tag of its own making.
    EXPECT_EQ(o.target_tag, std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16));
    std::vector<uint8_t> a, b;
    ASSERT_TRUE(p.source.blob_bytes(tag, &a));
    ASSERT_TRUE(p.target.blob_bytes(o.target_tag, &b));
    EXPECT_EQ(a, b);
}

TEST(Vnp4Replicate, RequestsAboveAQuarterOfTheJobMemoryAreSplitAndAnsweredInOrder) {
    pools p;
    // Job memory of one 4096-byte frame: at most 16 blocklets of 64 bytes a job.
    vd_settings_set(p.source.settings, VD_SETTING_REPLICATE_SOURCE_BUFFER_SIZE, 0x60000);
    vd_settings_set(p.source.settings, VD_SETTING_VNP4_MENU_COUNT, 40);
    const std::string tag = put(p.source, range(0, 100));
    outcome o = replicate(p.source, p.target, tag);
    EXPECT_EQ(o.error, "ok");
    EXPECT_EQ(p.source.job_sizes, (std::vector<uint32_t>{16, 16, 8, 16, 16, 8, 16, 4}));
    std::vector<uint8_t> a, b;
    ASSERT_TRUE(p.source.blob_bytes(tag, &a));
    ASSERT_TRUE(p.target.blob_bytes(tag, &b));
    EXPECT_EQ(a, b);
}

TEST(Vnp4Replicate, FailuresEndWithTheirCodeAndLeaveNoBlob) {
    struct row {
        const char *name;
        std::function<void(memory_pool &source, vd_settings_t *target_settings)> set_up;
        uint32_t state;
        std::string error; // the start of code and lines
    } rows[] = {
        {"another data format",
         [](memory_pool &, vd_settings_t *t) {
             vd_settings_set(t, VD_SETTING_MEAN_BLOCKLET_LENGTH, 128);
         },
         VNP4_REPLICATE_NOT_STARTED,
         "7 Vollerand feature is not supported. | VNP4 only supports same settings replicate."},
        {"a retrieve job that fails on an incomplete source",
         [](memory_pool &s, vd_settings_t *) {
             s.fail_job_at = 1;
             s.incomplete_lookup = true;
         },
         VNP4_REPLICATE_FAILED, "17 The pool failed this retrieve job."},
        {"a stored list shorter than its count",
         [](memory_pool &s, vd_settings_t *) { s.count_extra = 5; }, VNP4_REPLICATE_FAILED,
         "6 Blob blocklet count off."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        pools p;
        const std::string tag = put(p.source, range(0, 30));
        vd_settings_t *wanted = vd_settings_duplicate(p.target.settings);
        r.set_up(p.source, wanted);
        zr_test::log_capture log;
        outcome o = replicate(p.source, p.target, tag, false, &log,
                              [&](vd_settings_t *s) { vd_settings_copy(wanted, s); });
        vd_settings_destroy(wanted);
        EXPECT_EQ(o.state, r.state);
        EXPECT_EQ(o.error.rfind(r.error, 0), 0u) << o.error;
        EXPECT_TRUE(p.target.blobs.empty());
        EXPECT_EQ(p.target.stores_open, 0u);
        EXPECT_EQ(p.source.retrieves_open, 0u);
    }
}

} // namespace
