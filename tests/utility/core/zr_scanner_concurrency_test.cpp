// One scanner shared by several searching threads, as the filter package shares its scanner
// across the streams it serves: every thread finds the same matches.
#include "utility/core/zr_scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Scans a random haystack once on the main thread, then three times on each of four threads with
// the same scanner, and counts the results that differ. The scanner is created before the threads
// start and destroyed after they join. Each scan keeps its own match, start and result list, so
// the threads share just the scanner, the haystack and the expected list, which they read.
TEST(ZrScannerConcurrency, SharedScannerGivesEveryThreadTheSameMatches) {
    std::mt19937 random(5);
    std::string hay(1 << 18, '\0');
    for (char &c : hay)
        c = static_cast<char>(random() % 16);
    std::vector<std::string> needles = {hay.substr(100, 5), hay.substr(7000, 4),
                                        hay.substr(90000, 8), std::string("\x01\x02\x03", 3)};
    for (uint32_t kind : {ZR_SCANNER_HORSPOOL, ZR_SCANNER_AHOCORASICK, ZR_SCANNER_KEYSEARCH}) {
        std::vector<zr_block_t> blocks;
        for (std::string &n : needles)
            blocks.push_back(
                {reinterpret_cast<uint8_t *>(n.data()), static_cast<uint32_t>(n.size())});
        zr_scanner_t *scanner =
            zr_scanner_create(kind, blocks.data(), static_cast<uint32_t>(blocks.size()));
        auto scan = [&] {
            std::vector<uint64_t> found;
            zr_scanner_match_t match{};
            const auto *base = reinterpret_cast<const uint8_t *>(hay.data());
            uint32_t start = 0;
            while (zr_scanner_find_one(scanner, base, static_cast<uint32_t>(hay.size()), start,
                                       &match) == 1) {
                // The index takes the low 8 bits and the position the bits above, which keeps
                // pairs distinct for indexes below 256.
                found.push_back(uint64_t{match.position} << 8 | match.index);
                start = match.position + 1;
            }
            return found;
        };
        const std::vector<uint64_t> expected = scan();
        // Three needles are cut from the haystack at different offsets, so at least three
        // positions must match.
        EXPECT_GE(expected.size(), 3u);
        // Each thread writes only its own element, so the counters need no lock.
        std::vector<int> differ(4, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 3; ++i)
                    differ[t] += scan() != expected ? 1 : 0;
            });
        for (auto &t : threads)
            t.join();
        for (int t = 0; t < 4; ++t)
            EXPECT_EQ(differ[t], 0) << kind << " " << t;
        zr_scanner_destroy(scanner);
    }
}

} // namespace
