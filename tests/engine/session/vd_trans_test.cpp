// Client halves of the session set-up against a server scripted here from the channel tables;
// the status forms, the binary error stack and the session parameters.
#include "engine/session/vd_trans.h"

#include "engine/settings/vd_settings.h"
#include "filters/compress/compress.h"
#include "tests/engine/session/session_rig.h"

#include <cstring>
#include <functional>
#include <map>

using session_rig::bytes_of;
using session_rig::connection;
using session_rig::folded;
using session_rig::peer;
using session_rig::read_all;
using session_rig::send_code;
using session_rig::send_ok;
using session_rig::send_text;
using session_rig::take;

namespace {

// The server's EOT and completion after its reply.
void finish(transact_t *t) {
    // The server's end goes out before it waits for the client's. A client that holds its own end
    // back until the reply has ended would otherwise wait for ever.
    transact_send_eot(t);
    transact_wait_eot(t);
    transact_complete(t);
}

struct VdTrans : ::testing::Test {
    // Runs once before the first test of the suite, so the tests share one started session rig.
    static void SetUpTestSuite() { session_rig::start(); }
};

TEST_F(VdTrans, StatusFormsOfAPingReply) {
    struct row {
        const char *name;
        // Built with an explicit length because the codes contain zero bytes, at which a plain C
        // string would stop. The failure code 00 00 27 1b is 0x271B, or 10011.
        std::string code; // bytes of the code channel
        std::string text;
        std::string expected;
    } rows[] = {
        {"success", std::string("\0\0\0\0", 4), "", "none"},
        {"success with text", std::string("\0\0\0\0", 4), "ignored", "none"},
        {"3-byte code", std::string("\0\0\0", 3), "",
         "10021: Malformed error code returned by server. | Network connection lost."},
        {"5-byte code", std::string("\0\0\0\0\0", 5), "",
         "10021: Malformed error code returned by server. | Network connection lost."},
        {"no code", "", "",
         "10021: Malformed error code returned by server. | Network connection lost."},
        {"failure", std::string("\0\0\x27\x1b", 4), "Busy.\n-\nTry later.",
         "10011: Busy. | Try later."},
        {"failure without text", std::string("\0\0\x27\x1b", 4), "",
         "10021: Malformed error stack returned by server. | Network connection lost."},
    };
    // The rows show what the client insists on: a code of exactly 4 bytes, and a text whenever the
    // code is not 0. A line holding just "-" separates two entries of the stack. With code 0 the
    // text is ignored.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        connection c;
        peer server([&] {
            transact_wait_eot(c.server_t);
            EXPECT_EQ(bytes_of(c.server_t, 0), "Ping");
            // Code and text are sent raw, without the status helper, which is what lets a row send
            // a code of the wrong length or none.
            send_text(c.server_t, 0, r.code);
            send_text(c.server_t, 1, r.text);
            finish(c.server_t);
        });
        EXPECT_EQ(take(vd_trans_ping_client(c.client_t)), r.expected);
    }
}

TEST_F(VdTrans, BinaryErrorStacksOnTheWire) {
    connection c;
    // Code 0 with a text is still written in full. Its length of 9 is 4 for the code, 4 for the
    // text's length and 1 for the text, while no stack at all takes 4, the code alone.
    zr_errstack_t *one = zr_errstack_create(0, "x");
    zr_errstack_t *five = zr_errstack_create(5, "Oops.");
    EXPECT_EQ(vd_trans_error_stack_length(nullptr), 4u);
    EXPECT_EQ(vd_trans_error_stack_length(one), 9u);
    peer client([&] {
        EXPECT_ZR_OK(vd_trans_write_error_stack(c.client_t, 1, nullptr));
        EXPECT_ZR_OK(vd_trans_write_error_stack(c.client_t, 2, one));
        EXPECT_ZR_OK(vd_trans_write_error_stack(c.client_t, 3, five));
        transact_send_eot(c.client_t);
    });
    transact_wait_eot(c.server_t);
    EXPECT_EQ(bytes_of(c.server_t, 1), std::string("\0\0\0\4\0\0\0\0", 8));
    EXPECT_EQ(bytes_of(c.server_t, 2), std::string("\0\0\0\x09\0\0\0\0\0\0\0\1x", 13));
    // The length in front does not count itself: 0x0d is 4 + 4 + 5 for "Oops.", and 17 bytes are
    // on the wire.
    EXPECT_EQ(bytes_of(c.server_t, 3), std::string("\0\0\0\x0d\0\0\0\5\0\0\0\5Oops.", 17));
    // The client peer is still entitled to use both stacks until it is joined, so they are
    // destroyed after that.
    client.join();
    zr_errstack_destroy(one);
    zr_errstack_destroy(five);
}

TEST_F(VdTrans, BinaryErrorStacksReadBack) {
    struct row {
        const char *name;
        std::string bytes;
        // Two outcomes are kept apart: whether the read itself worked, and which error it
        // delivered. A stack that is well formed but carries code 0 or an empty text reads as no
        // error.
        std::string result; // of the read
        std::string error;  // what was read
    } rows[] = {
        {"no error", std::string("\0\0\0\4\0\0\0\0", 8), "none", "none"},
        {"code 0 with a text", std::string("\0\0\0\x09\0\0\0\0\0\0\0\1x", 13), "none", "none"},
        {"an error", std::string("\0\0\0\x0c\0\0\0\7\0\0\0\4Bad.", 16), "none", "7: Bad."},
        {"a code without text", std::string("\0\0\0\x08\0\0\0\7\0\0\0\0", 12), "none", "none"},
        {"bytes left over", std::string("\0\0\0\x0b\0\0\0\7\0\0\0\1xyz", 15), "none", "7: x"},
        {"text past the length", std::string("\0\0\0\x09\0\0\0\7\0\0\0\5Oops.", 17),
         "10021: Malformed error stack: a text of 5 bytes runs past its length of 9 bytes. | "
         "Network connection lost.",
         "none"},
        {"length below 4", std::string("\0\0\0\3\0\0\0\7", 8),
         "10021: Malformed error stack: its length of 3 bytes is below 4. | Network connection "
         "lost.",
         "none"},
        {"no room for the text length", std::string("\0\0\0\6\0\0\0\7\0\0", 10),
         "10021: Malformed error stack: 2 bytes cannot hold its text length. | Network "
         "connection lost.",
         "none"},
    };
    // In the row with bytes left over, 11 bytes are announced and the code, the text's length and
    // "x" use 9, so "yz" must be skipped. In the row with the text too long, 9 bytes leave room
    // for 1 byte of text where 5 are claimed.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        connection c;
        peer client([&] {
            transact_write(c.client_t, 1, r.bytes.data(), uint32_t(r.bytes.size()));
            // A known value directly behind the stack. It reads back correctly only if the reader
            // consumed exactly the announced length, neither leaving bytes nor taking too many.
            EXPECT_ZR_OK(transact_write_u32(c.client_t, 1, 0xFEEDF00D));
            transact_send_eot(c.client_t);
        });
        transact_wait_eot(c.server_t);
        zr_errstack_t *read = nullptr;
        std::string result = take(vd_trans_read_error_stack(c.server_t, 1, &read));
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(take(read), r.error);
        // After a malformed stack the position in the channel means nothing, so the sentinel is
        // looked for only when the read succeeded.
        if (result == "none") {
            uint32_t sentinel = 0;
            EXPECT_ZR_OK(transact_read_u32(c.server_t, 1, &sentinel));
            EXPECT_EQ(sentinel, 0xFEEDF00Du) << "every byte of the stack is consumed";
        }
    }
}

// The server's half of Hello as its table gives it.
struct hello_reply {
    // The defaults form a reply that the client accepts. A row copies them and changes what it
    // tests, so a refusal can be traced to that change.
    std::string protocol = VD_TRANS_SESSION_PROTOCOL;
    std::string banner = "Vollerand Server V3.2.0";
    std::string names = "VD_SERVER_FEATURES_SML,VD_SERVER_FEATURES_VNP4";
    std::string parameters = "CHANNELS=8,CONNECTION_ID=abc";
};

TEST_F(VdTrans, HelloAgreesVersionFeaturesAndSessionParameters) {
    struct row {
        const char *name;
        hello_reply reply;
        std::string expected;
        // The channel count of the client's transaction after the exchange. The refused rows
        // expect 16, so a rejected CHANNELS value must not be applied.
        uint32_t channels;
    };
    hello_reply plain;
    hello_reply none_from_32 = plain;
    // Without CHANNELS the count depends on the version in the banner: 32 for V3.2 and 16 for
    // V3.1.
    none_from_32.parameters = "CONNECTION_ID=7";
    hello_reply none_from_31 = none_from_32;
    none_from_31.banner = "Vollerand Server V3.1.42";
    // With no names on channel 6 the features are worked out from the banner's version, and
    // vd_server_features_has_text then reports false.
    none_from_31.names = "";
    hello_reply lower = plain;
    // Parameter names are matched without regard to case, so this gives 8 channels like the plain
    // reply.
    lower.parameters = "channels=8";
    hello_reply too_many = plain;
    // One more than the 32 the client asks for in its own parameters: the server may lower the
    // count but not raise it.
    too_many.parameters = "CHANNELS=33";
    hello_reply zero = plain;
    zero.parameters = "CHANNELS=0";
    hello_reply narrow = plain;
    narrow.parameters = "CHANNELS=2";
    hello_reply valueless = plain;
    // A name without "=" is taken as having an empty value and is refused as such, where a missing
    // name would fall back on the version.
    valueless.parameters = "CHANNELS";
    hello_reply unversioned = plain;
    // A major number alone is not enough: the client finds no version in "v3" and gives up with
    // 10022.
    unversioned.banner = "Vollerand Server v3";
    hello_reply other = plain;
    other.protocol = "VNSP-V26";
    const row rows[] = {
        {"names and parameters", plain, "none", 8},
        {"no CHANNELS from V3.2", none_from_32, "none", 32},
        {"no CHANNELS from V3.1, features from the version", none_from_31, "none", 16},
        {"a lower-case name", lower, "none", 8},
        {"33 channels", too_many,
         "10021: The session parameter of 33 transaction channels exceeds the clients requested "
         "channel count of 32.",
         16},
        {"0 channels", zero,
         "10021: Invalid 'CHANNELS' value '0' conversion returned error Less than or equal to "
         "zero.",
         16},
        {"fewer channels than the transactions use", narrow,
         "10021: Invalid 'CHANNELS' value '2' conversion returned error Fewer than the 8 channels "
         "the session's transactions use.",
         16},
        {"no value", valueless,
         "10021: Invalid 'CHANNELS' value '' conversion returned error No value.", 16},
        {"no version", unversioned,
         "10022: The client version could not be determined from the version string "
         "\"Vollerand Server v3\", error \"Version not found.\".",
         16},
        {"another session protocol", other,
         "10022: The server answered with unknown protocol \"VNSP-V26\". The client only knows "
         "the \"VNSP-V27\" protocol.",
         16},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        connection c;
        std::string request[4];
        peer server([&] {
            // The whole request is awaited before anything is sent, as Hello needs no answer
            // halfway.
            transact_wait_eot(c.server_t);
            for (uint16_t i = 0; i < 4; i++)
                request[i] = bytes_of(c.server_t, i);
            // The status of Hello goes on channels 1 and 2, unlike the other exchanges here, which
            // use 0 and 1. The values of the reply therefore start at channel 3.
            send_ok(c.server_t, 1, 2);
            send_text(c.server_t, 3, r.reply.protocol);
            send_text(c.server_t, 4, r.reply.banner);
            send_text(c.server_t, 5, std::string("\xff\x77\xc0", 3));
            send_text(c.server_t, 6, r.reply.names);
            send_text(c.server_t, 7, r.reply.parameters);
            finish(c.server_t);
        });
        zr_rope_t *version = zr_rope_create(nullptr);
        vd_server_features_t *features = nullptr;
        EXPECT_EQ(take(vd_trans_hello_client(c.client_t, nullptr, version, &features)), r.expected);
        // Joined before request is compared, because the peer fills that array.
        server.join();
        EXPECT_EQ(request[0], "Hello");
        EXPECT_EQ(request[1], "VNSP-V27");
        EXPECT_NE(request[2].find(" V"), std::string::npos) << request[2];
        // The client offers 32 channels and names its own connection id, which the server's reply
        // may then replace.
        EXPECT_EQ(request[3], "CHANNELS=32,CONNECTION_ID=" +
                                  std::to_string(cs_get_id(transact_get_cs(c.client_t))));
        EXPECT_EQ(transact_get_channel_count(c.client_t), r.channels);
        if (r.expected == "none") {
            EXPECT_EQ(zr_rope_text(version), r.reply.banner);
            ASSERT_NE(features, nullptr);
            EXPECT_EQ(vd_server_features_has_text(features), !r.reply.names.empty());
            if (!r.reply.names.empty()) {
                EXPECT_TRUE(vd_server_features_has(features, VD_SERVER_FEATURES_SML));
                EXPECT_TRUE(vd_server_features_has(features, VD_SERVER_FEATURES_VNP4));
                EXPECT_FALSE(vd_server_features_has(features, VD_SERVER_FEATURES_MUNGE));
            }
            if (r.reply.parameters.find("CONNECTION_ID=abc") != std::string::npos) {
                EXPECT_STREQ(transact_get_connection_id(c.client_t), "abc");
            }
        } else {
            // A refusal must leave no features behind, since the caller would not know to free
            // them.
            EXPECT_EQ(features, nullptr);
        }
        if (features != nullptr)
            vd_server_features_destroy(features);
        zr_rope_destroy(version);
    }
}

TEST_F(VdTrans, SelectServerSendsTheIdAndTheHost) {
    connection c;
    std::string id, host;
    peer server([&] {
        transact_wait_eot(c.server_t);
        EXPECT_EQ(bytes_of(c.server_t, 0), "SelectServer");
        id = bytes_of(c.server_t, 1);
        host = bytes_of(c.server_t, 2);
        zr_errstack_t *e = zr_errstack_create(10026, "Server does not have a virtual server "
                                                     "with an ID of \"vs9\".");
        // The stack is destroyed by its maker right after sending, so the status call does not
        // take it over.
        EXPECT_ZR_OK(vd_trans_send_status(c.server_t, e, 0, 1));
        zr_errstack_destroy(e);
        finish(c.server_t);
    });
    // The host is given before the id here, while on the wire the id is on channel 1 and the host
    // on channel 2. Two distinct values make a swap visible.
    EXPECT_EQ(take(vd_trans_select_server_client(c.client_t, "backup.example", "vs9")),
              "10026: Server does not have a virtual server with an ID of \"vs9\".");
    server.join();
    EXPECT_EQ(id, "vs9");
    EXPECT_EQ(host, "backup.example");
}

TEST_F(VdTrans, SelectCompressionTakesTheClientsPreference) {
    struct row {
        std::string offer;
        // Holds the name the client must send back, or the full error text. The body tells the two
        // apart by the leading "10022".
        std::string chosen; // or the error
        uint32_t id;
    } rows[] = {
        {"GZip,LZJB", "LZJB", COMPRESS_LZ_JB},
        {VD_TRANS_COMPRESSION_ALL, "LZJB", COMPRESS_LZ_JB},
        {"RLC, GZip, FastGZip", "FastGZip", COMPRESS_FAST_GZIP},
        {"None,BZip2", "BZip2", COMPRESS_BZIP2},
        {"None", "None", COMPRESS_NONE},
        {"Null", "Null", COMPRESS_NULL},
        {"lzjb",
         "10022: The server provided the following list of compression methods.\n\"lzjb\".\n"
         "Unfortunately this client software does not know any of these methods.",
         0},
        {"Viridiz,GZIP",
         "10022: The server provided the following list of compression methods.\n"
         "\"Viridiz,GZIP\".\nUnfortunately this client software does not know any of these "
         "methods.",
         0},
    };
    // The client's ranking decides and not the order of the offer: LZJB wins although GZip is
    // listed first. Blanks after a comma are skipped, but case counts, so "lzjb" and "GZIP" are
    // unknown names.
    for (const row &r : rows) {
        SCOPED_TRACE(r.offer);
        connection c;
        std::string name, choice;
        bool bye = false;
        peer server([&] {
            // This exchange goes back and forth: the name, the server's list on channel 2, then
            // the choice on channel 1. Waiting for the client's EOT first would stall, as the
            // client cannot choose before it has seen the list.
            name = read_all(c.server_t, 0);
            send_text(c.server_t, 2, r.offer);
            choice = read_all(c.server_t, 1);
            bye = choice == "Bye";
            // A client that accepts nothing on the list answers "Bye" and expects no status, so
            // the server stops here without completing.
            if (bye)
                return;
            send_ok(c.server_t, 0, 1);
            finish(c.server_t);
        });
        zr_rope_t *offered = zr_rope_create(nullptr);
        uint32_t id = 99;
        std::string result = take(vd_trans_select_compression_client(c.client_t, offered, &id));
        server.join();
        EXPECT_EQ(name, "SelectCompression");
        // rfind with position 0 can match at the start only, which makes it a test for a prefix.
        if (r.chosen.rfind("10022", 0) == 0) {
            EXPECT_EQ(result, folded(r.chosen));
            EXPECT_TRUE(bye);
        } else {
            EXPECT_EQ(result, "none");
            EXPECT_EQ(choice, r.chosen);
            EXPECT_EQ(id, r.id);
            EXPECT_EQ(zr_rope_text(offered), r.offer);
        }
        zr_rope_destroy(offered);
    }
}

TEST_F(VdTrans, SelectDifferenceFollowsTheChoiceRules) {
    const std::string no_vnp3 = "The VNP version 3 is not in this list and is required\nin order "
                                "to perform differencing.";
    const std::string no_none = "The server did not provide the None differencing protocol "
                                "which\nallows this transaction not to use differencing.";
    // The opening shared by two of the refusals: it quotes the server's list as it was sent, and
    // the reason is appended to it.
    auto listed = [](const std::string &list) {
        return "7: The server provided the following list of differencing protocols.\n\"" + list +
               "\".\n";
    };
    struct row {
        // The version asked for; the client may settle on another one. Asking for 3 accepts VNP4
        // when that is all there is, and asking for 4 falls back to VNP3. VD_VNP_VERSION_UNKNOWN
        // takes the highest offered.
        vd_vnp_version_t requested;
        std::string list;
        std::string expected; // the name chosen, or the error
    } rows[] = {
        {4, "None,VNP3,VNP4", "VNP4"},
        {3, "VNP4", "VNP4"},
        {3, "None,VNP3", "VNP3"},
        {4, "None, VNP3", "VNP3"},
        {0, "None,VNP3", "None"},
        {VD_VNP_VERSION_UNKNOWN, "VNP3,VNP4", "VNP4"},
        {0, "VNP3,VNP4", listed("VNP3,VNP4") + no_none},
        {3, "None,vnp3", listed("None,vnp3") + no_vnp3},
        {5, "None,VNP3",
         "7: The requested differencing protocol \"5\" is unsupported by the client."},
    };
    // A request of 0 means no differencing and needs "None" in the list, so it is refused rather
    // than given a version nobody asked for. Names are compared by case, hence "vnp3" does not
    // count. Version 5 is refused by the client itself whatever is offered.
    for (const row &r : rows) {
        SCOPED_TRACE(r.list + " for " + std::to_string(r.requested));
        connection c;
        std::string choice;
        bool bye = false;
        peer server([&] {
            EXPECT_EQ(read_all(c.server_t, 0), "SelectDifference");
            send_text(c.server_t, 2, r.list);
            choice = read_all(c.server_t, 1);
            // A refusal still reaches the server as "Bye", even when the reason lies with the
            // requested version and not with the list.
            bye = choice == "Bye";
            if (bye)
                return;
            send_ok(c.server_t, 0, 1);
            finish(c.server_t);
        });
        zr_rope_t *offered = zr_rope_create(nullptr);
        vd_vnp_version_t agreed = 99;
        std::string result =
            take(vd_trans_select_difference_client(c.client_t, offered, &agreed, r.requested));
        server.join();
        if (r.expected.rfind("7:", 0) == 0) {
            EXPECT_EQ(result, folded(r.expected));
            EXPECT_TRUE(bye);
            // On a refusal the caller's variable keeps its earlier value, here the 99 set above.
            EXPECT_EQ(agreed, 99u);
        } else {
            EXPECT_EQ(result, "none");
            EXPECT_EQ(choice, r.expected);
            EXPECT_STREQ(vd_vnp_version_name(agreed), r.expected.c_str());
            EXPECT_EQ(zr_rope_text(offered), r.list);
        }
        zr_rope_destroy(offered);
    }
}

// An Open reply: the status, then channels 2 to 14 (absent channels stay empty).
struct open_reply {
    // The defaults make up a reply that opens the pool. The status is kept as raw bytes so that a
    // row can replace it with a failure code.
    std::string status = std::string("\0\0\0\0", 4);
    std::string status_text;
    // Numbers travel as decimal text, except for channel 13, which holds 8 raw bytes. Those give
    // the compression set, here 0x46.
    std::map<uint16_t, std::string> channels = {
        {2, "5"},       {3, "4096"}, {4, "8192"},    {5, "16384"},
        {6, "1"},       {7, "1"},    {8, "1048576"}, {9, "2097152"},
        {10, "/pool/"}, {11, "2"},   {12, "-42"},    {13, std::string("\0\0\0\0\0\0\0\x46", 8)},
        {14, "170"}};
};

TEST_F(VdTrans, OpenReadsThePoolsSettingsFromTheReply) {
    struct row {
        const char *name;
        // Alters a fresh default reply, so changes made for one row do not reach the next.
        std::function<void(open_reply &)> change;
        std::string expected;
        uint32_t recover;
    } rows[] = {
        {"a whole reply", [](open_reply &) {}, "none", VD_RECOVER_FOREGROUND},
        {"empty compression, set and count",
         [](open_reply &o) {
             // Empty or absent values are allowed for compression, set and count. They come out as
             // compression 0, an empty set and VD_TRANS_SETTINGS_COUNT_UNKNOWN, and not as parse
             // errors.
             o.channels[11] = "";
             o.channels.erase(13);
             o.channels[14] = "";
             o.channels[12] = "";
         },
         "none", VD_RECOVER_BACKGROUND},
        {"no set: the compression's bit", [](open_reply &o) { o.channels[13] = "short"; }, "none",
         VD_RECOVER_BACKGROUND},
        {"a failure status",
         [](open_reply &o) {
             // With a failure status the settings channels stay empty. The client must report the
             // status and not complain about settings it could not read.
             o.status = std::string("\0\0\0\7", 4);
             o.status_text = "Vollerand feature is not supported.";
             o.channels.clear();
         },
         "7: Vollerand feature is not supported.", VD_RECOVER_BACKGROUND},
        {"an unknown parser", [](open_reply &o) { o.channels[2] = "99"; },
         "9: The server sent an unknown Vollerand blocklet parser.", VD_RECOVER_BACKGROUND},
        {"an unreadable mean", [](open_reply &o) { o.channels[4] = "8K"; },
         "9: Could not parse mean blocklet length sent from server.", VD_RECOVER_BACKGROUND},
        {"an unknown hash", [](open_reply &o) { o.channels[6] = "3"; },
         "9: The server sent an unknown Vollerand hash function.", VD_RECOVER_BACKGROUND},
        {"an unknown tag", [](open_reply &o) { o.channels[7] = "3"; },
         "9: The server sent an unknown BLOB tag algorithm.", VD_RECOVER_BACKGROUND},
        {"an unknown compression", [](open_reply &o) { o.channels[11] = "5"; },
         "9: Could not parse compression algorithm sent from server.", VD_RECOVER_BACKGROUND},
        {"a store buffer of 0", [](open_reply &o) { o.channels[8] = "0"; },
         "9: The server sent a store buffer size of 0 bytes; it must be at least 1 and below 2G.",
         VD_RECOVER_BACKGROUND},
        {"a retrieve buffer of 2G", [](open_reply &o) { o.channels[9] = "2147483648"; },
         "9: The server sent a retrieve buffer size of 2147483648 bytes; it must be at least 1 "
         "and below 2G.",
         VD_RECOVER_BACKGROUND},
        {"a bad settings count", [](open_reply &o) { o.channels[14] = "x"; },
         "10021: Could not parse settings count sent from server: Bad decimal constant.",
         VD_RECOVER_BACKGROUND},
        {"a text past its limit", [](open_reply &o) { o.channels[3] = std::string(256, '1'); },
         "10021: Malformed message: channel 3 holds 256 bytes, more than its limit of 255. | "
         "Network connection lost.",
         VD_RECOVER_BACKGROUND},
    };
    // The buffer sizes are tested on both sides of their range: 0 is too small and 2147483648,
    // which is 2^31, is the first value too large. The text of 256 characters is one past its
    // limit of 255 and is reported as a malformed message.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        open_reply reply;
        r.change(reply);
        connection c;
        std::string request[2];
        peer server([&] {
            transact_wait_eot(c.server_t);
            request[0] = bytes_of(c.server_t, 0);
            request[1] = bytes_of(c.server_t, 1);
            send_text(c.server_t, 0, reply.status);
            send_text(c.server_t, 1, reply.status_text);
            // Goes through the channels in ascending order. One that a row erased is not written
            // at all and ends empty with the server's EOT.
            for (const auto &[channel, text] : reply.channels)
                send_text(c.server_t, channel, text);
            finish(c.server_t);
        });
        vd_settings_t *settings = vd_settings_create();
        uint32_t count = 0;
        // Starts as a set that is not empty, so the row expecting 0 proves that the call stores
        // the result.
        zr_compress_set_t set = 1;
        zr_rope_t *root = zr_rope_create(nullptr);
        EXPECT_EQ(take(vd_trans_open_client(c.client_t, r.recover, settings, &count, &set, root)),
                  r.expected);
        server.join();
        EXPECT_EQ(request[0], "Open");
        EXPECT_EQ(request[1],
                  r.recover == VD_RECOVER_FOREGROUND ? "RecoverForeground" : "RecoverBackground");
        // Holds for the failing rows as well: the client completes the exchange even when it
        // rejects a value, which leaves the connection fit for the next transaction.
        EXPECT_EQ(transact_get_number(c.client_t), 2u) << "the exchange is completed";
        if (r.expected == "none") {
            EXPECT_EQ(vd_settings_get(settings, VD_SETTING_MINIMUM_BLOCKLET_LENGTH), 4096);
            EXPECT_EQ(vd_settings_get(settings, VD_SETTING_STORE_BUFFER_SIZE), 1048576);
            EXPECT_EQ(vd_settings_get(settings, VD_SETTING_RETRIEVE_BUFFER_SIZE), 2097152);
            EXPECT_EQ(zr_rope_text(root), std::string("/pool/"));
            // What to expect follows from the altered reply. No compression gives the empty
            // results, 8 bytes on channel 13 give the set as sent, and any other length there
            // falls back to the bit of the compression named on channel 11.
            if (reply.channels[11].empty()) {
                EXPECT_EQ(vd_settings_get(settings, VD_SETTING_COMPRESSION_FUNCTION), 0);
                EXPECT_EQ(set, 0u);
                EXPECT_EQ(count, VD_TRANS_SETTINGS_COUNT_UNKNOWN);
            } else if (reply.channels[13].size() == 8) {
                EXPECT_EQ(set, 0x46u);
                EXPECT_EQ(count, 170u);
            } else {
                EXPECT_EQ(set, zr_compress_set_add(0, COMPRESS_GZIP));
            }
        }
        zr_rope_destroy(root);
        vd_settings_destroy(settings);
    }
}

TEST_F(VdTrans, CloseEndPingAndTheTransactionPair) {
    struct row {
        const char *name;
        // The calls share one signature, which lets a single server script drive them all.
        std::function<zr_errstack_t *(transact_t *)> client;
        uint32_t code; // of the server's status
        bool eot;      // the server ends its reply
        std::string expected;
        // 2 where the client completed the transaction and 1 where it did not. End stays at 1 even
        // on success, and so does a refused Ping, whose connection is gone.
        uint32_t number_after; // the client's transaction number afterwards
    } rows[] = {
        {"Close", vd_trans_close_client, 0, true, "none", 2},
        {"End", vd_trans_end_client, 0, true, "none", 1},
        {"Ping", vd_trans_ping_client, 0, true, "none", 2},
        {"Ping", vd_trans_ping_client, 10017, false, "10017: Refused.", 1},
        {"TransactionStart", vd_trans_transaction_start_client, 7, true, "7: Refused.", 2},
        {"TransactionFinish", vd_trans_transaction_finish_client, 10010, true,
         "10010: Refused. | Unable to finish the current transaction.", 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name + std::string(" ") + std::to_string(r.code));
        connection c;
        std::string name;
        peer server([&] {
            transact_wait_eot(c.server_t);
            name = bytes_of(c.server_t, 0);
            // With code 0 a null stack is sent, which is the success status.
            zr_errstack_t *e = r.code != 0 ? zr_errstack_create(r.code, "Refused.") : nullptr;
            EXPECT_ZR_OK(vd_trans_send_status(c.server_t, e, 0, 1));
            if (e != nullptr)
                zr_errstack_destroy(e);
            // The server just ends its direction and returns; the client finishes the exchange
            // without the server having completed it.
            if (r.eot) {
                transact_send_eot(c.server_t);
                return;
            }
            // A refused Ping drops the connection after its status.
            EXPECT_ZR_OK(transact_flush_nothrow(c.server_t, 0));
            // The transaction uses the connection, so it goes first. The status was flushed before
            // this, or it would be lost with them. The client must then report the server's 10017
            // and not the loss of the connection.
            transact_destroy(c.server_t);
            c.server_t = nullptr;
            EXPECT_ZR_OK(cs_destroy(c.server));
            c.server = nullptr;
        });
        EXPECT_EQ(take(r.client(c.client_t)), r.expected);
        server.join();
        EXPECT_EQ(name, r.name);
        EXPECT_EQ(transact_get_number(c.client_t), r.number_after);
    }
}

TEST_F(VdTrans, ALostConnectionIsANetworkFailure) {
    connection c;
    // The transaction is destroyed before the connection it runs on, and the pointers are cleared
    // because c outlives both.
    transact_destroy(c.server_t);
    c.server_t = nullptr;
    EXPECT_ZR_OK(cs_destroy(c.server));
    c.server = nullptr;
    zr_rope_t *version = zr_rope_create(nullptr);
    vd_server_features_t *features = nullptr;
    zr_errstack_t *e = vd_trans_hello_client(c.client_t, nullptr, version, &features);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zr_errstack_get_code(e), 10021u);
    // The last line is the one to rely on. What stands above it depends on where in the exchange
    // the client noticed the loss, so neither the depth nor the other lines are checked.
    EXPECT_STREQ(zr_errstack_get_line(e, zr_errstack_get_depth(e) - 1), "Network connection lost.");
    EXPECT_EQ(features, nullptr);
    zr_errstack_destroy(e);
    zr_rope_destroy(version);
}

TEST_F(VdTrans, ValueFormsOfTheChannels) {
    connection c;
    vd_operation_statistics_t stats;
    vd_operation_statistics_initialise(&stats);
    vd_operation_statistics_set(&stats, 1000, 400, 100);
    const uint32_t u32s[] = {1, 2, 0xFFFFFFFF};
    const uint64_t u64s[] = {7, 1ull << 40};
    peer client([&] {
        EXPECT_ZR_OK(vd_trans_write_operation_statistics(c.client_t, 1, &stats));
        EXPECT_ZR_OK(vd_trans_write_u32_array(c.client_t, 2, 3, u32s));
        EXPECT_ZR_OK(vd_trans_write_u64_array(c.client_t, 3, 2, u64s));
        EXPECT_ZR_OK(vd_trans_write_u64_array(c.client_t, 4, 2, u64s));
        // The statistics take three 64-bit values, 24 bytes; two are sent here, so the reader
        // finds the third one missing.
        transact_write(c.client_t, 5, "\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0\2", 16); // 24 bytes short
        transact_send_eot(c.client_t);
    });
    transact_wait_eot(c.server_t);
    vd_operation_statistics_t got;
    vd_operation_statistics_initialise(&got);
    EXPECT_ZR_OK(vd_trans_read_operation_statistics(c.server_t, 1, &got));
    EXPECT_EQ(got.input_bytes, 1000u);
    EXPECT_EQ(got.unique_bytes_after, 100u);
    EXPECT_EQ(take(vd_trans_read_operation_statistics(c.server_t, 5, &got)),
              "10026: Not all of the operation statistics have been supplied by the server.");
    uint32_t a[4] = {};
    // Going in, count is the room in the caller's array. The channel announces 3 elements, so the
    // read is refused instead of storing the first 2.
    uint32_t count = 2;
    EXPECT_EQ(vd_trans_read_u32_array(c.server_t, 2, &count, a), 0) << "3 do not fit 2";
    uint64_t b[2] = {};
    EXPECT_EQ(vd_trans_read_u64_array(c.server_t, 3, 2, b), 1);
    EXPECT_EQ(b[1], 1ull << 40);
    uint64_t d[3] = {9, 9, 9};
    uint32_t taken = 0;
    // Unlike the exact read above, this one accepts more elements than the limit: it stores 1 of
    // the 2 sent and reports 1.
    EXPECT_EQ(vd_trans_read_u64_array_upto(c.server_t, 4, 1, d, &taken), 1);
    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(d[0], 7u);
    // A count of 3 with the bytes of a single element, the value 5. Asking for 2 fails because the
    // second is not there, while asking for 1 succeeds.
    uint8_t raw[] = {0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 5};
    uint64_t e[2] = {9, 9};
    EXPECT_EQ(vd_parse_u64_array(raw, sizeof raw, 2, e, &taken), 0) << "one element of two";
    EXPECT_EQ(vd_parse_u64_array(raw, sizeof raw, 1, e, &taken), 1);
    EXPECT_EQ(e[0], 5u);
    // This is the count announced in the data, not the number of elements stored, so a caller can
    // see that there were more.
    EXPECT_EQ(taken, 3u);
    client.join();

    zr_array_t *clusters = zr_array_create(4);
    // A bad number does not stop the parsing. It is reported with the text at fault, its place in
    // the list is filled with 0, and 17 is still read, as the text form below shows.
    EXPECT_EQ(take(vd_cluster_list_parse(clusters, "4,x,17")),
              "8: Bad decimal constant. | Error parsing received cluster number \"x\".");
    zr_rope_t *text = zr_rope_create(nullptr);
    vd_cluster_list_to_text(clusters, text);
    EXPECT_STREQ(zr_rope_text(text), "4,0,17");
    zr_rope_destroy(text);
    zr_array_destroy(clusters);
}

} // namespace
