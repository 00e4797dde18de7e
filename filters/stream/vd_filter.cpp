// Filter objects: the magic search in the scan window, skipping, stream mode from header to
// header, headers held across pieces, and the report of what a verdict found.
#include "filters/stream/vd_filter.h"

#include "utility/core/zr_array.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_scanner.h"

#include <algorithm>
#include <cstring>

namespace {

// vd_filter_find_next drives the work by alternating between searching a piece for a magic and
// stepping through headers, and in_stream says which of the two is under way. magic_search leaves
// a registration bound and gives the header's start, header_step asks that registration for a
// verdict in f->context, and after_header turns the verdict into locations and the next position.
// Positions are signed and relative to the current piece, so a negative one points into the bytes
// held in f->partial. At the end of a piece the context's offsets are lowered by its length, so
// pieces must be passed in stream order.
constexpr const char *out_of_order = "Filter encountered unexpected meta-data. No data loss "
                                     "occurred. Meta-data is out of order.";

void note(const vd_filter_t *f, const char *text) {
    if (f->log != nullptr)
        zr_log_write(f->log, ZR_LOG_DEBUG, __FILE__, "", __LINE__, "%s", text);
}

// Only automatic detection asks this. A persistent filter is bound without a look at the mask.
bool enabled(const vd_filter_t *f, uint8_t type) {
    // Types beyond the mask's 64 bits cannot be disabled.
    return type >= 64 || ((f->enable_mask >> type) & 1) != 0;
}

// Dereferences without a test: vd_filter_find_next returns early while the package has no
// scanners, so a search gets here only when they exist.
const vd_filter_scanners_t &scanner_set() {
    return *vd_filter_package_scanners();
}

// The index is the registrar's, which also numbers the scanners in own. When create fails, bound
// goes back to null, so unbind will not destroy a state that was never made.
bool bind(vd_filter_t *f, uint32_t index) {
    const vd_filter_registration_t *r = vd_filter_registrar_get(index);
    f->bound = r;
    void *state = nullptr;
    if (r->create(f->log, &f->options, &f->user, &state) != 0) {
        f->bound = nullptr;
        f->state = nullptr;
        return false;
    }
    f->state = state;
    f->bound_scanner = scanner_set().own[index];
    return true;
}

// Does nothing when no registration is bound, so vd_filter_destroy can call it in any state.
void unbind(vd_filter_t *f) {
    if (f->bound == nullptr)
        return;
    f->bound->destroy(f->state, f->log, &f->user);
    f->state = nullptr;
    f->bound = nullptr;
    if (f->bound_scanner == nullptr)
        ZR_ASSERT_FAIL("Invalid filter state: Scanner object does not exist for valid context.");
    f->bound_scanner = nullptr;
}

// The usable header start of a magic found at position, or -1.
int64_t header_start(vd_filter_t *f, uint32_t position, const uint8_t *data, uint32_t length) {
    // The magic may lie inside the header, so the registration says how far back the header
    // starts. A magic at 1257 with offset 257 gives start 1000. An offset larger than the position
    // would put the start before the piece, and the match is turned down.
    const int64_t offset =
        f->bound->get_magic_offset(f->state, f->log, &f->user, position, data, length);
    if (offset < 0 || offset > position)
        return -1;
    // Kept for after_header, which needs it to resume the search just past this magic if the
    // header is refused.
    f->magic_offset = static_cast<uint32_t>(offset);
    return position - offset;
}

// The bound registration's own magic in pos..n.
bool directed_search(vd_filter_t *f, int64_t *pos, int64_t n, const uint8_t *data, uint32_t len) {
    if (*pos < 0) {
        ZR_ASSERT_FAIL("Filter cannot identify magic in a partial header.");
        return false;
    }
    if (*pos >= n) {
        ZR_ASSERT_FAIL("Filter offset exceeds buffer length while looking for magic.");
        return false;
    }
    zr_scanner_match_t match{};
    while (zr_scanner_find_one(f->bound_scanner, data, static_cast<uint32_t>(n),
                               static_cast<uint32_t>(*pos), &match) != 0) {
        const int64_t start = header_start(f, match.position, data, len);
        if (start >= 0) {
            *pos = start;
            return true;
        }
        *pos = int64_t{match.position} + 1;
    }
    *pos = n;
    return false;
}

// Chooses among three searches: for the magic of a registration already bound, for that of the
// persistent filter once it is bound, or for all magics at once through the combined scanner. True
// means that a registration is bound and pos is at a header start.
bool magic_search(vd_filter_t *f, int64_t *pos, int64_t n, const uint8_t *data, uint32_t len) {
    if (f->bound != nullptr)
        return directed_search(f, pos, n, data, len);
    if (*pos < 0) {
        ZR_ASSERT_FAIL("Filter cannot identify type in a partial header.");
        return false;
    }
    if (*pos >= n) {
        ZR_ASSERT_FAIL("Filter offset exceeds buffer length.");
        return false;
    }
    if (f->persistent != nullptr) {
        if (f->persistent_index >= vd_filter_registrar_count()) {
            ZR_ASSERT_FAIL("Invalid filter state.");
            return false;
        }
        if (bind(f, f->persistent_index))
            return directed_search(f, pos, n, data, len);
        if (f->log != nullptr)
            zr_log_write(f->log, ZR_LOG_DEBUG, __FILE__, "", __LINE__,
                         "Failed to set persistent filter \"%s\". Switching filter mode to auto "
                         "detect.",
                         f->persistent->name);
        // From here on the object detects automatically. This call finds nothing; later searches
        // go to the combined scanner.
        f->persistent = nullptr;
        return false;
    }
    const vd_filter_scanners_t &set = scanner_set();
    zr_scanner_match_t match{};
    // There is no combined scanner when no registration has a magic, and then nothing can be
    // detected.
    while (set.combined != nullptr &&
           zr_scanner_find_one(set.combined, data, static_cast<uint32_t>(n),
                               static_cast<uint32_t>(*pos), &match) != 0) {
        // The match index counts magics, not registrations; needle_map turns it into the
        // registrar's index. Binding comes before the checks because header_start needs the
        // registration's state.
        if (!bind(f, set.needle_map[match.index]))
            return false;
        if (enabled(f, f->bound->type)) {
            const int64_t start = header_start(f, match.position, data, len);
            if (start >= 0) {
                *pos = start;
                return true;
            }
        }
        *pos = int64_t{match.position} + 1;
        // A disabled type or an unusable start releases the registration, so that the next match
        // can bind another one. The search goes on one byte after the rejected magic.
        unbind(f);
    }
    *pos = n;
    return false;
}

void append(zr_array_t *locations, const vd_filter_t *f, uint32_t kind, int64_t offset,
            uint32_t length, bool merge) {
    const uint32_t count = zr_array_count(locations);
    // Meta-data that starts exactly where the last run ends extends that run: 0 to 512 followed by
    // 512 to 1024 becomes one location of length 1024. A boundary recorded between them keeps them
    // apart, because only the last location is looked at.
    if (merge && kind == VD_FILTER_LOCATION_META_DATA && count != 0) {
        auto *last = static_cast<vd_filter_location_t *>(zr_array_last(locations));
        // A run that would no longer fit its 32-bit length starts a location of its own.
        if (last->kind == VD_FILTER_LOCATION_META_DATA &&
            int64_t{last->offset} + last->length == offset &&
            uint64_t{last->length} + length <= UINT32_MAX) {
            last->length += length;
            return;
        }
    }
    // The offset fits 32 bits because pieces are shorter than VD_FILTER_MAXIMUM_PIECE. The type
    // and flag come from the bound registration, so this must not run after unbind.
    vd_filter_location_t l{kind, f->bound->type, static_cast<int32_t>(offset), length,
                           f->bound->flag};
    zr_array_append(locations, &l);
}

uint32_t marker_kind(uint32_t type) {
    switch (type) {
    case VD_FILTER_MARKER_BOUNDARY:
        return VD_FILTER_LOCATION_BOUNDARY;
    case VD_FILTER_MARKER_META_DATA:
    case VD_FILTER_MARKER_FILLER:
        return VD_FILTER_LOCATION_META_DATA;
    default:
        return VD_FILTER_LOCATION_UNKNOWN;
    }
}

// What the context holds for the range a..len.
void report(vd_filter_t *f, int64_t a, uint32_t len, zr_array_t *locations) {
    if (len >= VD_FILTER_MAXIMUM_PIECE) {
        ZR_ASSERT_FAIL("Data buffer exceeds maximum filter buffer length.");
        return;
    }
    if (a >= len) {
        ZR_ASSERT_FAIL("Filter offset out of bounds.");
        return;
    }
    vd_filter_context_t &c = f->context;
    struct gathered_t {
        uint32_t kind;
        int64_t offset;
        uint32_t length;
    } gathered[3];
    // At most three entries: the header's run, one boundary and one marker.
    uint32_t n = 0;
    if (c.code == VD_FILTER_HEADER)
        gathered[n++] = {VD_FILTER_LOCATION_META_DATA, a, c.length};
    if (c.boundary_flag == 1) {
        // A boundary may sit at next_offset itself, as a cut right after the run, while a marker
        // must begin before it. One at or beyond the piece's end is neither reported nor cleared;
        // it waits in the context for a later piece.
        if (c.boundary_offset > c.next_offset || c.boundary_offset < a) {
            note(f, "Filter encountered unexpected meta-data. No data loss occurred. Filter "
                    "boundary reported outside of context.");
        } else if (c.boundary_offset < len) {
            gathered[n++] = {VD_FILTER_LOCATION_BOUNDARY, c.boundary_offset, 0};
            // Cleared once reported, so that the next call does not report it again.
            c.boundary_flag = 0;
            c.boundary_offset = 0;
        }
    }
    switch (c.marker.type) {
    case VD_FILTER_MARKER_BOUNDARY:
    case VD_FILTER_MARKER_META_DATA:
    case VD_FILTER_MARKER_FILLER:
        if (c.marker.offset >= c.next_offset || c.marker.offset < a) {
            note(f, "Filter encountered unexpected meta-data. No data loss occurred. Filter "
                    "marker reported outside of context.");
        } else if (c.marker.offset < len) {
            gathered[n++] = {marker_kind(c.marker.type), c.marker.offset, c.marker.length};
            c.marker = {VD_FILTER_MARKER_NONE, 0, 0};
        }
        break;
    case VD_FILTER_MARKER_INVALID:
        note(f, "Filter encountered unexpected meta-data. No data loss occurred. Invalid extra "
                "metadata marker type reported.");
        break;
    case VD_FILTER_MARKER_NONE:
        break;
    default:
        ZR_ASSERT_FAIL("Unknown extra metadata marker type reported.");
        break;
    }
    // The order matters for merging, which compares with the last location only. At equal offsets
    // the shorter entry goes first, so a zero-length boundary comes before the run that starts
    // there.
    std::sort(gathered, gathered + n, [](const gathered_t &x, const gathered_t &y) {
        return x.offset != y.offset ? x.offset < y.offset : x.length < y.length;
    });
    for (uint32_t i = 0; i < n; ++i)
        append(locations, f, gathered[i].kind, gathered[i].offset, gathered[i].length, true);

    vd_filter_marker_t extra{VD_FILTER_MARKER_NONE, 0, 0};
    const auto start = static_cast<uint32_t>(std::max<int64_t>(a, 0));
    // The registration is asked repeatedly, with the same extra passed back in, until it answers
    // nonzero or gives an offset outside a..len. These locations are added as they come, without
    // merging.
    while (f->bound->additional_information(f->state, f->log, &f->user, start, len, &extra) == 0 &&
           extra.offset >= a && extra.offset <= len)
        append(locations, f, marker_kind(extra.type), extra.offset, extra.length, false);
}

// Judges the header at pos; false when the filter refused.
bool header_step(vd_filter_t *f, int64_t pos, const uint8_t *data, uint32_t len) {
    if (pos >= len) {
        ZR_ASSERT_FAIL("Filter offset exceeds buffer length.");
        return false;
    }
    const uint8_t *bytes = data + std::max<int64_t>(pos, 0);
    auto count = static_cast<uint32_t>(len - std::max<int64_t>(pos, 0));
    if (pos < 0) {
        // With pos at -100, 100 bytes are held. For a header size of 512, end is 412, so bytes 0
        // to 411 of this piece go in behind the held ones and the filter sees 512 bytes in a row.
        // A shorter piece adds only what it has.
        const int64_t held = -pos;
        const int64_t end = std::min<int64_t>(pos + f->bound->header_size, len);
        if (end <= 0 || held + end > f->partial_size) {
            ZR_ASSERT_FAIL("Negative remaining bytes in partial filter buffer.");
            return false;
        }
        memcpy(f->partial + held, data, static_cast<size_t>(end));
        bytes = f->partial;
        count = static_cast<uint32_t>(held + end);
    }
    // The verdict is written into a fresh context, so nothing from the previous header can be
    // taken for part of this one.
    vd_filter_reset_context(&f->context);
    // The filter gets pos as well as the bytes, because the offsets it reports are read as
    // relative to the piece, even when the bytes come from the held buffer.
    if (f->bound->process_header(f->state, f->log, &f->context, &f->user, pos, bytes, count) ==
        VD_FILTER_ERROR)
        return false;
    const uint32_t code = f->context.code;
    if (code != VD_FILTER_HEADER && code != VD_FILTER_NO_HEADER &&
        code != VD_FILTER_PARTIAL_HEADER && code != VD_FILTER_PASS) {
        note(f, "Filter encountered unexpected meta-data. No data loss occurred. Invalid header "
                "code reported");
        // An unknown code or an empty header becomes a plain VD_FILTER_NO_HEADER, so the stream is
        // given up at this position instead of the whole piece.
        vd_filter_reset_context(&f->context);
    } else if (code == VD_FILTER_HEADER && f->context.length == 0) {
        note(f, "Filter encountered unexpected meta-data. No data loss occurred. Zero length "
                "metadata found");
        vd_filter_reset_context(&f->context);
    }
    return true;
}

// Acts on the verdict at *pos; false when a partial header is held and the piece is done.
bool after_header(vd_filter_t *f, int64_t *pos, const uint8_t *data, uint32_t len,
                  zr_array_t *locations) {
    if (len >= VD_FILTER_MAXIMUM_PIECE) {
        ZR_ASSERT_FAIL("Data buffer exceeds maximum filter buffer length.");
        return false;
    }
    if (*pos >= len) {
        ZR_ASSERT_FAIL("Filter offset exceeds buffer length.");
        return false;
    }
    vd_filter_context_t &c = f->context;
    uint32_t consumed = 0;
    if (c.code == VD_FILTER_HEADER) {
        if (c.length > 0) {
            report(f, *pos, len, locations);
            consumed = c.length;
        } else {
            note(f, "Filter encountered unexpected meta-data. No data loss occurred. Meta-data "
                    "has zero length");
            c.code = VD_FILTER_NO_HEADER;
        }
    } else if (c.code == VD_FILTER_PARTIAL_HEADER) {
        const int64_t start = std::max<int64_t>(*pos, 0);
        const int64_t held = *pos < 0 ? -*pos : 0;
        // True when the piece really ends before the header does. With a header size of 512 and
        // pos at 900 in a piece of 1000, 100 bytes are held and a partial location of length 100
        // is added. When pos is negative, header_step has already copied this piece's bytes, so
        // only a new header is copied here.
        if (int64_t{f->bound->header_size} - held > len - start) {
            if (*pos >= 0)
                memcpy(f->partial, data + start, static_cast<size_t>(len - start));
            append(locations, f, VD_FILTER_LOCATION_PARTIAL, *pos,
                   static_cast<uint32_t>(len - start), false);
            // pos is left at the header's start, so the caller's rebasing makes it negative: 900
            // in a piece of 1000 becomes -100, which is also the number of held bytes.
            return false;
        }
        c.code = VD_FILTER_NO_HEADER; // the filter asked for more than its header size
    }
    if (c.code == VD_FILTER_HEADER || c.code == VD_FILTER_PASS) {
        // The next header must not start inside the current one: a header at 1000 of length 512
        // needs next_offset of at least 1512. A pass consumes nothing but must still move at least
        // one byte, or the loop would not end.
        const int64_t step = std::max<uint32_t>(consumed, 1);
        if (c.next_offset < *pos + step) {
            c.code = VD_FILTER_NO_HEADER;
            note(f, out_of_order);
        } else {
            *pos = c.next_offset;
        }
    }
    if (c.code == VD_FILTER_HEADER)
        ++f->header_verdicts;
    // For a header found by its magic, this lands one byte after that magic: start 1000 with
    // magic_offset 257 resumes at 1258.
    if (c.code == VD_FILTER_NO_HEADER) {
        *pos += int64_t{f->magic_offset} + 1;
        f->in_stream = false;
        vd_filter_reset_context(&c);
        // A filter that has produced a header stays bound for the rest of the stream.
        if (f->header_verdicts == 0)
            unbind(f);
        // A magic cannot be searched for in held bytes, so after a refused held header the search
        // starts at the front of the piece.
        if (*pos <= 0)
            *pos = 0;
    } else {
        // Only the code and length are cleared. Otherwise the report at the start of the next
        // piece would add this run again, while a boundary or marker still waiting has to survive
        // until then.
        c.code = VD_FILTER_NO_HEADER;
        c.length = 0;
    }
    return true;
}

} // namespace

void vd_filter_reset_context(vd_filter_context_t *context) {
    *context = vd_filter_context_t{};
    context->code = VD_FILTER_NO_HEADER;
    context->marker.type = VD_FILTER_MARKER_NONE;
}

vd_filter_t *vd_filter_create(const zr_rope_t *options, uint8_t type, uint32_t scan_window,
                              uint32_t skip_length, zr_log_t *log) {
    auto *f = static_cast<vd_filter_t *>(zr_mem_alloc(sizeof(vd_filter_t)));
    *f = vd_filter_t{};
    f->head_guard = VD_FILTER_HEAD;
    f->tail_guard = VD_FILTER_TAIL;
    f->scan_window = scan_window;
    f->skip_length = skip_length;
    f->log = log;
    if (type == VD_FILTER_TYPE_UNKNOWN && vd_filter_registrar_count() == 0)
        type = VD_FILTER_TYPE_NONE;
    // A type that is not registered leaves persistent null, which means automatic detection.
    f->persistent = vd_filter_registrar_find_by_type(type);
    if (f->persistent != nullptr)
        vd_filter_registrar_index_of_type(f->persistent, &f->persistent_index);
    else if (type != VD_FILTER_TYPE_NONE && type != VD_FILTER_TYPE_UNKNOWN)
        note(f, "Directed filter type is not registered. Filter type is set to \"auto detect\".");
    // Sized for the largest registered header, so one buffer serves whichever registration gets
    // bound. The size is fixed here, so the filters must be registered before the object is
    // created.
    f->partial_size = vd_filter_registrar_largest_header_size();
    f->partial =
        f->partial_size != 0 ? static_cast<uint8_t *>(zr_mem_alloc(f->partial_size)) : nullptr;
    vd_filter_reset_context(&f->context);
    f->enable_mask = UINT64_MAX;
    // Only the pointer and length are kept, so the rope must outlive the object and stay
    // unchanged.
    if (options != nullptr)
        f->options = {zr_rope_text(options), zr_rope_length(options)};
    vd_filter_check(f, ZR_CHECK_NORMAL);
    return f;
}

uint32_t vd_filter_find_next(vd_filter_t *f, const uint8_t *data, uint32_t len,
                             zr_array_t *locations) {
    if (f == nullptr) {
        ZR_ASSERT_FAIL("Filter object is NULL.");
        return 0;
    }
    if (f->scan_window == 0)
        return 3;
    if (vd_filter_package_scanners() == nullptr || data == nullptr || len == 0)
        return 0;
    if (len >= VD_FILTER_MAXIMUM_PIECE) {
        ZR_ASSERT_FAIL("Data buffer exceeds maximum filter buffer length.");
        return 0;
    }
    const bool unlimited = f->scan_window == VD_FILTER_UNLIMITED_WINDOW;
    if (f->in_stream)
        report(f, 0, len, locations);
    // Can be negative, for a held header, or beyond this piece, when a run covers all of it. In
    // the latter case the loop is not entered and the end of the function only lowers the offset.
    int64_t pos = f->context.next_offset;
    while (pos < len) {
        if (!f->in_stream) {
            // With the window used up, left is 0 and no search is made; this happens when a skip
            // continues from an earlier piece.
            const int64_t left = unlimited ? int64_t{len} : f->scan_window - f->window_used;
            const int64_t n = std::min<int64_t>(len, pos + left);
            const int64_t before = pos;
            if (n > pos && magic_search(f, &pos, n, data, len))
                f->in_stream = true;
            // An unlimited window is never used up.
            if (!unlimited && pos > before)
                f->window_used += static_cast<uint32_t>(pos - before);
        }
        if (!f->in_stream) {
            // Window left means that the search stopped for want of data, not because of the
            // limit, so the next piece goes on with the same window.
            if (f->window_used < f->scan_window)
                break;
            // Skip what remains of the skip length, then search with a fresh window.
            const auto skip =
                std::min<int64_t>(int64_t{f->skip_length} - f->skipped, int64_t{len} - pos);
            pos += skip;
            f->skipped += static_cast<uint32_t>(skip);
            if (f->skipped >= f->skip_length) {
                f->skipped = 0;
                f->window_used = 0;
            }
            continue;
        }
        const int64_t before = pos;
        // A refusal gives up the rest of the piece, but the registration stays bound, so the next
        // search looks for its magic alone.
        if (!header_step(f, pos, data, len)) {
            f->in_stream = false;
            pos = len;
            break;
        }
        f->window_used = 0;
        if (!after_header(f, &pos, data, len, locations))
            break;
        // The next header begins among the held bytes too: bring its bytes to the front.
        if (pos < 0 && pos > before)
            memmove(f->partial, f->partial + (pos - before), static_cast<size_t>(-pos));
        if (pos <= before)
            note(f, "Filter encountered unexpected condition. No data loss occurred. "
                    "Inconsistent offset found.");
    }
    vd_filter_context_t &c = f->context;
    if (f->in_stream) {
        // A nonzero answer ends stream mode, and the next piece is searched from its start.
        if (f->bound->advance_offsets(f->state, f->log, &f->user, len) != 0) {
            f->in_stream = false;
            c.next_offset = 0;
        } else {
            // A next header at 1500 in a piece of 1000 is at 500 in the next piece. The waiting
            // boundary and marker move by the same amount to stay in step with it.
            c.next_offset = pos - len;
            if (c.boundary_flag == 1)
                c.boundary_offset -= len;
            if (c.marker.type != VD_FILTER_MARKER_NONE && c.marker.type != VD_FILTER_MARKER_INVALID)
                c.marker.offset -= len;
        }
    } else {
        c.next_offset = 0;
    }
    if (f->in_stream)
        return 2;
    return f->window_used != f->scan_window ? 1 : 3;
}

// The registration stays bound and the window counts are kept, so the next search looks only for
// that filter's magic.
uint32_t vd_filter_reset(vd_filter_t *f) {
    vd_filter_check(f, ZR_CHECK_NORMAL);
    if (!f->in_stream)
        return 1;
    f->in_stream = false;
    vd_filter_reset_context(&f->context);
    return 0;
}

void vd_filter_destroy(vd_filter_t *f) {
    vd_filter_check(f, ZR_CHECK_NORMAL);
    if (f->partial != nullptr)
        zr_mem_free(f->partial);
    unbind(f);
    // The guards are overwritten before the memory is freed, so that a stale pointer is likely to
    // fail vd_filter_check.
    f->head_guard = VD_FILTER_HEAD_DEAD;
    f->tail_guard = VD_FILTER_TAIL_DEAD;
    zr_mem_free(f);
}

void vd_filter_check(const vd_filter_t *f, uint32_t) {
    if (f == nullptr)
        ZR_ASSERT_FAIL("Filter is NULL.");
    else if (f->head_guard != VD_FILTER_HEAD)
        ZR_ASSERT_FAIL("Filter MAG1.");
    else if (f->tail_guard != VD_FILTER_TAIL)
        ZR_ASSERT_FAIL("Filter MAG2.");
}
