// Library start and stop: the stages in order, a failure injected at each stage that can fail
// unwinding exactly what started before it in reverse, the leak reports at the stop, and the
// object table. Each case runs in a child process: the packages are process-wide.
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_library.h"
#include "utility/core/zr_service_hooks.h"
#include "utility/core/zr_usebanks.h"

#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The children end with _exit, which skips the leak check of the address sanitizer: run it.
bool leaks_found() {
#if defined(__SANITIZE_ADDRESS__)
    // The recoverable form returns its finding and lets the process go on, so a leak becomes a
    // failed expectation inside the child.
    return __lsan_do_recoverable_leak_check() != 0;
#else
    // Without the sanitizer the leak expectations pass whatever was left behind.
    return false;
#endif
}

// Filled inside the child processes only. The parent's copy stays empty, so each child begins with
// no steps and can compare the whole vector without clearing it first.
std::vector<std::string> steps;
void record_step(const char *step) {
    steps.emplace_back(step);
}

// Two entries, "object types" and "random generator start", have no partner in stop_steps: eleven
// steps start and nine stop. The unwind counts in the failure test depend on that difference.
const std::vector<std::string> start_steps = {
    "sockets start",        "memory package start",   "error stacks start",
    "file package start",   "mutex package start",    "object types",
    "thread package start", "random generator start", "regular expressions start",
    "huge pool start",      "secure sockets start"};
// Reverse order of the start. The steps that undo the earliest stages stand last, which lets
// tail() give the unwinding of a start that broke off part way.
const std::vector<std::string> stop_steps = {
    "secure sockets stop", "huge pool stop",      "regular expressions stop",
    "thread package stop", "mutex package stop",  "file package stop",
    "error stacks stop",   "memory package stop", "sockets stop"};

// Needs n to be at most all.size(). For n = 2 on stop_steps it gives "memory package stop" and
// "sockets stop"; for 0 it gives an empty vector.
std::vector<std::string> tail(const std::vector<std::string> &all, size_t n) {
    return std::vector<std::string>(all.end() - static_cast<long>(n), all.end());
}

// Counted apart from the probe: the probe shows that the stage was reached, these show that the
// installed hooks were really called, once each.
int secure_starts = 0, secure_stops = 0;
void secure_start() {
    ++secure_starts;
}
void secure_stop() {
    ++secure_stops;
}

TEST(ZrLibrary, StartsAndStopsInOrderWithNothingLeft) {
    EXPECT_EQ(korvane_test::run_in_child([] {
                  zr_test::event_capture events;
                  zr_secure_socket_hooks_t hooks = {secure_start, secure_stop, nullptr};
                  zr_hooks_set_secure_socket(&hooks);
                  // Stage 0 injects no failure, so the probe here just records.
                  zr_library_set_probe(0, record_step);
                  ASSERT_TRUE(zr_library_initialise());
                  EXPECT_EQ(steps, start_steps);
                  EXPECT_EQ(secure_starts, 1);
                  EXPECT_TRUE(zr_usebanks_is_initialised());
                  EXPECT_STREQ(zr_objtable_name(0xFFD0C5F3), "log");
                  EXPECT_STREQ(zr_objtable_name(0x956F1A43), "tamberly progress");
                  // A stack made and destroyed while the library runs must not show up in the leak
                  // report at the stop.
                  zr_errstack_destroy(zr_errstack_create(1, "used in between"));
                  // Drops the start steps, so the comparison after the stop sees the stop steps
                  // alone.
                  steps.clear();
                  ASSERT_TRUE(zr_library_finalise());
                  EXPECT_EQ(steps, stop_steps);
                  EXPECT_EQ(secure_stops, 1);
                  EXPECT_FALSE(zr_usebanks_is_initialised());
                  // The streamed text is evaluated only when the expectation fails, so reading
                  // element 0 is never tried on an empty list.
                  EXPECT_EQ(events.count(), 0u) << events.all()[0].text;
                  EXPECT_FALSE(leaks_found());
              }),
              0);
}

TEST(ZrLibrary, AFailedStageUnwindsWhatStartedBeforeIt) {
    struct row {
        uint32_t stage;
        size_t started; // start steps reached, the failing one included
        size_t unwound; // stop steps run, the last ones of the full stop
    };
    // Stage numbers and step counts part ways later on: stage 12 is the tenth recorded step, the
    // huge pool. Nine steps ran before it, two of them without a stop, which leaves 7 to unwind.
    // Stage 8, the random generator, has seven before it, less the object types: 6. Stage 1 fails
    // with nothing started, so nothing is unwound.
    const row rows[] = {{1, 1, 0}, {2, 2, 1}, {5, 5, 4}, {8, 8, 6}, {12, 10, 7}};
    for (const row &r : rows) {
        EXPECT_EQ(korvane_test::run_in_child([r] {
                      zr_test::event_capture events;
                      zr_library_set_probe(r.stage, record_step);
                      ASSERT_FALSE(zr_library_initialise());
                      // Start steps up to and including the failing one, then the unwinding. For
                      // stage 2: "sockets start", "memory package start", "sockets stop". The
                      // failing stage gets no stop step of its own.
                      std::vector<std::string> expected(
                          start_steps.begin(), start_steps.begin() + static_cast<long>(r.started));
                      std::vector<std::string> undone = tail(stop_steps, r.unwound);
                      expected.insert(expected.end(), undone.begin(), undone.end());
                      EXPECT_EQ(steps, expected);
                      EXPECT_FALSE(zr_usebanks_is_initialised());
                      // Unwinding after a failure must be silent: a leak report here would mean
                      // that a stage left something allocated.
                      EXPECT_EQ(events.count(), 0u);
                      // Left as before the call: a second start and a stop work.
                      zr_library_set_probe(0, nullptr);
                      ASSERT_TRUE(zr_library_initialise());
                      ASSERT_TRUE(zr_library_finalise());
                      EXPECT_FALSE(leaks_found());
                  }),
                  0)
            << "stage " << r.stage;
    }
}

// Stands in for a random generator that cannot start; returning false fails the whole start.
bool refuse() {
    return false;
}

TEST(ZrLibrary, TheRandomGeneratorHookCanFailTheStart) {
    EXPECT_EQ(korvane_test::run_in_child([] {
                  zr_hooks_set_random_initialise(refuse);
                  EXPECT_FALSE(zr_library_initialise());
                  // A null hook takes the refusal away. The start that follows also shows that the
                  // failed one left nothing in the way of a retry.
                  zr_hooks_set_random_initialise(nullptr);
                  EXPECT_TRUE(zr_library_initialise());
                  EXPECT_TRUE(zr_library_finalise());
              }),
              0);
}

TEST(ZrLibrary, LeakedErrorStacksAreReportedBeforeLeakedMemory) {
    EXPECT_EQ(korvane_test::run_in_child([] {
                  zr_test::event_capture events;
                  ASSERT_TRUE(zr_library_initialise());
                  // The result is dropped on purpose: this is the stack that the stop has to find
                  // and name.
                  zr_errstack_create(7, "forgotten");
                  void *block = zr_mem_alloc(100);
                  ASSERT_TRUE(zr_library_finalise());
                  std::vector<zr_test::event> all = events.all();
                  // The order follows the stop steps, where the error stacks end before the memory
                  // package, so the stack's report comes first and the block's second.
                  ASSERT_EQ(all.size(), 2u);
                  EXPECT_NE(all[0].text.find("AN ERROR STACK LEAK HAS OCCURRED"),
                            std::string::npos);
                  EXPECT_NE(all[0].text.find("forgotten"), std::string::npos);
                  EXPECT_NE(all[1].text.find("A memory leak was detected"), std::string::npos);
                  // The stop reports the block without taking it from its owner, so it is still
                  // freed here.
                  zr_mem_free(block);
              }),
              0);
}

// A stack made before the start has started the error stacks itself: the start takes them
// over, a failed start leaves the stacks their callers still hold, and the stop ends them.
TEST(ZrLibrary, StartsAfterErrorStacksWereUsedOnTheirOwn) {
    EXPECT_EQ(korvane_test::run_in_child([] {
                  zr_test::event_capture events;
                  zr_errstack_destroy(zr_errstack_create(1, "made and gone before the start"));
                  ASSERT_TRUE(zr_library_initialise());
                  zr_errstack_t *held = zr_errstack_create(3, "held over the stop");
                  ASSERT_TRUE(zr_library_finalise());
                  EXPECT_FALSE(zr_errstack_is_initialised());
                  ASSERT_EQ(events.count(), 1u); // the stop names the stack left alive
                  EXPECT_NE(events.all()[0].text.find("held over the stop"), std::string::npos);

                  // The full stop above ended the error stacks, so this call starts them on their
                  // own once more.
                  zr_errstack_t *early = zr_errstack_create(3, "made before the start");
                  // Stage 5 is the mutex package, which comes after the error stacks. The
                  // unwinding therefore passes their stage, yet must leave them running because a
                  // caller still holds a stack.
                  zr_library_set_probe(5, nullptr);
                  ASSERT_FALSE(zr_library_initialise());
                  EXPECT_TRUE(zr_errstack_is_initialised());
                  EXPECT_STREQ(zr_errstack_get_text(early, 3), "made before the start");
                  zr_library_set_probe(0, nullptr);
                  ASSERT_TRUE(zr_library_initialise());
                  // Destroyed between start and stop, so the second stop has no reason to name it;
                  // the loop below checks that over all captured events.
                  zr_errstack_destroy(early);
                  ASSERT_TRUE(zr_library_finalise());
                  EXPECT_FALSE(zr_errstack_is_initialised());
                  for (const zr_test::event &e : events.all())
                      EXPECT_EQ(e.text.find("made before the start"), std::string::npos) << e.text;
                  (void)held; // its frame went with the area at the first stop
                  EXPECT_FALSE(leaks_found());
              }),
              0);
}

TEST(ZrObjtable, RowsDuplicatesResetAndTheFullTable) {
    EXPECT_EQ(korvane_test::run_in_child([] {
                  zr_objtable_register_types();
                  uint32_t registered = zr_objtable_count();
                  EXPECT_GT(registered, 80u);
                  EXPECT_EQ(zr_objtable_duplicates(), 0u); // every type has its own word
                  // Registering again adds no rows: every word is already there, so each one
                  // counts as a duplicate.
                  zr_objtable_register_types();
                  EXPECT_EQ(zr_objtable_count(), registered);
                  EXPECT_EQ(zr_objtable_duplicates(), registered);
                  // A word already in the table returns 1, and the row keeps its first name, as
                  // the lookup two lines below shows.
                  EXPECT_EQ(ot_add(0xBBF97D80, "again", nullptr), 1);
                  EXPECT_EQ(zr_objtable_duplicates(), registered + 1);
                  EXPECT_STREQ(zr_objtable_name(0xBBF97D80), "error stack");
                  EXPECT_TRUE(zr_objtable_contains(0x2691));
                  char report[ZR_ASSERT_REPORT_SIZE] = {};
                  ot_dmp(nullptr, report);
                  EXPECT_STREQ(report, ""); // the front end enumerates no blocks
                  // Clears the rows and the duplicate count together. The fill below needs an
                  // empty table to reach the limit at exactly ZR_OBJTABLE_ROWS.
                  zr_objtable_reset();
                  EXPECT_EQ(zr_objtable_count(), 0u);
                  EXPECT_EQ(zr_objtable_duplicates(), 0u);
                  EXPECT_FALSE(zr_objtable_contains(0xBBF97D80));
                  zr_test::assert_capture capture;
                  // The words run from 1 upwards and are all different, so each call takes a new
                  // row and the last one fits without an assertion.
                  for (uint32_t i = 0; i < ZR_OBJTABLE_ROWS; ++i)
                      ot_add(i + 1, "row", nullptr);
                  EXPECT_EQ(capture.count(), 0u);
                  // The word must be a new one: a word already present would count as a duplicate
                  // and never ask for a free row.
                  ot_add(0xFFFFFFF0, "one too many", nullptr);
                  EXPECT_EQ(capture.only(), "ot_add: Object table is full.");
              }),
              0);
}

} // namespace
