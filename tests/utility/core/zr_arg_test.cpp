// The node-argument checker as tables: accepted node texts and their parts, and the severe
// messages of rejected ones with the usage text that follows each.
#include "utility/core/zr_arg.h"
#include "utility/core/zr_o_stream.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The report stream into a rope, the node parts, and the VFST interface's server word.
class ZrArg : public ::testing::Test {
protected:
    // The hook answers the server word alone and gives an empty string for other program texts.
    // The report rope has to be initialised before the stream is attached to it.
    void SetUp() override {
        zr_hooks_set_program_text([](zr_program_text which) -> const char * {
            return which == ZR_PROGRAM_SERVER_WORD ? "server" : "";
        });
        zr_rope_initialise(&reported, "");
        report = zr_o_stream_create();
        zr_o_stream_attach_rope(report, &reported);
        for (zr_rope_t *r : {&id, &method, &domain, &credential, &path})
            zr_rope_initialise(r, "");
        zr_arg_counts_clear(&counts);
    }
    // The stream goes before the rope it writes into. The ropes are members, so they are finalised
    // in place, and the hook is reset so that it does not reach later tests.
    void TearDown() override {
        zr_o_stream_destroy(report);
        for (zr_rope_t *r : {&reported, &id, &method, &domain, &credential, &path})
            zr_rope_finalise(r);
        zr_hooks_set_program_text(nullptr);
    }
    // The counts are left alone on purpose: they add up over the calls of one test. The part ropes
    // must be empty before a parse, because the checker asserts on a domain that already holds
    // text.
    void clear() {
        for (zr_rope_t *r : {&reported, &id, &method, &domain, &credential, &path})
            zr_rope_clear(r);
        port = 0;
        empty_credential = 0;
    }
    // Returns 1 for an accepted node and 0 for a rejected one. Clearing first also wipes the
    // previous report, so a caller that still needs that text must save it.
    int parse(const char *text, uint32_t mode) {
        clear();
        return zr_arg_parse_node(report, &counts, "First argument", &id, &method, &domain, &port,
                                 &credential, &path, &empty_credential, mode, 'N', text);
    }
    // The report up to the usage text.
    std::string message() const {
        // Without a usage text find gives npos, and substr then returns the whole report.
        std::string all = zr_rope_text(&reported);
        return all.substr(0, all.find("   Note that if you specify an IPv6"));
    }
    std::string usage() const {
        std::string all = zr_rope_text(&reported);
        size_t at = all.find("   Note that if you specify an IPv6");
        return at == std::string::npos ? "" : all.substr(at);
    }

    zr_rope_t reported;
    zr_o_stream_t *report = nullptr;
    // Zeroed once in SetUp and then kept running across the parses of a test.
    zr_arg_counts_t counts;
    zr_rope_t id, method, domain, credential, path;
    // Stays 0 when the node names no port.
    uint16_t port = 0;
    // Tells a colon with nothing after it from no colon at all: "store1/none:@dedup.example.com"
    // gives 1 and "@host" gives 0, though the credential rope is empty in both.
    uint32_t empty_credential = 0;
};

TEST_F(ZrArg, AcceptedNodesGiveTheirParts) {
    struct row {
        const char *text;
        uint32_t mode;
        const char *id, *method, *credential, *domain;
        uint16_t port;
        const char *path;
        uint32_t empty;
    };
    // Without an @ the text is read as a domain, so "host:99" is a host and a port, not an ID and
    // a credential. The slash after the host is dropped in modes 1 and 3, so "//x/y" gives "/x/y"
    // and "/f" gives "f", while mode 2 keeps it. A lone slash in mode 1 stays "/" and does not
    // become an empty path.
    const row rows[] = {
        {"store1/none:@dedup.example.com", 0, "store1", "none", "", "dedup.example.com", 0, "", 1},
        {"a b_c/SHA256-AES256:pw@10.0.0.1:1062", 0, "a b_c", "SHA256-AES256", "pw", "10.0.0.1",
         1062, "", 0},
        {"@host", 0, "", "", "", "host", 0, "", 0},
        {"host:99", 0, "", "", "", "host", 99, "", 0},
        {"[fe80::1]:99/f", 1, "", "", "", "fe80::1", 99, "f", 0},
        {"id@host//x/y", 3, "id", "", "", "host", 0, "/x/y", 0},
        {"id@host/x/y", 2, "id", "", "", "host", 0, "/x/y", 0},
        {"host/", 1, "", "", "", "host", 0, "/", 0},
    };
    for (const row &r : rows) {
        EXPECT_EQ(parse(r.text, r.mode), 1) << r.text << "\n" << zr_rope_text(&reported);
        EXPECT_STREQ(zr_rope_text(&id), r.id) << r.text;
        EXPECT_STREQ(zr_rope_text(&method), r.method) << r.text;
        EXPECT_STREQ(zr_rope_text(&credential), r.credential) << r.text;
        EXPECT_STREQ(zr_rope_text(&domain), r.domain) << r.text;
        EXPECT_EQ(port, r.port) << r.text;
        EXPECT_STREQ(zr_rope_text(&path), r.path) << r.text;
        EXPECT_EQ(empty_credential, r.empty) << r.text;
        EXPECT_STREQ(zr_rope_text(&reported), "") << r.text;
    }
    EXPECT_EQ(counts.counts[ZR_ARG_SEVERE], 0u);
}

TEST_F(ZrArg, RejectedNodesReportSevereMessages) {
    struct row {
        const char *text;
        uint32_t mode;
        std::string message;
    };
    // The mode matters for some rows: "host/f" fails in mode 0, which takes no path, while a path
    // passes in modes 1 to 3. "[fe80]" lacks the groups or the "::" of a full address, and
    // "[fe80::g]" has a character that is no hex digit. 70000 is above 65535, the largest value
    // the 16-bit port can hold.
    const std::vector<row> rows = {
        {"a@b@c", 0, "S: First argument contains more than one @ character.\n"},
        {"id/xyz@host", 0,
         "S: First argument contains an unknown security method of \"xyz\".\n"
         "   Known methods are [None,System,SHA-AES,SHA-DES,SHA-None,SHA256-AES256,SHA256-None,"
         "TLS-SHA256-AES256].\n"},
        {"id/@host", 0, "S: First argument has an empty protocol field following \"/\".\n"},
        {"i!d@host", 0,
         "S: First argument's serverid field contains an invalid character.\n"
         "   The server ID must consist only of letters, decimal digits,\n"
         "   dot, hyphen and underscore.\n"},
        {"[fe80", 1, "S: First argument has a missing ']' for a literal IPv6 address.\n"},
        {"[fe80]", 1, "S: First argument contains an invalid literal IPv6 address.\n"},
        {"[fe80::g]", 1, "S: First argument contains an invalid literal IPv6 address.\n"},
        {"id@", 0,
         "S: First argument has a domain name component that is empty.\n"
         "   If you specify networking syntax you must specify a domain or IP address.\n"},
        {"id@ho_st", 0,
         "S: First argument has a domain component that contains an invalid character.\n"
         "   The domain argument must consist only of letters, decimal digits,\n"
         "   dot, and hyphen.\n"},
        {"host:1:2", 0, "S: First argument has two colons to the right of the @ character.\n"},
        {"host:70000", 0,
         "S: First argument has an error in its port component.\n   Decimal constant is too "
         "large.\n"},
        {"host:x", 0,
         "S: First argument has an error in its port component.\n   Bad decimal constant.\n"},
        {"host/f", 0, "S: You cannot specify a file or a directory in the First argument.\n"},
    };
    uint32_t severe = 0;
    for (const row &r : rows) {
        EXPECT_EQ(parse(r.text, r.mode), 0) << r.text;
        EXPECT_EQ(message(), r.message) << r.text;
        // The total grows by exactly one per row, so a rejected node may not report a second
        // severe message on its way out.
        EXPECT_EQ(counts.counts[ZR_ARG_SEVERE], ++severe) << r.text;
        // Mode 0 describes a switch and shows "+N" in front of the node, while the other modes
        // show the bare node.
        EXPECT_NE(usage().find(r.mode == 0 ? "     +N[<serverID>]" : "     [<serverID>]"),
                  std::string::npos)
            << usage();
    }
}

TEST_F(ZrArg, NetworkArgumentsFollowTheirSwitch) {
    zr_comline_t *parser = zr_comline_create();
    // One parser serves all the lines, so each result must come from the latest line and not from
    // a value left by an earlier one. A rope returned by cl_par holds a parse error and is
    // destroyed here.
    auto check = [&](const char *line, uint32_t mode) {
        clear();
        zr_rope_t *bad = cl_par(parser, line, nullptr, nullptr, 0);
        EXPECT_EQ(bad, nullptr) << line;
        if (bad != nullptr)
            zr_rope_destroy(bad);
        return zr_arg_check_network_argument(report, parser, &counts, &id, &method, &domain, &port,
                                             &credential, &path, &empty_credential, mode, 'N');
    };
    // A switch that is off or absent is accepted as long as no value comes with it.
    EXPECT_EQ(check("-N", 0), 1);
    EXPECT_EQ(check("", 0), 1);
    EXPECT_EQ(check("+Nid:pw@host:1062", 0), 1);
    EXPECT_STREQ(zr_rope_text(&domain), "host");
    EXPECT_EQ(port, 1062);
    // In mode 0 a value needs the switch turned on, so "=N" with a node is rejected here. In mode
    // 1 the same form is accepted below.
    EXPECT_EQ(check("=Nid@host", 0), 0);
    EXPECT_EQ(message(),
              "S: You can only provide a value for the network (N) argument if you have\n"
              "   turned the argument on. Use the form +N<node> rather than =N<node>\n"
              "   or -N<node>.\n");
    // The opposite mistake: the switch is on but has no value. The value of the earlier "+N" line
    // must not be found here.
    EXPECT_EQ(check("+N", 0), 0);
    EXPECT_EQ(message(), "S: If you turn on the Network (N) argument, you must specify\n"
                         "   a network node.\n");
    // Modes 1 to 3 take the slot's value as a node with a path, named "First argument".
    EXPECT_EQ(check("=Nid@host/image", 1), 1);
    EXPECT_STREQ(zr_rope_text(&path), "image");
    EXPECT_EQ(check("=N@", 2), 0);
    EXPECT_EQ(message().rfind("S: First argument has a domain name component that is empty.", 0),
              0u);
    zr_comline_destroy(parser);
}

TEST_F(ZrArg, UsageTexts) {
    // Mode 4 has a usage text of its own, without examples, although zr_arg_parse_node asserts on
    // that mode at the end of this test.
    zr_arg_print_usage(report, 4, 'N');
    EXPECT_EQ(std::string(zr_rope_text(&reported)),
              "   Note that if you specify an IPv6 address, then it must be enclosed in\n"
              "   square brackets.\n"
              "   Syntax:\n"
              "     [<serverID>][/<securitymethod>]:<ca_filename>:<certificate_filename>:"
              "<private_key_filename>[:crl_filename]@<domain/IP>[:<port>][/file_or_directory]\n");
    // Indexed by mode, so the order of these entries matters.
    const char *syntax[] = {
        "     +N[<serverID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>]\n",
        "     [<serverID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>][/file]\n",
        "     [<serverID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>][/dir]\n",
        "     [<serverID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>]"
        "[/file_or_directory]\n",
    };
    for (uint32_t mode = 0; mode < 4; ++mode) {
        clear();
        zr_arg_print_usage(report, mode, 'N');
        // A copy, because each parse below clears the rope the text came from.
        std::string text = zr_rope_text(&reported);
        EXPECT_NE(text.find(std::string("   Syntax:\n") + syntax[mode] + "   Examples:\n"),
                  std::string::npos)
            << text;
        // Every example is itself a node the checker accepts in that mode.
        size_t at = text.find("   Examples:\n") + 13;
        while (at < text.size()) {
            // Each example line starts with five spaces, which are cut off here. In mode 0 the
            // "+N" goes too, since the checker takes the node alone.
            size_t end = text.find('\n', at);
            std::string example = text.substr(at + 5, end - at - 5);
            if (mode == 0)
                example = example.substr(2); // "+N"
            at = end + 1;
            zr_rope_t saved;
            // The parse empties the report, so the usage text is set aside here and put back after
            // the check.
            zr_rope_initialise(&saved, zr_rope_text(&reported));
            EXPECT_EQ(parse(example.c_str(), mode), 1) << example << "\n"
                                                       << zr_rope_text(&reported);
            zr_rope_set_rope(&reported, &saved);
            zr_rope_finalise(&saved);
        }
    }
    zr_test::assert_capture capture;
    zr_arg_print_usage(report, 5, 'N');
    EXPECT_EQ(capture.only(), "Illegal mode");
    capture.clear();
    clear();
    // Breaks the rule that the part ropes come in empty. The checker is called directly because
    // parse() would clear the domain first.
    zr_rope_set(&domain, "x");
    zr_arg_parse_node(report, &counts, "n", &id, &method, &domain, &port, &credential, &path,
                      &empty_credential, 0, 'N', "h");
    EXPECT_EQ(capture.only(), "serv_dom");
    capture.clear();
    // The domain has to be empty again, or the call below would trip over it before the mode is
    // what matters.
    zr_rope_clear(&domain);
    zr_arg_parse_node(report, &counts, "n", &id, &method, &domain, &port, &credential, &path,
                      &empty_credential, 4, 'N', "h");
    EXPECT_EQ(capture.only(), "mode");
}

} // namespace
