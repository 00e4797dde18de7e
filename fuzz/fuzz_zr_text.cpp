// The utility library's text decoders on outside input: version texts, command lines and
// network node texts, and "name value" records with their field parsers. The first byte picks
// the decoder and its options; no input may reach an assertion.
#include "utility/core/zr_arg.h"
#include "utility/core/zr_comline.h"
#include "utility/core/zr_i_stream.h"
#include "utility/core/zr_name_value.h"
#include "utility/core/zr_o_stream.h"
#include "utility/core/zr_parse.h"
#include "utility/core/zr_version.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Takes ownership of a parser's error and frees it; a null error means success. The outcome is
// discarded because a refused input is as good a result here as an accepted one.
void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

// Gives the name-value reader the id of a field name. The id is also the case label and the slot
// index in records(): "limit" gives 2, so its value is parsed as a number or unlimited and kept in
// slots[2]. The order of the names must match those cases.
int32_t field_id(const char *name) {
    static const char *const names[] = {"size", "name", "limit", "address", "flag"};
    for (int32_t i = 0; i < 5; ++i)
        if (strcmp(name, names[i]) == 0)
            return i;
    return -1;
}

// Output arguments for the network node parsers. The constructor makes each rope valid and the
// destructor releases it, however many of them a parser filled.
struct node_parts {
    zr_rope_t id, method, domain, credential, path;
    uint16_t port = 0;
    uint32_t empty = 0;
    node_parts() {
        for (zr_rope_t *r : {&id, &method, &domain, &credential, &path})
            zr_rope_initialise(r, "");
    }
    ~node_parts() {
        for (zr_rope_t *r : {&id, &method, &domain, &credential, &path})
            zr_rope_finalise(r);
    }
};

void versions(const std::string &text) {
    uint32_t a = 0;
    if (zr_version_parse(text.c_str(), &a) != nullptr)
        return;
    char formatted[ZR_VERSION_TEXT_SIZE];
    // The top bit is cleared before formatting, so 0x80000003 is written as 3 would be, while the
    // comparisons below still get the full value.
    zr_version_format(a & 0x7FFFFFFFu, formatted);
    uint32_t b = 0;
    if (zr_version_parse(formatted, &b) == nullptr) {
        zr_version_at_least(a, b);
        zr_version_matches(a, b);
    }
}

void command_line(const std::string &text, uint8_t options) {
    zr_comline_t *parser = zr_comline_create();
    // Options 5 passes 1 here and (5 >> 1) % 4 = 2 to the argument check. A returned report
    // belongs to this function and means the arguments are not checked.
    zr_rope_t *report = cl_par(parser, text.c_str(), nullptr, nullptr, options & 1);
    if (report != nullptr) {
        zr_rope_destroy(report);
    } else {
        zr_rope_t out;
        zr_rope_initialise(&out, "");
        zr_o_stream_t *stream = zr_o_stream_create();
        zr_o_stream_attach_rope(stream, &out);
        zr_arg_counts_t counts;
        zr_arg_counts_clear(&counts);
        node_parts p;
        zr_arg_check_network_argument(stream, parser, &counts, &p.id, &p.method, &p.domain, &p.port,
                                      &p.credential, &p.path, &p.empty, (options >> 1) % 4, 'N');
        // The stream is attached to out, so it goes before the rope does.
        zr_o_stream_destroy(stream);
        zr_rope_finalise(&out);
    }
    zr_comline_destroy(parser);
}

void node(const std::string &text, uint8_t options) {
    zr_rope_t out;
    zr_rope_initialise(&out, "");
    zr_o_stream_t *stream = zr_o_stream_create();
    zr_o_stream_attach_rope(stream, &out);
    zr_arg_counts_t counts;
    zr_arg_counts_clear(&counts);
    node_parts p;
    // The mode comes from the low two bits here, not from bits 1 and 2 as in command_line().
    zr_arg_parse_node(stream, &counts, "First argument", &p.id, &p.method, &p.domain, &p.port,
                      &p.credential, &p.path, &p.empty, options % 4, 'N', text.c_str());
    zr_o_stream_destroy(stream);
    zr_rope_finalise(&out);
}

void records(const uint8_t *data, size_t size, uint8_t options) {
    zr_rope_t text;
    zr_rope_initialise_bytes(&text, data, static_cast<uint32_t>(size));
    zr_i_stream_t *stream = zr_i_stream_create();
    zr_i_stream_attach_rope(stream, &text);
    zr_name_value_t *reader = zr_name_value_create(stream, field_id, 8);
    if (options & 1)
        zr_name_value_set_separator(reader, '=');
    zr_rope_t name, value;
    zr_rope_initialise(&name, "");
    zr_rope_initialise(&value, "");
    // Slots outlive a single record, so a repeated field reaches its parser with the slot left by
    // the earlier one.
    zr_rope_t *slots[5] = {};
    for (int guard = 0; guard < 10000 && !zr_i_stream_at_end(stream); ++guard) {
        zr_parse_skip_blanks(stream);
        int32_t id = -1;
        zr_errstack_t *error = zr_name_value_next(reader, &name, &value, &id);
        if (error == nullptr && id >= 0) {
            uint32_t number = 0;
            switch (id) {
            case 0:
                error = zr_parse_field_number(stream, 1, &slots[0], &number, &value);
                break;
            case 1:
                error = zr_parse_field_once(stream, 0, &slots[1], &value);
                break;
            case 2:
                error = zr_parse_field_number_or_unlimited(stream, 0, &slots[2], &number, &value);
                break;
            case 3:
                error = zr_parse_field_net_address(stream, 1, &slots[3], &value);
                drop(error);
                error = nullptr;
                // The slot is emptied between the two address parsers, so the second does not find
                // the result of the first and take the field for a repeated one.
                zr_rope_destroy(slots[3]);
                slots[3] = nullptr;
                error = zr_parse_field_ip_address(stream, 0, &slots[3], &value);
                break;
            default:
                error = zr_parse_field_yes_no(stream, 1, &slots[4], &number, &value);
                break;
            }
        }
        drop(error);
        // Numbers and keywords straight from the stream, as the record readers take them.
        uint32_t number = 0;
        if (options & 2)
            drop(zr_parse_decimal(stream, options >> 4, 0, &number));
        if (options & 4)
            drop(zr_parse_hexadecimal(stream, options >> 4,
                                      (options & 8) ? ZR_HEX_MIXED : ZR_HEX_UPPER, 1, &number));
        drop(zr_parse_skip_and_expect(stream, "end", 0));
        // Steps forward once per round, so that input which none of the parsers consumes cannot
        // hold the loop in one place.
        if (!zr_i_stream_at_end(stream))
            zr_i_stream_advance(stream);
    }
    for (zr_rope_t *slot : slots)
        if (slot != nullptr)
            zr_rope_destroy(slot);
    zr_rope_finalise(&name);
    zr_rope_finalise(&value);
    zr_name_value_destroy(reader);
    zr_i_stream_destroy(stream);
    zr_rope_finalise(&text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 65536)
        return 0;
    // The low two bits pick the decoder and the other six are its options: 0x0E picks node() with
    // options 3.
    const uint8_t options = data[0] >> 2;
    // The text decoders take C texts: they end at the first NUL.
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.c_str();
    switch (data[0] & 3) {
    case 0:
        versions(text);
        break;
    case 1:
        command_line(text, options);
        break;
    case 2:
        node(text, options);
        break;
    default:
        // This decoder takes a length, so it gets the raw bytes, NULs included, and not the
        // shortened text.
        records(data + 1, size - 1, options);
        break;
    }
    return 0;
}
