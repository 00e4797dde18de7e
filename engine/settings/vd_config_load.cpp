// Loading the server configuration: the file read whole within its bounds, the macros, the
// three kinds of section with every field's check, the arguments asked for at the console,
// inheritance from the default settings, and the protection of files that hold secrets.
#include "engine/session/vd_trans_authenticate.h"
#include "engine/settings/vd_config.h"
#include "engine/settings/vd_param.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_i_stream.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_misc.h"
#include "utility/core/zr_miscsys.h"
#include "utility/core/zr_parse.h"
#include "utility/core/zr_pathname.h"
#include "utility/core/zr_string.h"
#include "utility/core/zr_user.h"
#include "utility/net/zr_net_addr.h"
#include "utility/net/zr_sml_config.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns configuration text into a checked vd_config_t, stopping at the first error. vd_config_load
// reads a file and strips it, then meets vd_config_load_text in load(), which runs a loader over a
// private copy of the caller's macros. The loader's parse() takes the master record, the default
// settings and then the virtual servers, strictly in that order, because later values use macros
// that earlier lines set and servers inherit from the defaults. Only after all of this are
// passwords wiped and the argument macros handed back. Errors travel up as a zr_errstack_t, null
// meaning success, and gain context on the way.
constexpr uint32_t NO_CODE = ZR_ERRSTACK_NO_CODE;
// 536870912 bytes, the "512M" of the error message; a limit of exactly this size is accepted.
constexpr uint64_t MIN_MEMORY = 0x20000000;
// 4294967296 bytes. The shift is done in 64 bits because the result does not fit in 32. A
// MemoryLimit of this size or more is kept as 0, no limit.
constexpr uint64_t NO_MEMORY_LIMIT_FROM = uint64_t(4) << 30;

// The characters allowed in a virtual server ID, the space included. "*" is absent, so the ID
// check has to let that one value through by itself.
const char ID_CHARACTERS[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-_ ";

// Builds an error without a code. The caller owns the result and returns it, so a check can be
// written as a single return statement.
zr_errstack_t *fail(const char *format, ...) ZR_PRINTF(1, 2);
zr_errstack_t *fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_errstack_t *e = zr_errstack_create_v(NO_CODE, format, args);
    va_end(args);
    return e;
}

bool is_none(const zr_rope_t *text) {
    return strcasecmp(zr_rope_text(text), "None") == 0;
}

// Only the existence of the user matters here, so the record that was looked up is freed at once.
bool known_user(const char *name) {
    zr_user_t *user = zr_user_lookup(name);
    if (user == nullptr)
        return false;
    zr_user_destroy(user);
    return true;
}

// 0 when the group is acceptable, 1 when group(...) names no known user, 2 otherwise.
int check_group(const char *text) {
    // The forms are tried in turn: "*" passes without a lookup, then group(NAME) is judged by
    // whether NAME is a user, then "#" and a number by whether the number parses. Other text is
    // accepted as it stands.
    if (std::strcmp(text, "*") == 0)
        return 0;
    if (zr_rope_t *inner = zr_user_parse_group_name(text)) {
        // The answer is taken before the rope is freed, since the lookup reads the rope's text.
        bool known = known_user(zr_rope_text(inner));
        zr_rope_destroy(inner);
        return known ? 0 : 1;
    }
    if (text[0] != '#')
        return 0; // the Part looks no group name up
    return zr_parse_numeric_id(text) >= 0 ? 0 : 2;
}

// The state of one parse: the input stream, the macros and the configuration being filled. It owns
// the stream and its two ropes, but neither the macros nor the configuration, which load() created
// and disposes of. field_name and value are reused for each field line, so a pointer into them
// holds only until the next line is read.
struct loader {
    const char *name;
    zr_linemac_t *macros;
    zr_i_stream_t *stream = zr_i_stream_create();
    vd_config_t *config;
    zr_rope_t *field_name = zr_rope_create(nullptr);
    zr_rope_t *value = zr_rope_create(nullptr);

    loader(const char *text, const char *file, zr_linemac_t *working, vd_config_t *into)
        : name(file), macros(working), config(into) {
        // The length comes from strlen, so parsing would end at a NUL byte; vd_config_load removes
        // such bytes before it gets here.
        is_att(stream, const_cast<char *>(text), is_fnb, uint32_t(std::strlen(text)), 0);
    }
    ~loader() {
        zr_i_stream_destroy(stream);
        zr_rope_destroy(field_name);
        // The last value read may have been a password, so its bytes are wiped before the rope
        // goes back to the allocator. An empty rope is skipped as there is nothing to wipe.
        if (zr_rope_length(value) != 0)
            OPENSSL_cleanse(zr_rope_text(value), zr_rope_length(value));
        zr_rope_destroy(value);
    }
    loader(const loader &) = delete;
    loader &operator=(const loader &) = delete;

    uint32_t line() const { return zr_i_stream_line(stream); }

    // Blanks before the marker are skipped, then the text has to match. Sections use it for both
    // their first and their last line.
    zr_errstack_t *marker(const char *text) {
        zr_parse_skip_blanks(stream);
        return zr_parse_expect(stream, text, 0);
    }

    // The next field line of a section, false at the section's end (a line beginning "-").
    zr_errstack_t *next_field(bool *more) {
        // Looks at the next character without deciding which marker follows: "-" or "=" or the end
        // of the text ends the field loop, and the caller's marker() then reports an error if it
        // is not the expected line. A field name can therefore not begin with either character.
        int next = zr_parse_skip_blanks(stream);
        *more = !zr_i_stream_at_end(stream) && next != '-' && next != '=';
        if (!*more)
            return nullptr;
        if (zr_errstack_t *e = zr_parse_name_and_value(stream, 1, field_name, value))
            return e;
        // Macros are expanded in the value only, not in the field name, and before any check sees
        // it. A value such as "$1" therefore needs its macro to be set by the time its line is
        // reached, which is why Arguments has to stand above the lines that use it.
        if (zr_linemac_expand(macros, value))
            return fail("Incorrect $ macro invocation syntax (e.g. \"$#\") on line %u.", line());
        return nullptr;
    }

    // The once-only text of a field.
    zr_errstack_t *store(zr_rope_t **slot) { return zr_parse_field_once(stream, 0, slot, value); }

    zr_errstack_t *number(zr_rope_t **slot, uint32_t *out) {
        return zr_parse_field_number(stream, 1, slot, out, value);
    }

    // Both bounds are inclusive. The message is used as a format and must hold exactly one %u, for
    // the line number. The number is already in *out when the range test fails, which does no harm
    // because load() discards the whole configuration on an error.
    zr_errstack_t *ranged(zr_rope_t **slot, uint32_t *out, uint32_t low, uint32_t high,
                          const char *message) {
        if (zr_errstack_t *e = number(slot, out))
            return e;
        if (*out < low || *out > high)
            return fail(message, line());
        return nullptr;
    }

    zr_errstack_t *arguments(zr_rope_t **slot);
    zr_errstack_t *master_field();
    zr_errstack_t *server_field(vd_config_virtual_server_t *s, bool defaults);
    zr_errstack_t *master();
    zr_errstack_t *section(vd_config_virtual_server_t *s, bool defaults, const char *begin,
                           const char *end);
    zr_errstack_t *inherit(vd_config_virtual_server_t *s);
    zr_errstack_t *parse();
};

// Reads the template of arguments and asks at the console for those not yet known. Word i belongs
// to macro '1' + i, so with "Port/P Key/I" and macro 1 already set, only "Key: " is prompted for,
// without echo, and the answer becomes macro 2.
zr_errstack_t *loader::arguments(zr_rope_t **slot) {
    if (zr_errstack_t *e = store(slot))
        return e;
    // With "None" nothing is prompted for, and macros the caller supplied stay as they are.
    if (is_none(value)) {
        config->argument_count = 0;
        return nullptr;
    }
    zr_array_t *words = zr_string_split(zr_rope_text(value), ' ');
    uint32_t count = zr_array_count(words);
    zr_errstack_t *error = nullptr;
    // Seven words is the most accepted, which uses macros 1 to 7. The prompt loop does not start
    // once this error is set.
    if (count >= 8)
        error = fail("Arguments template (on line %u) can contain no more than seven arguments.",
                     line());
    for (uint32_t i = 0; error == nullptr && i < count; i++) {
        char macro = char('1' + i);
        // A macro that already has text is left alone, and its word's suffix is not examined. An
        // empty macro counts as not given.
        if (zr_linemac_get(macros, macro)[0] != 0)
            continue;
        std::string word = *static_cast<char **>(zr_array_get(words, i));
        // The suffix chooses the echo: "/I" reads the answer hidden, "/P" shows it. A word with
        // neither cannot be prompted for and is an error.
        bool hidden = zr_string_is_suffix("/I", word.c_str(), ZR_CASE_INSENSITIVE);
        bool shown = zr_string_is_suffix("/P", word.c_str(), ZR_CASE_INSENSITIVE);
        if (!hidden && !shown) {
            error =
                fail("Unexpected argument value \"%s\"on line %u. ", zr_rope_text(value), line());
            break;
        }
        // Drops the two characters of the suffix, so "Key/I" prompts as "Key: ".
        std::string prompt = word.substr(0, word.size() - 2) + ": ";
        zr_rope_t *answer = zr_rope_create(nullptr);
        // An empty answer is asked for again. The test of stdin is what ends the loop when input
        // is closed or broken, for then each further prompt would come back empty too.
        while (zr_rope_is_empty(answer)) {
            zr_miscsys_prompt(prompt.c_str(), answer, hidden ? ZR_ECHO_OFF : ZR_ECHO_ON);
            if (zr_rope_is_empty(answer) && (feof(stdin) || ferror(stdin))) {
                error = fail("Argument %u (\"%s\") was not given and the console has no more "
                             "input.",
                             i + 1, word.c_str());
                break;
            }
        }
        // Goes into the working macros, so the lines after this one can use it; load() copies it
        // to the caller once the whole text has parsed.
        if (error == nullptr)
            zr_linemac_set(macros, macro, zr_rope_text(answer));
        // The answer may be a password, and the macro has its value by now, so this copy is wiped
        // before it is freed.
        if (zr_rope_length(answer) != 0)
            OPENSSL_cleanse(zr_rope_text(answer), zr_rope_length(answer));
        zr_rope_destroy(answer);
    }
    // The array holds pointers to separately allocated words, so each word is freed before the
    // array. The error paths above break out of the loop instead of returning so that they pass
    // through here.
    for (uint32_t i = 0; i < count; i++)
        zr_mem_free(*static_cast<char **>(zr_array_get(words, i)));
    zr_array_destroy(words);
    config->argument_count = count;
    return error;
}

// Finds the field by name and uses its enum value both as the index into the text array and as the
// case to check. Each case stores the text first, which also refuses a second mention of the
// field, and then derives the typed value where the field has one.
zr_errstack_t *loader::master_field() {
    const char *n = zr_rope_text(field_name);
    vd_config_t *c = config;
    // Tested before the lookup so that the name gets its own explanation instead of the
    // unknown-field error.
    if (strcasecmp(n, "MaxMemK") == 0)
        return fail("On line %u, the \"MaxMemK\" field has been replaced by the \"MemoryLimit\" "
                    "field. The default unit has also changed from kilobytes to bytes.",
                    line());
    uint32_t f = 0;
    // HardTerminationTimeout has to be written in its exact case, while the other names match in
    // any case. Falling off the end of the table leaves f at VD_MASTER_FIELD_COUNT, which marks an
    // unknown name.
    while (f < VD_MASTER_FIELD_COUNT && (f == VD_MASTER_HARD_TERMINATION_TIMEOUT
                                             ? std::strcmp(n, vd_config_master_field_name(f)) != 0
                                             : strcasecmp(n, vd_config_master_field_name(f)) != 0))
        f++;
    if (f == VD_MASTER_FIELD_COUNT)
        return fail("Unknown Master Server field name \"%s\" at start of line %u.", n, line());
    zr_rope_t **slot = &c->text[f];
    const char *v = zr_rope_text(value);
    switch (f) {
    case VD_MASTER_ARGUMENTS:
        return arguments(slot);
    case VD_MASTER_LISTEN_IP:
        return zr_parse_field_ip_address(stream, 0, slot, value);
    case VD_MASTER_MULTILINK_CONFIG:
    case VD_MASTER_MULTILINK_INTERFACE: {
        if (zr_errstack_t *e = store(slot))
            return e;
        if (is_none(value))
            return nullptr;
        bool links = f == VD_MASTER_MULTILINK_CONFIG;
        // A reference to the configuration's own pointer, so the new array belongs to the
        // configuration before parsing starts and goes with it if the parse fails. With "None" the
        // pointer stays null.
        zr_array_t *&records = links ? c->multilink_config : c->multilink_interface;
        records = zr_array_create(links ? sizeof(zr_sml_config_t) : sizeof(zr_sml_interface_t));
        // One parser serves both fields; the half that is not wanted is passed as nulls, and the
        // element size above has to match the half that is.
        zr_errstack_t *e = links ? zr_sml_parse_config(records, nullptr, v, nullptr)
                                 : zr_sml_parse_config(nullptr, records, nullptr, v);
        if (e != nullptr)
            zr_errstack_add(e, "Error reading field %s on line %u.", vd_config_master_field_name(f),
                            line());
        return e;
    }
    case VD_MASTER_MULTILINK_PORT:
        // Unlike Port below, 0 is refused here.
        return ranged(slot, &c->multilink_port, 1, 65535,
                      "On line %u, port must be in the range [1,65535].");
    case VD_MASTER_SERVER_IP:
    case VD_MASTER_CLIENT_IP:
        return zr_parse_field_net_address(stream, 1, slot, value);
    case VD_MASTER_PORT:
        return ranged(slot, &c->port, 0, 65535, "On line %u, port must be in the range [0,65535].");
    case VD_MASTER_PORT_RETRY_TIMEOUT_SECS:
        return ranged(slot, &c->port_retry_timeout_secs, 0, 10000000,
                      "On line %u, port timeout is greater than 10000000.");
    case VD_MASTER_MAX_CLIENTS:
        if (zr_errstack_t *e = number(slot, &c->max_clients))
            return e;
        // 1500 itself is allowed. The check does not go through ranged() because its message takes
        // a second number.
        if (c->max_clients > 1500)
            return fail("On line %u, maximum number of clients must not be greater than %u.",
                        line(), 1500u);
        return nullptr;
    case VD_MASTER_MEMORY_LIMIT: {
        if (zr_errstack_t *e = store(slot))
            return e;
        // 0 stands for no limit, and both "None" and a size of 4 GiB or more leave it so. For
        // example 1073741824 is kept as given, 8589934592 becomes 0, and 268435456 is refused as
        // below the minimum.
        c->memory_limit = 0;
        if (is_none(value))
            return nullptr;
        uint64_t size = 0;
        if (const char *reason = misc_text_to_uint64_size(v, 1, &size)) {
            zr_errstack_t *e = fail("%s", reason);
            zr_errstack_add(e, "Invalid MemoryLimit on line %u.", line());
            return e;
        }
        if (size >= NO_MEMORY_LIMIT_FROM)
            return nullptr;
        if (size < MIN_MEMORY)
            return fail("Invalid MemoryLimit on line %u, the  minimum memory limit is %s.", line(),
                        "512M");
        c->memory_limit = size;
        return nullptr;
    }
    case VD_MASTER_HUGE_PAGE_MEMORY_LIMIT: {
        if (zr_errstack_t *e = store(slot))
            return e;
        uint64_t size = 0;
        if (const char *reason = misc_text_to_uint64_size(v, 1, &size)) {
            zr_errstack_t *e = fail("%s", reason);
            zr_errstack_add(e, "Invalid HugePageMemoryLimit on line %u.", line());
            return e;
        }
        // The text is parsed as a size first, so malformed input gets the parser's reason, and any
        // valid size other than zero is refused.
        if (size != 0)
            return fail("On line %u, HugePageMemoryLimit field is not supported on this platform, "
                        "it must be set to \"0\".",
                        line());
        return nullptr;
    }
    case VD_MASTER_SERVER_DIR:
        if (zr_errstack_t *e = store(slot))
            return e;
        // The check returns null for an acceptable path and something else for a bad one.
        if (zr_dirpath_check_absolute(v, uint32_t(std::strlen(v))) != nullptr)
            return fail("On line %u, ServerDir must consist of a legal absolute directory path. "
                        "Note: Include the trailing delimiter (e.g. \"%s\").",
                        line(), "/vserver/");
        return nullptr;
    case VD_MASTER_LOG_FILE_SEVERITY:
    case VD_MASTER_LOG_STREAM_SEVERITY:
    case VD_MASTER_LOG_SYSTEM_SEVERITY:
    case VD_MASTER_NETWORK_LOG_SEVERITY:
    case VD_MASTER_MULTILINK_LOG_SEVERITY: {
        if (zr_errstack_t *e = store(slot))
            return e;
        uint32_t level = zr_log_level_from_name(v);
        // Silence is the highest level accepted; a result above it is treated as an unrecognised
        // name.
        if (level > ZR_LOG_SILENCE)
            return fail("On line %u, this field must have a value of \"Debug\", \"Information\", "
                        "\"Notice\", \"Warning\", \"Error\", \"Severe\", \"Fatal\", \"Assert\" or "
                        "\"Silence\".",
                        line());
        // Must stay in the order of the five severity fields in vd_config_master_field, which have
        // to be consecutive there. VD_MASTER_NETWORK_LOG_SEVERITY, for example, is three past the
        // first and so sets levels[3].
        uint32_t *levels[] = {&c->log_file_severity, &c->log_stream_severity,
                              &c->log_system_severity, &c->network_log_severity,
                              &c->multilink_log_severity};
        *levels[f - VD_MASTER_LOG_FILE_SEVERITY] = level;
        return nullptr;
    }
    case VD_MASTER_USER:
        if (zr_errstack_t *e = store(slot))
            return e;
        // "*" is accepted without asking the system for a user of that name.
        if (std::strcmp(v, "*") != 0 && !known_user(v))
            return fail("On line %u, unknown user.", line());
        return nullptr;
    case VD_MASTER_GROUP: {
        if (zr_errstack_t *e = store(slot))
            return e;
        int state = check_group(v);
        if (state == 1)
            return fail("On line %u, argument to group(...) is not a known user.", line());
        if (state == 2)
            return fail("On line %u, unknown group.", line());
        return nullptr;
    }
    case VD_MASTER_TIMEOUT_MILLISECS:
        return number(slot, &c->timeout_ms);
    case VD_MASTER_HARD_TERMINATION_TIMEOUT:
        return ranged(slot, &c->hard_termination_timeout, 10, 10000000,
                      "On line %u, field HardTerminationTimeout must be in the range "
                      "[10,10000000].");
    case VD_MASTER_NEEDS_SUPER:
        return zr_parse_field_yes_no(stream, 0, slot, &c->needs_super, value);
    default: // LogFile, PIDFile, AdminEmail
        return store(slot);
    }
}

// Reads the fields between the two markers in whatever order they come, then settles the ones that
// were not given: a missing required field is an error, a missing optional one gets its default
// text.
zr_errstack_t *loader::master() {
    if (zr_errstack_t *e = marker("-----(BeginMasterServer)-----"))
        return e;
    bool more = true;
    while (true) {
        if (zr_errstack_t *e = next_field(&more))
            return e;
        if (!more)
            break;
        if (zr_errstack_t *e = master_field())
            return e;
    }
    if (zr_errstack_t *e = marker("-----(EndMasterServer)-----"))
        return e;
    static const uint32_t required[] = {
        VD_MASTER_ARGUMENTS,  VD_MASTER_LISTEN_IP,         VD_MASTER_SERVER_IP,
        VD_MASTER_CLIENT_IP,  VD_MASTER_MULTILINK_CONFIG,  VD_MASTER_MULTILINK_INTERFACE,
        VD_MASTER_PORT,       VD_MASTER_MEMORY_LIMIT,      VD_MASTER_SERVER_DIR,
        VD_MASTER_LOG_FILE,   VD_MASTER_PID_FILE,          VD_MASTER_USER,
        VD_MASTER_GROUP,      VD_MASTER_TIMEOUT_MILLISECS, VD_MASTER_NEEDS_SUPER,
        VD_MASTER_ADMIN_EMAIL};
    // A null text means the field was never mentioned. The loop stops at the first gap, so one
    // missing field is reported at a time.
    for (uint32_t f : required)
        if (config->text[f] == nullptr)
            return fail("The field \"%s\" is missing from this record.",
                        vd_config_master_field_name(f));
    // Only the texts are filled in here. The matching numbers were put in place by load() before
    // parsing, so a change to a default such as "1063" or "16" has to be made in both places; the
    // port retry timeout relies on the zero fill.
    static const struct {
        uint32_t field;
        const char *text;
    } optional[] = {{VD_MASTER_MULTILINK_PORT, "1063"},
                    {VD_MASTER_PORT_RETRY_TIMEOUT_SECS, "0"},
                    {VD_MASTER_MAX_CLIENTS, "16"},
                    {VD_MASTER_HUGE_PAGE_MEMORY_LIMIT, "0"},
                    {VD_MASTER_LOG_FILE_SEVERITY, "Information"},
                    {VD_MASTER_LOG_STREAM_SEVERITY, "Information"},
                    {VD_MASTER_LOG_SYSTEM_SEVERITY, "Information"},
                    {VD_MASTER_NETWORK_LOG_SEVERITY, "Information"},
                    {VD_MASTER_MULTILINK_LOG_SEVERITY, "Information"},
                    {VD_MASTER_HARD_TERMINATION_TIMEOUT, "30"}};
    for (const auto &o : optional)
        if (config->text[o.field] == nullptr)
            config->text[o.field] = zr_rope_create(o.text);
    return nullptr;
}

// Serves both the default settings and the virtual servers; defaults is true for the former and
// bars the fields that belong to a single server. Some checks depend on the record's ID, which is
// seen only if its line came earlier in the record.
zr_errstack_t *loader::server_field(vd_config_virtual_server_t *s, bool defaults) {
    const char *n = zr_rope_text(field_name);
    // These two names are accepted and ignored, even when repeated, and leave no trace in the
    // record.
    if (strcasecmp(n, "LogFile") == 0 || strcasecmp(n, "MasterLog") == 0)
        return nullptr;
    uint32_t f = 0;
    while (f < VD_SERVER_FIELD_COUNT && strcasecmp(n, vd_config_server_field_name(f)) != 0)
        f++;
    if (f == VD_SERVER_FIELD_COUNT)
        return fail("Unknown Virtual Server field name at start of line %u.", line());
    zr_rope_t **slot = &s->text[f];
    const char *v = zr_rope_text(value);
    // A record whose ID is "*" lifts the tests of the root directory, the user and the group.
    bool any_id = s->text[VD_SERVER_ID] != nullptr &&
                  std::strcmp(zr_rope_text(s->text[VD_SERVER_ID]), "*") == 0;
    // Either the record's ID or the value itself being "*" lifts the checks. An ID line below
    // VDRootDir, User or Group comes too late to lift them for those fields.
    bool lifted = any_id || std::strcmp(v, "*") == 0;
    switch (f) {
    case VD_SERVER_ID:
        if (defaults)
            return fail("On line %u, IDs must be unique, so you cannot set a default ID.", line());
        if (zr_errstack_t *e = store(slot))
            return e;
        // Tested ahead of the character check, which would also refuse "<", so that an unedited
        // placeholder gets a more helpful message.
        if (v[0] == '<')
            return fail("Invalid ID on line %u, ID starts with \"<\" . Have you edited the server "
                        "configuration template?",
                        line());
        if (std::strcmp(v, "*") != 0 && !zr_string_consists_of(v, ID_CHARACTERS))
            return fail("Invalid ID on line %u, ID must consist only of letters, digits, hyphen, "
                        "dot, space and underscore.",
                        line());
        // The list holds only finished records, and the current one is linked in by parse() later,
        // so it cannot match itself. Case is ignored: "Main" and "main" count as duplicates.
        for (const vd_config_virtual_server_t *o = config->servers; o != nullptr; o = o->next)
            if (strcasecmp(vd_config_server_text(o, VD_SERVER_ID), v) == 0)
                return fail("Duplicate ID on line %u. Each virtual server must have a unique ID.",
                            line());
        return nullptr;
    case VD_SERVER_ENABLED:
        return zr_parse_field_yes_no(stream, 0, slot, &s->enabled, value);
    case VD_SERVER_DESC:
        if (defaults)
            return fail("On line %u, you cannot set a default description.", line());
        return store(slot);
    case VD_SERVER_SERVER_IP:
    case VD_SERVER_CLIENT_IP:
        return zr_parse_field_net_address(stream, 1, slot, value);
    case VD_SERVER_SECURITY: {
        if (zr_errstack_t *e = store(slot))
            return e;
        vd_config_security_destroy(s->security);
        // The array belongs to the record from here on, so an error below needs no cleanup of its
        // own; it goes when the record is destroyed.
        s->security = zr_array_create(sizeof(vd_auth_method_t));
        zr_errstack_t *e = vd_config_parse_security(v, s->security);
        // A parse that succeeds but finds no entry is refused too, so a Security field that was
        // given never leaves an empty list behind.
        if (e == nullptr && zr_array_count(s->security) == 0)
            return fail("Unrecognized security syntax on line %u.", line());
        // Keys are built from the credentials just parsed, and only when the parse went well.
        if (e == nullptr)
            e = vd_config_build_security_keys(s->security);
        if (e != nullptr)
            zr_errstack_add(e, "Error occurred on line number %u.", line());
        return e;
    }
    case VD_SERVER_COMPRESSION: {
        if (zr_errstack_t *e = store(slot))
            return e;
        // names and ids run in parallel and must be changed together, as the ids do not follow the
        // order of the names: "BZip2" is at index 2 and yields id 3, while "GZip" at index 3
        // yields 2.
        static const char *const names[] = {"None", "RLC", "BZip2", "GZip", "FastGZip", "LZJB"};
        static const uint32_t ids[] = {0, 1, 3, 2, 4, 7};
        if (std::strcmp(v, "*") == 0) {
            s->compression = VD_CONFIG_COMPRESSION_ANY;
            return nullptr;
        }
        for (size_t i = 0; i < sizeof ids / sizeof ids[0]; i++)
            if (strcasecmp(v, names[i]) == 0) {
                s->compression = ids[i];
                return nullptr;
            }
        return fail("On line %u, compression field must be one of "
                    "[None,BZip2,FastGZip,GZip,LZJB,RLC,*].",
                    line());
    }
    case VD_SERVER_VD_ROOT_DIR:
        if (zr_errstack_t *e = store(slot))
            return e;
        // Applies even when the other checks are lifted, and comes before the path test so that a
        // placeholder is named as such.
        if (v[0] == '<')
            return fail("On line %u, VDRootDir starts with \"<\". Have you edited the server "
                        "configuration template?",
                        line());
        if (!lifted && zr_dirpath_check_absolute(v, uint32_t(std::strlen(v))) != nullptr)
            return fail("On line %u, VDRootDir must be a legal absolute directory path with "
                        "trailing delimiter.",
                        line());
        return nullptr;
    case VD_SERVER_USER:
        if (zr_errstack_t *e = store(slot))
            return e;
        if (!lifted && !known_user(v))
            return fail("Unknown user on line %u.", line());
        return nullptr;
    case VD_SERVER_GROUP: {
        if (zr_errstack_t *e = store(slot))
            return e;
        // With the checks lifted the group is not looked at, so no user lookup takes place.
        int state = lifted ? 0 : check_group(v);
        if (state == 1)
            return fail("Argument to group(...) on line %u is not a known user.", line());
        if (state == 2)
            return fail("Unknown group on line %u.", line());
        return nullptr;
    }
    case VD_SERVER_TIMEOUT_MILLISECS:
        if (zr_errstack_t *e = number(slot, &s->timeout_ms))
            return e;
        // 10000000 itself is allowed, and so is 0.
        if (s->timeout_ms > 10000000)
            return fail("TimeoutMillisecs (on line %u), must be in the range [0,10000000].",
                        line());
        return nullptr;
    case VD_SERVER_FILE_WRITE_ROOT:
        if (zr_errstack_t *e = store(slot))
            return e;
        if (v[0] == '<')
            return fail("FileWriteRoot (on line %u) starts with \"<\". Have you edited the server "
                        "configuration template?",
                        line());
        // This path test is not lifted by "*", neither as the value nor as the record's ID, in
        // contrast to VDRootDir.
        if (zr_dirpath_check_absolute(v, uint32_t(std::strlen(v))) != nullptr)
            return fail("FileWriteRoot (on line %u) must be a legal absolute  directory path "
                        "with trailing delimiter.",
                        line());
        return nullptr;
    case VD_SERVER_MAX_CLIENTS:
        return zr_parse_field_number_or_unlimited(stream, 1, slot, &s->max_clients, value);
    case VD_SERVER_REPLICATION_TARGET: {
        if (zr_errstack_t *e = store(slot))
            return e;
        vd_config_replication_targets_destroy(s->replication_targets);
        // As with Security, the record owns the array before parsing, so whatever targets were
        // read before an error are released with the record.
        s->replication_targets = zr_array_create(sizeof(vd_config_replication_target_t));
        zr_errstack_t *e = vd_config_parse_replication_targets(v, s->replication_targets);
        if (e != nullptr)
            zr_errstack_add(e, "Error occurred on line number %u.", line());
        return e;
    }
    default: // MemberOf, Domain, DomainAlias, AdminEmail
        return store(slot);
    }
}

// Reads one record between its markers. The field loop stops at any line beginning with "-" or
// "=", and the last marker() call makes sure that it is the right end line; an unclosed record
// followed by another one fails there.
zr_errstack_t *loader::section(vd_config_virtual_server_t *s, bool defaults, const char *begin,
                               const char *end) {
    if (zr_errstack_t *e = marker(begin))
        return e;
    bool more = true;
    while (true) {
        if (zr_errstack_t *e = next_field(&more))
            return e;
        if (!more)
            break;
        if (zr_errstack_t *e = server_field(s, defaults))
            return e;
    }
    return marker(end);
}

// Fills the fields a server did not give from the default settings: the text is duplicated and the
// typed value is copied or built again. With 20000 as the default TimeoutMillisecs, a server
// without that field ends up with its own "20000" text and timeout_ms 20000, while one that gave
// 5000 is left untouched. It depends on the defaults' texts, so it has to run before
// drop_passwords clears them.
zr_errstack_t *loader::inherit(vd_config_virtual_server_t *s) {
    const vd_config_virtual_server_t *d = config->defaults;
    // Starts after VD_SERVER_ID, the first field, because an ID is unique to its server.
    for (uint32_t f = VD_SERVER_ENABLED; f < VD_SERVER_FIELD_COUNT; f++) {
        if (s->text[f] != nullptr || d->text[f] == nullptr)
            continue;
        s->text[f] = zr_rope_duplicate(d->text[f]);
        switch (f) {
        case VD_SERVER_ENABLED:
            s->enabled = d->enabled;
            break;
        case VD_SERVER_SECURITY: {
            // The text is parsed again instead of sharing the defaults' array, because each record
            // destroys its own. There is no earlier array to free: a server without the text never
            // created one.
            s->security = zr_array_create(sizeof(vd_auth_method_t));
            zr_errstack_t *e = vd_config_parse_security(zr_rope_text(s->text[f]), s->security);
            if (e == nullptr)
                e = vd_config_build_security_keys(s->security);
            if (e != nullptr)
                return e;
            break;
        }
        case VD_SERVER_COMPRESSION:
            s->compression = d->compression;
            break;
        case VD_SERVER_REPLICATION_TARGET: {
            // Parsed anew for the same reason as Security: every record owns its targets and their
            // credentials.
            s->replication_targets = zr_array_create(sizeof(vd_config_replication_target_t));
            if (zr_errstack_t *e = vd_config_parse_replication_targets(zr_rope_text(s->text[f]),
                                                                       s->replication_targets))
                return e;
            break;
        }
        case VD_SERVER_TIMEOUT_MILLISECS:
            s->timeout_ms = d->timeout_ms;
            break;
        case VD_SERVER_MAX_CLIENTS:
            s->max_clients = d->max_clients;
            break;
        // The remaining fields exist as text alone, so the duplicate is all they need.
        default:
            break;
        }
    }
    return nullptr;
}

// Walks the whole text from the first marker to the last and leaves the finished records in
// config. On an error, what was built so far stays there for load() to destroy.
zr_errstack_t *loader::parse() {
    if (zr_errstack_t *e = marker("=====(BeginVollerandServerConfigV1)====="))
        return e;
    if (zr_errstack_t *e = master())
        return e;
    config->defaults = vd_config_virtual_server_create();
    if (zr_errstack_t *e = section(config->defaults, true, "-----(BeginDefaultSettings)-----",
                                   "-----(EndDefaultSettings)-----"))
        return e;
    // Guarantees that inherit() finds a MaxClients in the defaults, so a server that does not
    // mention it becomes unlimited instead of failing the required-field check.
    if (config->defaults->text[VD_SERVER_MAX_CLIENTS] == nullptr) {
        config->defaults->text[VD_SERVER_MAX_CLIENTS] = zr_rope_create("unlimited");
        config->defaults->max_clients = VD_CONFIG_NONE;
    }
    // A line beginning with "-" has to open another server record; anything else, normally the "="
    // of the end marker, leaves the loop and is checked below.
    while (zr_parse_skip_blanks(stream) == '-') {
        vd_config_virtual_server_t *s = vd_config_virtual_server_create();
        zr_errstack_t *e =
            section(s, false, "-----(BeginVirtualServer)-----", "-----(EndVirtualServer)-----");
        // Inheritance comes before the check for missing fields, so a value from the defaults
        // satisfies it. ID and Desc cannot be given as defaults and so have to stand in each
        // server's own record. MemberOf and ReplicationTarget are not required.
        if (e == nullptr)
            e = inherit(s);
        static const uint32_t required[] = {VD_SERVER_ID,
                                            VD_SERVER_ENABLED,
                                            VD_SERVER_DESC,
                                            VD_SERVER_DOMAIN,
                                            VD_SERVER_DOMAIN_ALIAS,
                                            VD_SERVER_SERVER_IP,
                                            VD_SERVER_CLIENT_IP,
                                            VD_SERVER_SECURITY,
                                            VD_SERVER_COMPRESSION,
                                            VD_SERVER_VD_ROOT_DIR,
                                            VD_SERVER_USER,
                                            VD_SERVER_GROUP,
                                            VD_SERVER_TIMEOUT_MILLISECS,
                                            VD_SERVER_ADMIN_EMAIL,
                                            VD_SERVER_FILE_WRITE_ROOT,
                                            VD_SERVER_MAX_CLIENTS};
        for (uint32_t f : required)
            if (e == nullptr && s->text[f] == nullptr)
                e = fail("The field \"%s\" is missing from this record.",
                         vd_config_server_field_name(f));
        // The record is not in the configuration's list yet, so nobody else would free it.
        if (e != nullptr) {
            vd_config_virtual_server_destroy(s);
            return e;
        }
        // Put at the front, so the list runs from the last record in the file to the first.
        s->next = config->servers;
        config->servers = s;
    }
    if (zr_errstack_t *e = marker("=====(EndVollerandServerConfigV1)====="))
        return e;
    // Blanks after the end marker are fine; other text there is an error.
    zr_parse_skip_blanks(stream);
    if (!zr_i_stream_at_end(stream))
        return zr_errstack_create(1, "Expecting EOF on line %u.", line());
    if (config->servers == nullptr)
        return fail("You must provide at least one virtual server record.");
    // Left until every server is in the list, since a record may name as its parent one that comes
    // later in the file.
    return vd_config_check_membership(config);
}

// Whether any record holds a password or a key.
bool holds_secrets(const vd_config_t *c) {
    // Judges a record by the methods of its security entries, not by their text. A record without
    // security entries holds none.
    auto record = [](const vd_config_virtual_server_t *s) {
        for (uint32_t i = 0; s->security != nullptr && i < zr_array_count(s->security); i++) {
            auto *e = static_cast<const vd_auth_method_t *>(zr_array_get(s->security, i));
            // A range test, so it depends on the order of the method enum: methods added between
            // these two bounds would count as holding secrets, those outside would not.
            if (e->method >= VD_SECURITY_METHOD_SHA_DES &&
                e->method <= VD_SECURITY_METHOD_SHA256_NONE)
                return true;
        }
        return false;
    };
    if (c->defaults != nullptr && record(c->defaults))
        return true;
    for (const vd_config_virtual_server_t *s = c->servers; s != nullptr; s = s->next)
        if (record(s))
            return true;
    // Targets are checked apart from security entries, as a server may have a password for its
    // replication target alone.
    if (c->defaults != nullptr &&
        vd_config_replication_targets_hold_secrets(c->defaults->replication_targets))
        return true;
    for (const vd_config_virtual_server_t *s = c->servers; s != nullptr; s = s->next)
        if (vd_config_replication_targets_hold_secrets(s->replication_targets))
            return true;
    return false;
}

// Once every record has inherited, the passwords have done their work: only the keys stay.
void drop_passwords(vd_config_virtual_server_t *s) {
    // The targets' credentials stay in their parsed records, which replication logs on with.
    for (uint32_t f : {VD_SERVER_SECURITY, VD_SERVER_REPLICATION_TARGET})
        if (zr_rope_t *&t = s->text[f]; t != nullptr) {
            // Wiped before it is freed, because these texts still contain the passwords as written
            // in the file.
            if (zr_rope_length(t) != 0)
                OPENSSL_cleanse(zr_rope_text(t), zr_rope_length(t));
            zr_rope_destroy(t);
            // Null is how the record marks a field that was not given, so after loading the text
            // of these two fields can no longer be had and the parsed arrays are what remains. It
            // also keeps the record's destruction from freeing the rope a second time.
            t = nullptr;
        }
    for (uint32_t i = 0; s->security != nullptr && i < zr_array_count(s->security); i++) {
        auto *e = static_cast<vd_auth_method_t *>(zr_array_get(s->security, i));
        if (e->method == VD_SECURITY_METHOD_TLS_SHA256_AES256 || e->credential_text == nullptr)
            continue; // certificate file names, no secret
        if (zr_rope_length(e->credential_text) != 0)
            OPENSSL_cleanse(zr_rope_text(e->credential_text), zr_rope_length(e->credential_text));
        zr_rope_destroy(e->credential_text);
        // Cleared because the entry itself lives on with its keys and is destroyed later.
        e->credential_text = nullptr;
    }
}

// Sets the macros that describe the machine and the account running the server, replacing values
// the caller had under the same letters. It works on the copy made by load(), so the caller's own
// set does not change.
void set_standard_macros(zr_linemac_t *macros) {
    char name[256] = "";
    bool found = zr_user_current_name(name);
    zr_user_t *user = found ? zr_user_lookup(name) : nullptr;
    ZR_ASSERT(user != nullptr, "vd_server.load_lm: Can't access user record.");
    // The code below copes with a missing user record as well: the home directory becomes "/" and
    // the group name empty.
    std::string home = user != nullptr ? zr_user_home_directory(user) : "/";
    // Ensures a trailing delimiter, so a home of "/home/anna" is set as "/home/anna/" and a file
    // name can follow the macro directly.
    if (home.empty() || home.back() != '/')
        home += '/';
    zr_linemac_set(macros, 'A', name);
    zr_linemac_set(macros, 'B', user != nullptr ? zr_user_group_name(user) : "");
    zr_linemac_set(macros, 'D', home.c_str());
    // Freed only now, after the group name and the home directory have been taken from it.
    if (user != nullptr)
        zr_user_destroy(user);
    zr_rope_t *host = zr_rope_create(nullptr);
    zr_errstack_t *e = zr_net_addr_get_local_name(host);
    // When the network lookup fails, the error is dropped and the plain host name is used, so a
    // machine without working name resolution can still load its configuration.
    if (e != nullptr) {
        zr_errstack_destroy(e);
        char plain[256] = "";
        // The last byte is held back so that the zero fill ends the string even if the name is cut
        // short.
        gethostname(plain, sizeof plain - 1);
        zr_rope_set(host, plain);
    }
    zr_linemac_set(macros, 'C', zr_rope_text(host));
    zr_rope_destroy(host);
    // Paths on this platform use "/".
    zr_linemac_set(macros, 'S', "/");
    const vd_param_t *p = vd_param_current();
    zr_linemac_set(macros, 'V', p->product_name != nullptr ? p->product_name : "Vollerand");
    zr_linemac_set(macros, 'Z', "");
}

// Counts bytes between line feeds, the line feed not included: 4096 pass, and the 4097th gives the
// error with its line number. It runs before parsing and so sees the lines with their macros
// unexpanded.
zr_errstack_t *check_lines(const char *text) {
    uint32_t line = 1;
    size_t length = 0;
    for (const char *p = text; *p != 0; p++) {
        if (*p == '\n') {
            line++;
            length = 0;
        } else if (++length > VD_CONFIG_LINE_MAX) {
            return fail("Line %u is longer than %u characters.", line, VD_CONFIG_LINE_MAX);
        }
    }
    return nullptr;
}

// The common path of both public loaders. On failure *out stays null and the caller's macros are
// as they were; on success the caller owns the configuration, and *secrets tells whether it held
// passwords or keys.
zr_errstack_t *load(const char *text, const char *name, zr_linemac_t *macros, bool *secrets,
                    vd_config_t **out) {
    *out = nullptr;
    zr_errstack_t *e = check_lines(text);
    // Parsing sets macros as it goes, so it gets a copy, which is thrown away if anything fails.
    zr_linemac_t *working = zr_linemac_duplicate(macros);
    if (e == nullptr)
        set_standard_macros(working);
    vd_config_t *c = static_cast<vd_config_t *>(zr_mem_alloc(sizeof(vd_config_t)));
    // The zero fill makes every text null, meaning not given, and every list empty, which the
    // parser and the cleanup after an error depend on.
    std::memset(static_cast<void *>(c), 0, sizeof *c);
    // The values for fields the file may leave out. They have to agree with the default texts in
    // loader::master(), which sets no numbers.
    c->multilink_port = 1063;
    c->max_clients = 16;
    c->log_file_severity = c->log_stream_severity = c->log_system_severity =
        c->network_log_severity = c->multilink_log_severity = ZR_LOG_INFORMATION;
    c->timeout_ms = 30000;
    c->hard_termination_timeout = 30;
    // The block ends the loader's life at once, which wipes its last value and frees its stream
    // before the configuration and the working macros are dealt with.
    if (e == nullptr) {
        loader l(text, name, working, c);
        e = l.parse();
    }
    if (e != nullptr) {
        zr_errstack_add(e, "Error in configuration file \"%s\".", name);
        vd_config_destroy(c);
        zr_linemac_destroy(working);
        return e;
    }
    *secrets = holds_secrets(c);
    // The passwords can go now: all keys are built and no record has to inherit any more. The
    // defaults' record needs it too, as it carries the original texts.
    if (c->defaults != nullptr)
        drop_passwords(c->defaults);
    for (vd_config_virtual_server_t *s = c->servers; s != nullptr; s = s->next)
        drop_passwords(s);
    // Hands back the arguments, including those typed at the console. The standard macros stay
    // behind in the working copy.
    for (char m = '1'; m <= '9'; m++)
        zr_linemac_set(macros, m, zr_linemac_get(working, m));
    zr_linemac_destroy(working);
    *out = c;
    return nullptr;
}

} // namespace

zr_errstack_t *vd_config_load_text(const char *text, const char *name, zr_linemac_t *macros,
                                   vd_config_t **config) {
    // The flag is not used on this path: a text in memory has no file mode to check.
    bool secrets = false;
    return load(text, name, macros, &secrets, config);
}

// Opens the file once and takes size, mode and content from the same descriptor, so they describe
// one file even if the path is replaced meanwhile. The text is then cleaned of carriage returns
// and NULs, parsed, and wiped whatever the outcome.
zr_errstack_t *vd_config_load(const char *path, zr_linemac_t *macros, vd_config_t **config) {
    *config = nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    zr_errstack_t *e = nullptr;
    // Whichever call failed has just set errno, which the error reports. The size test follows
    // only when both succeeded, so st holds real data by then.
    if (fd < 0 || fstat(fd, &st) != 0)
        e = zr_errstack_create_os(errno, "Error reading file \"%s\".", path);
    else if (uint64_t(st.st_size) > VD_CONFIG_FILE_MAX)
        e = fail("The file holds %llu bytes; a configuration may hold at most %llu.",
                 static_cast<unsigned long long>(st.st_size),
                 static_cast<unsigned long long>(VD_CONFIG_FILE_MAX));
    std::string text;
    if (e == nullptr) {
        text.resize(size_t(st.st_size));
        size_t done = 0;
        // read() may deliver less than was asked for, so it is repeated from where the last one
        // stopped; a call interrupted by a signal is simply made again.
        while (done < text.size()) {
            ssize_t n = read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        text.resize(done);
        // Dropping "\r" makes files with CRLF line ends read like those with LF. NUL bytes go
        // because the text is passed on as a C string, which would otherwise end at the first one.
        std::string plain;
        for (char ch : text)
            if (ch != '\r' && ch != '\0')
                plain += ch;
        // The raw bytes may contain passwords, so they are wiped before the filtered text takes
        // their place.
        OPENSSL_cleanse(text.data(), text.size());
        text.swap(plain);
    }
    if (fd >= 0)
        close(fd);
    if (e != nullptr) {
        zr_errstack_add(e, "Error loading configuration file \"%s\".", path);
        return e;
    }
    bool secrets = false;
    e = load(text.c_str(), path, macros, &secrets, config);
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    // Checked after parsing, because only then is it known whether the file holds secrets; one
    // without them may have any mode. The mask covers all group and other bits: 0640 leaves 040
    // and is refused, 0600 leaves 0 and passes.
    if (e == nullptr && secrets && (st.st_mode & 077) != 0) {
        // The load itself had succeeded, so the finished configuration has to be destroyed here
        // and the caller's pointer cleared.
        vd_config_destroy(*config);
        *config = nullptr;
        e = fail("The configuration file \"%s\" holds passwords or keys, but its mode %04o lets "
                 "other users read or change it; allow its owner only (chmod 600).",
                 path, unsigned(st.st_mode & 07777));
    }
    return e;
}
