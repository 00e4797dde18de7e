// The node-argument checker and its usage texts.
#include "utility/core/zr_arg.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_o_stream.h"
#include "utility/core/zr_string.h"

#include <cstring>
#include <string>

namespace {

// Splits a node argument such as id/method:credential@domain:port/path into its fields, or reports
// what is wrong with it. The option check settles whether the argument was turned on and given a
// value, then passes the value to zr_arg_parse_node, which reads it from left to right. A syntax
// problem ends the work at once through problem_report, which prints the message, counts a severe
// and shows the usage. Fields stored before a problem was met stay set, so the outputs count only
// after a return of 1.
const char id_characters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-_ ";
// Without an underscore: my_store passes as an ID but not as a domain.
const char domain_characters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-";
const char ipv6_characters[] = "0123456789abcdefABCDEF:";
// The message for an unknown method spells these names out again, so a change here needs one
// there.
const char *const security_methods[] = {"None",        "System",           "SHA-AES",
                                        "SHA-None",    "SHA-DES",          "SHA256-AES256",
                                        "SHA256-None", "TLS-SHA256-AES256"};

const char *server_word() {
    return zr_hooks_program_text(ZR_PROGRAM_SERVER_WORD);
}

bool consists_of(const std::string &text, const char *set) {
    // Empty text passes. That is what lets the ID be left out; the host has its own test for being
    // empty.
    return text.find_first_not_of(set) == std::string::npos;
}

// One problem: its lines, one more severe message, the usage text of the mode.
class problem_report {
public:
    // Keeps only the pointers, so the stream and the counts must outlive the object.
    problem_report(zr_o_stream_t *report, zr_arg_counts_t *counts, uint32_t mode, char argument)
        : report_(report), counts_(counts), mode_(mode), argument_(argument) {}
    // Returns 0, the parser's failure value, so that a caller can report and leave in one return
    // statement. The lines may quote the user's text and therefore go out as text, not as a
    // format; they must end in a newline, because the usage follows directly.
    int operator()(const std::string &lines) const {
        zr_o_stream_write_text(report_, lines.c_str());
        counts_->counts[ZR_ARG_SEVERE] += 1;
        zr_arg_print_usage(report_, mode_, argument_);
        return 0;
    }

private:
    zr_o_stream_t *report_;
    zr_arg_counts_t *counts_;
    uint32_t mode_;
    char argument_;
};

} // namespace

void zr_arg_counts_clear(zr_arg_counts_t *counts) {
    // The checks only add to the counts, so they run on over several arguments until cleared here.
    memset(counts, 0, sizeof *counts);
}

void zr_arg_print_usage(zr_o_stream_t *report, uint32_t mode, char c) {
    const char *syntax;
    switch (mode) {
    case ZR_ARG_NODE:
        // This is the one syntax text that takes a character before the server word; the printf
        // calls below choose their arguments to match.
        syntax = "     +%c[<%sID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>]\n";
        break;
    case ZR_ARG_NODE_FILE:
        syntax = "     [<%sID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>][/file]\n";
        break;
    case ZR_ARG_NODE_DIRECTORY:
        syntax = "     [<%sID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>][/dir]\n";
        break;
    case ZR_ARG_NODE_FILE_OR_DIRECTORY:
        syntax = "     [<%sID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>]"
                 "[/file_or_directory]\n";
        break;
    case ZR_ARG_CERTIFICATES:
        syntax = "     [<%sID>][/<securitymethod>]:<ca_filename>:<certificate_filename>:"
                 "<private_key_filename>[:crl_filename]@<domain/IP>[:<port>][/file_or_directory]\n";
        break;
    default:
        ZR_ASSERT_FAIL("Illegal mode");
        // Leaves before anything is printed, as syntax has no value here.
        return;
    }
    zr_o_stream_write_text(report, "   Note that if you specify an IPv6 address, then it must be "
                                   "enclosed in\n");
    zr_o_stream_write_text(report, "   square brackets.\n");
    zr_o_stream_write_text(report, "   Syntax:\n");
    if (mode == ZR_ARG_NODE)
        zr_o_stream_printf(report, syntax, c, server_word());
    else
        zr_o_stream_printf(report, syntax, server_word());
    if (mode == ZR_ARG_CERTIFICATES)
        return;
    zr_o_stream_write_text(report, "   Examples:\n");
    const char *part = mode == ZR_ARG_NODE_FILE                ? "/images/monday.img"
                       : mode == ZR_ARG_NODE_DIRECTORY         ? "/images"
                       : mode == ZR_ARG_NODE_FILE_OR_DIRECTORY ? "/images/monday.img"
                                                               : "";
    std::string sign = mode == ZR_ARG_NODE ? std::string("+") + c : std::string();
    zr_o_stream_printf(report, "     %sstore1/SHA256-AES256:secret@dedup.example.com:1062%s\n",
                       sign.c_str(), part);
    zr_o_stream_printf(report, "     %s:secret@192.0.2.10%s\n", sign.c_str(), part);
    zr_o_stream_printf(report, "     %sstore1@[2001:db8::10]:1062%s\n", sign.c_str(), part);
    if (mode == ZR_ARG_NODE)
        zr_o_stream_printf(report, "     %sstore1@dedup.example.com\n", sign.c_str());
}

// Returns 1 when the argument is acceptable and 0 after a problem. An option that was neither
// turned on nor given a value is acceptable too and leaves the outputs untouched, so 1 alone does
// not prove that a node was parsed.
int zr_arg_check_network_argument(zr_o_stream_t *report, const zr_comline_t *parser,
                                  zr_arg_counts_t *counts, zr_rope_t *server_id,
                                  zr_rope_t *security_method, zr_rope_t *domain, uint16_t *port,
                                  zr_rope_t *credential, zr_rope_t *path,
                                  uint32_t *empty_credential, uint32_t mode, char c) {
    const char *text = zr_comline_value(parser, c);
    std::string name = mode != ZR_ARG_NODE ? std::string("First argument")
                                           : std::string("Network (") + c + ") argument";
    // The other modes have no switch to test. An empty value goes straight to the parser there,
    // which rejects it for its empty domain.
    if (mode == ZR_ARG_NODE) {
        const problem_report problem(report, counts, ZR_ARG_NODE, c);
        char state = cl_g_b(parser, c);
        // A value without the option turned on is refused rather than ignored.
        if (state == ZR_COMLINE_NOT_GIVEN || state == ZR_COMLINE_OFF) {
            if (text[0] == '\0')
                return 1;
            std::string lines = "S: You can only provide a value for the network (";
            lines += c;
            lines += ") argument if you have\n   turned the argument on. Use the form +";
            lines += c;
            lines += "<node> rather than =";
            lines += c;
            lines += "<node>\n   or -";
            lines += c;
            lines += "<node>.\n";
            return problem(lines);
        }
        if (text[0] == '\0')
            return problem("S: If you turn on the " + name + ", you must specify\n" +
                           "   a network node.\n");
    }
    return zr_arg_parse_node(report, counts, name.c_str(), server_id, security_method, domain, port,
                             credential, path, empty_credential, mode, c, text);
}

int zr_arg_parse_node(zr_o_stream_t *report, zr_arg_counts_t *counts, const char *name,
                      zr_rope_t *server_id, zr_rope_t *security_method, zr_rope_t *domain,
                      uint16_t *port, zr_rope_t *credential, zr_rope_t *path,
                      uint32_t *empty_credential, uint32_t mode, char c, const char *text) {
    // Cleared instead of returning at once, so that each rope that arrives filled is named by its
    // own assertion.
    bool parts_ok = true;
    auto must_be_empty = [&](const zr_rope_t *rope, const char *what) {
        if (!zr_rope_is_empty(rope)) {
            ZR_ASSERT_FAIL("%s", what);
            parts_ok = false;
        }
    };
    must_be_empty(server_id, "serv_id");
    must_be_empty(security_method, "serv_secm");
    must_be_empty(domain, "serv_dom");
    must_be_empty(credential, "credential");
    // Compares by number, so the order of the mode constants matters: a mode numbered above this
    // one is refused here, with no message in the report.
    if (mode > ZR_ARG_NODE_FILE_OR_DIRECTORY) {
        ZR_ASSERT_FAIL("mode");
        return 0;
    }
    must_be_empty(path, "path");
    if (!parts_ok)
        return 0;

    const problem_report problem(report, counts, mode, c);
    const std::string node = text;
    const std::string s = std::string("S: ") + name;
    size_t at = node.find('@');
    // A second @ is refused wherever it stands, so neither a credential nor a path can contain
    // one.
    if (at != std::string::npos && node.find('@', at + 1) != std::string::npos)
        return problem(s + " contains more than one @ character.\n");

    size_t i = 0;
    if (at != std::string::npos) {
        // The @ is known to exist, so the search cannot fail and end is at most at.
        size_t end = node.find_first_of("/:@");
        std::string id = node.substr(0, end);
        if (!consists_of(id, id_characters))
            return problem(s + "'s " + server_word() + "id field contains an invalid character.\n" +
                           "   The " + server_word() +
                           " ID must consist only of letters, decimal digits,\n" +
                           "   dot, hyphen and underscore.\n");
        zr_rope_set(server_id, id.c_str());
        i = end;
        if (node[i] == '/') {
            end = node.find_first_of(":@", i + 1);
            std::string method = node.substr(i + 1, end - i - 1);
            if (method.empty())
                return problem(s + " has an empty protocol field following \"/\".\n");
            bool known = false;
            // Case is ignored in the comparison, but the rope receives the method as the user
            // typed it.
            for (const char *m : security_methods)
                known |= zr_string_equal(method.c_str(), m, ZR_CASE_INSENSITIVE);
            if (!known)
                return problem(s + " contains an unknown security method of \"" + method + "\".\n" +
                               "   Known methods are [None,System,SHA-AES,SHA-DES,SHA-None,"
                               "SHA256-AES256,SHA256-None,TLS-SHA256-AES256].\n");
            zr_rope_set(security_method, method.c_str());
            i = end;
        }
        if (node[i] == ':') {
            // The credential runs up to the @ and may itself hold colons and slashes:
            // "store1:a/b:c@host" gives "a/b:c".
            std::string secret = node.substr(i + 1, at - i - 1);
            zr_rope_set(credential, secret.c_str());
            // An empty credential and a missing one both leave the rope empty; this flag tells
            // them apart. It is only ever set here, so the caller must clear it beforehand.
            if (secret.empty())
                *empty_credential = 1;
        }
        i = at + 1;
    }

    // Domain: a bracketed IPv6 literal, or a name or address up to ":" or "/".
    size_t end;
    if (i < node.size() && node[i] == '[') {
        size_t close = node.find(']', i + 1);
        if (close == std::string::npos)
            return problem(s + " has a missing ']' for a literal IPv6 address.\n");
        std::string literal = node.substr(i + 1, close - i - 1);
        size_t colons = 0;
        for (char ch : literal)
            colons += ch == ':' ? 1 : 0;
        // Only a port, a path or the end may follow the bracket; "[2001:db8::10]x" is refused.
        const bool ends =
            close + 1 == node.size() || node[close + 1] == ':' || node[close + 1] == '/';
        // Even the shortest literal, "::", has two colons.
        if (colons < 2 || !consists_of(literal, ipv6_characters) || !ends)
            return problem(s + " contains an invalid literal IPv6 address.\n");
        // Stored without its brackets.
        zr_rope_set(domain, literal.c_str());
        end = close + 1;
    } else {
        // An IPv6 address without brackets is cut at its first colon: "2001:db8::10" gives the
        // host "2001" and fails below, because "db8::10" still contains colons.
        end = node.find_first_of(":/", i);
        if (end == std::string::npos)
            end = node.size();
        std::string host = node.substr(i, end - i);
        if (host.empty())
            return problem(s + " has a domain name component that is empty.\n" +
                           "   If you specify networking syntax you must specify a domain or IP "
                           "address.\n");
        if (!consists_of(host, domain_characters))
            return problem(
                s + " has a domain component that contains an invalid character.\n" +
                "   The domain argument must consist only of letters, decimal digits,\n" +
                "   dot, and hyphen.\n");
        zr_rope_set(domain, host.c_str());
    }
    i = end;

    if (i < node.size() && node[i] == ':') {
        size_t slash = node.find('/', i + 1);
        std::string digits =
            node.substr(i + 1, slash == std::string::npos ? std::string::npos : slash - i - 1);
        if (digits.find(':') != std::string::npos)
            return problem(s + " has two colons to the right of the @ character.\n");
        // Converted into a local first, so a bad port leaves the caller's value alone. Without a
        // port component *port is not written at all, and a default set by the caller stays in
        // force.
        uint16_t value = 0;
        const char *reason = zr_string_to_uint16(digits.c_str(), &value);
        if (reason != nullptr)
            return problem(s + " has an error in its port component.\n   " + reason + "\n");
        *port = value;
        i = slash == std::string::npos ? node.size() : slash;
    }

    if (i < node.size()) {
        // What follows the domain and port can only be the path.
        if (mode == ZR_ARG_NODE)
            return problem(std::string("S: You cannot specify a file or a directory in the ") +
                           name + ".\n");
        // The rest begins with the slash that ended the domain or the port.
        std::string rest = node.substr(i);
        const std::string after = rest.substr(1);
        // One slash only separates, so "/monday.img" becomes "monday.img". With a further slash
        // inside, "/images/monday.img" stays as it is, while "//images" drops the separator and
        // becomes "/images". A lone "/" is kept; the size test also guards the read of after[0].
        if (rest.size() > 1 && (after.find('/') == std::string::npos || after[0] == '/'))
            rest = after;
        zr_rope_set(path, rest.c_str());
    }
    return 1;
}
