// StoreVNP: the client against a scripted server (its refusals and the faults of a server's
// answers), and client and server together over the pair on in-memory pools (a store, the
// presence short-cut by tag, a replication, and targets that must get every blocklet).
#include "engine/session/vd_trans_store_vnp.h"

#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_replicate.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/vnp/vd_vnp3.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/support/vnp_pool/memory_pool.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The seed fixes the bytes: std::mt19937 yields the same sequence on each platform, so a failing
// run can be repeated. Each byte is the low 8 bits of one draw.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

// Destroys the stack it is given, so the caller must not use it again. NULL gives "ok"; otherwise
// the code is followed by the stack's lines, as in "6 Lost. | Failed to replicate.".
std::string text(zr_errstack_t *e) {
    if (e == nullptr)
        return "ok";
    std::string s = std::to_string(zr_errstack_get_code(e)) + " " + zr_test::stack_lines(e);
    zr_errstack_destroy(e);
    return s;
}

// Matches a part of a line, so that tests can name the fixed words and leave out tags and peer
// names.
bool contains(const std::vector<std::string> &lines, const std::string &part) {
    for (const std::string &l : lines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

// The version is checked at creation, before anything goes over the connection, which is why no
// peer is started. The out pointer has to stay NULL, so there is nothing to destroy.
TEST(VdTransStoreVnp, VersionsOtherThanVnp3AreRefused) {
    korvane_test::transact_pair pair;
    ASSERT_TRUE(pair.ok()) << pair.error();
    vd_settings_t *settings = vd_settings_create();
    for (uint32_t version : {VD_VNP_VERSION_4, VD_VNP_VERSION_NONE}) {
        const vd_trans_store_vnp_parameters_t p{version, 0, 1};
        vd_trans_store_vnp_t *s = nullptr;
        EXPECT_EQ(text(vd_trans_store_vnp_create(&p, pair.client(), settings, nullptr, 0, nullptr,
                                                 nullptr, &s)),
                  std::string("7 Replication cannot be performed using the \"") +
                      vd_vnp_version_name(version) + "\" differencing protocol.");
        EXPECT_EQ(s, nullptr);
    }
    vd_settings_destroy(settings);
}

// The client's opening and ending against a server that answers as scripted.
TEST(VdTransStoreVnp, TheClientAgainstAScriptedServer) {
    // The peer branches on answer and the client on with_tag, so a row must set both or neither;
    // otherwise the two ends would follow different exchanges and wait for each other.
    struct row {
        const char *name;
        bool with_tag;
        const char *answer;   // channel 2; NULL: none
        uint32_t stored_size; // bytes on channel 5 after the status
        const char *result;   // of the open, or of the finish when the open succeeds
    } rows[] = {
        {"no tag: None and no channel 10", false, nullptr, 16, "ok"},
        {"an answer other than Yes, No or Error", true, "Maybe", 0,
         "10021 Internal reference #19A9FE41. | The client received an unknown response to "
         "whether the BLOB is present."},
        {"Error: the status carries the server's error", true, "Error", 0,
         "10019 The pool is busy."},
        {"a short channel 5", false, nullptr, 3,
         "10021 Internal reference #81DDD5E5. | Error retrieving BLOB tag."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        korvane_test::transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        std::vector<uint8_t> tag_channel, update_channel, skip_compression;
        bool update_written = false;
        pair.run_peer([&](transact_t *server) {
            // These two channels are read in each row, with or without a tag: the client writes
            // "None" where it has no tag to name.
            korvane_test::read_channel(server, VD_STORE_VNP_TAG, &tag_channel);
            korvane_test::read_channel(server, VD_STORE_VNP_SKIP_COMPRESSION, &skip_compression);
            if (r.answer != nullptr) {
                // A client that names a tag also says whether references are to be updated, and
                // then waits for the word on the presence channel.
                korvane_test::read_channel(server, VD_STORE_VNP_UPDATE_REFERENCES, &update_channel);
                transact_send_text(server, VD_STORE_VNP_PRESENT, r.answer);
                // "Maybe" needs nothing more, as the client must fail on the word itself. "Error"
                // announces a status, and its code and text must become the client's own result.
                if (std::string(r.answer) == "Error") {
                    zr_errstack_t *busy = zr_errstack_create(10019, "The pool is busy.");
                    EXPECT_EQ(vd_trans_send_status(server, busy, 0, 1), nullptr);
                    zr_errstack_destroy(busy);
                }
            } else {
                // The empty BLOB's progress, then the status and the stored tag.
                korvane_test::peer_script s;
                s.u32(VD_STORE_VNP_ROUND, VNP3_PROGRESS).u64(VD_STORE_VNP_ROUND, 0);
                // Without the flush the progress message could stay in the buffer while this side
                // waits for the client's end of transmission.
                s.flush(VD_STORE_VNP_ROUND);
                EXPECT_EQ(text(s.play(server)), "ok");
                // Once the client's end of transmission is here, all it wrote has arrived, so an
                // empty update channel proves that it wrote nothing there.
                transact_wait_eot(server);
                update_written = transact_available(server, VD_STORE_VNP_UPDATE_REFERENCES) != 0;
                EXPECT_EQ(vd_trans_send_status(server, nullptr, 0, 1), nullptr);
                // 16 bytes make a whole tag. The row with 3 bytes reports success in the status
                // and then falls short, so the client must fail on the tag.
                transact_send_bytes(server, VD_STORE_VNP_STORED_TAG,
                                    std::string(r.stored_size, 'T').data(), r.stored_size);
            }
            transact_send_eot(server);
            transact_wait_eot(server);
            transact_complete(server);
        });
        vd_settings_t *settings = vd_settings_create();
        const vd_trans_store_vnp_parameters_t p{VD_VNP_VERSION_3, 0, 1};
        vd_trans_store_vnp_t *s = nullptr;
        ASSERT_ZR_OK(vd_trans_store_vnp_create(&p, pair.client(), settings, settings, 0, nullptr,
                                               nullptr, &s));
        const std::vector<uint8_t> tag(16, 0xAB);
        // Starts as true, so the check below can show that the client sets it to false even when
        // the open fails.
        bool present = true;
        zr_errstack_t *e =
            vd_trans_store_vnp_client_open(s, 0, r.with_tag ? tag.data() : nullptr, 0, 0, true,
                                           true, false, nullptr, r.with_tag ? &present : nullptr);
        uint8_t stored[32] = {};
        if (e == nullptr) {
            // A successful open leaves the transaction running, and the finish closes it. A failed
            // open has closed it already, so the finish is skipped and is_closed must hold on both
            // paths.
            EXPECT_FALSE(vd_trans_store_vnp_is_closed(s));
            e = vd_trans_store_vnp_finish(s, stored);
        }
        const std::string got = text(e);
        EXPECT_EQ(got, r.result);
        EXPECT_TRUE(vd_trans_store_vnp_is_closed(s));
        // The transaction goes before the settings it was created with.
        vd_trans_store_vnp_destroy(s);
        vd_settings_destroy(settings);
        // The channel contents and update_written come from the peer, so they are read after the
        // join.
        EXPECT_FALSE(pair.join_peer());
        EXPECT_EQ(std::string(skip_compression.begin(), skip_compression.end()), "Yes");
        if (r.with_tag) {
            EXPECT_EQ(tag_channel, tag);
            EXPECT_EQ(std::string(update_channel.begin(), update_channel.end()), "Yes");
            EXPECT_FALSE(present);
        } else {
            EXPECT_EQ(std::string(tag_channel.begin(), tag_channel.end()), "None");
            EXPECT_FALSE(update_written);
            if (std::string(r.result) == "ok") {
                // The buffer has room for 32 bytes, but the tag fills the first 16.
                EXPECT_EQ(std::string(reinterpret_cast<char *>(stored), 16), std::string(16, 'T'));
            }
        }
    }
}

// Two in-memory pools, one the client's (the source of replications), one the server's.
struct pools {
    korvane_test::memory_pool source, target;
    // target_log receives the lines of the server half in both store() and replicate(), even when
    // store() fills the source pool. A test that wants the lines of one step has to clear it
    // between steps.
    zr_test::log_capture source_log, target_log;
};

// A store stream's bytes into the target through StoreVNP; the tag the server sent back.
std::string store(pools &p, const std::vector<uint8_t> &data, korvane_test::memory_pool &into,
                  std::vector<uint8_t> *tag) {
    korvane_test::transact_pair pair;
    EXPECT_TRUE(pair.ok()) << pair.error();
    // Starts at -1, so a server that never returned cannot pass for one that returned 0.
    int served = -1;
    pair.run_peer([&](transact_t *server) {
        std::vector<uint8_t> name;
        // The name is taken off channel 0 first; vd_trans_store_vnp_server_with expects to begin
        // after it.
        korvane_test::read_channel(server, 0, &name);
        served = vd_trans_store_vnp_server_with(into.table(), server, p.target_log.log(),
                                                into.session(), 0, VD_VNP_VERSION_3, nullptr);
    });
    const vd_trans_store_vnp_parameters_t params{VD_VNP_VERSION_3, 0, 1};
    vd_trans_store_vnp_t *s = nullptr;
    // The client half gets the settings of the receiving pool, so both ends work from one
    // configuration.
    zr_errstack_t *e = vd_trans_store_vnp_create(&params, pair.client(), into.settings, nullptr, 0,
                                                 nullptr, nullptr, &s);
    // No tag and no place for a presence answer: the server is not asked whether it holds the
    // BLOB, and the data crosses even if it does.
    if (e == nullptr)
        e = vd_trans_store_vnp_client_open(s, 0, nullptr, 0, 0, false, true, false, nullptr,
                                           nullptr);
    // Writes pieces of 64 KiB and stops at the first error. 307277 bytes make four full pieces and
    // one of 45133; empty data makes no write at all.
    for (size_t at = 0; e == nullptr && at < data.size(); at += 65536)
        e = vd_trans_store_vnp_write(s, data.data() + at,
                                     uint32_t(std::min<size_t>(65536, data.size() - at)));
    // finish writes through the raw pointer, so the vector must have its 16 bytes beforehand. They
    // stay zero if an earlier step fails.
    tag->assign(16, 0);
    if (e == nullptr)
        e = vd_trans_store_vnp_finish(s, tag->data());
    // Reached on success and failure alike, and placed before the join so that the client's side
    // is gone when the peer is waited for.
    vd_trans_store_vnp_destroy(s);
    EXPECT_FALSE(pair.join_peer());
    EXPECT_EQ(served, 0);
    return text(e);
}

// A replication of the source's BLOB to the target; the target's tag.
std::string replicate(pools &p, const std::vector<uint8_t> &tag, uint32_t flags,
                      std::vector<uint8_t> *out_tag, zr_observe_t *observe = nullptr) {
    korvane_test::transact_pair pair;
    EXPECT_TRUE(pair.ok()) << pair.error();
    int served = -1;
    pair.run_peer([&](transact_t *server) {
        std::vector<uint8_t> name;
        korvane_test::read_channel(server, 0, &name);
        // The receiving end works on the target pool and the call below reads from the source, so
        // the BLOB travels between two separate pools within one process.
        served = vd_trans_store_vnp_server_with(p.target.table(), server, p.target_log.log(),
                                                p.target.session(), 0, VD_VNP_VERSION_3, nullptr);
    });
    const vd_trans_store_vnp_parameters_t params{VD_VNP_VERSION_3, 0, 1};
    // Sized before its data pointer is handed over, as the tag is written there directly.
    out_tag->assign(16, 0);
    // Besides the source's pool, log and session, the call takes the target's settings. Those are
    // what the replication test changes to make the same tag mean something else.
    zr_errstack_t *e = vd_trans_store_vnp_replicate_over(
        p.source.table(), &params, p.source_log.log(), p.source.session(), pair.client(),
        p.target.settings, 0, false, false, flags, tag.data(), out_tag->data(), observe);
    EXPECT_FALSE(pair.join_peer());
    EXPECT_EQ(served, 0);
    return text(e);
}

// The in-memory pool looks BLOBs up by the raw tag bytes, so this is a plain copy and not a hex
// text.
std::string key(const std::vector<uint8_t> &tag) {
    return std::string(tag.begin(), tag.end());
}

// Stores a stream whose length is no multiple of the write size, then reads the BLOB back under
// the returned tag, so both the data and the tag are checked.
TEST(VdTransStoreVnp, AStoreArrivesWholeAndItsTagComesBack) {
    pools p;
    const std::vector<uint8_t> data = random_bytes(300 * 1024 + 77, 5);
    std::vector<uint8_t> tag;
    ASSERT_EQ(store(p, data, p.target, &tag), "ok");
    std::vector<uint8_t> stored;
    ASSERT_TRUE(p.target.blob_bytes(key(tag), &stored));
    EXPECT_EQ(stored, data);
    ASSERT_EQ(p.target.opened.size(), 1u);
    EXPECT_EQ(p.target.opened[0].skip_filter, 1u);
    // A count back at zero shows that the store was closed and not left behind.
    EXPECT_EQ(p.target.stores_open, 0u);
    EXPECT_EQ(p.target.increments.size(), 0u); // no tag was named: no presence check
    // The receiving pool counts this as a replication into it, although the data came from a plain
    // stream and not from another pool.
    EXPECT_EQ(vd_statistics_get(p.target.statistics, VD_STAT_TARGET_REPLICATE_COUNT), 1);
    EXPECT_TRUE(contains(p.target_log.at(ZR_LOG_INFORMATION), "Replicated new BLOB "));
}

// The source's BLOB, already held by the target or not, and targets that cannot take the
// short-cut.
TEST(VdTransStoreVnp, ReplicationsTakeThePresenceShortCutOnlyWhereTheTagMeansTheSame) {
    // held, update_setting, tag_kind and blocklets describe the target before the replication;
    // line and sent say what must follow. The short-cut needs a held BLOB, the default tag kind
    // and the same blocklet cutting.
    struct row {
        const char *name;
        bool held;               // the target holds the BLOB already
        uint64_t update_setting; // the target's UpdateReplicatedBlobReferenceCounts
        uint32_t flags;
        uint64_t tag_kind;  // the target's BLOBTag (1, the default: hash of hashes)
        uint64_t blocklets; // 1: the target cuts blocklets otherwise
        const char *line;   // the target's replication line
        bool sent;          // the blocklets crossed
    } rows[] = {
        {"held, the setting updates", true, 1, 0, 1, 0, "Replicated matching BLOB ", false},
        {"held, the setting does not update although the source asks", true, 0, 0, 1, 0,
         "Replicated skip reference BLOB ", false},
        {"not held", false, 1, 0, 1, 0, "Replicated new BLOB ", true},
        {"the target uses sequence tags", true, 1, 0, 2, 0, "Replicated new BLOB ", true},
        {"the target's data format differs", true, 1, 0, 1, 1, "Replicated new BLOB ", true},
    };
    const std::vector<uint8_t> data = random_bytes(200 * 1024 + 5, 9);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row changes the target's settings, so it gets pools of its own.
        pools p;
        std::vector<uint8_t> tag;
        // Both stores run under the same default settings, so the target's copy gets the tag that
        // the source has, and overwriting tag changes nothing.
        ASSERT_EQ(store(p, data, p.source, &tag), "ok");
        if (r.held) {
            ASSERT_EQ(store(p, data, p.target, &tag), "ok");
        }
        // Wipes the traces of the preparing stores. They too logged "Replicated new BLOB " into
        // target_log, which would satisfy a row's line without any replication.
        p.target.opened.clear();
        p.target.presence_queries = 0;
        p.target_log.clear();
        // The settings change after the stores, so the held BLOB keeps the tag made under the
        // defaults and just the comparison of the two sides sees a difference.
        vd_settings_set(p.target.settings, VD_SETTING_UPDATE_REPLICATED_BLOB_REFERENCE_COUNTS,
                        r.update_setting);
        vd_settings_set(p.target.settings, VD_SETTING_BLOB_TAG, r.tag_kind);
        // Halving the minimum length lets the target cut the same data at other places. A tag
        // built from the blocklets' hashes then no longer names the same BLOB on both sides, so
        // the short-cut must not be taken.
        if (r.blocklets != 0)
            vd_settings_set(p.target.settings, VD_SETTING_MINIMUM_BLOCKLET_LENGTH,
                            vd_settings_get(p.target.settings, VD_SETTING_MINIMUM_BLOCKLET_LENGTH) /
                                2);
        std::vector<uint8_t> out;
        ASSERT_EQ(replicate(p, tag, r.flags, &out), "ok");
        EXPECT_TRUE(contains(p.target_log.at(ZR_LOG_INFORMATION), r.line))
            << (p.target_log.at(ZR_LOG_INFORMATION).empty()
                    ? "no line"
                    : p.target_log.at(ZR_LOG_INFORMATION).back());
        // The sending side words its line with " to ", the receiving side with " from ".
        EXPECT_TRUE(contains(p.source_log.at(ZR_LOG_INFORMATION), " to "));
        // The target's own setting decides; it says so when the source asked otherwise.
        EXPECT_EQ(contains(p.target_log.at(ZR_LOG_INFORMATION),
                           "The source asked to update reference counts for BLOB "),
                  r.held && r.tag_kind != 2 && r.blocklets == 0 && r.update_setting == 0);

        // The target opens one store when blocklets cross and none when the tag alone settles it.
        EXPECT_EQ(p.target.opened.size(), r.sent ? 1u : 0u);
        if (!r.sent) {
            EXPECT_EQ(out, tag);
            EXPECT_EQ(p.target.presence_queries, 0u); // no VNP3 message crossed
            ASSERT_EQ(p.target.increments.size(), 1u);
            // The amount added equals the setting: 1 counts one more reference, while 0 finds the
            // BLOB and leaves its count as it was.
            EXPECT_EQ(p.target.increments[0], r.update_setting);
        } else {
            // The copy is looked up by the tag the target returned, as its own settings may give
            // the same data another tag than the source's. The bytes have to match either way.
            std::vector<uint8_t> copy;
            ASSERT_TRUE(p.target.blob_bytes(key(out), &copy));
            EXPECT_EQ(copy, data);
        }
        // Counted once at the source in each row, whether or not data crossed.
        EXPECT_EQ(vd_statistics_get(p.source.statistics, VD_STAT_SOURCE_REPLICATE_COUNT), 1);
    }
}

TEST(VdTransReplicate, TheLogLinesOfAReplication) {
    // from chooses "from" or "to". The kind is "skip reference" with skip set, "new" with is_new
    // set and "matching" with neither. A second tag is printed if it differs; the other rows pass
    // the same tag twice and see it once.
    struct row {
        bool from, skip, is_new;
        bool second; // a second tag that differs
        const char *line;
    } rows[] = {
        {true, false, true, false, "Replicated new BLOB 0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A from "},
        {false, true, false, false,
         "Replicated skip reference BLOB 0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A to "},
        {false, false, false, false,
         "Replicated matching BLOB 0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A to "},
        {false, false, true, true,
         "Replicated new BLOB 0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A to "
         "0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B @ "},
    };
    korvane_test::transact_pair pair;
    ASSERT_TRUE(pair.ok()) << pair.error();
    korvane_test::memory_pool pool;
    const std::vector<uint8_t> tag(16, 0x0A), other(16, 0x0B);
    for (const row &r : rows) {
        zr_test::log_capture log;
        vd_trans_replicate_log(pool.table(), reinterpret_cast<vd_vollerand_t *>(pool.session()),
                               log.log(), pair.client(), r.from, r.skip, r.is_new, tag.data(),
                               r.second ? other.data() : tag.data(), 16);
        auto lines = log.at(ZR_LOG_INFORMATION);
        ASSERT_EQ(lines.size(), 1u);
        // rfind from position 0 tests for a prefix, which leaves the peer's name at the end of the
        // line open.
        EXPECT_EQ(lines[0].rfind(r.line, 0), 0u) << lines[0];
        EXPECT_EQ(lines[0].back(), '.');
    }
    // A pool that does not log its BLOB operations writes none.
    pool.log_blob_operations = 0;
    // With the pool's logging switched off nothing may appear at any level, even for a new BLOB.
    zr_test::log_capture quiet;
    vd_trans_replicate_log(pool.table(), reinterpret_cast<vd_vollerand_t *>(pool.session()),
                           quiet.log(), pair.client(), true, false, true, tag.data(), nullptr, 0);
    EXPECT_TRUE(quiet.all().empty());
    // The failure lines.
    zr_errstack_t *e = zr_errstack_create(6, "Lost.");
    // Both calls add a line to the same stack, which stays with the test until text() destroys it.
    // A length of 2 prints two of the 16 tag bytes, "0A0A"; the empty name leaves the name out.
    vd_trans_replicate_failure_line_bytes(tag.data(), 2, e);
    vd_trans_replicate_failure_line("", e);
    EXPECT_EQ(text(e), "6 Lost. | Failed to replicate BLOB 0A0A. | Failed to replicate.");
}

} // namespace

namespace {

// Tries a tag that is too short and one that is a single byte too long for 16. Both must be
// refused with a status, before the pool is touched.
TEST(VdTransStoreVnp, TheServerRefusesATagOfAnotherLength) {
    for (uint32_t length : {3u, 17u}) {
        SCOPED_TRACE(length);
        korvane_test::memory_pool pool;
        korvane_test::transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        int served = -1;
        // No name is read here, because the client below sends none: the server function starts at
        // the tag.
        pair.run_peer([&](transact_t *server) {
            served = vd_trans_store_vnp_server_with(pool.table(), server, nullptr, pool.session(),
                                                    0, VD_VNP_VERSION_3, nullptr);
        });
        transact_t *c = pair.client();
        // The tag channel is not ended on its own; the end of transmission tells the server that
        // no further bytes follow.
        transact_send_bytes(c, VD_STORE_VNP_TAG, std::string(length, 'x').data(), length);
        transact_send_eot(c);
        // Waiting for the server's end first means that the whole status has arrived when it is
        // read.
        transact_wait_eot(c);
        EXPECT_EQ(text(vd_trans_receive_status(c, 0, 1)),
                  "10021 Internal reference #B129C341. | The server received a malformed BLOB "
                  "tag.");
        transact_complete(c);
        EXPECT_FALSE(pair.join_peer());
        // The refusal travels in the status, so the server itself still returns 0.
        EXPECT_EQ(served, 0);
        // Neither a store nor a presence check may have happened on the strength of a malformed
        // tag.
        EXPECT_TRUE(pool.opened.empty());
        EXPECT_TRUE(pool.increments.empty());
    }
}

} // namespace
