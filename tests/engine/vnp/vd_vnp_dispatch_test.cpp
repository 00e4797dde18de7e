// The dispatch object of the StoreVNP transaction: the versions it refuses, a store it drives
// that the receiving side refuses, and the tag field of the sequence-tag kind as it travels.
#include "engine/vnp/vd_vnp.h"

#include "tests/engine/vnp/vnp4_wire.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint16_t MENU = 3, ROUND = 4, ERRORS = 6;

// Consumes the error: the stack is destroyed here, so a caller must not use e afterwards. Null
// becomes "ok"; otherwise the code and the first line are joined, as in "10019 The pool is busy.".
std::string text(zr_errstack_t *e) {
    if (e == nullptr)
        return "ok";
    std::string s = std::to_string(zr_errstack_get_code(e)) + " " + zr_errstack_get_line(e, 0);
    zr_errstack_destroy(e);
    return s;
}

TEST(VdVnp, OnlyVnp3IsDrivenThroughTheObject) {
    korvane_test::transact_pair pair;
    ASSERT_TRUE(pair.ok()) << pair.error();
    vd_settings_t *settings = vd_settings_create();
    for (uint32_t version : {VD_VNP_VERSION_4, VD_VNP_VERSION_NONE}) {
        // A value that is not null and is never followed, so the null check below proves that a
        // refused create clears the output.
        vd_vnp_t *vnp = reinterpret_cast<vd_vnp_t *>(1);
        EXPECT_EQ(text(vd_vnp_sender_create(version, 0, 1, 0, pair.client(), MENU, ROUND, ERRORS,
                                            settings, nullptr, 0, nullptr, nullptr, &vnp)),
                  std::string("7 Replication cannot be performed using the \"") +
                      vd_vnp_version_name(version) + "\" differencing protocol.");
        EXPECT_EQ(vnp, nullptr);
    }
    // A sender that cannot be made leaves nothing behind.
    vd_vnp_t *vnp = nullptr;
    // Compared with the create that succeeds in the next test, just the 1 after the null pointer
    // differs; that shift is what gets refused, not the version.
    EXPECT_EQ(text(vd_vnp_sender_create(VD_VNP_VERSION_3, 0, 1, 0, pair.client(), MENU, ROUND,
                                        ERRORS, settings, nullptr, 1, nullptr, nullptr, &vnp)),
              "10000 Shift is not currently supported for VNP3.");
    EXPECT_EQ(vnp, nullptr);
    vd_settings_destroy(settings);
}

TEST(VdVnp, AStoreTheReceivingSideRefusesEndsWithItsReason) {
    for (bool with_reason : {false, true}) {
        SCOPED_TRACE(with_reason ? "a reason given" : "no reason");
        korvane_test::transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        std::string refused;
        // The refusal runs as the peer while this thread sends, since each side needs the other to
        // make progress.
        pair.run_peer([&](transact_t *server) {
            zr_errstack_t *reason =
                with_reason ? zr_errstack_create(10019, "The pool is busy.") : nullptr;
            refused = text(vd_vnp_refuse(VD_VNP_VERSION_3, server, MENU, ROUND, ERRORS, nullptr,
                                         nullptr, reason));
            // vd_vnp_refuse leaves the reason with its caller, so it is released here once the
            // call is over.
            if (reason != nullptr)
                zr_errstack_destroy(reason);
        });
        vd_settings_t *settings = vd_settings_create();
        vd_vnp_t *vnp = nullptr;
        ASSERT_ZR_OK(vd_vnp_sender_create(VD_VNP_VERSION_3, 0, 1, 0, pair.client(), MENU, ROUND,
                                          ERRORS, settings, nullptr, 0, nullptr, nullptr, &vnp));
        const std::vector<uint8_t> data(100000, 7);
        // The refusal may reach the sender during the write or not until the finish, depending on
        // timing. Finish is called only if the write saw nothing, and either way the same error
        // must come out.
        zr_errstack_t *e = vd_vnp_write(vnp, data.data(), uint32_t(data.size()));
        if (e == nullptr)
            e = vd_vnp_finish(vnp);
        EXPECT_EQ(text(e),
                  with_reason ? "10019 The pool is busy." : "10021 Server cancelled VNP transfer.");
        EXPECT_TRUE(vd_vnp_has_ended(vnp));
        // Once the transfer has ended there is nothing left to cancel, so a late cancel answers
        // with an error; the object must still be destroyed.
        EXPECT_EQ(text(vd_vnp_cancel(vnp)), "10021 Internal reference #933B9A31.");
        vd_vnp_destroy(vnp);
        vd_settings_destroy(settings);
        // Must come before refused is read: the peer writes that string, and joining it is what
        // makes the read sound.
        EXPECT_FALSE(pair.join_peer());
        EXPECT_EQ(refused, "ok");
    }
}

// With sequence tags the sender names no tag: the field starts with "N/A".
TEST(VdVnp, TheSequenceTagKindSendsNA) {
    korvane_test::transact_pair pair;
    ASSERT_TRUE(pair.ok()) << pair.error();
    // The peer's answer, a progress message of 0, is put on the channel before the sender exists,
    // so the test needs no second thread.
    korvane_test::peer_script s;
    s.u32(ROUND, VNP3_PROGRESS).u64(ROUND, 0).flush(ROUND);
    ASSERT_ZR_OK(s.play(pair.server()));
    vd_settings_t *settings = vd_settings_create();
    vd_settings_set(settings, VD_SETTING_BLOB_TAG, 2);
    vd_vnp_t *vnp = nullptr;
    ASSERT_ZR_OK(vd_vnp_sender_create(VD_VNP_VERSION_3, 0, 1, 0, pair.client(), MENU, ROUND, ERRORS,
                                      settings, nullptr, 0, nullptr, nullptr, &vnp));
    // Finishing without a single write gives an empty store, hence no bytes sent and a round
    // message that counts 0.
    ASSERT_ZR_OK(vd_vnp_finish(vnp));
    EXPECT_EQ(vd_vnp_get_bytes_sent(vnp), 0u);
    vd_vnp_destroy(vnp);
    vd_settings_destroy(settings);
    // Ending the channel gives read_channel a point to stop at.
    ASSERT_ZR_OK(transact_end_channel_nothrow(pair.client(), ROUND));
    std::vector<uint8_t> round;
    ASSERT_TRUE(korvane_test::read_channel(pair.server(), ROUND, &round));
    // The round of no blocklets, then the finish, its tag field and the digest.
    const vnp4_wire::bytes expected = vnp4_wire::bytes()
                                          .u32(VNP3_ROUND)
                                          .u64(0)
                                          .u32(VNP3_FINISH)
                                          .u64(1)
                                          .u8(0x4E)
                                          .u8(0x2F)
                                          .u8(0x41);
    // The first 12 bytes are one message ahead of the expected ones and are not compared. The
    // expected bytes are two messages of 12 and three characters, 27 in all, so at least 39 must
    // be there before the iterators below are formed.
    ASSERT_GE(round.size(), 12u + expected.size());
    EXPECT_EQ(vnp4_wire::hex(
                  std::vector<uint8_t>(round.begin() + 12, round.begin() + 12 + expected.size())),
              vnp4_wire::hex(expected.v));
    // The whole stream is 84 bytes: the skipped 12, two messages of 12, a tag field of 32 and a
    // digest of 16. The tag field keeps its full width although its text takes three characters.
    EXPECT_EQ(round.size(), 12u + 24 + 32 + 16);
}

} // namespace
