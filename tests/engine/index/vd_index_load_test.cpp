// Opening and loading the index: the repairs a load makes to missing, damaged or out-of-step
// files, and the edges of opening, creating and closing.
#include "tests/engine/index/index_object_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

using namespace vd_index_test;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::string &path, const std::vector<uint8_t> &b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Patches a little-endian u32 or u64 of a cycle header in index_data.dat.
void patch_header(const std::string &path, uint32_t cycle_size, uint32_t cycle, uint32_t offset,
                  uint64_t value, int bytes) {
    std::vector<uint8_t> b = read_all(path);
    for (int i = 0; i < bytes; ++i)
        b[uint64_t{cycle} * cycle_size + offset + i] = static_cast<uint8_t>(value >> (8 * i));
    write_all(path, b);
}

bool logged(const vd_test::log_capture &log, const std::string &text) {
    for (const auto &m : log.all())
        if (m.text.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(VdIndexLoad, RepairsEndWithATreeInStepWithTheHeaders) {
    index_settings s(VD_CACHE_MODE_HYBRID);
    // Buffered reads: direct I/O cannot read back a file that ends inside a cycle.
    vd_settings_set(s.s, VD_SETTING_DIRECT_IO, 0);
    korvane_test::TempDir base;
    std::vector<std::pair<uint64_t, uint32_t>> pairs;
    uint32_t cycles = 0;
    {
        // Entries up to six cycles, a copy of the tree then, and entries up to the next split.
        index_fixture f(s.s, base.path());
        f.open(VD_CACHE_MODE_HYBRID);
        std::mt19937_64 rng(3);
        auto fill_to = [&](uint32_t n) {
            while (vd_index_get_cycle_count(f.index) < n && !::testing::Test::HasFailure()) {
                pairs.emplace_back(rng(), static_cast<uint32_t>(pairs.size() + 1));
                EXPECT_ZR_OK(insert_pair(f.index, pairs.back().first, pairs.back().second));
            }
        };
        fill_to(6);
        ASSERT_ZR_OK(vd_index_flush(f.index, nullptr));
        fs::copy_file(f.file("index_tree.dat"), base.file("short_tree.dat"));
        fill_to(7);
        cycles = vd_index_get_cycle_count(f.index);
    }
    const uint32_t cs = s.cycle_size();
    struct repair {
        const char *name;
        std::function<void(const std::string &dir)> damage;
        const char *line;
        bool all_found;
    };
    const repair table[] = {
        {"tree missing", [](const std::string &d) { fs::remove(d + "index_tree.dat"); },
         "Rebuilding index tree...", true},
        {"tree flipped",
         [](const std::string &d) {
             auto b = read_all(d + "index_tree.dat");
             b[b.size() / 2] ^= 0x10;
             write_all(d + "index_tree.dat", b);
         },
         "Rebuilding index tree...", true},
        {"tree one cycle short",
         [&](const std::string &d) {
             fs::copy_file(d + "../short_tree.dat", d + "index_tree.dat",
                           fs::copy_options::overwrite_existing);
         },
         "are out of sync.", true},
        {"header of c/2 disagrees",
         [&](const std::string &d) { patch_header(d + "index_data.dat", cs, cycles / 2, 4, 5, 4); },
         "is not consistent.", false},
        {"header of c - 1 disagrees",
         [&](const std::string &d) {
             // The top byte of the prefix: its highest bit is inside every leaf's prefix.
             auto b = read_all(d + "index_data.dat");
             b[uint64_t{cycles - 1} * cs + 15] ^= 0x80;
             write_all(d + "index_data.dat", b);
         },
         "is not consistent.", false},
        {"header names a cycle the tree lacks",
         [&](const std::string &d) {
             patch_header(d + "index_data.dat", cs, cycles / 2, 0, 999, 4);
         },
         "Rebuilding index tree...", true},
        {"data missing", [](const std::string &d) { fs::remove(d + "index_data.dat"); },
         "Index data file(s) are missing.", false},
        {"data cut short",
         [&](const std::string &d) {
             fs::resize_file(d + "index_data.dat", uint64_t{cycles - 1} * cs + 700);
         },
         "The index data array is missing or damaged. Recreating...", false},
        {"only the reorder array",
         [](const std::string &d) {
             fs::rename(d + "index_data.dat", d + "index_data_reorder.dat");
         },
         "Moving reordered index disk array into place.", true},
        {"both arrays",
         [](const std::string &d) {
             fs::copy_file(d + "index_data.dat", d + "index_data_reorder.dat");
         },
         "Removing temporary disk array left by a previous index reorder operation.", true},
    };
    for (const repair &r : table) {
        SCOPED_TRACE(r.name);
        korvane_test::TempDir dir;
        fs::copy(base.path() + "/index", dir.path() + "/index", fs::copy_options::recursive);
        fs::copy_file(base.file("short_tree.dat"), dir.file("short_tree.dat"));
        r.damage(dir.path() + "/index/");
        zr_test::assert_capture asserts;
        vd_test::log_capture log;
        {
            index_fixture f(s.s, dir.path(), log.log());
            f.open(VD_CACHE_MODE_HYBRID);
            ASSERT_NE(f.index, nullptr);
            EXPECT_TRUE(logged(log, r.line)) << r.line;
            EXPECT_TRUE(tree_agrees_with_headers(f.index));
            if (r.all_found) {
                for (auto [key, cluster] : pairs) {
                    ASSERT_EQ(find_any(f.index, key), cluster) << "key " << key;
                }
            }
            EXPECT_EQ(asserts.count(), 0u) << asserts.message();
        }
        // The repaired files load as they are.
        vd_test::log_capture again;
        index_fixture f(s.s, dir.path(), again.log());
        f.open(VD_CACHE_MODE_HYBRID);
        EXPECT_FALSE(logged(again, "Rebuilding index tree...")) << "rebuilt twice";
        EXPECT_TRUE(tree_agrees_with_headers(f.index));
    }
}

TEST(VdIndexLoad, OpeningCreatingAndClosingEdges) {
    korvane_test::TempDir dir;
    {
        // Frequencies: powers of two up to 256 only.
        const struct {
            int64_t frequency;
            bool fatal;
            uint32_t mask;
        } frequencies[] = {{1, false, 0}, {256, false, 255}, {3, true, 2}, {512, true, 0}};
        for (const auto &c : frequencies) {
            index_settings s;
            vd_settings_set(s.s, VD_SETTING_BLOCKLET_INDEX_FREQUENCY, c.frequency);
            zr_test::assert_capture asserts;
            index_fixture f(s.s, dir.path());
            vd_index_t *index = nullptr;
            ASSERT_ZR_OK(
                vd_index_open(nullptr, nullptr, f.states, f.directory.c_str(), s.s, 1, &index));
            EXPECT_EQ(asserts.count(), c.fatal ? 1u : 0u) << c.frequency;
            if (c.fatal)
                EXPECT_EQ(asserts.message(), "Index frequency must be a power of 2.");
            else
                EXPECT_EQ(index->frequency_mask, c.mask);
            // Files never opened: the close frees it and writes nothing.
            EXPECT_ZR_OK(vd_index_close(index, nullptr));
            EXPECT_FALSE(fs::exists(f.file("index_tree.dat")));
        }
    }
    {
        index_settings s;
        vd_settings_set(s.s, VD_SETTING_INDEX_FILE_COUNT, 2);
        fs::create_directories(dir.path() + "/unbalanced");
        zr_errstack_t *error =
            vd_index_create_data(nullptr, nullptr, s.s, (dir.path() + "/unbalanced/").c_str(),
                                 3 * uint64_t{s.cycle_size()}, 0);
        EXPECT_ZR_CODE(error, 10007u);
    }
    EXPECT_ZR_OK(vd_index_close(nullptr, nullptr));
}
