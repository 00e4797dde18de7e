// The parse-and-rebuild harness: a stream fed to a BLOB parser in pieces the way its callers run
// cycles, the data blocklets collected in order and the meta-data records of the meta-data
// blocklets read back, and the stream rebuilt blocklet by blocklet with the records put back as
// the retrieve side does. A mini store (hash -> compressed block, and a list per BLOB) reports
// deduplication ratios over what the harness parsed.
#pragma once

#include "engine/blob/vd_meta_data_array.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_blob_parser.h"
#include "filters/compress/compress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace blob_parser_harness {

// One data blocklet as it was handed out, its bytes copied.
struct blocklet {
    uint64_t offset; // in the unfiltered stream
    uint32_t length;
    uint32_t unfiltered;
    uint32_t flags;
    uint32_t pattern;
    std::string hash; // the hash bytes
    std::vector<uint8_t> bytes;
};

struct result {
    std::vector<blocklet> data;
    std::vector<std::vector<uint8_t>> meta_data; // the bytes of each meta-data blocklet
    std::vector<std::string> meta_data_hashes;
    uint64_t meta_data_input = 0; // input lengths of the meta-data blocklets
    uint64_t length = 0;          // the parser's length at the end
    uint8_t filter_type = 0;
    std::vector<uint8_t> rebuilt;
    bool rebuilt_ok = false;
    std::string failure; // what went wrong, "" when nothing did
};

// Write sizes: each call answers the bytes of the next write.
using writes_t = std::function<size_t()>;

inline writes_t whole() {
    return [] { return SIZE_MAX; };
}

inline writes_t fixed(size_t n) {
    return [n] { return n; };
}

// Random sizes from 1 to 2 × mean, seeded.
inline writes_t random_writes(size_t mean, uint32_t seed) {
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng, mean] { return std::uniform_int_distribution<size_t>(1, 2 * mean)(*rng); };
}

// A write of the host lands after the carried bytes; a cycle runs once the buffer is full or
// the stream is at its end, as a caller with one buffer of vd_blob_parser_buffer_size does. A
// cycle that ends the write without filling the buffer runs as well when every_write is set.
inline result parse(const vd_settings_t *settings, blocklet_parser_t *parser, uint8_t filter_type,
                    const std::vector<uint8_t> &stream, writes_t writes,
                    vd_pattern_blocklet_matcher_t *matcher = nullptr, bool every_write = true) {
    result out;
    vd_blob_parser_t *p = nullptr;
    zr_errstack_t *error =
        vd_blob_parser_create(settings, parser, matcher, 1, nullptr, filter_type, nullptr, &p);
    if (error != nullptr) {
        out.failure = "create failed";
        zr_errstack_destroy(error);
        return out;
    }
    std::vector<uint8_t> buffer(vd_blob_parser_buffer_size(settings));
    vd_meta_data_array_t *records = vd_meta_data_array_create();
    size_t at = 0;         // stream bytes put into the buffer
    size_t write_left = 0; // bytes of the current write not yet in the buffer
    uint32_t carried = 0;  // bytes the previous cycle did not consume
    uint32_t fill = 0;     // bytes in the buffer
    uint64_t offset = 0;   // unfiltered offset of the next data blocklet
    for (int idle = 0; out.failure.empty();) {
        if (write_left == 0 && at < stream.size())
            write_left = std::min(writes(), stream.size() - at);
        const auto put = static_cast<uint32_t>(std::min<size_t>(buffer.size() - fill, write_left));
        memcpy(buffer.data() + fill, stream.data() + at, put);
        at += put;
        write_left -= put;
        fill += put;
        const bool final = at == stream.size();
        if (!final && fill < buffer.size() && !(every_write && write_left == 0))
            continue; // not a cycle yet: the next write goes on filling the buffer
        const uint32_t n = fill - carried;
        error = vd_blob_parser_add_data(p, buffer.data(), carried, n, final);
        if (error != nullptr) {
            out.failure = "add data failed";
            zr_errstack_destroy(error);
        }
        vd_parsed_blocklet_t b;
        while (vd_blob_parser_next(p, &b)) {
            std::string hash(reinterpret_cast<const char *>(b.hash.bytes), b.hash.width);
            if ((b.flags & VD_PARSED_BLOCKLET_META_DATA) != 0) {
                out.meta_data.emplace_back(b.data, b.data + b.blocklet_length);
                out.meta_data_hashes.push_back(hash);
                out.meta_data_input += b.input_length;
                if (zr_errstack_t *e =
                        vd_meta_data_array_deserialise(records, b.data, b.blocklet_length)) {
                    out.failure = "a meta-data blocklet does not read back";
                    zr_errstack_destroy(e);
                }
                continue;
            }
            blocklet d{offset,
                       b.blocklet_length,
                       b.unfiltered_length,
                       b.flags,
                       b.pattern,
                       hash,
                       std::vector<uint8_t>(b.data, b.data + b.blocklet_length)};
            offset += b.unfiltered_length;
            out.data.push_back(std::move(d));
        }
        const uint32_t consumed = vd_blob_parser_get_consumed(p);
        memmove(buffer.data(), buffer.data() + consumed, fill - consumed);
        carried = fill - consumed;
        fill = carried;
        if (final && carried == 0)
            break;
        // A cycle that neither took bytes nor consumed any would repeat for ever.
        idle = n == 0 && consumed == 0 ? idle + 1 : 0;
        if (idle > 1)
            out.failure = "the parser makes no progress";
    }
    out.length = vd_blob_parser_get_length(p);
    out.filter_type = vd_blob_parser_get_filter_type(p);
    vd_blob_parser_destroy(p);

    // Rebuild each data blocklet's span: its bytes (a pattern's fill byte for a pattern
    // blocklet), then the records that fall into it.
    uint32_t hint = 0;
    for (const blocklet &d : out.data) {
        std::vector<uint8_t> span(d.unfiltered);
        if ((d.flags & VD_PARSED_BLOCKLET_PATTERN) != 0)
            std::fill_n(span.begin(), d.length, static_cast<uint8_t>(d.pattern));
        else
            std::copy(d.bytes.begin(), d.bytes.end(), span.begin());
        uint32_t first = 0, count = 0, overlap = 0;
        vd_meta_data_array_find_range(records, hint, d.offset, d.unfiltered, &first, &count,
                                      &overlap);
        if (overlap + d.length != d.unfiltered && out.failure.empty())
            out.failure = "a blocklet's span is not its bytes and its meta-data";
        if (count > 0)
            hint = first;
        vd_meta_data_array_insert(records, hint, span.data(), d.offset, d.unfiltered);
        out.rebuilt.insert(out.rebuilt.end(), span.begin(), span.end());
    }
    vd_meta_data_array_destroy(records);
    out.rebuilt_ok = out.rebuilt == stream;
    return out;
}

// A store of blocklets by hash, and the BLOBs as lists of hashes.
class mini_store {
public:
    mini_store() : compressor_(compress_create(COMPRESS_LZ_JB, 3)) {}
    ~mini_store() { compress_destroy(compressor_); }
    mini_store(const mini_store &) = delete;
    mini_store &operator=(const mini_store &) = delete;

    void store(const result &r) {
        std::vector<std::string> list;
        for (size_t i = 0; i < r.meta_data.size(); ++i)
            add(r.meta_data_hashes[i], r.meta_data[i], &list);
        for (const blocklet &d : r.data) {
            input_ += d.length;
            if ((d.flags & VD_PARSED_BLOCKLET_PATTERN) != 0)
                list.push_back("pattern");
            else
                add(d.hash, d.bytes, &list);
        }
        input_ += r.meta_data_input;
        blobs_.push_back(std::move(list));
    }
    // Stream bytes stored over the distinct bytes kept, before and after compression.
    double ratio() const { return unique_ == 0 ? 0 : double(input_) / double(unique_); }
    double compressed_ratio() const { return kept_ == 0 ? 0 : double(input_) / double(kept_); }
    size_t distinct() const { return blocks_.size(); }

private:
    void add(const std::string &hash, const std::vector<uint8_t> &bytes,
             std::vector<std::string> *list) {
        list->push_back(hash);
        if (blocks_.count(hash) != 0)
            return;
        std::vector<uint8_t> block(bytes.size() + 32);
        uint32_t n = 0;
        zr_errstack_t *error =
            compress_run(compressor_, 3, bytes.data(), static_cast<uint32_t>(bytes.size()),
                         block.data(), static_cast<uint32_t>(block.size()), &n, 0, nullptr);
        EXPECT_EQ(error, nullptr);
        if (error != nullptr)
            zr_errstack_destroy(error);
        block.resize(n);
        unique_ += bytes.size();
        kept_ += n;
        blocks_.emplace(hash, std::move(block));
    }
    compress_t *compressor_;
    std::map<std::string, std::vector<uint8_t>> blocks_;
    std::vector<std::vector<std::string>> blobs_;
    uint64_t input_ = 0, unique_ = 0, kept_ = 0;
};

} // namespace blob_parser_harness
