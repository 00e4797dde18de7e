// Host threads each on a storage-server handle of their own, running asynchronous copies that
// they wait for or cancel while others post and read events: every copy ends as asked, every
// event comes back once, and the appliance's background copies stop cleanly with it.
#include "tests/e2e/plugin_session.h"
#include "tests/e2e/zulsim_seed.h"
#include "tests/support/gtest/expect_sts.h"
#include "tests/support/process.h"
#include "transport/ost_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

using namespace korvane_test;

namespace {

// The whole struct is zeroed first, so the bytes after each copied name are zero too. A name
// longer than its field is cut off but still terminated.
stspi_image_def_v10_t def_of(const std::string &basename, const char *date) {
    stspi_image_def_v10_t d;
    std::memset(&d, 0, sizeof d);
    d.version = 10;
    snprintf(d.def.basename, sizeof d.def.basename, "%s", basename.c_str());
    snprintf(d.def.img_date, sizeof d.def.img_date, "%s", date);
    return d;
}

} // namespace

// Three copier threads start three copies each and a fourth thread posts five events, all against
// one zulsim. Worker threads only count failures; the checks on them run after every thread has
// been joined.
TEST(AsyncCopyConcurrency, CopiesWaitsCancelsAndEventsOnTheirOwnHandles) {
    TempDir root{"zulsim-root"};
    const std::string address = loopback_address();
    // The source image has to be on disk under the root before the zulsim starts on that root and
    // address. It is 2 << 20 = 2097152 bytes long, the count each finished copy must report.
    seed_image(root.path(), address, "store1", "lsu1", "src", "0001", 2 << 20,
               {{0, seed_bytes(2 << 20, 4)}});
    ZulsimProcess::Options o;
    o.address = address;
    o.root = root.path();
    o.args = {"--async-copy-ms", "200"};
    ZulsimProcess z(o);
    const std::string name = "Korvane:store1:" + address;
    ASSERT_EQ(
        run_in_child([&] {
            // Set before the session exists and before any thread runs, because setenv must not
            // race with getenv in another thread. It changes only the child process; the zulsim is
            // already running outside it.
            setenv("KORVANE_TEST_TIME_SCALE", "0.01", 1);
            PluginSession s({"IO_PATH=1"});
            const auto *t = s.table();
            // Workers record failures instead of asserting, since a fatal assertion would merely
            // return from the lambda it stands in and leave the other threads running.
            std::atomic<int> failures{0};
            // What failed, for the report: the step and the thread.
            std::mutex said_mutex;
            std::string said;
            auto failed = [&](const char *step, int n) {
                failures++;
                std::lock_guard<std::mutex> hold(said_mutex);
                said += std::string(step) + " failed on thread " + std::to_string(n) + "\n";
            };
            // The thread number n chooses both the names of the targets and which round is
            // cancelled.
            auto copier = [&](int n) {
                stspi_server_t *sh = nullptr;
                if (s.open(name, "", "", &sh) != STS_OK) {
                    failed("the open", n);
                    return;
                }
                stspi_lsu_t lsu;
                std::memset(&lsu, 0, sizeof lsu);
                lsu.sh = sh;
                snprintf(lsu.lsu_name, sizeof lsu.lsu_name, "lsu1");
                for (int round = 0; round < 3; round++) {
                    // Targets are named c0_0 to c2_2, so no two of the nine copies compete for one
                    // target, while all of them read the same source.
                    auto to = def_of("c" + std::to_string(n) + "_" + std::to_string(round), "2");
                    auto from = def_of("src", "0001");
                    stspi_imageset_t set;
                    std::memset(&set, 0, sizeof set);
                    stspi_async_op_t *op = nullptr;
                    // When the start fails there is no operation to wait for or cancel, so the
                    // round is counted as failed and skipped.
                    if (t->async_copy_image(&lsu, &to, &lsu, &from, &op, set, 1) != STS_OK) {
                        failed("a copy's start", n);
                        continue;
                    }
                    stspi_async_result_t r{};
                    // Thread 0 cancels in round 0, thread 2 in round 1 and thread 1 in round 2,
                    // which makes three cancels and six waits in all.
                    const bool cancel = (n + round) % 3 == 0;
                    // The whole chain of || belongs to the wait branch of the conditional. The
                    // result r is looked at only after a wait that returned STS_OK; a cancel is
                    // judged by its return code alone.
                    if (cancel ? t->async_cancel(host_context(), op) != STS_OK
                               : t->async_wait(host_context(), op, 1, &r) != STS_OK ||
                                     r.error != STS_OK || r.bytes_transferred != (2u << 20))
                        failed(cancel ? "a cancel" : "a wait", n);
                }
                // A copy still running would keep the handle busy, so this close also shows that
                // each wait or cancel let go of it.
                if (s.close(sh) != STS_OK)
                    failed("the close", n);
            };
            std::atomic<uint64_t> posted{0};
            auto poster = [&] {
                stspi_server_t *sh = nullptr;
                if (s.open(name, "", "", &sh) != STS_OK) {
                    failed("the open", 3);
                    return;
                }
                // The record fields are plain char pointers, so they get writable arrays. These
                // arrays and the records live on this thread's stack until its last post has
                // returned.
                char empty[1] = "", base[] = "posted";
                ost_image_info_v2_t r{};
                r.def.def.basename = base;
                // Every other text field points at the empty string, so none of them is left null.
                for (char **f : {&r.def.def.img_date, &r.def.def.short_text, &r.def.def.long_text,
                                 &r.def.def.last_text, &r.def.application_name,
                                 &r.def.application_text, &r.def.app_text1, &r.def.app_text2,
                                 &r.def.app_text3, &r.server_name, &r.long_text})
                    *f = empty;
                ost_image_info_v2_t records[2] = {r, r};
                for (int i = 0; i < 5; i++) {
                    ost_event_payload_t p{};
                    p.kind = OST_EVT_IMG_DUP;
                    p.text = empty;
                    p.total_fragments = 2;
                    p.image_count = 2;
                    p.images = records;
                    int32_t detail = 1;
                    uint64_t id = 0;
                    // The arguments carry addresses only, so detail, the payload and id must stay
                    // alive during the call.
                    stspi_ioctl_detached_event_t args{&detail, &p, &id};
                    if (t->iocontrol(sh, STSPI_IOCTL_ADD_DETACHED_EVENT, &args) != STS_OK)
                        failed("a post", 3);
                    else
                        posted++;
                }
                if (s.close(sh) != STS_OK)
                    failed("the close", 3);
            };
            std::vector<std::thread> threads;
            for (int n = 0; n < 3; n++)
                threads.emplace_back(copier, n);
            threads.emplace_back(poster);
            // After the joins the failure text and the counters can be read without the lock.
            for (auto &th : threads)
                th.join();
            EXPECT_EQ(failures, 0) << said << s.transcript();

            // Every event once, in order: the posted ones and those of the finished copies.
            stspi_evchannel_t *ch = nullptr;
            ASSERT_STS(
                t->open_evchannel(host_context(), name.c_str(), nullptr, nullptr, 0, 0, 0, 0, &ch),
                STS_OK);
            stspi_event_t ev{};
            // Starting from 0 and demanding a strictly higher seqno each time catches a repeated
            // event as well as one out of order.
            uint64_t last = 0, events = 0, two = 0;
            while (t->get_event(ch, &ev) == STS_OK) {
                EXPECT_GT(ev.seqno, last);
                last = ev.seqno;
                events++;
                // An event with one image record takes 12568 bytes and each further record 12048,
                // so 24616 bytes means two records. Only the posted events have two, which tells
                // them from those of the copies.
                two += ev.payload_length == 12568 + 12048;
            }
            EXPECT_EQ(two, posted.load());
            // Six copies were waited for; each of the three cancelled ones may have finished on
            // the appliance before its cancel arrived, and then it posted its event too.
            EXPECT_GE(events, posted.load() + 6) << "six copies were waited for";
            EXPECT_LE(events, posted.load() + 9) << "nine copies were started";
            EXPECT_STS(t->close_evchannel(&ch), STS_OK);
            EXPECT_STS(s.terminate(), STS_OK) << "no handle left open";
        }),
        0);
    // The appliance is stopped after the child has ended, and must exit with 0 although copies
    // were cancelled on it.
    EXPECT_EQ(z.stop(), 0) << z.output();
}
