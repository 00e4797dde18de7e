// IBM TSM streams: verb headers (48 bytes), frame headers (32 bytes) within a verb's payload, and
// object headers (found by C5 A5) within the frames' data, each followed on a track of its own;
// the next header is the nearest that a track expects.
#include "filters/stream/vfst_filter.h"

#include "utility/core/zr_block.h"
#include "utility/core/zr_scanner.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t verb_kind = 1, frame_kind = 2, object_kind = 3;
constexpr uint32_t verb_length = 48, frame_length = 32;
// largest_frame equals largest_verb less the 48 bytes of a verb header. process_header also uses
// it to bound the distance to the next header.
constexpr uint32_t largest_verb = 0x40000, largest_frame = 0x3FFD0;
constexpr uint8_t verb_magic[] = {'Z', 'M', 'N', 'P', 0, 0, 0, 5};
constexpr uint8_t frame_be[] = {'S', 'E', 'F', 'R', 0, 2, 0, 0x20};
constexpr uint8_t frame_le[] = {0x52, 0x46, 0x45, 0x53, 2, 0, 0x20, 0};
constexpr uint8_t object_tail[] = {0, 0, 9, 0, 0, 0, 0, 0, 4};
constexpr uint8_t object_mark[] = {0xC5, 0xA5};

// The verb track: s is the last sequence number, l the last length and lmax the largest length so
// far, from which next is computed. next is a stream position that advance must shift.
struct verb_t {
    bool seen;
    int64_t next;
    uint32_t s, l, lmax;
};

// The frame track: a is the last payload length, b the last sequence number, and i a value that
// must stay the same while b runs on.
struct frame_t {
    bool seen;
    int64_t next;
    uint32_t a, b, i;
};

struct object_t {
    bool seen;
    int64_t next;
    uint32_t type; // 0 none known yet; 2 and 255 are decided by the header's bytes
    uint64_t distance, length;
    // Zero until an object header has gone through object_step. From then on process_header moves
    // next past the verb and frame headers it meets.
    uint32_t subkind;
    int64_t searched_to;
};

struct state_t {
    uint32_t expected;
    uint64_t last_length;
    int64_t last_position;
    verb_t *verb;
    frame_t *frame;
    object_t *object;
    uint64_t headers;
    zr_scanner_t *scanner; // over C5 A5
};

void destroy(void *state, zr_log_t *, uint32_t *) {
    auto *s = static_cast<state_t *>(state);
    if (s == nullptr)
        return;
    if (s->scanner != nullptr)
        zr_scanner_destroy(s->scanner);
    free(s->verb);
    free(s->frame);
    free(s->object);
    free(s);
}

uint32_t create(zr_log_t *, const vd_filter_option_text_t *, uint32_t *, void **state) {
    auto *s = static_cast<state_t *>(calloc(1, sizeof(state_t)));
    if (s == nullptr)
        return VD_FILTER_ERROR;
    s->verb = static_cast<verb_t *>(calloc(1, sizeof(verb_t)));
    s->frame = static_cast<frame_t *>(calloc(1, sizeof(frame_t)));
    s->object = static_cast<object_t *>(calloc(1, sizeof(object_t)));
    if (s->verb == nullptr || s->frame == nullptr || s->object == nullptr) {
        // destroy copes with a half-built state: calloc left the missing pointers and the scanner
        // null, free accepts null, and the scanner is tested first.
        destroy(s, nullptr, nullptr);
        return VD_FILTER_ERROR;
    }
    zr_block_t needle;
    zr_block_set(&needle, const_cast<uint8_t *>(object_mark), 2);
    s->scanner = zr_scanner_create_default(&needle, 1);
    s->expected = verb_kind;
    *state = s;
    return 0;
}

// A verb header at b; commit records it.
uint32_t check_verb(state_t *s, int64_t at, const uint8_t *b, uint64_t count, bool commit) {
    if (count < verb_length)
        return VD_FILTER_PARTIAL_HEADER;
    const uint32_t l = vfst_filter_be32(b + 16), sequence = vfst_filter_be32(b + 12);
    if (memcmp(b, verb_magic, 8) != 0 || l > largest_verb)
        return VD_FILTER_NO_HEADER;
    verb_t &v = *s->verb;
    // The unsigned difference admits a step of 0, 1 or 2, also across the wrap from 0xFFFFFFFF to
    // 0. A step backwards becomes a huge number and is refused.
    if (v.seen && sequence - v.s > 2)
        return VD_FILTER_NO_HEADER;
    if (commit) {
        v.seen = true;
        v.s = sequence;
        v.l = l;
        if (l > v.lmax)
            v.lmax = l;
        v.next = at + v.lmax + verb_length;
    }
    return VD_FILTER_HEADER;
}

// A frame header at b; its header length in *length. Commit records it.
uint32_t check_frame(state_t *s, int64_t at, const uint8_t *b, uint64_t count, bool commit,
                     uint64_t *length) {
    if (count < frame_length)
        return VD_FILTER_PARTIAL_HEADER;
    const bool big = memcmp(b, frame_be, 8) == 0;
    if (!big && memcmp(b, frame_le, 8) != 0)
        return VD_FILTER_NO_HEADER;
    auto word = [&](uint32_t o) { return big ? vfst_filter_be32(b + o) : vfst_filter_le32(b + o); };
    const uint32_t a = word(12), bb = word(8), i = word(20);
    frame_t &f = *s->frame;
    if (a > largest_frame)
        return VD_FILTER_NO_HEADER;
    // A frame numbered 0 or 1 may start a new run, so it is not compared with the one before.
    // Later numbers must keep i and step by at most 2.
    if (f.seen && bb > 1 && (i != f.i || bb - f.b > 2))
        return VD_FILTER_NO_HEADER;
    // A frame of length 0 runs to the end of the verb: signed, so that it cannot wrap.
    const int64_t header = a != 0 ? int64_t{frame_length}
                                  : int64_t{s->verb->lmax} - int64_t{f.a} - int64_t{frame_length};
    // For a zero-length frame, f.a is still the previous frame's length, which is why the commit
    // comes after this. With lmax 1000 and a previous length of 600, the header is 1000 - 600 - 32
    // = 368 bytes.
    if (header < 0)
        return VD_FILTER_NO_HEADER;
    *length = static_cast<uint64_t>(header);
    if (commit) {
        f.seen = true;
        f.a = a;
        f.b = bb;
        f.i = i;
        f.next = at + a + header;
    }
    return VD_FILTER_HEADER;
}

// An object header's bytes with the embedded verb and frame headers left out.
struct view_t {
    const uint8_t *b;
    uint64_t count;  // physical bytes
    uint64_t gap_at; // logical offset of the embedded headers, or UINT64_MAX
    uint64_t gap;
    uint64_t size() const { return gap_at < count ? count - gap : count; }
    // Logical offsets from gap_at on skip the gap: with gap_at 4 and gap 32, at(3) reads b[3] and
    // at(4) reads b[36]. There is no bounds check, so callers compare with size() first.
    uint8_t at(uint64_t i) const { return b[i < gap_at ? i : i + gap]; }
    uint32_t be32(uint64_t i) const {
        return uint32_t{at(i)} << 24 | uint32_t{at(i + 1)} << 16 | uint32_t{at(i + 2)} << 8 |
               at(i + 3);
    }
};

struct object_verdict_t {
    uint32_t type, following, subkind;
    uint64_t length, distance;
};

// Changes no track, so it can also test a candidate. following is the type to expect next: 0 and 1
// lead to 2, 3 leads to 255, and 4 leads back to 1. For type 4 only 9 bytes are header, and
// distance also spans the data behind them.
uint32_t check_object(uint32_t type, const view_t &v, object_verdict_t *o) {
    if (v.size() < 9)
        return VD_FILTER_PARTIAL_HEADER;
    if (type == 2 || type == 255) {
        if (v.at(2) == 0xC5 && v.at(3) == 0xA5)
            type = 1;
        else if (v.at(0) == 2 || v.at(0) == 32)
            type = 4;
        else if (v.at(0) == 14)
            type = 3;
        else
            return VD_FILTER_NO_HEADER;
    }
    uint64_t value = 0;
    switch (type) {
    case 0:
    case 1:
        value = uint64_t{v.at(0)} << 8 | v.at(1);
        *o = {type, 2, 1, value + 11, value + 11};
        break;
    case 3:
        value = v.be32(5);
        *o = {type, 255, 3, value + 9, value + 9}; // 64 bits: V + 9 cannot wrap
        break;
    case 4:
        value = v.be32(5);
        *o = {type, 1, 4, 9, value + 9};
        break;
    default:
        return VD_FILTER_NO_HEADER;
    }
    // The closing bytes are read only after this check. If bytes 0 and 1 hold 256, the header is
    // 267 bytes long and object_tail must fill offsets 258 to 266.
    if (v.size() < o->length)
        return VD_FILTER_PARTIAL_HEADER;
    if (type <= 1) {
        if (v.at(2) != 0xC5 || v.at(3) != 0xA5)
            return VD_FILTER_NO_HEADER;
        for (uint64_t i = 0; i < 9; ++i)
            if (v.at(o->length - 9 + i) != object_tail[i])
                return VD_FILTER_NO_HEADER;
    }
    return VD_FILTER_HEADER;
}

// The embedded verb and frame headers of an object header at pos: 80 bytes at the verb's next
// position, or 32 at the frame's, when that lies inside the header.
view_t object_view(const state_t *s, int64_t pos, const uint8_t *b, uint64_t count) {
    view_t v{b, count, UINT64_MAX, 0};
    const verb_t &verb = *s->verb;
    const frame_t &frame = *s->frame;
    // The verb is tried first because a frame header follows it at once, so both are cut out as
    // one gap of 80 bytes.
    if (verb.seen && verb.next > pos && static_cast<uint64_t>(verb.next - pos) < count) {
        v.gap_at = static_cast<uint64_t>(verb.next - pos);
        v.gap = verb_length + frame_length;
    } else if (frame.seen && frame.next > pos && static_cast<uint64_t>(frame.next - pos) < count) {
        v.gap_at = static_cast<uint64_t>(frame.next - pos);
        v.gap = frame_length;
    }
    if (v.gap_at != UINT64_MAX && v.gap > count - v.gap_at)
        v.gap_at = UINT64_MAX; // the embedded headers are not all here yet
    return v;
}

// The object header as the header step: the embedded headers are judged and move their tracks.
uint32_t object_step(state_t *s, int64_t pos, const uint8_t *b, uint32_t count, uint64_t *length) {
    object_t &obj = *s->object;
    view_t v = object_view(s, pos, b, count);
    object_verdict_t o{};
    uint32_t verdict = check_object(obj.type, v, &o);
    if (verdict != VD_FILTER_HEADER)
        return verdict;
    uint64_t embedded = 0;
    // A gap at or beyond the logical end of the object header is not embedded; those headers are
    // left to their own tracks. An embedded one must be judged here, since the parser will step
    // over it.
    if (v.gap_at != UINT64_MAX && v.gap_at < o.length) {
        const int64_t at = pos + static_cast<int64_t>(v.gap_at);
        uint64_t frame_header = 0;
        if (v.gap == verb_length + frame_length) {
            verdict = check_verb(s, at, b + v.gap_at, count - v.gap_at, true);
            if (verdict == VD_FILTER_HEADER)
                verdict = check_frame(s, at + verb_length, b + v.gap_at + verb_length,
                                      count - v.gap_at - verb_length, true, &frame_header);
        } else {
            verdict = check_frame(s, at, b + v.gap_at, count - v.gap_at, true, &frame_header);
        }
        if (verdict != VD_FILTER_HEADER)
            return verdict == VD_FILTER_PARTIAL_HEADER ? verdict : VD_FILTER_NO_HEADER;
        embedded = v.gap;
    }
    obj.seen = true;
    obj.type = o.following;
    obj.subkind = o.subkind;
    obj.length = o.length + embedded;
    obj.distance = o.distance;
    // Distances from check_object are logical, so the embedded bytes are added back: a type-1
    // header of 267 bytes with an 80-byte gap puts the next object header at pos + 347.
    obj.next = pos + static_cast<int64_t>(o.distance + embedded);
    *length = o.length + embedded;
    return VD_FILTER_HEADER;
}

// Clearing the flags and the object type is enough. Old positions can stay, because a new verb
// header sets verb.next before it is read, and the other two are used only once seen or type is
// set again.
void forget(state_t *s) {
    s->verb->seen = s->frame->seen = s->object->seen = false;
    s->object->subkind = 0;
    s->object->type = 0;
    s->expected = verb_kind;
}

// The nearest header that a track expects after a header of the kind at pos.
uint32_t next_header(const state_t *s, uint32_t kind, int64_t pos, int64_t *next) {
    // The frame track still holds the position from before this verb, so it must not be consulted
    // here.
    if (kind == verb_kind) {
        *next = pos + verb_length;
        return frame_kind;
    }
    uint32_t nearest = verb_kind;
    *next = s->verb->next;
    // Strictly less, so a tie goes to the verb. With a verb at 0, lmax 1000 and a frame of 968
    // bytes at 48, both tracks point at 1048, where the verb header comes before the next frame
    // header.
    if (s->frame->seen && s->frame->next < *next) {
        *next = s->frame->next;
        nearest = frame_kind;
    }
    if (s->object->type != 0 && s->object->next < *next) {
        *next = s->object->next;
        nearest = object_kind;
    }
    return nearest;
}

uint32_t process_header(void *state, zr_log_t *log, vd_filter_context_t *c, uint32_t *, int64_t pos,
                        const uint8_t *bytes, uint32_t count) {
    auto *s = static_cast<state_t *>(state);
    if (s == nullptr || c == nullptr || bytes == nullptr)
        return VD_FILTER_ERROR;
    const uint32_t kind = s->expected;
    uint64_t length = 0;
    uint32_t verdict = VD_FILTER_NO_HEADER;
    if (kind == verb_kind) {
        verdict = check_verb(s, pos, bytes, count, true);
        length = verb_length;
    } else if (kind == frame_kind) {
        verdict = check_frame(s, pos, bytes, count, true, &length);
    } else if (kind == object_kind) {
        verdict = object_step(s, pos, bytes, count, &length);
    } else {
        vfst_filter_note(log, "Unexpected TSM header type encountered. No data was lost.");
    }
    // A partial header has moved no track, so the same position can be judged again with more
    // bytes.
    if (verdict == VD_FILTER_PARTIAL_HEADER) {
        vfst_filter_verdict(c, verdict);
        return 0;
    }
    if (verdict != VD_FILTER_HEADER || length > UINT32_MAX) {
        vfst_filter_note(log, "Suspected TSM header failed confirmation. No data was lost. Dedupe "
                              "performance may be impacted.");
        forget(s);
        vfst_filter_verdict(c, VD_FILTER_NO_HEADER);
        return 0;
    }
    ++s->headers;
    object_t &obj = *s->object;
    // Object distances leave out headers that interrupt the data. If the next object is expected
    // at 6009 and a 32-byte frame header intervenes, it moves to 6041. This also resolves ties,
    // where the interrupting header comes first.
    if (kind != object_kind && obj.subkind != 0)
        obj.next += static_cast<int64_t>(length);
    int64_t next = 0;
    uint32_t following = next_header(s, kind, pos, &next);
    // Look for the first object header in the bytes up to the next header.
    if (obj.type == 0 && pos > obj.searched_to && pos >= 0 && s->verb->seen && s->frame->seen) {
        const int64_t reach = next - pos;
        const uint32_t end = reach < 0                ? 0
                             : reach < int64_t{count} ? static_cast<uint32_t>(reach)
                                                      : count;
        zr_scanner_match_t m{};
        obj.searched_to = pos + count;
        for (uint32_t from = 2; from < end;) {
            if (zr_scanner_find_one(s->scanner, bytes, end, from, &m) == 0)
                break;
            obj.searched_to = pos + m.position;
            // The mark sits at bytes 2 and 3 of an object header, so the header starts two bytes
            // earlier; starting the search at 2 keeps that from going below the buffer.
            obj.next = pos + m.position - 2;
            object_verdict_t o{};
            const view_t v =
                object_view(s, obj.next, bytes + m.position - 2, count - (m.position - 2));
            // Accept a candidate only if its whole header is present and valid. Otherwise type
            // stays 0, next_header ignores obj.next, and a later header can trigger another
            // search.
            if (check_object(1, v, &o) == VD_FILTER_HEADER)
                obj.type = 1;
            break;
        }
        // The object just found may lie nearer than the header chosen before.
        following = next_header(s, kind, pos, &next);
    }
    // The largest frame, 0x3FFD0 bytes behind a 32-byte header, lands exactly on this bound and
    // passes.
    if (next > pos + int64_t{largest_frame} + static_cast<int64_t>(length)) {
        vfst_filter_note(log, "Filter encountered unexpected TSM header length. No data loss "
                              "occurred. Dedupe performance may be impacted.");
        return VD_FILTER_ERROR;
    }
    if (following < verb_kind || following > object_kind) {
        vfst_filter_note(log, "Filter encountered unexpected meta-data. No data loss occurred. "
                              "Invalid TSM header subtype");
        return VD_FILTER_ERROR;
    }
    s->expected = following;
    s->last_length = length;
    s->last_position = pos;
    vfst_filter_header(c, static_cast<uint32_t>(length), next);
    return 0;
}

uint32_t advance(void *state, zr_log_t *, uint32_t *, uint32_t length) {
    auto *s = static_cast<state_t *>(state);
    if (s == nullptr)
        return VD_FILTER_ERROR;
    // The tracks hold stream positions, so all three must move by the same length to keep their
    // order and their distance from pos. They are signed and may go below zero.
    s->verb->next -= length;
    s->frame->next -= length;
    s->object->next -= length;
    // An unshifted mark could lie ahead of the new positions and suppress the object search; 0
    // lets any later position be searched.
    s->object->searched_to = 0;
    return 0;
}

int64_t magic_offset(void *state, zr_log_t *, uint32_t *, uint64_t, const uint8_t *bytes,
                     uint32_t) {
    return state != nullptr && bytes != nullptr ? 0 : -1;
}

} // namespace

void vfst_filter_tsm_describe(vd_filter_registration_t *r) {
    // Only the verb mark is registered, matching the initial expected kind. Frame and object
    // headers are reached through the tracks.
    vfst_filter_describe(r, "tsm", 13, "v5.3", 2, verb_magic, sizeof verb_magic, 65535);
    r->create = create;
    r->process_header = process_header;
    r->advance_offsets = advance;
    r->get_magic_offset = magic_offset;
    r->destroy = destroy;
}
