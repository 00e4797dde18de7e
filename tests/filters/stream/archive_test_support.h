// Archives made at test time by the Debian tools (GNU tar, GNU cpio, bsdtar) from a small
// generated tree, and the locations a test derives from an archive by walking its headers.
#pragma once

#include "filters/stream/vd_filter.h"
#include "tests/filters/stream/stream_filter_test_support.h"
#include "tests/support/process.h"
#include "tests/support/rig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace stream_filter_test {

inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A tree of files of 0, 1, 511, 512, 513 bytes and a few KiB, subdirectories and a long path,
// under dir/tree.
inline std::string make_tree(const korvane_test::TempDir &dir) {
    const std::string root = dir.file("tree");
    // A path of more than 100 characters that ustar can still split into prefix and name.
    const std::string long_name = std::string(90, 'n') + "/" + std::string(40, 'm');
    auto r = korvane_test::run_process({"/bin/mkdir", "-p", root + "/sub/" + long_name});
    EXPECT_EQ(r.status, 0) << r.err;
    const struct {
        const char *name;
        size_t size;
    } files[] = {{"empty", 0},  {"one", 1},       {"b511", 511},      {"b512", 512},
                 {"b513", 513}, {"sub/k3", 3000}, {"sub/k5", 5 << 10}};
    uint32_t seed = 1;
    for (const auto &f : files) {
        std::ofstream out(root + "/" + f.name, std::ios::binary);
        for (size_t i = 0; i < f.size; ++i) {
            seed = seed * 1103515245 + 12345;
            out.put(static_cast<char>(seed >> 16));
        }
    }
    std::ofstream(root + "/sub/" + long_name + "/x") << "x";
    return root;
}

// Runs a shell command in dir/tree and answers the archive it wrote to dir/name.
inline std::vector<uint8_t> make_archive(const korvane_test::TempDir &dir, const std::string &name,
                                         const std::string &command) {
    auto r = korvane_test::run_process(
        {"/bin/sh", "-c",
         "cd '" + dir.file("tree") + "' && " + command + " >'" + dir.file(name) + "'"});
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return read_file(dir.file(name));
}

inline uint64_t octal(const uint8_t *p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n && p[i] >= '0' && p[i] <= '7'; ++i)
        v = v * 8 + (p[i] - '0');
    return v;
}

inline uint64_t hex8(const uint8_t *p) {
    return std::stoull(std::string(reinterpret_cast<const char *>(p), 8), nullptr, 16);
}

// A tar archive's headers walked one after the other: each header (with the data of an
// extended header) is meta-data, the data's end a cut, and the padding to 512 bytes filler.
inline std::vector<at> tar_locations(const std::vector<uint8_t> &a) {
    std::vector<at> out;
    size_t h = 0;
    while (h + 512 <= a.size() &&
           std::string(a.begin() + h + 257, a.begin() + h + 262) == "ustar") {
        const uint64_t size = octal(a.data() + h + 124, 12);
        const uint8_t kind = a[h + 156];
        const uint64_t end = h + 512 + size, padded = (size + 511) / 512 * 512;
        add(&out, meta(static_cast<int64_t>(h),
                       static_cast<uint32_t>(kind == 'x' || kind == 'g' ? 512 + size : 512)));
        add(&out, cut(static_cast<int64_t>(end)));
        if (padded != size)
            add(&out, meta(static_cast<int64_t>(end), static_cast<uint32_t>(padded - size)));
        h += 512 + padded;
    }
    return out;
}

// A newc archive: the header with its name padded to 4 bytes is meta-data, the end of non-empty
// data a cut, the data's padding to 4 bytes filler; the trailer is the last header.
inline std::vector<at> cpio_locations(const std::vector<uint8_t> &a) {
    std::vector<at> out;
    size_t h = 0;
    while (h + 110 <= a.size() && std::string(a.begin() + h, a.begin() + h + 6) == "070701") {
        const uint64_t size = hex8(a.data() + h + 54), name = hex8(a.data() + h + 94);
        const uint64_t header = (110 + name + 3) / 4 * 4, padded = (size + 3) / 4 * 4;
        add(&out, meta(static_cast<int64_t>(h), static_cast<uint32_t>(header)));
        if (size != 0)
            add(&out, cut(static_cast<int64_t>(h + header + size)));
        if (padded != size)
            add(&out, meta(static_cast<int64_t>(h + header + size),
                           static_cast<uint32_t>(padded - size)));
        const bool trailer =
            std::string(a.begin() + h + 110, a.begin() + h + 110 + name - 1) == "TRAILER!!!";
        h += header + padded;
        if (trailer)
            break;
    }
    return out;
}

} // namespace stream_filter_test
