// Start and stop of the VFST library, its version text and the creation of a local pool.
#include "vfst/vfst2_frame.h"

#include "tests/support/testsupport.h"
#include "tests/vfst/vfst2_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using vfst2_test::take;

// The library's state belongs to the process, so the whole sequence shares one child: calls before
// the first start, a start, a refused second start, a refused stop, then a stop. The second cycle
// proves that a stop leaves nothing behind that would block the next start.
TEST(Vfst2Library, StartAndStopTwiceInOneProcess) {
    IN_CHILD({
        char *message = nullptr;
        EXPECT_EQ(vfst2_is_initialized(), VFST2_API_NOT_INITIALIZED);
        EXPECT_STREQ(vfst2_get_version_string(), "API uninitialized");
        EXPECT_EQ(vfst2_finalize(&message), VFST2_API_NOT_INITIALIZED);
        EXPECT_EQ(take(message), "vfst2_finalize() called when API uninitialized.");
        for (int cycle = 0; cycle < 2; ++cycle) {
            SCOPED_TRACE(cycle);
            // The pointer starts non-null so that the nullptr check below proves that a successful
            // start writes it. With nullptr here the check would pass even if the call ignored the
            // argument.
            message = reinterpret_cast<char *>(1);
            ASSERT_EQ(vfst2_initialize("VFST_OST", &message), VFST2_SUCCESS);
            EXPECT_EQ(message, nullptr);
            EXPECT_EQ(vfst2_is_initialized(), VFST2_SUCCESS);
            EXPECT_EQ(vfst2_initialize("VFST_OST", &message), VFST2_API_ALREADY_INITIALIZED);
            EXPECT_EQ(take(message), "vfst2_initialize() called when API already initialized.");
            std::string version = vfst2_get_version_string();
            EXPECT_EQ(version, "VFST_OST Developer V3.9.7 (21-Aug-2014) r51088");
            // A handle in the table holds the library up.
            int handle = 0;
            // The table is changed with the API lock held, the count outside it. They are two
            // separate records, so both are raised here and both are undone below before the stop
            // that is expected to succeed.
            vfst2_lock_api();
            ASSERT_TRUE(vfst2_handle_table_insert(&handle));
            vfst2_unlock_api();
            vfst2_handle_count_add(1);
            EXPECT_EQ(vfst2_finalize(&message), VFST2_HANDLES_STILL_ALLOCATED);
            EXPECT_EQ(take(message),
                      "finalise_internal() failed: There are 1 allocated VFST handles.");
            EXPECT_EQ(vfst2_is_initialized(), VFST2_SUCCESS);
            vfst2_lock_api();
            // The refused stop has to leave the entry in place. A stop that emptied the table
            // first and failed afterwards would be caught here.
            EXPECT_TRUE(vfst2_handle_table_contains(&handle));
            EXPECT_TRUE(vfst2_handle_table_remove(&handle));
            vfst2_unlock_api();
            vfst2_handle_count_add(-1);
            message = reinterpret_cast<char *>(1);
            EXPECT_EQ(vfst2_finalize(&message), VFST2_SUCCESS);
            EXPECT_EQ(message, nullptr);
            EXPECT_EQ(vfst2_is_initialized(), VFST2_API_NOT_INITIALIZED);
        }
    });
}

// Of the 200 letters 127 remain, in the application name and in the version string alike. The
// version string then has no version number after the name, whereas the short name VFST_OST is
// followed by one.
TEST(Vfst2Library, TheApplicationNameNamesTheEngineAndIsCut) {
    // The first start in a process fixes the engine's name, so an earlier start in the same
    // process would change the version string expected here.
    IN_CHILD({
        std::string name(200, 'A');
        ASSERT_EQ(vfst2_initialize(name.c_str(), nullptr), VFST2_SUCCESS);
        std::string version = vfst2_get_version_string();
        EXPECT_EQ(version, std::string(127, 'A'));
        EXPECT_STREQ(vfst2_application_name(), std::string(127, 'A').c_str());
        EXPECT_EQ(vfst2_finalize(nullptr), VFST2_SUCCESS);
        // The engine keeps the first name of the process; the event source follows the start.
        ASSERT_EQ(vfst2_initialize(nullptr, nullptr), VFST2_SUCCESS);
        EXPECT_STREQ(vfst2_application_name(), "VFST_API");
        EXPECT_EQ(std::string(vfst2_get_version_string()).substr(0, 3), "AAA");
        EXPECT_EQ(vfst2_finalize(nullptr), VFST2_SUCCESS);
    });
}

// All rows share one started library, so a refused create must not disturb the rows after it.
TEST(Vfst2Library, CreatingALocalPool) {
    // The status of engine code 10003.
    constexpr vfst2_status_t NO_DIRECTORY = 0x056D2D9F;
    IN_CHILD({
        korvane_test::TempDir dir;
        std::string valid = dir.file("valid.txt");
        std::ofstream(valid) << "=====(BeginVollerandSettingsV2)=====\nMaxDisk 1G\n"
                                "=====(EndVollerandSettingsV2)=====\n";
        std::string invalid = dir.file("invalid.txt");
        std::ofstream(invalid) << "=====(BeginVollerandSettingsV2)=====\nClusterTreeDepth 1\n"
                                  "=====(EndVollerandSettingsV2)=====\n";
        ASSERT_EQ(vfst2_initialize("VFST_OST", nullptr), VFST2_SUCCESS);
        struct row {
            const char *location;
            // Either the path of a settings file, an empty string, or a predefined name behind an
            // underscore: "_empty" is accepted, while "_fast" is refused with the underscore
            // dropped in the message. A std::string cannot hold a null pointer, so null settings
            // are checked after the loop.
            std::string settings;
            uint32_t flags_low;
            vfst2_status_t status;
            const char *message_part;
        };
        const row rows[] = {
            {"/pool/", dir.file("missing.txt"), 0, VFST2_BAD_SETTINGS, "No such file"},
            // Settings accepted: the create itself finds no directory there.
            {"/pool/", valid, 0, NO_DIRECTORY, "No directory found at \"/pool/\"."},
            {"/pool/", "", 0, NO_DIRECTORY, "No directory found at \"/pool/\"."},
            {"/pool/", "_empty", 0, NO_DIRECTORY, "No directory found at \"/pool/\"."},
            {"/pool/", "_fast", 0, VFST2_INVALID_ARGUMENT,
             "The predefined settings name \"fast\" is not recognized."},
            {"/pool/", invalid, 0, VFST2_BAD_SETTINGS, "Error at line 2."},
            {nullptr, "", 0, VFST2_INVALID_ARGUMENT,
             "vfst2_create() failed: Parameter \"location\" is NULL."},
            {"/pool/", "", 0x40, VFST2_INVALID_ARGUMENT, "Invalid flag encountered '0x00000040'."},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.settings);
            char *message = nullptr;
            EXPECT_EQ(vfst2_create(r.location, r.settings.c_str(), r.flags_low, 0, &message),
                      r.status);
            std::string text = take(message);
            EXPECT_NE(text.find(r.message_part), std::string::npos) << text;
        }
        char *message = nullptr;
        EXPECT_EQ(vfst2_create("/pool/", nullptr, 0, 0, &message), VFST2_INVALID_ARGUMENT);
        EXPECT_EQ(take(message), "vfst2_create() failed: Parameter \"settings_file\" is NULL.");
        EXPECT_EQ(vfst2_finalize(nullptr), VFST2_SUCCESS);
    });
}

} // namespace
