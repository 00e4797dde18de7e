// Registry access on this platform: root-key names, and writes that succeed without a store.
#include "utility/core/zr_registry.h"

#include <gtest/gtest.h>

namespace {

TEST(ZrRegistry, RootNamesAndWritesThatSucceed) {
    EXPECT_STREQ(zr_registry_root_name(ZR_HKEY_LOCAL_MACHINE), "HKEY_LOCAL_MACHINE");
    EXPECT_STREQ(zr_registry_root_name(ZR_HKEY_PERFORMANCE_NLSTEXT), "HKEY_PERFORMANCE_NLSTEXT");
    EXPECT_STREQ(zr_registry_root_name(0x1234), "Unknown");
    const char *key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\x";
    EXPECT_EQ(zr_registry_set_string(ZR_HKEY_LOCAL_MACHINE, key, "EventMessageFile", "m"), nullptr);
    EXPECT_EQ(zr_registry_set_dword(ZR_HKEY_LOCAL_MACHINE, key, "TypesSupported", 7), nullptr);
    EXPECT_EQ(zr_registry_delete_key(ZR_HKEY_LOCAL_MACHINE, key), nullptr);
}

} // namespace
