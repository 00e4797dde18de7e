// Event channels against a zulsim: no events, detached events posted by the host through I/O
// control in one, two and three records, the channel's sequence, payloads fetched fragment by
// fragment, payload lengths that do not fit, deletion, and an asynchronous copy's event.
#include "tests/e2e/plugin_session.h"
#include "tests/e2e/zulsim_seed.h"
#include "tests/support/gtest/expect_sts.h"
#include "tests/support/process.h"
#include "transport/ost_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace korvane_test;

namespace {

// Image records in the message form the host hands to I/O control; their texts live here.
struct Records {
    // The records point into these strings, so the vector must not grow or have its strings
    // replaced once the constructor has run.
    std::vector<std::string> names;
    std::vector<ost_image_info_v2_t> records;
    // One writable empty string stands for the unused texts. It lives inside the object, so a
    // copied Records would still point at the first one's; pass it by reference, as post() does.
    char empty[1] = "";

    // The names are moved in first and sized once, which keeps the pointers taken in the loop
    // valid. Fields the loop does not set stay zero from resize().
    explicit Records(std::vector<std::string> basenames) : names(std::move(basenames)) {
        records.resize(names.size());
        for (size_t i = 0; i < names.size(); i++) {
            ost_image_info_v2_t &r = records[i];
            r.version = 10;
            r.def.def.basename = names[i].data();
            for (char **t : {&r.def.def.img_date, &r.def.def.short_text, &r.def.def.long_text,
                             &r.def.def.last_text, &r.def.application_name, &r.def.application_text,
                             &r.def.app_text1, &r.def.app_text2, &r.def.app_text3, &r.server_name,
                             &r.long_text})
                *t = empty;
            // A different number in each record, 1000, 1001, 1002, so that a fragment returned in
            // the wrong place shows when the test compares it with 1000 + f.
            r.value1 = 1000 + i;
        }
    }
};

// Posts one detached event made of all the records in recs and returns the I/O control's status.
// The event's id comes back through id; the payload lives on this stack frame, so it serves for
// this one call.
sts_t post(PluginSession &s, stspi_server_t *sh, Records &recs, uint64_t *id) {
    static char text[] = "image set";
    ost_event_payload_t payload{};
    payload.kind = OST_EVT_IMG_DUP;
    payload.text = text;
    // One fragment for each image record, so both counts come from the same vector and must agree.
    payload.total_fragments = recs.records.size();
    payload.image_count = static_cast<u_int>(recs.records.size());
    payload.images = recs.records.data();
    int32_t detail = 1;
    stspi_ioctl_detached_event_t args{&detail, &payload, id};
    return s.table()->iocontrol(sh, STSPI_IOCTL_ADD_DETACHED_EVENT, &args);
}

// A host buffer of the event's payload length.
struct Payload {
    // Words rather than bytes, so that the buffer is aligned for the structures it is cast to. The
    // extra word covers a length that is no multiple of eight: 12568 bytes give 1572 words, or
    // 12576 bytes.
    std::vector<uint64_t> words;
    explicit Payload(uint64_t length) : words(length / 8 + 1) {}
    stspi_event_payload_t *head() {
        return reinterpret_cast<stspi_event_payload_t *>(words.data());
    }
    // Fragments start at byte 520, after the head, and lie 12048 bytes apart: fragment 2 starts at
    // 24616 and ends at 36664, the length of a three-fragment payload. The index is not checked,
    // so it must be below the event's fragment count.
    const stspi_image_info_v10_t &fragment(size_t i) const {
        return *reinterpret_cast<const stspi_image_info_v10_t *>(
            reinterpret_cast<const char *>(words.data()) + 520 + i * 12048);
    }
};

} // namespace

// The plug-in session runs in a child while the zulsim belongs to the parent, which reads its log
// once the child has returned 0. Events of one, two and three records cover a lone request, one
// continuation and several.
TEST(Events, PostedEventsComeBackInOrderWithEveryFragment) {
    ZulsimProcess z;
    ASSERT_EQ(run_in_child([&] {
                  PluginSession s;
                  stspi_server_t *sh = nullptr;
                  ASSERT_STS(s.open(server_name(z), "", "", &sh), STS_OK);
                  stspi_evchannel_t *ch = nullptr;
                  ASSERT_STS(s.table()->open_evchannel(host_context(), server_name(z).c_str(),
                                                       nullptr, nullptr, 0, 0, 0, 0, &ch),
                             STS_OK);
                  stspi_event_t ev{};
                  s.mark();
                  // An empty channel answers at once with a status of its own, which is also how
                  // the reading of events ends further down.
                  EXPECT_STS(s.table()->get_event(ch, &ev), STS_ERR_NO_EVENTS);
                  EXPECT_TRUE(s.said("No events to report"));

                  Records one({"a1"}), two({"b1", "b2"}), three({"c1", "c2", "c3"});
                  uint64_t ids[3] = {};
                  // All three are posted before any is read, so the ids compared in the loop prove
                  // that the channel keeps the posting order.
                  ASSERT_STS(post(s, sh, one, &ids[0]), STS_OK) << s.transcript();
                  ASSERT_STS(post(s, sh, two, &ids[1]), STS_OK);
                  ASSERT_STS(post(s, sh, three, &ids[2]), STS_OK);
                  EXPECT_NE(ids[0], 0u);

                  Records *all[3] = {&one, &two, &three};
                  for (int k = 0; k < 3; k++) {
                      SCOPED_TRACE(k);
                      ASSERT_STS(s.table()->get_event(ch, &ev), STS_OK) << s.transcript();
                      EXPECT_EQ(ev.event_id, ids[k]);
                      EXPECT_EQ(ev.event_flags, 1u);
                      EXPECT_EQ(ev.payload_type, 1u);
                      // The head's 520 bytes and 12048 for each fragment: 12568, 24616 and 36664
                      // for k of 0, 1 and 2.
                      EXPECT_EQ(ev.payload_length, 12568u + 12048u * k);
                      EXPECT_STREQ(ev.server_name, server_name(z).c_str());
                      Payload p(ev.payload_length);
                      ASSERT_STS(s.table()->get_event_payload(sh, &ev, p.head()), STS_OK)
                          << s.transcript();
                      EXPECT_STREQ(p.head()->text, "image set");
                      EXPECT_EQ(p.head()->fragment_count, uint64_t(k + 1));
                      for (int f = 0; f <= k; f++) {
                          const auto &r = p.fragment(f);
                          EXPECT_STREQ(r.def.def.basename, all[k]->names[f].c_str());
                          EXPECT_EQ(r.version, 10u);
                          // Records sets just the outer version; the inner one must come back
                          // filled in as well.
                          EXPECT_EQ(r.def.version, 10u);
                          EXPECT_EQ(r.value1, 1000u + f);
                          // Posted as an empty string, so the server's name was put in on the way.
                          EXPECT_STREQ(r.server_name, server_name(z).c_str());
                      }
                  }
                  // None of the three events was deleted, so this shows that the channel moves
                  // past what it has handed out.
                  EXPECT_STS(s.table()->get_event(ch, &ev), STS_ERR_NO_EVENTS);
                  EXPECT_STS(s.table()->close_evchannel(&ch), STS_OK);
                  // Closing takes the pointer's address and must clear it.
                  EXPECT_EQ(ch, nullptr);
                  EXPECT_STS(s.close(sh), STS_OK);
                  EXPECT_STS(s.terminate(), STS_OK);
              }),
              0);
    // One record: a lone ADD; three: ADD and two CONTD, the last saying no more follow.
    auto adds = z.lines_with("added event id");
    ASSERT_EQ(adds.size(), 3u);
    EXPECT_NE(adds[0].find("more 0"), std::string::npos);
    EXPECT_NE(adds[2].find("3 fragments announced, more 1"), std::string::npos);
    auto contd = z.lines_with("continued event id");
    // None for the first event, one for the second and two for the third, in posting order;
    // entries 1 and 2 therefore belong to the three-record event.
    ASSERT_EQ(contd.size(), 3u);
    EXPECT_NE(contd[0].find("more 0"), std::string::npos); // the second record of two
    EXPECT_NE(contd[1].find("more 1"), std::string::npos);
    EXPECT_NE(contd[2].find("more 0"), std::string::npos);
    // As many requests received as continuations logged: no record was sent twice.
    EXPECT_EQ(z.lines_with("recv OST_ADD_DETACHED_EVENT_CONTD").size(), 3u);
    // Three fragments travel in two replies.
    EXPECT_EQ(z.lines_with("fragments 0 to 1 of 3").size(), 1u);
    // Fragment numbers count from 0, so the second reply carries just the last of the three.
    EXPECT_EQ(z.lines_with("fragments 2 to 2 of 3").size(), 1u);
}

TEST(Events, PayloadLengthsThatDoNotFitAndDeletedEvents) {
    ZulsimProcess z;
    ASSERT_EQ(
        run_in_child([&] {
            PluginSession s;
            stspi_server_t *sh = nullptr;
            ASSERT_STS(s.open(server_name(z), "", "", &sh), STS_OK);
            Records three({"c1", "c2", "c3"});
            uint64_t id = 0;
            // Posted before the channel is opened: an event waits for a channel that comes later.
            ASSERT_STS(post(s, sh, three, &id), STS_OK);
            stspi_evchannel_t *ch = nullptr;
            ASSERT_STS(s.table()->open_evchannel(host_context(), server_name(z).c_str(), nullptr,
                                                 nullptr, 0, 0, 0, 0, &ch),
                       STS_OK);
            stspi_event_t ev{};
            ASSERT_STS(s.table()->get_event(ch, &ev), STS_OK);
            // Sized for the true length of three fragments. The false lengths below are all
            // smaller, so the buffer itself is never too short.
            Payload p(ev.payload_length);
            // A copy with the right id, of which only the length is changed; ev stays intact for
            // the deletion.
            stspi_event_t wrong = ev;
            // A length of two fragments for an event of three.
            wrong.payload_length = 12568 + 12048;
            EXPECT_STS(s.table()->get_event_payload(sh, &wrong, p.head()), STS_ERR_SOFTWARE);
            // Lengths that cannot hold one fragment are refused before anything is asked
            // (once they wrapped to a huge count and wrote past the buffer).
            for (uint64_t length : {uint64_t(1), uint64_t(520), uint64_t(12567)}) {
                // A single byte, a head without a fragment, and one byte less than the 12568 that
                // a head and one fragment need.
                wrong.payload_length = length;
                EXPECT_STS(s.table()->get_event_payload(sh, &wrong, p.head()), STS_ERR_INVALID_ARG)
                    << length;
            }
            EXPECT_STS(s.table()->delete_event(sh, &ev), STS_OK);
            // After the deletion the two calls answer differently: fetching the payload reports no
            // events, deleting again reports not found.
            EXPECT_STS(s.table()->get_event_payload(sh, &ev, p.head()), STS_ERR_NO_EVENTS);
            EXPECT_STS(s.table()->delete_event(sh, &ev), STS_ERR_NOT_FOUND);
            // Push delivery is refused without opening anything.
            stspi_evchannel_t *push = nullptr;
            // The fifth argument, 1 here and 0 for the channels that open, is what asks for push
            // delivery.
            EXPECT_STS(s.table()->open_evchannel(host_context(), server_name(z).c_str(), nullptr,
                                                 nullptr, 1, 0, 0, 0, &push),
                       STS_ERR_NOT_SUPPORTED);
            EXPECT_EQ(push, nullptr);
            EXPECT_STS(s.table()->close_evchannel(&ch), STS_OK);
            EXPECT_STS(s.close(sh), STS_OK);
            EXPECT_STS(s.terminate(), STS_OK);
        }),
        0);
    // The two-fragment length and the fetch after deletion reached the zulsim; the three short
    // lengths did not, which proves they were refused on the plug-in's side.
    EXPECT_EQ(z.lines_with("recv OST_GET_EVENT_PAYLOAD").size(), 2u) << z.output();
}

TEST(Events, AnAsynchronousCopyAnnouncesItsImage) {
    TempDir root{"zulsim-root"};
    const std::string address = loopback_address();
    // The source image is laid down under the same root and address that the zulsim is then
    // started with. Its 4096 bytes are the size the event must report at the end.
    seed_image(root.path(), address, "store1", "lsu1", "src", "0001", 4096,
               {{0, seed_bytes(4096, 3)}});
    ZulsimProcess::Options o;
    o.address = address;
    o.root = root.path();
    ZulsimProcess z(o);
    ASSERT_EQ(run_in_child([&] {
                  // Set inside the child and before the session opens, so the parent's environment
                  // stays as it was.
                  setenv("KORVANE_TEST_TIME_SCALE", "0.01", 1);
                  PluginSession s;
                  stspi_server_t *sh = nullptr;
                  ASSERT_STS(s.open(server_name(z), "", "", &sh), STS_OK);
                  stspi_lsu_t lsu{};
                  lsu.sh = sh;
                  snprintf(lsu.lsu_name, sizeof lsu.lsu_name, "lsu1");
                  stspi_image_def_v10_t to{}, from{};
                  snprintf(to.def.basename, sizeof to.def.basename, "dup");
                  snprintf(to.def.img_date, sizeof to.def.img_date, "0002");
                  snprintf(from.def.basename, sizeof from.def.basename, "src");
                  snprintf(from.def.img_date, sizeof from.def.img_date, "0001");
                  stspi_imageset_t set{};
                  snprintf(set.text, sizeof set.text, "nightly");
                  stspi_async_op_t *op = nullptr;
                  // The destination comes before the source in the arguments; both images are on
                  // the same lsu. The set's text becomes the text of the event.
                  ASSERT_STS(s.table()->async_copy_image(&lsu, &to, &lsu, &from, &op, set, 1),
                             STS_OK);
                  stspi_async_result_t result{};
                  // Two outcomes to check: the status of the wait itself, and in result.error that
                  // of the copy it waited for.
                  ASSERT_STS(s.table()->async_wait(host_context(), op, 1, &result), STS_OK);
                  ASSERT_STS(result.error, STS_OK);
                  stspi_evchannel_t *ch = nullptr;
                  ASSERT_STS(s.table()->open_evchannel(host_context(), server_name(z).c_str(),
                                                       nullptr, nullptr, 0, 0, 0, 0, &ch),
                             STS_OK);
                  stspi_event_t ev{};
                  ASSERT_STS(s.table()->get_event(ch, &ev), STS_OK);
                  Payload p(ev.payload_length);
                  ASSERT_STS(s.table()->get_event_payload(sh, &ev, p.head()), STS_OK);
                  EXPECT_STREQ(p.head()->text, "nightly");
                  // The event describes the new image, not the one copied from.
                  EXPECT_STREQ(p.fragment(0).def.def.basename, "dup");
                  EXPECT_EQ(p.fragment(0).value1, 4096u);
                  EXPECT_STS(s.table()->close_evchannel(&ch), STS_OK);
                  EXPECT_STS(s.close(sh), STS_OK);
              }),
              0);
}

// A detached event whose later records failed is deleted again: the host gets the record's
// failure and no event id, and the event does not stay on the appliance half-posted. A deletion
// that fails is logged; the answer is still the record's failure.
TEST(Events, AnEventWhoseLaterRecordFailedIsDeletedAgain) {
    // The continuation fault strikes twice, once for each post below. The deletion fault lets the
    // first request through and fails the next, so the first post is cleaned up and the second is
    // not.
    ZulsimProcess z({"--fault", "OST_ADD_DETACHED_EVENT_CONTD:status=0x21E00016,count=2", "--fault",
                     "OST_DELETE_EVENT:status=0x21E00016,skip=1"});
    ASSERT_EQ(run_in_child([&] {
                  PluginSession s;
                  stspi_server_t *sh = nullptr;
                  ASSERT_EQ(s.open(server_name(z), "", "", &sh), STS_OK);
                  Records three({"c1", "c2", "c3"});
                  // Starts at a value other than 0, so that the 0 expected after the failure must
                  // have been written by the call.
                  uint64_t id = 7;
                  s.mark();
                  EXPECT_EQ(post(s, sh, three, &id), STS_ERR_SOFTWARE) << s.transcript();
                  EXPECT_EQ(id, 0u) << "no id of a deleted event";
                  EXPECT_TRUE(s.said("Deleted the partly added event")) << s.transcript();
                  s.mark();
                  // The same failure as before although the deletion now fails too: the record's
                  // status must not be replaced by the deletion's.
                  EXPECT_EQ(post(s, sh, three, &id), STS_ERR_SOFTWARE);
                  EXPECT_TRUE(s.said("Could not delete the partly added event")) << s.transcript();
                  EXPECT_EQ(s.close(sh), STS_OK);
              }),
              0);
    // One deletion for each failed post, so a failed deletion is not tried again.
    EXPECT_EQ(z.lines_with("recv OST_DELETE_EVENT").size(), 2u) << z.output();
    EXPECT_FALSE(z.lines_with("deleted event").empty()) << z.output();
}
