// Copy extents, includes and administrator alerts against a hand-written appliance: how host
// extents and includes are paired, accumulated and sent, the busy replication stream waited for
// under the test time scale, short and failed copies, caches that must go out before an image
// joins another pair, and the flags of alerts.
#include "lib/stspiKorvane/pgnopsynth.h"

#include "lib/stspiKorvane/ost_conf.h"
#include "lib/stspiKorvane/pgnimage_transport.h"
#include "tests/lib/stspiKorvane/scripted_server.h"
#include "tests/support/gtest/expect_sts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using plugin_test::Recorder;
using plugin_test::Scripted;
using plugin_test::XdrIn;
using plugin_test::XdrOut;

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

// What the appliance was sent, message by message.
struct Sent {
    uint32_t id = 0;
    // The meaning depends on the message. A copy holds source handle, source offset, length and
    // target offset. An include holds source handle, source offset, target handle, target offset
    // and length. Reserve and write hold the image handle and a byte count. An alert holds the
    // image handle, process id, seconds and alert flags.
    uint64_t a = 0, b = 0, c = 0, d = 0, e = 0; // the message's numbers in wire order
    std::string texts;                          // its texts joined by '|'
    uint32_t flags = 0;
    int32_t timeout = 0;
};

// Plays the appliance: it decodes each message the plugin sends, keeps it in order of arrival and
// answers with success unless a test has queued something else. Tests then check the list, not
// only the return codes.
struct Appliance {
    std::vector<Sent> sent;
    // The status and count of the next copy or include reply; 0 and the length asked when
    // nothing is queued.
    std::vector<std::pair<int32_t, int64_t>> replies;
    // Status given to each alert until a test changes it; unlike the queued replies it is not used
    // up.
    int32_t alert_status = 0;

    size_t count(uint32_t id) const {
        size_t n = 0;
        for (const auto &s : sent)
            n += s.id == id;
        return n;
    }
    // Returns copies in the order sent, so a test can keep the result while further messages
    // arrive.
    std::vector<Sent> of(uint32_t id) const {
        std::vector<Sent> out;
        for (const auto &s : sent)
            if (s.id == id)
                out.push_back(s);
        return out;
    }
    // Queued replies are used from the front, but the last one stays and answers everything after
    // it. A single busy reply therefore means busy for good, and a failure followed by {0, -1}
    // means fail once and then succeed. A negative count stands for the full length asked.
    std::pair<int32_t, uint64_t> next(uint64_t asked) {
        if (replies.empty())
            return {0, asked};
        auto r = replies.front();
        if (replies.size() > 1)
            replies.erase(replies.begin());
        return {r.first, r.second < 0 ? asked : uint64_t(r.second)};
    }

    // Arguments have to be read in wire order and with the sender's widths, since each read moves
    // the position for the next one.
    XdrOut answer(uint32_t id, XdrIn &in) {
        Sent s;
        s.id = id;
        switch (id) {
        case OST_RESERVE_LSUSPACE:
        case OST_WRITE_IMAGE:
            s.a = in.u64();
            s.b = in.u64();
            sent.push_back(s);
            return XdrOut().i32(0);
        case OST_COPY_EXTENT: {
            s.a = in.u64();
            s.b = in.u64();
            s.c = in.u64();
            for (int i = 0; i < 4; i++)
                s.texts += (i ? "|" : "") + in.str();
            s.d = in.u64();
            s.flags = in.u32();
            s.timeout = in.i32();
            sent.push_back(s);
            // The length asked goes in so that an unscripted copy reports itself as complete.
            auto r = next(s.c);
            return XdrOut().i32(r.first).u64(r.second);
        }
        case OST_INCLUDE_IN_IMAGE: {
            s.a = in.u64();
            s.b = in.u64();
            s.c = in.u64();
            s.d = in.u64();
            s.e = in.u64();
            sent.push_back(s);
            auto r = next(s.e);
            return XdrOut().i32(r.first).u64(r.second);
        }
        case OST_ADMIN_ALERT:
            s.a = in.u64();
            s.b = in.u64();
            s.c = in.u64();
            s.texts = in.str();
            s.d = in.u64();
            sent.push_back(s);
            return XdrOut().i32(alert_status);
        case OST_CLOSE_IMAGE:
            s.a = in.u64();
            s.b = in.u32();
            sent.push_back(s);
            return XdrOut().i32(0);
        case OST_GET_STATUS_INFO:
            sent.push_back(s);
            return XdrOut().i32(0).str("all replication streams are busy");
        // A message no test expects fails the test, and still gets an error status as its answer
        // so that the caller is not left without a reply.
        default:
            ADD_FAILURE() << "unexpected message 0x" << std::hex << id;
            return XdrOut().i32(0x21E00016);
        }
    }
};

// An image handle of the scripted server, as create or open would leave it (no files open).
std::unique_ptr<pgn_image_handle_t> image(Scripted &peer, uint64_t handle, const char *name,
                                          uint64_t size, uint32_t transport = PGN_TRANSPORT_DM) {
    // The handle starts zeroed and only borrows the server and host context. It takes no server
    // reference, so a test that really closes an image must take one first.
    auto im = std::make_unique<pgn_image_handle_t>();
    im->server = peer.sh;
    im->host_context = &peer.ctx;
    im->server_image_handle = handle;
    im->image_size = size;
    im->transport = transport;
    // Must belong to the same transport as the field above.
    im->ops = pgn_image_transport(transport);
    snprintf(im->image_name, sizeof im->image_name, "%s", name);
    snprintf(im->lsu_name, sizeof im->lsu_name, "lsu1");
    return im;
}

// Runs calls against the appliance, answering everything they send.
sts_t serve(Scripted &peer, Appliance &app, const std::function<sts_t()> &calls) {
    // The count is dropped because the appliance keeps its own record of every message.
    int requests = 0;
    return peer.run(
        calls, [&](uint32_t id, XdrIn &in) { return app.answer(id, in); }, 100000, &requests);
}

class OpsynthPeer : public plugin_test::ScriptedServerTest {};

// Target offset comes first here, in the argument order of pgn_copy_extent, while the expected
// copies below list the source offset first. Rows are easy to mix up where both offsets are equal.
struct Extent {
    uint64_t to, from, length;
    uint32_t flags = 0;
};
// One copy message as the appliance should see it: source offset, length, target offset.
struct Copy {
    uint64_t source_offset, length, target_offset;
    uint32_t flags;
};

} // namespace

// Extents that continue each other in source and target, at either end, are merged and held back
// until the threshold is reached, an extent fits neither end, or an image closes. In these cases
// the first copy into a target carries flags 3 and later ones 0.
TEST_F(OpsynthPeer, CopyExtentsAreAccumulatedAndSentInLargePieces) {
    struct Case {
        const char *what;
        int32_t mbytes;
        bool backup_exec;
        std::vector<Extent> extents;
        // Copies expected while the extents are being handed in, and those that only the flush at
        // the end may send.
        std::vector<Copy> before_close, at_close;
        uint64_t source_size = 0; // 0: the usual source
    };
    std::vector<Extent> contiguous;
    // 1,024 pieces of 1 MiB add up to exactly the threshold of 1024 MiB, so the last call is the
    // one that sends.
    for (uint64_t i = 0; i < 1024; i++)
        contiguous.push_back({i * MiB, i * MiB, MiB});
    // Some traces. With a threshold of 1 MiB, an extent from 0.5 to 1.5 MiB is cut at the 1 MiB
    // mark, not after 1 MiB of length: half goes out and half waits. Flag 0x2 ignores the length
    // of 1 and takes everything from 4 MiB to the end of a 10 MiB source, which is 6 MiB. The
    // Backup Exec target keeps nothing back: 2.5 MiB leave at once as 1, 1 and 0.5.
    const std::vector<Case> cases = {
        {"1,024 contiguous MiB", 1024, false, contiguous, {{0, GiB, 0, 3}}, {}},
        {"growth backwards",
         1024,
         false,
         {{10 * MiB, 10 * MiB, MiB}, {9 * MiB, 9 * MiB, MiB}, {8 * MiB, 8 * MiB, MiB}},
         {},
         {{8 * MiB, 3 * MiB, 8 * MiB, 3}}},
        {"a jump",
         1024,
         false,
         {{0, 0, MiB}, {MiB, MiB, MiB}, {50 * MiB, 20 * MiB, MiB}},
         {{0, 2 * MiB, 0, 3}},
         {{20 * MiB, MiB, 50 * MiB, 0}}},
        {"pieces end on the threshold",
         1,
         false,
         {{MiB / 2, MiB / 2, MiB}},
         {{MiB / 2, MiB / 2, MiB / 2, 3}},
         {{MiB, MiB / 2, MiB, 0}}},
        {"a Backup Exec target",
         1,
         true,
         {{0, 0, 5 * MiB / 2}},
         {{0, MiB, 0, 3}, {MiB, MiB, MiB, 0}, {2 * MiB, MiB / 2, 2 * MiB, 0}},
         {}},
        {"to the end of the source",
         1024,
         false,
         {{0, 4 * MiB, 1, 0x2}},
         {},
         {{4 * MiB, 6 * MiB, 0, 3}}},
        {"cut at the end of the source",
         1024,
         false,
         {{0, 9 * MiB, 5 * MiB}},
         {},
         {{9 * MiB, MiB, 0, 3}}},
        // A threshold in bytes that needs all 32 bits: 2 GiB stays pending, 4095 MiB go out.
        {"a threshold of 4095 MiB",
         4095,
         false,
         {{0, 0, 2 * GiB}, {2 * GiB, 2 * GiB, 2 * GiB - MiB}},
         {{0, 4095 * MiB, 0, 3}},
         {},
         8 * GiB},
    };
    run([&](Scripted &peer) {
        snprintf(peer.sh->replication_address, sizeof peer.sh->replication_address, "10.0.0.9");
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            // A global setting that outlives the case; it is put back to 1024 after the loop, and
            // the refusals further down rely on that.
            ost_settings.opdup_mbytes = c.mbytes;
            Appliance app;
            auto src = image(peer, 7, "src_1.img", c.backup_exec ? 10 * MiB : 2 * GiB);
            // The case's name decides the size: any name containing "source" gets a 10 MiB source,
            // so renaming a case can change what it tests.
            if (std::string(c.what).find("source") != std::string::npos)
                src->image_size = 10 * MiB;
            if (c.source_size)
                src->image_size = c.source_size;
            auto dst = image(peer, 9, "dst_1.img", 0,
                             c.backup_exec ? PGN_TRANSPORT_NAS : PGN_TRANSPORT_DM);
            if (c.backup_exec)
                dst->copy_flags |= PGN_COPY_BACKUP_EXEC;
            // Sums what each call reported as copied, which differs from the lengths asked when an
            // extent is cut at or stretched to the end of the source.
            uint64_t total = 0;
            std::vector<size_t> copies_after;
            ASSERT_STS(serve(peer, app,
                             [&] {
                                 for (const auto &e : c.extents) {
                                     uint64_t copied = 0;
                                     sts_t rc = pgn_copy_extent(dst.get(), e.to, src.get(), e.from,
                                                                e.length, e.flags, &copied);
                                     if (rc != STS_OK)
                                         return rc;
                                     total += copied;
                                     copies_after.push_back(app.count(OST_COPY_EXTENT));
                                 }
                                 return STS_OK;
                             }),
                       STS_OK);
            // Picks out the contiguous case by its number of extents. Index 1022 is the state
            // after call 1,023, one short of the threshold.
            if (c.extents.size() == 1024) {
                EXPECT_EQ(copies_after[1022], 0u) << "the first 1,023 send nothing";
            }
            EXPECT_EQ(dst->bytes_written, total);
            // Compares everything sent so far, not only what is new, so the second use must be
            // given the earlier copies as well. Each copy needs one matching space reservation on
            // target handle 9 with the same length.
            auto check = [&](const std::vector<Copy> &want) {
                auto got = app.of(OST_COPY_EXTENT);
                auto reserved = app.of(OST_RESERVE_LSUSPACE);
                ASSERT_EQ(got.size(), want.size());
                ASSERT_EQ(reserved.size(), want.size());
                for (size_t i = 0; i < want.size(); i++) {
                    EXPECT_EQ(got[i].a, 7u);
                    EXPECT_EQ(got[i].b, want[i].source_offset) << i;
                    EXPECT_EQ(got[i].c, want[i].length) << i;
                    EXPECT_EQ(got[i].d, want[i].target_offset) << i;
                    EXPECT_EQ(got[i].flags, want[i].flags) << i;
                    EXPECT_EQ(got[i].texts, "store1|10.0.0.9|lsu1|dst_1.img");
                    EXPECT_EQ(got[i].timeout, 43200);
                    EXPECT_EQ(reserved[i].a, 9u);
                    EXPECT_EQ(reserved[i].b, want[i].length);
                }
            };
            check(c.before_close);
            // The close of either image sends the rest.
            ASSERT_STS(serve(peer, app, [&] { return pgn_flush_accumulated_source(src.get(), 0); }),
                       STS_OK);
            // Copies sent before the flush stay in the record, so the full expectation is both
            // lists in order.
            std::vector<Copy> all = c.before_close;
            all.insert(all.end(), c.at_close.begin(), c.at_close.end());
            check(all);
        }
        ost_settings.opdup_mbytes = 1024;

        // Refusals: nothing is sent for them.
        Appliance app;
        auto src = image(peer, 7, "src", 10 * MiB), dst = image(peer, 9, "dst", 0);
        auto third = image(peer, 11, "third", 10 * MiB);
        // Preset to a value other than 0 so that the check shows the refused call reset it.
        uint64_t copied = 5;
        Recorder::all().clear();
        // The source ends at 10 MiB, so offset 10 MiB is already one past its last byte.
        EXPECT_STS(serve(peer, app,
                         [&] {
                             return pgn_copy_extent(dst.get(), 0, src.get(), 10 * MiB, 1, 0,
                                                    &copied);
                         }),
                   STS_ERR_INVALID_ARG);
        EXPECT_EQ(copied, 0u);
        ASSERT_STS(
            serve(peer, app,
                  [&] { return pgn_copy_extent(dst.get(), 0, src.get(), 0, MiB, 0, &copied); }),
            STS_OK);
        // The target still has 1 MiB pending from src, and a second source is refused while that
        // pair exists. Includes behave differently: there the older cache is sent and the new pair
        // is accepted.
        EXPECT_STS(
            serve(peer, app,
                  [&] { return pgn_copy_extent(dst.get(), 0, third.get(), 0, MiB, 0, &copied); }),
            STS_ERR_INVALID_ARG);
        // Also shows that the accepted extent is still waiting, being far below 1024 MiB, and that
        // the refusal did not push it out.
        EXPECT_TRUE(app.sent.empty());
        bool beyond = false, relation = false;
        for (const auto &m : Recorder::all()) {
            beyond |= m.text == "Reading an offset beyond file size\n";
            relation |= m.text == "unexpected image handle relationship\n";
        }
        EXPECT_TRUE(beyond);
        EXPECT_TRUE(relation);
    });
}

TEST_F(OpsynthPeer, ABusyStreamIsWaitedForAndShortCopiesAreReported) {
    // The waits run at a thousandth of their length: 5 seconds become 5 ms and the limit of 1
    // second becomes 1 ms. When the helper has run the test again under that scale, this outer run
    // has nothing left to do.
    if (plugin_test::rerun_with_time_scale("0.001"))
        return;
    // A zero in copies or status_infos means the number is not checked exactly, because how many
    // retries fit before the time-out depends on timing.
    struct Case {
        const char *what;
        int32_t timeout_s;
        std::vector<std::pair<int32_t, int64_t>> replies;
        sts_t rc;
        size_t copies, status_infos;
        std::vector<uint64_t> unwritten; // OST_WRITE_IMAGE counts
    } cases[] = {
        {"busy three times",
         43200,
         {{0x21E0000C, 0}, {0x21E0000C, 0}, {0x21E0000C, 0}, {0, -1}},
         0,
         4,
         3,
         {}},
        {"busy until the time-out", 1, {{0x21E0000C, 0}}, STS_ERR_SYSCALL, 0, 0, {MiB}},
        {"a short copy", 43200, {{0, MiB - 4096}}, STS_ERR_SOFTWARE, 1, 1, {4096}},
        {"more than asked", 43200, {{0, MiB + 1}}, STS_ERR_SOFTWARE, 1, 1, {}},
        {"a failed copy", 43200, {{0x21E0001F, 0}}, STS_ERR_NO_SPACE, 1, 1, {MiB}},
    };
    run([&](Scripted &peer) {
        // With a threshold of 1 MiB the single extent is sent inside the call itself, so its
        // return code is the outcome of the copy and not merely of caching it.
        ost_settings.opdup_mbytes = 1;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            ost_settings.opdup_timeout = c.timeout_s;
            Appliance app;
            app.replies = c.replies;
            auto src = image(peer, 7, "src", GiB), dst = image(peer, 9, "dst", 0);
            uint64_t copied = 0;
            Recorder::all().clear();
            EXPECT_EQ(
                serve(peer, app,
                      [&] { return pgn_copy_extent(dst.get(), 0, src.get(), 0, MiB, 0, &copied); }),
                c.rc);
            if (c.copies) {
                EXPECT_EQ(app.count(OST_COPY_EXTENT), c.copies);
            } else { // every 5 s (scaled) until the time-out of 1 s (scaled)
                EXPECT_GE(app.count(OST_COPY_EXTENT), 1u);
            }
            if (c.status_infos) {
                EXPECT_EQ(app.count(OST_GET_STATUS_INFO), c.status_infos);
            }
            std::vector<uint64_t> unwritten;
            // The bytes that did not arrive are reported for the target: 1 MiB asked and MiB -
            // 4096 copied leaves 4096, and a failed copy leaves the whole MiB. A reply claiming
            // more than was asked is an error too, but leaves nothing to report.
            for (const auto &s : app.of(OST_WRITE_IMAGE)) {
                EXPECT_EQ(s.a, 9u);
                unwritten.push_back(s.b);
            }
            EXPECT_EQ(unwritten, c.unwritten);
            if (c.rc != 0) {
                // Both closes of the pair will abort.
                EXPECT_TRUE(src->copy_flags & PGN_COPY_FLUSH_FAILED);
                EXPECT_TRUE(dst->copy_flags & PGN_COPY_FLUSH_FAILED);
            }
            size_t waits = 0, exceeded = 0;
            for (const auto &m : Recorder::all()) {
                waits +=
                    m.text == "No replication streams available, waiting for 5 seconds to retry\n";
                exceeded += m.text == "Time exceeded (1 seconds) while waiting for free "
                                      "replication stream\n";
            }
            // Three busy replies mean three waits before the fourth attempt succeeds.
            if (c.copies == 4) {
                EXPECT_EQ(waits, 3u);
            }
            // Also proves that the cases with the long limit never log a time-out.
            EXPECT_EQ(exceeded, c.timeout_s == 1 ? 1u : 0u);
        }
    });
}

// The source image holds the cache and its length, and both images point at each other while it
// exists. Bytes count as included only once the appliance has taken them, although each call
// reports its full length to the host straight away.
TEST_F(OpsynthPeer, IncludesAreCachedPerPairAndSentAtTheThreshold) {
    run([&](Scripted &peer) {
        Appliance app;
        auto base = image(peer, 3, "base", 4 * GiB), synth = image(peer, 4, "synth", 0);
        // 1,024 contiguous MiB: one include of exactly 1 GiB, and the pair dissolved.
        std::vector<size_t> after;
        ASSERT_STS(serve(peer, app,
                         [&] {
                             for (uint64_t i = 0; i < 1024; i++) {
                                 uint64_t n = 0;
                                 sts_t rc = pgn_include_in_image(synth.get(), i * MiB, base.get(),
                                                                 i * MiB, MiB, &n);
                                 // A short count with a good status would otherwise pass
                                 // unnoticed, so it is turned into a failure.
                                 if (rc != STS_OK || n != MiB)
                                     return rc ? rc : STS_ERR_SOFTWARE;
                                 after.push_back(app.count(OST_INCLUDE_IN_IMAGE));
                             }
                             return STS_OK;
                         }),
                   STS_OK);
        EXPECT_EQ(after[1022], 0u);
        auto sent = app.of(OST_INCLUDE_IN_IMAGE);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].a, 3u);
        EXPECT_EQ(sent[0].c, 4u);
        EXPECT_EQ(sent[0].e, GiB);
        // Sending exactly the threshold leaves nothing cached, so neither image may go on pointing
        // at the other.
        EXPECT_EQ(base->opsynth_partner, nullptr);
        EXPECT_EQ(synth->opsynth_partner, nullptr);
        EXPECT_EQ(synth->bytes_included, GiB);
        EXPECT_TRUE(peer.sh->flags & PGN_SH_INCLUDE_REQUESTED);
        // 1,024 calls that merged into one include count as one extent.
        EXPECT_EQ(synth->synth_extents, 1u);

        // One large include of 1.5 GiB sends 1 GiB and keeps 0.5 GiB; one that precedes the
        // cache grows it backwards; one elsewhere sends the cache first.
        app.sent.clear();
        uint64_t n = 0;
        auto include = [&](uint64_t to, uint64_t from, uint64_t length) {
            return serve(peer, app, [&] {
                return pgn_include_in_image(synth.get(), to, base.get(), from, length, &n);
            });
        };
        // Source 1 to 2 GiB goes to target offset 2 GiB at once; the remaining half, source 2 GiB
        // to target 3 GiB, stays cached.
        ASSERT_STS(include(2 * GiB, GiB, 3 * GiB / 2), STS_OK);
        EXPECT_EQ(n, 3 * GiB / 2);
        ASSERT_EQ(app.count(OST_INCLUDE_IN_IMAGE), 1u);
        EXPECT_EQ(app.sent.back().b, GiB);
        EXPECT_EQ(app.sent.back().d, 2 * GiB);
        EXPECT_EQ(app.sent.back().e, GiB);
        EXPECT_EQ(base->opsynth_length, GiB / 2);
        EXPECT_EQ(synth->bytes_included, 2 * GiB) << "the cached half does not count yet";
        // Ends exactly where the cache begins in both images, so it is joined at the front: the
        // cache now starts at source 2 GiB - 1 MiB and is 512 + 1 MiB long, and nothing is sent.
        ASSERT_STS(include(3 * GiB - MiB, 2 * GiB - MiB, MiB), STS_OK);
        EXPECT_EQ(app.count(OST_INCLUDE_IN_IMAGE), 1u);
        EXPECT_EQ(base->opsynth_length, GiB / 2 + MiB);
        // Offset 0 touches neither end of the cache, so the cache goes out in its grown form and
        // this MiB becomes the new one.
        ASSERT_STS(include(0, 0, MiB), STS_OK);
        ASSERT_EQ(app.count(OST_INCLUDE_IN_IMAGE), 2u);
        EXPECT_EQ(app.sent.back().b, 2 * GiB - MiB);
        EXPECT_EQ(app.sent.back().d, 3 * GiB - MiB);
        EXPECT_EQ(app.sent.back().e, GiB / 2 + MiB);
        // A range that passes the source's end by one byte: refused without a line.
        Recorder::all().clear();
        // The start is valid, but start and length together reach 4 GiB + 1.
        EXPECT_STS(include(0, 4 * GiB - MiB, MiB + 1), STS_ERR_INVALID_ARG);
        ASSERT_EQ(Recorder::all().size(), 2u); // the ENTER and EXIT lines
        // The MiB cached before the refused include is still there and is what this flush sends.
        ASSERT_STS(serve(peer, app, [&] { return opsynth_flush(base.get(), 0); }), STS_OK);
        EXPECT_EQ(app.sent.back().e, MiB);
    });
}

// An image can be in one pair at a time, as source or as target. Whenever an include would put it
// into another pair, or turn the pair round, the cache it already belongs to is sent first, so the
// order of the host's includes is kept.
TEST_F(OpsynthPeer, ACacheGoesOutBeforeItsImagesJoinAnotherPair) {
    run([&](Scripted &peer) {
        Appliance app;
        // Handles 1 to 4 identify the images in the recorded messages: a is 1, t1 is 2, t2 is 3
        // and b is 4.
        auto a = image(peer, 1, "a", GiB), t1 = image(peer, 2, "t1", GiB);
        auto t2 = image(peer, 3, "t2", GiB), b = image(peer, 4, "b", GiB);
        uint64_t n = 0;
        auto include = [&](pgn_image_handle_t *to, uint64_t to_offset, pgn_image_handle_t *from,
                           uint64_t from_offset) {
            return serve(peer, app, [&] {
                return pgn_include_in_image(to, to_offset, from, from_offset, MiB, &n);
            });
        };
        // a holds a cache for t1; an include from a into t2 sends it first.
        ASSERT_STS(include(t1.get(), 0, a.get(), 0), STS_OK);
        ASSERT_STS(include(t2.get(), 0, a.get(), 5 * MiB), STS_OK);
        ASSERT_EQ(app.count(OST_INCLUDE_IN_IMAGE), 1u);
        EXPECT_EQ(app.sent.back().c, 2u) << "to t1";
        EXPECT_EQ(t1->bytes_included, MiB);
        EXPECT_EQ(t1->opsynth_partner, nullptr);
        // t2 as a source holds a cache for t1; an include into t2 from b sends it first, and so
        // does one between the same two images the other way round.
        ASSERT_STS(serve(peer, app, [&] { return opsynth_flush(a.get(), 0); }), STS_OK);
        ASSERT_STS(include(t1.get(), 0, t2.get(), 0), STS_OK);
        ASSERT_STS(include(t2.get(), MiB, b.get(), 0), STS_OK);
        ASSERT_EQ(app.count(OST_INCLUDE_IN_IMAGE), 3u);
        EXPECT_EQ(app.sent.back().a, 3u) << "from t2";
        EXPECT_EQ(app.sent.back().c, 2u) << "to t1";
        // The cache from b to t2 has to reach the appliance before t2 is read as a source for b,
        // otherwise the MiB copied back would be taken from t2 before it was written.
        ASSERT_STS(include(b.get(), 0, t2.get(), 0), STS_OK);
        ASSERT_EQ(app.count(OST_INCLUDE_IN_IMAGE), 4u);
        EXPECT_EQ(app.sent.back().a, 4u) << "from b";
        EXPECT_EQ(app.sent.back().c, 3u) << "to t2";

        // A failed flush marks both images; they refuse later includes, and the bytes that never
        // reached the appliance do not count.
        app.replies = {{0x21E00011, 0}};
        const uint64_t before = b->bytes_included;
        // The cache flushed here is the one the last include left, from t2 to b.
        EXPECT_STS(serve(peer, app, [&] { return opsynth_flush(t2.get(), 0); }), STS_ERR_SYSCALL);
        EXPECT_EQ(b->bytes_included, before);
        EXPECT_EQ(t2->opsynth_failed, 1);
        EXPECT_EQ(b->opsynth_failed, 1);
        EXPECT_STS(include(b.get(), 0, t2.get(), 0), STS_ERR_ABORTED);
    });
}

// The target has a pending copy from one image and a cached include from another when it closes.
// Both are flushed, and the good result of the second must not replace the error of the first.
TEST_F(OpsynthPeer, AFailedCopyFlushAtCloseIsNotHiddenByASuccessfulInclude) {
    run([&](Scripted &peer) {
        Appliance app;
        auto src = image(peer, 7, "src", 10 * MiB), base = image(peer, 3, "base", 10 * MiB);
        pgn_image_handle_t *dst = image(peer, 9, "dst", 0).release(); // the close frees it
        uint64_t n = 0;
        // Stays pending because 1 MiB is below the copy threshold; with a threshold of 1 it would
        // be sent here, before the failing reply is queued.
        ASSERT_STS(
            serve(peer, app, [&] { return pgn_copy_extent(dst, 0, src.get(), 0, MiB, 0, &n); }),
            STS_OK);
        ASSERT_STS(
            serve(peer, app,
                  [&] { return pgn_include_in_image(dst, 2 * MiB, base.get(), 0, MiB, &n); }),
            STS_OK);
        ASSERT_TRUE(pgn_server_hold(peer.sh));    // the reference the image's open took
        app.replies = {{0x21E00011, 0}, {0, -1}}; // the copy fails, the include goes through
        EXPECT_NE(serve(peer, app, [&] { return pgn_close_image(dst, 1); }), STS_OK);
        // The failed copy stops neither the include nor the close message, so the appliance does
        // not keep the image open.
        EXPECT_EQ(app.count(OST_COPY_EXTENT), 1u);
        EXPECT_EQ(app.count(OST_INCLUDE_IN_IMAGE), 1u);
        EXPECT_EQ(app.count(OST_CLOSE_IMAGE), 1u);
    });
}

TEST_F(OpsynthPeer, AlertFlagsTheLimitAndTheApplianceTurningThemOff) {
    run([&](Scripted &peer) {
        Appliance app;
        auto im = image(peer, 42, "img", GiB);
        // Wrapped in a call that returns STS_OK because the alert has no status to hand back;
        // tests look at what was sent and logged instead.
        auto alert = [&](uint32_t kind) {
            return serve(peer, app, [&] {
                process_admin_alert(im.get(), 400, "vfst2_store_buffer", kind);
                return STS_OK;
            });
        };
        peer.sh->flags |= PGN_SH_ADMIN_ALERTS;
        Recorder::all().clear();
        alert(PGN_ALERT_SLOW);
        // Between the first and second alert two things change: an include has been requested and
        // one slow alert has already gone out. That is why the second carries two more bits than
        // the first.
        peer.sh->flags |= PGN_SH_INCLUDE_REQUESTED;
        alert(PGN_ALERT_SLOW);
        alert(PGN_ALERT_ERROR);
        auto sent = app.of(OST_ADMIN_ALERT);
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0].a, 42u);
        EXPECT_EQ(sent[0].b, uint64_t(getpid()));
        EXPECT_EQ(sent[0].c, 400u);
        EXPECT_EQ(sent[0].texts, "vfst2_store_buffer");
        EXPECT_EQ(sent[0].d, 0x1u);
        EXPECT_EQ(sent[1].d, 0x1u | 0x2 | 0x8) << "ADMIN_ALERT_LIMIT (1) alerts sent";
        EXPECT_EQ(sent[2].d, 0x4u | 0x2 | 0x8);
        // The error alert is sent but does not count towards the slow ones.
        EXPECT_EQ(peer.sh->slow_alerts.load(), 2u);
        // The appliance takes no more: later alerts are only logged.
        app.alert_status = 0x21E0003D;
        // This fourth alert is still sent, and its answer clears the server's flag; the one after
        // it finds the flag cleared and sends nothing.
        alert(PGN_ALERT_SLOW);
        EXPECT_FALSE(peer.sh->flags & PGN_SH_ADMIN_ALERTS);
        alert(PGN_ALERT_SLOW);
        EXPECT_EQ(app.count(OST_ADMIN_ALERT), 4u);
        size_t slow = 0;
        for (const auto &m : Recorder::all())
            slow += m.text == "vfst2_store_buffer is slow, took 400 seconds\n" && m.severity == 2;
        // Four slow alerts were raised and all four are logged, including the last, which never
        // reached the appliance. The error alert does not add to this count.
        EXPECT_EQ(slow, 4u);

        // A Parvel target on a version-6 server is refused with an alert of kind 4; on version 7
        // it goes the caching way.
        peer.sh->flags |= PGN_SH_ADMIN_ALERTS;
        app.alert_status = 0;
        auto source = image(peer, 1, "base", GiB);
        auto parvel = image(peer, 2, "parvel", 0, PGN_TRANSPORT_VFST_PARVEL);
        uint64_t n = 0;
        // The refusal happens before anything is cached and is itself reported, which makes the
        // fifth alert.
        EXPECT_STS(
            serve(peer, app,
                  [&] { return pgn_include_in_image(parvel.get(), 0, source.get(), 0, MiB, &n); }),
            STS_ERR_NOT_SUPPORTED);
        ASSERT_EQ(app.count(OST_ADMIN_ALERT), 5u);
        EXPECT_EQ(app.sent.back().d, 0x4u | 0x2 | 0x8);
        EXPECT_EQ(app.sent.back().texts,
                  "Parvel not supported for 'Accelerator' and 'Synthetic backup' features.");
        // Only the server version changes between the two calls, so the different outcome is due
        // to it alone.
        peer.sh->ssh_connection->server_version = 7;
        EXPECT_STS(
            serve(peer, app,
                  [&] { return pgn_include_in_image(parvel.get(), 0, source.get(), 0, MiB, &n); }),
            STS_OK);
        // The include now waits in the source's cache like any other, and no further alert is
        // raised.
        EXPECT_EQ(source->opsynth_length, MiB);
        EXPECT_EQ(app.count(OST_ADMIN_ALERT), 5u);
    });
}
