// The call frame: flag checks, the guard, trace lines, raises and the assertion hook.
#include "vfst/vfst2_frame.h"

#include "tests/support/testsupport.h"
#include "tests/vfst/vfst2_test_support.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_usebanks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using vfst2_test::take;

// Each row gives vfst2_check_flags one flag word and the mask of one call. Forbidden pairs, and
// the random filter's need for the metadata filter, are judged first and the mask last: 0x3 on
// vfst2_open gets the pair message, although 0x1 alone on the same call is refused as an invalid
// flag.
TEST(Vfst2Frame, FlagChecksInOrderAgainstEachCallsMask) {
    struct row {
        const char *call;
        // The bits the call accepts. Flags outside it go into the message as one number: 0x1 with
        // VFST2_FLAG_SKIP_VERIFY on vfst2_store_start reports 0x4000000000000000 only, since 0x1
        // is allowed there, while mask 0 reports both bits of 0x8000000000000004. Mask 0 with no
        // flags is accepted.
        uint64_t mask;
        uint64_t flags;
        const char *message; // NULL: accepted
    };
    const row rows[] = {
        {"vfst2_store_start", VFST2_MASK_STORE_START, 0x3,
         "vfst2_store_start() failed: VFST2_FLAG_COLOCATED and VFST2_FLAG_VNP can not be "
         "specified together."},
        {"vfst2_open", VFST2_MASK_OPEN, 0x30,
         "vfst2_open() failed: VFST2_FLAG_FOREGROUND and VFST2_FLAG_BACKGROUND can not be "
         "specified together."},
        {"vfst2_store_start", VFST2_MASK_STORE_START, 0x101,
         "vfst2_store_start() failed: VFST2_FLAG_VNP and VFST2_FLAG_SKIP_DEDUPLICATION can not be "
         "specified together."},
        {"vfst2_store_start", VFST2_MASK_STORE_START, VFST2_FLAG_FILTER_RANDOM,
         "vfst2_store_start() failed: VFST2_FLAG_FILTER_RANDOM must be specified with "
         "VFST2_FLAG_FILTER_METADATA."},
        {"vfst2_store_start", VFST2_MASK_STORE_START,
         VFST2_FLAG_FILTER_RANDOM | VFST2_FLAG_FILTER_METADATA, nullptr},
        // Checks 1 to 4 look at the bits before the mask.
        {"vfst2_open", VFST2_MASK_OPEN, 0x3,
         "vfst2_open() failed: VFST2_FLAG_COLOCATED and VFST2_FLAG_VNP can not be specified "
         "together."},
        {"vfst2_open", VFST2_MASK_OPEN, 0x1,
         "vfst2_open() failed: Invalid flag encountered '0x00000001'."},
        {"vfst2_store_start", VFST2_MASK_STORE_START, 0x1 | VFST2_FLAG_SKIP_VERIFY,
         "vfst2_store_start() failed: Invalid flag encountered '0x4000000000000000'."},
        {"vfst2_store_start", VFST2_MASK_STORE_START, 0x241, nullptr},
        {"vfst2_connect", VFST2_MASK_CONNECT, VFST2_FLAG_VNP4 | VFST2_FLAG_VNP3, nullptr},
        {"vfst2_connect", VFST2_MASK_CONNECT, VFST2_FLAG_VNP,
         "vfst2_connect() failed: Invalid flag encountered '0x00000001'."},
        {"vfst2_open", VFST2_MASK_OPEN, VFST2_FLAG_FOREGROUND, nullptr},
        {"vfst2_store_file", VFST2_MASK_STORE_FILE, VFST2_FLAG_FILE_OPTION | VFST2_FLAG_IMMUNITY,
         nullptr},
        {"vfst2_store_file", VFST2_MASK_STORE_FILE, VFST2_FLAG_DEFER_OPEN,
         "vfst2_store_file() failed: Invalid flag encountered '0x00002000'."},
        {"vfst2_retrieve_start", VFST2_MASK_RETRIEVE_START, VFST2_FLAG_READ_BUFFERED, nullptr},
        {"vfst2_retrieve_file", VFST2_MASK_RETRIEVE_FILE, VFST2_FLAG_SKIP_VERIFY | 0xE, nullptr},
        {"vfst2_buffer_attach_file", VFST2_MASK_BUFFER_ATTACH_FILE, 0x600C, nullptr},
        {"vfst2_store_increment_reference_count", VFST2_MASK_INCREMENT_REFERENCE_COUNT,
         VFST2_FLAG_ACCEPT_CORRUPT, nullptr},
        {"vfst2_store_buffer", VFST2_MASK_STORE_TAG_BUFFER, VFST2_FLAG_ACCEPT_CORRUPT, nullptr},
        {"vfst2_create", 0, 0, nullptr},
        {"vfst2_create", 0, VFST2_FLAG_IMMUNITY | 0x4,
         "vfst2_create() failed: Invalid flag encountered '0x8000000000000004'."},
    };
    for (const row &r : rows) {
        // std::to_string writes the flags in decimal, so a failure in the row with 0x241 is
        // labelled 577.
        SCOPED_TRACE(std::string(r.call) + " " + std::to_string(r.flags));
        // Starts as NULL in each row, so that an accepted row can prove that no message was
        // written.
        char *message = nullptr;
        // The check takes the flag word as two halves, low first: VFST2_FLAG_IMMUNITY | 0x4 goes
        // in as 0x4 and 0x80000000, and the message shows them joined again.
        vfst2_status_t status =
            vfst2_check_flags(r.call, static_cast<uint32_t>(r.flags),
                              static_cast<uint32_t>(r.flags >> 32), r.mask, &message);
        if (r.message == nullptr) {
            EXPECT_EQ(status, VFST2_SUCCESS);
            EXPECT_EQ(message, nullptr);
        } else {
            EXPECT_EQ(status, VFST2_INVALID_ARGUMENT);
            EXPECT_EQ(take(message), r.message);
        }
    }
}

// A call that passes the guard writes an ENTER and a RETURN line, so initialize, the create
// refused for flag 0x1 and finalize give the six lines expected, with create at 2 and 3 and the
// return of finalize at 5. The refused flag is still traced because flags are checked after the
// entry line, while the create made before the start does not even make the file. The status is
// printed in seven hex digits.
TEST(Vfst2Frame, TraceLinesAndNoneForARefusedCall) {
    IN_CHILD({
        korvane_test::TempDir dir;
        std::string trace = dir.file("vfst.trace");
        setenv("VFST2_API_DEBUG_FILE", trace.c_str(), 1);
        char *message = nullptr;
        EXPECT_EQ(vfst2_create("/pool/", "", 0, 0, &message), VFST2_API_NOT_INITIALIZED);
        EXPECT_EQ(take(message), "vfst2_create() called when API uninitialized.");
        std::ifstream none(trace);
        EXPECT_FALSE(none.good()); // the guard refused it: no line
        ASSERT_EQ(vfst2_initialize("VFST_OST", &message), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_create("/pool/", "", 0x1, 0, &message), VFST2_INVALID_ARGUMENT);
        vfst2_free(message);
        ASSERT_EQ(vfst2_finalize(&message), VFST2_SUCCESS);
        unsetenv("VFST2_API_DEBUG_FILE");
        std::ifstream in(trace);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        ASSERT_EQ(lines.size(), 6u);
        std::regex enter("[0-9]+:[0-9]+:vfst2_initialize<-ENTER");
        EXPECT_TRUE(std::regex_match(lines[0], enter)) << lines[0];
        EXPECT_TRUE(std::regex_match(
            lines[1],
            std::regex("[0-9]+:[0-9]+:vfst2_initialize->RETURN:\"Success\"\\(0x0000000\\)")))
            << lines[1];
        EXPECT_TRUE(std::regex_match(lines[2], std::regex("[0-9]+:[0-9]+:vfst2_create<-ENTER")));
        EXPECT_TRUE(std::regex_match(
            lines[3],
            std::regex("[0-9]+:[0-9]+:vfst2_create->RETURN:\"Invalid argument\"\\(0x8853DB5\\)")))
            << lines[3];
        EXPECT_TRUE(
            std::regex_match(lines[5], std::regex("[0-9]+:[0-9]+:vfst2_finalize->RETURN:.*")));
        // A name the trace cannot use is skipped.
        setenv("VFST2_API_DEBUG_FILE", "-odd", 1);
        vfst2_trace("vfst2_open", true, 0);
        unsetenv("VFST2_API_DEBUG_FILE");
    });
}

// EXPECT_DEATH matches what the dying process wrote to stderr, so the events go there. The newline
// after each message matters too: the expected pattern has one between "function." and "host
// handler".
void events_to_stderr(uint32_t, const char *, const char *format, va_list args) {
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
}

// The number registered next to the handler comes back as the first argument, so the 7 given in
// the death test prints as "host handler called with 7", a line its pattern requires.
void host_handler(uint32_t user, uint32_t, uint32_t) {
    fprintf(stderr, "host handler called with %u\n", user);
}

TEST(Vfst2FrameDeathTest, AnAssertionReachesTheHostAndEndsTheProcess) {
    // The threadsafe style starts the test program afresh for the dying process instead of only
    // forking it, so no thread or lock state of this process is carried over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Leaving through exit(3) or exit(4) would count as a death as well, both codes being nonzero,
    // so it is the pattern that tells the real end from those. It also fixes the order: the
    // assertion text, the notice about the handler, the handler's own line, then "Aborting."
    EXPECT_DEATH(
        {
            zr_hooks_set_event_log(events_to_stderr);
            vfst2_register_assertion_handler(host_handler, 7, 0, 0);
            char *message = nullptr;
            if (vfst2_initialize("VFST_OST", &message) != VFST2_SUCCESS)
                exit(3);
            vfst2_call("vfst2_open", &message, [] {
                ZR_ASSERT_FAIL("A broken invariant.");
                // Only gives the lambda its status type; the assertion above ends the process.
                return VFST2_SUCCESS;
            });
            exit(4); // not reached
        },
        // The event log writes the level tag ("A: ") before each message.
        "A: VFST internal error: Assertion failure: A broken invariant\\.(.|\n)*A: Calling "
        "assertion handler function\\.\nhost handler called with 7\nA: Aborting\\.");
}

// Takes the place of the abort, so that the process lives on and the test can see what later calls
// answer.
void no_abort() {}

// `phase` orders the two threads: 1 means the busy call is inside its lambda, and 2 lets it
// return. Between the two, this thread asserts and tries further calls. From the assertion on,
// vfst2_create, vfst2_is_initialized and even vfst2_finalize answer VFST2_PREVIOUS_INTERNAL_ERROR,
// so the body ends with the library not finalized.
TEST(Vfst2Frame, AfterAnAssertionCallsAreRefusedAndTheRunningOneFails) {
    IN_CHILD({
        char *message = nullptr;
        zr_test::event_capture events;
        ASSERT_EQ(vfst2_initialize("VFST_OST", &message), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_register_assertion_handler(host_handler, 1, 1, 0), VFST2_INVALID_ARGUMENT);
        vfst2_set_abort_for_test(no_abort);
        std::atomic<int> phase{0};
        vfst2_status_t inside = 0;
        std::thread busy([&] {
            inside = vfst2_call("vfst2_store_buffer", nullptr, [&] {
                phase = 1;
                while (phase != 2)
                    std::this_thread::yield();
                // The lambda reports success, yet vfst2_call answers VFST2_INTERNAL_ERROR: an
                // assertion in another thread is taken into account when the call ends, not only
                // when it begins.
                return VFST2_SUCCESS;
            });
        });
        while (phase != 1)
            std::this_thread::yield();
        vfst2_status_t asserting = vfst2_call("vfst2_open", nullptr, [] {
            ZR_ASSERT_FAIL("A broken invariant.");
            // This value does not reach the caller either; the asserting call answers
            // VFST2_INTERNAL_ERROR.
            return VFST2_SUCCESS;
        });
        EXPECT_EQ(asserting, VFST2_INTERNAL_ERROR);
        EXPECT_EQ(vfst2_create("/pool/", "", 0, 0, &message), VFST2_PREVIOUS_INTERNAL_ERROR);
        EXPECT_EQ(take(message), "vfst2_create() called when a previous VFST API call caused an "
                                 "internal error or assertion failure.");
        EXPECT_EQ(vfst2_is_initialized(), VFST2_PREVIOUS_INTERNAL_ERROR);
        EXPECT_EQ(vfst2_finalize(&message), VFST2_PREVIOUS_INTERNAL_ERROR);
        vfst2_free(message);
        phase = 2;
        busy.join();
        EXPECT_EQ(inside, VFST2_INTERNAL_ERROR);
        bool logged = false;
        for (const zr_test::event &e : events.all())
            logged = logged || (e.level == 10 && e.source == "VFST_OST" &&
                                e.text.find("VFST internal error: Assertion failure: A broken "
                                            "invariant.") != std::string::npos);
        EXPECT_TRUE(logged);
    });
}

// The budget leaves 64 over what is already allocated, too little for the create. It is lifted
// only after that call returns, so the out-of-memory message is delivered while the budget is
// still in force. It must be lifted before the second create, whose different status shows that
// this failure does not stick the way an assertion does.
TEST(Vfst2Frame, ARefusedAllocationIsOutOfMemoryAndTheNextCallWorks) {
    IN_CHILD({
        char *message = nullptr;
        ASSERT_EQ(vfst2_initialize("VFST_OST", &message), VFST2_SUCCESS);
        zr_usebanks_set_budget(zr_usebanks_get_allocated() + 64);
        vfst2_status_t refused = vfst2_create("/pool/", "", 0, 0, &message);
        zr_usebanks_set_budget(ZR_MEM_NO_BUDGET);
        EXPECT_EQ(refused, VFST2_OUT_OF_MEMORY);
        EXPECT_EQ(take(message), "vfst2_create() failed: Out of memory.");
        // The next call gets as far as the root, which does not exist (code 10003).
        EXPECT_EQ(vfst2_create("/pool/", "", 0, 0, &message), vfst2_status_t{0x056D2D9F});
        vfst2_free(message);
        EXPECT_EQ(vfst2_finalize(&message), VFST2_SUCCESS);
    });
}

} // namespace
