// The VNP4 replicate client and its blocklet server between two in-memory pools: the source
// replicates through our client, the target serves with our VNP4 server over the transaction
// pair. A BLOB the target holds crosses as a tag; one it lacks crosses as menus whose missing
// blocklets the target asks for.
#include "engine/blob/vd_blob_tag.h"
#include "engine/session/vd_client.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/vnp/vd_replicate_request.h"
#include "engine/vnp/vd_vnp4_blocklet_reply.h"
#include "engine/vnp/vd_vnp4_blocklet_request.h"
#include "engine/vnp/vd_vnp4_client.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "engine/vnp/vd_vnp4_menu_reply.h"
#include "engine/vnp/vd_vnp4_menu_request.h"
#include "engine/vnp/vd_vnp4_server.h"
#include "engine/vnp/vd_vnp4_tag_reply.h"
#include "engine/vnp/vd_vnp4_tag_request.h"
#include "filters/signature/signature.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/engine/vnp/vnp_pool_runs.h"
#include "tests/support/vnp_pool/memory_pool.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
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

using outcome = korvane_test::vnp4_replicated;

// One replication of the tag from source over the pair, the target's part on the peer thread;
// the engine client holds the given settings as the target's.
outcome run_replication(memory_pool &source, const std::string &tag, bool update,
                        zr_test::log_capture *log, const vd_settings_t *target_settings,
                        const std::function<void(transact_t *)> &target,
                        zr_observe_t *observe = nullptr) {
    return korvane_test::vnp4_replicate_to(source.table(), source.session(),
                                           log != nullptr ? log->log() : nullptr, tag, update,
                                           target_settings, target, observe);
}

// One replication of the tag from source to our server on target; tweak changes the settings
// the client takes for the target's.
outcome replicate(memory_pool &source, memory_pool &target, const std::string &tag,
                  bool update = false, zr_test::log_capture *log = nullptr,
                  const std::function<void(vd_settings_t *)> &tweak = nullptr,
                  zr_observe_t *observe = nullptr) {
    vd_settings_t *settings = vd_settings_duplicate(target.settings);
    if (tweak)
        tweak(settings);
    korvane_test::vnp_memory_test_pool from(source), to(target);
    outcome out = korvane_test::vnp4_replicate(from, to, tag, update, settings,
                                               log != nullptr ? log->log() : nullptr, observe);
    vd_settings_destroy(settings);
    return out;
}

// A scripted target: it says how many menus it takes in flight and how many blocklets a menu,
// answers the tag request as told, then keeps menus queued as long as the client sends them
// and answers the oldest: it asks for every entry's data and replies with all of them needed.
// A fault, when set, spoils one step.
enum class fault {
    none,
    ask_unoffered,   // the first request names a hash no menu offered
    ask_too_long,    // ... a length above the longest blocklet
    wrong_offset,    // the first reply names another first blocklet
    extra_result,    // ... carries one result more than the menu's entries
    no_final_tag,    // the last reply is neither final nor tagged
    other_final_tag, // the last reply carries another tag
    other_tag_reply, // the tag reply names another tag
    bad_tag_kind,    // the tag reply's kind is unknown
    end_early,       // the target ends the exchange after the first menu
};

struct target_script {
    uint32_t pending = 6;
    uint32_t menu_count = 1024;
    uint32_t tag_kind = VNP4_TAG_NOT_PRESENT;
    fault spoil = fault::none;
};

struct target_record {
    std::vector<uint32_t> queued;      // menus waiting when each was answered
    std::vector<uint32_t> sizes;       // entries of each menu
    std::vector<uint16_t> flags;       // of each menu
    std::vector<uint8_t> data;         // of every blocklet reply, in order
    std::vector<std::string> refusals; // the errors the blocklet replies carried
    uint32_t cancels = 0;
};

zr_errstack_t *answer_menu(transact_t *t, const target_script &o, target_record *r,
                           vd_vnp4_menu_request_t *menu, bool first) {
    const uint32_t n = zr_array_count(menu->entries);
    zr_array_t *results = zr_array_create(sizeof(vd_vnp4_menu_result_t));
    const vd_vnp4_menu_result_t needed{VNP4_RESULT_NEEDED, 0};
    for (uint32_t i = 0; i < n; i++)
        zr_array_append(results, &needed);
    zr_errstack_t *e = nullptr;
    if (n > 0) {
        zr_array_t *asked = zr_array_duplicate(menu->entries);
        auto *head = static_cast<vd_parsed_blocklet_t *>(zr_array_get(asked, 0));
        if (first && o.spoil == fault::ask_unoffered)
            head->hash.bytes[0] ^= 0xFF;
        if (first && o.spoil == fault::ask_too_long)
            head->blocklet_length = LENGTH + 1;
        vd_vnp4_blocklet_request_t request;
        vd_vnp4_blocklet_request_clear(&request);
        vd_vnp4_blocklet_request_initialise(&request, false, false, false,
                                            vd_blob_tag_duplicate(menu->tag), asked);
        uint32_t count = 0;
        e = vd_vnp4_blocklet_request_write(&request, VNP4_PROTOCOL_VERSION, t,
                                           VNP4_CHANNEL_BLOCKLET, 0, results, nullptr, &count);
        vd_vnp4_blocklet_request_finalise(&request);
        std::vector<uint8_t> buffer(1 << 16);
        for (uint32_t i = 0; e == nullptr && i < count; i++) {
            vd_parsed_blocklet_t got{};
            vd_vnp4_blocklet_reply_t reply;
            vd_vnp4_blocklet_reply_initialise(&reply, false, false, &got, nullptr);
            e = vd_vnp4_blocklet_reply_read(&reply, buffer.data(), uint32_t(buffer.size()), t,
                                            VNP4_CHANNEL_BLOCKLET, nullptr, nullptr);
            const bool refused = e == nullptr && reply.error != nullptr;
            if (refused)
                r->refusals.push_back(zr_errstack_get_line(reply.error, 0));
            else if (e == nullptr)
                r->data.insert(r->data.end(), got.data, got.data + got.blocklet_length);
            vd_vnp4_blocklet_reply_finalise(&reply);
            if (refused)
                break;
        }
    }
    if (e != nullptr) {
        zr_array_destroy(results);
        return e;
    }
    if (first && o.spoil == fault::extra_result)
        zr_array_append(results, &needed);
    const bool last = (menu->flags & VNP4_MENU_FLAG_FINISH) != 0;
    vd_blob_tag_t *tag = nullptr;
    if (last && o.spoil != fault::no_final_tag)
        tag = o.spoil == fault::other_final_tag
                  ? vd_blob_tag_create(std::string(16, 'x').data(), 16)
                  : vd_blob_tag_duplicate(menu->tag);
    vd_vnp4_menu_reply_t *reply = vd_vnp4_menu_reply_create_initialised(
        tag != nullptr, nullptr,
        menu->first_blocklet + (first && o.spoil == fault::wrong_offset ? 1 : 0),
        zr_array_count(results), results, tag, nullptr);
    e = vd_vnp4_menu_reply_write(reply, t, VNP4_CHANNEL_MENU, nullptr);
    vd_vnp4_menu_reply_destroy(reply);
    return e;
}

// Waits at most timeout_us for more input; false once the exchange is over.
bool more_input(transact_t *t, int64_t timeout_us) {
    if (transact_failed(t) || transact_eot_received(t))
        return false;
    bool ready = false;
    zr_errstack_t *e = transact_poll_timeout(t, timeout_us, &ready);
    if (e != nullptr) {
        zr_errstack_destroy(e);
        return false;
    }
    return true;
}

void serve_target(transact_t *t, const target_script &o, target_record *r) {
    std::vector<uint8_t> name;
    uint32_t flags = 0;
    uint16_t version = 0;
    if (!korvane_test::read_channel(t, VNP4_CHANNEL_NAME, &name) ||
        vd_vnp4_read_client_configuration(t, VNP4_CHANNEL_CONFIGURATION, &flags, &version) !=
            nullptr)
        return;
    zr_errstack_t *e = vd_vnp4_server_send_version(t, VNP4_PROTOCOL_VERSION);
    if (e == nullptr)
        e = vd_vnp4_write_server_configuration(t, VNP4_CHANNEL_CONFIGURATION, o.pending,
                                               o.menu_count, 2);
    vd_vnp4_tag_request_t asked;
    if (e == nullptr)
        e = vd_vnp4_tag_request_read(&asked, t, VNP4_CHANNEL_TAG);
    if (e == nullptr) {
        vd_blob_tag_t *tag = o.spoil == fault::other_tag_reply
                                 ? vd_blob_tag_create(std::string(16, 'y').data(), 16)
                                 : asked.tag;
        e = vd_vnp4_tag_reply_write(tag, o.spoil == fault::bad_tag_kind ? 9 : o.tag_kind, nullptr,
                                    t, VNP4_CHANNEL_TAG);
        if (tag != asked.tag)
            vd_blob_tag_destroy(tag);
        vd_vnp4_tag_request_finalise(&asked);
    }
    if (e == nullptr)
        e = transact_flush_nothrow(t, VNP4_CHANNEL_TAG);
    std::deque<vd_vnp4_menu_request_t *> menus;
    bool first = true;
    while (e == nullptr) {
        // Menus are taken while they come; a full window is watched a little longer, so
        // that a client sending one menu too many shows.
        if (transact_available(t, VNP4_CHANNEL_MENU) == 0) {
            if (menus.empty()) {
                if (!more_input(t, 1000000))
                    break;
                continue;
            }
            if (!more_input(t, menus.size() >= o.pending ? 20000 : 100000) ||
                transact_available(t, VNP4_CHANNEL_MENU) == 0) {
                // After a refusal the client's cancel is all that is waited for.
                r->queued.push_back(uint32_t(menus.size()));
                if (r->refusals.empty())
                    e = answer_menu(t, o, r, menus.front(), first);
                vd_vnp4_menu_request_destroy(menus.front());
                menus.pop_front();
                if (first && o.spoil == fault::end_early) {
                    if (e == nullptr)
                        e = korvane_test::peer_script().eot().play(t);
                    break;
                }
                first = false;
                continue;
            }
        }
        uint32_t code = 0, length = 0;
        if ((e = vd_vnp4_read_command(t, VNP4_CHANNEL_MENU, &code, &length)) != nullptr)
            break;
        if (code == VNP4_CANCEL) {
            zr_errstack_t *why = nullptr;
            e = vd_vnp4_read_cancel_body(t, VNP4_CHANNEL_MENU, length, &why);
            if (why != nullptr)
                zr_errstack_destroy(why);
            r->cancels++;
            if (e == nullptr)
                e = vd_vnp4_write_cancel_reply(t, VNP4_CHANNEL_MENU);
            if (e == nullptr)
                e = transact_flush_nothrow(t, VNP4_CHANNEL_MENU);
            break;
        }
        vd_vnp4_menu_request_t *menu = vd_vnp4_menu_request_create();
        if ((e = vd_vnp4_menu_request_read(menu, code, t, VNP4_CHANNEL_MENU, nullptr, length)) !=
            nullptr) {
            vd_vnp4_menu_request_destroy(menu);
            break;
        }
        r->sizes.push_back(zr_array_count(menu->entries));
        r->flags.push_back(menu->flags);
        menus.push_back(menu);
    }
    for (vd_vnp4_menu_request_t *m : menus)
        vd_vnp4_menu_request_destroy(m);
    if (e != nullptr)
        zr_errstack_destroy(e);
}

// One replication against the scripted target.
outcome replicate_to_script(memory_pool &source, const std::string &tag, const target_script &o,
                            target_record *record) {
    return run_replication(source, tag, false, nullptr, source.settings,
                           [&](transact_t *server) { serve_target(server, o, record); });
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

TEST(Vnp4Replicate, ItsObservationsTellWhatCrossed) {
    pools p;
    const std::string tag = put(p.source, {1, 2, 3, 1, 2, 3, 4});
    zr_observe_t *observe = nullptr;
    ASSERT_ZR_OK(zr_observe_create(&observe));
    outcome o = replicate(p.source, p.target, tag, true, nullptr, nullptr, observe);
    EXPECT_EQ(o.error, "ok");
    const auto value = [&](const char *name) {
        zr_observation_t entry{};
        zr_observe_get(observe, name, 0, &entry);
        return std::string(entry.value);
    };
    EXPECT_EQ(value("VNP version"), "VNP4");
    EXPECT_EQ(value("Pre-dedup size (bytes)"), std::to_string(7 * LENGTH));
    EXPECT_EQ(value("Pre-dedup Tx (bytes)"), std::to_string(7 * LENGTH));
    EXPECT_EQ(value("Update Reference Counts on Target"), "Yes");
    EXPECT_EQ(value("Compressed Blocklets Enabled"), "No");
    EXPECT_GT(std::stoull(value("Actual Tx (bytes)")), 4 * LENGTH); // four blocklets' data
    EXPECT_GT(std::stoull(value("Actual Rx (bytes)")), 0u);
    zr_observe_destroy(observe);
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

    // A BLOB of no blocklets travels as one empty finishing menu and gets its tag too.
    p.source.put_blob("empty", {});
    outcome empty = replicate(p.source, p.target, "empty");
    EXPECT_EQ(empty.error, "ok");
    EXPECT_EQ(empty.state, VNP4_REPLICATE_DONE);
    EXPECT_EQ(empty.target_tag, std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\2", 16));
    EXPECT_EQ(p.target.blobs[empty.target_tag].blocklets.size(), 0u);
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

TEST(Vnp4Replicate, MenusInFlightAndPerMenuAreTheSmallerOfTheTwoPoolsCounts) {
    struct row {
        const char *name;
        uint32_t source_pending, target_pending, source_count, target_count, blocklets;
        uint32_t in_flight;
        std::vector<uint32_t> sizes;
    } rows[] = {
        {"the target's are smaller", 6, 3, 1024, 10, 60, 3, std::vector<uint32_t>(6, 10)},
        {"the source's are smaller", 2, 6, 12, 1024, 60, 2, std::vector<uint32_t>(5, 12)},
        {"a target that takes none in flight is held to one", 6, 0, 1024, 20, 45, 1, {20, 20, 5}},
        {"a target that takes none a menu is held to one", 6, 6, 1024, 0, 3, 3, {1, 1, 1}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        memory_pool source;
        small_settings(source.settings);
        vd_settings_set(source.settings, VD_SETTING_VNP4_PENDING_MENU_COUNT, r.source_pending);
        vd_settings_set(source.settings, VD_SETTING_VNP4_MENU_COUNT, r.source_count);
        const std::string tag = put(source, range(0, r.blocklets));
        target_script o;
        o.pending = r.target_pending;
        o.menu_count = r.target_count;
        target_record record;
        outcome out = replicate_to_script(source, tag, o, &record);
        EXPECT_EQ(out.error, "ok");
        EXPECT_EQ(out.target_tag, tag);
        EXPECT_EQ(record.sizes, r.sizes);
        ASSERT_FALSE(record.queued.empty());
        EXPECT_EQ(*std::max_element(record.queued.begin(), record.queued.end()), r.in_flight);
        // Only the last menu finishes, and none follows it: a count that is a multiple of the
        // menu count sends no empty menu.
        for (size_t i = 0; i < record.flags.size(); i++)
            EXPECT_EQ((record.flags[i] & VNP4_MENU_FLAG_FINISH) != 0, i + 1 == record.flags.size());
        std::vector<uint8_t> original;
        ASSERT_TRUE(source.blob_bytes(tag, &original));
        EXPECT_EQ(record.data, original); // every reply in request order
    }
}

TEST(Vnp4Replicate, AHostileTargetIsRefusedWithoutAHang) {
    struct row {
        const char *name;
        fault spoil;
        std::string error;   // the start of code and lines
        std::string refusal; // what the blocklet server told the target, "" for nothing
    } rows[] = {
        {"a blocklet no menu offered", fault::ask_unoffered,
         "10031 Blocklet request for a blocklet that was not offered.",
         "Blocklet request for a blocklet that was not offered."},
        {"a blocklet longer than the longest", fault::ask_too_long,
         "10031 Blocklet request longer than the longest blocklet.",
         "Blocklet request longer than the longest blocklet."},
        {"a reply for another offset", fault::wrong_offset, "10010 Failed to verify offset.", ""},
        {"a reply with more results than entries", fault::extra_result,
         "10031 Failed to reconcile blocklet count.", ""},
        {"a last reply without a tag", fault::no_final_tag, "10010 Menu blob tag NULL.", ""},
        {"a last reply with another tag", fault::other_final_tag,
         "10010 Failed to verify replicated BLOB tag.", ""},
        {"a tag reply for another tag", fault::other_tag_reply, "10031 Unexpected BLOB tag.", ""},
        {"a tag reply of an unknown kind", fault::bad_tag_kind,
         "10031 Invalid replicate tag result.", ""},
        {"an exchange ended early", fault::end_early,
         "10031 The server ended the VNP4 exchange early.", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        memory_pool source;
        small_settings(source.settings);
        vd_settings_set(source.settings, VD_SETTING_VNP4_MENU_COUNT, 10);
        const std::string tag =
            put(source, range(0, r.spoil == fault::no_final_tag || r.spoil == fault::other_final_tag
                                     ? 10
                                     : 100));
        // One menu in flight: the spoiled step is the last the target takes before the
        // client's cancel.
        target_script o;
        o.pending = 1;
        o.spoil = r.spoil;
        target_record record;
        outcome out = replicate_to_script(source, tag, o, &record);
        EXPECT_EQ(out.error.rfind(r.error, 0), 0u) << out.error;
        EXPECT_NE(out.state, VNP4_REPLICATE_DONE);
        if (!r.refusal.empty()) {
            EXPECT_EQ(record.refusals, std::vector<std::string>{r.refusal});
        }
        EXPECT_EQ(source.retrieves_open, 0u);
        EXPECT_TRUE(source.jobs.empty());
    }
}

} // namespace
