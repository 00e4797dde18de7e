// The settings text form, the predefined sets and the report of changed settings.
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_i_stream.h"
#include "utility/core/zr_name_value.h"
#include "utility/core/zr_parse.h"
#include "utility/core/zr_string.h"

#include <cinttypes>
#include <cstring>
#include <string>

namespace {

// Converts settings records to and from a text of name and value lines between a begin and an end
// line. text_reader turns the lines into an array of id and value pairs; vd_settings_parse_text
// applies them to a reset record and only then verifies the whole, since settings depend on each
// other and may come in any order. vd_settings_save_text goes the other way, a predefined set is a
// header plus changes to a record, and the change report compares two records id by id. Parse and
// load errors leave through invalid, so callers see one code.
constexpr const char *BEGIN = "=====(BeginVollerandSettingsV2)=====";
constexpr const char *END = "=====(EndVollerandSettingsV2)=====";
constexpr const char *RULE =
    "##############################################################################";

// Replaces whatever code the error carries, such as ZR_ERRSTACK_NO_CODE from the reader or the
// code of a failed file_load. Null means success and passes through.
zr_errstack_t *invalid(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_set_code(error, VD_SETTINGS_INVALID);
    return error;
}

// A text and its reader, from the begin line to the end line; the reader stays for the lines.
struct text_reader {
    zr_i_stream_t *stream = zr_i_stream_create();
    zr_name_value_t *lines = nullptr;
    explicit text_reader(const char *text) {
        is_att(stream, const_cast<char *>(text), is_fnb, static_cast<uint32_t>(strlen(text)), 0);
        lines = zr_name_value_create(stream, vd_settings_id_from_name, VD_SETTINGS_COUNT);
    }
    // The line reader was created on top of the stream, so it is destroyed first.
    ~text_reader() {
        zr_name_value_destroy(lines);
        zr_i_stream_destroy(stream);
    }
    // The struct owns two raw pointers; a copy would destroy both a second time.
    text_reader(const text_reader &) = delete;
    text_reader &operator=(const text_reader &) = delete;

    // Steps from the begin line to the end of the text; pairs in the order of their lines.
    zr_errstack_t *read(zr_array_t *pairs, const char *eof_format) {
        zr_parse_skip_blanks(stream);
        if (zr_errstack_t *error = zr_parse_expect(stream, BEGIN, 1))
            return error;
        zr_rope_t *name = zr_rope_create(nullptr);
        zr_rope_t *value = zr_rope_create(nullptr);
        zr_errstack_t *error = nullptr;
        while (error == nullptr) {
            int next = zr_parse_skip_blanks(stream);
            // A leading '=' is taken for the end line, so no setting name may start with it.
            // Running out of text also ends the loop and leaves the complaint to the
            // zr_parse_expect for END below.
            if (zr_i_stream_at_end(stream) || next == '=')
                break;
            error = line(name, value, pairs);
        }
        zr_rope_destroy(name);
        zr_rope_destroy(value);
        if (error != nullptr)
            return error;
        if ((error = zr_parse_expect(stream, END, 0)) != nullptr)
            return error;
        zr_parse_skip_blanks(stream);
        if (!zr_i_stream_at_end(stream))
            return zr_errstack_create(ZR_ERRSTACK_NO_CODE, eof_format, zr_i_stream_line(stream));
        return nullptr;
    }

    // Reads one name and value and appends at most one pair. The ropes are handed in again for
    // each line, so the pair keeps just the id and the number. A failure returns at once and
    // leaves the pairs of earlier lines in the array.
    zr_errstack_t *line(zr_rope_t *name, zr_rope_t *value, zr_array_t *pairs) {
        int32_t id = -1;
        if (zr_errstack_t *error = zr_name_value_next(lines, name, value, &id))
            return error;
        uint32_t at = zr_i_stream_line(stream);
        // This id serves only to catch an unknown name; the pair takes its id from
        // vd_settings_parse_value.
        if (id < 0)
            return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Unknown setting \"%s\" on line %u.",
                                      zr_rope_text(name), at);
        vd_setting_pair_t pair{};
        bool ignored = false;
        zr_errstack_t *error = vd_settings_parse_value(zr_rope_text(name), zr_rope_text(value),
                                                       &pair.id, &pair.value, &ignored);
        if (error != nullptr) {
            zr_errstack_add(error, "Error at line %u.", at);
            return error;
        }
        // A setting marked as ignored is accepted but leaves no pair, so it never reaches the
        // record.
        if (!ignored)
            zr_array_append(pairs, &pair);
        return nullptr;
    }
};

// Gives a value as the change report shows it. Deprecated rows and rows of the form VD_FORM_FIXED,
// which vd_settings_save_text leaves out, show the plain number, and so does a value for which
// vd_settings_format_value returns no text.
std::string printed(uint32_t id, int64_t value) {
    const vd_setting_row_t &row = vd_settings_table[id];
    if (row.deprecated != 0 || row.form == VD_FORM_FIXED)
        return std::to_string(value);
    zr_rope_t *text = vd_settings_format_value(id, value);
    std::string out = text != nullptr ? zr_rope_text(text) : std::to_string(value);
    if (text != nullptr)
        zr_rope_destroy(text);
    return out;
}

struct empty_change {
    uint32_t id;
    int64_t value;
};

// Changes that turn a record into the "empty" set; settings not listed keep their value. Several
// sit at the floor of their rule in vd_settings_verify, such as 1048576 for the header cache. The
// values also depend on each other: with both file counts at 1, the blocks and cycles per run have
// to be 1 as well. The table cache of 1024 passes only with a cluster table block of at most 512
// bytes, because it must hold two blocks.
constexpr empty_change empty_set[] = {
    {VD_SETTING_MAX_CLUSTER_COUNT, 1},
    {VD_SETTING_CLUSTER_ALLOCATE_BATCH_COUNT, 1},
    {VD_SETTING_CLUSTER_HEADER_CACHE_SIZE, 1048576},
    {VD_SETTING_CLUSTER_HEADER_BUFFER_SIZE, 1048576},
    {VD_SETTING_CLUSTER_HEADER_INDEX_BUFFER_SIZE, 512},
    {VD_SETTING_CLUSTER_HEADER_MIN_READ_SIZE, 1},
    {VD_SETTING_CLUSTER_BODY_CACHE_SIZE, 16777216},
    {VD_SETTING_CLUSTER_TABLE_CACHE_SIZE, 1024},
    {VD_SETTING_CLUSTER_QUEUE_SIZE, 16777216},
    {VD_SETTING_RETRIEVE_QUEUE_THREAD_COUNT, 1},
    {VD_SETTING_CLUSTER_QUEUE_THREAD_COUNT, 1},
    {VD_SETTING_CLUSTER_HEADER_FILE_COUNT, 1},
    {VD_SETTING_INDEX_FILE_COUNT, 1},
    {VD_SETTING_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN, 1},
    {VD_SETTING_INDEX_FILE_CYCLES_PER_RUN, 1},
    {VD_SETTING_INDEX_CACHE_MODE, 0},
    {VD_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE, 1024},
    {VD_SETTING_CLUSTER_BODY_QUARANTINE_QUOTA, 0},
};

// The release date appears twice, in the Date line and in the modification log; when it is not
// valid, both places stay blank.
void append_header(zr_rope_t *header, const char *set, const char *summary) {
    char date[40] = "";
    zr_datetime_t released = vd_param_current()->release_date;
    if (zr_datetime_is_valid(released))
        zr_datetime_format_date(released, date);
    const char *lines[] = {
        RULE,
        "#",
        "# Vollerand Settings File",
        "# -----------------------",
        nullptr, // the date
        "# Purpose    : This file contains settings that can be used to tune the",
        "#              behavior of the Vollerand.",
        "# NoWarranty : To the extent permitted by law there is NO WARRANTY.",
        "#",
        "# Summary",
        "# -------",
        "# This settings file can be used to create a Vollerand which is optimized",
        nullptr, // the summary
        "#",
        "# Settings Types",
        "# --------------",
        "# There are three types of vollerand settings:",
        "# - Create time settings: can only be set upon vollerand creation.",
        "# - Restart settings: cannot be changed on a remote vollerand. You must stop",
        "#   the vollerand server accessing the vollerand and change the settings",
        "#   locally before restarting the server.",
        "# - Run time settings: can be changed while a server is running, and take",
        "#   effect immediately.",
        "#",
        "# Modification Log",
        "# ----------------",
    };
    // The null entries are filled in by their index, so adding or removing a line above them means
    // changing the 4 and the 12 here.
    for (uint32_t i = 0; i < sizeof lines / sizeof lines[0]; ++i) {
        if (i == 4)
            zr_rope_append_printf(header, "# Date       : %s\n", date);
        else if (i == 12)
            zr_rope_append_printf(header, "# %s.\n", summary);
        else
            zr_rope_append_printf(header, "%s\n", lines[i]);
    }
    zr_rope_append_printf(header, "# %s Embedded in the Vollerand as the predefined ", date);
    zr_rope_append_printf(header, "\"%s\" settings.\n", set);
    zr_rope_append_printf(header, "#\n%s\n\n", RULE);
}

} // namespace

// Collects the pairs without applying or verifying them. After an error the array may already hold
// the pairs of the lines before it.
zr_errstack_t *vd_settings_parse_text_pairs(const char *text, zr_array_t *pairs) {
    text_reader reader(text);
    return invalid(reader.read(pairs, "Expecting EOF on line %u."));
}

zr_errstack_t *vd_settings_parse_text(const char *text, vd_settings_t *settings,
                                      uint32_t *failed_id, uint32_t *line) {
    vd_settings_reset(settings);
    if (failed_id != nullptr)
        *failed_id = VD_SETTINGS_COUNT;
    if (line != nullptr)
        *line = 0;
    text_reader reader(text);
    zr_array_t *pairs = zr_array_create(sizeof(vd_setting_pair_t));
    zr_errstack_t *error = reader.read(pairs, "Expecting EOF at line %u.");
    if (error == nullptr) {
        vd_settings_apply(settings, pairs);
        uint32_t failed = VD_SETTINGS_COUNT;
        error = vd_settings_verify_all(settings, &failed);
        if (error != nullptr) {
            if (failed_id != nullptr)
                *failed_id = failed;
            // The refused setting need not occur in the text, as a value left alone can clash with
            // one the text did set. The line is then 0 and no line is added to the error.
            uint32_t at = zr_name_value_find(reader.lines, static_cast<int32_t>(failed));
            if (at != 0) {
                if (line != nullptr)
                    *line = at;
                zr_errstack_add(error, "Error at line %u.", at);
            }
        }
    }
    zr_array_destroy(pairs);
    return invalid(error);
}

zr_errstack_t *vd_settings_read_text_file(vd_settings_t *settings, const char *path) {
    zr_rope_t *text = zr_rope_create(nullptr);
    zr_errstack_t *error = file_load(path, FILE_TEXT, text);
    if (error == nullptr)
        error = vd_settings_parse_text(zr_rope_text(text), settings, nullptr, nullptr);
    zr_rope_destroy(text);
    return invalid(error);
}

zr_rope_t *vd_settings_save_text(const vd_settings_t *settings) {
    vd_settings_check(settings);
    zr_rope_t *text = zr_rope_create(BEGIN);
    zr_rope_append(text, "\n");
    for (uint32_t id = 0; id < VD_SETTINGS_COUNT; ++id) {
        const vd_setting_row_t &row = vd_settings_table[id];
        // These rows get no line, so reading the text back leaves them at their reset values.
        if (row.deprecated != 0 || row.form == VD_FORM_FIXED)
            continue;
        zr_rope_t *value = vd_settings_format_value(id, settings->values[id]);
        zr_rope_append_printf(text, "%s %s\n", row.name, zr_rope_text(value));
        zr_rope_destroy(value);
    }
    zr_rope_append(text, END);
    zr_rope_append(text, "\n");
    return text;
}

// Lays the changes of a set over the record as it stands. For "default" there are none, so the
// record has to come in with the wanted values already. An unknown name touches neither the header
// nor the record.
zr_errstack_t *vd_settings_apply_predefined(const char *name, zr_rope_t *header,
                                            vd_settings_t *settings) {
    if (zr_string_equal(name, "default", ZR_CASE_INSENSITIVE)) {
        append_header(header, "default", "for best all round performance");
        return nullptr;
    }
    if (zr_string_equal(name, "empty", ZR_CASE_INSENSITIVE)) {
        append_header(header, "empty", "for the empty vollerand");
        for (const empty_change &change : empty_set)
            vd_settings_set(settings, change.id, change.value);
        return nullptr;
    }
    return zr_errstack_create(VD_SETTINGS_INVALID,
                              "The predefined settings name \"%s\" is not recognized.", name);
}

zr_errstack_t *vd_settings_load_predefined(const char *name, vd_settings_t *settings) {
    zr_rope_t *header = zr_rope_create(nullptr);
    zr_errstack_t *error = vd_settings_apply_predefined(name, header, settings);
    zr_rope_destroy(header);
    return error;
}

const char *vd_settings_predefined_usage() {
    return "   The available predefined settings are:\n"
           "      default                   - balance between speed and reduction for best\n"
           "                                  performance.\n"
           "      empty                     - an empty vollerand that can contain no data,\n"
           "                                  but consumes little memory.\n";
}

// Adds the server template to the list, a name that vd_settings_save_predefined handles itself and
// vd_settings_apply_predefined rejects.
const char *vd_settings_predefined_server_usage() {
    return "   The available predefined settings are:\n"
           "      default                   - balance between speed and reduction for best\n"
           "                                  performance.\n"
           "      empty                     - an empty vollerand that can contain no data,\n"
           "                                  but consumes little memory.\n"
           "   The available predefined server config is:\n"
           "      server                    - default server config template.";
}

uint32_t vd_settings_count_changes(const vd_settings_t *a, const vd_settings_t *b) {
    uint32_t changes = 0;
    for (uint32_t id = 0; id < VD_SETTINGS_COUNT; ++id)
        changes += vd_settings_get(a, id) != vd_settings_get(b, id) ? 1 : 0;
    return changes;
}

// The total is logged first, even when it is zero.
void vd_settings_report_changes(const vd_settings_t *before, const vd_settings_t *after,
                                zr_log_t *log) {
    VD_LOG(log, ZR_LOG_NOTICE, "Changed %u repository settings.",
           vd_settings_count_changes(before, after));
    for (uint32_t id = 0; id < VD_SETTINGS_COUNT; ++id) {
        int64_t old_value = vd_settings_get(before, id), new_value = vd_settings_get(after, id);
        if (old_value != new_value)
            VD_LOG(log, ZR_LOG_NOTICE, "%s has changed from %s to %s.", vd_settings_table[id].name,
                   printed(id, old_value).c_str(), printed(id, new_value).c_str());
    }
}
