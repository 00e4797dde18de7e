// Streams through the BLOB parser with the stream filters on: random bytes and bytes with the
// built-in filters' magics written into them, fed in random pieces with random final flags. No
// input may reach an assertion; a final cycle consumes its whole buffer; and the data blocklets
// with the meta-data records of the meta-data blocklets rebuild the stream byte for byte.
#include "engine/blob/vd_meta_data_array.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_blob_parser.h"
#include "filters/parser/blocklet_parser.h"
#include "filters/stream/vd_filter_package.h"
#include "filters/stream/vd_master_filter.h"
#include "utility/core/zr_assert.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct data_blocklet {
    uint64_t offset;
    uint32_t unfiltered;
    std::vector<uint8_t> bytes;
};

// A small deterministic generator over the input's control bytes.
struct controls {
    const uint8_t *p;
    size_t n, i = 0;
    uint32_t next() {
        uint32_t v = n == 0 ? 0 : p[i++ % n];
        return v * 2654435761u >> 8;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    if (size < 8 || size > 65536)
        return 0;
    static const bool started = [] {
        zr_assert_set_handler([](const char *) -> int { abort(); });
        vd_master_filter_set_settings_reader(vd_settings_get);
        vd_filter_package_initialise();
        return true;
    }();
    (void)started;
    controls c{input, 8};
    std::vector<uint8_t> stream(input + 8, input + size);
    // Magics of the registered filters written at chosen places.
    const uint32_t count = vd_filter_registrar_count();
    for (uint32_t k = input[0] % 8; k > 0 && count > 0 && !stream.empty(); --k) {
        const vd_filter_registration_t *r = vd_filter_registrar_get(c.next() % count);
        const size_t at = c.next() % stream.size();
        const size_t n = std::min<size_t>(r->magic_length, stream.size() - at);
        memcpy(stream.data() + at, r->magic, n);
    }

    vd_settings_t *settings = vd_settings_create();
    const int64_t maximum = (input[1] & 1) != 0 ? 1024 : 4096;
    vd_settings_set(settings, VD_SETTING_MINIMUM_BLOCKLET_LENGTH, maximum / 4);
    vd_settings_set(settings, VD_SETTING_MEAN_BLOCKLET_LENGTH, maximum / 2);
    vd_settings_set(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, maximum);
    const int64_t gaps[] = {0, 100, 512, 16384};
    vd_settings_set(settings, VD_SETTING_MINIMUM_FILTER_BLOCKLET_LENGTH, gaps[input[1] >> 6]);
    blocklet_parser_t *parser = vd_settings_create_parser(settings);
    vd_blob_parser_t *p = nullptr;
    if (vd_blob_parser_create(settings, parser, nullptr, 1, nullptr, 3, nullptr, &p) != nullptr)
        abort();

    std::vector<uint8_t> buffer(vd_blob_parser_buffer_size(settings));
    std::vector<data_blocklet> data;
    vd_meta_data_array_t *records = vd_meta_data_array_create();
    size_t at = 0;
    uint32_t carried = 0;
    uint64_t offset = 0;
    for (int idle = 0; at < stream.size() || carried > 0;) {
        const size_t room = buffer.size() - carried;
        const auto n = static_cast<uint32_t>(
            std::min<size_t>({room, stream.size() - at, 1 + c.next() % static_cast<size_t>(2 * maximum)}));
        memcpy(buffer.data() + carried, stream.data() + at, n);
        at += n;
        // The end of the stream is final; so is, now and then, a stretch before it.
        const bool final = at == stream.size() || c.next() % 16 == 0;
        if (vd_blob_parser_add_data(p, buffer.data(), carried, n, final ? 1 : 0) != nullptr)
            abort();
        vd_parsed_blocklet_t b;
        while (vd_blob_parser_next(p, &b)) {
            if ((b.flags & VD_PARSED_BLOCKLET_META_DATA) != 0) {
                if (vd_meta_data_array_deserialise(records, b.data, b.blocklet_length) != nullptr)
                    abort(); // the parser's own records must read
                continue;
            }
            data.push_back({offset, b.unfiltered_length,
                            std::vector<uint8_t>(b.data, b.data + b.blocklet_length)});
            offset += b.unfiltered_length;
        }
        const uint32_t fill = carried + n;
        const uint32_t consumed = vd_blob_parser_get_consumed(p);
        if (consumed > fill || (final && consumed != fill))
            abort();
        memmove(buffer.data(), buffer.data() + consumed, fill - consumed);
        carried = fill - consumed;
        idle = n == 0 && consumed == 0 ? idle + 1 : 0;
        if (idle > 1)
            abort(); // no progress
    }
    vd_blob_parser_destroy(p);
    blocklet_parser_destroy(parser);
    vd_settings_destroy(settings);

    std::vector<uint8_t> rebuilt;
    uint32_t hint = 0;
    for (const data_blocklet &d : data) {
        std::vector<uint8_t> span(d.unfiltered);
        std::copy(d.bytes.begin(), d.bytes.end(), span.begin());
        uint32_t first = 0, found = 0, overlap = 0;
        vd_meta_data_array_find_range(records, hint, d.offset, d.unfiltered, &first, &found,
                                      &overlap);
        if (overlap + d.bytes.size() != d.unfiltered)
            abort();
        if (found > 0)
            hint = first;
        vd_meta_data_array_insert(records, hint, span.data(), d.offset, d.unfiltered);
        rebuilt.insert(rebuilt.end(), span.begin(), span.end());
    }
    vd_meta_data_array_destroy(records);
    if (rebuilt != stream)
        abort();
    return 0;
}
