// The random member's one generator drawn from by several threads at once: every answer comes
// whole from the serialised generator, so none repeats.
#include "filters/signature/sf_checksum.h"
#include "filters/signature/signature.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(SfRandomConcurrency, ThreadsDrawDistinctAnswers) {
    ASSERT_TRUE(sf_random_initialise());
    constexpr int threads = 4, draws = 2000;
    std::vector<std::vector<std::string>> answers(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&answers, t] {
            sgf_t *s = sgf_create(SGF_RANDOM);
            for (int i = 0; i < draws; ++i) {
                const uint8_t *d = sgf_answer(s);
                answers[t].emplace_back(reinterpret_cast<const char *>(d), 16);
            }
            sgf_destroy(s);
        });
    }
    for (auto &w : workers)
        w.join();
    std::set<std::string> all;
    for (const auto &a : answers)
        all.insert(a.begin(), a.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(threads * draws));
}

} // namespace
