// Observe objects and progress: registrations, stores by hint, gets, removal, refresh, links
// between objects, and the progress lines and observations.
#include "utility/core/zr_o_stream.h"
#include "utility/core/zr_observe.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The observe tests store, look up, register, refresh and remove named values on an observe
// object, and the progress tests drive a progress reporter that logs lines and publishes into such
// an object. Values are read back through value_of, which ignores the result of the get and relies
// on the entry being filled in even for an unknown description. Callback values come from
// count_calls, whose number shows how often the object has run it. Errors are handed over to the
// test, which compares a line of the stack and then destroys it.
std::string value_of(zr_observe_t *o, const char *description, uint32_t hint = 0) {
    zr_observation_t entry;
    zr_observe_get(o, description, hint, &entry);
    return entry.value;
}

// The context behind a registered callback. While fail is set the callback returns before
// counting, so failed runs leave calls unchanged.
struct counter_context {
    int calls = 0;
    bool fail = false;
};

// Counts before printing, so the first successful run yields "1" and the value equals the number
// of successful runs so far. The error it returns travels through the object to whoever called it,
// and the test destroys it there.
zr_errstack_t *count_calls(void *context, char *value) {
    auto *c = static_cast<counter_context *>(context);
    if (c->fail)
        return zr_errstack_create(3, "observation failed");
    snprintf(value, ZR_OBSERVE_BUFFER, "%d", ++c->calls);
    return nullptr;
}

// Gives each test a new object. Tests that attach contexts or link objects undo that themselves
// before TearDown destroys the object.
struct ObserveTest : ::testing::Test {
    zr_observe_t *o = nullptr;
    void SetUp() override { ASSERT_EQ(zr_observe_create(&o), nullptr); }
    void TearDown() override { zr_observe_destroy(o); }
};

TEST_F(ObserveTest, StoresGetsAndHints) {
    EXPECT_EQ(value_of(o, "absent"), "Unavailable");
    zr_observe_update(o, "Speed", "10", 0);
    // The same description at hint 0 overwrites the value, so the count stays at one.
    zr_observe_update(o, "Speed", "11", 0);
    EXPECT_EQ(o->entry_count, 1u);
    EXPECT_EQ(value_of(o, "Speed"), "11");
    zr_observe_update(o, "Speed", "12", 5); // a hint beyond the entries appends
    EXPECT_EQ(o->entry_count, 2u);
    // A lookup whose hint lies beyond the entries finds nothing, although "Speed" is stored twice
    // by now.
    EXPECT_EQ(value_of(o, "Speed", 9), "Unavailable");
    std::string long_description(100, 'd'), long_value(200, 'v');
    zr_observe_update(o, long_description.c_str(), long_value.c_str(), 0);
    // The 200 character value is cut to 127, while the 100 character description still finds its
    // entry.
    EXPECT_EQ(value_of(o, long_description.c_str()), std::string(127, 'v'));
    for (int i = 0; i < 20; ++i) // past the sixteen entries the object starts with
        zr_observe_update(o, ("k" + std::to_string(i)).c_str(), "x", 0);
    // Two "Speed" entries, the long one and twenty new ones make 23.
    EXPECT_EQ(o->entry_count, 23u);
    zr_observe_check(o, ZR_CHECK_FULL);

    ASSERT_EQ(zr_observe_remove(o, "SPEED", 0), nullptr); // not at the hint: any case
    // Only one of the two "Speed" entries goes, so 23 becomes 22.
    EXPECT_EQ(o->entry_count, 22u);
    zr_errstack_t *e = zr_observe_remove(o, "none", 0);
    EXPECT_STREQ(zr_errstack_get_line(e, 0),
                 "zr_observe_remove: Description \"none\" could not be found");
    zr_errstack_destroy(e);
}

TEST_F(ObserveTest, RegistrationsAndRefresh) {
    counter_context a, b;
    // The context must be attached before a callback can be registered with it; here it is not,
    // and the registration is refused.
    zr_errstack_t *e = zr_observe(o, count_calls, &a, "Calls", 0);
    EXPECT_STREQ(zr_errstack_get_line(e, 0),
                 "zr_observe: Cannot register observation, Attempted to register with a context "
                 "that has not been attached.");
    zr_errstack_destroy(e);
    EXPECT_EQ(zr_observe_attach(o, &a), 0u);
    EXPECT_EQ(zr_observe_attach(o, &b), 1u);
    EXPECT_EQ(zr_observe_attach(o, &a), 0u); // already attached: its index
    ASSERT_EQ(zr_observe(o, count_calls, &a, "Calls", 0), nullptr);
    // Registering runs the callback once at once, so a value is there before any refresh.
    EXPECT_EQ(value_of(o, "Calls"), "1");
    // Descriptions are compared without regard to case, so "CALLS" collides with "Calls" even
    // though it comes with another context.
    e = zr_observe(o, count_calls, &b, "CALLS", 0);
    EXPECT_STREQ(zr_errstack_get_line(e, 0),
                 "zr_observe: Cannot register observation function, Description \"CALLS\" already "
                 "exists in this observe object");
    zr_errstack_destroy(e);
    b.fail = true;
    // An error from that first run is passed out of the registration, and the description has no
    // value afterwards.
    e = zr_observe(o, count_calls, &b, "Other", 0);
    EXPECT_STREQ(zr_errstack_get_line(e, 0), "observation failed");
    zr_errstack_destroy(e);
    EXPECT_EQ(value_of(o, "Other"), "Unavailable");

    ASSERT_EQ(zr_observe_refresh(o), nullptr);
    ASSERT_EQ(zr_observe_refresh(o), nullptr);
    // One run at registration and one for each of the two refreshes give 3.
    EXPECT_EQ(value_of(o, "Calls"), "3");
    a.fail = true;
    // A failing callback makes the whole refresh return an error, which the caller owns.
    e = zr_observe_refresh(o);
    ASSERT_NE(e, nullptr);
    zr_errstack_destroy(e);
    a.fail = false;

    ASSERT_EQ(zr_observe_deregister(o, &a, "calls", true, 0), nullptr);
    EXPECT_EQ(value_of(o, "Calls"), "Unavailable");
    // The description went with the first deregistration, so a second one is an error rather than
    // a silent success.
    e = zr_observe_deregister(o, &a, "Calls", false, 0);
    EXPECT_STREQ(zr_errstack_get_line(e, 0),
                 "zr_observe_deregister: Description \"Calls\" could not be found");
    zr_errstack_destroy(e);
    zr_observe_detach(o, &a);
    zr_observe_detach(o, &b);
    EXPECT_EQ(mutex_variable_get(o->attached), 0u);
}

TEST_F(ObserveTest, LinkedObjectsGatherValuesAndOnlyOneObserverAtATime) {
    zr_observe_t *observed = nullptr, *second = nullptr;
    ASSERT_EQ(zr_observe_create(&observed), nullptr);
    ASSERT_EQ(zr_observe_create(&second), nullptr);
    counter_context c;
    zr_observe_attach(observed, &c);
    ASSERT_EQ(zr_observe(observed, count_calls, &c, "Inner", 0), nullptr);

    ASSERT_EQ(zr_observe_link(observed, o), nullptr);
    // Refreshing the observer also refreshes the object linked to it: registration made "Inner" 1,
    // and this single refresh makes it 2.
    ASSERT_EQ(zr_observe_refresh(o), nullptr);
    EXPECT_EQ(value_of(o, "Observe Attached"), "Observe Attached");
    EXPECT_EQ(value_of(o, "Inner"), "2"); // the observed refreshed first

    zr_errstack_t *e = zr_observe_link(second, o);
    ASSERT_NE(e, nullptr);
    // The reason for the refusal is the last line of the stack, so it is found through the depth
    // rather than at a fixed index.
    EXPECT_STREQ(zr_errstack_get_line(e, zr_errstack_get_depth(e) - 1),
                 "Observe objects may only be observed by one observer");
    zr_errstack_destroy(e);
    // The refused link leaves no attachment behind on either side: second has none, and o keeps
    // the one from its first link.
    EXPECT_EQ(mutex_variable_get(second->attached), 0u);
    EXPECT_EQ(mutex_variable_get(o->attached), 1u);

    ASSERT_EQ(zr_observe_unlink(observed, o), nullptr);
    EXPECT_EQ(value_of(o, "Observe Attached"), "Unavailable");
    EXPECT_EQ(zr_observe_unlink(observed, o), nullptr); // not linked: nothing
    zr_observe_detach(observed, &c);
    zr_observe_destroy(observed);
    zr_observe_destroy(second);
}

// Sends a log into a rope so that the progress lines can be compared as text. The log writes to
// the stream and the stream to the rope, so TearDown takes them down in that order.
struct ProgressTest : ::testing::Test {
    zr_o_stream_t *stream = zr_o_stream_create();
    zr_rope_t *out = zr_rope_create(nullptr);
    zr_log_t *log = nullptr;
    void SetUp() override {
        zr_o_stream_attach_rope(stream, out);
        log = zr_log_create(nullptr, nullptr, stream);
        // With the flags at zero the lines hold the bare message, which lets the tests compare
        // them whole.
        log->stream_flags = 0;
        zr_log_set_level(log, ZR_LOG_SINK_STREAM, ZR_LOG_NOTICE);
    }
    void TearDown() override {
        zr_log_destroy(log);
        zr_o_stream_destroy(stream);
        zr_rope_destroy(out);
    }
    // Takes the text and empties the rope, so each call returns just what was logged since the one
    // before. The copy has to be made before the clear.
    std::string lines() {
        std::string t = zr_rope_text(out);
        zr_rope_clear(out);
        return t;
    }
};

TEST_F(ProgressTest, PercentagesAtMostOnceASecondAndTheEnd) {
    zr_progress_t *p = zr_progress_create_format(log, 200, nullptr, "Copying %s", "pool");
    zr_progress_begin(p);
    EXPECT_EQ(lines(), "Copying pool...\n");
    zr_progress_update(p, 199);
    EXPECT_EQ(lines(), ""); // within the first second
    p->next_report = 0;     // a second has passed
    zr_progress_update(p, 199);
    // 199 of 200 is 99.5 percent, which is rounded down to 99.
    EXPECT_EQ(lines(), "Copying pool (99% complete)\n");
    p->next_report = 0;
    zr_progress_update(p, 500); // capped at the total, and 99 again: nothing
    EXPECT_EQ(lines(), "");
    zr_progress_end(p, nullptr);
    // The 100 percent line is left for the end; even an update past the total did not print it.
    EXPECT_EQ(lines(), "Copying pool (100% complete)\nCopying pool completed after 0 seconds.\n");
    zr_progress_destroy(p);

    // A total of zero leaves nothing to divide by, and update must still cope with it.
    p = zr_progress_create(log, "Empty", 0, nullptr);
    zr_progress_begin(p);
    p->next_report = 0;
    zr_progress_update(p, 0);
    // Drops what begin and update logged, so that the next comparison sees the end alone.
    lines();
    zr_errstack_t *e = zr_errstack_create(11, "disk gone");
    // An end with an error prints the failure in place of the 100 percent line and does not take
    // the error over; the test destroys it below.
    zr_progress_end(p, e);
    EXPECT_EQ(lines(), "Empty failed after 0 seconds. Error: disk gone\n");
    zr_errstack_destroy(e);
    EXPECT_EQ(zr_progress_update_check_cancel(p, 0, nullptr, nullptr), nullptr);
    zr_progress_destroy(p);
}

TEST_F(ProgressTest, PublishesItsObservations) {
    zr_observe_t *o = nullptr;
    ASSERT_EQ(zr_observe_create(&o), nullptr);
    zr_progress_t *p = zr_progress_create(log, "Verifying", 1000, o);
    EXPECT_EQ(zr_progress_get_observe(p), o);
    EXPECT_EQ(value_of(o, "Progress Description"), "Verifying");
    EXPECT_EQ(value_of(o, "Total Items"), "1000");
    zr_progress_begin(p);
    p->next_report = 0;
    zr_progress_update(p, 250);
    ASSERT_EQ(zr_observe_refresh(o), nullptr);
    // 250 of 1000 items is 25 percent.
    EXPECT_EQ(value_of(o, "Percent Complete"), "25");

    // A second progress on the same object cannot register its names.
    zr_progress_t *second = zr_progress_create(log, "Other", 5, o);
    // Creating a progress returns no error stack, so the failed registration shows up as the value
    // of the description instead.
    EXPECT_NE(value_of(o, "Progress Description").find("already exists"), std::string::npos);
    zr_progress_destroy(second);

    zr_progress_destroy(p);
    // With both progresses destroyed, none of their entries is left on the object.
    EXPECT_EQ(o->entry_count, 0u);
    zr_observe_destroy(o); // nothing attached: at once
}

} // namespace
