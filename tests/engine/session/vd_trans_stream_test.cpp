// The StreamBLOB client against a server scripted from the channel map and the command table:
// stores and reads, the range write, the asynchronous requests, and what must not be sent.
#include "engine/session/vd_trans_stream.h"

#include "engine/session/vd_client.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_settings.h"
#include "platform/clock.h"
#include "tests/engine/session/session_rig.h"
#include "tests/support/testsupport.h"
#include "tests/support/transact_pair/transact_pair.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

using korvane_test::transact_pair;
using session_rig::take;

namespace {

// A client on one end of a pair, with the server's features and default settings.
struct client_rig {
    // The pair owns the transaction. The client is a raw pointer that borrows it, made with the
    // members and freed in the destructor body, which runs before pair itself is destroyed.
    transact_pair pair;
    vd_client_t *client = vd_client_create();
    uint32_t width = 0;
    explicit client_rig(const std::string &features, uint32_t channels = 16,
                        const korvane_test::transact_pair_options &o = {})
        : pair(o) {
        client->transaction = pair.client();
        client->connected = 1;
        // The tag length in bytes under the client's default settings. Tests size their tag
        // buffers and scripted tags with it, so the lengths on both sides agree.
        width = vd_settings_get_blob_tag_length(client->settings);
        EXPECT_ZR_OK(vd_server_features_create(nullptr, 0, features.c_str(), &client->features));
        // Both ends must agree on the channel count. serve decides from its own end whether
        // channel 16 is there to be read, and the client decides from its end what it may ask for.
        transact_set_channel_count(pair.client(), channels);
        transact_set_channel_count(pair.server(), channels);
        transact_set_authenticated(pair.client());
        transact_set_authenticated(pair.server());
    }
    ~client_rig() {
        // The transaction belongs to pair, so it is detached first. Otherwise the client would be
        // destroyed while still marked connected on a transaction that pair also tears down.
        client->transaction = nullptr;
        client->connected = 0;
        vd_client_destroy(client);
    }
};

// Builds the comma-separated list of names that vd_server_features_create parses. The comma is put
// before a name and left out while the string is still empty, so there is no leading or trailing
// comma.
std::string all_features() {
    std::string s;
    for (uint32_t bit :
         {VD_SERVER_FEATURES_TAG_AND_FINISH, VD_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE,
          VD_SERVER_FEATURES_STORE_OPERATION_STATISTICS})
        s += std::string(s.empty() ? "" : ",") + vd_server_features_name(bit);
    return s;
}

// Takes exactly 8 bytes and decodes them big-endian. A read that fails goes to _exrai before the
// decode, because b would not hold the 8 bytes that vd_get_be64 reads.
uint64_t u64_of(transact_t *t, uint16_t channel) {
    std::vector<uint8_t> b;
    if (!korvane_test::read_bytes(t, channel, 8, &b))
        _exrai(transact_error_text);
    return vd_get_be64(b.data());
}

uint32_t u32_of(transact_t *t, uint16_t channel) {
    std::vector<uint8_t> b;
    if (!korvane_test::read_bytes(t, channel, 4, &b))
        _exrai(transact_error_text);
    return vd_get_be32(b.data());
}

std::string text_of_channel(transact_t *t, uint16_t channel) {
    std::vector<uint8_t> b;
    korvane_test::read_channel(t, channel, &b);
    return std::string(b.begin(), b.end());
}

void put64(transact_t *t, uint16_t channel, uint64_t v) {
    uint8_t b[8];
    vd_put_be64(b, v);
    transact_write(t, channel, b, 8);
}

// One asynchronous request as the scripted server saw it.
struct seen_record {
    // Filled by command 13 from the first 36 bytes of a record: the kind at 0, then four 64-bit
    // values at 4, 12, 20 and 28.
    uint32_t kind;
    uint64_t buffer_length, buffer_offset, blob_offset, length;
};

// A server written from the channel map: an in-memory BLOB, the tag and statistics it hands
// back, and a record of what the client sent.
struct scripted_server {
    // The tag must be set to the client's width before serve runs: command 10 reads tag.size()
    // bytes as the source tag, so another length would split the channel in the wrong place.
    std::string blob, tag;
    std::map<std::string, std::string> sources; // other BLOBs by tag
    // Governs the figures in the reply to a finish and nothing else. Command 12 answers with
    // figures whatever this is set to.
    bool statistics = true;
    std::string corrupt_text = "No";
    // The i-th number belongs to the i-th record of an issue. A test may change the list between
    // issues, since it is read while command 13 is being handled.
    std::vector<uint64_t> numbers; // the numbers the issue answers
    // seen
    std::map<uint16_t, std::string> opening;
    // Command bytes in the order they arrived, including the one that ends the stream, so back()
    // tells a finish (5) from a cancel (4).
    std::vector<uint8_t> commands;
    std::vector<seen_record> records;
    // The one position shared by reads, writes and range writes. A seek replaces it, and the
    // others advance it by the bytes they moved.
    uint64_t pos = 0;

    // A success status: four zero bytes as the code on channel 0 and an empty text on channel 1.
    // Both channels are ended so that the client can tell that nothing follows.
    void reply_status(transact_t *t) {
        uint8_t zero[4] = {};
        transact_write(t, 0, zero, 4);
        transact_end_channel(t, 0);
        transact_end_channel(t, 1);
    }

    // Reads the opening values, then handles commands one at a time until a finish or a cancel, or
    // until no command byte arrives. The command channel carries the command number alone, and its
    // arguments come on other channels, so a branch has to consume exactly what belongs to its
    // command or the next one reads stale bytes.
    void serve(transact_t *t) {
        for (uint16_t c : {0, 1, 13, 2})
            opening[c] = text_of_channel(t, c);
        if (opening[1] == "CreateBLOB") {
            for (uint16_t c : {3, 9, 10, 11, 4})
                opening[c] = text_of_channel(t, c);
            // Channels count from 0, so channel 16 exists from 17 channels up. Skipping it
            // otherwise leaves no entry in opening, which a test checks with count(16).
            if (transact_get_channel_count(t) > 16)
                opening[16] = text_of_channel(t, 16);
        } else {
            opening[5] = text_of_channel(t, 5);
            // The length goes out before any command is read, because the client knows the length
            // of an opened BLOB without asking for it.
            put64(t, 2, blob.size());
            transact_flush(t, 2);
        }
        // Keyed by request number, so a number handed out twice keeps one entry, holding the later
        // record.
        std::map<uint64_t, seen_record> issued;
        while (transact_wait_bytes(t, 6, 1) != 0) {
            uint8_t c = 0;
            transact_read(t, 6, &c, 1);
            commands.push_back(c);
            if (c == 2) {
                uint64_t n = u64_of(t, 7);
                std::vector<uint8_t> data;
                // A write of length 0 has no data on channel 8, so the read is skipped for it.
                if (n != 0 && !korvane_test::read_bytes(t, 8, uint32_t(n), &data))
                    return;
                // The BLOB grows when the write passes its end and is never cut. Writing 1000
                // bytes at 0 after a seek back therefore leaves the size alone.
                if (blob.size() < pos + n)
                    blob.resize(pos + n);
                if (n != 0)
                    std::memcpy(blob.data() + pos, data.data(), n);
                pos += n;
            } else if (c == 3) {
                // A seek has no reply. It moves the position and leaves the BLOB's size as it was.
                pos = u64_of(t, 7);
            } else if (c == 1) {
                uint64_t n = u64_of(t, 7);
                // The inner min keeps the subtraction from wrapping when pos lies past the end:
                // the room is then 0 and the read returns nothing.
                uint64_t got = std::min<uint64_t>(n, blob.size() - std::min(pos, blob.size()));
                // The count goes first on channel 2 and the data on channel 3. The client has to
                // learn how many bytes to take, as a read near the end is shorter than was asked.
                put64(t, 2, got);
                transact_flush(t, 2);
                if (got != 0)
                    transact_write(t, 3, blob.data() + pos, uint32_t(got));
                transact_flush(t, 3);
                pos += got;
            } else if (c == 10) {
                // A range write copies from another BLOB the server already holds, so no data
                // crosses the connection: the client sends two bytes on 14, the source tag on 15,
                // the length on 17 and the offset on 18.
                std::vector<uint8_t> accept;
                korvane_test::read_bytes(t, 14, 2, &accept);
                std::vector<uint8_t> source;
                korvane_test::read_bytes(t, 15, uint32_t(tag.size()), &source);
                uint64_t offset = u64_of(t, 18), n = u64_of(t, 17);
                // A tag that is not in sources gets an empty entry from operator[], so the copy
                // comes to 0 bytes.
                const std::string &from = sources[std::string(source.begin(), source.end())];
                // Clipped like a read. With a source of 10 bytes, offset 3 and length 100, got is
                // min(100, 10 - 3) = 7.
                uint64_t got = std::min<uint64_t>(n, from.size() - std::min(offset, from.size()));
                blob.resize(std::max<uint64_t>(blob.size(), pos + got));
                if (got != 0)
                    std::memcpy(blob.data() + pos, from.data() + offset, got);
                pos += got;
                put64(t, 5, got);
                transact_flush(t, 5);
                // Channel 6 carries commands from the client and this text towards it; the two
                // directions do not mix. The text goes out unaltered so that a test can send
                // spellings that are nearly right.
                transact_write_text(t, 6, corrupt_text.c_str());
                transact_flush(t, 6);
            } else if (c == 11) {
                transact_write(t, 4, tag.data(), uint32_t(tag.size()));
                transact_flush(t, 4);
            } else if (c == 12) {
                // The size, its half and its quarter are three different figures for a large BLOB,
                // so a client that mixed up their order would be noticed.
                for (uint64_t v : {blob.size(), blob.size() / 2, blob.size() / 4})
                    put64(t, 7, v);
                transact_flush(t, 7);
            } else if (c == 13) {
                // A count comes first, then records with a length in front of each. The record is
                // read by its stated length, so bytes beyond the decoded fields are consumed too.
                uint32_t n = u32_of(t, 20);
                for (uint32_t i = 0; i < n; i++) {
                    uint32_t length = u32_of(t, 20);
                    std::vector<uint8_t> r;
                    korvane_test::read_bytes(t, 20, length, &r);
                    seen_record s{vd_get_be32(r.data()), vd_get_be64(r.data() + 4),
                                  vd_get_be64(r.data() + 12), vd_get_be64(r.data() + 20),
                                  vd_get_be64(r.data() + 28)};
                    records.push_back(s);
                    if (i < numbers.size())
                        issued[numbers[i]] = s;
                }
                // The reply gives the count of numbers and the numbers, then a binary error stack
                // that holds no error: a length of 4 followed by the code 0.
                transact_write_u32(t, 8, uint32_t(numbers.size()));
                for (uint64_t number : numbers)
                    transact_write_u64(t, 8, number);
                transact_write_u32(t, 8, 4);
                transact_write_u32(t, 8, 0);
                transact_flush(t, 8);
            } else if (c == 14) {
                u32_of(t, 20);
                // The latest request first, its buffer's length and offset as the client sent.
                auto it = std::prev(issued.end());
                // Copied, along with the number, because the erase invalidates the iterator.
                // Erasing makes the next wait answer the next lower number: 12 first, then 11.
                const seen_record r = it->second;
                const uint64_t number = it->first;
                issued.erase(it);
                transact_write_u32(t, 8, 4);
                transact_write_u32(t, 8, 0);
                // The length prefix of 60 counts what follows it: 52 bytes of fields (a 4-byte
                // kind and six 8-byte values) and the 8 bytes of the empty error stack written
                // afterwards. Of this array 56 bytes are sent, the 4-byte prefix and the fields.
                uint8_t b[60] = {};
                vd_put_be32(b, 56 + 4);
                vd_put_be32(b + 4, r.kind);
                vd_put_be64(b + 8, r.buffer_length);
                vd_put_be64(b + 16, r.buffer_offset);
                vd_put_be64(b + 24, r.blob_offset);
                vd_put_be64(b + 32, r.length);
                vd_put_be64(b + 40, number);
                vd_put_be64(b + 48, r.length);
                transact_write(t, 8, b, 56);
                transact_write_u32(t, 8, 4);
                transact_write_u32(t, 8, 0);
                transact_write(t, 3, blob.data() + r.blob_offset, uint32_t(r.length));
                transact_flush(t, 3);
                transact_flush(t, 8);
            } else if (c == 15) {
                // The number is consumed and not looked up, and the answer is success. A cancelled
                // request stays in issued and is still completed by a later wait.
                u64_of(t, 20);
                transact_write_u32(t, 8, 4);
                transact_write_u32(t, 8, 0);
                transact_flush(t, 8);
            } else if (c == 5 || c == 4) {
                reply_status(t);
                // The tag and the figures follow only when a store is finished. A cancel, or the
                // finish of a read, gets the bare status.
                if (c == 5 && opening[1] == "CreateBLOB") {
                    transact_write(t, 4, tag.data(), uint32_t(tag.size()));
                    if (statistics) {
                        for (uint64_t v : {blob.size(), blob.size() / 2, blob.size() / 4})
                            put64(t, 7, v);
                        transact_write(t, 7, "\x01", 1);
                    }
                }
                // The server's end is sent before waiting for the client's, so a client that first
                // waits for the whole reply is not left hanging.
                transact_send_eot(t);
                transact_wait_eot(t);
                transact_complete(t);
                return;
            }
        }
    }
};

const vd_store_format_t plain{1, 0};
const vd_store_options_t defaults{0, 0, 0, 0, 1, 1, 1};

// Opens a stream for storing. The expectation does not stop the test, so on a failed open the
// caller is handed whatever the open left in s.
vd_trans_stream_t *create(client_rig &rig, const vd_store_options_t &options = defaults) {
    vd_trans_stream_t *s = nullptr;
    EXPECT_ZR_OK(vd_trans_stream_open(rig.client, VD_TRANS_STREAM_CREATE, VD_TRANS_STREAM_WRITE,
                                      &plain, &options, 1, nullptr, nullptr, &s));
    return s;
}

// Repeatable bytes: the same length and seed give the same string, and unsigned arithmetic wraps
// by definition. The byte is taken from bit 16 up because the low bits of such a generator repeat
// after a short period.
std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = char(seed >> 16);
    }
    return s;
}

} // namespace

TEST(VdTransStream, StoreInOddWritesWithASeekThenReadItBack) {
    session_rig::start();
    const std::string data = pattern(3 * 1024 * 1024 + 17, 7);
    std::string stored;
    std::string tag;
    {
        client_rig rig(all_features(), 20);
        scripted_server server;
        server.tag = std::string(rig.width, '\x3C');
        rig.pair.run_peer([&](transact_t *t) { server.serve(t); });
        vd_trans_stream_t *s = create(rig);
        ASSERT_NE(s, nullptr);
        // Odd sizes, the first 1000 bytes written last after a seek back.
        size_t at = 1000;
        // The offset starts at 1000, and the write of 0 must succeed without moving anything.
        // These writes bring it to 1844318, leaving 1301427 bytes for the next one, 3144745 in
        // all.
        for (size_t n : {1u, 65537u, 1000003u, 777777u, 0u}) {
            ASSERT_ZR_OK(vd_trans_stream_write(s, data.data() + at, uint32_t(n)));
            at += n;
        }
        ASSERT_ZR_OK(vd_trans_stream_write(s, data.data() + at, uint32_t(data.size() - at)));
        EXPECT_EQ(vd_trans_stream_get_length(s), data.size() - 1000);
        ASSERT_ZR_OK(vd_trans_stream_seek(s, 0));
        // These land on the first 1000 bytes stored, which held data from 1000 to 1999. Beyond
        // them, stored byte i is still data byte i + 1000.
        ASSERT_ZR_OK(vd_trans_stream_write(s, data.data(), 1000));
        EXPECT_EQ(vd_trans_stream_tell(s), 1000u);
        // the position moved only by the seek: the length is the end of the data
        EXPECT_EQ(vd_trans_stream_get_length(s), data.size() - 1000);
        std::vector<uint8_t> got(rig.width);
        ASSERT_ZR_OK(vd_trans_stream_tag(s, got.data()));
        EXPECT_EQ(std::string(got.begin(), got.end()), server.tag);
        vd_operation_statistics_t before;
        vd_operation_statistics_initialise(&before);
        ASSERT_ZR_OK(vd_trans_stream_get_operation_statistics(s, &before));
        std::vector<uint8_t> finished(rig.width);
        ASSERT_ZR_OK(vd_trans_stream_finish(s, finished.data()));
        EXPECT_TRUE(vd_trans_stream_is_closed(s));
        vd_operation_statistics_t after;
        vd_operation_statistics_initialise(&after);
        ASSERT_ZR_OK(vd_trans_stream_get_operation_statistics(s, &after));
        vd_trans_stream_destroy(s, nullptr);
        // The peer has to be joined before server's fields are compared, since it fills them while
        // serve is running.
        EXPECT_FALSE(rig.pair.join_peer());
        EXPECT_EQ(after.input_bytes, data.size() - 1000) << "the kept statistics of the finish";
        EXPECT_EQ(after.unique_bytes_after, (data.size() - 1000) / 4);
        EXPECT_EQ(std::string(finished.begin(), finished.end()), server.tag);
        EXPECT_EQ(server.opening[0], "StreamBLOB");
        EXPECT_EQ(server.opening[1], "CreateBLOB");
        EXPECT_EQ(server.opening[2], "WriteOnly");
        EXPECT_EQ(server.opening[3], "DontCheckData");
        EXPECT_EQ(server.opening[9], std::string("\0\0\0\x01", 4));
        EXPECT_EQ(server.opening[16], "No");
        EXPECT_EQ(server.opening[4], std::string(2, '\0'));
        EXPECT_EQ(transact_get_number(rig.pair.client()), 2u) << "the connection goes on";
        stored = server.blob;
        tag = server.tag;
    }
    ASSERT_EQ(stored.size(), data.size() - 1000);
    // Shifted by 1000: stored offset 1000 came from data offset 2000, and everything before it was
    // overwritten after the seek.
    EXPECT_TRUE(stored.substr(1000) == data.substr(2000, stored.size() - 1000));

    client_rig rig(all_features());
    scripted_server server;
    server.blob = stored;
    rig.pair.run_peer([&](transact_t *t) { server.serve(t); });
    vd_trans_stream_t *s = nullptr;
    ASSERT_ZR_OK(vd_trans_stream_open(rig.client, VD_TRANS_STREAM_OPEN, VD_TRANS_STREAM_READ,
                                      &plain, &defaults, 0,
                                      reinterpret_cast<const uint8_t *>(tag.data()), nullptr, &s));
    EXPECT_EQ(vd_trans_stream_get_length(s), stored.size());
    std::string back;
    std::vector<uint8_t> buffer(1 << 20);
    // The last size is repeated until the end. The reads take 0, 7 and 300001 bytes, two full
    // mebibytes and then the 747585 bytes left. The read of 0 must not be mistaken for the end.
    uint32_t sizes[] = {0, 7, 300001, 1 << 20};
    for (int i = 0; !vd_trans_stream_at_end(s); i++) {
        uint32_t n = 0;
        ASSERT_ZR_OK(vd_trans_stream_read(s, buffer.data(), sizes[std::min(i, 3)], &n));
        back.append(reinterpret_cast<char *>(buffer.data()), n);
    }
    // Starts at 9 so that the check below proves the read set it to 0.
    uint32_t n = 9;
    ASSERT_ZR_OK(vd_trans_stream_read(s, buffer.data(), 100, &n));
    EXPECT_EQ(n, 0u) << "at the end";
    ASSERT_ZR_OK(vd_trans_stream_finish(s, nullptr));
    vd_trans_stream_destroy(s, nullptr);
    EXPECT_FALSE(rig.pair.join_peer());
    EXPECT_TRUE(back == stored);
    EXPECT_EQ(server.opening[5], tag);
    EXPECT_EQ(server.opening[13], "No");
}

TEST(VdTransStream, FeaturesAndRefusalsDecidedBeforeSending) {
    session_rig::start();
    korvane_test::transact_pair_options counted;
    counted.relay = korvane_test::relay_mode::pass;
    {
        // Skip compaction needs more than 16 channels: refused with nothing sent.
        client_rig rig(all_features(), 16, counted);
        vd_store_options_t options = defaults;
        options.skip_compaction = 1;
        // A pointer that is not null shows that a refused open clears its result. No peer runs in
        // this block, so an open that waited for an answer would have nobody to give one.
        vd_trans_stream_t *s = reinterpret_cast<vd_trans_stream_t *>(1);
        EXPECT_EQ(
            take(vd_trans_stream_open(rig.client, VD_TRANS_STREAM_CREATE, VD_TRANS_STREAM_WRITE,
                                      &plain, &options, 1, nullptr, nullptr, &s)),
            "7: The server does not support the skip compaction request. Try upgrading the "
            "server.");
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(rig.pair.relayed_to_server(), 0u);
    }
    // A server without feature 14 or 9: statistics and the tag are refused; a seek to the
    // current position sends nothing.
    client_rig rig("", 16, counted);
    scripted_server server;
    server.statistics = false;
    server.tag = std::string(rig.width, 'T');
    rig.pair.run_peer([&](transact_t *t) { server.serve(t); });
    vd_trans_stream_t *s = create(rig);
    ASSERT_ZR_OK(vd_trans_stream_write(s, "abc", 3));
    vd_operation_statistics_t st;
    vd_operation_statistics_initialise(&st);
    EXPECT_EQ(take(vd_trans_stream_get_operation_statistics(s, &st)),
              "7: The server does not support access to the operation statistics.");
    std::vector<uint8_t> tag(rig.width);
    EXPECT_EQ(take(vd_trans_stream_tag(s, tag.data())),
              "7: The server does not support access to the tag without closing the stream.");
    // Waits up to a second for the first bytes to pass the relay, then 50 ms more for the rest to
    // settle. Without that, late bytes of the opening or of the write could be counted against the
    // seek.
    for (int i = 0; i < 100 && rig.pair.relayed_to_server() == 0; i++)
        korvane_sleep_ms(10);
    korvane_sleep_ms(50);
    const uint64_t sent = rig.pair.relayed_to_server();
    ASSERT_ZR_OK(vd_trans_stream_seek(s, 3));
    korvane_sleep_ms(50);
    EXPECT_EQ(rig.pair.relayed_to_server(), sent) << "a seek to the position sends nothing";
    ASSERT_ZR_OK(vd_trans_stream_finish(s, tag.data()));
    // Once the stream is closed, the statistics come from the finish reply. This server sent none,
    // so the refusal has another text than it had while the stream was open.
    EXPECT_EQ(take(vd_trans_stream_get_operation_statistics(s, &st)),
              "7: Vollerand feature is not supported.");
    vd_trans_stream_destroy(s, nullptr);
    EXPECT_FALSE(rig.pair.join_peer());
    EXPECT_EQ(server.blob, "abc");
    EXPECT_EQ(server.opening.count(16), 0u) << "no channel 16 on 16 channels";
}

TEST(VdTransStream, RangeWriteTakesCorruptOnlyFromAnExactYes) {
    session_rig::start();
    // The comparison is by the whole text and by case: a different case or one extra character
    // counts as not corrupt.
    for (const char *text : {"Yes", "yes", "No", "Yes!", "YES"}) {
        SCOPED_TRACE(text);
        client_rig rig(all_features(), 20);
        scripted_server server;
        server.tag = std::string(rig.width, 'T');
        const std::string source(rig.width, 'S');
        server.sources[source] = "0123456789";
        server.corrupt_text = text;
        rig.pair.run_peer([&](transact_t *t) { server.serve(t); });
        vd_trans_stream_t *s = create(rig);
        uint64_t taken = 0;
        // Neither 0 nor 1, so both outcomes below show that the call wrote the flag.
        uint32_t corrupt = 9;
        ASSERT_ZR_OK(
            vd_trans_stream_write_blob_segment(s, reinterpret_cast<const uint8_t *>(source.data()),
                                               rig.width, true, 3, 100, &taken, &corrupt));
        EXPECT_EQ(taken, 7u);
        EXPECT_EQ(corrupt, std::string(text) == "Yes" ? 1u : 0u);
        EXPECT_EQ(vd_trans_stream_get_length(s), 7u);
        ASSERT_ZR_OK(vd_trans_stream_cancel(s));
        vd_trans_stream_destroy(s, nullptr);
        EXPECT_FALSE(rig.pair.join_peer());
        // A cancel does not roll back the scripted BLOB, so the copied range can still be examined
        // after the join.
        EXPECT_EQ(server.blob, "3456789");
    }
}

TEST(VdTransStream, AsynchronousRequestsAtAnyBufferOffset) {
    session_rig::start();
    // The asynchronous commands use channel 20, which needs at least 21 channels.
    client_rig rig(all_features(), 21);
    scripted_server server;
    server.blob = pattern(5000, 3);
    server.numbers = {11, 12};
    rig.pair.run_peer([&](transact_t *t) { server.serve(t); });
    const std::string tag(rig.width, 'A');
    vd_trans_stream_t *s = nullptr;
    ASSERT_ZR_OK(vd_trans_stream_open(rig.client, VD_TRANS_STREAM_OPEN, VD_TRANS_STREAM_READ,
                                      &plain, &defaults, 1,
                                      reinterpret_cast<const uint8_t *>(tag.data()), nullptr, &s));
    std::vector<uint8_t> memory(3000, 0);
    vd_retrieve_stream_request_t *requests[2];
    const uint32_t offsets[2] = {100, 0};
    for (int i = 0; i < 2; i++) {
        // The two buffers are the halves of memory. Request 0 puts BLOB bytes 1000 to 1999 at
        // memory offset 100, and request 1 puts bytes 2000 to 2999 at 1500.
        vd_stream_buffer_t *b = vd_stream_buffer_create(memory.data() + i * 1500, 1500);
        vd_stream_buffer_set_offset(b, offsets[i]);
        requests[i] = vd_retrieve_stream_request_create();
        vd_retrieve_stream_request_set_buffer(requests[i], b);
        vd_retrieve_stream_request_set_offset(requests[i], 1000 * uint64_t(i + 1));
        vd_retrieve_stream_request_set_length(requests[i], 1000);
    }
    ASSERT_ZR_OK(vd_trans_stream_issue_requests(s, requests, 2));
    EXPECT_EQ(vd_retrieve_stream_request_get_number(requests[0]), 11u);
    EXPECT_EQ(server.records[0].buffer_length, 1500u) << "offset plus room";
    EXPECT_EQ(server.records[0].buffer_offset, 100u);
    ASSERT_ZR_OK(vd_trans_stream_cancel_request(s, 11));
    // The server would have answered success for any number, so this refusal comes from the
    // client's own table of requests.
    EXPECT_EQ(take(vd_trans_stream_cancel_request(s, 99)), "8: Request token 0x63 is invalid.");
    // Runs backwards because the server completes the highest number first. The client has to find
    // the request by its number and not by the order of issue.
    for (int i = 1; i >= 0; i--) {
        vd_retrieve_stream_request_t *done = nullptr;
        ASSERT_ZR_OK(vd_trans_stream_wait_request(s, 0xFFFFFFFF, nullptr, &done));
        ASSERT_EQ(done, requests[i]);
        EXPECT_EQ(vd_retrieve_stream_request_get_bytes_read(done), 1000u);
        EXPECT_EQ(std::memcmp(memory.data() + i * 1500 + offsets[i],
                              server.blob.data() + 1000 * (i + 1), 1000),
                  0);
        vd_stream_buffer_destroy(vd_retrieve_stream_request_get_buffer(done), nullptr);
        vd_retrieve_stream_request_destroy(done);
    }
    // A repeated number: both leave the table and the stream is cancelled.
    server.numbers = {5, 5};
    // Both buffers may share memory here, since the issue fails and no data is delivered into
    // them.
    for (int i = 0; i < 2; i++) {
        requests[i] = vd_retrieve_stream_request_create();
        vd_retrieve_stream_request_set_buffer(requests[i],
                                              vd_stream_buffer_create(memory.data(), 100));
        vd_retrieve_stream_request_set_length(requests[i], 100);
    }
    EXPECT_EQ(take(vd_trans_stream_issue_requests(s, requests, 2)),
              "1: Internal reference #1A02E4F0. | Request token 0x5 is already in use.");
    EXPECT_EQ(vd_retrieve_stream_request_get_number(requests[0]), 0u);
    EXPECT_EQ(vd_retrieve_stream_request_get_number(requests[1]), 0u);
    EXPECT_TRUE(vd_trans_stream_is_closed(s)) << "cancelled";
    vd_trans_stream_destroy(s, nullptr);
    EXPECT_FALSE(rig.pair.join_peer());
    // A failed issue leaves the requests and their buffers with the caller, so they are freed
    // here, after the stream is gone.
    for (auto *r : requests) {
        vd_stream_buffer_destroy(vd_retrieve_stream_request_get_buffer(r), nullptr);
        vd_retrieve_stream_request_destroy(r);
    }
    EXPECT_EQ(server.commands.back(), 4) << "the cancel";
}
