// The registrar's checks of a registration, the names of filter types, and the package start and
// stop with its scanners.
#include "filters/stream/vd_filter.h"
#include "filters/stream/vfst_filter.h"
#include "tests/filters/stream/stream_filter_test_support.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// A complete registration under a name and type the reference list does not hold.
vd_filter_registration_t registration(const char *name, uint8_t type, const char *magic) {
    // The record starts uninitialised, so any field not assigned below, such as
    // additional_information, has to come from vfst_filter_describe.
    vd_filter_registration_t r;
    // The length comes from strlen, so a magic passed to this helper cannot hold a NUL byte.
    vfst_filter_describe(&r, name, type, "1", 1, magic, static_cast<uint8_t>(strlen(magic)), 16);
    r.create = vfst_filter_stateless_create;
    r.destroy = vfst_filter_stateless_destroy;
    r.process_header = [](void *, zr_log_t *, vd_filter_context_t *, uint32_t *, int64_t,
                          const uint8_t *, uint32_t) { return VD_FILTER_ERROR; };
    r.advance_offsets = vfst_filter_stateless_advance;
    r.get_magic_offset = [](void *, zr_log_t *, uint32_t *, uint64_t, const uint8_t *,
                            uint32_t) -> int64_t { return 0; };
    return r;
}

// Escapes the characters that are special in a regular expression, because EXPECT_DEATH matches
// its text as a pattern. "type is 10." becomes "type is 10\."; without the backslash the dot would
// match any character.
std::string regex_of(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (strchr(".[]()*+?{}|^$\\", c) != nullptr)
            out += '\\';
        out += c;
    }
    return out;
}

// Each row takes a registration that differs from the first in name, type and magic, breaks one
// rule in it and expects the check to assert with that rule's message. The message only has to
// occur somewhere in the output, so a row may give just its beginning.
TEST(VdFilterRegistrarDeathTest, RegistrationsThatBreakAnInvariantAssert) {
    struct row {
        const char *what;
        std::function<void(vd_filter_registration_t *)> change;
        const char *message;
    } rows[] = {
        {"empty name", [](vd_filter_registration_t *r) { r->name[0] = '\0'; },
         "Filter registration name must have at least 1 character."},
        {"256-character name", [](vd_filter_registration_t *r) { memset(r->name, 'n', 256); },
         "Filter registration name exceeds allocated size."},
        {"256-character version", [](vd_filter_registration_t *r) { memset(r->version, 'v', 256); },
         "Filter registration version information exceeds allocated size."},
        {"no create", [](vd_filter_registration_t *r) { r->create = nullptr; },
         "Filter registration create function is NULL."},
        {"no destroy", [](vd_filter_registration_t *r) { r->destroy = nullptr; },
         "Filter registration destroy function is NULL."},
        {"no process header", [](vd_filter_registration_t *r) { r->process_header = nullptr; },
         "Filter registration process header function is NULL."},
        {"no additional information",
         [](vd_filter_registration_t *r) { r->additional_information = nullptr; },
         "Filter registration additional information function is NULL."},
        {"no advance offsets", [](vd_filter_registration_t *r) { r->advance_offsets = nullptr; },
         "Filter registration advance offsets function is NULL."},
        {"no get magic offset", [](vd_filter_registration_t *r) { r->get_magic_offset = nullptr; },
         "Filter registration get magic offset function is NULL."},
        {"duplicate name", [](vd_filter_registration_t *r) { strcpy(r->name, "first"); },
         "Filter registration name already registered. Filter registration names must be "
         "unique."},
        {"duplicate type", [](vd_filter_registration_t *r) { r->type = 40; },
         "Filter registration type 40 already registered."},
        {"magic that begins another",
         [](vd_filter_registration_t *r) {
             // "MAG" is the start of the registered "MAGIC1". Magics must not be prefixes of each
             // other in either direction, as both would then match at the same position.
             memcpy(r->magic, "MAG", 3);
             r->magic_length = 3;
         },
         "Filter registration magic already registered. Filter registration magics must be "
         "unique."},
        {"magic that another begins",
         [](vd_filter_registration_t *r) {
             // The reverse case: the new magic is the longer one, and its first six bytes are the
             // registered "MAGIC1".
             memcpy(r->magic, "MAGIC1-LONGER", 13);
             r->magic_length = 13;
         },
         "Filter registration magic already registered."},
        {"known name, another type",
         [](vd_filter_registration_t *r) {
             // Known names and types are tied together both ways. Type 42 is not taken by the
             // first registration, so the duplicate type check cannot fire before the one for the
             // known name.
             strcpy(r->name, "tar");
             r->type = 42;
         },
         "Filter tar has registered with incorrect type 42. The known type for this filter is "
         "10"},
        {"known type, another name", [](vd_filter_registration_t *r) { r->type = 22; },
         "Filter second has registered with incorrect type 22. This type is reserved for the mtf "
         "filter"},
    };
    zr_test::event_capture events; // the first registration's unknown name
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The statement runs in a child process, so the registrar it sets up never reaches the
        // parent. Every row therefore starts without one and needs no vd_filter_finalise.
        EXPECT_DEATH(
            {
                vd_filter_initialise();
                const vd_filter_registration_t first = registration("first", 40, "MAGIC1");
                vd_filter_registration_accept(&first);
                vd_filter_registration_t second = registration("second", 41, "OTHER");
                r.change(&second);
                vd_filter_registration_check(&second);
            },
            regex_of(r.message));
    }
}

// Starts the registrar alone, without the package, so that the table holds no built-in filters and
// the new registration gets index 0.
TEST(VdFilterRegistrar, AnUnknownNameWithAFreeTypeIsAcceptedWithOneEvent) {
    zr_test::event_capture events;
    vd_filter_initialise();
    const vd_filter_registration_t r = registration("newformat", 30, "NEWF");
    vd_filter_registration_accept(&r);
    ASSERT_EQ(events.count(), 1u);
    EXPECT_NE(events.all()[0].text.find("Unrecognized filter newformat registered"),
              std::string::npos)
        << events.all()[0].text;
    EXPECT_EQ(vd_filter_registrar_count(), 1u);
    // The lookup ignores case and yields the registrar's own entry, the same pointer as access by
    // index.
    EXPECT_EQ(vd_filter_registrar_find_by_name("NEWFORMAT"), vd_filter_registrar_get(0));
    // Two bytes are enough here because "NE" begins the registered "NEWF". A length of 0 must
    // answer false, although an empty prefix would fit every magic.
    EXPECT_TRUE(vd_filter_registrar_magic_registered(reinterpret_cast<const uint8_t *>("NE"), 2));
    EXPECT_FALSE(vd_filter_registrar_magic_registered(reinterpret_cast<const uint8_t *>("NE"), 0));
    vd_filter_finalise();
}

// Type 1 has a name of its own without being a registered filter, while the other types without a
// registration, such as 23, share "unknown".
TEST(VdFilterRegistrar, TypeNames) {
    stream_filter_test::package filters;
    const struct {
        uint8_t type;
        const char *name;
    } rows[] = {{1, "unfiltered"}, {10, "tar"},     {3, "unknown"},    {4, "unknown"},
                {5, "unknown"},    {23, "unknown"}, {20, "cpio_newc"}, {21, "netappdump"}};
    // The type is widened for the failure message, since a uint8_t would be printed as a
    // character.
    for (const auto &r : rows)
        EXPECT_STREQ(vd_filter_type_name(r.type), r.name) << unsigned{r.type};
}

// The rows stand in registration order, which is also the order of the indexes used in the scanner
// check below, so a row put in the wrong place breaks both.
TEST(VdFilterPackage, TheBuiltInRegistrationsAndTheirScanners) {
    stream_filter_test::package filters;
    const struct {
        const char *name;
        uint8_t type;
        const char *version;
        uint8_t flag;
        // A std::string with an explicit length, because several magics hold NUL bytes and
        // netappdump's begins with two.
        std::string magic;
        uint32_t header_size;
        int64_t magic_offset; // for networker computed: no room before a find at 0
    } rows[] = {
        {"tar", 10, "POSIX 1003.1-1990", 1, "ustar", 512, 257},
        {"commvault", 11, "v6.1.0", 1, std::string("TAGHD01\0", 8), 96, 0},
        {"networker", 12, "V7.3", 1, "NETWORKER", 512, -1},
        {"tsm", 13, "v5.3", 2, std::string("ZMNP\0\0\0\x05", 8), 65535, 0},
        {"hpdp", 14, "V6.0", 1, "nNBSABCD", 120, 0},
        {"rman2K", 15, "10.2.0.1.0", 1, std::string("\x06\x62\0\0", 4), 32768, 0},
        {"rman4K", 16, "10.2.0.1.0", 1, std::string("\x06\x82\0\0", 4), 32768, 0},
        {"rman8K", 17, "10.2.0.1.0", 1, std::string("\x06\xA2\0\0", 4), 32768, 0},
        {"rman16K", 18, "10.2.0.1.0", 1, std::string("\x06\xC2\0\0", 4), 32768, 0},
        {"rman32K", 19, "10.2.0.1.0", 1, std::string("\x06\xE2\0\0", 4), 32768, 0},
        {"cpio_newc", 20, "SVR4", 1, "070701", 2048, 0},
        {"netappdump", 21, "7.2.4", 1, std::string("\0\0\xEA\x6C", 4), 1024, 24},
        {"mtf", 22, "1.x", 1, "STAN", 55, 0},
        {"luminex", 26, "v1.0.1.6", 1, "LUMINEX1", 24, 12},
    };
    // This has to stop the test on a mismatch, since the loop uses one index for both the rows and
    // the registrar.
    ASSERT_EQ(vd_filter_registrar_count(), std::size(rows));
    const uint8_t bytes[1] = {0};
    for (uint32_t i = 0; i < std::size(rows); ++i) {
        const vd_filter_registration_t *r = vd_filter_registrar_get(i);
        SCOPED_TRACE(r->name);
        EXPECT_STREQ(r->name, rows[i].name);
        EXPECT_EQ(r->type, rows[i].type);
        EXPECT_STREQ(r->version, rows[i].version);
        EXPECT_EQ(r->flag, rows[i].flag);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(r->magic), r->magic_length),
                  rows[i].magic);
        EXPECT_EQ(r->header_size, rows[i].header_size);
        void *state = nullptr;
        uint32_t user = 0;
        // The callbacks below are handed the state made here, so a refused create ends the test.
        ASSERT_EQ(r->create(nullptr, nullptr, &user, &state), 0u);
        // The offset is the distance from the header's start to its magic: 257 for tar, whose
        // magic lies inside the header, and 0 where the header begins with it.
        EXPECT_EQ(r->get_magic_offset(state, nullptr, &user, 0, bytes, 1), rows[i].magic_offset);
        // Without bytes to look at, every filter has to answer -1, even those whose offset is
        // fixed.
        EXPECT_EQ(r->get_magic_offset(state, nullptr, &user, 0, nullptr, 1), -1);
        EXPECT_EQ(r->additional_information(state, nullptr, &user, 0, 1, nullptr), VD_FILTER_ERROR);
        r->destroy(state, nullptr, &user);
    }
    const vd_filter_scanners_t *set = vd_filter_package_scanners();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->needle_count, 14u);
    // The largest header size among the rows is tsm's 65535.
    EXPECT_EQ(vd_filter_registrar_largest_header_size(), 65535u);
    // The combined scanner finds each magic and maps it to its registration.
    const std::string text = std::string("..070701..ustar..") + rows[11].magic + "..LUMINEX1";
    const auto *base = reinterpret_cast<const uint8_t *>(text.data());
    zr_scanner_match_t m{};
    uint32_t from = 0;
    // Registration indexes in the order the magics occur in the text: cpio_newc is 10, tar 0,
    // netappdump 11 and luminex 13.
    for (uint32_t expected : {10u, 0u, 11u, 13u}) {
        ASSERT_EQ(
            zr_scanner_find_one(set->combined, base, static_cast<uint32_t>(text.size()), from, &m),
            1);
        // A match gives the number of the needle within the scanner, and needle_map turns that
        // into the registration's index.
        EXPECT_EQ(set->needle_map[m.index], expected);
        // Going on one past the last match keeps the same magic from being found again.
        from = m.position + 1;
    }
}

// A table ends at its first nullptr, so this one is empty. The package still counts as started,
// which means that NULL scanners alone do not show a stopped package.
TEST(VdFilterPackage, AnEmptyTableRegistersNothingAndBuildsNoScanners) {
    static const vd_filter_describe_t none[] = {nullptr};
    {
        stream_filter_test::package filters(none);
        EXPECT_TRUE(vd_filter_package_is_started());
        EXPECT_EQ(vd_filter_registrar_count(), 0u);
        EXPECT_EQ(vd_filter_package_scanners(), nullptr);
        // Filter objects then do nothing.
        vd_filter_t *f = vd_filter_create(nullptr, 3, 100, 100, nullptr);
        // The caller owns the array and passes it in for the results; here it must stay empty.
        zr_array_t *locations = zr_array_create(sizeof(vd_filter_location_t));
        const uint8_t data[4] = {'u', 's', 't', 'a'};
        EXPECT_EQ(vd_filter_find_next(f, data, 4, locations), 0u);
        EXPECT_EQ(zr_array_count(locations), 0u);
        zr_array_destroy(locations);
        // The filter is destroyed while the package is still running; the package stops at the end
        // of this block, and the checks after it look at the stopped state.
        vd_filter_destroy(f);
    }
    EXPECT_FALSE(vd_filter_package_is_started());
    EXPECT_FALSE(vd_filter_registrar_exists());
}

// The first start leaves its scanners in place, and the second asserts on finding them. Both run
// in the child process, so no started package is left for later tests.
TEST(VdFilterPackageDeathTest, ASecondStartAsserts) {
    EXPECT_DEATH(
        {
            vd_filter_package_initialise();
            vd_filter_package_initialise();
        },
        "Filter scanner non-NULL\\.");
}

} // namespace
