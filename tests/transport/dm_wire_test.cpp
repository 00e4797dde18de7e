// The data-mover client without a peer: wire records against bytes written out by hand, the
// session's page count and endpoint name, the option calls and the argument checks.
#include "transport/dm.h"

#include <netdb.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Taking int lets the expected bytes be written as plain literals; the iterator-pair constructor
// converts each one to uint8_t.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    return std::vector<uint8_t>(v.begin(), v.end());
}

TEST(DmWire, HeaderBytes) {
    dm_hdr_t h{};
    h.cmd = DM_CMD_READ;
    // 262144 is 0x40000, so its low 16 bits are 0 and its high part is 4. A length below 65536
    // would leave the high part at 0 and not show the split.
    dm_hdr_set_len(&h, 262144);
    h.file_id = 0x1234;
    h.file_slot = 7;
    // The eight offset bytes all differ, so a wrong byte or word order shows up in w[8] to w[15].
    h.offset = 0x0102030405060708ull;
    uint8_t w[16];
    dm_hdr_hton(&h, w);
    EXPECT_EQ(std::vector<uint8_t>(w, w + 16),
              bytes({3, 4, 0, 0, 0x12, 0x34, 0, 7, 1, 2, 3, 4, 5, 6, 7, 8}))
        << "a read of 262144 bytes sends size_hi 4 and 0 in the low 16 bits";
    dm_hdr_t back;
    dm_hdr_ntoh(w, &back);
    EXPECT_EQ(dm_hdr_len(&back), 262144u);
    EXPECT_EQ(back.offset, h.offset);

    // A reply's status is a signed 16-bit value.
    w[2] = 0xFC;
    // 0xFCD4 is 64724 unsigned, and 64724 - 65536 = -812. These two bytes hold the low length bits
    // in the request above, so what they mean depends on the direction of the message.
    w[3] = 0xD4; // -812
    dm_hdr_ntoh(w, &back);
    EXPECT_EQ(dm_hdr_status(&back), -812);
}

TEST(DmWire, ConfigAndOpenBodies) {
    dm_config_t c{};
    c.pref_bsz = 262144;
    c.pref_compress = 1;
    c.pref_dedup = 1;
    c.pref_reserve_mb = 10;
    uint8_t w[32];
    dm_config_hton(&c, w);
    // Bytes 0 to 15 are the common header, so only the body is compared. The block size 0x00040000
    // comes first, as 0, 4, 0, 0.
    EXPECT_EQ(std::vector<uint8_t>(w + 16, w + 32),
              bytes({0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 10}));

    dm_open_req_t o{};
    o.hdr.cmd = DM_CMD_OPEN;
    o.hdr.file_slot = 31;
    // A negative id must keep its bit pattern: -2 goes out as FF FF FF FE in bytes 16 to 19.
    o.uid = -2;
    o.gid = 100;
    o.attr[0] = 0xA1A2A3A4;
    o.attr[1] = 5;
    // This size needs 33 bits, so it fails if either half is lost: bytes 32 to 39 hold the words 1
    // and 0.
    o.size = 0x100000000ull;
    o.flags = DM_OPEN_RW | DM_OPEN_CREATE;
    uint8_t ow[48];
    dm_open_req_hton(&o, ow);
    EXPECT_EQ(std::vector<uint8_t>(ow, ow + 48),
              bytes({1,    0,    0,    0,    0, 0, 0, 31,  0,    0,    0,    0,    0, 0, 0, 0,
                     0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 100, 0xA1, 0xA2, 0xA3, 0xA4, 0, 0, 0, 5,
                     0,    0,    0,    1,    0, 0, 0, 0,   0,    0,    0,    3,    0, 0, 0, 0}));
    dm_open_rsp_t r{};
    // The request's bytes serve as a reply here. That works because both layouts hold uid at byte
    // 16 and size at byte 32; moving either field in one layout breaks this check.
    dm_open_rsp_ntoh(ow, &r);
    EXPECT_EQ(r.uid, -2);
    EXPECT_EQ(r.size, 0x100000000ull);
}

// The small flag lowers the default from 128 pages to 4. A whole decimal number in the text
// overrides the default and is clamped to 4..4096, so "2" gives 4 and "99999999999" gives 4096.
// Empty text, "12a" and "-5" are not accepted as numbers and give the default.
TEST(DmSession, PageCount) {
    struct {
        int small;
        const char *env;
        int pages;
    } cases[] = {{0, nullptr, 128},   {1, nullptr, 4},          {0, "2", 4},
                 {0, "100000", 4096}, {0, "12a", 128},          {1, "300", 300},
                 {0, "", 128},        {0, "99999999999", 4096}, {0, "-5", 128}};
    for (auto &c : cases)
        EXPECT_EQ(dm_page_count(c.small, c.env), c.pages) << (c.env ? c.env : "(unset)");
}

TEST(DmSession, EndpointName) {
    char name[256];
    dm_endpoint_name("10.1.2.3", 3095, name, sizeof name);
    EXPECT_STREQ(name, "3095@10.1.2.3");
    // For port 0 the expected text is the service name itself, which holds only where the services
    // database has no such entry. The numeric case has already been checked by then.
    struct servent *s = ::getservbyname("dm_client", "tcp");
    if (s != nullptr)
        GTEST_SKIP() << "this machine has a dm_client service";
    dm_endpoint_name("appl", 0, name, sizeof name);
    EXPECT_STREQ(name, "dm_client@appl");
}

TEST(DmSettings, OptionCalls) {
    struct restore {
        // The options belong to no session, so the 0 stored below would outlast this test; the
        // destructor puts 1 back however the test ends.
        ~restore() { xcomm_config_set(XCOMM_OPT_NODELAY, 1); }
    } r;
    int32_t v = 5;
    EXPECT_EQ(dm_set_opts(3, &v, 4), 0);
    int32_t got = 0;
    EXPECT_EQ(dm_get_opts(3, &got, 4), 0);
    EXPECT_EQ(got, 1) << "no-delay stores 1 for any non-zero value";
    v = 0;
    EXPECT_EQ(dm_set_opts(3, &v, 4), 0);
    EXPECT_EQ(dm_get_opts(3, &got, 4), 0);
    EXPECT_EQ(got, 0);
    // The length error also answers the option numbers 7 and 0, not just a value that is not 4
    // bytes long.
    EXPECT_EQ(dm_get_opts(7, &got, 4), DM_ERR_INVALID_LEN);
    EXPECT_EQ(dm_set_opts(0, &v, 4), DM_ERR_INVALID_LEN);
    EXPECT_EQ(dm_set_opts(1, &v, 8), DM_ERR_INVALID_LEN);
    EXPECT_EQ(dm_get_opts(1, nullptr, 4), DM_ERR_INVALID_ARGS);

    EXPECT_EQ(set_comp_data_chksums(1), 1);
    EXPECT_EQ(get_comp_data_chksums(), 1);
    EXPECT_EQ(set_comp_data_chksums(0), 0);
    // The setters answer the value now in force. Nothing restores it, so read-ahead stays 16 for
    // tests that run later in the process.
    EXPECT_EQ(set_dm_client_read_ahead(4), 4);
    EXPECT_EQ(get_dm_read_ahead_value(), 4);
    EXPECT_EQ(set_dm_client_read_ahead(16), 16);
}

TEST(DmArguments, NullsAreRefused) {
    int32_t err = 0;
    EXPECT_EQ(dm_open(nullptr, "x", 0, &err), nullptr);
    EXPECT_EQ(err, DM_ERR_INVALID_ARGS);
    EXPECT_EQ(dm_close(nullptr), DM_ERR_INVALID_ARGS);
    EXPECT_EQ(dm_synchronize(nullptr), DM_ERR_INVALID_ARGS);
    EXPECT_EQ(dm_check(nullptr), DM_ERR_INVALID_ARGS);
    EXPECT_EQ(dm_delete(nullptr, "x"), DM_ERR_INVALID_ARGS);
    EXPECT_EQ(dm_write(nullptr, "x", 0, 1), DM_ERR_INVALID_ARGS);
    // The address of err is just a non-null buffer, so the missing handle is what gets refused.
    EXPECT_EQ(dm_read(nullptr, &err, 0, 1, nullptr), DM_ERR_INVALID_ARGS);
    EXPECT_EQ(dm_session("h", 1, nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, nullptr), nullptr);
    // There is no result to check: the call has to return without touching the null session.
    dm_shutdown(nullptr);

    // A slot that holds no file.
    dm_file_handle_t df;
    // A default-constructed handle is refused with the same error as a null one.
    EXPECT_EQ(dm_close(&df), DM_ERR_INVALID_ARGS);
    EXPECT_EQ(dm_write(&df, "x", 0, 1), DM_ERR_INVALID_ARGS);
}

} // namespace
