// The command-line parser: the non-printable check, the argument scan with quotes, signs and
// names, and the report with carets under the problems.
#include "utility/core/zr_comline.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstring>
#include <string>

namespace {

bool is_name(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

void reset(zr_comline_t *parser) {
    for (uint32_t i = 0; i < ZR_COMLINE_SLOTS; ++i) {
        parser->states[i] = ZR_COMLINE_NOT_GIVEN;
        zr_rope_clear(&parser->values[i]);
    }
}

// The end of the argument that starts at i (after its opening quote when quoted), and whether
// the closing quote was found.
size_t argument_end(const char *text, size_t i, bool quoted, bool *closed) {
    const char stop = quoted ? '"' : ' ';
    while (text[i] != '\0' && text[i] != stop)
        ++i;
    *closed = !quoted || text[i] == '"';
    return i;
}

// A node text [ID][/method][:credential]@domain may stand in any argument: the credential's
// characters are replaced in the report's copy, so that the report can be logged. The length
// stays, and so do the caret positions.
void mask_credentials(const char *text, char *copy) {
    size_t i = 0;
    for (;;) {
        while (text[i] == ' ')
            ++i;
        if (text[i] == '\0')
            return;
        bool quoted = text[i] == '"';
        size_t start = quoted ? i + 1 : i;
        bool closed;
        size_t end = argument_end(text, start, quoted, &closed);
        const char *at = static_cast<const char *>(memchr(text + start, '@', end - start));
        if (at != nullptr) {
            size_t at_index = static_cast<size_t>(at - text);
            const char *colon =
                static_cast<const char *>(memchr(text + start, ':', at_index - start));
            if (colon != nullptr)
                for (size_t k = static_cast<size_t>(colon - text) + 1; k < at_index; ++k)
                    copy[k] = '*';
        }
        i = closed && quoted ? end + 1 : end;
    }
}

} // namespace

void zr_comline_check(const zr_comline_t *parser) {
    if (parser == nullptr) {
        ZR_ASSERT_FAIL("p_cl==NULL!");
        return;
    }
    ZR_ASSERT(parser->head_guard == ZR_COMLINE_HEAD, "Magic1 failed!");
    ZR_ASSERT(parser->tail_guard == ZR_COMLINE_TAIL, "Magic2 failed!");
}

zr_comline_t *zr_comline_create() {
    auto *parser = static_cast<zr_comline_t *>(zr_mem_alloc(sizeof(zr_comline_t)));
    parser->head_guard = ZR_COMLINE_HEAD;
    memset(parser->states, ZR_COMLINE_NOT_GIVEN, sizeof parser->states);
    parser->report1 = nullptr;
    parser->report2 = nullptr;
    for (zr_rope_t &value : parser->values)
        zr_rope_initialise(&value, "");
    parser->tail_guard = ZR_COMLINE_TAIL;
    return parser;
}

void zr_comline_destroy(zr_comline_t *parser) {
    zr_comline_check(parser);
    for (zr_rope_t &value : parser->values)
        zr_rope_finalise(&value);
    parser->head_guard = 0;
    parser->tail_guard = 0;
    zr_mem_free(parser);
}

uint32_t cl_cti(char name) {
    if (name >= '0' && name <= '9')
        return static_cast<uint32_t>(name - '0');
    if (name >= 'A' && name <= 'Z')
        return static_cast<uint32_t>(name - 'A') + 10;
    ZR_ASSERT_FAIL("comline.cl_cti: Bad parameter name argument!");
    return 0;
}

char cl_g_b(const zr_comline_t *parser, char name) {
    zr_comline_check(parser);
    char state = parser->states[cl_cti(name)];
    if (state != ZR_COMLINE_NOT_GIVEN && state != ZR_COMLINE_ON && state != ZR_COMLINE_OFF)
        ZR_ASSERT_FAIL("cl_g_b: About to return bad value.");
    return state;
}

const char *zr_comline_value(const zr_comline_t *parser, char name) {
    zr_comline_check(parser);
    return zr_rope_text(&parser->values[cl_cti(name)]);
}

void errmess(uint32_t position, zr_rope_t *report, const char *message) {
    if (position == 0) {
        ZR_ASSERT_FAIL("errmess: Position argument is zero.");
        position = 1;
    }
    // The caret's line in one append: a space at a time, each a new copy of the report, a long
    // line with many faults took time in the square of the report's length.
    std::string caret(position - 1, ' ');
    caret += "^\n";
    zr_rope_append_bytes(report, caret.data(), static_cast<uint32_t>(caret.size()));
    zr_rope_append(report, message);
    zr_rope_append_char(report, '\n');
}

zr_rope_t *cl_par(zr_comline_t *parser, const char *text, zr_o_stream_t *report1,
                  zr_o_stream_t *report2, int os_flag) {
    zr_comline_check(parser);
    reset(parser);
    parser->report1 = report1;
    parser->report2 = report2;

    const size_t length = strlen(text);
    zr_rope_t *report = zr_rope_create(text);
    char *copy = zr_rope_text(report);
    char *marks = static_cast<char *>(zr_mem_alloc(static_cast<uint32_t>(length + 1)));
    uint32_t replaced = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        marks[i] = ' ';
        if (c < 32 || c == 127) {
            copy[i] = '?';
            marks[i] = '^';
            ++replaced;
        }
    }
    marks[length] = '\0';
    mask_credentials(text, copy);
    zr_rope_append_char(report, '\n');
    if (replaced != 0) {
        zr_rope_append(report, marks);
        zr_rope_append(report, "\nNon-printable character");
        if (replaced > 1)
            zr_rope_append_char(report, 's');
        zr_rope_append(report, " in command line.\n");
        zr_mem_free(marks);
        reset(parser);
        return report;
    }
    zr_mem_free(marks);

    bool problem = false;
    auto report_at = [&](size_t index, const char *message) {
        errmess(static_cast<uint32_t>(index + 1), report, message);
        problem = true;
    };
    uint32_t unnamed = 0;
    size_t i = 0;
    for (;;) {
        while (text[i] == ' ')
            ++i;
        if (text[i] == '\0')
            break;
        const size_t opening = i;
        const bool quoted = text[i] == '"';
        const size_t start = quoted ? i + 1 : i;
        bool closed;
        const size_t end = argument_end(text, start, quoted, &closed);
        const char sign = start < end ? text[start] : '\0';

        bool take = true;
        uint32_t slot = 0;
        size_t value_start = start;
        if (sign == '+' || sign == '-' || sign == '=') {
            const size_t name_at = start + 1;
            const char name = name_at < end ? upper(text[name_at]) : '\0';
            value_start = name_at < end ? name_at + 1 : end;
            if (name == '-') {
                take = false; // as in "--": passes without effect
            } else if (!is_name(name)) {
                report_at(name_at, "Argument name character expected.");
                take = false;
            } else if (os_flag != 0 && name >= '0' && name <= '9') {
                if (name == '9') {
                    report_at(name_at,
                              "Arguments -9 and +9 can't be specified on the OS command line.");
                    take = false;
                } else {
                    slot = cl_cti(name) + 1;
                }
            } else {
                slot = cl_cti(name);
            }
        } else {
            if (unnamed == ZR_COMLINE_MAX_UNNAMED) {
                report_at(opening, "Too many unnamed arguments (max is 10).");
                reset(parser);
                return report;
            }
            slot = unnamed++;
        }

        if (!closed) {
            report_at(length, "Missing closing double quote.");
            break;
        }
        if (take) {
            if (sign == '+')
                parser->states[slot] = ZR_COMLINE_ON;
            else if (sign == '-')
                parser->states[slot] = ZR_COMLINE_OFF;
            if (end > value_start)
                zr_rope_set_bytes(&parser->values[slot], text + value_start,
                                  static_cast<uint32_t>(end - value_start));
        }
        i = quoted ? end + 1 : end;
        if (text[i] == '\0')
            break;
        if (text[i] != ' ')
            report_at(i, "Arguments must be separated by one or more spaces.");
    }
    if (!problem) {
        zr_rope_destroy(report);
        return nullptr;
    }
    reset(parser);
    return report;
}
