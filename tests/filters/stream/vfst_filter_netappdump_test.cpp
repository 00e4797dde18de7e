// The NetApp dump filter over synthetic records: a file in one record and over several, the
// record types without files, and records that are not the format.
#include "filters/stream/vd_filter.h"
#include "tests/filters/stream/stream_filter_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace stream_filter_test;

void put32(std::vector<uint8_t> &r, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        r[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// One 1024-byte record: type, data-record count, file size; the word at 28 makes the checksum.
std::vector<uint8_t> record(uint32_t type, uint32_t count, uint64_t size = 0,
                            uint32_t checksum = 84446) {
    std::vector<uint8_t> r(1024, 0);
    put32(r, 0, type);
    put32(r, 24, 60012);
    put32(r, 40, static_cast<uint32_t>(size >> 32));
    put32(r, 44, static_cast<uint32_t>(size));
    put32(r, 160, count);
    uint32_t sum = 0;
    for (size_t i = 0; i < 1024; i += 4)
        sum += uint32_t{r[i]} << 24 | uint32_t{r[i + 1]} << 16 | uint32_t{r[i + 2]} << 8 | r[i + 3];
    put32(r, 28, checksum - sum);
    return r;
}

std::vector<uint8_t> dump(std::vector<std::pair<std::vector<uint8_t>, size_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &[rec, data] : parts) {
        out.insert(out.end(), rec.begin(), rec.end());
        out.insert(out.end(), data, 0x5A);
    }
    return out;
}

TEST(NetAppDumpFilter, RecordsAndTheFilesTheyCover) {
    package filters;
    struct row {
        const char *what;
        std::vector<uint8_t> stream;
        std::vector<at> expected;
    } rows[] = {
        // A file of 1500 bytes in one record that counts 2: its end at D + 1500, 548 of filler,
        // the next record at D + 2048.
        {"1500 bytes",
         dump({{record(2, 2, 1500), 2048}, {record(5, 0), 0}}),
         {meta(0, 1024), cut(1024 + 1500), meta(1024 + 1500, 548 + 1024)}},
        // A file of 5000 bytes over a record of 2 and one of 3: covered 2048, then 5120.
        {"a file spanning records",
         dump({{record(2, 2, 5000), 2048}, {record(4, 3, 5000), 3072}, {record(5, 0), 0}}),
         {meta(0, 1024), meta(3072, 1024), cut(3072 + 1024 + 2952),
          meta(3072 + 1024 + 2952, 120 + 1024)}},
        {"a file that fills its records",
         dump({{record(2, 1, 1024), 1024}, {record(1, 0), 0}}),
         {meta(0, 1024), cut(2048), meta(2048, 1024)}},
        {"a bitmap record",
         dump({{record(3, 1), 1024}, {record(1, 0), 0}}),
         {meta(0, 1024), cut(2048), meta(2048, 1024)}},
        {"a bad checksum", dump({{record(2, 2, 1500, 84447), 2048}}), {}},
        {"type 8", dump({{record(8, 0), 0}}), {}},
        {"a negative count", dump({{record(3, 0x80000000), 0}}), {}},
        // The covered bytes never pass the file's size.
        {"a size below what is covered",
         dump({{record(2, 2, 5000), 2048}, {record(4, 1, 1000), 1024}}),
         {meta(0, 1024)}},
        {"a filler past 4 GiB", dump({{record(2, 0x7FFFFFFF, 10), 0}}), {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(locations_of(r.stream), r.expected);
        // The magic at 24 and the record's start share the first piece.
        EXPECT_EQ(locations_of(r.stream, avoiding(random_cuts(r.stream.size(), 300, 5), 0, 28)),
                  r.expected);
    }
}

} // namespace
