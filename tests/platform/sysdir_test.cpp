// System directory, share root and the share name translation.
#include "platform/sysdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace {
// Checks the defaults and environment overrides of the system directory and share root, and the
// translation of double-backslash share names into paths below that root. The guard sets or unsets
// one variable for a scope and puts the earlier state back at its end, so one case does not leak
// into the next.
struct EnvGuard {
    std::string name;
    std::string old;
    bool had;
    EnvGuard(const char *n, const char *value) : name(n) {
        const char *o = std::getenv(n);
        // Tells a variable that was unset from one that was set to an empty string; old is empty
        // in both cases.
        had = o != nullptr;
        // Copied before the variable is changed, because the pointer from getenv() may not survive
        // setenv().
        if (o)
            old = o;
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~EnvGuard() {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};
} // namespace

TEST(SysDir, DefaultsAndOverrides) {
    {
        EnvGuard a("KORVANE_SYSTEM_DIR", nullptr);
        // An empty share root counts as none given, so the default applies.
        EnvGuard b("KORVANE_SHARE_ROOT", "");
        EXPECT_EQ(korvane_system_dir(), "/var/lib/korvane");
        EXPECT_EQ(korvane_share_root(), "/mnt/korvane");
    }
    EnvGuard a("KORVANE_SYSTEM_DIR", "/tmp/sys");
    EnvGuard b("KORVANE_SHARE_ROOT", "/srv/shares/");
    EXPECT_EQ(korvane_system_dir(), "/tmp/sys");
    std::string out;
    ASSERT_EQ(korvane_share_path("zul1", "ost_a", &out), 0);
    // The root's trailing slash does not double up: "/srv/shares/" gives /srv/shares/zul1/ost_a.
    EXPECT_EQ(out, "/srv/shares/zul1/ost_a");
}

TEST(SysDir, UncTranslation) {
    EnvGuard root("KORVANE_SHARE_ROOT", "/r");
    struct Case {
        // A null path marks a name that must be refused.
        const char *unc;
        int rc;
        const char *path;
    } cases[] = {
        {"\\\\host\\share", 0, "/r/host/share"},
        {"\\\\host\\share\\lsu\\img_1.img", 0, "/r/host/share/lsu/img_1.img"},
        {"\\\\host", EINVAL, nullptr},          // no share
        {"\\host\\share", EINVAL, nullptr},     // one leading backslash
        {"\\\\host\\\\share", EINVAL, nullptr}, // empty component
        {"\\\\host\\share\\", EINVAL, nullptr}, // trailing separator
        {"\\\\..\\share", EINVAL, nullptr},     // climbing out of the root
        {"\\\\host\\..\\x", EINVAL, nullptr},
        {"\\\\host\\.\\x", EINVAL, nullptr},
        {"\\\\host\\a/b", EINVAL, nullptr}, // a slash would open another folder
        {"", EINVAL, nullptr},
    };
    for (const auto &c : cases) {
        // The preset text shows that a refused name leaves the output as it was.
        std::string out = "untouched";
        EXPECT_EQ(korvane_unc_to_local(c.unc, &out), c.rc) << c.unc;
        EXPECT_EQ(out, c.path ? c.path : "untouched") << c.unc;
    }
    std::string out;
    // Host and share given separately go through the same kind of checks: a backslash inside a
    // component or a ".." is refused.
    EXPECT_EQ(korvane_share_path("h\\x", "s", &out), EINVAL);
    EXPECT_EQ(korvane_share_path("h", "..", &out), EINVAL);
}
