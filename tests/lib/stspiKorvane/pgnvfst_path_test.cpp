// Parvel images written, read and included against two stand-ins: an engine server of our own
// halves in memory behind a VFST handle, and a scripted appliance that keeps each image's extent
// map and counts the pins on BLOBs.
#include "lib/stspiKorvane/pgnimage_transport.h"
#include "lib/stspiKorvane/pgnopsynth.h"
#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/pgnvfst.h"
#include "lib/stspiKorvane/pgnvfst_cache.h"
#include "tests/lib/stspiKorvane/scripted_server.h"
#include "tests/vfst/vfst2_remote_rig.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using plugin_test::Recorder;
using plugin_test::Scripted;
using plugin_test::XdrIn;
using plugin_test::XdrOut;

// The engine server: session after session over a transaction pair, BLOBs kept in memory.
struct Engine : vfst2_test::remote_rig {
    Engine()
        : remote_rig("VD_SERVER_FEATURES_TAG_AND_FINISH,VD_SERVER_FEATURES_STORE_FROM_TAG,"
                     "VD_SERVER_FEATURES_STORE_OPERATION_STATISTICS,"
                     "VD_SERVER_FEATURES_QUERY_BLOB_LENGTH",
                     21, true) {}
};

// The bytes from offset up to offset + length of an image are found in the BLOB called tag,
// beginning tag_offset bytes into it. An extent with offset 100, length 3096 and tag_offset 1000
// maps image byte 100 to BLOB byte 1000.
struct Extent {
    uint64_t offset;
    std::string tag;
    uint64_t length;
    // Zero for an extent recorded by a write, which the SET_EXTENT answer requires to start at its
    // BLOB's first byte. An include that begins in the middle of a source extent gives other
    // values.
    uint64_t tag_offset = 0;
};

// The appliance: extent maps by image handle, pins, and the answers a case changes.
struct Appliance {
    // Extents stand in order of arrival, unsorted, and a look-up takes the first that matches.
    // They outlive a single serve(), so what one phase of a test writes the next can read, and a
    // case that needs an empty map takes a new handle.
    std::map<uint64_t, std::vector<Extent>> maps;
    // Requests counted by message id. The tests clear it just before the calls they want to count,
    // which leaves out the requests made while an image was set up.
    std::map<uint32_t, int> seen;
    // Tags in the order they were asked for. A hold is noted even when hold_status refuses it, so
    // held counts requests and not pins granted.
    std::vector<std::string> held, dropped;
    std::vector<int32_t> closes; // the complete flag of each OST_CLOSE_IMAGE
    // Zero accepts, and any other value is sent back as the refusal. A value stays in force until
    // the test sets it again, also across serve() calls.
    int32_t set_extent_status = 0, hold_status = 0;
    std::function<XdrOut(uint64_t offset)> get_extent; // replaces the map's answer when set

    // Plays the appliance's side of one request: counts it, reads its fields in the order they
    // were sent, and builds a reply that begins with the status. A field skipped or read out of
    // turn would shift the ones after it.
    XdrOut answer(uint32_t id, XdrIn &in) {
        seen[id]++;
        switch (id) {
        case OST_VFST_SET_EXTENT_V3: {
            // The declarators of one declaration are evaluated from left to right, so the handle
            // is read before the offset. As arguments of a single call the two reads would have no
            // fixed order.
            const uint64_t handle = in.u64(), offset = in.u64();
            const std::string tag = in.str();
            EXPECT_EQ(in.u64(), 0u) << "an extent starts at its BLOB's first byte";
            const uint64_t length = in.u64();
            // The statistics are not examined, but they are read so that ok() judges the request
            // after its last field.
            for (int i = 0; i < OST_EXTENT_STATS_V3; i++)
                in.u64();
            EXPECT_TRUE(in.ok());
            // A refused record leaves the map as it was, which lets the tests tell a kept BLOB
            // from a lost one by the size of the map.
            if (set_extent_status == 0)
                maps[handle].push_back({offset, tag, length});
            return XdrOut().i32(set_extent_status);
        }
        case OST_INCLUDE_IN_IMAGE: {
            // The source's extents over the range, copied into the target's map.
            const uint64_t source = in.u64(), from = in.u64(), target = in.u64(), to = in.u64(),
                           length = in.u64();
            EXPECT_TRUE(in.ok());
            uint64_t covered = 0;
            // Source and target must be different images: adding to the vector being walked would
            // invalidate the loop. Creating the target's entry is harmless, as a std::map
            // insertion leaves references to other entries valid.
            for (const Extent &e : maps[source]) {
                // The overlap of the wanted range with this extent. For 4500 bytes from 1000 over
                // extents of 4096 and 1904 bytes, the first gives 1000 to 4096, which is 3096
                // bytes, and the second 4096 to 5500, which is 1404.
                const uint64_t start = std::max(from, e.offset),
                               end = std::min(from + length, e.offset + e.length);
                if (start >= end)
                    continue;
                // The piece keeps its distance from the start of the range, and its place in the
                // BLOB moves on by what was cut off in front. With to = 100 the two pieces above
                // become offset 100 with tag_offset 1000, and offset 3196 with tag_offset 0.
                maps[target].push_back(
                    {to + (start - from), e.tag, end - start, e.tag_offset + (start - e.offset)});
                covered += end - start;
            }
            // A hole in the source makes the sum fall short and the status an error. The covered
            // count is sent either way, and pieces already copied stay in the target's map.
            return XdrOut().i32(covered == length ? 0 : int32_t(OST_STATUS_BASE + 1)).u64(covered);
        }
        case OST_VFST_GET_EXTENT: {
            const uint64_t handle = in.u64(), offset = in.u64();
            if (get_extent)
                return get_extent(offset);
            // The reply describes the rest of the extent from the asked offset on. For offset 5000
            // in an extent of 1904 bytes at 4096 it gives BLOB offset 904 and length 1000.
            for (const Extent &e : maps[handle])
                if (e.offset <= offset && offset < e.offset + e.length)
                    return XdrOut()
                        .i32(0)
                        .str(e.tag)
                        .u64(e.tag_offset + (offset - e.offset))
                        .u64(e.length - (offset - e.offset));
            // An offset that no extent covers is answered with success and length 0, not with an
            // error. The reads past the written bytes depend on this to end short with STS_OK.
            return XdrOut().i32(0).str("").u64(0).u64(0);
        }
        case OST_VFST_HOLD_TAG:
        case OST_VFST_DROP_TAG: {
            // Skips the field in front of the tag, which must be consumed before the string can be
            // read.
            in.u64();
            (id == OST_VFST_HOLD_TAG ? held : dropped).push_back(in.str());
            // Only a hold can be refused; a drop succeeds whatever hold_status says.
            return XdrOut().i32(id == OST_VFST_HOLD_TAG ? hold_status : 0);
        }
        case OST_CLOSE_IMAGE:
            in.u64();
            closes.push_back(in.i32());
            return XdrOut().i32(0);
        // Requests without a case of their own, such as the space reservation, are still counted
        // in seen and get a bare success status.
        default:
            return XdrOut().i32(0);
        }
    }
};

// The appliance's word for out of space.
constexpr int32_t NO_SPACE = int32_t(OST_STATUS_BASE + 31);

// A Parvel image over the engine's handle: the state the image's first VFST use makes, with the
// handle it would have connected.
struct Parvel {
    pgn_image_handle_t im{};
    // Must run inside serve(), as must the destructor, because the calls made on the image can
    // send requests that the appliance has to answer.
    Parvel(Scripted &peer, Engine &engine, uint64_t handle, uint64_t max_blob,
           bool session = true) {
        im.server = peer.sh;
        im.host_context = &peer.ctx;
        im.server_image_handle = handle;
        im.transport = PGN_TRANSPORT_VFST_SERVER;
        snprintf(im.image_name, sizeof im.image_name, "image%llu",
                 static_cast<unsigned long long>(handle));
        EXPECT_EQ(pgnvfst_initialize(&im, max_blob), STS_OK);
        // The state exists only after pgnvfst_initialize, and opening the session needs the
        // handle, so the assignment stands between the two. Several images may borrow the same
        // handle at once.
        im.vfst->handle = engine.handle;
        // An image that only serves as the source of an include is made without a session. Its tag
        // width is then filled in by hand, from the width of the engine's streams.
        if (session)
            EXPECT_EQ(pgnvfst_open_session(&im), STS_OK);
        else
            im.vfst->tag_length = engine.streams.width();
    }
    // The image's close: the open BLOB finished and recorded, the session destroyed (the handle
    // is the engine's, not the image's).
    sts_t close() {
        // A test that checks the status calls close() itself, and the destructor calls it once
        // more. With no state left there is nothing to close, and the answer is STS_OK.
        if (!im.vfst)
            return STS_OK;
        im.vfst->handle = nullptr;
        return pgnvfst_close(&im);
    }
    // The status is dropped here, so a test that expects the last BLOB to be kept or refused has
    // to call close() before the image goes out of scope.
    ~Parvel() { close(); }
};

// Makes repeatable test bytes. As 131 is odd, i * 131 alone would repeat every 256 bytes and hide
// data misplaced by that much; i / 997 shifts the sequence by one every 997 bytes. With seed 1,
// bytes 0 and 256 are both 7, while byte 997 is 55 where 54 would otherwise stand.
std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 131 + seed * 7 + i / 997) & 0xFF);
    return s;
}

// Where two byte strings first differ ("same" when they do not), without printing them.
std::string differ(const std::string &a, const std::string &b) {
    const size_t n = std::min(a.size(), b.size());
    // The common prefix is compared first, so the lengths are reported only when the shorter
    // string is a prefix of the longer.
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return "differ at " + std::to_string(i);
    return a.size() == b.size()
               ? "same"
               : "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
}

// The pointer borrows the string's storage: the string must outlive the call and stay unmodified,
// and the caller keeps at within its size.
const uint8_t *bytes(const std::string &s, size_t at = 0) {
    return reinterpret_cast<const uint8_t *>(s.data()) + at;
}

// A test body runs once under run_parvel and calls serve() for each phase, typically one to write
// and another to read back. What passes between the phases lives in the Engine and the Appliance,
// as the image handles are made anew in each.
class ParvelPath : public plugin_test::ScriptedServerTest {
protected:
    // Runs the calls against the appliance's answers.
    void serve(Scripted &peer, Appliance &app, const std::function<void()> &calls) {
        int requests = 0;
        peer.run(
            [&] {
                // A failed ASSERT inside calls returns from that lambda only. STS_OK is still
                // returned here and the test goes on after serve(), so later phases may report
                // failures that follow from the first.
                calls();
                return STS_OK;
            },
            [&](uint32_t id, XdrIn &in) { return app.answer(id, in); }, 100000, &requests);
        // The plugin's ERROR lines explain a failed case.
        if (HasFailure())
            for (const auto &m : Recorder::all())
                if (m.severity == 4)
                    fprintf(stderr, "ERR %s", m.text.c_str());
        // Each serve() starts with no recorded messages, so a later failure does not print the
        // lines of an earlier phase again.
        Recorder::all().clear();
    }
    void run_parvel(const std::function<void(Scripted &, Engine &, Appliance &)> &body) {
        run([&](Scripted &peer) {
            ASSERT_EQ(pgn_vfst_api_initialize(), STS_OK);
            // Made once per body, so BLOBs and extent maps persist from one serve() to the next.
            Engine engine;
            Appliance app;
            body(peer, engine, app);
        });
    }
};

// With BLOBs of at most 4096 bytes, 7000 bytes at 0 and 100 bytes at 20000 must give three
// extents, with a hole from 7000 to 20000. The second phase reads across the extent boundary, into
// the hole, past the end and backwards.
TEST_F(ParvelPath, WritesBlobsOfTheMaximumSizeAndReadsThemBack) {
    run_parvel([&](Scripted &peer, Engine &engine, Appliance &app) {
        // The stand-in engine names a BLOB by its length: the BLOBs of one image differ in length.
        const std::string data = pattern(11000, 1), tail = pattern(100, 2);
        serve(peer, app, [&] {
            Parvel w(peer, engine, 7, 4096);
            uint64_t n = 0;
            // One reservation covers a whole BLOB; the surplus serves the next writes.
            EXPECT_EQ(pgnvfst_reserve_lsu(&w.im, 1, true), STS_OK);
            EXPECT_EQ(pgnvfst_reserve_lsu(&w.im, 4095, true), STS_OK);
            // The two calls ask for 1 + 4095 = 4096 bytes, exactly one BLOB. A second request
            // would mean that the surplus of the first had been forgotten, and the zero below
            // shows it used up.
            EXPECT_EQ(app.seen[OST_RESERVE_LSUSPACE], 1);
            EXPECT_EQ(w.im.reserved_lsu_space, 0u);

            // 4096 and 2904 bytes: one full BLOB recorded at once, the rest open.
            ASSERT_EQ(pgnvfst_write(&w.im, bytes(data), 7000, 0, &n), STS_OK);
            EXPECT_EQ(n, 7000u);
            ASSERT_EQ(app.maps[7].size(), 1u);
            EXPECT_EQ(w.im.vfst->current_blob_offset, 2904u);
            EXPECT_EQ(pgnvfst_write(&w.im, bytes(tail), 10, 100, &n), STS_ERR_SOFTWARE)
                << "a write below the image's position";
            // A gap closes the open BLOB at its own offset first.
            ASSERT_EQ(pgnvfst_write(&w.im, bytes(tail), tail.size(), 20000, &n), STS_OK);
            // The open 2904 bytes are now recorded at 4096. The 100 bytes at 20000 are in a new
            // open BLOB, which only the close records as the third extent.
            ASSERT_EQ(app.maps[7].size(), 2u);
            EXPECT_EQ(w.close(), STS_OK);
        });
        ASSERT_EQ(app.maps[7].size(), 3u);
        const std::vector<std::pair<uint64_t, uint64_t>> expected = {
            {0, 4096}, {4096, 2904}, {20000, 100}};
        for (size_t i = 0; i < expected.size(); i++) {
            EXPECT_EQ(app.maps[7][i].offset, expected[i].first);
            EXPECT_EQ(app.maps[7][i].length, expected[i].second);
            // The tag travels as hexadecimal text, two digits for each byte of its width.
            EXPECT_EQ(app.maps[7][i].tag.size(), 2 * engine.streams.width());
        }
        // One pin for each recorded BLOB, and none given back: the pins have to outlast the
        // image's close for the data to stay readable.
        EXPECT_EQ(app.held.size(), 3u);
        EXPECT_TRUE(app.dropped.empty());

        serve(peer, app, [&] {
            Parvel r(peer, engine, 7, 4096);
            std::string out(7200, '\0');
            uint8_t *o = reinterpret_cast<uint8_t *>(out.data());
            uint64_t n = 0;
            app.seen.clear();
            // One retrieve and one look-up per extent; a read spans extents.
            ASSERT_EQ(pgnvfst_read(&r.im, nullptr, o, 100, 0, &n), STS_OK);
            ASSERT_EQ(pgnvfst_read(&r.im, nullptr, o + 100, 6900, 100, &n), STS_OK);
            EXPECT_EQ(n, 6900u);
            EXPECT_EQ(differ(out.substr(0, 7000), data.substr(0, 7000)), "same");
            // The first read looks up the extent at 0 and the second goes on with it up to 4096,
            // where it needs its only look-up of its own.
            EXPECT_EQ(app.seen[OST_VFST_GET_EXTENT], 2);
            // Past the written bytes nothing is stored: the read ends with what there is.
            ASSERT_EQ(pgnvfst_read(&r.im, nullptr, o, 50, 7000, &n), STS_OK);
            // Offset 7000 lies in the hole, so the read succeeds with a count of 0. A caller has
            // to look at the count, not just at the status.
            EXPECT_EQ(n, 0u);
            ASSERT_EQ(pgnvfst_read(&r.im, nullptr, o, 200, 20000, &n), STS_OK);
            EXPECT_EQ(n, 100u);
            EXPECT_EQ(differ(out.substr(0, 100), tail), "same");
            // Backwards inside an extent: the retrieve is started again at the offset.
            ASSERT_EQ(pgnvfst_read(&r.im, nullptr, o, 16, 20010, &n), STS_OK);
            EXPECT_EQ(differ(out.substr(0, 16), tail.substr(10, 16)), "same");
            EXPECT_EQ(r.close(), STS_OK);
        });
    });
}

// The source holds 6000 bytes as BLOBs of 4096 and 1904. Bytes 1000 to 6000 go into a target with
// the same maximum, whose first BLOB takes 3096 bytes from the first source BLOB and 1000 from the
// second; the other 904 bytes make its second BLOB.
TEST_F(ParvelPath, IncludesBySourceTagsAcrossBothImagesBlobBoundaries) {
    run_parvel([&](Scripted &peer, Engine &engine, Appliance &app) {
        const std::string data = pattern(6000, 3);
        serve(peer, app, [&] {
            Parvel w(peer, engine, 1, 4096);
            uint64_t n = 0;
            ASSERT_EQ(pgnvfst_write(&w.im, bytes(data), data.size(), 0, &n), STS_OK);
            EXPECT_EQ(w.close(), STS_OK);
        });
        ASSERT_EQ(app.maps[1].size(), 2u);
        engine.streams.segments_corrupt = false;
        serve(peer, app, [&] {
            Parvel source(peer, engine, 1, 4096, false), target(peer, engine, 2, 4096);
            uint64_t n = 0;
            app.seen.clear();
            EXPECT_EQ(pgnvfst_include_in_image(&target.im, &source.im, 1000, 0, 0, &n), STS_OK);
            EXPECT_TRUE(app.seen.empty()) << "length 0 touches neither image";
            ASSERT_EQ(pgnvfst_include_in_image(&target.im, &source.im, 1000, 5000, 0, &n), STS_OK);
            EXPECT_EQ(n, 5000u);
            EXPECT_EQ(app.seen[OST_VFST_GET_EXTENT], 2) << "one look-up per source extent";
            // The remaining 904 bytes are still in the open BLOB and are recorded by the close.
            EXPECT_EQ(app.maps[2].size(), 1u) << "the target's full BLOB closed in the call";
            EXPECT_EQ(target.close(), STS_OK);
        });
        ASSERT_EQ(app.maps[2].size(), 2u);
        EXPECT_EQ(app.maps[2][0].length, 4096u);
        EXPECT_EQ(app.maps[2][1].offset, 4096u);
        serve(peer, app, [&] {
            Parvel r(peer, engine, 2, 4096);
            std::string out(5000, '\0');
            uint64_t n = 0;
            ASSERT_EQ(
                pgnvfst_read(&r.im, nullptr, reinterpret_cast<uint8_t *>(out.data()), 5000, 0, &n),
                STS_OK);
            EXPECT_EQ(n, 5000u);
            EXPECT_EQ(differ(out, data.substr(1000, 5000)), "same");
        });
    });
}

// A finished BLOB is first pinned, then recorded. The cases refuse one step each and check what is
// left on the appliance, and which call reports the refusal.
TEST_F(ParvelPath, RefusedPinsAndRecordsAreAnsweredAndReleased) {
    run_parvel([&](Scripted &peer, Engine &engine, Appliance &app) {
        const std::string data = pattern(4096, 4);
        struct Case {
            const char *name;
            int32_t hold, set_extent;
            sts_t rc;
            size_t records, drops;
        };
        // In the second case the appliance would accept a record, so a map that stays empty proves
        // that none was sent after the refused pin. No drop is expected there either, as no pin
        // was granted.
        const std::vector<Case> cases = {
            {"a refused record gives its pin back", 0, NO_SPACE, STS_ERR_NO_SPACE, 0, 1},
            {"a refused pin is not recorded", NO_SPACE, 0, STS_ERR_NO_SPACE, 0, 0},
        };
        uint64_t handle = 10;
        for (const auto &c : cases) {
            app.hold_status = c.hold;
            app.set_extent_status = c.set_extent;
            app.dropped.clear();
            // A handle of its own gives each case an empty map.
            handle++;
            serve(peer, app, [&] {
                Parvel w(peer, engine, handle, 4096);
                uint64_t n = 0;
                // The data is exactly one full BLOB, so it is finished within the write and the
                // write itself returns the refusal. The close that follows has no open BLOB left
                // and answers STS_OK.
                EXPECT_EQ(pgnvfst_write(&w.im, bytes(data), data.size(), 0, &n), c.rc) << c.name;
                EXPECT_EQ(n, data.size()) << c.name;
                EXPECT_EQ(w.close(), STS_OK) << c.name;
            });
            EXPECT_EQ(app.maps[handle].size(), c.records) << c.name;
            EXPECT_EQ(app.dropped.size(), c.drops) << c.name;
            if (c.drops) {
                // held is not cleared between cases, so its last entry is the pin this case asked
                // for.
                EXPECT_EQ(app.dropped[0], app.held.back()) << c.name;
            }
        }

        // The close answers a last BLOB that could not be kept, also for bytes the write-behind
        // buffer had already reported written.
        app.set_extent_status = 0;
        app.hold_status = NO_SPACE;
        serve(peer, app, [&] {
            Parvel w(peer, engine, 20, 4096);
            // The buffer size is taken from the global settings when the caches are made. It is
            // set only around that call, so that images made later get no buffer from it.
            ost_settings.parvel_write_cache_size = 8192;
            ASSERT_EQ(pgn_vfst_caches_init(&w.im), STS_OK);
            ost_settings.parvel_write_cache_size = 0;
            // The 100 bytes fit into the 8192-byte buffer, so the write reports success before a
            // BLOB is pinned. The close is the first call that can report the loss.
            EXPECT_EQ(write_behind_cache_write(w.im.write_behind, bytes(data), 0, 100), STS_OK);
            EXPECT_EQ(w.close(), STS_ERR_NO_SPACE);
        });
        EXPECT_TRUE(app.maps[20].empty());
    });
}

// Each case puts a faulty look-up reply in place of the map's answer, expects the read to fail,
// then reads again with the map's own answer on the same image.
TEST_F(ParvelPath, ExtentRepliesAreCheckedBeforeTheyAreUsed) {
    run_parvel([&](Scripted &peer, Engine &engine, Appliance &app) {
        const std::string data = pattern(3000, 5);
        serve(peer, app, [&] {
            Parvel w(peer, engine, 5, 4096);
            uint64_t n = 0;
            ASSERT_EQ(pgnvfst_write(&w.im, bytes(data), data.size(), 0, &n), STS_OK);
            EXPECT_EQ(w.close(), STS_OK);
        });
        ASSERT_EQ(app.maps[5].size(), 1u);
        const std::string good = app.maps[5][0].tag;
        std::string bad_digit = good;
        bad_digit[3] = 'g';
        struct Case {
            const char *name;
            std::string tag;
            uint64_t tag_offset, length;
            sts_t rc;
            bool taken; // the reply became the cached extent
        };
        // For the overflow case, UINT64_MAX + 2 wraps round to 1, so a plain comparison of the sum
        // would accept it. The last reply is well formed and is cached; it fails only when the
        // read finds that the BLOB has 3000 bytes and not 3001.
        const std::vector<Case> cases = {
            {"a tag text one digit short", good.substr(1), 0, 3000, STS_ERR_SOFTWARE, false},
            {"a tag text one digit long", good + "0", 0, 3000, STS_ERR_SOFTWARE, false},
            {"a tag text that is not hexadecimal", bad_digit, 0, 3000, STS_ERR_SOFTWARE, false},
            {"an extent past the 64-bit offsets", good, UINT64_MAX, 2, STS_ERR_SOFTWARE, false},
            {"an extent longer than its BLOB", good, 0, 3001, STS_ERR_SOFTWARE, true},
        };
        for (const auto &c : cases) {
            // The lambda refers to the loop's case, so it must be taken out again before the case
            // ends; the calls below do that ahead of the second read.
            app.get_extent = [&](uint64_t) {
                return XdrOut().i32(0).str(c.tag).u64(c.tag_offset).u64(c.length);
            };
            serve(peer, app, [&] {
                Parvel r(peer, engine, 5, 4096);
                std::string out(100, '\0');
                uint64_t n = 0;
                EXPECT_EQ(pgnvfst_read(&r.im, nullptr, reinterpret_cast<uint8_t *>(out.data()), 100,
                                       0, &n),
                          c.rc)
                    << c.name;
                EXPECT_EQ(r.im.vfst->cached_tag != nullptr, c.taken) << c.name;
                // The next read with a sound answer goes on.
                app.get_extent = nullptr;
                // Where the faulty extent had been cached, this also shows that it does not stand
                // in the way of the next read.
                ASSERT_EQ(pgnvfst_read(&r.im, nullptr, reinterpret_cast<uint8_t *>(out.data()), 100,
                                       0, &n),
                          STS_OK)
                    << c.name;
                EXPECT_EQ(differ(out, data.substr(0, 100)), "same") << c.name;
            });
        }
    });
}

// An image handle as create or open leaves one on a VFST transport, its Parvel state made over
// the engine's handle: what the host's calls work on.
pgn_image_handle_t *host_image(Scripted &peer, Engine &engine, uint64_t handle, bool write,
                               uint64_t max_blob = 4096,
                               uint32_t transport = PGN_TRANSPORT_VFST_SERVER) {
    // The handle is on the heap and is given up through host_close, after which the tests do not
    // touch it. Cache sizes come from ost_settings at the time of this call, so a test sets them
    // beforehand.
    auto *im = new pgn_image_handle_t{};
    im->server = peer.sh;
    peer.sh->refcnt++;
    im->host_context = &peer.ctx;
    im->server_image_handle = handle;
    im->open_flags = write ? PGN_OPEN_CREATED : PGN_OPEN_READ;
    im->transport = transport;
    // The transport selects the operations that the host's calls go through, so it has to be set
    // first.
    im->ops = pgn_image_transport(im->transport);
    snprintf(im->image_name, sizeof im->image_name, "host%llu",
             static_cast<unsigned long long>(handle));
    EXPECT_EQ(pgnvfst_initialize(im, max_blob), STS_OK);
    im->vfst->handle = engine.handle;
    EXPECT_EQ(pgnvfst_open_session(im), STS_OK);
    EXPECT_EQ(pgn_vfst_caches_init(im), STS_OK);
    return im;
}

// The close must not hand the engine's handle to the image's disconnect.
sts_t host_close(pgn_image_handle_t *im) {
    im->vfst->handle = nullptr;
    // The 1 asks for a complete image. The flag the appliance receives can still be 0, when
    // buffered bytes could not be kept.
    return pgn_close_image(im, 1);
}

// Writes of 500 bytes and reads of 700 divide neither the buffer sizes nor the 4096-byte BLOB, so
// single calls straddle those boundaries. The extents must come out as if the data had been
// written in one piece.
TEST_F(ParvelPath, TheHostsWritesReadsAndCloseGoThroughTheCaches) {
    run_parvel([&](Scripted &peer, Engine &engine, Appliance &app) {
        const std::string data = pattern(5000, 6);
        ost_settings.parvel_write_cache_size = 1024;
        ost_settings.parvel_read_cache_size = 2048;
        serve(peer, app, [&] {
            pgn_image_handle_t *w = host_image(peer, engine, 30, true);
            uint64_t n = 0;
            for (uint64_t at = 0; at < data.size(); at += 500)
                ASSERT_EQ(pgn_write_image(w, bytes(data, at), 500, at, &n), STS_OK);
            EXPECT_EQ(host_close(w), STS_OK);
        });
        ASSERT_EQ(app.maps[30].size(), 2u) << "4096 and 904 bytes";
        EXPECT_EQ(app.closes, std::vector<int32_t>{1});
        serve(peer, app, [&] {
            pgn_image_handle_t *r = host_image(peer, engine, 30, false);
            std::string out(data.size(), '\0');
            uint64_t n = 0;
            for (uint64_t at = 0; at < data.size(); at += 700) {
                // Seven reads of 700 bytes reach 4900, and the last one is cut to the remaining
                // 100 so that it stays inside out.
                const uint64_t len = std::min<uint64_t>(700, data.size() - at);
                ASSERT_EQ(
                    pgn_read_image(r, reinterpret_cast<uint8_t *>(out.data()) + at, len, at, &n),
                    STS_OK);
                EXPECT_EQ(n, len);
            }
            EXPECT_EQ(differ(out, data), "same");
            EXPECT_EQ(host_close(r), STS_OK);
        });

        // A last BLOB the appliance would not pin: bytes the write-behind buffer reported
        // written are lost, so the image closes incomplete and the close fails.
        app.hold_status = NO_SPACE;
        serve(peer, app, [&] {
            pgn_image_handle_t *w = host_image(peer, engine, 31, true);
            uint64_t n = 0;
            ASSERT_EQ(pgn_write_image(w, bytes(data), 100, 0, &n), STS_OK);
            EXPECT_EQ(n, 100u);
            EXPECT_EQ(w->data_extents, 1u) << "a write run from offset 0";
            EXPECT_EQ(host_close(w), STS_ERR_NO_SPACE);
        });
        // The host asked for a complete close, but the appliance was told 0 because the buffered
        // bytes were lost.
        EXPECT_EQ(app.closes.back(), 0);
        ost_settings.parvel_write_cache_size = 0;
        ost_settings.parvel_read_cache_size = 0;
    });
}

// The target gets 100 bytes of its own, then 5000 included ones, in BLOBs of 3000. The first BLOB
// holds the 100 bytes and source bytes 1000 to 3900, the second the other 2100, which again come
// from two source BLOBs.
TEST_F(ParvelPath, TheHostsIncludeStitchesAfterTheBufferedBytes) {
    run_parvel([&](Scripted &peer, Engine &engine, Appliance &app) {
        const std::string data = pattern(6000, 7), head = pattern(100, 8);
        serve(peer, app, [&] {
            Parvel w(peer, engine, 40, 4096);
            uint64_t n = 0;
            ASSERT_EQ(pgnvfst_write(&w.im, bytes(data), data.size(), 0, &n), STS_OK);
            EXPECT_EQ(w.close(), STS_OK);
        });
        engine.streams.segments_corrupt = false;
        ost_settings.parvel_write_cache_size = 1024;
        serve(peer, app, [&] {
            // BLOBs of 3000 bytes in the target, so that no two BLOBs share a length.
            pgn_image_handle_t *t = host_image(peer, engine, 41, true, 3000);
            Parvel source(peer, engine, 40, 4096, false);
            // Parvel leaves the size at zero. The included range, 1000 to 6000, ends exactly at
            // the size given here.
            source.im.image_size = data.size();
            uint64_t n = 0;
            ASSERT_EQ(pgn_write_image(t, bytes(head), head.size(), 0, &n), STS_OK);
            EXPECT_EQ(t->write_behind->fill, head.size());
            app.seen.clear();
            ASSERT_EQ(pgn_include_in_image(t, head.size(), &source.im, 1000, 5000, &n), STS_OK);
            EXPECT_EQ(n, 5000u);
            EXPECT_EQ(t->write_behind->fill, 0u) << "the buffered bytes went first";
            EXPECT_EQ(app.seen[OST_RESERVE_LSUSPACE], 1);
            EXPECT_EQ(t->bytes_included, 5000u);
            EXPECT_EQ(host_close(t), STS_OK);
        });
        ost_settings.parvel_write_cache_size = 0;
        ASSERT_EQ(app.maps[41].size(), 2u);
        EXPECT_EQ(app.maps[41][0].length, 3000u);
        EXPECT_EQ(app.maps[41][1].length, 2100u);
        serve(peer, app, [&] {
            Parvel r(peer, engine, 41, 3000);
            std::string out(5100, '\0');
            uint64_t n = 0;
            ASSERT_EQ(pgnvfst_read(&r.im, nullptr, reinterpret_cast<uint8_t *>(out.data()),
                                   out.size(), 0, &n),
                      STS_OK);
            EXPECT_EQ(n, out.size());
            EXPECT_EQ(differ(out, head + data.substr(1000, 5000)), "same");
        });
    });
}

// On version 7 a Parvel image takes an include by the appliance's own message, which copies the
// source's extents into the target's map: the bytes the target was given before the range, in
// its write-behind buffer or its open BLOB, are on the appliance before the include returns, and
// the image reads back whole.
TEST_F(ParvelPath, AnIncludeByTheAppliancesMessageFollowsTheTargetsOwnBytes) {
    run_parvel([&](Scripted &peer, Engine &engine, Appliance &app) {
        const std::string data = pattern(6000, 9);
        serve(peer, app, [&] {
            Parvel w(peer, engine, 50, 4096);
            uint64_t n = 0;
            ASSERT_EQ(pgnvfst_write(&w.im, bytes(data), data.size(), 0, &n), STS_OK);
            EXPECT_EQ(w.close(), STS_OK);
        });
        // Set after the source is written. The images share this connection, so the includes below
        // run as on version 7.
        peer.sh->ssh_connection->server_version = 7;
        struct Case {
            const char *name;
            uint64_t write_behind, head, tail;
        };
        // BLOBs of 3000 bytes in the targets and heads and tails of lengths of their own: the
        // stand-in engine names a BLOB by its length.
        const std::vector<Case> cases = {
            {"bytes in the open BLOB", 0, 100, 111},
            {"bytes in the write-behind buffer", 1024, 200, 223},
            {"a full BLOB already finished by the write", 0, 3000, 333},
            {"a full BLOB and bytes buffered after it", 1024, 3301, 444},
        };
        uint64_t handle = 50;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // The handle is raised here, once per case, and also seeds the head, so each case has
            // its own map and its own bytes.
            const std::string head = pattern(c.head, int(++handle)), tail = pattern(c.tail, 10);
            ost_settings.parvel_write_cache_size = c.write_behind;
            serve(peer, app, [&] {
                pgn_image_handle_t *t =
                    host_image(peer, engine, handle, true, 3000, PGN_TRANSPORT_VFST_PARVEL);
                Parvel source(peer, engine, 50, 4096, false);
                source.im.image_size = data.size();
                uint64_t n = 0;
                ASSERT_EQ(pgn_write_image(t, bytes(head), head.size(), 0, &n), STS_OK);
                ASSERT_EQ(pgn_include_in_image(t, head.size(), &source.im, 1000, 4500, &n), STS_OK);
                uint64_t recorded = 0;
                for (const Extent &e : app.maps[handle])
                    recorded += e.length;
                EXPECT_EQ(recorded, head.size()) << "the target's own bytes reached the appliance";
                // The tail starts where the included range ends, so the write also checks that the
                // image's position moved past bytes which did not go through its own BLOBs.
                ASSERT_EQ(pgn_write_image(t, bytes(tail), tail.size(), head.size() + 4500, &n),
                          STS_OK);
                EXPECT_EQ(host_close(t), STS_OK);
            });
            ost_settings.parvel_write_cache_size = 0;
            EXPECT_EQ(app.closes.back(), 1) << "complete";
            serve(peer, app, [&] {
                Parvel r(peer, engine, handle, 3000);
                std::string out(head.size() + 4500 + tail.size(), '\0');
                uint64_t n = 0;
                ASSERT_EQ(pgnvfst_read(&r.im, nullptr, reinterpret_cast<uint8_t *>(out.data()),
                                       out.size(), 0, &n),
                          STS_OK);
                EXPECT_EQ(n, out.size());
                EXPECT_EQ(differ(out, head + data.substr(1000, 4500) + tail), "same");
            });
        }

        // The target's own bytes cannot be kept: the include answers that and sends nothing.
        app.hold_status = NO_SPACE;
        app.seen.clear();
        serve(peer, app, [&] {
            pgn_image_handle_t *t =
                host_image(peer, engine, 60, true, 3000, PGN_TRANSPORT_VFST_PARVEL);
            Parvel source(peer, engine, 50, 4096, false);
            source.im.image_size = data.size();
            uint64_t n = 0;
            ASSERT_EQ(pgn_write_image(t, bytes(data), 100, 0, &n), STS_OK);
            // The 100 bytes are in the open BLOB, as the write-behind size is 0 by now. They must
            // be recorded before the appliance may copy extents behind them, and the refused pin
            // stops the include at that point.
            EXPECT_EQ(pgn_include_in_image(t, 100, &source.im, 1000, 4500, &n), STS_ERR_NO_SPACE);
            EXPECT_EQ(n, 0u);
            host_close(t);
        });
        // Had the message gone out, the appliance would have mapped the range although the bytes
        // in front of it were lost.
        EXPECT_EQ(app.seen[OST_INCLUDE_IN_IMAGE], 0);
        EXPECT_TRUE(app.maps[60].empty());
        app.hold_status = 0;
    });
}

} // namespace
