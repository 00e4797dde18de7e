// The engine server's configuration: loading small texts with their results or exact messages,
// security lists and their keys, the arguments asked for on a pseudo-terminal, virtual servers
// and their limits, protected files, and the configuration and settings written back.
#include "engine/settings/vd_config.h"

#include "engine/session/vd_trans_authenticate.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_settings_save.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/testsupport.h"
#include "tests/support/tls_certs.h"
#include "utility/core/zr_misc.h"
#include "utility/net/zr_secure_socket.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Turns an error stack into one comparable string and destroys it, so a caller must not use the
// stack again. The code is cast to a signed number, which makes 0xFFFFFFFF read as "-1", and the
// stack's lines follow joined by " | ", as in "10028: Missing password."; a null stack gives
// "none".
std::string text_of(zr_errstack_t *e) {
    if (e == nullptr)
        return "none";
    std::string s = std::to_string(int32_t(zr_errstack_get_code(e))) + ":";
    for (uint32_t i = 0; i < zr_errstack_get_depth(e); i++)
        s += std::string(i == 0 ? " " : " | ") + zr_errstack_get_line(e, i);
    zr_errstack_destroy(e);
    return s;
}

void start() {
    vd_test::start_engine();
}

// A valid configuration, line by line (line 1 is the begin marker).
std::vector<std::string> base() {
    // The order is part of the tests: they name fixed line numbers such as 4 for ListenIP, 26 for
    // the default Security and 34 to 38 for the virtual server record. A line added or moved here
    // shifts the numbers in the expected messages and the indices used by servers().
    return {"=====(BeginVollerandServerConfigV1)=====",
            "-----(BeginMasterServer)-----",
            "Arguments None",
            "ListenIP *",
            "MultiLinkConfig None",
            "MultiLinkInterface None",
            "ServerIP *",
            "ClientIP *",
            "Port 1062",
            "MemoryLimit None",
            "ServerDir /srv/vd/",
            "LogFile /srv/vd/master.log",
            "PIDFile /srv/vd/vd.pid",
            "User *",
            "Group *",
            "TimeoutMillisecs 30000",
            "NeedsSuper No",
            "AdminEmail admin@example",
            "-----(EndMasterServer)-----",
            "-----(BeginDefaultSettings)-----",
            "Enabled Yes",
            "Domain None",
            "DomainAlias None",
            "ServerIP *",
            "ClientIP *",
            "Security None",
            "Compression None",
            "User *",
            "Group *",
            "TimeoutMillisecs 30000",
            "AdminEmail admin@example",
            "FileWriteRoot /srv/files/",
            "-----(EndDefaultSettings)-----",
            "-----(BeginVirtualServer)-----",
            "ID vs1",
            "Desc First",
            "VDRootDir /srv/pool1/",
            "-----(EndVirtualServer)-----",
            "=====(EndVollerandServerConfigV1)====="};
}

// Edits of the base: a line beginning with from is replaced by to (removed when to is empty),
// or, with from "+N", to is inserted before line N.
using edits = std::vector<std::pair<std::string, std::string>>;
std::string text(const edits &changes, std::vector<std::string> lines = base()) {
    for (const auto &[from, to] : changes) {
        if (from[0] == '+') {
            lines.insert(lines.begin() + (std::stoi(from.substr(1)) - 1), to);
            continue;
        }
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i].rfind(from, 0) == 0) {
                if (to.empty())
                    lines.erase(lines.begin() + long(i));
                else
                    lines[i] = to;
                break;
            }
    }
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

// Loads one text and keeps the resulting configuration and the error as text. It owns config,
// hence no copies, which would destroy it twice; a macro set passed in stays the caller's, while
// one made here is destroyed as soon as the load returns.
struct loaded {
    vd_config_t *config = nullptr;
    std::string error;
    explicit loaded(const std::string &t, zr_linemac_t *macros = nullptr) {
        start();
        zr_linemac_t *m = macros != nullptr ? macros : zr_linemac_create();
        error = text_of(vd_config_load_text(t.c_str(), "test.cfg", m, &config));
        if (macros == nullptr)
            zr_linemac_destroy(m);
    }
    ~loaded() { vd_config_destroy(config); }
    loaded(const loaded &) = delete;
    loaded &operator=(const loaded &) = delete;
};

const std::string in_file = " | Error in configuration file \"test.cfg\".";

// Each row edits the base, loads it and compares the complete error text, so wording and line
// number both count. Several rows sit right at a limit: Port 65535 loads and 65536 does not, 511M
// is refused and 512M gives 512 * 1048576 = 536870912 bytes. The overlong line has 11 + 4090 =
// 4101 characters.
TEST(VdConfig, LoadingTextsAndTheirMessages) {
    struct row {
        const char *name;
        edits changes;
        std::string expected; // the error, or "none"
        std::function<void(const vd_config_t *)> check;
    } rows[] = {
        {"the base",
         {},
         "none",
         [](const vd_config_t *c) {
             EXPECT_EQ(c->multilink_port, 1063u) << "MultiLinkPort missing";
             EXPECT_EQ(c->port, 1062u);
             EXPECT_EQ(c->max_clients, 16u);
             EXPECT_EQ(c->memory_limit, 0u);
             EXPECT_STREQ(vd_config_master_text(c, VD_MASTER_HARD_TERMINATION_TIMEOUT), "30");
             ASSERT_NE(c->servers, nullptr);
             EXPECT_EQ(c->servers->next, nullptr);
             EXPECT_STREQ(vd_config_server_text(c->servers, VD_SERVER_FILE_WRITE_ROOT),
                          "/srv/files/")
                 << "inherited";
             EXPECT_EQ(c->servers->max_clients, VD_CONFIG_NONE);
             EXPECT_STREQ(vd_config_server_text(c->defaults, VD_SERVER_MAX_CLIENTS), "unlimited");
         }},
        {"no virtual server",
         {{"-----(BeginVirtualServer)", ""},
          {"ID vs1", ""},
          {"Desc First", ""},
          {"VDRootDir", ""},
          {"-----(EndVirtualServer)", ""}},
         "-1: You must provide at least one virtual server record." + in_file},
        {"no PIDFile",
         {{"PIDFile", ""}},
         "-1: The field \"PIDFile\" is missing from this record." + in_file},
        {"MultiLinkPort 0",
         {{"+4", "MultiLinkPort 0"}},
         "-1: On line 4, port must be in the range [1,65535]." + in_file},
        {"Port 65535",
         {{"Port", "Port 65535"}},
         "none",
         [](const vd_config_t *c) { EXPECT_EQ(c->port, 65535u); }},
        {"Port 65536",
         {{"Port", "Port 65536"}},
         "-1: On line 9, port must be in the range [0,65535]." + in_file},
        {"MemoryLimit 511M",
         {{"MemoryLimit", "MemoryLimit 511M"}},
         "-1: Invalid MemoryLimit on line 10, the  minimum memory limit is 512M." + in_file},
        {"MemoryLimit 512M",
         {{"MemoryLimit", "MemoryLimit 512M"}},
         "none",
         [](const vd_config_t *c) { EXPECT_EQ(c->memory_limit, 536870912u); }},
        {"MemoryLimit 8G",
         {{"MemoryLimit", "MemoryLimit 8G"}},
         "none",
         [](const vd_config_t *c) { EXPECT_EQ(c->memory_limit, 0u); }},
        {"MemoryLimit none",
         {{"MemoryLimit", "MemoryLimit none"}},
         "none",
         [](const vd_config_t *c) { EXPECT_EQ(c->memory_limit, 0u); }},
        {"an unknown master field",
         {{"+4", "Colour blue"}},
         "-1: Unknown Master Server field name \"Colour\" at start of line 4." + in_file},
        {"HardTerminationTimeout in lower case",
         {{"+4", "hardterminationtimeout 30"}},
         "-1: Unknown Master Server field name \"hardterminationtimeout\" at start of line 4." +
             in_file},
        {"HardTerminationTimeout 9",
         {{"+4", "HardTerminationTimeout 9"}},
         "-1: On line 4, field HardTerminationTimeout must be in the range [10,10000000]." +
             in_file},
        {"MaxMemK",
         {{"+4", "MaxMemK 100"}},
         "-1: On line 4, the \"MaxMemK\" field has been replaced by the \"MemoryLimit\" field. The "
         "default unit has also changed from kilobytes to bytes." +
             in_file},
        {"an ID beginning with <",
         {{"ID vs1", "ID <vs1>"}},
         "-1: Invalid ID on line 35, ID starts with \"<\" . Have you edited the server "
         "configuration template?" +
             in_file},
        {"an ID holding a slash",
         {{"ID vs1", "ID vs/1"}},
         "-1: Invalid ID on line 35, ID must consist only of letters, digits, hyphen, dot, space "
         "and underscore." +
             in_file},
        {"the ID *",
         {{"ID vs1", "ID *"}, {"VDRootDir", "VDRootDir relative"}, {"+37", "User x-no"}},
         "none",
         [](const vd_config_t *c) {
             // This row also has a relative VDRootDir and an added User, and still loads; the same
             // kind of path under the ID vs1 is refused in a row below.
             EXPECT_STREQ(vd_config_server_text(c->servers, VD_SERVER_ID), "*");
         }},
        {"a default Desc",
         {{"+21", "Desc Everyone"}},
         "-1: On line 21, you cannot set a default description." + in_file},
        {"a default ID",
         {{"+21", "ID all"}},
         "-1: On line 21, IDs must be unique, so you cannot set a default ID." + in_file},
        {"a field twice",
         {{"+5", "ListenIP *"}},
         "-1: Error on line 5, field has already appeared in this record." + in_file},
        {"text after the end marker",
         {{"+40", "Trailing words"}},
         "1: Expecting EOF on line 40." + in_file},
        {"comments and blank lines",
         {{"+3", "# the arguments"}, {"+4", ""}, {"+40", "# end"}},
         "none"},
        {"a bad macro",
         {{"AdminEmail admin", "AdminEmail $#"}},
         "-1: Incorrect $ macro invocation syntax (e.g. \"$#\") on line 18." + in_file},
        {"a relative VDRootDir",
         {{"VDRootDir", "VDRootDir pool/"}},
         "-1: On line 37, VDRootDir must be a legal absolute directory path with trailing "
         "delimiter." +
             in_file},
        {"an unknown compression",
         {{"Compression", "Compression Viridiz"}},
         "-1: On line 27, compression field must be one of [None,BZip2,FastGZip,GZip,LZJB,RLC,*]." +
             in_file},
        {"TimeoutMillisecs above 10000000",
         {{"+37", "TimeoutMillisecs 10000001"}},
         "-1: TimeoutMillisecs (on line 37), must be in the range [0,10000000]." + in_file},
        {"a second server with the same ID in another case",
         {{"+39", "-----(BeginVirtualServer)-----"},
          {"+40", "ID VS1"},
          {"+41", "Desc Second"},
          {"+42", "VDRootDir /srv/pool2/"},
          {"+43", "-----(EndVirtualServer)-----"}},
         "-1: Duplicate ID on line 40. Each virtual server must have a unique ID." + in_file},
        {"a line longer than 4096",
         {{"+4", "AdminEmail " + std::string(4090, 'a')}},
         "-1: Line 4 is longer than 4096 characters." + in_file},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        loaded l(text(r.changes));
        EXPECT_EQ(l.error, r.expected);
        if (r.check && l.config != nullptr)
            r.check(l.config);
    }
}

// Computes the raw 20-byte digest with OpenSSL directly, so the expected keys do not come from the
// code under test.
std::vector<uint8_t> sha1(const std::vector<uint8_t> &in) {
    std::vector<uint8_t> out(20);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha1(), nullptr);
    return out;
}

// Copies the entry's key by its stored length, because raw key bytes can include zeros that would
// end a C string. An entry without text gives an empty vector.
std::vector<uint8_t> key_of(const zr_array_t *entries, uint32_t i) {
    auto *e = static_cast<const vd_auth_method_t *>(zr_array_get(entries, i));
    if (e->text == nullptr)
        return {};
    auto *p = reinterpret_cast<const uint8_t *>(zr_rope_text(e->text));
    return std::vector<uint8_t>(p, p + zr_rope_length(e->text));
}

// Parsing and key building are called here without the loader, as it adds its own lines to the
// stack and clears the credentials. Further down an error and a key are checked through it as
// well.
TEST(VdConfig, SecurityListsAndTheirKeys) {
    start();
    korvane_test::TestPki pki;
    pki.issue("server", "server", "IP:127.0.0.1");
    std::string tls =
        "TLS-SHA256-AES256:" + pki.ca_cert() + ":" + pki.cert("server") + ":" + pki.key("server");
    // Forty digits make a 20-byte key; with F last the final byte is 0x0F. Dropping the first
    // digit below leaves 39 and brings the wrong-length message.
    std::string hex(40, '0');
    hex[39] = 'F';
    struct row {
        std::string list;
        std::string expected;
    } rows[] = {
        {"SHA-AES:pw, " + tls, "none"},
        {"SHA-AES:SHA-" + hex, "none"},
        {"sha-aes:pw,SHA-AES:other", "10028: Security method \"SHA-AES\" has been defined more "
                                     "than once."},
        {"Kerberos:pw", "10028: Security method \"Kerberos\" is not known."},
        {"SHA-AES:", "10028: Missing password."},
        {"SHA-AES", "10028: Missing password."},
        {"None:pw", "10028: Security credential set when none expected."},
        {"SHA-AES:SHA-" + hex.substr(1), "10028: SHA-AES:SHA-XX... argument is of the wrong "
                                         "length."},
        {"SHA256-AES256:SHA256-" + std::string(63, '0') + "G",
         "10028: Value must consist only of hexadecimal digits. Format is "
         "\"SHA256-AES256:SHA256-" +
             std::string(64, 'X') + "\"."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.list);
        zr_array_t *entries = zr_array_create(sizeof(vd_auth_method_t));
        // Keys are built only from a list that parsed; either step's error ends up in e, so one
        // comparison covers both.
        zr_errstack_t *e = vd_config_parse_security(r.list.c_str(), entries);
        if (e == nullptr)
            e = vd_config_build_security_keys(entries);
        EXPECT_EQ(text_of(e), r.expected);
        if (r.expected == "none" && r.list.rfind("SHA-AES:pw", 0) == 0) {
            ASSERT_EQ(zr_array_count(entries), 2u);
            // A password becomes a key by hashing twice: SHA-1 of "pw", then SHA-1 of those 20
            // bytes.
            EXPECT_EQ(key_of(entries, 0), sha1(sha1({'p', 'w'})));
            auto *t = static_cast<const vd_auth_method_t *>(zr_array_get(entries, 1));
            EXPECT_EQ(t->method, uint32_t(VD_SECURITY_METHOD_TLS_SHA256_AES256));
            EXPECT_NE(t->tls_context, nullptr);
        } else if (r.expected == "none") {
            std::vector<uint8_t> want(20, 0);
            want[19] = 0x0F;
            EXPECT_EQ(key_of(entries, 0), want) << "a hexadecimal key is taken as written";
        }
        vd_config_security_destroy(entries);
    }
    // Through the loader the failing line is named, and the passwords are gone after loading.
    loaded bad(text({{"Security", "Security Kerberos:x"}}));
    EXPECT_EQ(bad.error, "10028: Security method \"Kerberos\" is not known. | Error occurred on "
                         "line number 26." +
                             in_file);
    loaded good(text({{"Security", "Security SHA-AES:s3cret"}}));
    ASSERT_EQ(good.error, "none");
    const vd_config_virtual_server_t *s = good.config->servers;
    // Neither the list's text nor the entry's credential may remain once the key exists, so both
    // are null while key_of still finds the key.
    EXPECT_EQ(s->text[VD_SERVER_SECURITY], nullptr);
    auto *entry = static_cast<const vd_auth_method_t *>(zr_array_get(s->security, 0));
    EXPECT_EQ(entry->credential_text, nullptr);
    EXPECT_EQ(key_of(s->security, 0), sha1(sha1({'s', '3', 'c', 'r', 'e', 't'})))
        << "the virtual server inherits the default Security and keys it";
}

// Runs the loader in a child on a pseudo-terminal: what it prints and macro 2 afterwards.
struct terminal_run {
    std::string screen;
    std::string macro2;
};
// The parent plays the user on the master side while the child loads the configuration with the
// slave side as its standard input and output. The child sends macro 2 back through a pipe, which
// keeps it apart from the screen text; a failed load sends "failed".
terminal_run on_terminal(const std::string &config, const std::string &typed) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    std::string slave = ptsname(master);
    int result[2];
    EXPECT_EQ(pipe(result), 0);
    pid_t child = fork();
    if (child == 0) {
        // A new session has no controlling terminal, so on Linux the open that follows makes the
        // slave side the child's own.
        setsid();
        int s = open(slave.c_str(), O_RDWR);
        dup2(s, 0);
        dup2(s, 1);
        zr_linemac_t *macros = zr_linemac_create();
        // Macro 1 is already given, so the prompt for Name must not appear and the first question
        // is for Password.
        zr_linemac_set(macros, '1', "first");
        vd_config_t *c = nullptr;
        zr_errstack_t *e = vd_config_load_text(config.c_str(), "test.cfg", macros, &c);
        std::string answer = e == nullptr ? zr_linemac_get(macros, '2') : "failed";
        (void)!write(result[1], answer.data(), answer.size());
        // _exit leaves without flushing buffered output or running exit handlers that the fork
        // copied from the test process.
        _exit(0);
    }
    // With the parent's write end closed, the read of the result sees end of file when the child
    // sent an empty answer; otherwise it would wait for ever.
    close(result[1]);
    std::string screen;
    char buffer[256];
    bool sent = false;
    for (int i = 0; i < 300; i++) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            // On Linux the read fails once the child has closed the slave side, which can end the
            // loop before waitpid has seen the child.
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            screen.append(buffer, size_t(n));
        }
        // Typing waits for the ": " of a prompt and happens once. All answers go in together, and
        // the terminal holds the second line until it is read.
        if (!sent && screen.find(": ") != std::string::npos) {
            (void)!write(master, typed.data(), typed.size());
            sent = true;
        }
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            // What the child wrote last, and the echo of what we typed, may still be on their
            // way through the terminal: read until the closed terminal reports its end.
            pollfd p{master, POLLIN, 0};
            ssize_t n = 0;
            while (poll(&p, 1, 2000) > 0 && (n = read(master, buffer, sizeof buffer)) > 0)
                screen.append(buffer, size_t(n));
            break;
        }
    }
    std::string macro2;
    ssize_t n = read(result[0], buffer, sizeof buffer);
    if (n > 0)
        macro2.assign(buffer, size_t(n));
    close(result[0]);
    close(master);
    // Collects the child when the loop ended on a failed read. If waitpid already took it above,
    // this call returns at once with an error that does not matter here.
    waitpid(child, nullptr, 0);
    return {screen, macro2};
}

// /P shows the typed answer and /I hides it, so the screen is searched for the answer as well as
// for the prompt. With None there is no prompt, nothing is typed and macro 2 stays empty.
TEST(VdConfig, ArgumentsAskedOnATerminal) {
    start();
    struct row {
        std::string arguments;
        bool echoed; // the typed answer shows
        bool asked;
    } rows[] = {{"Arguments Name/P Password/P", true, true},
                {"Arguments Name/P Password/I", false, true},
                {"Arguments None", false, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.arguments);
        terminal_run run = on_terminal(text({{"Arguments", r.arguments}}), "s3cret\n");
        EXPECT_EQ(run.screen.find("Password: ") != std::string::npos, r.asked) << run.screen;
        EXPECT_EQ(run.screen.find("s3cret") != std::string::npos, r.echoed) << run.screen;
        EXPECT_EQ(run.screen.find("Name: "), std::string::npos) << "argument 1 was given";
        EXPECT_EQ(run.macro2, r.asked ? "s3cret" : "");
    }
    // An answer past 100 characters is asked again.
    terminal_run again = on_terminal(text({{"Arguments", "Arguments Name/P Password/I"}}),
                                     std::string(101, 'x') + "\nshort\n");
    // 101 characters are one too many; the refusal leaves "short" to be read as the next answer.
    EXPECT_NE(again.screen.find("at most 100 characters"), std::string::npos) << again.screen;
    EXPECT_EQ(again.macro2, "short");
}

// Loads the base with its virtual server replaced by the given records, each written as fields
// split by semicolons. The caller owns the returned configuration and has to destroy it; a load
// error is reported here, and the caller checks for null.
vd_config_t *servers(std::vector<std::string> records) {
    std::vector<std::string> lines = base();
    lines.erase(lines.begin() + 33, lines.begin() + 38);
    size_t at = 33;
    for (const std::string &r : records) {
        lines.insert(lines.begin() + long(at++), "-----(BeginVirtualServer)-----");
        size_t start = 0;
        // "ID two;Desc x" gives "ID two" and "Desc x": the first end is 6, so start becomes 7.
        // Without a further semicolon end is the record's size and start passes it, which stops
        // the loop.
        while (start < r.size()) {
            size_t end = r.find(';', start);
            if (end == std::string::npos)
                end = r.size();
            lines.insert(lines.begin() + long(at++), r.substr(start, end - start));
            start = end + 1;
        }
        lines.insert(lines.begin() + long(at++), "-----(EndVirtualServer)-----");
    }
    loaded l(text({}, lines));
    EXPECT_EQ(l.error, "none");
    vd_config_t *c = l.config;
    // Ownership passes to the caller; without this the destructor of l would destroy the
    // configuration being returned.
    l.config = nullptr;
    return c;
}

// Limits and lookups share one configuration: two has its own limit, child has none but hangs
// under parent with limit 1, and five is used for the watermark messages. Each connect that
// succeeds is a count to release before the end.
TEST(VdConfig, VirtualServersAndTheirLimits) {
    vd_test::log_capture log;
    vd_config_t *c = servers({"ID two;Desc x;VDRootDir /p/;MaxClients 2;Domain shared",
                              "ID parent;Desc x;VDRootDir /p/;MaxClients 1;Domain shared",
                              "ID child;Desc x;VDRootDir /p/;MemberOf parent;DomainAlias "
                              "Alpha, beta,gamma",
                              "ID five;Desc x;VDRootDir /p/;MaxClients 5"});
    ASSERT_NE(c, nullptr);
    auto *two = vd_config_find_virtual_server(c, "two");
    auto *parent = vd_config_find_virtual_server(c, "parent");
    auto *child = vd_config_find_virtual_server(c, "child");
    auto *five = vd_config_find_virtual_server(c, "five");
    EXPECT_EQ(vd_config_find_virtual_server(c, "TWO"), nullptr) << "IDs compare with case";
    // Two servers claim this domain, so the lookup gives neither.
    EXPECT_EQ(vd_config_find_virtual_server_by_domain(c, "shared"), nullptr);
    // Domain names ignore case, unlike IDs, and the alias list may or may not have a space after a
    // comma.
    for (const char *name : {"alpha", "BETA", "gamma"})
        EXPECT_EQ(vd_config_find_virtual_server_by_domain(c, name), child) << name;
    EXPECT_EQ(vd_config_find_virtual_server_by_domain(c, "delta"), nullptr);

    EXPECT_EQ(text_of(vd_config_virtual_server_connect(c, two, log.log())), "none");
    EXPECT_EQ(text_of(vd_config_virtual_server_connect(c, two, log.log())), "none");
    EXPECT_EQ(text_of(vd_config_virtual_server_connect(c, two, log.log())),
              "10019: VServer \"two\" limit reached (limit 2).");
    vd_config_virtual_server_release(c, two);
    EXPECT_EQ(text_of(vd_config_virtual_server_connect(c, two, log.log())), "none");

    EXPECT_EQ(text_of(vd_config_virtual_server_connect(c, child, log.log())), "none");
    EXPECT_EQ(parent->connections, 1u);
    EXPECT_EQ(text_of(vd_config_virtual_server_connect(c, child, log.log())),
              "10019: VServer \"parent\" limit reached (limit 1). | VServer \"child\" connection "
              "limit failed due to VServer \"parent\".");
    // The refusal came from the parent, and neither count moved: a failed connect leaves nothing
    // to release on either server.
    EXPECT_EQ(child->connections, 1u);
    EXPECT_EQ(parent->connections, 1u);

    log.clear();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(text_of(vd_config_virtual_server_connect(c, five, log.log())), "none");
    // The third connection raises the highest count seen to 3. After one is released, the next
    // returns to 3, which is no new high, so the log stays empty.
    EXPECT_EQ(log.at(ZR_LOG_INFORMATION).back(),
              "[0] VServer \"five\" new high watermark reached at 3 (of 5).");
    vd_config_virtual_server_release(c, five);
    log.clear();
    EXPECT_EQ(text_of(vd_config_virtual_server_connect(c, five, log.log())), "none");
    EXPECT_TRUE(log.at(ZR_LOG_INFORMATION).empty());

    // One release for each connection still held: two has 3 connects less 1 release, child has 1,
    // five has 4 less 1. Releasing child also brings parent back to 0.
    for (auto *s : {two, two, child, five, five, five})
        vd_config_virtual_server_release(c, s);
    EXPECT_EQ(parent->connections, 0u);
    zr_rope_t *root = vd_config_create_from_vdrootdir(two);
    EXPECT_STREQ(zr_rope_text(root), "/p/");
    zr_rope_destroy(root);
    vd_config_destroy(c);
}

// These loads must fail, so servers(), which expects success, cannot be used. A and B name each
// other, which would let a walk up the parents go round for ever; Q names no record at all.
TEST(VdConfig, MembershipChains) {
    struct row {
        std::vector<std::string> records;
        std::string expected;
    } rows[] = {
        {{"ID A;Desc x;VDRootDir /p/;MemberOf B", "ID B;Desc x;VDRootDir /p/;MemberOf A"},
         "-1: Circular reference in virtual server membership for \"B\"." + in_file},
        {{"ID A;Desc x;VDRootDir /p/;MemberOf Q"}, "-1: VServer \"Q\" was not found." + in_file},
    };
    for (const row &r : rows) {
        std::vector<std::string> lines = base();
        lines.erase(lines.begin() + 33, lines.begin() + 38);
        size_t at = 33;
        for (const std::string &rec : r.records) {
            lines.insert(lines.begin() + long(at++), "-----(BeginVirtualServer)-----");
            for (size_t s = 0, e; s < rec.size(); s = e + 1) {
                e = rec.find(';', s);
                if (e == std::string::npos)
                    e = rec.size();
                lines.insert(lines.begin() + long(at++), rec.substr(s, e - s));
            }
            lines.insert(lines.begin() + long(at++), "-----(EndVirtualServer)-----");
        }
        loaded l(text({}, lines));
        EXPECT_EQ(l.error, r.expected);
    }
}

// One file is loaded under three modes. 0644 lets others read it and 0660 lets the group read and
// change it, and both are refused because of the password in Security; 0600 is accepted.
TEST(VdConfig, AFileWithSecretsMustBeItsOwnersAlone) {
    start();
    korvane_test::TempDir dir;
    std::string path = dir.path() + "/vollerand_config.txt";
    {
        // The inner block closes the stream, so the text has been written out before the load
        // opens the file.
        std::ofstream f(path);
        f << text({{"Security", "Security SHA-AES:s3cret"}});
    }
    for (mode_t mode : {0644, 0660, 0600}) {
        SCOPED_TRACE(mode);
        chmod(path.c_str(), mode);
        zr_linemac_t *m = zr_linemac_create();
        vd_config_t *c = nullptr;
        std::string result = text_of(vd_config_load(path.c_str(), m, &c));
        if (mode == 0600) {
            EXPECT_EQ(result, "none");
        } else {
            char octal[8];
            snprintf(octal, sizeof octal, "%04o", unsigned(mode));
            EXPECT_EQ(result, "-1: The configuration file \"" + path +
                                  "\" holds passwords or keys, but its mode " + octal +
                                  " lets other users read or change it; allow its owner only "
                                  "(chmod 600).");
            EXPECT_EQ(c, nullptr);
        }
        vd_config_destroy(c);
        zr_linemac_destroy(m);
    }
    // Without secrets the mode is the owner's business; a file past 1 MiB is not read.
    {
        std::ofstream f(path);
        f << text({});
    }
    chmod(path.c_str(), 0644);
    zr_linemac_t *m = zr_linemac_create();
    vd_config_t *c = nullptr;
    EXPECT_EQ(text_of(vd_config_load(path.c_str(), m, &c)), "none");
    vd_config_destroy(c);
    {
        std::ofstream f(path);
        // (1 << 20) + 1 is 1048577, one byte over the limit. The expected message is about the
        // size, although the single line is also longer than 4096 characters.
        f << std::string((1 << 20) + 1, '#');
    }
    EXPECT_EQ(text_of(vd_config_load(path.c_str(), m, &c)),
              "-1: The file holds 1048577 bytes; a configuration may hold at most 1048576. | "
              "Error loading configuration file \"" +
                  path + "\".");
    zr_linemac_destroy(m);
}

// Writing, loading and writing again must give the same text. The two written forms are compared,
// not the original, since the password in the original is no longer there to write.
TEST(VdConfig, AConfigurationWrittenOutLoadsBackEqual) {
    std::string original = text({{"Security", "Security SHA-AES:s3cret,None"},
                                 {"AdminEmail admin", "AdminEmail cost$$5@example"},
                                 {"+37", "DomainAlias a, b"}});
    loaded first(original);
    ASSERT_EQ(first.error, "none");
    zr_rope_t *written = zr_rope_create(nullptr);
    vd_config_write(first.config, written);
    EXPECT_EQ(std::string(zr_rope_text(written)).find("s3cret"), std::string::npos)
        << "the password is gone; its key is written";
    loaded second(zr_rope_text(written));
    ASSERT_EQ(second.error, "none") << zr_rope_text(written);
    zr_rope_t *again = zr_rope_create(nullptr);
    vd_config_write(second.config, again);
    EXPECT_STREQ(zr_rope_text(again), zr_rope_text(written));
    // "$$" in the text stands for one "$", so the first load holds "cost$5". The writer has to
    // escape it again, or "$5" would be read as a macro on the second load.
    EXPECT_STREQ(vd_config_master_text(second.config, VD_MASTER_ADMIN_EMAIL), "cost$5@example");
    EXPECT_EQ(key_of(second.config->servers->security, 0),
              key_of(first.config->servers->security, 0));
    zr_rope_destroy(written);
    zr_rope_destroy(again);
}

// Both saved texts are fed back to their own parser: the settings must equal a new record, while
// the server template must be refused until its placeholders are filled in.
TEST(VdConfig, SavingPredefinedSettingsAndTheServerTemplate) {
    start();
    zr_rope_t *saved = zr_rope_create(nullptr);
    ASSERT_EQ(text_of(vd_settings_save_predefined("default", nullptr, saved)), "none");
    std::string file = zr_rope_text(saved);
    EXPECT_EQ(file.rfind("#", 0), 0u) << "the commented header comes first";
    vd_settings_t *read = vd_settings_create();
    uint32_t failed = 0, line = 0;
    EXPECT_EQ(text_of(vd_settings_parse_text(file.c_str(), read, &failed, &line)), "none");
    vd_settings_t *expected = vd_settings_create();
    EXPECT_EQ(vd_settings_count_changes(read, expected), 0u) << "the same record";
    vd_settings_destroy(read);
    vd_settings_destroy(expected);
    zr_rope_destroy(saved);

    saved = zr_rope_create(nullptr);
    ASSERT_EQ(text_of(vd_settings_save_predefined("Server", nullptr, saved)), "none");
    std::string config = zr_rope_text(saved);
    EXPECT_NE(config.find("Security SHA-AES:$1\n"), std::string::npos) << config;
    EXPECT_NE(config.find("ID <"), std::string::npos);
    EXPECT_NE(config.find("VDRootDir <"), std::string::npos);
    EXPECT_NE(config.find("FileWriteRoot <"), std::string::npos);
    zr_linemac_t *m = zr_linemac_create();
    // The template takes its password from $1, so macro 1 is set; the load should then stop at the
    // ID placeholder and not at the Security line.
    zr_linemac_set(m, '1', "pw");
    loaded l(config, m);
    // The message is searched for and not compared whole, since its line number depends on the
    // length of the template.
    EXPECT_NE(l.error.find("ID starts with \"<\" . Have you edited the server configuration "
                           "template?"),
              std::string::npos)
        << l.error;
    zr_linemac_destroy(m);
    zr_rope_destroy(saved);

    for (const char *name : {"server", "SERVER", "default"}) {
        zr_rope_t *path = zr_rope_create(nullptr);
        vd_settings_predefined_file_name(name, path);
        std::string p = zr_rope_text(path);
        // The name is compared without case: server in either spelling gives the configuration
        // file and default the settings file. The part after the last slash is checked, and the
        // directory is left open apart from being absolute.
        EXPECT_EQ(p.substr(p.rfind('/') + 1), strcasecmp(name, "server") == 0
                                                  ? "vollerand_config.txt"
                                                  : "vollerand_settings.txt");
        EXPECT_EQ(p[0], '/');
        zr_rope_destroy(path);
    }
}

// The first path is already absolute and comes back unchanged. The second has no leading slash, so
// it is taken as a relative name and gets a directory in front, colon and all.
TEST(VdConfig, AbsolutePaths) {
    uint32_t errors = 0;
    zr_rope_t *p = vd_config_absolute_path(nullptr, &errors, "/etc/vd.cfg");
    EXPECT_STREQ(zr_rope_text(p), "/etc/vd.cfg");
    zr_rope_destroy(p);
    p = vd_config_absolute_path(nullptr, &errors, "c:vd.cfg");
    std::string made = zr_rope_text(p);
    EXPECT_EQ(made.substr(made.size() - 9), "/c:vd.cfg") << "no drive letters here";
    EXPECT_EQ(made[0], '/');
    zr_rope_destroy(p);
    EXPECT_EQ(errors, 0u);
}

} // namespace
