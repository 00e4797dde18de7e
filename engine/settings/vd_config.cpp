// The server configuration's records: field names, the built-in defaults, destroy, the text
// the loader reads back, and absolute paths.
#include "engine/settings/vd_config.h"

#include "engine/session/vd_credential.h"
#include "engine/session/vd_trans_authenticate.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_misc.h"
#include "utility/core/zr_pathname.h"
#include "utility/net/zr_sml_config.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds, queries, frees and prints the server configuration. Records hold their settings as text
// ropes indexed by field constants, with parsed values beside them, and the default constructor
// fills in both, so the two have to agree. The name tables use the same constants and supply the
// keywords when vd_config_write prints a record. Ownership forms a tree: the configuration owns
// its texts, a defaults record and a linked list of virtual servers, and vd_config_destroy frees
// them all.
const char *const master_names[VD_MASTER_FIELD_COUNT] = {"Arguments",
                                                         "ListenIP",
                                                         "MultiLinkConfig",
                                                         "MultiLinkInterface",
                                                         "MultiLinkPort",
                                                         "ServerIP",
                                                         "ClientIP",
                                                         "Port",
                                                         "PortRetryTimeoutSecs",
                                                         "MaxClients",
                                                         "MemoryLimit",
                                                         "HugePageMemoryLimit",
                                                         "ServerDir",
                                                         "LogFile",
                                                         "LogFileSeverity",
                                                         "LogStreamSeverity",
                                                         "LogSystemSeverity",
                                                         "NetworkLogSeverity",
                                                         "MultiLinkLogSeverity",
                                                         "PIDFile",
                                                         "User",
                                                         "Group",
                                                         "TimeoutMillisecs",
                                                         "HardTerminationTimeout",
                                                         "NeedsSuper",
                                                         "AdminEmail"};

// Entries must stand in the order of the VD_SERVER_ constants, because the constant is the index.
// With too few entries the array would end in null pointers, which write_record would hand to a
// %s.
const char *const server_names[VD_SERVER_FIELD_COUNT] = {
    "ID",         "Enabled",          "Desc",       "MemberOf",
    "Domain",     "DomainAlias",      "ServerIP",   "ClientIP",
    "Security",   "Compression",      "VDRootDir",  "User",
    "Group",      "TimeoutMillisecs", "AdminEmail", "FileWriteRoot",
    "MaxClients", "ReplicationTarget"};

// Overwriting a filled slot would lose the rope in it, hence the assertion. The create functions
// meet it by zeroing the record before any text is set.
void set(zr_rope_t **slot, const char *text) {
    ZR_ASSERT(*slot == nullptr, "Rope must be NULL");
    *slot = zr_rope_create(text);
}

// A password's or a key's bytes go before the rope does.
void wipe_rope(zr_rope_t *rope) {
    // Null and empty ropes are skipped, so there is nothing to overwrite and no text pointer is
    // asked for.
    if (rope != nullptr && zr_rope_length(rope) != 0)
        OPENSSL_cleanse(zr_rope_text(rope), zr_rope_length(rope));
}

} // namespace

// An out-of-range field gives an empty string, so the result can be printed without a null test.
const char *vd_config_master_field_name(uint32_t field) {
    return field < VD_MASTER_FIELD_COUNT ? master_names[field] : "";
}

const char *vd_config_server_field_name(uint32_t field) {
    return field < VD_SERVER_FIELD_COUNT ? server_names[field] : "";
}

// An unset field reads as an empty string. The field must be below VD_SERVER_FIELD_COUNT, and the
// returned text belongs to the record's rope, so it must not be used after the record is
// destroyed.
const char *vd_config_server_text(const vd_config_virtual_server_t *server, uint32_t field) {
    return server->text[field] != nullptr ? zr_rope_text(server->text[field]) : "";
}

// Follows the same rules as vd_config_server_text, with VD_MASTER_FIELD_COUNT as the bound.
const char *vd_config_master_text(const vd_config_t *config, uint32_t field) {
    return config->text[field] != nullptr ? zr_rope_text(config->text[field]) : "";
}

// Sets parsed values only; the text slots stay null until the caller fills them, and the caller
// owns the record.
vd_config_virtual_server_t *vd_config_virtual_server_create() {
    auto *s =
        static_cast<vd_config_virtual_server_t *>(zr_mem_alloc(sizeof(vd_config_virtual_server_t)));
    // Zeroing makes the text slots, the security array, the replication targets and the next link
    // null, which set() and the destroy functions rely on.
    std::memset(static_cast<void *>(s), 0, sizeof *s);
    s->enabled = 1;
    s->compression = 0;
    s->timeout_ms = 30000;
    // The parsed counterpart of the text "Unlimited" that vd_config_create_default gives the
    // defaults record.
    s->max_clients = VD_CONFIG_NONE;
    s->mutex = zr_mutex_create("virtual server access", 0, ZR_MUTEX_RANK_DEFAULT);
    return s;
}

// Accepts null. It frees this one record and does not follow next, so whoever walks a list has to
// read the link beforehand.
void vd_config_virtual_server_destroy(vd_config_virtual_server_t *s) {
    if (s == nullptr)
        return;
    // A record still counted by a connection must not be freed, since that connection could go on
    // using it.
    ZR_ASSERT(s->connections == 0, "Connection count not zero.");
    // These two texts can carry credentials, so they are overwritten while their ropes still
    // exist; the loop further down then frees them with the others.
    if (s->text[VD_SERVER_SECURITY] != nullptr)
        wipe_rope(s->text[VD_SERVER_SECURITY]);
    if (s->text[VD_SERVER_REPLICATION_TARGET] != nullptr)
        wipe_rope(s->text[VD_SERVER_REPLICATION_TARGET]);
    vd_config_replication_targets_destroy(s->replication_targets);
    // Taken by reference, so the null is stored in the record's own slot and not in a copy.
    for (zr_rope_t *&t : s->text) {
        if (t != nullptr)
            zr_rope_destroy(t);
        t = nullptr;
    }
    vd_config_security_destroy(s->security);
    zr_mutex_destroy(s->mutex);
    zr_mem_free(s);
}

// Produces the master settings, a defaults record and a single virtual server without an ID. That
// missing ID, together with the Security text kept beside its parsed form, is how vd_config_write
// recognises this configuration as a template.
vd_config_t *vd_config_create_default() {
    auto *c = static_cast<vd_config_t *>(zr_mem_alloc(sizeof(vd_config_t)));
    std::memset(static_cast<void *>(c), 0, sizeof *c);
    static const struct {
        uint32_t field;
        const char *text;
    } master[] = {{VD_MASTER_ARGUMENTS, "Password/I"},
                  {VD_MASTER_LISTEN_IP, "*"},
                  {VD_MASTER_MULTILINK_CONFIG, "None"},
                  {VD_MASTER_MULTILINK_INTERFACE, "None"},
                  {VD_MASTER_MULTILINK_PORT, "1063"},
                  {VD_MASTER_SERVER_IP, "*"},
                  {VD_MASTER_CLIENT_IP, "*"},
                  {VD_MASTER_PORT, "1062"},
                  {VD_MASTER_PORT_RETRY_TIMEOUT_SECS, "0"},
                  {VD_MASTER_MAX_CLIENTS, "16"},
                  {VD_MASTER_MEMORY_LIMIT, "None"},
                  {VD_MASTER_HUGE_PAGE_MEMORY_LIMIT, "0"},
                  {VD_MASTER_SERVER_DIR, "$D"},
                  {VD_MASTER_LOG_FILE, "$D.vollerand_master.log"},
                  {VD_MASTER_LOG_FILE_SEVERITY, "Information"},
                  {VD_MASTER_LOG_STREAM_SEVERITY, "Information"},
                  {VD_MASTER_LOG_SYSTEM_SEVERITY, "Information"},
                  {VD_MASTER_NETWORK_LOG_SEVERITY, "Information"},
                  {VD_MASTER_MULTILINK_LOG_SEVERITY, "Information"},
                  {VD_MASTER_PID_FILE, "$D.vollerand.pid"},
                  {VD_MASTER_USER, "$A"},
                  {VD_MASTER_GROUP, "$B"},
                  {VD_MASTER_TIMEOUT_MILLISECS, "30000"},
                  {VD_MASTER_HARD_TERMINATION_TIMEOUT, "30"},
                  {VD_MASTER_NEEDS_SUPER, "No"},
                  {VD_MASTER_ADMIN_EMAIL, "$A@$C"}};
    // Each row names its own slot, so the table's order is free, but a field listed twice would
    // trip the assertion in set().
    for (const auto &m : master)
        set(&c->text[m.field], m.text);
    // These numbers repeat the texts above, "1063", "1062", "16", "30000" and "30", and nothing
    // here parses one from the other: a change to a text needs the same change here. The argument
    // count of 1 goes with the single Arguments text, which $1 in the Security setting refers to.
    c->argument_count = 1;
    c->multilink_port = 1063;
    c->port = 1062;
    c->max_clients = 16;
    c->log_file_severity = c->log_stream_severity = c->log_system_severity =
        c->network_log_severity = c->multilink_log_severity = ZR_LOG_INFORMATION;
    c->timeout_ms = 30000;
    c->hard_termination_timeout = 30;

    vd_config_virtual_server_t *d = vd_config_virtual_server_create();
    static const struct {
        uint32_t field;
        const char *text;
    } defaults[] = {{VD_SERVER_ENABLED, "Yes"},      {VD_SERVER_SERVER_IP, "*"},
                    {VD_SERVER_CLIENT_IP, "*"},      {VD_SERVER_TIMEOUT_MILLISECS, "30000"},
                    {VD_SERVER_DOMAIN, "None"},      {VD_SERVER_DOMAIN_ALIAS, "None"},
                    {VD_SERVER_COMPRESSION, "None"}, {VD_SERVER_MAX_CLIENTS, "Unlimited"}};
    // The Enabled, TimeoutMillisecs, Compression and MaxClients texts restate what
    // vd_config_virtual_server_create has already put in the parsed fields: 1, 30000, 0 and
    // VD_CONFIG_NONE.
    for (const auto &f : defaults)
        set(&d->text[f.field], f.text);
    c->defaults = d;

    vd_config_virtual_server_t *s = vd_config_virtual_server_create();
    static const struct {
        uint32_t field;
        const char *text;
    } server[] = {{VD_SERVER_DESC, "The $V Server for $A ($D) on $C"},
                  {VD_SERVER_SECURITY, "SHA-AES:$1"},
                  {VD_SERVER_USER, "$A"},
                  {VD_SERVER_GROUP, "$B"},
                  {VD_SERVER_ADMIN_EMAIL, "$A@$C"}};
    for (const auto &f : server)
        set(&s->text[f.field], f.text);
    // The array must exist before parsing because the parser fills it. The literal passed below
    // repeats the Security row of the table, so both have to change together.
    s->security = zr_array_create(sizeof(vd_auth_method_t));
    zr_errstack_t *e = vd_config_parse_security("SHA-AES:$1", s->security);
    ZR_ASSERT(e == nullptr, "The built-in Security text does not parse.");
    // The record's next link is null from the zeroing, so the list ends after this one server.
    c->servers = s;
    return c;
}

// Accepts null, and copes with a partly filled configuration because unset texts and absent
// multilink arrays are skipped.
void vd_config_destroy(vd_config_t *c) {
    if (c == nullptr)
        return;
    for (zr_rope_t *&t : c->text) {
        if (t != nullptr)
            zr_rope_destroy(t);
        t = nullptr;
    }
    // The entries are cleared while the array still exists, since destroying it first would leave
    // nothing to reach them through.
    if (c->multilink_config != nullptr) {
        zr_sml_config_clear(c->multilink_config);
        zr_array_destroy(c->multilink_config);
    }
    if (c->multilink_interface != nullptr) {
        zr_sml_config_clear(c->multilink_interface);
        zr_array_destroy(c->multilink_interface);
    }
    vd_config_virtual_server_destroy(c->defaults);
    for (vd_config_virtual_server_t *s = c->servers; s != nullptr;) {
        // Read before the destroy call, which frees the record holding the link.
        vd_config_virtual_server_t *next = s->next;
        vd_config_virtual_server_destroy(s);
        s = next;
    }
    zr_mem_free(c);
}

// Returns a new rope that the caller must destroy, or null after adding one to the error count. A
// path beginning with a slash is copied unchanged; other paths are resolved against the current
// directory. The path itself must not be null.
zr_rope_t *vd_config_absolute_path(zr_o_stream_t *stream, uint32_t *errors, const char *path) {
    if (path[0] == '/')
        return zr_rope_create(path);
    zr_rope_t *here = zr_rope_create(nullptr);
    if (!zr_pathname_current_directory(here)) {
        zr_rope_destroy(here);
        (*errors)++;
        static const char *const lines[] = {
            "S: Error obtaining the current directory specification.\n",
            "   Note: This error most frequently arises when one or\n",
            "   more directories between the root directory and the\n",
            "   current directory have file protections that do not\n",
            "   allow the current process to see down the directory\n",
            "   tree to the current directory.  Make sure all of\n",
            "   these have read and execute permissions enabled.\n"};
        // A null stream only silences the message; the error has been counted already.
        if (stream != nullptr)
            for (const char *line : lines)
                zr_o_stream_write_text(stream, line);
        return nullptr;
    }
    zr_rope_append(here, path);
    return here;
}

namespace {

// "$" doubled, so that the loader's macro expansion gives the text back.
std::string escaped(const char *text) {
    std::string out;
    // Copies every character and adds a second $ after each one found: "$A@$C" becomes "$$A@$$C".
    for (const char *p = text; *p != 0; p++) {
        out += *p;
        if (*p == '$')
            out += '$';
    }
    return out;
}

// A Security text from its entries: keys in hexadecimal, TLS with its files.
std::string security_text(const zr_array_t *entries) {
    std::string out;
    // A null array is treated like an empty one and gives an empty text.
    for (uint32_t i = 0; entries != nullptr && i < zr_array_count(entries); i++) {
        auto *e = static_cast<const vd_auth_method_t *>(zr_array_get(entries, i));
        // The comma goes in front of every entry but the first, so the text neither starts nor
        // ends with one.
        if (!out.empty())
            out += ",";
        out += vd_security_method_name(e->method);
        // An entry that matches neither branch, such as a method without a stored key, is written
        // as its bare method name. Only the TLS text needs escaping, because hexadecimal digits
        // contain no $.
        if (e->method == VD_SECURITY_METHOD_TLS_SHA256_AES256 && e->credential_text != nullptr) {
            out += ":" + escaped(zr_rope_text(e->credential_text));
        } else if (e->method >= VD_SECURITY_METHOD_SHA_DES &&
                   e->method <= VD_SECURITY_METHOD_SHA256_NONE && e->text != nullptr &&
                   zr_rope_length(e->text) != 0) {
            zr_rope_t *hex = zr_rope_create(nullptr);
            misc_bintohex_rope(zr_rope_text(e->text), zr_rope_length(e->text), hex);
            // The prefix depends on the order of the method constants: within the range tested
            // above, those from VD_SECURITY_METHOD_SHA256_AES256 up get "SHA256-" and lower ones
            // "SHA-". A key of the two bytes 01 23 under a lower method gives the method name
            // followed by ":SHA-0123".
            out += std::string(":") +
                   (e->method >= VD_SECURITY_METHOD_SHA256_AES256 ? "SHA256-" : "SHA-") +
                   zr_rope_text(hex);
            wipe_rope(hex);
            zr_rope_destroy(hex);
        }
    }
    return out;
}

// Prints one "name value" line per field that has something to show. A template keeps its $ macros
// and gets placeholders for the ID, the root directory and the file write root when these are
// unset; an ordinary record has its values escaped and its unset fields left out.
void write_record(zr_rope_t *out, const vd_config_virtual_server_t *s, bool template_record) {
    for (uint32_t f = 0; f < VD_SERVER_FIELD_COUNT; f++) {
        std::string value;
        // When the Security text is absent, the line is rebuilt from the parsed entries. This test
        // comes first because the general branch handles only fields that have a text.
        if (f == VD_SERVER_SECURITY && s->text[f] == nullptr && s->security != nullptr)
            value = security_text(s->security);
        else if (s->text[f] != nullptr)
            value = template_record ? zr_rope_text(s->text[f]) : escaped(zr_rope_text(s->text[f]));
        else if (template_record && f == VD_SERVER_ID)
            value = "<the ID clients name this virtual server by>";
        else if (template_record && f == VD_SERVER_VD_ROOT_DIR)
            value = "<absolute path of the pool's root directory, ending in />";
        else if (template_record && f == VD_SERVER_FILE_WRITE_ROOT)
            value = "<absolute path of the directory files are written under, ending in />";
        else
            continue;
        zr_rope_append_printf(out, "%s %s\n", server_names[f], value.c_str());
    }
}

} // namespace

// Appends to out without clearing it, in a fixed order: header, master settings, defaults, then
// the virtual servers.
void vd_config_write(const vd_config_t *c, zr_rope_t *out) {
    // The built-in configuration keeps its macros: it is written as a template to be edited.
    bool template_config = c->servers != nullptr && c->servers->security != nullptr &&
                           c->servers->text[VD_SERVER_SECURITY] != nullptr &&
                           c->servers->text[VD_SERVER_ID] == nullptr;
    zr_rope_append(out, "# The Vollerand server configuration: the master server, the default "
                        "settings of the\n# virtual servers and the virtual servers clients "
                        "connect to. Values may use $ macros:\n# $A the user, $B its group, $C "
                        "this host, $D the user's home directory, $V the\n# product name, $1 to "
                        "$9 the arguments. A file that holds passwords or keys must be\n# "
                        "readable by its owner only (chmod 600).\n");
    zr_rope_append(out,
                   "=====(BeginVollerandServerConfigV1)=====\n-----(BeginMasterServer)-----\n");
    // Unset fields are skipped. Template values go out raw so that $A or $D is still expanded on
    // loading; loaded values are escaped so that a literal $ survives being read again.
    for (uint32_t f = 0; f < VD_MASTER_FIELD_COUNT; f++)
        if (c->text[f] != nullptr)
            zr_rope_append_printf(out, "%s %s\n", master_names[f],
                                  template_config ? zr_rope_text(c->text[f])
                                                  : escaped(zr_rope_text(c->text[f])).c_str());
    zr_rope_append(out, "-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\n");
    // False even for a template: the built-in default texts contain no $, so escaping leaves them
    // unchanged.
    if (c->defaults != nullptr)
        write_record(out, c->defaults, false);
    zr_rope_append(out, "-----(EndDefaultSettings)-----\n");
    // The list holds the last record of the file first: written back in the file's order.
    std::vector<const vd_config_virtual_server_t *> servers;
    // Inserting at the front reverses the list: a file with servers A, B, C is held as C, B, A,
    // and the vector grows from C to B, C to A, B, C.
    for (const vd_config_virtual_server_t *s = c->servers; s != nullptr; s = s->next)
        servers.insert(servers.begin(), s);
    for (const vd_config_virtual_server_t *s : servers) {
        zr_rope_append(out, "-----(BeginVirtualServer)-----\n");
        write_record(out, s, template_config);
        zr_rope_append(out, "-----(EndVirtualServer)-----\n");
    }
    zr_rope_append(out, "=====(EndVollerandServerConfigV1)=====\n");
}
