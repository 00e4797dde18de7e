// The plugin's edge: an entry point whose body meets exhausted memory answers 2060002 with an
// ERROR line instead of letting the exception abort the backup host.
#include "lib/stspiKorvane/pgnguard.h"

#include "lib/stspiKorvane/pgnapi.h"
#include "lib/stspiKorvane/pgnentry.h"
#include "lib/stspiKorvane/pgnserver.h"
#include "tests/lib/stspiKorvane/plugin_fixture.h"
#include "transport/dm_shadow.h"
#include "utility/core/zr_raise.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// Test seam: the next throwing allocation of this program fails when armed.
std::atomic<bool> fail_next_allocation{false};

} // namespace

// The replacement pairs malloc with free throughout.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(size_t n) {
    if (fail_next_allocation.exchange(false))
        throw std::bad_alloc();
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](size_t n) {
    return ::operator new(n);
}
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    return std::malloc(n ? n : 1);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    return std::malloc(n ? n : 1);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, size_t) noexcept {
    std::free(p);
}

using plugin_test::PluginTest;

TEST(PluginEdge, RaisesAndRefusedAllocationsBecomeAnswers) {
    struct Case {
        const char *what;
        void (*body)();
        sts_t rc;
    } cases[] = {
        {"exhausted memory", [] { zr_raise(zr_raise_out_of_memory_text, 10008); }, STS_ERR_NOMEM},
        {"another raise", [] { zr_raise("some failure", 50007); }, STS_ERR_SOFTWARE},
        {"bad_alloc", [] { throw std::bad_alloc(); }, STS_ERR_NOMEM},
        {"anything else", [] { throw std::runtime_error("x"); }, STS_ERR_SOFTWARE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pgn_guarded("entry",
                              [&]() -> sts_t {
                                  c.body();
                                  return STS_OK;
                              }),
                  c.rc)
            << c.what;
}

class PluginEdgeEntry : public PluginTest {};

// An allocation refused inside an entry point's body: the host gets 2060002 and the log says
// which entry point met it; the process goes on.
TEST_F(PluginEdgeEntry, AnAllocationRefusedInsideAnEntryPointAnswers2060002) {
    in_child([&] {
        stspi_plugin_info_t info{};
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        stspi_server_s sh{};
        stspi_lsu_t lsu;
        std::memset(&lsu, 0, sizeof lsu);
        lsu.sh = &sh;
        snprintf(lsu.lsu_name, sizeof lsu.lsu_name, "lsu1");
        stspi_image_def_v10_t def;
        std::memset(&def, 0, sizeof def);
        // A name too long for a string kept in place: its copy takes an allocation.
        snprintf(def.def.basename, sizeof def.def.basename, "%s", std::string(40, 'b').c_str());
        stspi_image_t *im = nullptr;
        fail_next_allocation = true;
        EXPECT_EQ(stspi_create_image_v10(&lsu, &def, 0, &im), STS_ERR_NOMEM);
        EXPECT_FALSE(fail_next_allocation) << "the body allocated";
        EXPECT_EQ(im, nullptr);
        EXPECT_NE(plugin_test::read_file(log()).find(
                      "stspi_create_image_v10: ended by a refused allocation"),
                  std::string::npos);
    });
}

// The exported data-mover calls let no exception out either: the shadow-file helpers under
// dm_open and dm_delete answer a refused allocation as a failure.
TEST(PluginEdge, ShadowHelpersOfTheExportedDataMoverCallsDoNotThrow) {
    const std::string name(100, 'n');
    const std::string deep = dm_shadow_root() + "/" + std::string(40, 'd') + "/f";
    fail_next_allocation = true;
    const std::string path = dm_shadow_path(name.c_str());
    EXPECT_FALSE(fail_next_allocation) << "the helper allocated";
    EXPECT_EQ(path, "");
    fail_next_allocation = true;
    EXPECT_EQ(dm_mkdirs(deep.c_str()), -1);
    fail_next_allocation = false;
}
