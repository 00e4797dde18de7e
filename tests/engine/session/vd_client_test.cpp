// The client's greeting against a server scripted here, and the server's greeting against our
// client: the banner's bound, other versions and replies, and the server's limits.
#include "engine/session/vd_client.h"

#include "tests/engine/session/session_rig.h"

#include <thread>

using session_rig::take;

namespace {

// Our client's greeting against raw bytes a scripted server sends, and what it answered.
std::string greeting(const std::string &server_says, std::string *client_said = nullptr) {
    session_rig::start();
    transact_rig::ends e(false);
    // The whole script is sent before the client starts and waits in the connection, so the server
    // side needs no turn-taking.
    e.send_raw(std::vector<uint8_t>(server_says.begin(), server_says.end()));
    // Collects the client's answer, then shuts the socket down, so a client still waiting for more
    // bytes meets the end of the stream.
    std::thread closer([&] {
        std::vector<uint8_t> got = e.drain(300);
        if (client_said != nullptr)
            client_said->assign(got.begin(), got.end());
        zr_socket_shutdown(e.raw, 2);
    });
    std::string result = take(vd_trans_interactive_client(e.client));
    // The thread uses the connection and fills `client_said`, so it has to end before either is
    // used or goes away.
    closer.join();
    return result;
}

TEST(VdClientGreeting, TheClientsHalfAgainstAScriptedServer) {
    // The prompt is 11 characters long. The first row puts 1990 x's before it, so the banner ends
    // at character 2001 after "VNIP-V1" and passes; the second has 1991 and is refused.
    const std::string prompt = "\r\nCommand> ";
    struct row {
        const char *name;
        std::string says;
        std::string expected;
    } rows[] = {
        {"ending at character 2001",
         "VNIP-V1" + std::string(2001 - prompt.size(), 'x') + prompt + "OK\r\n", "none"},
        {"ending at character 2002",
         "VNIP-V1" + std::string(2002 - prompt.size(), 'x') + prompt + "OK\r\n",
         "10022: This server appears to be a Vollerand-compatible server. However, its greeting "
         "message was implausibly long."},
        {"version 2", "VNIP-V2 hello" + prompt,
         "10022: This server appears to be a Vollerand-compatible server. However, it is running "
         "a version of the VNIP protocol unknown to this client."},
        {"OK without its carriage return", "VNIP-V1" + prompt + "OK\n",
         "10022: This server appears to be a Vollerand-compatible server. However, it did not "
         "reply OK in response to the VNTP-V1 command."},
        {"exhausted", "VNIP-EXHAUSTED\r\n",
         "10023: The server has reached its maximum number of client connections. It is unable "
         "to service this request at this time."},
        {"another protocol", "SSH-2.0-x\r\n",
         "10022: This server is not a Vollerand-compatible server. It did not greet with "
         "\"VNIP\" following connection."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string said;
        EXPECT_EQ(greeting(r.says, &said), r.expected);
        // The answer is compared only for an accepted greeting; for the refused rows the error
        // alone counts.
        if (r.expected == "none") {
            EXPECT_EQ(said, "VNTP-V1\r\n");
        }
    }
    std::string nothing = greeting("");
    EXPECT_EQ(nothing.substr(0, 6), "50004:") << "the stream's own error: " << nothing;
}

// Our server's greeting with what a client types.
struct served {
    // Starts at -1, which matches neither the 0 of a switch nor the 2 of a session that ended
    // without one.
    int result = -1;
    std::string screen;
};
served serve(const std::string &typed, uint32_t timeout_ms = 2000, uint32_t commands = 8) {
    session_rig::start();
    transact_rig::ends e(false);
    cs_t *server = nullptr;
    EXPECT_ZR_OK(cs_create_accepted(e.raw, 10000, nullptr, &server));
    // From here the socket is reached through the server stream, which the peer thread destroys,
    // so the rig must not hold on to it.
    e.raw = nullptr;
    served out;
    std::thread peer([&] {
        out.result = vd_trans_interactive_server(server, nullptr, timeout_ms, commands);
        // Destroying the stream right after the result is stored ends the connection, and the
        // reading loop below relies on that to stop.
        net_rig::drop(cs_destroy(server));
    });
    cs_write(e.client, typed.data(), int32_t(typed.size()));
    // The commands go out together; those beyond the server's limit are simply not answered.
    cs_flush(e.client);
    char c;
    while (cs_read(e.client, &c, 1) == 1)
        out.screen += c;
    // `out.result` is written by the thread and may be read only after this.
    peer.join();
    return out;
}

TEST(VdClientGreeting, TheServersHalf) {
    // The blanks around the command are dropped as well, and the switch gives 0.
    served lower = serve("\r\n  vntp-v1  \r\n");
    EXPECT_EQ(lower.result, 0) << "lower case, blank lines ignored";
    EXPECT_NE(lower.screen.find("OK\r\n"), std::string::npos);
    EXPECT_EQ(lower.screen.find(" V3"), std::string::npos) << "no version in the banner";
    EXPECT_EQ(lower.screen.find("Win32"), std::string::npos);
    // Lines ended by a bare line feed are accepted here, whereas the client's half insists on the
    // carriage return after OK.
    served help = serve("help\ntesting123\nfoo\nquit\n");
    EXPECT_EQ(help.result, 2);
    EXPECT_NE(help.screen.find("Loud and clear!\r\n"), std::string::npos);
    EXPECT_NE(help.screen.find("Unknown command \"foo\".\r\n"), std::string::npos);
    EXPECT_NE(help.screen.find("   QUIT            - Terminates the interactive session.\r\n"),
              std::string::npos);
    // With a limit of 3, a, b and c use up the commands and d gets no reply. The search includes
    // the quotes because the letter d alone occurs in "Unknown command".
    served many = serve("a\nb\nc\nd\n", 2000, 3);
    EXPECT_EQ(many.result, 2) << "a few commands without a switch end it";
    EXPECT_EQ(many.screen.find("\"d\""), std::string::npos);
    // The client end stays open and types nothing, so only the 300 ms time-out can end the
    // session.
    served silent = serve("", 300);
    EXPECT_EQ(silent.result, 2) << "no switch within the time-out ends it";
}

} // namespace
