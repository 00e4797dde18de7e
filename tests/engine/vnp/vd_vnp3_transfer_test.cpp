// Our VNP3 sender against our receiver over a transaction pair, into the in-memory pool: the
// stored BLOB is the input, bytes accounted are the carried lengths, the tag of each kind, a
// second store of the same bytes, an empty BLOB, a resend after the pool lost a blocklet, and
// the sender's refusals at creation.
#include "engine/vnp/vd_vnp3_receiver.h"
#include "engine/vnp/vd_vnp3_sender.h"

#include "engine/blob/vd_blob_header.h"
#include "engine/settings/vd_statistics.h"
#include "engine/streams/vd_blob_parser.h"
#include "filters/compress/compress.h"
#include "tests/engine/vnp/vnp4_wire.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/support/vnp_pool/memory_pool.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Sender and receiver are given the same three channel numbers in the same order, and the scripted
// peers write to them directly. The numbers themselves do not reach the byte strings compared
// below.
constexpr uint16_t MENU = 3, ROUND = 4, ERRORS = 6;

// The seed is fixed, and the standard defines the output of mt19937, so a test gets the same bytes
// on each run and platform. Each byte is the low eight bits of one draw; n of 0 gives an empty
// vector.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

std::string text(zr_errstack_t *e) {
    if (e == nullptr)
        return "ok";
    std::string s = std::to_string(zr_errstack_get_code(e)) + " " + zr_errstack_get_line(e, 0);
    zr_errstack_destroy(e);
    return s;
}

// One store of the bytes into the pool under the name, sent in pieces of the given size.
struct transfer {
    // Neither text is "ok" to begin with, so an end that never ran cannot pass for one that
    // succeeded.
    std::string sent = "not run", received = "not run";
    // The receiver writes through the raw pointer of this vector, so it has to have its full size
    // before the peer starts. The tests compare the first 16 bytes.
    std::vector<uint8_t> tag = std::vector<uint8_t>(32, 0);
    uint64_t accounted = 0;
    // Starts at a value the tests do not expect, so a finish that leaves its output alone is
    // noticed where 0 is asked for.
    uint32_t resend = 9;
};

// The receiver runs as the pair's peer while the sender runs here, since each waits for the
// other's messages. A piece of 0 would keep the send loop from advancing on a non-empty input, and
// a piece must fit in 32 bits. With first_menus false nothing is sent ahead of the receiver's
// answers.
transfer store(korvane_test::memory_pool &pool, const std::vector<uint8_t> &input,
               const std::string &name, size_t piece, bool first_menus = true,
               zr_observe_t *observe = nullptr) {
    transfer out;
    korvane_test::transact_pair pair;
    EXPECT_TRUE(pair.ok()) << pair.error();
    korvane_test::memory_store *st = pool.open_store();
    // The lambda holds out, pair, pool and st by reference. The received text and the tag may only
    // be read once the peer has been joined.
    pair.run_peer([&](transact_t *server) {
        uint32_t cancelled = 0;
        out.received = text(vd_vnp3_block_receive_with(
            pool.table(), server, nullptr, MENU, ROUND, ERRORS, 0, pool.session(),
            pool.store_handle(st), nullptr, out.tag.data(), &cancelled));
    });
    vd_vnp3_sender_t *s = nullptr;
    // If creation fails, s stays null and this text is the result; otherwise it is replaced below
    // by the outcome of the sends and the finish.
    out.sent = text(vd_vnp3_sender_create(pair.client(), MENU, ROUND, ERRORS, pool.settings,
                                          nullptr, 0, 1, 0, 0, observe, nullptr, &s));
    if (s != nullptr) {
        if (!first_menus)
            vd_vnp3_sender_disable_first_menus(s);
        zr_errstack_t *e = nullptr;
        // The last piece is whatever is left: 307323 bytes in pieces of 65536 make four full sends
        // and one of 45179. The first error ends the loop, and an empty input sends no block at
        // all.
        for (size_t at = 0; e == nullptr && at < input.size(); at += piece)
            e = vd_vnp3_sender_block_send(s, input.data() + at,
                                          uint32_t(std::min(piece, input.size() - at)));
        // The finish is skipped after a failed send, so that the first error is the one reported.
        if (e == nullptr)
            e = vd_vnp3_sender_finish(s, &out.resend);
        out.sent = text(e);
        // Read before the sender is destroyed.
        out.accounted = vd_vnp3_sender_get_bytes_accounted(s);
        // A sender counts as ended exactly when all sends and the finish went through without an
        // error.
        EXPECT_EQ(vd_vnp3_sender_has_ended(s), e == nullptr);
        vd_vnp3_sender_destroy(s);
    }
    // The join has to come first: until the peer has returned it may still write to the store, the
    // tag and the received text. Only then is the store given its name and the result handed back.
    EXPECT_FALSE(pair.join_peer());
    pool.finish_store(st, name);
    return out;
}

// Fixed blocklets of 4 KiB, so that a test knows how many there are.
void fixed_blocklets(korvane_test::memory_pool &pool) {
    // Parser 0 with a mean of 4096 cuts at multiples of 4096, so 300 * 4096 bytes give 300
    // blocklets and blocklet k starts at byte k * 4096. Tests rely on that to work out the hash of
    // a single blocklet by themselves.
    vd_settings_set(pool.settings, VD_SETTING_BLOCKLET_PARSER, 0);
    vd_settings_set(pool.settings, VD_SETTING_MEAN_BLOCKLET_LENGTH, 4096);
}

// The output is sized from the function's own width, so any function the library can create will
// do. The length is passed as 32 bits, and an empty vector gives the digest of no bytes, which is
// the tag expected of an empty BLOB.
std::vector<uint8_t> digest(int32_t function, const std::vector<uint8_t> &bytes) {
    sgf_t *h = sgf_create(function);
    std::vector<uint8_t> d(sgf_width(h));
    sgf_hash_buffer(h, bytes.data(), uint32_t(bytes.size()), d.data());
    sgf_destroy(h);
    return d;
}

TEST(Vnp3Transfer, ABlobArrivesWholeUnderTheTagOfEachKind) {
    // 307323 bytes are not a multiple of the 65536-byte piece, so the last send is a short one.
    const std::vector<uint8_t> input = random_bytes(300 * 1024 + 123, 7);
    for (uint32_t kind : {0u, 1u, 2u}) {
        SCOPED_TRACE("tag kind " + std::to_string(kind));
        // A fresh pool for each kind: the sequence tag expected below is that of a pool's first
        // BLOB, and the size counter is compared with one input only.
        korvane_test::memory_pool pool;
        vd_settings_set(pool.settings, VD_SETTING_BLOB_TAG, kind);
        transfer t = store(pool, input, "blob", 65536);
        EXPECT_EQ(t.sent, "ok");
        EXPECT_EQ(t.received, "ok");
        EXPECT_EQ(t.resend, 0u);
        std::vector<uint8_t> stored;
        ASSERT_TRUE(pool.blob_bytes("blob", &stored));
        EXPECT_EQ(stored, input);
        EXPECT_EQ(t.accounted, input.size());
        // The receiver was given 32 bytes of room, but the tags compared here are 16 wide.
        const std::vector<uint8_t> tag(t.tag.begin(), t.tag.begin() + 16);
        // Kind 0 is the MD5 of the whole BLOB and kind 2 a sequence number. For kind 1 only the
        // transfer and the stored bytes are checked, not the value of the tag.
        if (kind == 0) {
            EXPECT_EQ(tag, digest(SGF_MD5, input));
        } else if (kind == 2) {
            std::vector<uint8_t> sequence(16, 0);
            // The sequence number is laid out with its highest byte first, so the first BLOB of a
            // pool has its 1 in the last of the 16 bytes.
            sequence[15] = 1;
            EXPECT_EQ(tag, sequence);
        }
        // This counter holds the BLOB's own length, not the bytes that crossed the channels, which
        // also include menus and headers.
        EXPECT_EQ(vd_statistics_get(pool.statistics, VD_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE),
                  int64_t(input.size()));
    }
}

TEST(Vnp3Transfer, TheSenderPublishesTheTransfersValues) {
    korvane_test::memory_pool pool;
    zr_observe_t *o = nullptr;
    ASSERT_ZR_OK(zr_observe_create(&o));
    const std::vector<uint8_t> input = random_bytes(100000, 29);
    // The sender publishes into o while it runs and is destroyed inside store. The observations
    // are read afterwards, so o belongs to the test and is destroyed last.
    ASSERT_EQ(store(pool, input, "blob", 65536, true, o).sent, "ok");
    // Copies the value out into a string, because entry lasts only as long as the call.
    auto get = [&](const char *name) {
        zr_observation_t entry{};
        zr_observe_get(o, name, 0, &entry);
        return std::string(entry.value);
    };
    EXPECT_EQ(get("VNP version"), "VNP3");
    EXPECT_EQ(get("Compressed Blocklets Enabled"), "No");
    EXPECT_EQ(get("Pre-dedup Tx (bytes)"), "100000");
    EXPECT_EQ(get("Pre-dedup size (bytes)"), "100000");
    EXPECT_FALSE(get("Replication Target").empty());
    // The pool was empty and compression is off, so all 100000 bytes travel and the menus and
    // headers come on top. A value that is not a number makes stoull throw, which also fails the
    // test.
    EXPECT_GT(std::stoull(get("Actual Tx (bytes)")), 100000u);
    zr_observe_destroy(o);
}

TEST(Vnp3Transfer, ASecondStoreSendsDataOnlyForFirstMenus) {
    korvane_test::memory_pool pool;
    fixed_blocklets(pool);
    // In pieces of 1 MiB this is two sends, of 256 and of 44 blocklets.
    const std::vector<uint8_t> input = random_bytes(300 * 4096, 11); // 300 blocklets
    transfer first = store(pool, input, "one", 1 << 20);
    ASSERT_EQ(first.sent, "ok");
    ASSERT_EQ(first.received, "ok");
    // The counter belongs to the pool and adds up over its stores, so the expected values below
    // are running totals.
    auto with_data = [&] {
        return vd_statistics_get(pool.statistics, VD_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED);
    };
    // Nothing was in the pool yet, so each of the 300 blocklets came with its data.
    EXPECT_EQ(with_data(), 300);
    // The first menu of the round (128 blocklets) is sent with its data; the rest is asked for
    // and found present.
    transfer again = store(pool, input, "two", 1 << 20);
    EXPECT_EQ(again.sent, "ok");
    EXPECT_EQ(with_data(), 300 + 128);
    // With first menus off all 300 blocklets are asked about before any data moves. All are found
    // present, and the total stays at 428.
    transfer without = store(pool, input, "three", 1 << 20, false);
    EXPECT_EQ(without.sent, "ok");
    EXPECT_EQ(with_data(), 300 + 128);
    // Both later BLOBs are made up mostly or wholly of blocklets that were not sent again, so
    // reading them back proves that the references were stored in the right order.
    for (const char *name : {"two", "three"}) {
        std::vector<uint8_t> stored;
        ASSERT_TRUE(pool.blob_bytes(name, &stored));
        EXPECT_EQ(stored, input);
    }
    // The default tag depends on the content alone, so the way the data travelled must not change
    // it.
    EXPECT_EQ(first.tag, again.tag);
}

TEST(Vnp3Transfer, AnEmptyBlobIsARoundOfNoBlockletsAndTheTag) {
    korvane_test::memory_pool pool;
    // The piece size plays no part here: the send loop does not run and the sender goes straight
    // to its finish.
    transfer t = store(pool, {}, "empty", 1);
    EXPECT_EQ(t.sent, "ok");
    EXPECT_EQ(t.received, "ok");
    std::vector<uint8_t> stored;
    // The BLOB must exist under its name with no bytes, which is different from not having been
    // stored.
    ASSERT_TRUE(pool.blob_bytes("empty", &stored));
    EXPECT_TRUE(stored.empty());
    // No tag kind was set, so this also shows that the default is MD5, here taken over zero bytes.
    EXPECT_EQ(std::vector<uint8_t>(t.tag.begin(), t.tag.begin() + 16), digest(SGF_MD5, {}));
}

TEST(Vnp3Transfer, ABlockletLostInThePoolIsSentAgain) {
    korvane_test::memory_pool pool;
    fixed_blocklets(pool);
    const std::vector<uint8_t> input = random_bytes(300 * 4096, 13);
    ASSERT_EQ(store(pool, input, "one", 1 << 20).sent, "ok");
    // The 200th blocklet: found present by its menu, gone when it is stored by hash.
    vd_parsed_blocklet_t lost{};
    // Counted from 0 this is blocklet 199, bytes 815104 up to 819200. It has to lie beyond the
    // first menu's 128 blocklets: those travel with their data, and the loss would not show.
    const std::vector<uint8_t> piece(input.begin() + 199 * 4096, input.begin() + 200 * 4096);
    vd_parsed_blocklet_initialise_valid(&lost, nullptr, 4096, 0, 4096, 4096, 0, 0, 0,
                                        digest(SGF_MD5, piece).data(), 16);
    // The record carries no data, as it serves only to form the pool's key. It is added after the
    // first store, which must keep the blocklet for the second one to find it present.
    pool.lose_before_by_hash.insert(korvane_test::memory_pool::key(&lost));
    transfer t = store(pool, input, "two", 1 << 20);
    EXPECT_EQ(t.sent, "ok");
    EXPECT_EQ(t.received, "ok");
    // One lost blocklet costs exactly one resend; a second would mean that the sender did not
    // supply the data on its first repeat.
    EXPECT_EQ(vd_statistics_get(pool.statistics, VD_STAT_REPLICATION_RESENDS), 1);
    std::vector<uint8_t> stored;
    ASSERT_TRUE(pool.blob_bytes("two", &stored));
    EXPECT_EQ(stored, input);
    // The bytes sent twice are accounted once, so the figure stays at the 1228800 of the input.
    EXPECT_EQ(t.accounted, input.size());
}

TEST(Vnp3Transfer, TheSenderRefusesAShiftAndCompressionWithoutV2) {
    // No peer is started, so both refusals have to come from the arguments alone, before the
    // sender waits for any answer.
    korvane_test::transact_pair pair;
    ASSERT_TRUE(pair.ok()) << pair.error();
    vd_settings_t *settings = vd_settings_create();
    // A non-null value that must not be dereferenced. It shows that a refused creation sets the
    // output to null rather than leaving it as it was.
    vd_vnp3_sender_t *s = reinterpret_cast<vd_vnp3_sender_t *>(1);
    // The 2 after the null second settings is the shift; any transfer below passes 0 there.
    EXPECT_EQ(text(vd_vnp3_sender_create(pair.client(), MENU, ROUND, ERRORS, settings, nullptr, 2,
                                         1, 0, 0, nullptr, nullptr, &s)),
              "10000 Shift is not currently supported for VNP3.");
    EXPECT_EQ(s, nullptr);
    // The last two numbers are the V2 offer and the compressed transfer: 0 and 1 ask for
    // compression without V2.
    EXPECT_EQ(text(vd_vnp3_sender_create(pair.client(), MENU, ROUND, ERRORS, settings, nullptr, 0,
                                         1, 0, 1, nullptr, nullptr, &s)),
              "10000 VNP3 V2 must be used when transferring compressed blocklets.");
    vd_settings_destroy(settings);
}

} // namespace

namespace {

// A receiver scripted to answer wrongly, its bytes written before the sender starts: the sender
// refuses each answer with a protocol error of its own reference.
TEST(Vnp3Transfer, TheSenderRefusesAReceiversFaults) {
    // Puts the four digest bytes together highest first, as the words stand on the wire: for DE AD
    // BE EF the digest 7C 9C A3 5A becomes 0x7C9CA35A. The casts come before the shifts, so that
    // no shift is done in a signed int.
    auto crc = [](const std::vector<uint8_t> &b) {
        sgf_t *h = sgf_create(SGF_CRC32);
        uint8_t d[4];
        sgf_hash_buffer(h, b.data(), uint32_t(b.size()), d);
        sgf_destroy(h);
        return uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
    };
    // Writes a checked word on the menu channel: the code, the value and a CRC-32. The CRC covers
    // the four bytes of the value only, highest first, so 5 is summed as 00 00 00 05, and the code
    // stays outside it.
    auto checked = [&](korvane_test::peer_script &s, uint32_t code, uint32_t value) {
        std::vector<uint8_t> v = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                                  uint8_t(value)};
        s.u32(MENU, code).u32(MENU, value).u32(MENU, crc(v));
    };
    struct row {
        const char *name;
        // How many blocklets of 4096 bytes are sent; 0 leaves only the finish to meet the fault.
        size_t blocklets;
        // False makes the sender wait for a menu reply before it sends data, which is what the
        // reply rows need.
        bool first_menus;
        std::function<void(korvane_test::peer_script &)> script;
        std::string result;
    };
    // Lambdas that use crc or checked hold them by reference, so the table must stay within this
    // test. Apart from its fault a script keeps to the protocol, so the reference in the error
    // tells which check fired.
    const std::vector<row> rows = {
        {"progress past what was sent", 0, true,
         [](korvane_test::peer_script &s) { s.u32(ROUND, VNP3_PROGRESS).u64(ROUND, 999999); },
         "C009DB17"},
        {"a reply shorter than its menu", 300, false,
         [&](korvane_test::peer_script &s) {
             // The reply claims five answers to a menu of more. The nine bytes have the shape of
             // five answer bytes and a four-byte CRC.
             checked(s, VNP3_MENU_REPLY, 5);
             s.bytes(MENU, std::string(9, '\0'));
         },
         "3E6F0A57"},
        {"a reply byte other than 0 or 1", 3, false,
         [&](korvane_test::peer_script &s) {
             // Count and CRC are both right for these three bytes, so only the 2 among them can be
             // the cause of the refusal.
             checked(s, VNP3_MENU_REPLY, 3);
             std::vector<uint8_t> r = {1, 2, 0};
             uint32_t c = crc(r);
             s.bytes(MENU, r).u32(MENU, c);
         },
         "3E6F0A57"},
        {"a resend point inside a blocklet", 1, true,
         [&](korvane_test::peer_script &s) {
             // A resend request goes out on both channels: the round channel has the blocklet
             // number and the byte offset, the menu channel a checked word and then 20 bytes, room
             // for the 16-byte point and its CRC. Blocklet 0 starts at byte 0 and the next at
             // 4096, so byte 100 is no boundary.
             s.u32(ROUND, VNP3_RESEND_REQUEST_ROUND).u64(ROUND, VNP3_DEADBEEF2);
             s.u64(ROUND, 0).u64(ROUND, 100);
             checked(s, VNP3_RESEND_REQUEST, VNP3_DEADBEEF);
             s.bytes(MENU, std::string(20, '\0'));
         },
         "8C2D61E5"},
        {"a resend point past what was sent", 1, true,
         [&](korvane_test::peer_script &s) {
             // The point agrees with itself, since blocklet 2 does start at byte 8192, but only
             // one blocklet of 4096 bytes has been sent.
             s.u32(ROUND, VNP3_RESEND_REQUEST_ROUND).u64(ROUND, VNP3_DEADBEEF2);
             s.u64(ROUND, 2).u64(ROUND, 8192);
             checked(s, VNP3_RESEND_REQUEST, VNP3_DEADBEEF);
             s.bytes(MENU, std::string(20, '\0'));
         },
         "8C2D61E5"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        korvane_test::transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        korvane_test::peer_script s;
        r.script(s);
        // Each channel is ended after its script, so a sender that reads on meets an end instead
        // of waiting for a peer that is not running.
        for (uint16_t ch : {MENU, ROUND, ERRORS})
            s.end(ch);
        ASSERT_ZR_OK(s.play(pair.server()));
        vd_settings_t *settings = vd_settings_create();
        // The resend rows depend on blocklets of exactly 4096 bytes.
        vd_settings_set(settings, VD_SETTING_BLOCKLET_PARSER, 0);
        vd_settings_set(settings, VD_SETTING_MEAN_BLOCKLET_LENGTH, 4096);
        vd_vnp3_sender_t *sender = nullptr;
        ASSERT_ZR_OK(vd_vnp3_sender_create(pair.client(), MENU, ROUND, ERRORS, settings, nullptr, 0,
                                           1, 0, 0, nullptr, nullptr, &sender));
        if (!r.first_menus)
            vd_vnp3_sender_disable_first_menus(sender);
        const std::vector<uint8_t> input = random_bytes(r.blocklets * 4096, 3);
        // The fault may surface during the send or only in the finish, depending on when the
        // sender reads the channel. The first error from either is taken.
        zr_errstack_t *e =
            input.empty() ? nullptr
                          : vd_vnp3_sender_block_send(sender, input.data(), uint32_t(input.size()));
        uint32_t resend = 0;
        if (e == nullptr)
            e = vd_vnp3_sender_finish(sender, &resend);
        // A fault that goes unnoticed gives the text "ok" and fails here too. The text call also
        // destroys the error.
        EXPECT_EQ(text(e), "10021 Internal reference #" + r.result + ".");
        vd_vnp3_sender_destroy(sender);
        vd_settings_destroy(settings);
    }
}

} // namespace

namespace {

// A receiver that never answers: the sender stops at the pending maximum of unanswered menus.
TEST(Vnp3Transfer, NoMoreThanThePendingMaximumOfMenusGoUnanswered) {
    korvane_test::transact_pair pair;
    ASSERT_TRUE(pair.ok()) << pair.error();
    korvane_test::peer_script s;
    s.end(MENU); // the sender's wait for a reply ends here
    ASSERT_ZR_OK(s.play(pair.server()));
    vd_settings_t *settings = vd_settings_create();
    vd_settings_set(settings, VD_SETTING_BLOCKLET_PARSER, 0);
    vd_settings_set(settings, VD_SETTING_MEAN_BLOCKLET_LENGTH, 4096);
    // The small menu count is set only in the duplicate, passed as the sender's second settings;
    // the first settings keep theirs. Menus of two entries in the channel thus also show which of
    // the two is asked for it.
    vd_settings_t *local = vd_settings_duplicate(settings);
    vd_settings_set(local, VD_SETTING_VNP3_NEXT_MENU_COUNT, 2); // 150 menus of 300 blocklets
    vd_vnp3_sender_t *sender = nullptr;
    ASSERT_ZR_OK(vd_vnp3_sender_create(pair.client(), MENU, ROUND, ERRORS, settings, local, 0, 1, 0,
                                       0, nullptr, nullptr, &sender));
    // With first menus on, data would follow the entries and the byte count below would not hold.
    vd_vnp3_sender_disable_first_menus(sender);
    const std::vector<uint8_t> input = random_bytes(300 * 4096, 5);
    zr_errstack_t *e = vd_vnp3_sender_block_send(sender, input.data(), uint32_t(input.size()));
    uint32_t resend = 0;
    if (e == nullptr)
        e = vd_vnp3_sender_finish(sender, &resend);
    // The reply it waits for cannot come, so some error is certain; which one is not the point
    // here.
    EXPECT_NE(e, nullptr);
    if (e != nullptr)
        zr_errstack_destroy(e);
    vd_vnp3_sender_destroy(sender);
    // The channel is ended after the sender is gone, so that the read on the other side has an end
    // to stop at.
    ASSERT_ZR_OK(transact_end_channel_nothrow(pair.client(), MENU));
    std::vector<uint8_t> menus;
    ASSERT_TRUE(korvane_test::read_channel(pair.server(), MENU, &menus));
    // The marker, then menus of two 26-byte entries each.
    EXPECT_EQ(menus.size(), 12u + 18 * (12 + 2 * 26));
    vd_settings_destroy(local);
    vd_settings_destroy(settings);
}

} // namespace

namespace {

// A receiver scripted on its own thread asks for a resend from the start, once, seen either by
// the sender's reply reader (first menus off: the request comes on the menu channel instead of
// the reply) or by its progress check (first menus on: on the round channel after the data).
// Both ends acknowledge; the round is sent again with the first-menu count raised, doubling with
// each further resend up to its maximum.
TEST(Vnp3Transfer, AResendSeenByEitherReaderIsAcknowledgedAndTheRoundSentAgain) {
    auto crc_of = [](const std::vector<uint8_t> &b) {
        sgf_t *h = sgf_create(SGF_CRC32);
        uint8_t d[4];
        sgf_hash_buffer(h, b.data(), uint32_t(b.size()), d);
        sgf_destroy(h);
        return uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
    };
    struct row {
        const char *name;
        bool first_menus;
        // How many times the peer asks for the round again before it reports progress.
        int resends;
        // The sender's own count once all the resends are done.
        uint32_t first_menu_count;
    };
    // With first menus off the first resend sets the count to 128; with them on it starts at 128
    // and doubles to 256. Seven resends from off go 128, 256, 512, 1024, 2048, 4096, and the
    // seventh leaves it at 4096.
    const row rows[] = {
        {"seen by the reply reader", false, 1, 128},
        {"seen by the progress check", true, 1, 256},
        {"repeated from first menus off: 128, 256 ... held at 4096", false, 7, 4096},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const bool first_menus = r.first_menus;
        korvane_test::transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        std::vector<uint8_t> after; // the sender's menu channel after the request
        pair.run_peer([&](transact_t *t) {
            std::vector<uint8_t> got;
            // The marker and the menu of one blocklet; with first menus its data as well.
            const uint32_t before = 12 + 12 + 26 + (first_menus ? 12 + 12 + 4 + 8 + 4096 : 0);
            // Exactly the first round is read, 50 bytes without data or 4182 with it, so that what
            // is read next begins at the acknowledgement.
            EXPECT_TRUE(korvane_test::read_bytes(t, MENU, before, &got));
            // Eight bytes of blocklet number and eight of offset, all zero: the start of the BLOB.
            const std::vector<uint8_t> point(16, 0);
            const std::vector<uint8_t> beef = {0xDE, 0xAD, 0xBE, 0xEF};
            for (int k = 1; k <= r.resends; k++) {
                korvane_test::peer_script s;
                // The same request goes out on both channels, because either of the sender's
                // readers may be the one to meet it, and the other channel must then yield its
                // copy as well.
                s.u32(ROUND, VNP3_RESEND_REQUEST_ROUND)
                    .u64(ROUND, VNP3_DEADBEEF2)
                    .bytes(ROUND, point);
                s.u32(MENU, VNP3_RESEND_REQUEST).u32(MENU, VNP3_DEADBEEF).u32(MENU, crc_of(beef));
                s.bytes(MENU, point).u32(MENU, crc_of(point));
                // Progress over all 4096 bytes comes with the last request only; it is what lets
                // the sender finish once that round has been repeated.
                if (k == r.resends)
                    s.u32(ROUND, VNP3_PROGRESS).u64(ROUND, 4096);
                // The channels stay open for further rounds, so the bytes are pushed out by a
                // flush and not by an end.
                s.flush(MENU).flush(ROUND);
                EXPECT_ZR_OK(s.play(t));
                // The acknowledgement, then the round again as a first menu with its data.
                EXPECT_TRUE(korvane_test::read_bytes(t, MENU, 12 + 12 + 26 + 12 + 12 + 4 + 8 + 4096,
                                                     &after));
            }
        });
        vd_settings_t *settings = vd_settings_create();
        vd_settings_set(settings, VD_SETTING_BLOCKLET_PARSER, 0);
        vd_settings_set(settings, VD_SETTING_MEAN_BLOCKLET_LENGTH, 4096);
        vd_vnp3_sender_t *sender = nullptr;
        ASSERT_ZR_OK(vd_vnp3_sender_create(pair.client(), MENU, ROUND, ERRORS, settings, nullptr, 0,
                                           1, 0, 0, nullptr, nullptr, &sender));
        if (!first_menus)
            vd_vnp3_sender_disable_first_menus(sender);
        const std::vector<uint8_t> input = random_bytes(4096, 9);
        ASSERT_ZR_OK(vd_vnp3_sender_block_send(sender, input.data(), uint32_t(input.size())));
        uint32_t resend = 9;
        EXPECT_ZR_OK(vd_vnp3_sender_finish(sender, &resend));
        // The round was repeated up to seven times, yet the caller is told 0: the sender dealt
        // with the requests itself.
        EXPECT_EQ(resend, 0u);
        // Read straight from the sender's field, so it has to come before the destroy.
        EXPECT_EQ(sender->first_menu_count, r.first_menu_count);
        // However many times the blocklet travelled, it is accounted once.
        EXPECT_EQ(vd_vnp3_sender_get_bytes_accounted(sender), 4096u);
        vd_vnp3_sender_destroy(sender);
        vd_settings_destroy(settings);
        // The peer fills after, so it may be looked at only from here on.
        EXPECT_FALSE(pair.join_peer());
        // Stops the test before the iterators below could run past a short read.
        ASSERT_GE(after.size(), 24u);
        // The first twelve bytes are the acknowledgement: its code, DE AD BE EF and the CRC of
        // that word. The last four are the first word of the menu that follows.
        EXPECT_EQ(vnp4_wire::hex(std::vector<uint8_t>(after.begin(), after.begin() + 16)),
                  "12 AF 00 14 DE AD BE EF 7C 9C A3 5A 1C A1 1F 03");
    }
}

} // namespace

namespace {

// One replication of the source pool's BLOB "src" into the target pool under "copy".
struct replication {
    std::string sent, received;
    uint64_t accounted = 0;
    uint8_t filter_mode = 0; // the sender's at its end
};

// The target's receiver runs as the peer while the sender reads the BLOB from the source pool
// through its table. The caller passes the BLOB's uncompressed length, which must match what "src"
// holds.
replication replicate(korvane_test::memory_pool &source, korvane_test::memory_pool &target,
                      uint32_t v2, uint64_t length) {
    replication out;
    korvane_test::transact_pair pair;
    EXPECT_TRUE(pair.ok()) << pair.error();
    korvane_test::memory_store *st = target.open_store();
    std::vector<uint8_t> tag(32, 0);
    pair.run_peer([&](transact_t *server) {
        uint32_t cancelled = 0;
        out.received = text(vd_vnp3_block_receive_with(
            target.table(), server, nullptr, MENU, ROUND, ERRORS, 0, target.session(),
            target.store_handle(st), nullptr, tag.data(), &cancelled));
    });
    vd_vnp3_sender_t *s = nullptr;
    // The target's settings come first and the source's second, so the sender can tell whether
    // both pools cut alike and the stored blocklets can be offered as they are.
    out.sent = text(vd_vnp3_sender_create(pair.client(), MENU, ROUND, ERRORS, target.settings,
                                          source.settings, 0, 1, v2, 0, nullptr, nullptr, &s));
    if (s != nullptr) {
        vd_blob_tag_t *src = vd_blob_tag_create("src", 3);
        // This one call retrieves, sends and finishes; there is no separate finish as there is for
        // blocks, and the sender counts as ended once it succeeds.
        out.sent = text(vd_vnp3_sender_blob_send_with(s, source.table(), nullptr, source.session(),
                                                      src, length));
        EXPECT_EQ(vd_vnp3_sender_has_ended(s), out.sent == "ok");
        // The sender keeps its first error and hands out a stack that the caller has to destroy.
        // There must be one exactly when the send failed.
        zr_errstack_t *first = vd_vnp3_sender_get_error(s);
        EXPECT_EQ(first == nullptr, out.sent == "ok");
        if (first != nullptr)
            zr_errstack_destroy(first);
        out.accounted = vd_vnp3_sender_get_bytes_accounted(s);
        // Taken, like the accounted bytes, while the sender still exists.
        out.filter_mode = s->filter_mode;
        vd_vnp3_sender_destroy(s);
        vd_blob_tag_destroy(src);
    }
    EXPECT_FALSE(pair.join_peer());
    target.finish_store(st, "copy");
    return out;
}

// A BLOB stored in one pool replicated into another without parse: its stored blocklets are
// offered as they are, in form 1 or (after an accepted offer) form 2.
TEST(Vnp3Transfer, AStoredBlobIsReplicatedWithoutParse) {
    for (uint32_t v2 : {0u, 1u}) {
        SCOPED_TRACE(v2 != 0 ? "V2" : "form 1");
        // Both pools get the same fixed cut. If they differed, the BLOB would be parsed anew
        // instead.
        korvane_test::memory_pool source, target;
        fixed_blocklets(source);
        fixed_blocklets(target);
        const std::vector<uint8_t> input = random_bytes(300 * 4096, 17);
        ASSERT_EQ(store(source, input, "src", 1 << 20).sent, "ok");
        replication r = replicate(source, target, v2, input.size());
        EXPECT_EQ(r.sent, "ok");
        EXPECT_EQ(r.received, "ok");
        std::vector<uint8_t> stored;
        ASSERT_TRUE(target.blob_bytes("copy", &stored));
        EXPECT_EQ(stored, input);
        // The source was filled through a receiver, which adds to the received counters, so the
        // sent ones hold the replication alone.
        auto sent = [&](uint32_t id) { return vd_statistics_get(source.statistics, id); };
        EXPECT_EQ(sent(VD_STAT_REPLICATE_BLOCKLETS_SENT), 300);
        EXPECT_EQ(sent(VD_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT), 300);
        EXPECT_EQ(sent(VD_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE), int64_t(input.size()));
        EXPECT_EQ(sent(VD_STAT_REPLICATE_BLOB_DATA_SENT_SIZE), int64_t(input.size()));
        // Each retrieve that the sender opened on the source has been closed again.
        EXPECT_EQ(source.retrieves_open, 0u);
        // The first menu's 128, then the next menu's 172 in messages of at most 128.
        EXPECT_EQ(target.array_sizes, (std::vector<uint32_t>{128, 128, 44}));
    }
}

// Blocklets the source holds compressed with the target's own algorithm cross in form 2 as they
// are stored: verified in full by the target, kept compressed, their compressed bytes carried.
TEST(Vnp3Transfer, CompressedBlockletsOfTheSourceCrossAsStored) {
    korvane_test::memory_pool source, target;
    // The target must use the algorithm the blocklets are already compressed with for them to be
    // kept as they are.
    vd_settings_set(target.settings, VD_SETTING_COMPRESSION_FUNCTION, COMPRESS_LZ_JB);
    compress_t *lzjb = compress_create(COMPRESS_LZ_JB, 3);
    std::vector<korvane_test::memory_blocklet> held;
    int64_t carried = 0;
    for (uint32_t k = 0; k < 200; k++) { // a first menu of 128 with its data, then 72 asked for
        std::string text;
        // The lines repeat enough to compress well, while the number k in each of them keeps the
        // 200 blocklets different. Equal ones would share one key in the pool.
        while (text.size() < 4096)
            text += "blocklet " + std::to_string(k) + " line " + std::to_string(text.size()) + "\n";
        const std::vector<uint8_t> plain(text.begin(), text.begin() + 4096);
        vd_parsed_blocklet_t b{};
        // The hash is taken over the plain bytes and stays the blocklet's identity after
        // compression, so the key does not depend on the compressed form.
        vd_parsed_blocklet_initialise_valid(&b, const_cast<uint8_t *>(plain.data()), 4096, 0, 4096,
                                            4096, 0, 0, 0, digest(SGF_MD5, plain).data(), 16);
        std::vector<uint8_t> working(4096 + 4), output(4096 + 4 + 32);
        zr_block_t w{working.data(), uint32_t(working.size())};
        zr_block_t o{output.data(), uint32_t(output.size())};
        ASSERT_ZR_OK(vd_parsed_blocklet_compress(&b, lzjb, 3, &w, &o, nullptr));
        // Without this check a blocklet that did not compress would travel plain and the test
        // would prove nothing.
        ASSERT_NE(b.flags & VD_PARSED_BLOCKLET_COMPRESSED, 0u);
        korvane_test::memory_blocklet m;
        m.record = b;
        // The buffers end with this turn of the loop, so the compressed bytes are copied out.
        m.bytes.assign(b.data, b.data + b.compressed_length);
        carried += b.compressed_length;
        held.push_back(m);
    }
    compress_destroy(lzjb);
    // Put into the pool directly, without a receiver that could store the blocklets in another
    // form.
    source.put_blob("src", held);
    replication r = replicate(source, target, 1, 200 * 4096);
    EXPECT_EQ(r.sent, "ok");
    EXPECT_EQ(r.received, "ok");
    // The counter must hold the sum of the compressed lengths, not the 819200 bytes of the plain
    // BLOB.
    EXPECT_EQ(vd_statistics_get(source.statistics, VD_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE),
              carried);
    const korvane_test::memory_blob &copy = target.blobs["copy"];
    // The loop below indexes both lists by k, so a difference in size has to stop the test here.
    ASSERT_EQ(copy.blocklets.size(), held.size());
    EXPECT_EQ(copy.length, 200u * 4096);
    for (size_t k = 0; k < held.size(); k++) {
        SCOPED_TRACE("blocklet " + std::to_string(k));
        const auto kept = target.blocklets.find(korvane_test::memory_pool::key(&held[k].record));
        ASSERT_NE(kept, target.blocklets.end());
        EXPECT_NE(kept->second.record.flags & VD_PARSED_BLOCKLET_COMPRESSED, 0u);
        // Byte for byte the source's compressed form: the target did not compress the data again.
        EXPECT_EQ(kept->second.bytes, held[k].bytes);
        // The stored BLOB has to list the blocklets in the source's order as well.
        EXPECT_EQ(korvane_test::memory_pool::key(&copy.blocklets[k]),
                  korvane_test::memory_pool::key(&held[k].record));
    }
    EXPECT_EQ(source.retrieves_open, 0u);
}

// Pools that cut otherwise: the BLOB's bytes are read back and cut as the target cuts them; a
// BLOB stored filtered goes through the stream filters again.
TEST(Vnp3Transfer, AReplicationBetweenPoolsThatCutOtherwiseReparsesTheBlob) {
    for (uint32_t flags : {0u, VD_BLOB_FLAG_FILTERED}) {
        SCOPED_TRACE(flags != 0 ? "stored filtered" : "stored unfiltered");
        korvane_test::memory_pool source, target;
        // Only the source is given the fixed cut; the target keeps its default parser, and that
        // difference forces the reparse.
        fixed_blocklets(source);
        // The odd 77 bytes leave the source with a short 301st blocklet, so the read-back also
        // covers an uneven end.
        const std::vector<uint8_t> input = random_bytes(300 * 4096 + 77, 23);
        ASSERT_EQ(store(source, input, "src", 1 << 20).sent, "ok");
        // The flag is set on the stored BLOB directly, so the same bytes serve both turns and only
        // the choice of filter changes.
        source.blobs["src"].flags = flags;
        replication r = replicate(source, target, 0, input.size());
        EXPECT_EQ(r.sent, "ok");
        EXPECT_EQ(r.received, "ok");
        EXPECT_EQ(r.accounted, input.size());
        // The sender picks its mode from the stored flags: 3 for the filtered BLOB and the
        // unfiltered mode for the other.
        EXPECT_EQ(r.filter_mode, flags != 0 ? 3 : VD_BLOB_PARSER_UNFILTERED);
        std::vector<uint8_t> stored;
        ASSERT_TRUE(target.blob_bytes("copy", &stored));
        EXPECT_EQ(stored, input);
        EXPECT_EQ(source.retrieves_open, 0u);
        // Cut by the target's own parser, not in 4 KiB pieces.
        EXPECT_LT(target.blobs["copy"].blocklets.size(), 300u);
    }
}

} // namespace

namespace {

// The target lost a blocklet it had answered present: the replication walks back to the point
// the target names and sends from there.
TEST(Vnp3Transfer, AReplicationResendsFromTheTargetsPoint) {
    korvane_test::memory_pool source, target;
    fixed_blocklets(source);
    fixed_blocklets(target);
    const std::vector<uint8_t> input = random_bytes(300 * 4096, 19);
    ASSERT_EQ(store(source, input, "src", 1 << 20).sent, "ok");
    // The target already holds the content under another name, so it can answer present for
    // blocklets that it is then made to lose.
    ASSERT_EQ(store(target, input, "held", 1 << 20).sent, "ok");
    vd_parsed_blocklet_t lost{};
    // Blocklet 250 counted from 0, bytes 1024000 up to 1028096. It is past the 128 blocklets of a
    // first menu, so it is offered by hash before any data goes.
    const std::vector<uint8_t> piece(input.begin() + 250 * 4096, input.begin() + 251 * 4096);
    vd_parsed_blocklet_initialise_valid(&lost, nullptr, 4096, 0, 4096, 4096, 0, 0, 0,
                                        digest(SGF_MD5, piece).data(), 16);
    target.lose_before_by_hash.insert(korvane_test::memory_pool::key(&lost));
    replication r = replicate(source, target, 0, input.size());
    EXPECT_EQ(r.sent, "ok");
    EXPECT_EQ(r.received, "ok");
    // Walking back must also take back the bytes already accounted, or those after the resend
    // point would count twice.
    EXPECT_EQ(r.accounted, input.size());
    EXPECT_EQ(vd_statistics_get(target.statistics, VD_STAT_REPLICATION_RESENDS), 1);
    std::vector<uint8_t> stored;
    ASSERT_TRUE(target.blob_bytes("copy", &stored));
    EXPECT_EQ(stored, input);
}

} // namespace
