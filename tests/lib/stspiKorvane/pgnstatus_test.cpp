// The appliance's detailed status after a failed message: asked for by message id, logged in
// pieces that fit the host's lines, skipped for appliances without it.
#include "lib/stspiKorvane/pgnstatus.h"

#include "tests/lib/stspiKorvane/scripted_server.h"

#include <gtest/gtest.h>

using plugin_test::Recorder;

// Runs the status logger against a scripted appliance, then reads back the lines it left in the
// recorder. The first callback makes the call under test and the second answers the request it
// sends, so the wire fields and the logged text are checked together. A second run on the same
// handle, with the server version set to 0, expects no request and one explanatory line.
class StatusPeer : public plugin_test::ScriptedServerTest {};
using plugin_test::XdrIn;
using plugin_test::XdrOut;

TEST_F(StatusPeer, StatusTextsAreSplitIntoHostLines) {
    run([&](plugin_test::Scripted &peer) {
        // 600 bytes cannot fit in two lines of at most 254: the prefixes take 15 and 22
        // characters, leaving 239 + 232 = 471, so a third line must carry at least 129.
        const std::string text = std::string(300, 'a') + std::string(300, 'b');
        Recorder::all().clear();
        int requests = 0;
        peer.run(
            [&] {
                pgn_log_server_status(OST_CLOSE_IMAGE, peer.sh, PGN_STATUS_WARN);
                return STS_OK;
            },
            [&](uint32_t id, XdrIn &in) {
                EXPECT_EQ(id, uint32_t(OST_GET_STATUS_INFO));
                EXPECT_EQ(in.u32(), uint32_t(OST_CLOSE_IMAGE));
                return XdrOut().i32(0).str(text);
            },
            1, &requests);
        std::string joined;
        std::vector<std::string> lines;
        for (const auto &m : Recorder::all())
            if (m.text.find(" status") != std::string::npos && m.severity == 2)
                lines.push_back(m.text.substr(0, m.text.find('\n')));
        ASSERT_EQ(lines.size(), 3u);
        for (size_t i = 0; i < lines.size(); i++) {
            const std::string prefix = i ? "store1 status (cont): " : "store1 status: ";
            ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
            EXPECT_LE(lines[i].size(), 254u); // before the newline
            joined += lines[i].substr(prefix.size());
        }
        EXPECT_EQ(joined, text);

        // An appliance of server version 0 has no detailed status: nothing is asked.
        peer.sh->ssh_connection->server_version = 0;
        // The size check below must count this run's lines alone.
        Recorder::all().clear();
        peer.run(
            [&] {
                pgn_log_server_status(OST_CLOSE_IMAGE, peer.sh, PGN_STATUS_ERROR);
                return STS_OK;
            },
            [&](uint32_t, XdrIn &) { return XdrOut().i32(0).str(""); }, 0, &requests);
        EXPECT_EQ(requests, 0);
        ASSERT_EQ(Recorder::all().size(), 1u);
        EXPECT_EQ(Recorder::all()[0].text,
                  "server store1 version 0, no detailed status supported\n");
    });
}
