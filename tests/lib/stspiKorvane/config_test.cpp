// The configuration file: the line parser's keys, bounds and edge lines, the profile sections,
// and the settings dump of the first start-up.
#include "lib/stspiKorvane/ost_conf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "lib/stspiKorvane/pgnentry.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "tests/lib/stspiKorvane/plugin_fixture.h"
#include "transport/dm.h"
#include "transport/xcomm_ssl.h"

using plugin_test::lines_of;
using plugin_test::message_of;
using plugin_test::PluginTest;
using plugin_test::read_file;

// Adds to PluginTest a way to judge the parser by its log: a test opens the log, has lines parsed,
// then compares the messages in the file. The settings are globals of the process, so the tests
// that change them run their bodies through in_child.
class Config : public PluginTest {
protected:
    // Opens the log at TRACE level so that every line of the parser can be read back.
    void open_log() {
        pgn_debug_level = 8;
        ASSERT_TRUE(pgn_log_open());
    }
    // Returns the messages in the order of the log file. The file is read afresh on each call, so
    // lines written since the last call are included.
    std::vector<std::string> log_messages() {
        std::vector<std::string> out;
        for (const auto &l : lines_of(read_file(log())))
            out.push_back(message_of(l));
        return out;
    }
    // Compares whole messages, not parts of them. This matters for the text "Invalid option: "
    // with nothing after it, which would otherwise also match the lines that name TCP_NODELAYX and
    // USE_POLLING.
    size_t count(const std::string &message) {
        size_t n = 0;
        for (const auto &m : log_messages())
            n += m == message;
        return n;
    }
};

// The rows share one process, so a row depends on those before it: LOG_LIMIT=99999999999 expects
// 32768 because the row above stored that. Moving or removing a row can change what later rows of
// the same key should expect.
TEST_F(Config, LineParserTable) {
    in_child([&] {
        open_log();
        auto &s = ost_settings;
        // Each row: a line, the setting it should leave, and its value afterwards (applied in
        // order, so a row that is ignored shows the value of the row before).
        struct Row {
            const char *line;
            // A function and not a reference, because the rows read things of different kinds:
            // 32-bit and 64-bit atomics, the debug level and the answer of xcomm_ssl_name_check.
            std::function<long long()> value;
            long long want;
        };
        // The parameter is a reference, so the inner lambda refers to the setting itself and stays
        // valid after v returns. The load happens when the row is checked, after its line was
        // parsed; loading here would give the value from before the table ran.
        auto v = [](std::atomic<int32_t> &a) { return [&a] { return (long long)a.load(); }; };
        auto b = [](std::atomic<uint64_t> &a) { return [&a] { return (long long)a.load(); }; };
        // The cache keys take megabytes and the settings hold bytes: 1 gives 1048576, 30 gives 30
        // * 1048576 = 31457280, and neither 31 nor 2000 gets beyond that. USE_POLL and TCP_NODELAY
        // store 1 for a number other than 0, so -7 and 5 read back as 1. An unknown DEBUG_LEVEL
        // word does not keep the 6 of the row before but gives -1. Some bounds are pinned from
        // both sides: TCP_KEEPIDLE takes 276446 and not 276447.
        std::vector<Row> rows = {
            {"LOG_LIMIT=1000", v(s.log_limit), 104857600},
            {"LOG_LIMIT=32768", v(s.log_limit), 32768},
            {"LOG_LIMIT=99999999999", v(s.log_limit), 32768}, // beyond 32 bits, not wrapped
            {"PARVEL_WRITE_CACHE_SIZE=1", b(s.parvel_write_cache_size), 1048576},
            {"PARVEL_WRITE_CACHE_SIZE=30", b(s.parvel_write_cache_size), 31457280},
            {"PARVEL_WRITE_CACHE_SIZE=31", b(s.parvel_write_cache_size), 31457280},
            {"PARVEL_WRITE_CACHE_SIZE=0", b(s.parvel_write_cache_size), 0},
            {"PARVEL_WRITE_CACHE_SIZE=-1", b(s.parvel_write_cache_size), 0},
            {"PARVEL_READ_CACHE_SIZE=2000", b(s.parvel_read_cache_size), 31457280},
            {"IO_PATH=5", v(ostIOPath), 4},
            {"IO_PATH=0", v(ostIOPath), 4},
            {"IO_PATH=2", v(ostIOPath), 2},
            {"TCP_KEEPIDLE=0", v(s.tcp_keepidle), -1},
            {"TCP_KEEPIDLE=276446", v(s.tcp_keepidle), 276446},
            {"TCP_KEEPIDLE=276447", v(s.tcp_keepidle), 276446},
            {"TCP_KEEPCNT=1215752191", v(s.tcp_keepcnt), 1215752191},
            {"TCP_KEEPINTVL=1", v(s.tcp_keepintvl), 1},
            {"DEBUG_LEVEL=info", [] { return (long long)pgn_debug_level.load(); }, 6},
            {"DEBUG_LEVEL=verbose", [] { return (long long)pgn_debug_level.load(); }, -1},
            {"DEBUG_LEVEL=TRACE", [] { return (long long)pgn_debug_level.load(); }, 8},
            {"  USE_POLL = 1  ", v(s.use_poll), 1},
            {"USE_POLL=0", v(s.use_poll), 0},
            {"USE_POLL=-7", v(s.use_poll), 1},
            {"TCP_NODELAY=0", v(s.tcp_nodelay), 0},
            {"TCP_NODELAY=5", v(s.tcp_nodelay), 1},
            {"TCP_NODELAYX=0", v(s.tcp_nodelay), 1}, // whole keys only
            {"USE_POLLING=0", v(s.use_poll), 1},
            {"TCP_NODELAY=", v(s.tcp_nodelay), 1},
            {"TCP_NODELAY=   ", v(s.tcp_nodelay), 1},
            {"PARVEL_SERVER_READ_BUFFERED=3", v(s.parvel_server_read_buffered), 1},
            {"KRVCOPY_ZUL_23=9", v(s.krvcopy_zul_23), 1},
            {"COMP_DATA_CHECKSUMS=0", v(s.comp_data_checksums), 0},
            {"COMP_DATA_CHECKSUMS=1", v(s.comp_data_checksums), 1},
            {"DMC_READ_AHEAD_SIZE_MB=33", v(s.dmc_read_ahead_size_mb), 16},
            {"DMC_READ_AHEAD_SIZE_MB=0", v(s.dmc_read_ahead_size_mb), 0},
            {"PARVEL_ENCRYPTION=2", v(s.parvel_encryption), 1},
            {"ENCRYPTION_REQUIRED=1", v(s.encryption_required), 1},
            {"VERIFY_SERVER_NAME=2", v(s.verify_server_name), 1},
            // The TLS layer follows the key.
            {"VERIFY_SERVER_NAME=0", [] { return (long long)xcomm_ssl_name_check(); }, 0},
            {"VERIFY_SERVER_NAME=1", [] { return (long long)xcomm_ssl_name_check(); }, 1},
            {"OPDUP_TIMEOUT=-1", v(s.opdup_timeout), 43200},
            {"OPDUP_TIMEOUT=0", v(s.opdup_timeout), 0},
            // Only a value that is wholly a number counts.
            {"DATA_CONNECTION_BUSY_TIMEOUT=12abc", v(s.data_connection_busy_timeout), 300},
            {"DATA_CONNECTION_BUSY_TIMEOUT=+7", v(s.data_connection_busy_timeout), 7},
            {"DATA_CONNECTION_BUSY_TIMEOUT=abc", v(s.data_connection_busy_timeout), 7},
            {"LOG_FILE_LIMIT=0", v(s.log_file_limit), 10},
            {"LOG_FILE_LIMIT=3", v(s.log_file_limit), 3},
            // Keys that took any integer before, now bounded.
            {"OPDUP_MBYTES=0", v(s.opdup_mbytes), 1024},
            {"OPDUP_MBYTES=4096", v(s.opdup_mbytes), 1024},
            {"OPDUP_MBYTES=4095", v(s.opdup_mbytes), 4095},
            {"OPDUP_MBYTES=1", v(s.opdup_mbytes), 1},
            {"LEGACY_BACKUP_OPT=-1", v(s.legacy_backup_opt), 10},
            {"LEGACY_BACKUP_OPT=0", v(s.legacy_backup_opt), 0},
            {"LEGACY_BACKUP_OPT=2147484", v(s.legacy_backup_opt), 0},
            {"LEGACY_BACKUP_OPT=2147483", v(s.legacy_backup_opt), 2147483},
            {"TCP_RCVBUF=-1", v(s.tcp_rcvbuf), 5242880},
            {"TCP_RCVBUF=1073741825", v(s.tcp_rcvbuf), 5242880},
            {"TCP_RCVBUF=0", v(s.tcp_rcvbuf), 0},
            {"TCP_SNDBUF=1073741824", v(s.tcp_sndbuf), 1073741824},
            {"RECONNECT_ALLOWED=-5", v(s.reconnect_allowed), 60},
            {"RECONNECT_ALLOWED=0", v(s.reconnect_allowed), 0},
            {"ADMIN_ALERT_TIME=-1", v(s.admin_alert_time), 300},
            {"ADMIN_ALERT_TIME=0", v(s.admin_alert_time), 0},
            {"ADMIN_ALERT_LIMIT=-1", v(s.admin_alert_limit), 1},
            {"ADMIN_ALERT_LIMIT=5", v(s.admin_alert_limit), 5},
            // Pass-over names of the profile sections, and lines without a key.
            {"WSA_MINOR_VERSION=2", v(s.admin_alert_limit), 5},
            {"MNT_TIMEOUT=1", v(s.admin_alert_limit), 5},
            {"FOO", v(s.admin_alert_limit), 5},
            {"=5", v(s.admin_alert_limit), 5},
        };
        for (const auto &r : rows) {
            ost_parse_line(r.line);
            EXPECT_EQ(r.value(), r.want) << r.line;
        }
        // What the log says about them.
        EXPECT_EQ(count("ost_parse_line: TCP_KEEPIDLE has invalid value, ignoring."), 2u);
        EXPECT_EQ(count("ost_parse_line: Invalid option: TCP_NODELAYX"), 1u);
        EXPECT_EQ(count("ost_parse_line: Invalid option: USE_POLLING"), 1u);
        EXPECT_EQ(count("ost_parse_line: OPDUP_MBYTES=0 is outside 1 to 4095, keeping 1024."), 1u);
        EXPECT_EQ(count("ost_parse_line: LOG_LIMIT=1000 is outside 32768 to 2147483647, keeping "
                        "104857600."),
                  1u);
        EXPECT_EQ(count("ost_parse_line: Invalid option: WSA_MINOR_VERSION"), 0u);
        // A line without an equals sign is dropped in silence, while FOO=1 in the file test below
        // is reported.
        EXPECT_EQ(count("ost_parse_line: Invalid option: FOO"), 0u);
        EXPECT_EQ(count("ost_parse_line: Invalid option: "), 1u); // the line "=5"
    });
}

// A value that is not wholly a number in its range is refused with an ERROR line (which the
// default level writes) naming the key, the value and what the key takes; the setting keeps
// the value in force. The switches also take yes, no, true and false, so that a word never
// turns a protection off.
TEST_F(Config, ValuesThatAreNotWhollyANumberInRangeAreRefusedAtError) {
    in_child([&] {
        // The level is -1, not TRACE as in the table above, to show that refusals reach the log
        // without extra detail being asked for.
        pgn_debug_level = -1;
        ASSERT_TRUE(pgn_log_open());
        auto &s = ost_settings;
        struct Row {
            const char *line;
            // A reference, since an atomic cannot be copied and the check needs the value after
            // the line was parsed, not the one from when the table was built.
            std::atomic<int32_t> &setting;
            int32_t want;
            const char *refusal; // the ERROR line, or null
        } rows[] = {
            {"ENCRYPTION_REQUIRED=yes", s.encryption_required, 1, nullptr},
            {"ENCRYPTION_REQUIRED=False", s.encryption_required, 0, nullptr},
            {"ENCRYPTION_REQUIRED=TRUE", s.encryption_required, 1, nullptr},
            {"ENCRYPTION_REQUIRED=sure", s.encryption_required, 1,
             "ost_parse_line: ENCRYPTION_REQUIRED=sure is not a whole number from 0 to 1, keeping "
             "1."},
            {"VERIFY_SERVER_NAME=no", s.verify_server_name, 0, nullptr},
            {"VERIFY_SERVER_NAME=yes", s.verify_server_name, 1, nullptr},
            {"IO_PATH=2abc", ostIOPath, 4,
             "ost_parse_line: IO_PATH=2abc is not a whole number from 1 to 4, keeping 4."},
            {"IO_PATH=9", ostIOPath, 4, "ost_parse_line: IO_PATH=9 is outside 1 to 4, keeping 4."},
            {"LEGACY_BACKUP_OPT=3 seconds", s.legacy_backup_opt, 10,
             "ost_parse_line: LEGACY_BACKUP_OPT=3 seconds is not a whole number from 0 to 2147483, "
             "keeping 10."},
            {"LEGACY_BACKUP_OPT = 3  ", s.legacy_backup_opt, 3, nullptr},
            {"OPDUP_MBYTES=yes", s.opdup_mbytes, 1024,
             "ost_parse_line: OPDUP_MBYTES=yes is not a whole number from 1 to 4095, keeping "
             "1024."},
            {"TCP_NODELAY=false", s.tcp_nodelay, 0, nullptr},
            {"TCP_NODELAY=1x", s.tcp_nodelay, 0,
             "ost_parse_line: TCP_NODELAY=1x is not a number or yes, no, true or false, keeping "
             "0."},
            {"TCP_KEEPIDLE=5min", s.tcp_keepidle, -1,
             "ost_parse_line: TCP_KEEPIDLE has invalid value, ignoring."},
        };
        // Rows of one key build on each other. ENCRYPTION_REQUIRED goes 1, 0, 1, and the word sure
        // then leaves the 1; TCP_NODELAY=false stores 0, which is why the refusal of 1x says it
        // keeps 0.
        for (const auto &r : rows) {
            ost_parse_line(r.line);
            EXPECT_EQ(r.setting.load(), r.want) << r.line;
        }
        EXPECT_EQ(xcomm_ssl_name_check(), 1) << "the TLS layer follows the word";
        std::vector<std::string> errors;
        for (const auto &l : lines_of(read_file(log())))
            if (l.rfind("ERROR", 0) == 0)
                errors.push_back(message_of(l));
        // The expected log is built from the rows, in their order; seven of the fourteen carry a
        // refusal. Comparing the two lists whole also catches an accepted row that logs an error
        // and a refusal logged twice.
        std::vector<std::string> want;
        for (const auto &r : rows)
            if (r.refusal)
                want.push_back(r.refusal);
        EXPECT_EQ(errors, want);
    });
}

// Runs a whole file through stspi_init instead of single lines through the parser, then checks the
// settings, the profile record, the ERROR lines and the INFO dump, and at last what survives a
// termination and a new start.
TEST_F(Config, FileEdgeLinesAndTheSettingsDump) {
    // Lines longer than 126 characters whose 127th character starts something that reads like a
    // line of its own (the value of the second is then no number alone, and refused).
    std::string long_comment = "#" + std::string(125, 'x') + "IO_PATH=1";
    // The setting has 16 characters and 110 blanks bring it to 126, so IO_PATH=1 starts at
    // character 127; in the comment line above, the # and 125 letters do the same. Both lines come
    // after IO_PATH=2 in the file, so a parser that cut them at 126 characters and took the rest
    // as a line would leave IO_PATH at 1.
    std::string long_value = "TCP_SNDBUF=65536" + std::string(110, ' ') + "IO_PATH=1";
    // DEBUG_LEVEL=INFO asks for the INFO lines compared below. LOG_LIMIT counts although it stands
    // in a section, because the line parser does not go by sections; the LOG_TIMEOUT, WSA and MNT
    // values end up in the record of sys_get_settings. A comment mark counts at the very start of
    // a line: with a blank before it, #IO_PATH is taken for a key and reported.
    ini("DEBUG_LEVEL=INFO\n"
        "[log_file]\n"
        "LOG_TIMEOUT=2500\n"
        "LOG_LIMIT=40000\n"
        "[connection]\n"
        "WSA_MAJOR_VERSION=2\n"
        "WSA_MINOR_VERSION=2\n"
        "MNT_TIMEOUT = 1500\n"
        "[settings]\n"
        "# IO_PATH=1\n"
        "; IO_PATH=1\n"
        " #IO_PATH=1\n"
        " # a comment after a blank, without an equals sign\n"
        "  USE_POLL = 1   \n"
        "TCP_NODELAYX=0\n"
        "TCP_NODELAY=1\n"
        "IO_PATH=2\n"
        "FOO=1\n"
        "FOO\n"
        "TCP_KEEPIDLE=0\n"
        "TCP_KEEPCNT=5\n"
        "OPDUP_MBYTES=0\n"
        "PARVEL_READ_CACHE_SIZE=31\n" +
        long_comment + "\n" + long_value + "\n" +
        "LEGACY_BACKUP_OPT=0"); // the last line has no newline
    in_child([&] {
        stspi_plugin_info_t info{};
        ASSERT_EQ(stspi_init(11, "/opt/host/bin", &info), 0);
        EXPECT_EQ(ostIOPath, 2);
        EXPECT_EQ(ost_settings.use_poll, 1);
        EXPECT_EQ(ost_settings.tcp_nodelay, 1);
        EXPECT_EQ(ost_settings.tcp_sndbuf, 2097152);
        EXPECT_EQ(ost_settings.legacy_backup_opt, 0);
        EXPECT_EQ(ost_settings.log_limit, 40000);
        sys_settings_t rec;
        sys_get_settings(&rec);
        EXPECT_EQ(rec.log_timeout, 2500);
        EXPECT_EQ(rec.wsa_major_version, 2);
        EXPECT_EQ(rec.wsa_minor_version, 2);
        EXPECT_EQ(rec.mnt_timeout, 1500);

        std::vector<std::string> errors, infos;
        for (const auto &l : lines_of(read_file(log()))) {
            if (l.rfind("ERROR\t - ", 0) == 0)
                errors.push_back(message_of(l));
            if (l.rfind("INFO\t - ", 0) == 0)
                infos.push_back(message_of(l));
        }
        // The order is that of the file. PARVEL_READ_CACHE_SIZE=31 leaves no ERROR line, although
        // the setting stays at the size for 30.
        EXPECT_EQ(errors, (std::vector<std::string>{
                              "ost_parse_line: Invalid option: #IO_PATH",
                              "ost_parse_line: Invalid option: TCP_NODELAYX",
                              "ost_parse_line: Invalid option: FOO",
                              "ost_parse_line: TCP_KEEPIDLE has invalid value, ignoring.",
                              "ost_parse_line: OPDUP_MBYTES=0 is outside 1 to 4095, keeping 1024.",
                              "ost_parse_line: TCP_SNDBUF=65536" + std::string(110, ' ') +
                                  "IO_PATH=1 is not a whole number from 0 to 1073741824, keeping "
                                  "2097152.",
                          }));
        // Some values are shown in words: IO_PATH 2 as NAS, TCP_NODELAY 1 as ENABLED, a
        // TCP_KEEPIDLE of -1 as the current OS setting. 4294967295 is how a 32-bit -1 reads when
        // printed without its sign.
        std::vector<std::string> want = {
            "3.1.1.2936 Korvane plugin (Windows) initialized.",
            "IO_PATH=NAS",
            "OPDUP_TIMEOUT=43200 secs",
            "OPDUP_MBYTES=1024",
            "RECONNECT_ALLOWED=60",
            "USE_POLL=1",
            "ADMIN_ALERT_TIME=300",
            "ADMIN_ALERT_LIMIT=1",
            "LOG_LIMIT=40000",
            "LOG_FILE_LIMIT=10",
            "PARVEL_WRITE_CACHE_SIZE=0",
            "PARVEL_READ_CACHE_SIZE=31457280",
            "PARVEL_SERVER_READ_BUFFERED=4294967295",
            "DATA_CONNECTION_BUSY_TIMEOUT=300",
            "PARVEL_ENCRYPTION=1",
            "ENCRYPTION_REQUIRED=0",
            "VERIFY_SERVER_NAME=1",
            "TCP_RCVBUF=5242880",
            "TCP_SNDBUF=2097152",
            "TCP_NODELAY=ENABLED",
            "TCP_KEEPIDLE=current OS setting",
            "TCP_KEEPCNT=5",
            "TCP_KEEPINTVL=current OS setting",
            "DMC_READ_AHEAD_SIZE_MB=16",
            "LEGACY_BACKUP_OPT=0",
            "masterVersion=11",
        };
        // The full list is compared, so a new setting in the dump, or another INFO line during the
        // start, needs its line in want at the right place.
        EXPECT_EQ(infos, want);

        // The final termination clears the settings record; the line settings keep their values
        // and a new start reads the file over them.
        ASSERT_EQ(pgn_terminate(), 0);
        sys_get_settings(&rec);
        EXPECT_EQ(rec.log_timeout, 0);
        EXPECT_EQ(sys_get_paths().profile_path, "");
        EXPECT_EQ(ost_settings.use_poll, 1);
        // The new file has a single key. TCP_NODELAY must change to 0, USE_POLL must stay 1 from
        // the first file, and LOG_TIMEOUT, no longer in the file, must come back as its default of
        // 60000 instead of the cleared 0 or the old 2500.
        plugin_test::write_file(file("libstspiKorvane.ini"), "TCP_NODELAY=0\n");
        ASSERT_EQ(stspi_init(11, "/opt/host/bin", &info), 0);
        EXPECT_EQ(ost_settings.tcp_nodelay, 0);
        EXPECT_EQ(ost_settings.use_poll, 1);
        sys_get_settings(&rec);
        EXPECT_EQ(rec.log_timeout, 60000);
        // The install path is split at its last slash: /opt/host/bin gives the directory with the
        // slash kept, and the name bin.
        EXPECT_EQ(sys_get_paths().install_dir, "/opt/host/");
        EXPECT_EQ(sys_get_paths().install_name, "bin");
    });
}

TEST_F(Config, MissingFileKeepsDefaults) {
    in_child([&] {
        stspi_plugin_info_t info{};
        pgn_debug_level = 4; // let the WARN line through
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        EXPECT_EQ(ostIOPath, 4);
        EXPECT_EQ(ost_settings.log_limit, 104857600);
        std::string text = read_file(log());
        // The path looked for is in the system directory, not under the install path given to
        // stspi_init.
        EXPECT_NE(text.find("read of " + sys() +
                            "/libstspiKorvane.ini failed: No such file or "
                            "directory\n"),
                  std::string::npos);
    });
}

TEST_F(Config, ProfileReader) {
    std::string path = file("p.ini");
    // The bait comes first: [Other] has a LOG_TIMEOUT of its own, which would give 1 if sections
    // were ignored, and [ LOG_FILE ], with blanks inside the brackets, is empty, so a reader that
    // settled for it would give the fallback 9. The expected 250 also shows that the text after
    // the semicolon is dropped.
    plugin_test::write_file(path, "[Other]\nLOG_TIMEOUT=1\n"
                                  "[ LOG_FILE ]\n"
                                  "[log_file]\n"
                                  "log_timeout = 250 ; comment\n"
                                  "NEG=-4\nTEXT=abc\n"
                                  "[connection]\nMNT_TIMEOUT=77\n");
    // The fallback 9 is no value in the file, so it tells a key that was not found from one found
    // with a value that is no positive number: MISSING gives 9, TEXT and NEG give 0.
    struct Case {
        const char *section, *key;
        int32_t fallback, want;
    } cases[] = {
        {"log_file", "LOG_TIMEOUT", 9, 250}, // names without regard to case
        {"LOG_FILE", "NEG", 9, 0},           // negative values read as 0
        {"log_file", "TEXT", 9, 0},
        {"log_file", "MISSING", 9, 9},
        {"connection", "MNT_TIMEOUT", 9, 77},
        {"connection", "LOG_TIMEOUT", 9, 9}, // only inside its own section
        {"absent", "LOG_TIMEOUT", 9, 9},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sys_profile_int(path, c.section, c.key, c.fallback), c.want)
            << c.section << "/" << c.key;
    EXPECT_EQ(sys_profile_int(file("none.ini"), "log_file", "LOG_TIMEOUT", 5), 5);
}

// A parsed value must also be in force in the data mover, so this test reads it back through the
// getters of the transport layer and not just through ost_settings.
TEST_F(Config, DataMoverKeepsTheSameValues) {
    in_child([&] {
        struct Case {
            const char *line;
            int option;
            int want;
        } cases[] = {{"TCP_RCVBUF=1234", 1, 1234}, {"TCP_SNDBUF=4321", 2, 4321},
                     {"TCP_NODELAY=7", 3, 1},      {"TCP_KEEPIDLE=30", 4, 30},
                     {"TCP_KEEPCNT=4", 5, 4},      {"TCP_KEEPINTVL=9", 6, 9},
                     {"TCP_KEEPINTVL=0", 6, 9}}; // refused values reach neither
        for (const auto &c : cases) {
            ost_parse_line(c.line);
            // No row expects -2, so a call that returns 0 without storing a value is caught.
            int v = -2;
            ASSERT_EQ(dm_get_opts(c.option, &v, sizeof v), 0);
            EXPECT_EQ(v, c.want) << c.line;
        }
        ost_parse_line("COMP_DATA_CHECKSUMS=1");
        EXPECT_EQ(get_comp_data_chksums(), 1);
        ost_parse_line("DMC_READ_AHEAD_SIZE_MB=0");
        EXPECT_EQ(get_dm_read_ahead_value(), 0);
        EXPECT_EQ(ost_settings.dmc_read_ahead_size_mb, 0);
    });
}
