// The VNP protocols' stores and replications run the same cases on the in-memory pool and on a
// small local pool on disk: our VNP4 store client against our VNP4 server, a blocklet lost
// between its match and its store by reference, replication between two pools, and the StoreVNP
// store with its presence short-cut. The server's part runs on the pair's peer thread and the
// local pool reads through its retrieve queue's threads.
#include "engine/blob/vd_blob_tag.h"
#include "engine/session/vd_client.h"
#include "engine/session/vd_trans_store_vnp.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/vnp/vd_replicate_request.h"
#include "engine/vnp/vd_vnp3.h"
#include "engine/vnp/vd_vnp4_client.h"
#include "engine/vnp/vd_vnp4_server.h"
#include "filters/signature/signature.h"
#include "tests/engine/vnp/vnp_pool_runs.h"
#include "tests/engine/vnp/vnp_test_pools.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using korvane_test::make_vnp_test_pool;
using korvane_test::vnp4_replicate;
using korvane_test::vnp4_store;
using korvane_test::vnp_pool_kind;
using korvane_test::vnp_test_pool;

// Each test puts byte streams into a pool through a store client and compares what the client, the
// server and the pool report, then reads the BLOB back and compares its bytes. The client and the
// server share a pair of connections, and the result is looked at after the server has ended and
// the pool has committed. The pool's counters run on through a test, so the stores depend on their
// order and later counts build on earlier ones. Errors are turned into text and compared with
// "ok", which makes a failed case show its reason.
std::string outcome(zr_errstack_t *e) {
    return korvane_test::vnp_outcome(e);
}

// The settings, the streams and record_of all use this one length. Blocklet k therefore starts at
// byte k * 64, and a stream of n fills is n blocklets with no short one at the end.
constexpr uint32_t LENGTH = 64;

// Blocklets of exactly 64 bytes keep the counts plain.
void fixed_blocklets(vd_settings_t *s) {
    vd_settings_set(s, VD_SETTING_BLOCKLET_PARSER, 0);
    vd_settings_set(s, VD_SETTING_MINIMUM_BLOCKLET_LENGTH, LENGTH);
    vd_settings_set(s, VD_SETTING_MEAN_BLOCKLET_LENGTH, LENGTH);
    vd_settings_set(s, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, LENGTH);
    vd_settings_set(s, VD_SETTING_COMPRESSION_FUNCTION, 0);
    // A filter minimum above 64 would be longer than every blocklet made here, so it is brought
    // down to 64. A smaller minimum is left as it is.
    if (vd_settings_get(s, VD_SETTING_MINIMUM_FILTER_BLOCKLET_LENGTH) > LENGTH)
        vd_settings_set(s, VD_SETTING_MINIMUM_FILTER_BLOCKLET_LENGTH, LENGTH);
}

// Blocklet k of the stream is fills[k]'s bytes.
std::vector<uint8_t> stream_of(const std::vector<uint32_t> &fills) {
    // The first byte of a blocklet fixes the other 63, so two fills give the same blocklet when f
    // * 131 + (f >> 8) agrees modulo 256. Fills 0 to 255 all differ, while fill 1000 starts with
    // 187, just as fill 105 does. A test that counts distinct blocklets must pick its fills with
    // this in mind.
    std::vector<uint8_t> v;
    for (uint32_t f : fills)
        for (uint32_t i = 0; i < LENGTH; i++)
            v.push_back(uint8_t(f * 131 + i * 7 + (f >> 8)));
    return v;
}

// The seed alone decides the bytes, since std::mt19937 gives the same sequence on every platform.
// Each byte is the low eight bits of one draw.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> out(n);
    for (auto &b : out)
        b = uint8_t(g());
    return out;
}

// The part may stand anywhere in a line, so a test can look for the fixed words of a message and
// leave out the tag that follows them.
bool contains(const std::vector<std::string> &lines, const std::string &part) {
    for (const std::string &l : lines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

// The parsed record of blocklet k of a stream of 64-byte blocklets.
vd_parsed_blocklet_t record_of(vnp_test_pool &pool, const std::vector<uint8_t> &data, size_t k) {
    // The signature function comes from the pool's own settings. With another function the digest
    // would name a blocklet the pool does not know, and losing or damaging it would have no
    // effect.
    sgf_t *h = sgf_create(int32_t(vd_settings_get_signature_function(pool.settings())));
    uint8_t digest[32];
    // The data must reach at least to byte (k + 1) * 64, which is not checked here. Blocklet 12 is
    // bytes 768 to 831.
    sgf_hash_buffer(h, data.data() + k * LENGTH, LENGTH, digest);
    vd_parsed_blocklet_t b{};
    // The record carries the digest and the lengths but a null data pointer: it names a blocklet
    // for the pool to find and brings no bytes of its own.
    vd_parsed_blocklet_initialise_valid(&b, nullptr, LENGTH, 0, LENGTH, LENGTH, 0, 0, 0, digest,
                                        sgf_width(h));
    sgf_destroy(h);
    return b;
}

class VnpPools : public ::testing::TestWithParam<vnp_pool_kind> {
protected:
    // Builds a pool of the kind the test runs with and hands it over, or returns null when its
    // set-up failed. The tweak may be empty, as in the StoreVNP test, and the pool then keeps its
    // usual settings.
    std::unique_ptr<vnp_test_pool> make(const std::function<void(vd_settings_t *)> &tweak) {
        auto p = make_vnp_test_pool(GetParam(), tweak);
        auto *local = dynamic_cast<korvane_test::vnp_local_test_pool *>(p.get());
        // The set-up error is asked of the local pool alone; for another kind the cast gives null.
        // ADD_FAILURE records the failure without ending the test, so each caller has to assert
        // that the pool is not null before it uses it.
        if (local != nullptr && local->error() != nullptr) {
            ADD_FAILURE() << zr_test::stack_lines(local->error());
            return nullptr;
        }
        return p;
    }
};

TEST_P(VnpPools, Vnp4StoresSendOnlyTheBlockletsThePoolLacks) {
    auto pool = make(fixed_blocklets);
    ASSERT_NE(pool, nullptr);
    // 40 blocklets, 25 of them distinct.
    std::vector<uint32_t> fills;
    // Positions 25 to 39 repeat fills 5 to 19, which makes 15 repeats inside a single stream. They
    // must not be stored as data a second time.
    for (uint32_t i = 0; i < 40; i++)
        fills.push_back(i < 25 ? i : i - 20);
    const std::vector<uint8_t> data = stream_of(fills);
    auto first = vnp4_store(*pool, data, pool->log());
    ASSERT_EQ(first.client, "ok");
    EXPECT_EQ(first.commit, "ok");
    EXPECT_EQ(first.served, 0);
    EXPECT_EQ(pool->data_stores(), 25u); // one blocklet with data per distinct blocklet
    std::vector<uint8_t> copy;
    ASSERT_TRUE(pool->blob_bytes(first.tag, &copy));
    EXPECT_EQ(copy, data);
    EXPECT_EQ(outcome(pool->verify(first.tag)), "ok");

    // The same again: no data crosses, the same tag, one more reference.
    const uint64_t references = pool->references(first.tag);
    auto second = vnp4_store(*pool, data, pool->log());
    ASSERT_EQ(second.client, "ok");
    EXPECT_EQ(second.commit, "ok");
    // The counter covers the pool's whole life, so staying at 25 means the second store added
    // nothing.
    EXPECT_EQ(pool->data_stores(), 25u);
    EXPECT_EQ(second.tag, first.tag);
    EXPECT_EQ(pool->references(first.tag), references + 1);

    // A changed region: only its blocklets.
    std::vector<uint32_t> changed = fills;
    // Fills 10 and 11 also stand at positions 30 and 31, which are not changed. The stream loses
    // no old blocklet and gains two new ones, so the count goes from 25 to 27.
    changed[10] = 1000;
    changed[11] = 1001;
    const std::vector<uint8_t> other = stream_of(changed);
    auto third = vnp4_store(*pool, other, pool->log());
    ASSERT_EQ(third.client, "ok");
    EXPECT_EQ(third.commit, "ok");
    EXPECT_EQ(pool->data_stores(), 27u);
    ASSERT_TRUE(pool->blob_bytes(third.tag, &copy));
    EXPECT_EQ(copy, other);
    EXPECT_EQ(outcome(pool->verify(third.tag)), "ok");
    EXPECT_EQ(pool->blob_count(), 2u); // the second store counted a reference, no BLOB
}

TEST_P(VnpPools, Vnp4ACancelMidStreamLeavesNoFinishedBlob) {
    auto pool = make(fixed_blocklets);
    ASSERT_NE(pool, nullptr);
    std::vector<uint32_t> fills;
    for (uint32_t i = 0; i < 3000; i++)
        fills.push_back(i);
    // The last argument makes the client cancel where the other stores finish. The 3000 blocklets
    // are 192000 bytes, so a good deal of the stream has been written when the cancel comes.
    auto cut = vnp4_store(*pool, stream_of(fills), pool->log(), false);
    EXPECT_EQ(cut.client, "ok");
    EXPECT_EQ(cut.finish, "ok"); // the cancel exchange went through
    EXPECT_EQ(cut.served, 0);
    EXPECT_EQ(cut.commit, "ok");
    // The commit succeeded, so the count shows that a cancelled stream leaves no BLOB even once
    // the pool's work is made lasting.
    EXPECT_EQ(pool->blob_count(), 0u);
}

TEST_P(VnpPools, Vnp4ABlockletLostBetweenMatchAndStoreIsAskedForAgain) {
    auto pool = make(fixed_blocklets);
    ASSERT_NE(pool, nullptr);
    std::vector<uint32_t> fills;
    for (uint32_t i = 0; i < 30; i++)
        fills.push_back(i);
    const std::vector<uint8_t> data = stream_of(fills);
    auto first = vnp4_store(*pool, data, pool->log());
    ASSERT_EQ(first.client, "ok");
    EXPECT_EQ(first.commit, "ok");
    // The pool loses blocklet 12 once it has said it holds it.
    pool->lose_once(record_of(*pool, data, 12));
    // Taken before the second store, since the test checks the growth of the counter and not its
    // absolute value.
    const int64_t resends = vd_statistics_get(pool->statistics(), VD_STAT_REPLICATION_RESENDS);
    // The second store gets a log of its own, so the message looked for below can't come from the
    // first one.
    zr_test::log_capture log;
    auto second = vnp4_store(*pool, data, log.log());
    ASSERT_EQ(second.client, "ok");
    EXPECT_EQ(second.commit, "ok");
    EXPECT_EQ(second.tag, first.tag);
    std::vector<uint8_t> copy;
    ASSERT_TRUE(pool->blob_bytes(second.tag, &copy));
    EXPECT_EQ(copy, data);
    EXPECT_EQ(outcome(pool->verify(second.tag)), "ok");
    // Exactly one more resend: the 29 blocklets still held went by reference, and the lost one was
    // asked for a single time.
    EXPECT_EQ(vd_statistics_get(pool->statistics(), VD_STAT_REPLICATION_RESENDS), resends + 1);
    EXPECT_TRUE(contains(log.at(ZR_LOG_INFORMATION),
                         "Replicating by hash failed. Requesting data. Retrying."));
}

TEST_P(VnpPools, Vnp4ACorruptCopyIsReplacedByTheDataSent) {
    auto pool = make(fixed_blocklets);
    ASSERT_NE(pool, nullptr);
    std::vector<uint32_t> fills;
    for (uint32_t i = 0; i < 30; i++)
        fills.push_back(i);
    const std::vector<uint8_t> data = stream_of(fills);
    auto first = vnp4_store(*pool, data, pool->log());
    ASSERT_EQ(first.client, "ok");
    const vd_parsed_blocklet_t damaged = record_of(*pool, data, 7);
    pool->set_corrupt(damaged);
    // Without this check a mark that did not take would leave a sound copy, and the test would not
    // exercise the replacement at all.
    ASSERT_TRUE(pool->is_corrupt(damaged));

    // The matcher finds the copy corrupt, the client sends its data, and the pool's copy is
    // sound again under both BLOBs.
    auto second = vnp4_store(*pool, data, pool->log());
    ASSERT_EQ(second.client, "ok");
    EXPECT_EQ(second.commit, "ok");
    EXPECT_EQ(second.tag, first.tag);
    EXPECT_EQ(pool->replacements(), 1u);
    // The first store brought 30 blocklets with data. The replacement is counted apart from them,
    // in replacements(), so this number must not move.
    EXPECT_EQ(pool->data_stores(), 30u); // nothing else crossed
    EXPECT_FALSE(pool->is_corrupt(damaged));
    std::vector<uint8_t> copy;
    ASSERT_TRUE(pool->blob_bytes(second.tag, &copy));
    EXPECT_EQ(copy, data);
    EXPECT_EQ(outcome(pool->verify(second.tag)), "ok");
}

void replication_settings(vd_settings_t *s) {
    fixed_blocklets(s);
    // Small menus make the replication run through its limit: 100 blocklets fill six menus of 16
    // and one of 4. That is seven menus with at most three unanswered, so the sender has to take
    // replies before it can go on.
    vd_settings_set(s, VD_SETTING_VNP4_MENU_COUNT, 16);
    vd_settings_set(s, VD_SETTING_VNP4_PENDING_MENU_COUNT, 3);
}

TEST_P(VnpPools, Vnp4ReplicationSendsABlobAsDataOnceThenAsItsTag) {
    auto source = make(replication_settings);
    auto target = make(replication_settings);
    ASSERT_TRUE(source != nullptr && target != nullptr);
    // 100 blocklets, 70 of them distinct, in menus of 16 with 3 in flight.
    std::vector<uint32_t> fills;
    for (uint32_t i = 0; i < 70; i++)
        fills.push_back(i);
    // The 30 repeats are the even fills 0 to 58, each already in the first 70. They fall into
    // later menus than their first copies, so the match has to work across menus as well.
    for (uint32_t i = 0; i < 30; i++)
        fills.push_back(i * 2);
    const std::vector<uint8_t> data = stream_of(fills);
    auto put = vnp4_store(*source, data, source->log());
    ASSERT_EQ(put.client, "ok");
    EXPECT_EQ(put.commit, "ok");

    auto first = vnp4_replicate(*source, *target, put.tag, false);
    EXPECT_EQ(first.error, "ok");
    EXPECT_EQ(first.state, VNP4_REPLICATE_DONE);
    EXPECT_EQ(first.served, 0);
    EXPECT_EQ(first.target_tag, put.tag);
    EXPECT_EQ(target->data_stores(), 70u); // each distinct blocklet's data crossed once
    std::vector<uint8_t> copy;
    ASSERT_TRUE(target->blob_bytes(put.tag, &copy));
    EXPECT_EQ(copy, data);
    // The source counts the blocklets of the BLOB, repeats included, which gives 100. The target's
    // count of 70 above is of blocklets that arrived with data.
    EXPECT_EQ(vd_statistics_get(source->statistics(), VD_STAT_REPLICATE_BLOCKLETS_SENT), 100);
    EXPECT_TRUE(contains(target->logged(ZR_LOG_INFORMATION), "Replicated new BLOB "));

    // Held by the target: matched by its tag, no blocklet, one more reference counted.
    const uint64_t references = target->references(put.tag);
    // The counters of both pools must stand still in this run, at 70 and 100, while the reference
    // count goes up by one.
    auto second = vnp4_replicate(*source, *target, put.tag, true);
    EXPECT_EQ(second.error, "ok");
    EXPECT_EQ(second.state, VNP4_REPLICATE_MATCHED);
    EXPECT_EQ(second.target_tag, put.tag);
    EXPECT_EQ(target->data_stores(), 70u);
    EXPECT_EQ(vd_statistics_get(source->statistics(), VD_STAT_REPLICATE_BLOCKLETS_SENT), 100);
    EXPECT_EQ(target->references(put.tag), references + 1);
    EXPECT_TRUE(contains(target->logged(ZR_LOG_INFORMATION), "Replicated matching BLOB "));

    // Another BLOB that shares most blocklets: only the new ones cross.
    std::vector<uint32_t> changed = fills;
    // Two fills the target has never held replace two it has, so its count goes from 70 to 72.
    changed[5] = 1000;
    changed[6] = 1001;
    const std::vector<uint8_t> other = stream_of(changed);
    auto put_other = vnp4_store(*source, other, source->log());
    ASSERT_EQ(put_other.client, "ok");
    EXPECT_EQ(put_other.commit, "ok");
    auto third = vnp4_replicate(*source, *target, put_other.tag, false);
    EXPECT_EQ(third.error, "ok");
    EXPECT_EQ(target->data_stores(), 72u);
    ASSERT_TRUE(target->blob_bytes(put_other.tag, &copy));
    EXPECT_EQ(copy, other);

    // Both BLOBs are verified in both pools at the end, since they share blocklets and a later
    // store or replication must not have harmed the earlier BLOB.
    for (const std::string &tag : {put.tag, put_other.tag}) {
        EXPECT_EQ(outcome(source->verify(tag)), "ok");
        EXPECT_EQ(outcome(target->verify(tag)), "ok");
    }
}

// A tag is binary, so the string is built from its range and keeps zero bytes that a C string
// would end at.
std::string key(const std::vector<uint8_t> &tag) {
    return std::string(tag.begin(), tag.end());
}

// A store stream's bytes into the pool through StoreVNP; the tag the server sent back.
std::string storevnp_store(vnp_test_pool &into, const std::vector<uint8_t> &data,
                           std::vector<uint8_t> *tag) {
    korvane_test::transact_pair pair;
    EXPECT_TRUE(pair.ok()) << pair.error();
    // Starts at a value the test does not accept, so a server that never ran fails the check as
    // well. The peer thread writes it, and it may be read only after the join.
    int served = -1;
    pair.run_peer([&](transact_t *server) {
        std::vector<uint8_t> name;
        // The name the client sends first on channel 0 has to be read off before the server
        // function takes over the connection.
        korvane_test::read_channel(server, 0, &name);
        served = vd_trans_store_vnp_server_with(into.table(), server, into.log(), into.session(), 0,
                                                VD_VNP_VERSION_3, nullptr);
    });
    const vd_trans_store_vnp_parameters_t params{VD_VNP_VERSION_3, 0, 1};
    vd_trans_store_vnp_t *s = nullptr;
    zr_errstack_t *e = vd_trans_store_vnp_create(&params, pair.client(), into.settings(), nullptr,
                                                 0, nullptr, nullptr, &s);
    if (e == nullptr)
        e = vd_trans_store_vnp_client_open(s, 0, nullptr, 0, 0, false, true, false, nullptr,
                                           nullptr);
    // The data goes in pieces of at most 65536 bytes, and the first error ends the loop. The
    // 204805 bytes of the test below make three full pieces and a last one of 8197.
    for (size_t at = 0; e == nullptr && at < data.size(); at += 65536)
        e = vd_trans_store_vnp_write(s, data.data() + at,
                                     uint32_t(std::min<size_t>(65536, data.size() - at)));
    // Finish writes the tag through a bare pointer, so the vector must have its full width
    // beforehand. After an error it keeps its zeros.
    tag->assign(vd_settings_get_blob_tag_length(into.settings()), 0);
    if (e == nullptr)
        e = vd_trans_store_vnp_finish(s, tag->data());
    vd_trans_store_vnp_destroy(s);
    // The join comes before the look at served and before the commit, so the server has done all
    // its work on the pool by then.
    EXPECT_FALSE(pair.join_peer());
    EXPECT_EQ(served, 0);
    EXPECT_EQ(outcome(into.commit()), "ok");
    return outcome(e);
}

// A StoreVNP replication of the source's BLOB to the target; the target's tag.
std::string storevnp_replicate(vnp_test_pool &source, vnp_test_pool &target,
                               const std::vector<uint8_t> &tag, zr_test::log_capture *target_log,
                               std::vector<uint8_t> *out_tag) {
    korvane_test::transact_pair pair;
    EXPECT_TRUE(pair.ok()) << pair.error();
    int served = -1;
    pair.run_peer([&](transact_t *server) {
        std::vector<uint8_t> name;
        korvane_test::read_channel(server, 0, &name);
        // The server works on the target's table and session but writes to the log the caller
        // passed, so a test can look at the lines of one replication alone.
        served = vd_trans_store_vnp_server_with(target.table(), server, target_log->log(),
                                                target.session(), 0, VD_VNP_VERSION_3, nullptr);
    });
    const vd_trans_store_vnp_parameters_t params{VD_VNP_VERSION_3, 0, 1};
    out_tag->assign(tag.size(), 0);
    // The source's table and session supply the BLOB, while the settings are the target's. That is
    // how the replication can tell whether the source's blocklets suit the target or have to be
    // cut again.
    zr_errstack_t *e = vd_trans_store_vnp_replicate_over(
        source.table(), &params, source.log(), source.session(), pair.client(), target.settings(),
        0, false, false, 0, tag.data(), out_tag->data(), nullptr);
    EXPECT_FALSE(pair.join_peer());
    EXPECT_EQ(served, 0);
    EXPECT_EQ(outcome(target.commit()), "ok");
    return outcome(e);
}

TEST_P(VnpPools, StoreVnpStoresWholeAndAHeldBlobTakesThePresenceShortCut) {
    auto source = make(nullptr);
    auto target = make(nullptr);
    ASSERT_TRUE(source != nullptr && target != nullptr);
    const std::vector<uint8_t> data = random_bytes(200 * 1024 + 5, 9);
    std::vector<uint8_t> tag;
    ASSERT_EQ(storevnp_store(*source, data, &tag), "ok");
    std::vector<uint8_t> copy;
    ASSERT_TRUE(source->blob_bytes(key(tag), &copy));
    EXPECT_EQ(copy, data);
    EXPECT_EQ(outcome(source->verify(key(tag))), "ok");

    // Not held by the target: every blocklet crosses, the copy is whole.
    zr_test::log_capture log;
    std::vector<uint8_t> out;
    ASSERT_EQ(storevnp_replicate(*source, *target, tag, &log, &out), "ok");
    EXPECT_TRUE(contains(log.at(ZR_LOG_INFORMATION), "Replicated new BLOB "));
    ASSERT_TRUE(target->blob_bytes(key(out), &copy));
    EXPECT_EQ(copy, data);
    EXPECT_EQ(outcome(target->verify(key(out))), "ok");
    // The blocklets are cut with the pool's usual settings here, so their number is remembered for
    // the comparison below and not written as a constant.
    const uint32_t stores = target->data_stores();

    // Held: "Yes" and the tag at once, no blocklet, one more reference.
    const uint64_t references = target->references(key(out));
    // The capture is used again, so it is emptied first; each message checked then belongs to the
    // replication just made.
    log.clear();
    std::vector<uint8_t> again;
    ASSERT_EQ(storevnp_replicate(*source, *target, tag, &log, &again), "ok");
    EXPECT_EQ(again, tag);
    EXPECT_TRUE(contains(log.at(ZR_LOG_INFORMATION), "Replicated matching BLOB "));
    EXPECT_EQ(target->data_stores(), stores);
    EXPECT_EQ(target->references(key(out)), references + 1);

    // A target that cuts blocklets otherwise: the source's bytes read back and cut again, all
    // of them sent.
    auto other = make([](vd_settings_t *s) {
        // Half the minimum length is enough to make the target's cutting differ from the source's.
        vd_settings_set(s, VD_SETTING_MINIMUM_BLOCKLET_LENGTH,
                        vd_settings_get(s, VD_SETTING_MINIMUM_BLOCKLET_LENGTH) / 2);
    });
    ASSERT_NE(other, nullptr);
    log.clear();
    std::vector<uint8_t> cut;
    ASSERT_EQ(storevnp_replicate(*source, *other, tag, &log, &cut), "ok");
    EXPECT_TRUE(contains(log.at(ZR_LOG_INFORMATION), "Replicated new BLOB "));
    EXPECT_GT(other->data_stores(), 0u);
    // The BLOB is looked up by the tag this target gave. That tag is not compared with the
    // source's, because the two pools cut the same bytes differently.
    ASSERT_TRUE(other->blob_bytes(key(cut), &copy));
    EXPECT_EQ(copy, data);
    EXPECT_EQ(outcome(other->verify(key(cut))), "ok");
}

// Every TEST_P above runs once for each kind of pool. The kind's name ends the test's name, so it
// must be unique and hold only characters that GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(Pools, VnpPools,
                         ::testing::Values(vnp_pool_kind::memory, vnp_pool_kind::local),
                         [](const ::testing::TestParamInfo<vnp_pool_kind> &i) {
                             return std::string(korvane_test::vnp_pool_kind_name(i.param));
                         });

} // namespace
