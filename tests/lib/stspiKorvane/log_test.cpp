// The plugin log: level thresholds and the host callback, line heads, ENTER and EXIT lines,
// rotation over numbered files, the index file, switching the log off, the transport sink, and
// the log files and system directory that others could reach.
#include "lib/stspiKorvane/pgnlog.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/stspiKorvane/ost_conf.h"
#include "lib/stspiKorvane/pgnapi.h"
#include "lib/stspiKorvane/pgnentry.h"
#include "lib/stspiKorvane/pgnserver.h"
#include "lib/stspiKorvane/platforms/posix/osdep.h"
#include "tests/lib/stspiKorvane/plugin_fixture.h"
#include "tests/support/gtest/expect_sts.h"

using plugin_test::exists;
using plugin_test::lines_of;
using plugin_test::message_of;
using plugin_test::PluginTest;
using plugin_test::read_file;
using plugin_test::Recorder;
using plugin_test::write_file;

class Log : public PluginTest {
protected:
    void start() {
        stspi_plugin_info_t info{};
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
    }
    std::string index() { return read_file(file("libstspiKorvaneIndex.txt")); }
};

TEST_F(Log, LevelsDecideTheFileWhileTheCallbackGetsEverythingButTrace) {
    in_child([&] {
        start();
        stspi_host_context_t ctx = Recorder::context();
        // Which of DEBUG, TRACE, WARN, INFO, ERROR reach the file at each DEBUG_LEVEL.
        struct Case {
            int level;
            const char *file_kinds; // letters D T W I E
        } cases[] = {{-1, "E"}, {0, ""},   {1, ""},    {2, ""},     {3, "E"},
                     {4, "WE"}, {5, "WE"}, {6, "WIE"}, {7, "DWIE"}, {8, "DTWIE"}};
        for (const auto &c : cases) {
            pgn_debug_level = c.level;
            Recorder::all().clear();
            std::string tag = "level " + std::to_string(c.level);
            pgn_log_debug(&ctx, "D %s\n", tag.c_str());
            pgn_log_trace(&ctx, "T %s\n", tag.c_str());
            pgn_log_warn(&ctx, "W %s\n", tag.c_str());
            pgn_log_info(&ctx, "I %s\n", tag.c_str());
            pgn_log_error(&ctx, "E %s\n", tag.c_str());
            std::vector<std::pair<int32_t, std::string>> got;
            for (const auto &m : Recorder::all())
                got.push_back({m.severity, m.text});
            EXPECT_EQ(got, (std::vector<std::pair<int32_t, std::string>>{{3, "D " + tag + "\n"},
                                                                         {2, "W " + tag + "\n"},
                                                                         {1, "I " + tag + "\n"},
                                                                         {4, "E " + tag + "\n"}}))
                << tag;
            std::string in_file;
            for (const auto &l : lines_of(read_file(log()))) {
                std::string m = message_of(l);
                if (m.size() > 2 && m.substr(2) == tag)
                    in_file += m[0];
            }
            std::string want = c.file_kinds;
            std::string order = "DTWIE";
            std::string expect;
            for (char k : order)
                if (want.find(k) != std::string::npos)
                    expect += k;
            EXPECT_EQ(in_file, expect) << tag;
        }
    });
}

TEST_F(Log, LineHeadsAndEntryExitLines) {
    ini("DEBUG_LEVEL=DEBUG\n");
    in_child([&] {
        stspi_host_context_t ctx = Recorder::context();
        // Before the start: the not-initialised ERROR line goes to the callback.
        // A body that is still a shell (open_server has its own tests now).
        stspi_server_info_t info{};
        EXPECT_STS(pgn_entry_table_v11.get_server_prop_byname(&ctx, "Korvane:s:h", &info),
                   STS_ERR_NOT_INIT);
        ASSERT_EQ(Recorder::all().size(), 1u);
        EXPECT_EQ(Recorder::all()[0].text,
                  "pgn_get_server_prop_byname: 3.1.1.2936 Korvane plugin (Windows) is not "
                  "initialized\n");
        EXPECT_EQ(Recorder::all()[0].severity, 4);

        start();
        Recorder::all().clear();
        // A handle without a connection: the body's lines, and nothing sent.
        auto sh = std::make_unique<stspi_server_s>();
        sh->host_context = &ctx;
        char at[32];
        snprintf(at, sizeof at, "%p", static_cast<void *>(sh.get()));
        EXPECT_STS(pgn_entry_table_v11.get_server_prop(sh.get(), &info), STS_ERR_INVALID_ARG);
        ASSERT_EQ(Recorder::all().size(), 3u);
        EXPECT_EQ(Recorder::all()[0].text,
                  std::string("ENTER pgn_get_server_prop: sh=") + at + "\n");
        EXPECT_EQ(Recorder::all()[0].severity, 3);
        EXPECT_EQ(Recorder::all()[2].text,
                  std::string("EXIT pgn_get_server_prop: (one or more invalid arguments:2060001) "
                              "sh=") +
                      at + "\n");
        EXPECT_EQ(Recorder::all()[2].severity, 4); // ERROR for results other than the four
        EXPECT_EQ(pgn_claim("Korvane:ost:zul1"), 0);

        const std::regex head(R"((DEBUG|TRACE|WARN|INFO|ERROR)	 - \d{8} \d\d:\d\d:\d\d\.\d{3} )"
                              R"(\d+ \d+ /[a-z_]+\.cpp:\d+ .*)");
        std::vector<std::string> lines = lines_of(read_file(log()));
        std::string pid = std::to_string(getpid()) + " ";
        bool enter = false, exit_error = false, claim_exit = false;
        for (const auto &l : lines) {
            if (l.find("\t - ") == std::string::npos)
                continue; // the continuation lines of the DEBUG dump
            EXPECT_TRUE(std::regex_match(l, head)) << l;
            EXPECT_NE(l.find(pid), std::string::npos) << l;
            std::string m = message_of(l);
            enter |= l.rfind("DEBUG\t - ", 0) == 0 &&
                     m == std::string("ENTER pgn_get_server_prop: sh=") + at;
            exit_error |= l.rfind("ERROR\t - ", 0) == 0 &&
                          m == std::string("EXIT pgn_get_server_prop: (one or more invalid "
                                           "arguments:2060001) sh=") +
                                   at;
            claim_exit |= l.rfind("DEBUG\t - ", 0) == 0 &&
                          m == "EXIT pgn_claim: (OK:0) serverName=Korvane:ost:zul1";
        }
        EXPECT_TRUE(enter);
        EXPECT_TRUE(exit_error);
        EXPECT_TRUE(claim_exit);
        // The exit rule: DEBUG for 0, 2060013, 2060018 and 2060043 only.
        for (sts_t rc : {0, STS_ERR_NO_MORE, STS_ERR_NOT_FOUND, STS_ERR_NO_EVENTS})
            EXPECT_EQ(pgn_exit_kind(rc), PGN_LOG_KIND_DEBUG) << rc;
        for (sts_t rc : {STS_ERR_INVALID_ARG, STS_ERR_AGAIN, STS_ERR_NOT_SUPPORTED, STS_ERR_SOCKET,
                         STS_ERR_DELETE_WARNING})
            EXPECT_EQ(pgn_exit_kind(rc), PGN_LOG_KIND_ERROR) << rc;
    });
}

TEST_F(Log, LongMessagesAreWholeInTheFileAndCutForTheHost) {
    in_child([&] {
        start();
        stspi_host_context_t ctx = Recorder::context();
        std::string text(3000, 'm');
        pgn_log_error(&ctx, "%s\n", text.c_str());
        ASSERT_EQ(Recorder::all().size(), 1u);
        EXPECT_EQ(Recorder::all()[0].text, std::string(254, 'm'));
        EXPECT_NE(read_file(log()).find(text + "\n"), std::string::npos);
    });
}

TEST_F(Log, DisabledLogWritesNoFileButFeedsTheHost) {
    in_child([&] {
        setenv("KORVANE_PLUGIN_LOG", "DISABLE", 1);
        start();
        stspi_host_context_t ctx = Recorder::context();
        pgn_log_error(&ctx, "%s\n", std::string(300, 'q').c_str());
        pgn_log_info(&ctx, "info line\n");
        ASSERT_EQ(Recorder::all().size(), 2u);
        EXPECT_EQ(Recorder::all()[0].text, std::string(254, 'q'));
        EXPECT_EQ(Recorder::all()[1].text, "info line\n");
        EXPECT_FALSE(exists(file("libstspiKorvaneIndex.txt")));
        EXPECT_FALSE(exists(log(0)));
        EXPECT_FALSE(pgn_log_is_open());
    });
    // Any case of the word turns it off; other words do not.
    for (const char *word : {"disable", "Disable"})
        in_child([&] {
            setenv("KORVANE_PLUGIN_LOG", word, 1);
            EXPECT_TRUE(pgn_log_disabled()) << word;
        });
    in_child([&] {
        setenv("KORVANE_PLUGIN_LOG", "disabled", 1);
        EXPECT_FALSE(pgn_log_disabled());
    });
}

TEST_F(Log, IndexFileAtStart) {
    // No index file: one holding 0 is made, file 0 is used, a leftover unnumbered file goes.
    write_file(log(-1), "old\n");
    in_child([&] {
        start();
        pgn_log_error(nullptr, "first\n");
    });
    EXPECT_EQ(index(), "0");
    EXPECT_FALSE(exists(log(-1)));
    EXPECT_NE(read_file(log(0)).find("first\n"), std::string::npos);
    // An index file naming file 7 makes it the current file.
    write_file(file("libstspiKorvaneIndex.txt"), "7 ");
    in_child([&] {
        start();
        pgn_log_error(nullptr, "seventh\n");
    });
    EXPECT_NE(read_file(log(7)).find("seventh\n"), std::string::npos);
    // An index holding 4294967295 names the unnumbered file.
    write_file(file("libstspiKorvaneIndex.txt"), "4294967295");
    in_child([&] {
        start();
        pgn_log_error(nullptr, "unnumbered\n");
    });
    EXPECT_NE(read_file(log(-1)).find("unnumbered\n"), std::string::npos);
    // An index that does not begin with a number names file 0.
    write_file(file("libstspiKorvaneIndex.txt"), "garbage");
    in_child([&] {
        start();
        pgn_log_error(nullptr, "after garbage\n");
    });
    EXPECT_NE(read_file(log(0)).find("after garbage\n"), std::string::npos);
}

TEST_F(Log, RotationRingWithThreeFiles) {
    ini("DEBUG_LEVEL=DEBUG\nLOG_LIMIT=32768\nLOG_FILE_LIMIT=3\n");
    in_child([&] {
        start();
        const std::string filler(500, 'r');
        std::vector<std::string> seen = {index()};
        for (int i = 0; i < 600; i++) {
            pgn_log_debug(nullptr, "%04d %s\n", i, filler.c_str());
            std::string now = index();
            if (now != seen.back())
                seen.push_back(now);
            // At most LOG_FILE_LIMIT numbered files exist, and none grows far past the limit:
            // the size is checked on every tenth line.
            int present = 0;
            for (int n = 0; n <= 3; n++) {
                struct stat st;
                if (stat(log(n).c_str(), &st) == 0) {
                    present++;
                    EXPECT_LT(st.st_size, 32768 + 11 * 600);
                }
            }
            ASSERT_LE(present, 3) << "after line " << i;
        }
        // 600 lines of about 560 bytes fill ten files of 32 KiB: the ring 0..3 goes round.
        std::vector<std::string> want = {"0", "1 ", "2 ", "3 ", "0 ", "1 ", "2 ", "3 ", "0 ", "1 "};
        ASSERT_GE(seen.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 6),
                  std::vector<std::string>(want.begin(), want.begin() + 6));
        // The file after the current one is always gone; the current one holds the last line.
        int current = std::stoi(seen.back());
        EXPECT_FALSE(exists(log((current + 1) % 4)));
        EXPECT_NE(read_file(log(current)).find("0599 "), std::string::npos);
    });
}

TEST_F(Log, RotationFromTheUnnumberedFileAndIntoAFileWithRoom) {
    ini("DEBUG_LEVEL=DEBUG\nLOG_LIMIT=32768\nLOG_FILE_LIMIT=10\n");
    // Current file 3 is full, file 4 has room: the log moves to 4, the index reads "4 ", and
    // file 5 and the unnumbered file are deleted.
    write_file(file("libstspiKorvaneIndex.txt"), "3");
    write_file(log(3), std::string(40000, 'x'));
    write_file(log(4), "room\n");
    write_file(log(5), "old five\n");
    write_file(log(-1), "old unnumbered\n");
    in_child([&] {
        start();
        for (int i = 0; i < 12; i++)
            pgn_log_debug(nullptr, "line %d\n", i);
    });
    EXPECT_EQ(index(), "4 ");
    EXPECT_FALSE(exists(log(5)));
    EXPECT_FALSE(exists(log(-1)));
    EXPECT_EQ(read_file(log(4)).rfind("room\n", 0), 0u);
    EXPECT_NE(read_file(log(4)).find("line 11\n"), std::string::npos);

    // From the unnumbered file the first rotation continues with file 0.
    korvane_test::remove_tree(log(4));
    write_file(file("libstspiKorvaneIndex.txt"), "4294967295");
    write_file(log(-1), std::string(40000, 'y'));
    in_child([&] {
        start();
        for (int i = 0; i < 12; i++)
            pgn_log_debug(nullptr, "next %d\n", i);
    });
    // The number is written over the old one from the start of the file: "0 94967295" reads 0.
    EXPECT_EQ(index().substr(0, 2), "0 ");
    EXPECT_NE(read_file(log(0)).find("next 11\n"), std::string::npos);
    EXPECT_FALSE(exists(log(-1)));
}

TEST_F(Log, FullRingDeletesTheNextFileAndGoesOn) {
    ini("DEBUG_LEVEL=DEBUG\nLOG_LIMIT=32768\nLOG_FILE_LIMIT=3\n");
    write_file(file("libstspiKorvaneIndex.txt"), "1");
    for (int n = 0; n <= 3; n++)
        write_file(log(n), std::string(33000, 'f'));
    in_child([&] {
        start();
        for (int i = 0; i < 12; i++)
            pgn_log_debug(nullptr, "ring %d\n", i);
    });
    int current = std::stoi(index());
    EXPECT_NE(read_file(log(current)).find("ring 11\n"), std::string::npos);
    EXPECT_LT(read_file(log(current)).size(), 32768u);
}

TEST_F(Log, TransportSinkLogsItsTextAsPlainText) {
    in_child([&] {
        start();
        stspi_host_context_t ctx = Recorder::context();
        pgn_transport_log(&ctx, 3, "xcomm.cpp", 12, "%s", "100%s done %d");
        pgn_transport_log(&ctx, 4, "a.cpp", 1, "w\n");
        pgn_transport_log(&ctx, 6, "a.cpp", 2, "i\n");
        pgn_transport_log(&ctx, 7, "a.cpp", 3, "d\n");
        pgn_transport_log(&ctx, 8, "a.cpp", 4, "t\n");
        pgn_transport_log(&ctx, 42, "a.cpp", 5, "other\n");
        std::vector<std::pair<int32_t, std::string>> got;
        for (const auto &m : Recorder::all())
            got.push_back({m.severity, m.text});
        EXPECT_EQ(got,
                  (std::vector<std::pair<int32_t, std::string>>{{4, "xcomm.cpp:12 100%s done %d"},
                                                                {2, "a.cpp:1 w\n"},
                                                                {1, "a.cpp:2 i\n"},
                                                                {3, "a.cpp:3 d\n"},
                                                                {3, "a.cpp:5 other\n"}}));
    });
}

TEST(LogLevels, NamesAnyCase) {
    struct Case {
        const char *name;
        int level;
    } cases[] = {{"EMERGENCY", 0}, {"alert", 1}, {"Critical", 2}, {"error", 3}, {"WARNING", 4},
                 {"notice", 5},    {"info", 6},  {"DEBUG", 7},    {"trace", 8}, {"verbose", -1},
                 {"", -1},         {"WARN", -1}, {nullptr, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(pgn_log_level_from_name(c.name), c.level) << (c.name ? c.name : "NULL");
}

// The log files and their index are the plugin's own: a link in their place is refused, never
// followed to append to (or overwrite the start of) another file, and new ones are 0600.
TEST_F(Log, LinksInPlaceOfTheLogFilesAreNeverFollowed) {
    korvane_test::TempDir elsewhere("korvane-victim");
    const std::string victim = elsewhere.file("victim");
    struct Case {
        const char *what;
        std::string link;
        std::string index; // the index file's text, or empty for none
    } cases[] = {
        {"the index file", file("libstspiKorvaneIndex.txt"), ""},
        {"the current log file", log(0), "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *name : {"libstspiKorvaneIndex.txt", "libstspiKorvane0.log"})
            ::unlink(file(name).c_str());
        if (!c.index.empty())
            write_file(file("libstspiKorvaneIndex.txt"), c.index);
        write_file(victim, "precious\n");
        ASSERT_EQ(::symlink(victim.c_str(), c.link.c_str()), 0);
        in_child([&] {
            stspi_plugin_info_t info{};
            EXPECT_EQ(stspi_init(11, "/opt/host", &info), STS_ERR_ACCESS);
        });
        EXPECT_EQ(read_file(victim), "precious\n");
    }
    for (const char *name : {"libstspiKorvaneIndex.txt", "libstspiKorvane0.log"})
        ::unlink(file(name).c_str());
    in_child([&] { start(); });
    for (const char *name : {"libstspiKorvaneIndex.txt", "libstspiKorvane0.log"}) {
        struct stat st;
        ASSERT_EQ(::stat(file(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

namespace {
std::vector<std::string> debug_lines;
void capture_debug(const char *text) {
    debug_lines.push_back(text);
}
} // namespace

// A system directory that others can write (they could put links there), or that is a file,
// fails the start with the directory and the reason in the debugger output, before any file in
// it is touched.
TEST_F(Log, ASystemDirectoryOthersCanWriteOrThatIsAFileFailsTheStart) {
    const std::string plain = file("plain");
    write_file(plain, "");
    struct Case {
        std::string dir;
        mode_t mode;
        sts_t rc;
        std::string reason;
    } cases[] = {
        {sys(), 0777, STS_ERR_ACCESS, " can be written by other users (mode 0777)."},
        {sys(), 0775, STS_ERR_ACCESS, " can be written by other users (mode 0775)."},
        {plain, 0, STS_ERR_SOFTWARE, " is not a directory."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        if (c.mode) {
            ASSERT_EQ(::chmod(c.dir.c_str(), c.mode), 0);
        }
        in_child([&] {
            setenv("KORVANE_SYSTEM_DIR", c.dir.c_str(), 1);
            sys_set_debug_sink(capture_debug);
            stspi_plugin_info_t info{};
            EXPECT_EQ(stspi_init(11, "/opt/host", &info), c.rc);
            ASSERT_FALSE(debug_lines.empty());
            EXPECT_EQ(debug_lines.back(),
                      "The plugin's system directory " + c.dir + c.reason + "\n");
        });
        ::chmod(sys().c_str(), 0700);
        EXPECT_FALSE(exists(file("libstspiKorvaneIndex.txt")));
    }
}
