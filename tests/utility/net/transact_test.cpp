// Transactions between two ends on loopback: exchanges on several channels with typed values
// and ropes, the parcels on the wire checked by an independent decoder, the reader's refusals
// and the sticky error, parcel encryption and compression, and the switch to TLS.
#include "tests/utility/net/transact_rig.h"

#include "filters/signature/signature.h"
#include "utility/core/zr_mem.h"
#include "utility/net/transact_parcel.h"

#include <future>

using parcel_codec::parcel;
using transact_rig::ends;
using transact_rig::raises;

namespace {

struct Transact : ::testing::Test {
    // Runs once before the first test of the suite; the test that switches to TLS needs the
    // package started.
    static void SetUpTestSuite() { net_rig::start_tls(); }
};

std::string text_of(transact_t *t, uint16_t channel) {
    uint32_t n = 0;
    char *text = transact_read_text(t, channel, &n);
    // The length comes from n, not from a terminator, so zero bytes inside the text would survive.
    // A null text becomes an empty string.
    std::string s = text != nullptr ? std::string(text, n) : "";
    zr_mem_free(text);
    return s;
}

TEST_F(Transact, RequestAndReplyOnSeveralChannelsOverTwoExchanges) {
    // One thread plays both ends in turn. This works because each side's messages are small enough
    // to rest in the socket buffers until the other side reads.
    ends e;
    EXPECT_EQ(transact_get_number(e.client_t), 1u);
    EXPECT_EQ(transact_get_channel_count(e.client_t), 16u);
    for (uint32_t exchange = 1; exchange <= 2; exchange++) {
        SCOPED_TRACE(exchange);
        zr_rope_t *rope = zr_rope_create_printf("rope of exchange %u", exchange);
        ASSERT_FALSE(raises([&] {
            // transact_send_text also ends its channel, which lets the server's wait for channel 0
            // finish. The plain writes on channel 1 leave it open until the EOT.
            transact_send_text(e.client_t, 0, "Hello");
            EXPECT_ZR_OK(transact_write_u8(e.client_t, 1, 0xAB));
            EXPECT_ZR_OK(transact_write_u16(e.client_t, 1, 0xBEEF));
            EXPECT_ZR_OK(transact_write_u32(e.client_t, 1, 0xDEADBEEF));
            EXPECT_ZR_OK(transact_write_u64(e.client_t, 1, 0x0123456789ABCDEFull));
            transact_write_rope(e.client_t, 2, rope);
            transact_write_rope(e.client_t, 3, nullptr);
            transact_send_eot(e.client_t);
        }));
        ASSERT_FALSE(raises([&] {
            transact_wait_channel(e.server_t, 0);
            // The state is 2 while the ended channel still holds its text, and 0 once the text has
            // been read.
            EXPECT_EQ(transact_channel_state(e.server_t, 0), 2u);
            EXPECT_EQ(text_of(e.server_t, 0), "Hello");
            EXPECT_EQ(transact_channel_state(e.server_t, 0), 0u);
            uint8_t a = 0;
            uint16_t b = 0;
            uint32_t c = 0;
            uint64_t d = 0;
            // The values come back in the order and widths of the writes: 1, 2, 4 and 8 bytes, 15
            // in all.
            EXPECT_ZR_OK(transact_read_u8(e.server_t, 1, &a));
            EXPECT_ZR_OK(transact_read_u16(e.server_t, 1, &b));
            EXPECT_ZR_OK(transact_read_u32(e.server_t, 1, &c));
            EXPECT_ZR_OK(transact_read_u64(e.server_t, 1, &d));
            EXPECT_EQ(a, 0xAB);
            EXPECT_EQ(b, 0xBEEF);
            EXPECT_EQ(c, 0xDEADBEEFu);
            EXPECT_EQ(d, 0x0123456789ABCDEFull);
            zr_rope_t *got = zr_rope_create("");
            transact_read_rope(e.server_t, 2, got);
            EXPECT_TRUE(zr_rope_equal(got, rope, 0));
            // Emptied first, so the length checked next speaks for channel 3 alone. The null rope
            // written there arrives as an empty one.
            zr_rope_set(got, "");
            transact_read_rope(e.server_t, 3, got);
            EXPECT_EQ(zr_rope_length(got), 0u);
            zr_rope_destroy(got);
            // After the EOT no more bytes can come on channel 1, so the read below fails at once
            // instead of waiting for them.
            transact_wait_eot(e.server_t);
            // A value the channel no longer holds.
            uint32_t none = 7;
            zr_errstack_t *short_read = transact_read_u32(e.server_t, 1, &none);
            EXPECT_EQ(zr_test::stack_lines(short_read), "Error reading 4 byte value.");
            net_rig::drop(short_read);
            // A failed read leaves the output as it was.
            EXPECT_EQ(none, 7u);
            transact_send_text(e.server_t, 1, "OK");
            transact_send_eot(e.server_t);
        }));
        ASSERT_FALSE(raises([&] {
            transact_wait_channel(e.client_t, 1);
            EXPECT_EQ(text_of(e.client_t, 1), "OK");
            transact_wait_eot(e.client_t);
            // By now each end has sent its own EOT and read the other's, which closes the exchange
            // in both directions; then both move to the next number.
            transact_complete(e.client_t);
            transact_complete(e.server_t);
        }));
        // Both ends count alike without telling each other: 2 after the first exchange, 3 after
        // the second.
        EXPECT_EQ(transact_get_number(e.client_t), exchange + 1);
        EXPECT_EQ(transact_get_number(e.server_t), exchange + 1);
        zr_rope_destroy(rope);
    }
}

// The parcels a sequence of writes puts on the wire.
struct write_case {
    const char *what;
    // Runs against the client end of a fresh connection, so the cases share no buffers, settings
    // or parcel numbers.
    std::function<void(transact_t *)> writes;
    // The flag bits in the cases are 1 for compressed, 2 for the end of a channel, 4 for EOT and 8
    // for no data CRC. They add up: 3 is an end mark on a compressed channel.
    std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> parcels; // channel, flags, length
};

TEST_F(Transact, RegimesEndMarksAndDirectWritesAsParcels) {
    // Twice the largest block seen in the cases, 0x40000.
    const std::vector<uint8_t> big(0x80000, 0x5A);
    const write_case cases[] = {
        {"lines: three letters wait, the line feed sends",
         [](transact_t *t) {
             // Three letters stay buffered and the line feed releases them together with itself,
             // hence one parcel of 4 bytes and not two.
             transact_set_buffering(t, 1, TRANSACT_LINES, 0);
             transact_write_text(t, 1, "abc");
             transact_write_text(t, 1, "\n");
         },
         {{1, 0, 4}}},
        {"lines: 1024 bytes without a line feed",
         [](transact_t *t) {
             transact_set_buffering(t, 1, TRANSACT_LINES, 0);
             // 1023 bytes are held back; the next one makes 1024, which goes out though no line
             // feed came.
             transact_write_text(t, 1, std::string(1023, 'x').c_str());
             transact_write_text(t, 1, "x");
         },
         {{1, 0, 1024}}},
        {"default: one byte short of 20480 stays, the next sends all",
         [](transact_t *t) {
             // The last byte completes 20480 and all of it leaves as one parcel. Had the first
             // write already been sent, there would be two.
             transact_write_text(t, 2, std::string(20479, 'y').c_str());
             transact_write_text(t, 2, "y");
         },
         {{2, 0, 20480}}},
        {"every write",
         [](transact_t *t) {
             transact_set_buffering(t, 3, TRANSACT_EVERY_WRITE, 0);
             transact_write_text(t, 3, "a");
             transact_write_text(t, 3, "bc");
         },
         {{3, 0, 1}, {3, 0, 2}}},
        {"ending an empty channel", [](transact_t *t) { transact_end_channel(t, 4); }, {{4, 2, 0}}},
        {"0x40001 bytes under regime 256, then the end",
         [&](transact_t *t) {
             // 0x40001 is one byte more than a block. The full block goes out, the odd byte waits,
             // and the end of the channel sends it in a parcel of its own before an empty one with
             // the end mark.
             transact_set_buffering(t, 5, TRANSACT_256K, 0);
             transact_write(t, 5, big.data(), 0x40001);
             transact_end_channel(t, 5);
         },
         {{5, 0, 0x40000}, {5, 0, 1}, {5, 2, 0}}},
        {"EOT with data only on channel 0",
         [](transact_t *t) {
             // The EOT first sends what channel 0 still buffers. It is itself an empty parcel on
             // channel 0, and the channel gets no separate end mark.
             transact_write_text(t, 0, "Name");
             transact_send_eot(t);
         },
         {{0, 0, 4}, {0, 4, 0}}},
        {"direct writes of 0x80000 and 0 bytes",
         [&](transact_t *t) {
             // The first write is split into two blocks of 0x40000. The empty one still puts a
             // parcel on the wire, so a zero length is not skipped.
             EXPECT_ZR_OK(transact_write_direct(t, 6, big.data(), 0x80000, false));
             EXPECT_ZR_OK(transact_write_direct(t, 6, big.data(), 0, false));
         },
         {{6, 0, 0x40000}, {6, 0, 0x40000}, {6, 0, 0}}},
        {"a direct write flushes what is buffered first",
         [&](transact_t *t) {
             // The 4 buffered bytes must go ahead of the 3 direct ones, or the channel's bytes
             // would arrive out of order.
             transact_write_text(t, 7, "head");
             EXPECT_ZR_OK(transact_write_direct(t, 7, big.data(), 3, true));
         },
         {{7, 0, 4}, {7, 0, 3}}},
        {"ending an empty compressed channel: a compress header alone",
         [](transact_t *t) {
             // The channel carries no data, yet its end parcel has a block of 32 bytes, the
             // compress header, so its flags are 1 + 2.
             transact_send_compress(t, 9, COMPRESS_GZIP);
             transact_end_channel(t, 9);
         },
         {{9, 3, 32}}},
        {"no data CRC",
         [](transact_t *t) {
             // Set before the first write, so the parcel carries flag 8. transact_send_text puts
             // the data and the end mark into the same parcel, hence 2 | 8 with 5 bytes.
             EXPECT_ZR_OK(transact_disable_data_crc(t, 8));
             transact_send_text(t, 8, "abcde");
         },
         {{8, 2 | 8, 5}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The server end stays raw so that drain can take the wire bytes as they are.
        ends e(false);
        ASSERT_FALSE(raises([&] { c.writes(e.client_t); }));
        std::vector<parcel> got;
        // drain returns after 200 ms of quiet, so bytes still buffered at the client show as a
        // missing parcel. decode throws on a bad CRC and stops at an incomplete parcel, which the
        // count below then reveals.
        ASSERT_NO_THROW(got = parcel_codec::decode(e.drain()));
        ASSERT_EQ(got.size(), c.parcels.size());
        for (size_t i = 0; i < got.size(); i++) {
            // Numbers start at 1 on each connection and run over the channels together, not per
            // channel.
            EXPECT_EQ(got[i].number, i + 1);
            EXPECT_EQ(got[i].transaction, 1u);
            EXPECT_EQ(got[i].channel, std::get<0>(c.parcels[i])) << i;
            EXPECT_EQ(got[i].flags, std::get<1>(c.parcels[i])) << i;
            EXPECT_EQ(got[i].block.size(), std::get<2>(c.parcels[i])) << i;
        }
    }
}

TEST_F(Transact, ParcelSizesCrcVectorAndNumbersOverTheConnection) {
    // The CRC-32 the parcels use.
    sgf_t *crc = sgf_create(1);
    const char text[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // 56 is the text without its terminating zero, which would change the sum.
    sgf_add(crc, text, 56);
    char hex[9];
    snprintf(hex, sizeof hex, "%08X", sgf_answer_u32(crc));
    EXPECT_STREQ(hex, "171A3F5F");
    sgf_destroy(crc);

    ends e(false);
    const std::vector<uint8_t> key(32, 7);
    std::vector<uint8_t> payload(0x40000, 1);
    ASSERT_FALSE(raises([&] {
        // The flush sends the text at once, without an end mark, so the EOT follows as a second
        // parcel.
        transact_write_text(e.client_t, 1, "12345");
        transact_flush(e.client_t, 1);
        transact_send_eot(e.client_t);
    }));
    std::vector<parcel> first = parcel_codec::decode(e.drain());
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].size, 40u); // 5 bytes: 4 prefix, 16 header, 4 CRC, 5, 7 padding, 4
    // An empty block still has its frame: 4 prefix, 16 header, 4 CRC, 0 data, 4 padding and 4
    // trailer make 32.
    EXPECT_EQ(first[1].size, 32u); // EOT
    // The peer's EOT closes the exchange; AES from the next one.
    e.send_raw(parcel_codec::encode(1, 1, 0, 4, {}));
    ASSERT_FALSE(raises([&] {
        // The peer's EOT must be in before the cipher is set, as it travels in plain. The cipher
        // is set before the exchange completes and covers the parcels of the next one.
        transact_wait_eot(e.client_t);
        transact_encrypt(e.client_t, &ef_aes256cbc, key.data(), 32);
        transact_complete(e.client_t);
    }));
    EXPECT_ZR_OK(transact_write_direct(e.client_t, 0, payload.data(), 0x40000, false));
    ASSERT_FALSE(raises([&] { transact_send_eot(e.client_t); }));
    std::vector<uint8_t> wire = e.drain();
    // With 16-byte blocks the prefix grows to 12. The data parcel is 12 + 24 + 262144 + 12 padding
    // = 262192 and the EOT 12 + 24 + 0 + 12 = 48, both multiples of 16 as CBC without padding
    // needs.
    ASSERT_EQ(wire.size(), 262192u + 48u); // 0x40000 bytes, then the EOT, under AES
    // The wire is deciphered in one run from a zero IV and then decoded with block length 16. The
    // prefix and padding depend on that length, so the default of 8 would look for the header in
    // the wrong place.
    std::vector<parcel> second =
        parcel_codec::decode(parcel_codec::cbc(EVP_aes_256_cbc(), key, wire, false), 16);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].number, 3u); // numbers run on over the exchanges
    EXPECT_EQ(second[0].transaction, 2u);
    EXPECT_EQ(second[0].block, payload);
    EXPECT_EQ(second[1].number, 4u);
    EXPECT_EQ(second[1].flags, 4);
}

TEST_F(Transact, EncryptionBetweenExchangesIsOneCbcChainPerDirection) {
    struct Case {
        // The function under test, OpenSSL's counterpart that checks it, and the block length that
        // both the cipher and the parcel layout use.
        encrypt_function_t *function;
        const EVP_CIPHER *cipher;
        uint32_t block;
    };
    const Case cases[] = {{&ef_des3cbc, EVP_des_ede3_cbc(), 8},
                          {&ef_aes128cbc, EVP_aes_128_cbc(), 16},
                          {&ef_aes256cbc, EVP_aes_256_cbc(), 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(encrypt_text(c.function, ENCRYPT_OP_SHORT_NAME));
        ends e(false);
        // The key length is asked of the function, so one loop serves all three ciphers.
        std::vector<uint8_t> key(encrypt_number(c.function, ENCRYPT_OP_KEY_LENGTH));
        // All bytes of the key differ, so the parts of the triple DES key differ as well and a
        // mix-up of them would show.
        for (size_t i = 0; i < key.size(); i++)
            key[i] = uint8_t(i * 11 + 3);
        e.send_raw(parcel_codec::encode(1, 1, 0, 4, {}));
        ASSERT_FALSE(raises([&] {
            transact_send_eot(e.client_t);
            transact_wait_eot(e.client_t);
            transact_encrypt(e.client_t, c.function, key.data(), uint32_t(key.size()));
            transact_complete(e.client_t);
        }));
        // Takes the client's plain EOT off the wire. Left there, it would stand in front of the
        // enciphered bytes and the CBC run from a zero IV would start at the wrong place.
        e.drain();
        // Our end sends two parcels; the peer answers with two enciphered in one chain.
        ASSERT_FALSE(raises([&] {
            transact_send_text(e.client_t, 1, "first parcel");
            transact_send_text(e.client_t, 2, "second parcel, longer than a block");
        }));
        // Both parcels are deciphered as a single chain. If the second had started from a fresh
        // IV, its first block would come out wrong and decode would throw on the header CRC.
        std::vector<parcel> got =
            parcel_codec::decode(parcel_codec::cbc(c.cipher, key, e.drain(), false), c.block);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(std::string(got[1].block.begin(), got[1].block.end()),
                  "second parcel, longer than a block");
        // The peer's EOT was its parcel 1, so the reply carries 2 and 3, both in transaction 2.
        // Flag 2 ends channel 3, which the wait below needs.
        std::vector<uint8_t> reply = parcel_codec::encode(2, 2, 3, 2, {'O', 'K'}, c.block);
        std::vector<uint8_t> eot = parcel_codec::encode(3, 2, 0, 4, {}, c.block);
        // Joined before enciphering, so the peer's two parcels also form one chain. It starts from
        // a zero IV of its own, apart from the client's sending chain.
        reply.insert(reply.end(), eot.begin(), eot.end());
        e.send_raw(parcel_codec::cbc(c.cipher, key, reply, true));
        ASSERT_FALSE(raises([&] { transact_wait_channel(e.client_t, 3); }));
        EXPECT_EQ(text_of(e.client_t, 3), "OK");
    }
}

TEST_F(Transact, TheReaderRefusesBrokenParcelsAndTheFailureSticks) {
    using parcel_codec::encode;
    // Takes the parcel by value and returns the changed copy. Offset 10 lies in the transaction
    // number, bytes 8 to 11 after the 4-byte prefix. The expected line names the CRC, so the
    // reader checks the header CRC before it looks at the fields.
    auto flipped = [](std::vector<uint8_t> w, size_t at) {
        w[at] ^= 0x10;
        return w;
    };
    // A parcel with 100 bytes of data is 128 bytes long. 50 of them cover the whole header and 26
    // bytes of the block, so the stream ends inside the block.
    auto cut = [](std::vector<uint8_t> w) {
        w.resize(50);
        return w;
    };
    // The last byte belongs to the trailer CRC, so the header passes and the trailer check is the
    // one that fails.
    auto bad_trailer = [](std::vector<uint8_t> w) {
        w[w.size() - 1] ^= 1;
        return w;
    };
    std::vector<uint8_t> oversize = encode(1, 1, 1, 0, {});
    // With a prefix of 4 the length field is at 16 and the header CRC at 20. The CRC is made anew
    // over the first 20 bytes, so the length itself is refused and not the sum. The announced
    // block is not sent: the header alone must be enough.
    parcel_codec::put32(&oversize[16], PARCEL_MAX_BLOCK_UNAUTHENTICATED + 1);
    parcel_codec::put32(&oversize[20], parcel_codec::crc(oversize.data(), 20));
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        uint32_t code;
        // Null where the stack also names the peer's address; the test then looks for one phrase
        // instead of comparing the whole text.
        const char *line;
        // Puts the client's channel 1 into compressed mode before the parcel arrives.
        bool decompress = false;
    };
    // encode computes correct CRCs over odd field values too. A parcel with channel 32 or a wrong
    // number thus passes both sums and is refused for the field itself.
    const Case cases[] = {
        {"out of sequence", encode(2, 1, 1, 0, {'x'}), 50004, "Parcel has bad parcel num."},
        {"a flipped header bit", flipped(encode(1, 1, 1, 0, {'x'}), 10), 50004,
         "Inbound parcel header CRC check failed."},
        {"a bad trailer CRC", bad_trailer(encode(1, 1, 1, 0, {'x'})), 50004,
         "Inbound parcel trailer CRC check failed."},
        {"a bad trailer CRC without data CRC", bad_trailer(encode(1, 1, 1, 8, {'x'})), 50004,
         "Inbound parcel trailer CRC check failed."},
        {"another transaction", encode(1, 2, 1, 0, {'x'}), 50004,
         "Parcel has bad transact number."},
        {"channel 32", encode(1, 1, 32, 0, {'x'}), 50004, "Parcel has bad channel number."},
        {"EOT with data", encode(1, 1, 0, 4, {'x'}), 50004,
         "Parcel has EOT + non-zero block length."},
        {"EOT with EOC", encode(1, 1, 0, 6, {}), 50004, "Parcel has EOT + EOC."},
        {"compressed on a plain channel", encode(1, 1, 1, 1, {'x'}), 50004,
         "Received compressed inbound parcel for an uncompressed channel."},
        {"plain on a compressed channel", encode(1, 1, 1, 0, {'x'}), 50004,
         "Received uncompressed inbound parcel for a compressed channel.", true},
        {"a block longer than any writer sends", oversize, 50004,
         "Parcel has length that is too big (sanity check)."},
        {"the peer closing inside a parcel", cut(encode(1, 1, 1, 0, std::vector<uint8_t>(100, 1))),
         50004, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ends e(false);
        if (c.decompress) {
            ASSERT_FALSE(raises([&] { transact_receive_decompress(e.client_t, 1); }));
        }
        e.send_raw(c.bytes);
        // After the crafted bytes comes the end of the stream, so a reader that wants more than
        // was sent fails instead of waiting.
        zr_socket_shutdown(e.raw, 1);
        zr_errstack_t *err = transact_receive_parcel_nothrow(e.client_t);
        ASSERT_NE(err, nullptr);
        // The code is compared as well as the text, since callers can tell failures apart by it.
        EXPECT_EQ(zr_errstack_get_code(err), c.code);
        if (c.line != nullptr) {
            EXPECT_EQ(zr_test::stack_lines(err), c.line);
        } else {
            EXPECT_NE(zr_test::stack_lines(err).find("Socket has been closed at remote."),
                      std::string::npos)
                << zr_test::stack_lines(err);
        }
        // Every raising call raises at entry; the non-raising forms answer the first failure.
        EXPECT_TRUE(raises([&] { transact_flush(e.client_t, 1); }));
        EXPECT_TRUE(raises([&] { transact_get_stream(e.client_t, 1); }));
        EXPECT_TRUE(raises([&] { transact_wait_eot(e.client_t); }));
        EXPECT_TRUE(raises([&] { transact_send_eot(e.client_t); }));
        // A write that could still be buffered is refused as well, with a stack equal to the first
        // failure. The caller owns each stack it gets, so all three are freed below.
        zr_errstack_t *again = transact_write_nothrow(e.client_t, 1, "x", 1);
        EXPECT_TRUE(zr_errstack_equal(again, err));
        zr_errstack_t *flush = transact_flush_nothrow(e.client_t, 1);
        EXPECT_TRUE(zr_errstack_equal(flush, err));
        // The query has no way to return an error and answers 0 after the failure.
        EXPECT_EQ(transact_available(e.client_t, 1), 0u);
        for (zr_errstack_t *x : {err, again, flush})
            net_rig::drop(x);
    }
}

TEST_F(Transact, CompressedChannelsRoundTrip) {
    ends e;
    std::string text;
    // Only seven different lines occur. At 20 bytes a line the text is 100,000 bytes, and it
    // compresses very well.
    for (int i = 0; i < 5000; i++)
        text += "compressible line " + std::to_string(i % 7) + "\n";
    ASSERT_FALSE(raises([&] {
        // Both ends must set the mode before data crosses; a parcel whose flag does not match its
        // channel is refused, as the test above shows.
        transact_send_compress(e.client_t, 1, COMPRESS_GZIP);
        transact_receive_decompress(e.server_t, 1);
        transact_send_compress(e.client_t, 2, COMPRESS_GZIP);
        transact_receive_decompress(e.server_t, 2);
        transact_send_text(e.client_t, 1, text.c_str());
        // Channel 2 ends without data, so just a compress header crosses, and the reader must take
        // that for an empty channel.
        transact_end_channel(e.client_t, 2);
        transact_send_eot(e.client_t);
        // Everything sent before the EOT has arrived once this returns, so the checks below have
        // nothing left to wait for.
        transact_wait_eot(e.server_t);
    }));
    EXPECT_EQ(text_of(e.server_t, 1), text);
    EXPECT_EQ(transact_channel_state(e.server_t, 2), 0u);
    // The count is of wire bytes, parcel frames included. It must stay under 100,000 / 4 = 25,000,
    // which the plain text could not.
    EXPECT_LT(cs_get_bytes_read(e.server), text.size() / 4) << "the channel went compressed";
}

std::string observed(transact_t *t, const char *name) {
    zr_observation_t entry{};
    zr_observe_get(transact_get_observe(t), name, 0, &entry);
    return entry.value;
}

TEST_F(Transact, ObservationsTellTheConnectionAndStopAtAFailure) {
    ends e;
    ASSERT_FALSE(raises([&] {
        // One whole exchange, so that the number has moved to 2 and bytes have gone both ways
        // before the values are read.
        transact_send_text(e.client_t, 0, "Ping");
        transact_send_eot(e.client_t);
        transact_wait_eot(e.server_t);
        transact_send_eot(e.server_t);
        transact_wait_eot(e.client_t);
        transact_complete(e.client_t);
        transact_complete(e.server_t);
    }));
    // The refresh runs the callbacks, so it comes after the exchange and before the values are
    // looked up.
    EXPECT_ZR_OK(zr_observe_refresh(transact_get_observe(e.client_t)));
    EXPECT_EQ(observed(e.client_t, "Transaction Number"), "2");
    EXPECT_EQ(observed(e.client_t, "Transaction Remote Address"), e.ip);
    EXPECT_EQ(observed(e.client_t, "Transaction Remote Port"), std::to_string(e.listener.port()));
    zr_rope_t *local = zr_rope_create("");
    EXPECT_ZR_OK(zr_net_addr_to_text(cs_get_local_addr(e.client), ZR_NET_ADDR_NUMERIC, local));
    EXPECT_EQ(observed(e.client_t, "Transaction Local Address"), zr_rope_text(local));
    zr_rope_destroy(local);
    EXPECT_EQ(observed(e.client_t, "Transaction Local Port"),
              std::to_string(cs_get_local_port(e.client)));
    // Nothing is sent between the refresh and this line, so the stream's own counter can be
    // compared exactly.
    EXPECT_EQ(observed(e.client_t, "Transaction Total Tx"),
              std::to_string(cs_get_bytes_written(e.client)));
    EXPECT_EQ(observed(e.client_t, "Transaction Total Rx"), "32"); // the server's EOT
    EXPECT_EQ(observed(e.client_t, "Transaction Client/Server ID"), "0");
    // After a failure the callbacks answer the failure instead of a value.
    transact_destroy(e.server_t);
    // Cleared because the destructor of ends destroys both again; the stream goes after the
    // transaction that uses it.
    e.server_t = nullptr;
    net_rig::drop(cs_destroy(e.server));
    e.server = nullptr;
    // The client notices the closed connection when it next reads. This call meets it and leaves
    // the failure in the transaction, which the refresh then runs into.
    zr_errstack_t *failure = transact_receive_parcel_nothrow(e.client_t);
    ASSERT_NE(failure, nullptr);
    zr_errstack_t *refused = zr_observe_refresh(transact_get_observe(e.client_t));
    EXPECT_NE(refused, nullptr);
    net_rig::drop(failure);
    net_rig::drop(refused);
}

TEST_F(Transact, TheConnectionSwitchesToTlsBetweenExchanges) {
    korvane_test::TestPki pki;
    ends e;
    const std::string ip = e.ip;
    // The server's certificate names the address the client connected to. Both are issued before
    // the credentials are made, which are built from their certificate and key files.
    pki.issue("server", "zul", "IP:" + ip);
    pki.issue("client", "backup host");
    net_rig::credential_holder srv, cli;
    // No other CA is given, so both credentials trust the one of pki, which also issued the
    // certificate the other end shows.
    ASSERT_ZR_OK(net_rig::make_credential(pki, "server", &srv));
    ASSERT_ZR_OK(net_rig::make_credential(pki, "client", &cli));
    for (int exchange = 1; exchange <= 2; exchange++) {
        SCOPED_TRACE(exchange);
        ASSERT_FALSE(raises([&] {
            transact_send_text(e.client_t, 0, exchange == 1 ? "Plain" : "Secret");
            transact_send_eot(e.client_t);
            transact_wait_eot(e.server_t);
            EXPECT_EQ(text_of(e.server_t, 0), exchange == 1 ? "Plain" : "Secret");
            transact_send_eot(e.server_t);
            // Both EOTs have been read here, so no plain bytes should wait in either read buffer;
            // a stream with unread bytes refuses the switch.
            transact_wait_eot(e.client_t);
        }));
        if (exchange == 1) {
            // The handshake needs both ends at work at the same time, so the accepting side gets
            // its own thread. The launch policy matters: a deferred task would not run until get,
            // after the connect had already waited for it.
            auto server = std::async(std::launch::async, [&] {
                zr_thread_attach_exception_state();
                zr_errstack_t *s = transact_secure_accept(e.server_t, srv.c);
                std::string lines = zr_test::stack_lines(s);
                net_rig::drop(s);
                zr_thread_detach_exception_state();
                // The text is returned instead of the stack, so the thread frees what it was given
                // and the check runs on the test's thread.
                return lines;
            });
            zr_errstack_t *c = transact_secure_connect(e.client_t, cli.c);
            EXPECT_EQ(zr_test::stack_lines(c), "");
            net_rig::drop(c);
            // get waits for the other thread to end, so the server's transaction is free for this
            // thread again.
            EXPECT_EQ(server.get(), "");
            EXPECT_TRUE(cs_is_secure(e.client));
        }
        ASSERT_FALSE(raises([&] {
            // The exchange completes after the switch, so the second one runs over TLS from its
            // first parcel, on the same transactions.
            transact_complete(e.client_t);
            transact_complete(e.server_t);
        }));
    }
}

} // namespace
