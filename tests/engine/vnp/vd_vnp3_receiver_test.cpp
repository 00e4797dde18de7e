// The VNP3 receiver on the server end of a transaction pair, storing into the in-memory pool,
// against a sender scripted message by message on the client end: a transfer with blocklets
// stored by hash and with data, a resend after the pool lost a blocklet, and a peer's faults.
#include "engine/vnp/vd_vnp3_receiver.h"

#include "engine/settings/vd_statistics.h"
#include "filters/compress/compress.h"
#include "tests/engine/vnp/vnp4_wire.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/support/vnp_pool/memory_pool.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using vnp4_wire::bytes;

// Both ends must use the same three channel ids: sender opens its channel with them and
// receiving::start passes them to the receiver in the same order.
constexpr uint16_t MENU = 3, ROUND = 4, ERRORS = 6;

// A blocklet of the test: its bytes and its record (hash over the bytes, the pool's function).
struct blocklet {
    std::vector<uint8_t> data;
    vd_parsed_blocklet_t b{};
};

// The bytes depend only on seed and length, so the same arguments give the same blocklet and hash.
// Seed 1 gives 31, 38, 45 and so on, seed 2 starts at 62, each value wrapping at 256.
blocklet make(korvane_test::memory_pool &pool, uint8_t seed, uint32_t length) {
    blocklet x;
    x.data.resize(length);
    for (uint32_t i = 0; i < length; i++)
        x.data[i] = uint8_t(seed * 31 + i * 7);
    // The hash function comes from the pool's settings, so the record's hash is of the kind this
    // pool works with.
    sgf_t *h = sgf_create(int32_t(vd_settings_get_signature_function(pool.settings)));
    uint8_t digest[32];
    sgf_hash_buffer(h, x.data.data(), length, digest);
    // The record gets a null data pointer: the bytes stay in x.data, and sender::data takes them
    // from there.
    vd_parsed_blocklet_initialise_valid(&x.b, nullptr, length, 0, length, length, 0, 0, 0, digest,
                                        sgf_width(h));
    sgf_destroy(h);
    return x;
}

// Puts a blocklet into the form put_blob takes, so that a test can have the pool hold it before
// the transfer starts.
korvane_test::memory_blocklet held(const blocklet &x) {
    korvane_test::memory_blocklet m;
    m.record = x.b;
    m.bytes = x.data;
    return m;
}

// The digest over the blocklet hashes the sender offered.
std::vector<uint8_t> digest_of(const std::vector<const blocklet *> &all) {
    // This is MD5 over the first 16 bytes of each hash, whatever the pool's signature function.
    // Order and repeats count: for {a, b, c, b} it runs over 64 bytes, with b's hash in it twice.
    sgf_t *h = sgf_create(SGF_MD5);
    for (const blocklet *x : all)
        sgf_add(h, vd_blocklet_hash_get_bytes(&x->b.hash), 16);
    uint8_t digest[16];
    sgf_answer_into(h, digest);
    sgf_destroy(h);
    return std::vector<uint8_t>(digest, digest + 16);
}

// The sender's side, written by hand on the client end.
struct sender {
    transact_t *t;
    // Created in the constructor and destroyed with the sender, so pass a sender by reference: a
    // copy would destroy the same channel a second time.
    vd_vnp3_channel_t *c = nullptr;
    bool v2 = false; // form-2 entries and data messages, after an accepted offer
    explicit sender(transact_t *transaction) : t(transaction) {
        EXPECT_ZR_OK(vd_vnp3_channel_create(t, MENU, ROUND, ERRORS, &c));
    }
    ~sender() { vd_vnp3_channel_destroy(c); }
    void round(uint32_t code, uint64_t value) {
        EXPECT_ZR_OK(vd_vnp_send_data_message(t, ROUND, code, value));
    }
    // Writes one message on the menu channel: the 12-byte header built by the channel, then the
    // trailer. The value is sent as given and is not checked against the trailer, which lets the
    // fault scripts announce entries or bytes that never follow.
    void checked(uint32_t code, uint32_t value, const std::vector<uint8_t> &trailer = {}) {
        uint8_t header[12];
        EXPECT_ZR_OK(vd_vnp3_channel_build_menu_header(c, code, value, header));
        std::vector<uint8_t> all(header, header + 12);
        all.insert(all.end(), trailer.begin(), trailer.end());
        EXPECT_ZR_OK(transact_write_direct(t, MENU, all.data(), uint32_t(all.size()), true));
    }
    // A first menu goes out under its own code. After one, the scripts read no reply and send the
    // data of each entry. After a further menu, reply() gives the entries whose data is wanted.
    void menu(bool first, const std::vector<const blocklet *> &entries) {
        std::vector<uint8_t> trailer;
        for (const blocklet *x : entries) {
            uint8_t record[64];
            // Both forms are sized for a 16-byte hash, and the result has to fit the 64-byte
            // record buffer.
            uint32_t n =
                v2 ? vd_parsed_blocklet_serial_size_v2(16) : vd_parsed_blocklet_serial_size_v1(16);
            if (v2)
                vd_parsed_blocklet_serialise_v2(&x->b, record, n);
            else
                vd_parsed_blocklet_serialise_v1(&x->b, record, n);
            trailer.insert(trailer.end(), record, record + n);
        }
        checked(first ? VNP3_FIRST_MENU : VNP3_MENU, uint32_t(entries.size()), trailer);
    }
    // A data message of the blocklets, numbered from first; in form 2 each record may be another
    // blocklet's (records).
    void data(uint64_t first, const std::vector<const blocklet *> &list, uint32_t count = 0,
              int damage = -1, const std::vector<const blocklet *> &records = {}) {
        // The body is a 32-bit count, then for each blocklet its 64-bit number, in form 2 its
        // record, and its bytes.
        bytes body;
        // A count of 0 stands for the size of the list, so only an empty list gives a message that
        // says it has no blocklets.
        body.u32(count != 0 ? count : uint32_t(list.size()));
        for (size_t i = 0; i < list.size(); i++) {
            body.u64(first + i);
            if (v2) {
                uint8_t record[64];
                const uint32_t n = vd_parsed_blocklet_serial_size_v2(16);
                // When records is given it needs an entry for each one in list, as it is read with
                // the same index.
                vd_parsed_blocklet_serialise_v2(records.empty() ? &list[i]->b : &records[i]->b,
                                                record, n);
                body.raw(std::vector<uint8_t>(record, record + n));
            }
            body.raw(list[i]->data);
        }
        // The damage is an offset into the whole body, not into a blocklet's data. It flips one
        // bit and leaves the length alone, so the header built afterwards still fits the body.
        if (damage >= 0)
            body.v[size_t(damage)] ^= 0x40;
        checked(v2 ? VNP3_BLOCKLET_DATA_V2 : VNP3_BLOCKLET_DATA_V1, uint32_t(body.size()), body.v);
    }
    // Sends the finish code, then a field of 48 bytes on the same channel: the tag filled with
    // zeros to 32 bytes, and the 16-byte digest. The tag may not be longer than 32 bytes, or the
    // fill size would wrap around.
    void finish(const std::vector<uint8_t> &tag, const std::vector<const blocklet *> &all,
                bool alter = false) {
        std::vector<uint8_t> digest = digest_of(all);
        // One flipped bit is enough to make the digest differ from the one over the hashes
        // offered.
        if (alter)
            digest[3] ^= 1;
        bytes field;
        field.raw(tag).fill(32 - tag.size(), 0).raw(digest);
        round(VNP3_FINISH, 1);
        EXPECT_ZR_OK(transact_write_direct(t, ROUND, field.v.data(), uint32_t(field.size()), true));
    }
    // The receiver's reply to a further menu: its bytes as text ("1 0 1").
    std::string reply() {
        // A failure comes back as text too, either the error or "no reply", so that the caller's
        // comparison shows what arrived instead.
        uint32_t code = 0, n = 0;
        zr_errstack_t *e = vd_vnp3_channel_receive_menu(c, &code, &n);
        if (e != nullptr)
            return vnp4_wire::refusal(e);
        std::vector<uint8_t> got;
        // Four bytes follow the n reply bytes. They are read as well, to leave the channel at the
        // start of the next message, but are not part of the text.
        if (code != VNP3_MENU_REPLY || !korvane_test::read_bytes(t, MENU, n + 4, &got))
            return "no reply";
        std::string s;
        for (uint32_t i = 0; i < n; i++)
            s += std::string(i > 0 ? " " : "") + std::to_string(got[i]);
        return s;
    }
    // Errors are dropped here because the receiver may already have ended the transfer over the
    // fault that the script sent.
    void end() {
        for (uint16_t ch : {MENU, ROUND, ERRORS})
            drop(transact_end_channel_nothrow(t, ch));
    }
    static void drop(zr_errstack_t *e) {
        if (e != nullptr)
            zr_errstack_destroy(e);
    }
};

// The receiver on the server's end; its result and tag once joined.
struct receiving {
    korvane_test::transact_pair pair;
    korvane_test::memory_pool pool;
    // Set by start(). Each test gives it back to the pool with finish_store, which makes it a
    // named blob, or with close_store.
    korvane_test::memory_store *store = nullptr;
    std::string result;
    std::vector<uint8_t> tag = std::vector<uint8_t>(32, 0);
    // Starts as neither 0 nor 1, so a test that finds one of those knows that the receiver wrote
    // it.
    uint32_t peer_cancelled = 9;
    receiving() { EXPECT_TRUE(pair.ok()) << pair.error(); }
    // The peer function works on this object through the captured pointer, so the object must stay
    // in place until join(). Settings, blobs and planned failures of the pool are set up before
    // this call.
    void start() {
        store = pool.open_store();
        pair.run_peer([this](transact_t *server) {
            zr_errstack_t *e = vd_vnp3_block_receive_with(
                pool.table(), server, nullptr, MENU, ROUND, ERRORS, 0, pool.session(),
                pool.store_handle(store), nullptr, tag.data(), &peer_cancelled);
            // Success gives "ok"; an error gives its code, a space and its first line, which is
            // the text the tests compare with.
            result = e == nullptr ? "ok"
                                  : std::to_string(zr_errstack_get_code(e)) + " " +
                                        zr_errstack_get_line(e, 0);
            if (e != nullptr)
                zr_errstack_destroy(e);
        });
    }
    // The peer writes result, tag and peer_cancelled, so read them only after this call.
    void join() { EXPECT_FALSE(pair.join_peer()); }
    int64_t stat(uint32_t id) { return vd_statistics_get(pool.statistics, id); }
};

// The pool already holds b, so only a and c travel with data while both entries of b are stored by
// hash. The whole transfer runs once for each kind of blob tag.
TEST(Vnp3Receiver, StoresByHashAndWithDataAndChecksTheDigest) {
    for (uint32_t kind : {0u, 1u, 2u}) {
        SCOPED_TRACE("tag kind " + std::to_string(kind));
        receiving r;
        vd_settings_set(r.pool.settings, VD_SETTING_BLOB_TAG, kind);
        blocklet a = make(r.pool, 1, 300), b = make(r.pool, 2, 200), c = make(r.pool, 3, 100);
        r.pool.put_blob("other", {held(b)});
        r.start();
        sender s(r.pair.client());
        s.round(VNP3_ROUND, 4);
        s.menu(false, {&a, &b, &c, &b}); // b twice: looked up once
        // One byte for each menu entry, 1 where the data is wanted: a and c are missing from the
        // pool, b is there both times.
        EXPECT_EQ(s.reply(), "1 0 1 0");
        // The value is the number of entries in the menu, 4, and not the two blocklets that follow
        // with data.
        s.checked(VNP3_DATA_READY, 4);
        s.data(0, {&a});
        // A blocklet is numbered by its place in the transfer, so c is 2 although it is the second
        // one sent.
        s.data(2, {&c});
        uint32_t code = 0;
        uint64_t progress = 0;
        ASSERT_ZR_OK(vd_vnp3_channel_receive_round(s.c, &code, &progress));
        EXPECT_EQ(code, VNP3_PROGRESS);
        // Progress counts blocklets stored by hash along with those sent: 800 bytes, of which only
        // 400 travelled.
        EXPECT_EQ(progress, 300u + 200 + 100 + 200);
        const std::vector<uint8_t> field(16, 0x5A);
        s.finish(field, {&a, &b, &c, &b});
        r.join();
        EXPECT_EQ(r.result, "ok");
        EXPECT_EQ(r.peer_cancelled, 0u);
        std::vector<uint8_t> sequence(16, 0);
        sequence[15] = 1;
        // Kind 0 keeps the tag that the sender put in the finish field, kind 1 takes the digest
        // over the offered hashes, and kind 2 gives 16 bytes that are zero but for a last byte of
        // 1.
        const std::vector<uint8_t> expected_tag = kind == 0   ? field
                                                  : kind == 1 ? digest_of({&a, &b, &c, &b})
                                                              : sequence;
        EXPECT_EQ(std::vector<uint8_t>(r.tag.begin(), r.tag.begin() + 16), expected_tag);
        // Four entries but three different blocklets, so the pool is asked three times.
        EXPECT_EQ(r.pool.presence_queries, 3u);
        r.pool.finish_store(r.store, "new");
        std::vector<uint8_t> stored, expected;
        ASSERT_TRUE(r.pool.blob_bytes("new", &stored));
        for (const blocklet *x : {&a, &b, &c, &b})
            expected.insert(expected.end(), x->data.begin(), x->data.end());
        EXPECT_EQ(stored, expected);
        EXPECT_EQ(r.stat(VD_STAT_REPLICATE_BLOCKLETS_RECEIVED), 4);
        EXPECT_EQ(r.stat(VD_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED), 2);
        EXPECT_EQ(r.stat(VD_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED), 2);
        // The data size counts a and c, 300 + 100, while the blob size below counts all four
        // entries.
        EXPECT_EQ(r.stat(VD_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE), 400);
        EXPECT_EQ(r.stat(VD_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE), 800);
    }
}

// An offer is accepted with 1, and the transfer goes on in form 2.
TEST(Vnp3Receiver, AnOfferIsAcceptedAndFormTwoFollows) {
    receiving r;
    blocklet a = make(r.pool, 1, 300), b = make(r.pool, 2, 200);
    r.start();
    sender s(r.pair.client());
    // The offer goes out before the first round, and its answer is read before the script changes
    // form.
    s.round(VNP3_BLOB_OFFER, 0);
    uint32_t code = 0;
    uint64_t value = 0;
    ASSERT_ZR_OK(vd_vnp3_channel_receive_round(s.c, &code, &value));
    EXPECT_EQ(code, VNP3_BLOB_OFFER_ACK);
    EXPECT_EQ(value, 1u);
    // This switches menu entries and data messages together; the digest in finish() is still taken
    // over the hashes alone.
    s.v2 = true;
    s.round(VNP3_ROUND, 2);
    s.menu(true, {&a, &b});
    s.checked(VNP3_DATA_READY, 2);
    s.data(0, {&a, &b});
    ASSERT_ZR_OK(vd_vnp3_channel_receive_round(s.c, &code, &value));
    EXPECT_EQ(code, VNP3_PROGRESS);
    s.finish(std::vector<uint8_t>(16, 3), {&a, &b});
    r.join();
    EXPECT_EQ(r.result, "ok");
    r.pool.finish_store(r.store, "new");
    std::vector<uint8_t> stored;
    ASSERT_TRUE(r.pool.blob_bytes("new", &stored));
    EXPECT_EQ(stored.size(), 500u);
}

// The pool has b when the menu is looked up but loses it before the store by hash, so the receiver
// has to ask for the transfer again from b on.
TEST(Vnp3Receiver, ABlockletLostBeforeItsStoreByHashIsSentAgain) {
    receiving r;
    blocklet a = make(r.pool, 1, 300), b = make(r.pool, 2, 200), c = make(r.pool, 3, 100);
    r.pool.put_blob("other", {held(b)});
    r.pool.lose_before_by_hash.insert(korvane_test::memory_pool::key(&b.b));
    r.start();
    sender s(r.pair.client());
    s.round(VNP3_ROUND, 3);
    s.menu(false, {&a, &b, &c});
    EXPECT_EQ(s.reply(), "1 0 1");
    s.checked(VNP3_DATA_READY, 3);
    s.data(0, {&a});
    s.data(2, {&c}); // already on its way when the request comes: discarded
    // The acknowledgement goes out on both the menu and the round channel. On the menu channel it
    // follows c's data, and so marks where the discarded messages end.
    s.checked(VNP3_RESEND_ACK, VNP3_DEADBEEF);
    s.round(VNP3_RESEND_ACK_ROUND, VNP3_DEADBEEF2);
    // The request names the blocklet after the last one stored, and the bytes so far.
    uint32_t code = 0;
    uint64_t value = 0;
    ASSERT_ZR_OK(vd_vnp3_channel_receive_round(s.c, &code, &value));
    EXPECT_EQ(code, VNP3_RESEND_REQUEST_ROUND);
    std::vector<uint8_t> point;
    ASSERT_TRUE(korvane_test::read_bytes(s.t, ROUND, 16, &point));
    // Blocklet 0 was stored with its 300 bytes, so the request names blocklet 1 and 300 bytes.
    EXPECT_EQ(vnp4_wire::hex(point), vnp4_wire::hex(bytes().u64(1).u64(300).v));
    uint32_t n = 0;
    ASSERT_ZR_OK(vd_vnp3_channel_receive_menu(s.c, &code, &n));
    EXPECT_EQ(code, VNP3_RESEND_REQUEST);
    // The request on the menu channel has 20 more bytes. They are read only to clear the way for
    // the next reply and are not compared.
    ASSERT_TRUE(korvane_test::read_bytes(s.t, MENU, 20, &point));
    // From there, b's hash is no longer taken as seen: the pool is asked and b comes with data.
    s.round(VNP3_ROUND, 2);
    s.menu(false, {&b, &c});
    EXPECT_EQ(s.reply(), "1 1");
    s.checked(VNP3_DATA_READY, 2);
    // Numbers go on from the resend point and do not start again at 0: b is 1 and c is 2.
    s.data(1, {&b, &c});
    ASSERT_ZR_OK(vd_vnp3_channel_receive_round(s.c, &code, &value));
    EXPECT_EQ(code, VNP3_PROGRESS);
    // c was sent twice but is counted once: 300 + 200 + 100.
    EXPECT_EQ(value, 600u);
    // The digest covers each blocklet of the finished blob once, without the entries of the round
    // that was given up.
    s.finish(std::vector<uint8_t>(16, 1), {&a, &b, &c});
    r.join();
    EXPECT_EQ(r.result, "ok");
    EXPECT_EQ(r.stat(VD_STAT_REPLICATION_RESENDS), 1);
    r.pool.finish_store(r.store, "new");
    std::vector<uint8_t> stored;
    ASSERT_TRUE(r.pool.blob_bytes("new", &stored));
    EXPECT_EQ(stored.size(), 600u);
}

// Each fault of a sender ends the transfer with a protocol error of its own reference, without a
// hang: the script ends its channels after its last message.
TEST(Vnp3Receiver, ASendersFaultsAreRefused) {
    struct row {
        const char *name;
        std::function<void(sender &, const blocklet &, const blocklet &)> script;
        // Eight characters are a bare reference, which the check below wraps in the usual error
        // text; anything longer is compared as the whole result.
        std::string reference;
    };
    const std::vector<row> rows = {
        {"the first message is not a round",
         [](sender &s, const blocklet &, const blocklet &) { s.round(VNP3_PROGRESS, 0); },
         "C991872D"},
        {"data announced for no menu",
         [](sender &s, const blocklet &, const blocklet &) {
             s.round(VNP3_ROUND, 1);
             s.checked(VNP3_DATA_READY, 1);
         },
         "5B7C19E0"},
        {"a menu above 32768 entries",
         [](sender &s, const blocklet &, const blocklet &) {
             s.round(VNP3_ROUND, 1);
             // One entry over the limit. No entries follow, so the count in the header alone has
             // to bring the refusal.
             s.checked(VNP3_MENU, 32769);
         },
         "A7E0C2B5"},
        {"a misnumbered data message",
         [](sender &s, const blocklet &a, const blocklet &) {
             s.round(VNP3_ROUND, 1);
             s.menu(true, {&a});
             s.checked(VNP3_DATA_READY, 1);
             // The menu's only entry is number 0, but its data comes as number 1.
             s.data(1, {&a});
         },
         "4E2FE311"},
        {"altered data",
         [](sender &s, const blocklet &a, const blocklet &) {
             s.round(VNP3_ROUND, 1);
             s.menu(true, {&a});
             s.checked(VNP3_DATA_READY, 1);
             // In form 1 the count takes 4 bytes and the number 8, so the data starts at offset 12
             // and offset 20 is its ninth byte. The count and number stay right and only the
             // content is wrong.
             s.data(0, {&a}, 0, 20);
         },
         "10021 Received blocklet data that does not match the blocklet's hash or compressed "
         "blocklet's crc. Internal Reference #773B8E4E"},
        {"a data message of no blocklets",
         [](sender &s, const blocklet &a, const blocklet &) {
             s.round(VNP3_ROUND, 1);
             s.menu(true, {&a});
             s.checked(VNP3_DATA_READY, 1);
             s.data(0, {}, 0);
         },
         "0B9E4D61"},
        {"a data message of more blocklets than the menu has left",
         [](sender &s, const blocklet &a, const blocklet &) {
             s.round(VNP3_ROUND, 1);
             s.menu(true, {&a});
             s.checked(VNP3_DATA_READY, 1);
             // The count says 2 where the menu has a single entry.
             s.data(0, {&a}, 2);
         },
         "0B9E4D61"},
        {"a blocklet's data running past its message",
         [](sender &s, const blocklet &a, const blocklet &b) {
             s.round(VNP3_ROUND, 2);
             s.menu(true, {&a, &b});
             s.checked(VNP3_DATA_READY, 2);
             // Here the menu does have two entries, so the count of 2 is allowed, but the body
             // ends after the first blocklet.
             s.data(0, {&a}, 2);
         },
         "5A3C7E10"},
        {"a data message past the largest a sender writes",
         [](sender &s, const blocklet &a, const blocklet &) {
             s.round(VNP3_ROUND, 1);
             s.menu(true, {&a});
             s.checked(VNP3_DATA_READY, 1);
             // Only the header is sent: the announced size has to be refused before any body is
             // read.
             s.checked(VNP3_BLOCKLET_DATA_V1, 0x7FFFFFFF);
         },
         "6D0E52A9"},
        {"another message between rounds",
         [](sender &s, const blocklet &a, const blocklet &) {
             s.round(VNP3_ROUND, 1);
             s.menu(true, {&a});
             s.checked(VNP3_DATA_READY, 1);
             s.data(0, {&a});
             // All entries of the menu have been sent, so the receiver is between rounds when the
             // second offer code arrives.
             s.round(VNP3_BLOB_OFFER, 0);
         },
         "E3A1D4C7"},
        {"an altered digest",
         [](sender &s, const blocklet &a, const blocklet &) {
             s.round(VNP3_ROUND, 1);
             s.menu(true, {&a});
             s.checked(VNP3_DATA_READY, 1);
             s.data(0, {&a});
             s.finish(std::vector<uint8_t>(16, 0), {&a}, true);
         },
         "DBAF1113"},
        {"a form-2 record that is not its entry's blocklet",
         [](sender &s, const blocklet &a, const blocklet &b) {
             s.round(VNP3_BLOB_OFFER, 0);
             s.round(VNP3_ROUND, 1);
             s.v2 = true;
             s.menu(true, {&a});
             s.checked(VNP3_DATA_READY, 1);
             // The number and the bytes are those of a, but the record sent with them is b's.
             s.data(0, {&a}, 0, -1, {&b});
         },
         "2F61B8D4"},
        {"the channels end inside a menu",
         [](sender &s, const blocklet &, const blocklet &) {
             s.round(VNP3_ROUND, 1);
             // Three entries are announced and none follow, so the receiver is still waiting for
             // them when the channels end.
             s.checked(VNP3_MENU, 3);
         },
         "AD44021C"},
    };
    // Each row gets its own pair, pool and store, so one fault leaves nothing behind for the next.
    for (const row &x : rows) {
        SCOPED_TRACE(x.name);
        receiving r;
        blocklet a = make(r.pool, 1, 300), b = make(r.pool, 2, 200);
        r.start();
        {
            // The channels are ended before the join, since a receiver still waiting for a message
            // would otherwise keep the join waiting. The sender goes out of scope only after the
            // receiver is done.
            sender s(r.pair.client());
            x.script(s, a, b);
            s.end();
            r.join();
        }
        EXPECT_EQ(r.result, x.reference.size() == 8
                                ? "10021 Internal reference #" + x.reference + "."
                                : x.reference);
        // A fault found by the receiver does not count as the peer cancelling, even though the
        // sender ended its channels.
        EXPECT_EQ(r.peer_cancelled, 0u);
        r.pool.close_store(r.store);
    }
}

// The receiver is waiting for data when the cancel arrives. It ends with the sender's own code and
// text, reports the peer as the one who cancelled, and the store is ended.
TEST(Vnp3Receiver, ASenderThatCancelsEndsTheTransferWithItsError) {
    receiving r;
    blocklet a = make(r.pool, 1, 300);
    r.start();
    sender s(r.pair.client());
    s.round(VNP3_ROUND, 1);
    s.menu(true, {&a});
    zr_errstack_t *reason = zr_errstack_create(10017, "Transaction has been canceled.");
    zr_errstack_t *e = vd_vnp3_channel_cancel(s.c, reason);
    EXPECT_TRUE(zr_errstack_equal(e, reason));
    // The returned error equals the reason but is destroyed separately from it.
    zr_errstack_destroy(e);
    zr_errstack_destroy(reason);
    r.join();
    EXPECT_EQ(r.result, "10017 Transaction has been canceled.");
    EXPECT_EQ(r.peer_cancelled, 1u);
    EXPECT_TRUE(r.pool.store_handle(r.store) != nullptr && r.store->ended);
    r.pool.close_store(r.store);
}

} // namespace

namespace {

TEST(Vnp3Receiver, APoolFailureReachesTheSenderWithItsCodeAndText) {
    receiving r;
    // Set before start(). The transfer has a single blocklet, so the store that fails is the one
    // for a.
    r.pool.fail_store_at = 1;
    blocklet a = make(r.pool, 1, 300);
    r.start();
    sender s(r.pair.client());
    s.round(VNP3_ROUND, 1);
    s.menu(true, {&a});
    s.checked(VNP3_DATA_READY, 1);
    s.data(0, {&a});
    uint32_t code = 0;
    uint64_t value = 0;
    // The sender gets the pool's code and text behind "Error storing BLOB.", while the receiver's
    // own result below has the text without that prefix.
    EXPECT_EQ(vnp4_wire::refusal(vd_vnp3_channel_receive_round(s.c, &code, &value)),
              "10007 Error storing BLOB. The pool failed this store.");
    r.join();
    EXPECT_EQ(r.result, "10007 The pool failed this store.");
    EXPECT_TRUE(r.store->ended);
    r.pool.close_store(r.store);
}

} // namespace

namespace {

// In form 2 a compressed blocklet travels compressed: it is expanded and hashed before it is
// filed, so a valid compressed block of other bytes under the hash is refused.
TEST(Vnp3Receiver, CompressedBlockletsAreVerifiedInFull) {
    // Repeated text is used because it compresses well; the bytes that make() produces are not
    // needed here.
    std::string text;
    while (text.size() < 3000)
        text += "the quick brown fox jumps over the lazy dog " + std::to_string(text.size()) + "\n";
    for (bool other_bytes : {false, true}) {
        SCOPED_TRACE(other_bytes ? "other bytes under the hash" : "the blocklet's own bytes");
        receiving r;
        // This is only an empty blocklet to start from: its bytes and its record are both replaced
        // below.
        blocklet plain = make(r.pool, 0, 0);
        plain.data.assign(text.begin(), text.begin() + 3000);
        sgf_t *md5 = sgf_create(SGF_MD5);
        uint8_t hash[16];
        sgf_hash_buffer(md5, plain.data.data(), 3000, hash);
        sgf_destroy(md5);
        // Unlike in make(), the record points at its bytes here, because the compression that
        // follows works on the record.
        vd_parsed_blocklet_initialise_valid(&plain.b, plain.data.data(), 3000, 0, 3000, 3000, 0, 0,
                                            0, hash, 16);
        compress_t *lzjb = compress_create(COMPRESS_LZ_JB, 3);
        std::vector<uint8_t> working(3004), output(3004 + 32);
        zr_block_t w{working.data(), uint32_t(working.size())};
        zr_block_t o{output.data(), uint32_t(output.size())};
        ASSERT_ZR_OK(vd_parsed_blocklet_compress(&plain.b, lzjb, 3, &w, &o, nullptr));
        compress_destroy(lzjb);
        // Without this check the test could pass on a blocklet sent uncompressed, and the
        // expansion would go untested.
        ASSERT_NE(plain.b.flags & VD_PARSED_BLOCKLET_COMPRESSED, 0u);
        vd_parsed_blocklet_t *sent = &plain.b, *recompressed = nullptr;
        if (other_bytes) {
            ASSERT_ZR_OK(
                vd_parsed_blocklet_corrupt_compressed(&plain.b, 1, nullptr, &recompressed));
            sent = recompressed;
        }
        blocklet c;
        c.b = *sent;
        // What goes on the wire is the compressed block, so the data has compressed_length bytes
        // and not 3000.
        c.data.assign(sent->data, sent->data + sent->compressed_length);
        r.start();
        sender s(r.pair.client());
        s.round(VNP3_BLOB_OFFER, 0);
        s.v2 = true;
        s.round(VNP3_ROUND, 1);
        s.menu(true, {&c});
        s.checked(VNP3_DATA_READY, 1);
        s.data(0, {&c});
        s.finish(std::vector<uint8_t>(16, 3), {&c});
        // No progress message is read in this script. Ending the channels lets both cases run to
        // the join, whether the receiver accepts the blocklet or refuses it.
        s.end();
        r.join();
        // The refusal is the same one that altered plain data gets in the table of faults above.
        EXPECT_EQ(r.result, other_bytes ? "10021 Received blocklet data that does not match the "
                                          "blocklet's hash or compressed blocklet's crc. Internal "
                                          "Reference #773B8E4E"
                                        : "ok");
        // The recompressed copy exists only in the second case and belongs to the test; it is
        // released after its last use.
        if (recompressed != nullptr)
            vd_parsed_blocklet_destroy_copy(recompressed);
        r.pool.close_store(r.store);
    }
}

} // namespace
