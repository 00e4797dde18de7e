// Observation transfer between two real transaction ends: the table sent and received whole,
// and a peer's sizes and texts that cannot be a table refused or cut to their fields.
#include "engine/maintenance/vd_observe_transfer.h"

#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/transact_pair/transact_pair.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint16_t CHANNEL = 3;

struct observe_record {
    zr_observe_t *o = nullptr;
    observe_record() { EXPECT_ZR_OK(zr_observe_create(&o)); }
    ~observe_record() { zr_observe_destroy(o); }
    std::vector<std::pair<std::string, std::string>> entries() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (uint32_t i = 0; i < o->entry_count; ++i) {
            auto *e = static_cast<zr_observation_t *>(zr_array_get(o->entries, i));
            out.emplace_back(e->description, e->value);
        }
        return out;
    }
};

// The peer's bytes on the channel, then the receive on the other end.
zr_errstack_t *receive(const std::vector<uint8_t> &bytes, observe_record &into) {
    korvane_test::transact_pair pair;
    EXPECT_TRUE(pair.ok()) << pair.error();
    pair.run_peer([&](transact_t *server) {
        if (!bytes.empty())
            transact_write(server, CHANNEL, bytes.data(), static_cast<uint32_t>(bytes.size()));
        transact_end_channel(server, CHANNEL);
        transact_send_eot(server);
    });
    zr_errstack_t *error = nullptr;
    bool raised = korvane_test::transact_raises([&] {
        transact_wait_channel(pair.client(), CHANNEL);
        error = vd_observe_receive(into.o, pair.client(), CHANNEL);
    });
    EXPECT_FALSE(raised);
    EXPECT_FALSE(pair.join_peer());
    return error;
}

TEST(VdObserveTransfer, ATableSentIsReceivedWhole) {
    observe_record sent, got;
    zr_observe_update(sent.o, "Blocklets stored", "1234", 0);
    zr_observe_update(sent.o, "Phase", "verify", 1);
    korvane_test::transact_pair pair;
    ASSERT_TRUE(pair.ok()) << pair.error();
    pair.run_peer([&](transact_t *server) {
        EXPECT_ZR_OK(vd_observe_send(sent.o, server, CHANNEL));
        transact_end_channel(server, CHANNEL);
        transact_send_eot(server);
    });
    zr_errstack_t *error = nullptr;
    EXPECT_FALSE(korvane_test::transact_raises([&] {
        transact_wait_channel(pair.client(), CHANNEL);
        EXPECT_EQ(transact_available(pair.client(), CHANNEL), 2u * 209);
        error = vd_observe_receive(got.o, pair.client(), CHANNEL);
    }));
    EXPECT_FALSE(pair.join_peer());
    ASSERT_ZR_OK(error);
    EXPECT_EQ(got.entries(), sent.entries());
    EXPECT_EQ(got.entries().size(), 2u);
}

// 418 bytes are two entries, whose texts end within their fields whatever the peer sent; a
// size that is not a whole number of entries, or more entries than a table holds, is refused
// and leaves the table as it was.
TEST(VdObserveTransfer, ThePeersBytesAreCheckedBeforeTheyBecomeEntries) {
    struct row {
        uint32_t size;
        bool refused;
    };
    for (const row r : {row{0, false}, row{418, false}, row{419, true}, row{208, true},
                        row{4096 * 209, false}, row{4097 * 209, true}}) {
        SCOPED_TRACE(r.size);
        observe_record got;
        zr_observe_update(got.o, "Kept", "yes", 0);
        std::vector<uint8_t> bytes(r.size, 'x');
        zr_errstack_t *error = receive(bytes, got);
        if (r.refused) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(zr_test::stack_lines(error), "Error receiving observation data.");
            zr_errstack_destroy(error);
            EXPECT_EQ(got.entries(),
                      (std::vector<std::pair<std::string, std::string>>{{"Kept", "yes"}}));
            continue;
        }
        ASSERT_ZR_OK(error);
        auto entries = got.entries();
        ASSERT_EQ(entries.size(), r.size / 209);
        for (const auto &[description, value] : entries) {
            EXPECT_EQ(description, std::string(80, 'x'));
            EXPECT_EQ(value, std::string(127, 'x'));
        }
    }
}

} // namespace
