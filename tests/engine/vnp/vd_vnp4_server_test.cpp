// The VNP4 server on the in-memory pool, driven by our store client over the transaction pair:
// stores of a stream with repeats, a second identical store, a changed region, and a blocklet
// the pool loses between its match and its store by reference.
#include "engine/vnp/vd_vnp4_server.h"

#include "engine/blob/vd_blob_tag.h"
#include "engine/session/vd_client.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/vnp/vd_vnp4_blocklet_reply.h"
#include "engine/vnp/vd_vnp4_blocklet_request.h"
#include "engine/vnp/vd_vnp4_client.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "engine/vnp/vd_vnp4_menu_reply.h"
#include "engine/vnp/vd_vnp4_menu_request.h"
#include "filters/compress/compress.h"
#include "filters/signature/signature.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/engine/vnp/vnp_pool_runs.h"
#include "tests/support/vnp_pool/memory_pool.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes ownership of the error: the code and the lines are copied into the string before the stack
// is destroyed, so a caller must not touch e afterwards. A null error is success and reads "ok".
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
    // With minimum, mean and maximum all equal, the cutter has no choice of length, so a stream's
    // size divided by 64 is its number of blocklets.
    vd_settings_set(s, VD_SETTING_MINIMUM_BLOCKLET_LENGTH, 64);
    vd_settings_set(s, VD_SETTING_MEAN_BLOCKLET_LENGTH, 64);
    vd_settings_set(s, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, 64);
    vd_settings_set(s, VD_SETTING_COMPRESSION_FUNCTION, 0);
}

// n blocklets' worth of bytes whose blocklet k is pattern[k]'s fill.
std::vector<uint8_t> stream_of(const std::vector<uint32_t> &pattern) {
    std::vector<uint8_t> v;
    // The fill depends only on (p * 131 + (p >> 8)) modulo 256. As 131 is odd, numbers below 256
    // all give different blocklets; over larger ranges contents repeat, since there are no more
    // than 256 of them.
    for (uint32_t p : pattern)
        for (uint32_t i = 0; i < 64; i++)
            v.push_back(uint8_t(p * 131 + i * 7 + (p >> 8)));
    return v;
}

// What one run left behind, with "not run" and -1 standing until the run's own values replace
// them. The tag starts as 16 zero bytes, so key() has a full-width value even when a run yields no
// tag.
struct stored {
    std::string client = "not run", finish = "not run";
    int served = -1;
    std::vector<uint8_t> tag = std::vector<uint8_t>(16, 0);
    uint64_t stores_before = 0;
};

// One store of the bytes through our client and the server on the pool.
stored store(korvane_test::memory_pool &pool, const std::vector<uint8_t> &data,
             zr_test::log_capture *log = nullptr, bool cancel = false) {
    // The pool belongs to the caller and lives on after this run, which is what lets a second
    // store find the blocklets of the first. The wrapper around it is made anew for each store.
    korvane_test::vnp_memory_test_pool held(pool);
    // The last argument says whether to finish, so the cancel flag goes in inverted.
    const korvane_test::vnp4_stored run =
        korvane_test::vnp4_store(held, data, log != nullptr ? log->log() : nullptr, !cancel);
    stored out;
    out.client = run.client;
    out.finish = run.finish;
    out.served = run.served;
    // A run without a tag keeps the 16 zero bytes instead of shrinking the field to nothing.
    if (!run.tag.empty())
        out.tag.assign(run.tag.begin(), run.tag.end());
    return out;
}

// Blobs are looked up by the raw bytes of the tag held in a string. Building it from the iterators
// keeps zero bytes, which a C string would end at.
std::string key(const std::vector<uint8_t> &tag) {
    return std::string(tag.begin(), tag.end());
}

// Three stores share one pool and its store counter is never reset, so each expected count
// includes the stores before it: 25, still 25, then 27.
TEST(Vnp4Server, StoresSendOnlyTheBlockletsThePoolLacks) {
    korvane_test::memory_pool pool;
    fixed_blocklets(pool.settings);
    // 40 blocklets, 25 of them distinct.
    std::vector<uint32_t> pattern;
    // Blocklets 25 to 39 repeat numbers 5 to 19, so the 2560-byte stream has repeats within itself
    // as well as against the pool.
    for (uint32_t i = 0; i < 40; i++)
        pattern.push_back(i < 25 ? i : i - 20);
    const std::vector<uint8_t> data = stream_of(pattern);
    stored first = store(pool, data);
    ASSERT_EQ(first.client, "ok");
    EXPECT_EQ(first.served, 0);
    EXPECT_EQ(pool.stores, 25u); // one blocklet with data per distinct blocklet
    std::vector<uint8_t> copy;
    // Reading the blob back by its tag shows that the repeated blocklets were put in their right
    // places, which the store count alone cannot show.
    ASSERT_TRUE(pool.blob_bytes(key(first.tag), &copy));
    EXPECT_EQ(copy, data);

    // The same again: no data crosses, the same tag.
    stored second = store(pool, data);
    ASSERT_EQ(second.client, "ok");
    EXPECT_EQ(pool.stores, 25u);
    EXPECT_EQ(second.tag, first.tag);

    // A changed region: only its blocklets.
    std::vector<uint32_t> changed = pattern;
    // Fills 1000 and 1001 start with bytes 187 and 62, which none of the fills 0 to 24 starts
    // with, so both are new to the pool. The old fills 10 and 11 still occur later in the stream,
    // at positions 30 and 31.
    changed[10] = 1000;
    changed[11] = 1001;
    const std::vector<uint8_t> other = stream_of(changed);
    stored third = store(pool, other);
    ASSERT_EQ(third.client, "ok");
    EXPECT_EQ(pool.stores, 27u);
    ASSERT_TRUE(pool.blob_bytes(key(third.tag), &copy));
    EXPECT_EQ(copy, other);
    // Checked after all three runs, so a store or cluster left open by any one of them would show
    // here.
    EXPECT_EQ(pool.stores_open, 0u);
    EXPECT_EQ(pool.clusters_out, 0u);
}

// The client sends a long stream and then cancels instead of finishing. Blocklets may have reached
// the pool by then; what must not exist is a blob, and no store may remain open.
TEST(Vnp4Server, ACancelMidStreamLeavesNoFinishedBlob) {
    korvane_test::memory_pool pool;
    fixed_blocklets(pool.settings);
    std::vector<uint32_t> pattern;
    // 3000 blocklets make 192000 bytes. Their contents repeat, because stream_of has at most 256
    // different fills, so this length is no measure of how many blocklets the pool receives.
    for (uint32_t i = 0; i < 3000; i++)
        pattern.push_back(i);
    stored cut = store(pool, stream_of(pattern), nullptr, true);
    EXPECT_EQ(cut.client, "ok");
    EXPECT_EQ(cut.finish, "ok"); // the cancel exchange went through
    // An orderly cancel is a normal end for the server and gives 0, unlike a cancel that follows a
    // refused menu, which ends with 2 in the scripted tests below.
    EXPECT_EQ(cut.served, 0);
    EXPECT_TRUE(pool.blobs.empty());
    EXPECT_EQ(pool.stores_open, 0u);
}

// The first store fills the pool and the second should need no data, until one match turns out to
// be stale when its store by reference is tried. The server must then ask for the data and still
// end with the same tag and bytes.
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
    // The record is found by content, because the pool's map is keyed by hash. Blocklet 12 covers
    // bytes 768 to 831 of the stream, and the 30 fills are all different, so just one entry can
    // match.
    for (const auto &[k, b] : pool.blocklets)
        if (b.bytes == std::vector<uint8_t>(data.begin() + 12 * 64, data.begin() + 13 * 64))
            lost = b.record;
    // Set only after the first store has succeeded, so that the loss strikes the second run.
    pool.lose_before_by_hash.insert(korvane_test::memory_pool::key(&lost));
    zr_test::log_capture log;
    stored second = store(pool, data, &log);
    ASSERT_EQ(second.client, "ok");
    EXPECT_EQ(second.tag, first.tag);
    std::vector<uint8_t> copy;
    ASSERT_TRUE(pool.blob_bytes(key(second.tag), &copy));
    EXPECT_EQ(copy, data);
    // One lost blocklet causes exactly one resend; a higher count would mean that blocklets the
    // pool still holds were asked for too.
    EXPECT_EQ(vd_statistics_get(pool.statistics, VD_STAT_REPLICATION_RESENDS), 1);
    bool retried = false;
    // The whole line is compared, so a change to the server's wording of this message fails the
    // test.
    for (const std::string &l : log.at(ZR_LOG_INFORMATION))
        retried = retried || l == "Replicating by hash failed. Requesting data. Retrying.";
    EXPECT_TRUE(retried);
}

} // namespace

namespace {

// 64-byte blocklets filled with their number, as records with their data.
std::vector<korvane_test::memory_blocklet> numbered(korvane_test::memory_pool &pool,
                                                    std::vector<uint8_t> fills) {
    std::vector<korvane_test::memory_blocklet> out;
    // The signature function comes from the pool's own settings, so these hashes are of the same
    // kind as those the pool works with. Call this after the settings are made.
    sgf_t *h = sgf_create(int32_t(vd_settings_get_signature_function(pool.settings)));
    for (uint8_t f : fills) {
        korvane_test::memory_blocklet m;
        m.bytes.assign(64, f);
        uint8_t digest[32];
        sgf_hash_buffer(h, m.bytes.data(), 64, digest);
        // The record gets lengths and hash but no data pointer. The bytes stay beside it in
        // m.bytes, and the scripted client joins the two only when it sends a blocklet.
        vd_parsed_blocklet_initialise_valid(&m.record, nullptr, 64, 0, 64, 64, 0, 0, 0, digest,
                                            sgf_width(h));
        out.push_back(m);
    }
    sgf_destroy(h);
    return out;
}

// The hash of the blocklets' hashes, as a HashOfHashes tag.
std::vector<uint8_t> hash_of_hashes(korvane_test::memory_pool &pool,
                                    const std::vector<korvane_test::memory_blocklet> &list) {
    sgf_t *h = sgf_create(int32_t(vd_settings_get_signature_function(pool.settings)));
    // Sixteen bytes of each hash go in, in list order, so the same blocklets in another order give
    // another tag. The result is cut to 16 bytes as well.
    for (const auto &b : list)
        sgf_add(h, vd_blocklet_hash_get_bytes(&b.record.hash), 16);
    uint8_t d[32];
    sgf_answer_into(h, d);
    sgf_destroy(h);
    return std::vector<uint8_t>(d, d + 16);
}

enum : uint16_t {
    STORE = VNP4_MENU_FLAG_STORE,
    FIRST = VNP4_MENU_FLAG_FIRST,
    TAG = VNP4_MENU_FLAG_TAG,
    FINISH = VNP4_MENU_FLAG_FINISH,
};

// A client that writes menus and answers blocklet requests as told.
struct scripted_client {
    // Held by reference, so several clients can follow one another on the same pool and each sees
    // what the earlier ones stored.
    korvane_test::memory_pool &pool;
    korvane_test::transact_pair pair;
    // Written by the server's side of the pair, so it is only to be read once end() has joined
    // that side.
    int served = -1;
    zr_test::log_capture log;
    // The stream index of the next menu's first entry, carried from menu to menu: after a menu of
    // three blocklets the next one starts at 3.
    uint64_t first = 0;
    bool tamper = false; // the data sent does not match its hash
    int damaged = -1;    // the one entry of the menu whose data does not match its hash
    int short_at = -1;   // the one entry whose blocklet comes a byte short
    // How the data travels: as it is, compressed, compressed from other bytes (a valid CRC), or
    // compressed behind a length prefix that is not the blocklet's.
    enum { plain, packed, packed_other, wrong_prefix } form = plain;

    explicit scripted_client(korvane_test::memory_pool &p) : pool(p) {
        // The server's side keeps a pointer to this object and writes served and log through it,
        // so the client must stay in place until end() has joined the peer.
        pair.run_peer([this](transact_t *server) {
            served = vd_vnp4_server_run_with(pool.table(), pool.session(), server, log.log());
        });
        EXPECT_ZR_OK(vd_vnp4_write_client_configuration(pair.client(), VNP4_CHANNEL_CONFIGURATION,
                                                        0, VNP4_PROTOCOL_VERSION));
    }

    // The blocklet's data compressed the way form says, into packed (or a copy in *other).
    void pack(vd_parsed_blocklet_t *b, std::vector<uint8_t> *packed, vd_parsed_blocklet_t **other) {
        const uint32_t n = b->blocklet_length;
        // Four bytes more than the blocklet, to leave room for the length prefix that goes in
        // front of the data before compression.
        std::vector<uint8_t> working(n + 4);
        packed->assign(n + 64, 0);
        // Deflate makes 64 bytes small enough to travel compressed behind the header.
        compress_t *deflate = compress_create(COMPRESS_GZIP, 3);
        if (form == wrong_prefix) {
            // Only the lowest prefix byte is written and the other three stay zero, so this holds
            // for blocklets of up to 254 bytes. For 64 bytes the prefix says 65.
            working[0] = uint8_t(n + 1); // little-endian: one byte more than the blocklet holds
            std::memcpy(working.data() + 4, b->data, n);
            uint32_t out = 0;
            EXPECT_ZR_OK(compress_run(deflate, 3, working.data(), n + 4, packed->data(),
                                      uint32_t(packed->size()), &out, 0, nullptr));
            // The record now points into the caller's buffer, which therefore has to live until
            // the reply has been written.
            b->data = packed->data();
            b->compressed_length = out;
            b->flags |= VD_PARSED_BLOCKLET_COMPRESSED;
        } else {
            zr_block_t w{working.data(), uint32_t(working.size())};
            zr_block_t o{packed->data(), uint32_t(packed->size())};
            EXPECT_ZR_OK(vd_parsed_blocklet_compress(b, deflate, 3, &w, &o, nullptr));
            if (form == packed_other) {
                // The altered blocklet comes back as a separate copy through other. The caller
                // sends that one in place of b and must destroy it afterwards.
                EXPECT_ZR_OK(vd_parsed_blocklet_corrupt_compressed(b, 1, nullptr, other));
            }
        }
        // Guards the test itself: had the data stayed uncompressed, the cases about compressed
        // data would pass or fail for the wrong reason.
        EXPECT_NE(b->flags & VD_PARSED_BLOCKLET_COMPRESSED, 0u);
        compress_destroy(deflate);
    }

    // One menu and its answer: "final|not final <results> <tag hex>" or the error's code and
    // first line.
    std::string menu(uint16_t flags, const std::vector<korvane_test::memory_blocklet> &list,
                     const std::vector<uint8_t> &tag, uint64_t offset, uint32_t hash_width = 16) {
        transact_t *t = pair.client();
        zr_array_t *entries = zr_array_create(sizeof(vd_parsed_blocklet_t));
        // The menu carries copies of the records without data. The hash width is overwritten in
        // the copy alone, so a test can announce a wrong width while the list stays as it was.
        for (const auto &b : list) {
            vd_parsed_blocklet_t r = b.record;
            r.data = nullptr;
            r.hash.width = hash_width;
            zr_array_append(entries, &r);
        }
        vd_vnp4_menu_request_t request;
        vd_vnp4_menu_request_clear(&request);
        vd_vnp4_menu_request_initialise(
            &request, (flags & STORE) != 0, false, (flags & FIRST) != 0, (flags & TAG) != 0,
            (flags & FINISH) != 0, false, false, entries, first,
            tag.empty() ? nullptr : vd_blob_tag_create(tag.data(), uint32_t(tag.size())), offset);
        // Moved on only after the request has taken the old value.
        first += list.size();
        uint64_t bytes = 0;
        zr_errstack_t *e = vd_vnp4_menu_request_write(&request, VNP4_PROTOCOL_VERSION, t,
                                                      VNP4_CHANNEL_MENU, nullptr, &bytes);
        vd_vnp4_menu_request_finalise(&request);
        if (e != nullptr)
            return outcome(e);
        // Blocklet requests come before the reply, when the server lacks any blocklet.
        for (;;) {
            bool arrived = false;
            // Waits until either channel has something to read or the connection has failed. A
            // failure ends the wait too, and the read of the menu reply below then meets it.
            while (transact_available(t, VNP4_CHANNEL_MENU) == 0 &&
                   transact_available(t, VNP4_CHANNEL_BLOCKLET) == 0 && !transact_failed(t))
                if (zr_errstack_t *w = transact_poll_timeout(t, 1000000, &arrived))
                    return outcome(w);
            // The blocklet channel is looked at first, so data the server asks for is supplied
            // before the reply is read. With nothing there, it is the reply's turn or the
            // connection is gone.
            if (transact_available(t, VNP4_CHANNEL_BLOCKLET) == 0)
                break;
            vd_vnp4_blocklet_request_t asked;
            vd_vnp4_blocklet_request_clear(&asked);
            if (zr_errstack_t *r =
                    vd_vnp4_blocklet_request_read(t, VNP4_CHANNEL_BLOCKLET, nullptr, &asked))
                return outcome(r);
            for (uint32_t i = 0; i < zr_array_count(asked.entries); i++) {
                auto *want = static_cast<vd_parsed_blocklet_t *>(zr_array_get(asked.entries, i));
                // The wanted entry is matched by its hash, and j is its place in the menu, which
                // is what damaged and short_at refer to. The first match is sent and the search
                // stops; a hash that is not in the list gets no answer.
                for (size_t j = 0; j < list.size(); j++)
                    if (const auto &b = list[j];
                        std::memcmp(b.record.hash.bytes, want->hash.bytes, 16) == 0) {
                        std::vector<uint8_t> data = b.bytes;
                        // Flips one bit in a fresh copy and leaves the record's hash alone. In a
                        // blocklet filled with 10, byte 5 becomes 11 while the hash still
                        // describes 64 tens.
                        if (tamper || int(j) == damaged)
                            data[5] ^= 1;
                        vd_parsed_blocklet_t sent = b.record;
                        sent.data = data.data();
                        // All three lengths drop together, 64 to 63, so the record agrees with
                        // itself and differs only from the entry that the menu announced.
                        if (int(j) == short_at)
                            sent.blocklet_length = sent.input_length = sent.unfiltered_length =
                                b.record.blocklet_length - 1;
                        // Declared outside pack() because sent may point into it until the reply
                        // is written.
                        std::vector<uint8_t> packed;
                        vd_parsed_blocklet_t *other = nullptr;
                        if (form != plain)
                            pack(&sent, &packed, &other);
                        vd_vnp4_blocklet_reply_t reply;
                        vd_vnp4_blocklet_reply_initialise(
                            &reply, false, false, other != nullptr ? other : &sent, nullptr);
                        EXPECT_ZR_OK(vd_vnp4_blocklet_reply_write(&reply, VNP4_PROTOCOL_VERSION, t,
                                                                  VNP4_CHANNEL_BLOCKLET, nullptr,
                                                                  nullptr));
                        vd_vnp4_blocklet_reply_finalise(&reply);
                        if (other != nullptr)
                            vd_parsed_blocklet_destroy_copy(other);
                        break;
                    }
            }
            // One flush after all answers to a request; the server may be waiting for them, so it
            // has to come before the next wait.
            EXPECT_ZR_OK(transact_flush_nothrow(t, VNP4_CHANNEL_BLOCKLET));
            vd_vnp4_blocklet_request_finalise(&asked);
        }
        vd_vnp4_menu_reply_t *reply = vd_vnp4_menu_reply_create();
        e = vd_vnp4_menu_reply_read(reply, t, VNP4_CHANNEL_MENU, nullptr);
        std::string out;
        // Three endings are told apart: the reply could not be read, it was read and carries the
        // server's error, or it carries results. The signed cast in the second lets a code of -1
        // print as "-1".
        if (e != nullptr) {
            out = outcome(e);
        } else if (reply->error != nullptr) {
            out = std::to_string(int32_t(zr_errstack_get_code(reply->error))) + " " +
                  zr_errstack_get_line(reply->error, 0);
        } else {
            out = reply->final ? "final" : "not final";
            for (uint32_t i = 0; i < zr_array_count(reply->results); i++) {
                auto *r = static_cast<vd_vnp4_menu_result_t *>(zr_array_get(reply->results, i));
                // One letter per entry, in menu order: P for present, C for corrupt and N for any
                // other code.
                out += r->code == VNP4_RESULT_PRESENT   ? " P"
                       : r->code == VNP4_RESULT_CORRUPT ? " C"
                                                        : " N";
            }
            if (reply->tag != nullptr) {
                char text[VD_BLOB_TAG_TEXT_SIZE];
                vd_blob_tag_to_ascii(reply->tag, text);
                out += std::string(" ") + text;
            }
        }
        vd_vnp4_menu_reply_destroy(reply);
        return out;
    }

    // The client's cancel after a failure, as the store client sends it.
    void cancel() {
        EXPECT_ZR_OK(vd_vnp4_write_cancel(pair.client(), VNP4_CHANNEL_MENU, nullptr));
        // The cancel has to leave the buffer before its answer is awaited, or both sides could sit
        // waiting for each other.
        EXPECT_ZR_OK(transact_flush_nothrow(pair.client(), VNP4_CHANNEL_MENU));
        EXPECT_ZR_OK(vd_vnp4_read_cancel_reply(pair.client(), VNP4_CHANNEL_MENU));
    }

    int end() {
        // Shut down first and join second: a server still waiting for another menu ends only when
        // the connection does. After the join, served is settled.
        pair.shut_down();
        pair.join_peer();
        return served;
    }
};

std::string hex(const std::vector<uint8_t> &b) {
    char text[VD_BLOB_TAG_TEXT_SIZE];
    vd_blob_tag_data_to_ascii(b.data(), uint32_t(b.size()), text);
    return text;
}

// All blocks share one pool, and their order matters: the first stores blocklets 1, 2 and 3, and
// the later ones count on finding them there.
TEST(Vnp4Server, TheServersRulesAgainstAScriptedClient) {
    korvane_test::memory_pool pool;
    fixed_blocklets(pool.settings);
    const auto three = numbered(pool, {1, 2, 3});
    const std::vector<uint8_t> tag = hash_of_hashes(pool, three);
    const std::string seq = "-1 Invalid VNP4 server command sequence. ";
    {
        SCOPED_TRACE("a tag menu, then an empty finish menu");
        scripted_client c(pool);
        // The offset is the stream's length up to the end of the menu, 3 * 64 = 192. The empty
        // finish menu adds nothing and so repeats 192.
        EXPECT_EQ(c.menu(STORE | FIRST | TAG, three, tag, 192), "not final N N N " + hex(tag));
        EXPECT_EQ(c.menu(STORE | FINISH, {}, {}, 192), "final " + hex(tag));
        EXPECT_EQ(c.end(), 0);
        EXPECT_EQ(pool.blobs.count(std::string(tag.begin(), tag.end())), 1u);
    }
    {
        SCOPED_TRACE("a menu without the store flag is answered at once and changes nothing");
        scripted_client c(pool);
        const auto mixed = numbered(pool, {1, 9});
        // Blocklet 1 is in the pool from the block above and 9 is not. The server still runs the
        // following store from its opening menu, so the query did not open a stream.
        EXPECT_EQ(c.menu(0, mixed, tag, 0), "not final P N " + hex(tag));
        EXPECT_EQ(c.menu(STORE | FIRST | FINISH, three, tag, 192), "final P P P " + hex(tag));
        EXPECT_EQ(c.end(), 0);
    }
    struct row {
        const char *name;
        // These bring the server into the state under test; the refused menu is then built from
        // the fields that follow.
        std::vector<std::pair<uint16_t, uint64_t>> before; // menus of `three` that go well
        uint16_t flags;
        uint64_t offset;
        std::vector<uint8_t> tag;
        uint32_t width;
        std::string result;
    } rows[] = {
        {"a stream not opened",
         {},
         STORE,
         192,
         tag,
         16,
         seq + "Only idle server streams may be opened."},
        {"opened twice",
         {{STORE | FIRST, 192}},
         STORE | FIRST,
         384,
         tag,
         16,
         seq + "Server stream is already open."},
        {"more after the tag",
         {{STORE | FIRST | TAG, 192}},
         STORE,
         384,
         tag,
         16,
         seq + "Server stream is tagged."},
        {"another length",
         {},
         STORE | FIRST | FINISH,
         191,
         tag,
         16,
         "10031 Unexpected BLOB length."},
        {"another tag",
         {},
         STORE | FIRST | FINISH,
         192,
         std::vector<uint8_t>(16, 7),
         16,
         "10031 Unexpected BLOB tag."},
        {"another hash length",
         {},
         STORE | FIRST | FINISH,
         192,
         tag,
         20,
         "10031 Incorrect hash length."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        scripted_client c(pool);
        // Only the first nine characters, the length of "not final", are compared, since the
        // letters and the tag after them are not the point here.
        for (const auto &[flags, offset] : r.before)
            EXPECT_EQ(c.menu(flags, three, tag, offset).substr(0, 9), "not final");
        EXPECT_EQ(c.menu(r.flags, three, r.tag, r.offset, r.width), r.result);
        // These refusals leave the connection usable, so the client can still exchange a cancel.
        // The server nevertheless reports the failed run with 2.
        c.cancel();
        EXPECT_EQ(c.end(), 2);
    }
}

TEST(Vnp4Server, TagsByTheirAlgorithmAndDataThatIsNotItsHash) {
    struct row {
        const char *name;
        uint64_t algorithm;
        bool tamper;
        const char *result; // the reply's start
    } rows[] = {
        {"Hash takes the menu's tag", 0, false, "final N N N 07070707070707070707070707070707"},
        {"Sequence makes one", 2, false, "final N N N 00000000000000000000000000000001"},
        {"data that is not its hash", 1, true,
         "10021 Blocklet hash or CRC does not match contents."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new pool for each row: the N results and the sequence tag ending in 1 hold only where
        // nothing has been stored before.
        korvane_test::memory_pool pool;
        fixed_blocklets(pool.settings);
        vd_settings_set(pool.settings, VD_SETTING_BLOB_TAG, r.algorithm);
        const auto three = numbered(pool, {1, 2, 3});
        scripted_client c(pool);
        c.tamper = r.tamper;
        // The tag of sixteen sevens is not the hash of these hashes. The first row takes it as it
        // is and the second replaces it, while the test above has it refused under the default
        // setting.
        const std::string got =
            c.menu(STORE | FIRST | FINISH, three, std::vector<uint8_t>(16, 7), 192);
        // A find from position 0 that returns 0 means "starts with", so text after the expected
        // start does not matter.
        EXPECT_EQ(got.rfind(r.result, 0), 0u) << got;
        if (r.tamper) {                 // a network-class failure: no cancel exchange follows
            EXPECT_EQ(pool.stores, 0u); // nothing filed under a hash its bytes lack
        }
        EXPECT_EQ(c.end(), r.tamper ? 2 : 0);
    }
}

TEST(Vnp4Server, ACorruptCopyIsReplacedByTheDataSent) {
    korvane_test::memory_pool pool;
    fixed_blocklets(pool.settings);
    const auto three = numbered(pool, {1, 2, 3});
    // Puts the middle blocklet into the pool through an older blob, so the store meets a copy that
    // exists and is then marked as bad.
    pool.put_blob("old", {three[1]});
    pool.blocklets[korvane_test::memory_pool::key(&three[1].record)].cluster_flags = 0x2;
    scripted_client c(pool);
    // On the wire a corrupt copy is a blocklet the server asks for, like one it lacks.
    EXPECT_EQ(c.menu(STORE | FIRST | FINISH, three, hash_of_hashes(pool, three), 192),
              "final N N N " + hex(hash_of_hashes(pool, three)));
    EXPECT_EQ(c.end(), 0);
    // Just the marked copy is replaced; the other two blocklets are ordinary first stores. The
    // cleared flag below shows that the entry under the same key is usable again.
    EXPECT_EQ(pool.replacements, 1u);
    EXPECT_EQ(pool.blocklets[korvane_test::memory_pool::key(&three[1].record)].cluster_flags, 0u);
}

TEST(Vnp4Server, BlockletDataThatIsNotWhatItsEntrySaysIsRefused) {
    struct row {
        const char *name;
        bool tamper;
        // An int, because the client's enum has no name; it is cast back through decltype where it
        // is used.
        int form;
        const char *result; // the reply's start
    } rows[] = {
        {"its own bytes, compressed", false, scripted_client::packed, "final N N N "},
        {"other bytes", true, scripted_client::plain,
         "10021 Blocklet hash or CRC does not match contents."},
        {"other bytes, compressed with a valid CRC", false, scripted_client::packed_other,
         "10021 Blocklet hash or CRC does not match contents."},
        {"a length prefix that is not the blocklet's", false, scripted_client::wrong_prefix,
         "10021 Blocklet hash or CRC does not match contents."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        korvane_test::memory_pool pool;
        fixed_blocklets(pool.settings);
        const auto three = numbered(pool, {1, 2, 3});
        scripted_client c(pool);
        c.tamper = r.tamper;
        c.form = decltype(c.form)(r.form);
        const std::string got =
            c.menu(STORE | FIRST | FINISH, three, hash_of_hashes(pool, three), 192);
        EXPECT_EQ(got.rfind(r.result, 0), 0u) << got;
        // Taken from the expected text, so a row needs no separate field: a result that starts
        // with "final" expects three stores and a clean end, and any other expects none and 2.
        const bool refused = std::string(r.result).rfind("final", 0) != 0;
        EXPECT_EQ(pool.stores, refused ? 0u : 3u); // nothing filed under a hash its bytes lack
        EXPECT_EQ(c.end(), refused ? 2 : 0);
    }
}

// Replies are read and verified ahead of their stores: a bad blocklet anywhere in a menu stores
// the ones before it, none after, and is answered as if it came alone.
TEST(Vnp4Server, ABadBlockletAmongManyStoresOnlyThoseBeforeIt) {
    struct row {
        const char *name;
        // Menu positions counted from 0, with -1 for no such blocklet. Each row sets exactly one
        // of the two.
        int damaged, short_at;
        bool packed;
        const char *result;
    } rows[] = {
        {"damaged in the middle of a batch", 9, -1, false,
         "10021 Blocklet hash or CRC does not match contents."},
        {"damaged and compressed, in a later batch", 21, -1, true,
         "10021 Blocklet hash or CRC does not match contents."},
        {"damaged, the last", 39, -1, false,
         "10021 Blocklet hash or CRC does not match contents."},
        {"a byte short in the middle of a batch", -1, 5, false,
         "10031 Incompatible blocklet lengths during replication."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        korvane_test::memory_pool pool;
        fixed_blocklets(pool.settings);
        std::vector<uint8_t> fills;
        // Forty different fills, so no blocklet stands in for another and the store count equals
        // the number of entries filed. Position i has fill i + 1.
        for (uint8_t f = 1; f <= 40; f++)
            fills.push_back(f);
        const auto forty = numbered(pool, fills);
        scripted_client c(pool);
        c.damaged = r.damaged;
        c.short_at = r.short_at;
        // The form applies to the whole menu, so in the compressed row the 21 intact blocklets
        // before the damaged one also travel compressed and must be stored.
        c.form = r.packed ? scripted_client::packed : scripted_client::plain;
        const std::string got =
            c.menu(STORE | FIRST | FINISH, forty, hash_of_hashes(pool, forty), 64 * 40);
        EXPECT_EQ(got, r.result);
        // The bad position is also the number of blocklets before it: damage at 21 expects 21
        // stores, positions 0 to 20 present and 21 to 39 absent.
        const int bad = r.damaged >= 0 ? r.damaged : r.short_at;
        EXPECT_EQ(pool.stores, uint32_t(bad));
        for (int i = 0; i < 40; i++)
            EXPECT_EQ(pool.blocklets.count(korvane_test::memory_pool::key(&forty[i].record)),
                      i < bad ? 1u : 0u)
                << i;
        // Only the length mismatch is followed by a cancel exchange; after data that fails its
        // hash the client goes straight to shutting down.
        if (r.short_at >= 0)
            c.cancel();
        EXPECT_EQ(c.end(), 2);
    }
}

} // namespace
