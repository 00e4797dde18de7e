// Quarantine captures of several events at once: the shared quota is never overdrawn and the
// usage always equals what lies on disk.
#include "utility/core/zr_quarantine.h"

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Lets several threads attach captures to one quarantine, each through an event of its own, and
// then compares the usage it reports with the file sizes found on disk. The sizes come from
// bytes_under, which walks the directories and adds the ".txt" files to a second total as well. It
// adds to that total without resetting it, so the caller starts it at zero. Directories that
// cannot be opened count as nothing.
uint64_t bytes_under(const std::string &directory, uint64_t *descriptions) {
    uint64_t total = 0;
    DIR *d = opendir(directory.c_str());
    if (d == nullptr)
        return 0;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // Following these two would walk the same directory again or climb out of the tree.
        if (name == "." || name == "..")
            continue;
        std::string path = directory + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            total += bytes_under(path, descriptions);
        } else {
            total += static_cast<uint64_t>(st.st_size);
            if (name.size() > 4 && name.substr(name.size() - 4) == ".txt")
                *descriptions += static_cast<uint64_t>(st.st_size);
        }
    }
    closedir(d);
    return total;
}

TEST(ZrQuarantineConcurrency, CapturesOfManyEventsShareTheQuota) {
    korvane_test::TempDir root("quarantine");
    zr_quarantine_t *quarantine = nullptr;
    const uint64_t quota = 20000;
    ASSERT_EQ(zr_quarantine_create(root.path().c_str(), quota, &quarantine), nullptr);
    constexpr int threads = 6, captures = 40;
    // Each thread writes only its own element, and the elements are read after the join, so plain
    // integers are enough.
    std::vector<int> refused(threads, 0), failed(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value because the loop goes on changing t while the thread
        // runs.
        workers.emplace_back([&, t] {
            zr_quarantine_event_t *event = nullptr;
            zr_errstack_t *error =
                zr_quarantine_event_create(quarantine, nullptr, nullptr, "event", &event);
            if (error != nullptr) {
                zr_errstack_destroy(error);
                ++failed[t];
                return;
            }
            std::string data(100, static_cast<char>('a' + t));
            for (int c = 0; c < captures; ++c) {
                error = zr_quarantine_event_attach(event, nullptr, nullptr, "piece", data.data(),
                                                   static_cast<uint32_t>(data.size()));
                if (error != nullptr) {
                    // Being refused for quota is expected here; any other error counts as a
                    // failure of the test.
                    if (zr_errstack_get_code(error) == ZR_QUARANTINE_QUOTA_EXCEEDED)
                        ++refused[t];
                    else
                        ++failed[t];
                    zr_errstack_destroy(error);
                }
            }
            zr_quarantine_event_close(event, nullptr, nullptr);
        });
    }
    for (auto &w : workers)
        w.join();
    int total_refused = 0;
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(failed[t], 0) << t;
        total_refused += refused[t];
    }
    // 24,000 bytes asked of 20,000: some were refused.
    EXPECT_GT(total_refused, 0);
    uint64_t descriptions = 0;
    // Measured after the join, when no thread is adding files any more.
    const uint64_t on_disk = bytes_under(root.path(), &descriptions);
    EXPECT_EQ(zr_quarantine_usage(quarantine), on_disk);
    // Only the data is reserved against the quota; descriptions are counted after it.
    EXPECT_LE(on_disk - descriptions, quota);
    zr_quarantine_destroy(quarantine);
}

} // namespace
