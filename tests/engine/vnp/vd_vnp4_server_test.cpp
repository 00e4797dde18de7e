// The VNP4 server on the in-memory pool, driven by our store client over the transaction pair:
// stores of a stream with repeats, a second identical store, a changed region, and a blocklet
// the pool loses between its match and its store by reference.
#include "engine/vnp/vd_vnp4_server.h"

#include "engine/session/vd_client.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/vnp/vd_vnp4_client.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/support/vnp_pool/memory_pool.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string outcome(zr_errstack_t *e) {
    if (e == nullptr)
        return "ok";
    std::string s = std::to_string(zr_errstack_get_code(e)) + " " + zr_test::stack_lines(e);
    zr_errstack_destroy(e);
    return s;
}

// Blocklets of exactly 64 bytes keep the counts plain.
void fixed_blocklets(vd_settings_t *s) {
    vd_settings_set(s, VD_SETTING_BLOCKLET_PARSER, 0);
    vd_settings_set(s, VD_SETTING_MINIMUM_BLOCKLET_LENGTH, 64);
    vd_settings_set(s, VD_SETTING_MEAN_BLOCKLET_LENGTH, 64);
    vd_settings_set(s, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, 64);
    vd_settings_set(s, VD_SETTING_COMPRESSION_FUNCTION, 0);
}

// n blocklets' worth of bytes whose blocklet k is pattern[k]'s fill.
std::vector<uint8_t> stream_of(const std::vector<uint32_t> &pattern) {
    std::vector<uint8_t> v;
    for (uint32_t p : pattern)
        for (uint32_t i = 0; i < 64; i++)
            v.push_back(uint8_t(p * 131 + i * 7 + (p >> 8)));
    return v;
}

struct stored {
    std::string client = "not run", finish = "not run";
    int served = -1;
    std::vector<uint8_t> tag = std::vector<uint8_t>(16, 0);
    uint64_t stores_before = 0;
};

// One store of the bytes through our client and the server on the pool.
stored store(korvane_test::memory_pool &pool, const std::vector<uint8_t> &data,
             zr_test::log_capture *log = nullptr) {
    stored out;
    korvane_test::transact_pair pair;
    EXPECT_TRUE(pair.ok()) << pair.error();
    pair.run_peer([&](transact_t *server) {
        std::vector<uint8_t> name;
        korvane_test::read_channel(server, 0, &name);
        out.served = vd_vnp4_server_run_with(pool.table(), pool.session(), server,
                                             log != nullptr ? log->log() : nullptr);
    });
    vd_client_t *engine = vd_client_create();
    engine->connected = 1;
    engine->transaction = pair.client();
    vd_settings_copy(pool.settings, engine->settings);
    vd_vnp4_client_t *client = nullptr;
    zr_errstack_t *e = vd_vnp4_client_create(engine, 1, false, false, false, 0, nullptr, nullptr,
                                             1 << 16, &client);
    if (e == nullptr)
        e = vd_vnp4_client_store(client, data.data(), data.size(), false, true);
    out.client = outcome(e);
    if (client != nullptr) {
        if (vd_vnp4_client_has_ended(client))
            vd_vnp4_client_get_tag(client, out.tag.data());
        else
            out.finish = outcome(vd_vnp4_client_cancel(client));
        vd_vnp4_client_destroy(client);
    }
    pair.shut_down();
    pair.join_peer();
    engine->connected = 0;
    engine->transaction = nullptr;
    vd_client_destroy(engine);
    return out;
}

std::string key(const std::vector<uint8_t> &tag) {
    return std::string(tag.begin(), tag.end());
}

TEST(Vnp4Server, StoresSendOnlyTheBlockletsThePoolLacks) {
    korvane_test::memory_pool pool;
    fixed_blocklets(pool.settings);
    // 40 blocklets, 25 of them distinct.
    std::vector<uint32_t> pattern;
    for (uint32_t i = 0; i < 40; i++)
        pattern.push_back(i < 25 ? i : i - 20);
    const std::vector<uint8_t> data = stream_of(pattern);
    stored first = store(pool, data);
    ASSERT_EQ(first.client, "ok");
    EXPECT_EQ(first.served, 0);
    EXPECT_EQ(pool.stores, 25u); // one blocklet with data per distinct blocklet
    std::vector<uint8_t> copy;
    ASSERT_TRUE(pool.blob_bytes(key(first.tag), &copy));
    EXPECT_EQ(copy, data);

    // The same again: no data crosses, the same tag.
    stored second = store(pool, data);
    ASSERT_EQ(second.client, "ok");
    EXPECT_EQ(pool.stores, 25u);
    EXPECT_EQ(second.tag, first.tag);

    // A changed region: only its blocklets.
    std::vector<uint32_t> changed = pattern;
    changed[10] = 1000;
    changed[11] = 1001;
    const std::vector<uint8_t> other = stream_of(changed);
    stored third = store(pool, other);
    ASSERT_EQ(third.client, "ok");
    EXPECT_EQ(pool.stores, 27u);
    ASSERT_TRUE(pool.blob_bytes(key(third.tag), &copy));
    EXPECT_EQ(copy, other);
    EXPECT_EQ(pool.stores_open, 0u);
    EXPECT_EQ(pool.clusters_out, 0u);
}

TEST(Vnp4Server, ABlockletLostBetweenMatchAndStoreIsAskedForAgain) {
    korvane_test::memory_pool pool;
    fixed_blocklets(pool.settings);
    std::vector<uint32_t> pattern;
    for (uint32_t i = 0; i < 30; i++)
        pattern.push_back(i);
    const std::vector<uint8_t> data = stream_of(pattern);
    stored first = store(pool, data);
    ASSERT_EQ(first.client, "ok");
    // The pool loses blocklet 12 once it has said it holds it.
    vd_parsed_blocklet_t lost{};
    for (const auto &[k, b] : pool.blocklets)
        if (b.bytes == std::vector<uint8_t>(data.begin() + 12 * 64, data.begin() + 13 * 64))
            lost = b.record;
    pool.lose_before_by_hash.insert(korvane_test::memory_pool::key(&lost));
    zr_test::log_capture log;
    stored second = store(pool, data, &log);
    ASSERT_EQ(second.client, "ok");
    EXPECT_EQ(second.tag, first.tag);
    std::vector<uint8_t> copy;
    ASSERT_TRUE(pool.blob_bytes(key(second.tag), &copy));
    EXPECT_EQ(copy, data);
    EXPECT_EQ(vd_statistics_get(pool.statistics, VD_STAT_REPLICATION_RESENDS), 1);
    bool retried = false;
    for (const std::string &l : log.at(ZR_LOG_INFORMATION))
        retried = retried || l == "Replicating by hash failed. Requesting data. Retrying.";
    EXPECT_TRUE(retried);
}

} // namespace
