// korvane-host info against the built plugin, loaded with dlopen as a host loads it, and the
// plugin messages the program records and prints.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <string>

#include "tests/support/testsupport.h"
#include "tools/host/host_plugin.h"

namespace {

// Starts the built host program through the shell, with its system directory set in the
// environment, and collects exit status and both output streams. The tests compare these with the
// record negotiated for a master version, the default plugin, and the texts of failures. The last
// test also calls the host's message functions directly in this process, then checks the same
// behaviour through the program.
struct HostRun {
    int status;
    std::string out;
    std::string err;
};

// The system directory is put in single quotes, but args and env go in as they are, so the shell
// splits them into words: one string can hold a command with several options.
HostRun run_host(const std::string &args, const std::string &sysdir, const std::string &env = "") {
    korvane_test::TempDir tmp("korvane-hostrun");
    std::string cmd = "env KORVANE_SYSTEM_DIR='" + sysdir + "' " + env + " " +
                      korvane_test::host_path + " " + args + " >" + tmp.file("out") + " 2>" +
                      tmp.file("err");
    int rc = system(cmd.c_str());
    // A file that cannot be opened reads as an empty string, so the caller then sees only the
    // status.
    auto slurp = [](const std::string &p) {
        std::string s;
        FILE *f = fopen(p.c_str(), "r");
        if (!f)
            return s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    };
    // The status is -1 when the program did not exit by itself, for example when a signal ended
    // it. Both files are read while the result is being built, before tmp goes out of scope and
    // its directory with it.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(tmp.file("out")), slurp(tmp.file("err"))};
}

// Splits each line at its first ": ", so a value may itself contain one. Lines without it are
// skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> fields(const std::string &out) {
    std::map<std::string, std::string> m;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        // Without a final newline nl is npos, and substr stops at the end of the text, so the last
        // line is still taken whole.
        std::string line = out.substr(pos, nl - pos);
        size_t colon = line.find(": ");
        if (colon != std::string::npos)
            m[line.substr(0, colon)] = line.substr(colon + 2);
        pos = nl == std::string::npos ? out.size() : nl + 1;
    }
    return m;
}

} // namespace

TEST(HostInfo, NegotiatedRecordPerMasterVersion) {
    korvane_test::TempDir sys("korvane-hostsys");
    struct Case {
        const char *master;
        const char *version;
        const char *table;
    } cases[] = {
        {"9", "9", "42 slots, 26 in use"},
        {"10", "10", "42 slots, 27 in use"},
        {"11", "11", "60 slots, 37 in use"},
        {"12", "11", "60 slots, 37 in use"},
        {"18446744073709551615", "11", "60 slots, 37 in use"},
    };
    // Masters 9, 10 and 11 get their own version, and higher ones, up to the largest 64-bit
    // number, settle at 11. The entry table grows with the version agreed on, not with the one
    // asked for: 12 gives the same 60 slots as 11.
    for (const auto &c : cases) {
        HostRun r = run_host(std::string("info --plugin ") + korvane_test::plugin_path +
                                 " --master-version " + c.master,
                             sys.path());
        ASSERT_EQ(r.status, 0) << r.err;
        auto f = fields(r.out);
        // Indexing the map with a name the program did not print gives an empty string, so a
        // missing line fails the comparison instead of throwing.
        EXPECT_EQ(f["operating version"], c.version);
        EXPECT_EQ(f["api table version"], c.version);
        EXPECT_EQ(f["entry table"], c.table);
        EXPECT_EQ(f["prefix"], "Korvane");
        EXPECT_EQ(f["label"], "Korvane OST plugin");
        EXPECT_EQ(f["prefix entries"], "1");
        EXPECT_EQ(f["major build"], "11");
        EXPECT_EQ(f["minor build"], "1");
        EXPECT_EQ(f["flags"], "0x00000000");
        // The expected text has 31 characters and ends with the parenthesis still open. The whole
        // value is compared, so a longer one fails here.
        EXPECT_EQ(f["vendor version"], "3.1.1.2936 Korvane plugin (Wind");
        EXPECT_EQ(f["ismt"], "1");
    }
}

TEST(HostInfo, DefaultPluginIsTheOneBesideTheProgram) {
    korvane_test::TempDir sys("korvane-hostsys");
    HostRun r = run_host("info -v", sys.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("operating version: 11\n"), std::string::npos);
    // The slash and the newline pin the full file name while leaving the directory open, since
    // that depends on where the build put it.
    EXPECT_NE(r.out.find("/libstspiKorvane.so\n"), std::string::npos);
}

TEST(HostInfo, FailuresPrintTheStsNumberAndExitNonZero) {
    korvane_test::TempDir sys("korvane-hostsys");
    // 8 lies just below 9, the lowest master version the negotiation test accepts.
    HostRun r = run_host(
        std::string("info --master-version 8 --plugin ") + korvane_test::plugin_path, sys.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("stspi_init failed: 2060008 (plug-in version not match master version)"),
              std::string::npos)
        << r.err;
    // A failed start must leave standard output empty, so a script reading it never sees half a
    // record.
    EXPECT_EQ(r.out, "");

    r = run_host("info", sys.path() + "/missing");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("stspi_init failed: 2060001 (one or more invalid arguments)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("system directory " + sys.path() + "/missing does not exist"),
              std::string::npos)
        << r.err;

    // A system directory that is a file, or that others can write, is named with the reason.
    std::ofstream(sys.path() + "/plain") << "";
    r = run_host("info", sys.path() + "/plain");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("system directory " + sys.path() + "/plain is not a directory"),
              std::string::npos)
        << r.err;
    ASSERT_EQ(chmod(sys.path().c_str(), 0777), 0);
    r = run_host("info", sys.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("system directory " + sys.path() + " can be written by other users (mode 0777)"),
        std::string::npos)
        << r.err;
    // The mode is put back because the runs below use the same directory and would otherwise fail
    // for its permissions, not for the reason they test.
    ASSERT_EQ(chmod(sys.path().c_str(), 0700), 0);

    r = run_host("info --plugin " + sys.path() + "/nothing.so", sys.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot load the plugin"), std::string::npos);

    // A library that is not a plugin.
    r = run_host("info --plugin /lib/x86_64-linux-gnu/libz.so.1", sys.path());
    // The library itself loads, so this failure comes from looking up the plugin's entry point, a
    // later step than the missing file above.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("lacks stspi_ismt"), std::string::npos) << r.err;

    r = run_host("info --bogus", sys.path());
    // A wrong command line exits with 2 and the usage text, apart from the 1 of a command that was
    // understood but failed.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: korvane-host"), std::string::npos);
}

TEST(HostInfo, VerbosePrintsTheMessagesTheHostReceives) {
    // The host records every callback message and prints them with -v.
    host_set_verbose(false);
    // The callback is called here as a plugin would call it, with the user data from the same
    // context.
    const stspi_host_context_t *ctx = host_context();
    ASSERT_NE(ctx->callback, nullptr);
    ctx->callback(ctx->user_data, "ENTER pgn_x: \n", 3);
    ctx->callback(ctx->user_data, "EXIT pgn_x: (OK:0) \n", 3);
    auto msgs = host_messages();
    // The record belongs to this process. The other tests run the host as a child and add nothing
    // to it, so exactly these two messages are expected, in the order they were sent.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].text, "ENTER pgn_x: \n");
    EXPECT_STREQ(host_severity_name(msgs[0].severity), "DEBUG");
    EXPECT_STREQ(host_sts_text(STS_ERR_NOT_SUPPORTED), "operation not supported");
    // STS_ERR_END has no text of its own and shows the fallback for numbers the table does not
    // know.
    EXPECT_STREQ(host_sts_text(STS_ERR_END), "unknown STS number");
    EXPECT_EQ(host_sts_describe(0), "0 (OK)");

    // Through the program: a server open whose host part does not resolve sends the host its
    // DEBUG lines, which only -v prints; the failure is printed either way.
    korvane_test::TempDir sys("korvane-hostsys");
    const std::string open = "server open --server Korvane:s:h --user u --password p";
    const std::string enter = "plugin DEBUG: ENTER pgn_open_server: sts_server_name=Korvane:s:h,";
    const std::string failed = "open_server Korvane:s:h failed: 2060014 (operation aborted)";
    // The same command runs twice and differs only in -v, so the plugin's DEBUG lines in the first
    // run and their absence in the second come from that option alone.
    HostRun r = run_host("-v " + open, sys.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(enter), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(failed), std::string::npos) << r.err;
    r = run_host(open, sys.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("plugin DEBUG:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(failed), std::string::npos) << r.err;
}
