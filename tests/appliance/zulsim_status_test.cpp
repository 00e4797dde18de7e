// zulsim's answers to OST_GET_STATUS_INFO: the text configured for a message, else the latest
// failure of the message asked about, else the latest failure of any message.
#include "tests/support/ost_wire.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

using namespace korvane_test;

namespace {

constexpr uint32_t OPEN_SERVER = 0x20000002, CLOSE_IMAGE = 0x20000010, GET_VERSION = 0x20000018,
                   GET_STATUS_INFO = 0x20000024, COPY_EXTENT = 0x2000000B;

struct Wire {
    RecordSocket s;
    uint64_t counter = 0;
    XdrIn call(uint32_t id, const XdrOut &body) {
        OstHeader h;
        h.request = ++counter;
        h.id = id;
        EXPECT_TRUE(s.send_record(ost_message(h, body.bytes())));
        std::vector<uint8_t> rec, reply;
        OstHeader r;
        EXPECT_TRUE(s.recv_record(&rec));
        EXPECT_TRUE(ost_parse(rec, &r, &reply));
        return XdrIn(reply);
    }
    std::string status_of(uint32_t id) {
        XdrIn in = call(GET_STATUS_INFO, XdrOut().u32(id));
        EXPECT_EQ(in.i32(), 0);
        return in.str();
    }
};

} // namespace

TEST(ZulsimStatus, TextsPerMessageConfiguredOrLatest) {
    ZulsimProcess z({"--status-text", "OST_COPY_EXTENT:no stream today"});
    Wire w;
    ASSERT_TRUE(w.s.connect(z.address(), 10001));
    w.call(GET_VERSION, XdrOut().str("store1").i32(9).i32(11).u32(11));
    EXPECT_EQ(w.call(OPEN_SERVER, XdrOut().str("nosuch").i32(1)).left() > 0, true);
    EXPECT_EQ(w.status_of(OPEN_SERVER), "no storage server named nosuch");
    XdrIn closed = w.call(CLOSE_IMAGE, XdrOut().u64(99).i32(1));
    EXPECT_NE(closed.i32(), 0);
    EXPECT_EQ(w.status_of(CLOSE_IMAGE), "no such image handle");
    // Asking does not change what the others answer.
    EXPECT_EQ(w.status_of(OPEN_SERVER), "no storage server named nosuch");
    EXPECT_EQ(w.status_of(COPY_EXTENT), "no stream today");
    // A message that never failed gets the latest failure of any.
    EXPECT_EQ(w.status_of(GET_VERSION), "no such image handle");
}
