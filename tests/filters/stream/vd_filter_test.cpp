// Filter objects and the master filter over a small scripted format: the scan window and the
// skip, headers held across pieces, magics that cannot be used, persistent and disabled filters,
// resets, and what a misbehaving filter's verdicts become.
#include "filters/stream/vd_filter.h"
#include "filters/stream/vd_master_filter.h"
#include "filters/stream/vfst_filter.h"
#include "tests/filters/stream/stream_filter_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using stream_filter_test::at;
using stream_filter_test::cut;
using stream_filter_test::meta;

// The scripted format: u32 LE header length L (12 to 64) at 0, the magic "<HD>" at 4, u32 LE data
// length D at 8, judged from 64 bytes. A header is L bytes of meta-data followed by D bytes of data
// with a cut at their end. L = 0xFFFF asks for a zero-length header, D = 0xFFFFFFFF for a next
// header before this one.
constexpr uint32_t header_size = 64;

struct script_t {
    int create_refusals = 0; // creates refused before they succeed again
    int creates = 0, destroys = 0, judged = 0;
    std::vector<uint32_t> counts; // bytes each process header saw
    std::vector<vd_filter_marker_t> extra;
} script;

uint32_t create(zr_log_t *, const vd_filter_option_text_t *, uint32_t *, void **state) {
    ++script.creates;
    *state = &script;
    if (script.create_refusals > 0) {
        --script.create_refusals;
        return VD_FILTER_ERROR;
    }
    return 0;
}

void destroy(void *, zr_log_t *, uint32_t *) {
    ++script.destroys;
}

uint32_t process(void *, zr_log_t *, vd_filter_context_t *c, uint32_t *, int64_t pos,
                 const uint8_t *b, uint32_t count) {
    ++script.judged;
    script.counts.push_back(count);
    // Like most formats, a header is judged from a fixed number of bytes, more than it may hold.
    if (count < header_size) {
        c->code = VD_FILTER_PARTIAL_HEADER;
        return 0;
    }
    const uint32_t l = vfst_filter_le32(b), d = vfst_filter_le32(b + 8);
    if (memcmp(b + 4, "<HD>", 4) != 0 || (l != 0xFFFF && (l < 12 || l > header_size))) {
        c->code = VD_FILTER_NO_HEADER;
        return 0;
    }
    if (l != 0xFFFF && count < l) {
        c->code = VD_FILTER_PARTIAL_HEADER;
        return 0;
    }
    if (l == 0xFFFF) {
        vfst_filter_header(c, 0, pos + 12);
        return 0;
    }
    vfst_filter_header(c, l, d == 0xFFFFFFFF ? pos : pos + l + d);
    vfst_filter_boundary(c, pos + l + d);
    return 0;
}

uint32_t extra(void *, zr_log_t *, uint32_t *, uint32_t, uint32_t, vd_filter_marker_t *m) {
    if (script.extra.empty())
        return VD_FILTER_ERROR;
    *m = script.extra.front();
    script.extra.erase(script.extra.begin());
    return 0;
}

int64_t magic_offset(void *, zr_log_t *, uint32_t *, uint64_t, const uint8_t *, uint32_t) {
    return 4;
}

void describe(vd_filter_registration_t *r) {
    vfst_filter_describe(r, "tar", 10, "1", 1, "<HD>", 4, header_size);
    r->create = create;
    r->destroy = destroy;
    r->process_header = process;
    r->additional_information = extra;
    r->advance_offsets = vfst_filter_stateless_advance;
    r->get_magic_offset = magic_offset;
}

const vd_filter_describe_t table[] = {describe, nullptr};

class VdFilter : public ::testing::Test {
protected:
    void SetUp() override { script = script_t{}; }
    stream_filter_test::package filters{table};
};

// Filler bytes that hold no magic, with headers of L = 16 and the given D written at positions.
std::vector<uint8_t> stream_with(size_t n, std::vector<std::pair<size_t, uint32_t>> headers) {
    std::vector<uint8_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<uint8_t>('a' + i % 23);
    for (auto [p, d] : headers) {
        const uint8_t h[12] = {16,
                               0,
                               0,
                               0,
                               '<',
                               'H',
                               'D',
                               '>',
                               static_cast<uint8_t>(d),
                               static_cast<uint8_t>(d >> 8),
                               static_cast<uint8_t>(d >> 16),
                               static_cast<uint8_t>(d >> 24)};
        memcpy(s.data() + p, h, sizeof h);
    }
    return s;
}

std::vector<at> run(vd_filter_t *f, const std::vector<uint8_t> &s, std::vector<size_t> cuts = {}) {
    cuts.push_back(s.size());
    zr_array_t *locations = zr_array_create(sizeof(vd_filter_location_t));
    std::vector<at> out;
    size_t from = 0;
    for (size_t end : cuts) {
        vd_filter_find_next(f, s.data() + from, static_cast<uint32_t>(end - from), locations);
        stream_filter_test::take(locations, static_cast<int64_t>(from), end == s.size(), &out);
        from = end;
    }
    zr_array_destroy(locations);
    return out;
}

TEST_F(VdFilter, TheScanWindowAndTheSkip) {
    const std::vector<uint8_t> s = stream_with(20000, {{500, 0}, {3000, 0}, {6500, 0}, {9000, 4}});
    struct row {
        const char *what;
        uint32_t window, skip;
        std::vector<size_t> cuts;
        std::vector<at> expected;
    } rows[] = {
        // The window (0 to 1000) finds the first header; after it the search is directed and
        // the window starts again at each header step.
        {"window 1000", 1000, 5000, {}, {meta(500, 16), cut(516)}},
        // Without a header in the window the search gives up for the skip length: 3000 lies in
        // the skip (1000 to 6000), 6500 in the next window.
        {"window 400", 400, 5000, {}, {}},
        {"no window", 0, 5000, {}, {}},
        {"unlimited",
         VD_FILTER_UNLIMITED_WINDOW,
         0,
         {},
         {meta(500, 16), cut(516), meta(3000, 16), cut(3016), meta(6500, 16), cut(6516),
          meta(9000, 16), cut(9020)}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        script = script_t{};
        vd_filter_t *f = vd_filter_create(nullptr, 3, r.window, r.skip, nullptr);
        EXPECT_EQ(run(f, s, r.cuts), r.expected);
        vd_filter_destroy(f);
    }
    // A window that misses the first header: 3000 is skipped, 6500 found, whole or in pieces
    // of 700 bytes (the skip carries from piece to piece).
    for (std::vector<size_t> cuts :
         {std::vector<size_t>{}, stream_filter_test::random_cuts(20000, 700, 7)}) {
        vd_filter_t *f = vd_filter_create(nullptr, 3, 400, 6000, nullptr);
        const std::vector<uint8_t> late = stream_with(20000, {{3000, 0}, {6500, 0}});
        // The header's start and magic share a piece.
        EXPECT_EQ(run(f, late, stream_filter_test::avoiding(cuts, 6500, 6508)),
                  (std::vector<at>{meta(6500, 16), cut(6516)}));
        vd_filter_destroy(f);
    }
    // The window 0 answers 3 and appends nothing.
    vd_filter_t *f = vd_filter_create(nullptr, 3, 0, 0, nullptr);
    zr_array_t *locations = zr_array_create(sizeof(vd_filter_location_t));
    EXPECT_EQ(vd_filter_find_next(f, s.data(), 1000, locations), 3u);
    EXPECT_EQ(zr_array_count(locations), 0u);
    zr_array_destroy(locations);
    vd_filter_destroy(f);
}

TEST_F(VdFilter, AHeaderSplitOverThreePiecesIsJudgedWhenTheThirdArrives) {
    std::vector<uint8_t> s = stream_with(300, {{90, 100}});
    s[90] = 40; // L = 40: the header ends at 130, its data at 230
    vd_filter_t *f = vd_filter_create(nullptr, 3, 1000, 1000, nullptr);
    zr_array_t *locations = zr_array_create(sizeof(vd_filter_location_t));
    const uint32_t pieces[][2] = {{0, 100}, {100, 110}, {110, 300}};
    std::vector<std::vector<at>> seen;
    for (const auto &p : pieces) {
        vd_filter_find_next(f, s.data() + p[0], p[1] - p[0], locations);
        std::vector<at> raw;
        for (uint32_t i = 0; i < zr_array_count(locations); ++i) {
            const auto *l = static_cast<const vd_filter_location_t *>(zr_array_get(locations, i));
            raw.push_back({l->kind, l->offset, l->length, l->type});
        }
        zr_array_clear(locations);
        seen.push_back(raw);
    }
    EXPECT_EQ(seen[0], (std::vector<at>{{VD_FILTER_LOCATION_PARTIAL, 90, 10}}));
    EXPECT_EQ(seen[1], (std::vector<at>{{VD_FILTER_LOCATION_PARTIAL, -10, 10}}));
    EXPECT_EQ(seen[2], (std::vector<at>{meta(-20, 40), cut(120)}));
    // Judged with the held bytes of the first two pieces followed by the third.
    script.counts.resize(3);
    EXPECT_EQ(script.counts, (std::vector<uint32_t>{10, 20, 64}));
    zr_array_destroy(locations);
    vd_filter_destroy(f);
}

TEST_F(VdFilter, HeadersThatBeginAmongTheHeldBytesAreJudgedFromTheirOwnBytes) {
    // Held from 70 to the piece's end at 100, the headers at 70, 82 and 98 are judged in the
    // next piece; the second begins and the third begins inside what the first one held.
    std::vector<uint8_t> s = stream_with(300, {{70, 0}, {82, 4}, {98, 0}});
    for (size_t p : {70, 82, 98})
        s[p] = 12;
    vd_filter_t *f = vd_filter_create(nullptr, 3, 1000, 1000, nullptr);
    EXPECT_EQ(run(f, s, {100}), (std::vector<at>{meta(70, 12), cut(82), meta(82, 12), cut(98),
                                                 meta(98, 12), cut(110)}));
    vd_filter_destroy(f);
}

TEST_F(VdFilter, AMagicWhoseHeaderWouldBeginBeforeThePieceIsPassedOver) {
    std::vector<uint8_t> s = stream_with(200, {{100, 0}});
    memcpy(s.data() + 2, "<HD>", 4); // its header would begin at -2
    vd_filter_t *f = vd_filter_create(nullptr, 3, 1000, 1000, nullptr);
    EXPECT_EQ(run(f, s), (std::vector<at>{meta(100, 16), cut(116)}));
    EXPECT_EQ(script.judged, 2); // the header and the bytes after it, not the magic at 2
    vd_filter_destroy(f);
}

TEST_F(VdFilter, APersistentFilterWhoseCreateRefusesSwitchesToAutomaticDetectionOnce) {
    zr_test::log_capture log;
    script.create_refusals = 1;
    const std::vector<uint8_t> s = stream_with(400, {{50, 0}, {250, 0}});
    vd_filter_t *f = vd_filter_create(nullptr, 10, 1000, 1000, log.log());
    // The first piece is not searched after the refusal; the second finds its header.
    EXPECT_EQ(run(f, s, {200, 300}), (std::vector<at>{meta(250, 16), cut(266)}));
    EXPECT_EQ(log.at(ZR_LOG_DEBUG),
              (std::vector<std::string>{"Failed to set persistent filter \"tar\". Switching filter "
                                        "mode to auto detect."}));
    EXPECT_EQ(script.creates, 2);
    vd_filter_destroy(f);
    EXPECT_EQ(script.destroys, 1);

    // A directed type that nothing registers detects automatically and says so.
    zr_test::log_capture other;
    f = vd_filter_create(nullptr, 22, 1000, 1000, other.log());
    EXPECT_EQ(other.at(ZR_LOG_DEBUG),
              (std::vector<std::string>{"Directed filter type is not registered. Filter type is "
                                        "set to \"auto detect\"."}));
    vd_filter_destroy(f);
}

TEST_F(VdFilter, ADisabledTypeIsCreatedAtEachMagicButNeverJudged) {
    const std::vector<uint8_t> s = stream_with(400, {{50, 0}, {150, 0}, {250, 0}});
    vd_filter_t *f = vd_filter_create(nullptr, 3, 1000, 1000, nullptr);
    f->enable_mask = ~(uint64_t{1} << 10);
    EXPECT_EQ(run(f, s), std::vector<at>{});
    EXPECT_EQ(script.judged, 0);
    EXPECT_EQ(script.creates, 3);
    EXPECT_EQ(script.destroys, 3);
    vd_filter_destroy(f);
}

TEST_F(VdFilter, AResetBetweenPiecesSearchesTheNextPieceFromItsStart) {
    const std::vector<uint8_t> s = stream_with(300, {{90, 0}, {150, 0}});
    vd_filter_t *f = vd_filter_create(nullptr, 3, 1000, 1000, nullptr);
    zr_array_t *locations = zr_array_create(sizeof(vd_filter_location_t));
    std::vector<at> out;
    vd_filter_find_next(f, s.data(), 100, locations); // the header at 90 continues
    stream_filter_test::take(locations, 0, true, &out);
    EXPECT_EQ(vd_filter_reset(f), 0u);
    EXPECT_EQ(vd_filter_reset(f), 1u);
    vd_filter_find_next(f, s.data() + 100, 200, locations);
    stream_filter_test::take(locations, 100, true, &out);
    EXPECT_EQ(out,
              (std::vector<at>{{VD_FILTER_LOCATION_PARTIAL, 90, 10}, meta(150, 16), cut(166)}));
    zr_array_destroy(locations);
    vd_filter_destroy(f);
}

TEST_F(VdFilter, WhatAMisbehavingFilterReportsBecomes) {
    struct row {
        const char *what;
        uint32_t l, d;
        std::vector<vd_filter_marker_t> extra;
        std::vector<at> expected;
        const char *message;
    } rows[] = {
        {"zero-length header", 0xFFFF, 0, {}, {}, "Zero length metadata found"},
        {"next header before this one",
         16,
         0xFFFFFFFF,
         {},
         // Reported, then refused: the search goes on after the magic.
         {meta(40, 16)},
         "Meta-data is out of order."},
        {"extra markers",
         16,
         8,
         {{VD_FILTER_MARKER_META_DATA, 45, 2},
          {0x1234, 47, 1},
          {VD_FILTER_MARKER_BOUNDARY, 999, 0}},
         // The verdict's runs sorted, then the extra markers in the order given.
         {meta(40, 16),
          cut(64),
          {VD_FILTER_LOCATION_META_DATA, 45, 2},
          {VD_FILTER_LOCATION_UNKNOWN, 47, 1}},
         nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        script = script_t{};
        script.extra = r.extra;
        std::vector<uint8_t> s = stream_with(200, {{40, r.d}});
        s[40] = static_cast<uint8_t>(r.l);
        s[41] = static_cast<uint8_t>(r.l >> 8);
        zr_test::log_capture log;
        vd_filter_t *f = vd_filter_create(nullptr, 3, 1000, 1000, log.log());
        EXPECT_EQ(run(f, s), r.expected);
        const std::vector<std::string> notes = log.at(ZR_LOG_DEBUG);
        if (r.message == nullptr) {
            EXPECT_TRUE(notes.empty()) << notes[0];
        } else {
            bool said = false;
            for (const std::string &n : notes) {
                said = said || n.find(r.message) != std::string::npos;
                EXPECT_NE(n.find("No data loss occurred."), std::string::npos) << n;
            }
            EXPECT_TRUE(said) << r.message;
        }
        vd_filter_destroy(f);
    }
}

// The settings the master filter reads, from a record the test names.
struct fake_settings_t {
    int64_t window, skip, mask;
};

int64_t read_setting(const vd_settings_t *settings, uint32_t id) {
    const auto *s = reinterpret_cast<const fake_settings_t *>(settings);
    return id == VD_FILTER_SETTING_SCAN_WINDOW   ? s->window
           : id == VD_FILTER_SETTING_SKIP_LENGTH ? s->skip
                                                 : s->mask;
}

TEST_F(VdFilter, TheMasterFilterTakesItsSettingsAtCreation) {
    vd_master_filter_set_settings_reader(read_setting);
    const std::vector<uint8_t> s = stream_with(3 << 20, {{1500000, 0}});
    struct row {
        fake_settings_t settings;
        std::vector<at> expected;
    } rows[] = {
        {{-1, 0x1400000, -1}, {meta(1500000, 16), cut(1500016)}}, // negative: unlimited
        {{0x100000, 0x1400000, -1}, {}},                          // the defaults skip it
        {{0, 0, -1}, {}},
        {{-1, 0, ~int64_t{1 << 10}}, {}}, // disabled
    };
    for (const row &r : rows) {
        vd_master_filter_t *m = vd_master_filter_create(
            reinterpret_cast<const vd_settings_t *>(&r.settings), 3, nullptr, nullptr);
        const std::vector<size_t> cuts = stream_filter_test::avoiding(
            stream_filter_test::random_cuts(s.size(), 1 << 18, 3), 1500000, 1500008);
        EXPECT_EQ(stream_filter_test::feed(m, s, cuts), r.expected) << r.settings.window;
        vd_master_filter_destroy(m);
    }
    vd_master_filter_set_settings_reader(nullptr);

    // The first piece, even of length 0, makes the filter object; the option text is copied.
    zr_rope_t *options = zr_rope_create("option");
    vd_master_filter_t *m = vd_master_filter_create(nullptr, 3, options, nullptr);
    zr_rope_destroy(options);
    EXPECT_EQ(m->filter, nullptr);
    zr_array_t *locations = zr_array_create(sizeof(vd_filter_location_t));
    EXPECT_EQ(vd_master_filter_find_next(m, s.data(), 0, locations), 0u);
    ASSERT_NE(m->filter, nullptr);
    EXPECT_EQ(m->filter->scan_window, 0x100000u);
    EXPECT_EQ(m->filter->skip_length, 0x1400000u);
    EXPECT_EQ(std::string(m->filter->options.text, m->filter->options.length), "option");
    EXPECT_EQ(zr_array_count(locations), 0u);
    vd_master_filter_reset(m);
    zr_array_destroy(locations);
    vd_master_filter_destroy(m);
}

} // namespace
