// Stitching: segments of stored BLOBs written into the new BLOB. Blocklets wholly inside a
// segment are stored by reference to the clusters that hold them; only the blocklets its ends
// cut, and the meta-data that describes filtered headers, are read and rebuilt. Segment writes
// are deferred per source, which stays protected against deletion meanwhile, and applied with
// each source opened once.
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_meta_data.h"
#include "engine/blob/vd_meta_data_array.h"
#include "engine/session/vd_session_handle.h"
#include "engine/settings/vd_statistics.h"
#include "engine/streams/vd_blob_parser.h"
#include "engine/streams/vd_defer_blob_stitches.h"
#include "engine/streams/vd_handle_store_parsed.h"
#include "engine/streams/vd_retrieve_parsed.h"
#include "engine/streams/vd_retrieve_queue.h"
#include "engine/streams/vd_store_parsed.h"
#include "engine/streams/vd_store_stream_int.h"
#include "filters/signature/signature.h"
#include "utility/core/vd_error.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_rope.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Source blocklet records are listed this many at a time.
constexpr uint32_t BATCH = 1024;

// One segment being copied from an open source.
struct segment_t {
    // Opened and closed by the caller. Its read position is shared by the blocklet scan and the
    // meta-data look-ups.
    vd_retrieve_parsed_t *source;
    const vd_blob_tag_t *tag;
    uint64_t offset;        // O, in the source
    // Above 0 once blocklets are copied: a 0 from the caller has by then been resolved to the rest
    // of the source.
    uint64_t length;        // len
    uint64_t source_length; // L
    uint64_t start;         // P, where the segment begins in the new BLOB
    uint32_t allow_corrupt;
    uint32_t *corrupt; // the caller's source-corrupt output
    // Also set when corruption is first met during the copy, which keeps the warnings from
    // repeating for each further blocklet.
    bool flagged;      // the source is flagged corrupt
};

std::string tag_text(const vd_blob_tag_t *tag) {
    char text[VD_BLOB_TAG_TEXT_SIZE] = {};
    vd_blob_tag_to_ascii(tag, text);
    return text;
}

// Does nothing without a log. The format must hold exactly one %s, which takes the tag's text.
void warn(zr_log_t *log, const char *format, const std::string &tag) {
    if (log != nullptr)
        zr_log_write(log, ZR_LOG_WARNING, __FILE__, "", __LINE__, format, tag.c_str());
}

// The protected table's key: the tag bytes, zero-padded to the key size.
struct key_t {
    // The zeroed tail makes equal tags give equal keys. The tag bytes come first, so
    // vd_store_stream_release_protected can pass a key on as the tag.
    uint8_t bytes[VD_BLOB_TAG_MAX_WIDTH + 4] = {};
    explicit key_t(const vd_blob_tag_t *tag) { std::memcpy(bytes, tag->data, tag->width); }
};

// copy_blocklet takes code 6 as a sign of corruption, so an error made here while a blocklet is
// rebuilt also gets the source reported as corrupt. A failure that says nothing about the source's
// data needs another code.
zr_errstack_t *damaged(const char *what) {
    return zr_errstack_create(6, "%s", what);
}

// Reads the plain bytes of one blocklet through a list of one record and waits for them. The
// caller points b->data at the buffer itself.
zr_errstack_t *read_source_blocklet(vd_store_stream_t *s, zr_log_t *log, segment_t &g,
                                    vd_parsed_blocklet_t *b, uint8_t *buffer) {
    if (zr_errstack_t *e = vd_handle_store_parsed_flush(s->store, log))
        return e;
    zr_array_t *one = zr_array_create(sizeof(vd_parsed_blocklet_t));
    zr_array_append(one, b);
    vd_retrieve_parsed_job_t job{};
    zr_errstack_t *e = vd_retrieve_parsed_read_blocklet_data(
        g.source, buffer, s->maximum_blocklet_length, one, VD_RETRIEVE_PLAIN, &job);
    uint32_t read = 0;
    if (e == nullptr && job.job != 0)
        e = vd_retrieve_parsed_wait_read(g.source, &job, log, &read);
    // One record was asked for, so the count must be 1. It also stays 0 when no job was started,
    // and that case ends here too.
    if (e == nullptr && read != 1)
        e = damaged("A source blocklet is larger than the largest blocklet.");
    zr_array_destroy(one);
    s->source_body_reads += 1;
    return e;
}

// The records of the meta-data blocklets just before blocklet number, into the array; their
// bytes go to storage, which the array's records point into.
zr_errstack_t *read_blocklet_meta_data(vd_store_stream_t *s, zr_log_t *log, segment_t &g,
                                       uint64_t number, vd_meta_data_array_t *records,
                                       std::vector<uint8_t> &storage) {
    if (zr_errstack_t *e = vd_handle_store_parsed_flush(s->store, log))
        return e;
    uint64_t first = 0, count = 0;
    zr_errstack_t *e =
        vd_retrieve_parsed_find_meta_data_blocklets(g.source, log, number, &first, &count);
    // Finding no meta-data is no error here: the records stay empty, and trim_blocklet then
    // refuses a blocklet whose span and data lengths differ.
    if (e != nullptr || count == 0)
        return e;
    // The look-up borrows the source's reader. The position is put back even when the read fails,
    // because copy_segment_blocklets compares it with its own blocklet number before it reads
    // another batch.
    const uint64_t back = vd_retrieve_parsed_tell(g.source);
    vd_retrieve_parsed_seek(g.source, first);
    zr_array_t *run = zr_array_create(sizeof(vd_parsed_blocklet_t));
    e = vd_retrieve_parsed_read(g.source, static_cast<uint32_t>(count), run, log);
    vd_retrieve_parsed_seek(g.source, back);
    uint64_t total = 0;
    for (uint32_t i = 0; e == nullptr && i < zr_array_count(run); ++i)
        total += static_cast<vd_parsed_blocklet_t *>(zr_array_get(run, i))->blocklet_length;
    // The sum is kept in 64 bits and tested because the read takes a 32-bit length; the cast below
    // would otherwise cut it short.
    if (e == nullptr && total > UINT32_MAX)
        e = damaged("Source meta-data is too large.");
    if (e == nullptr) {
        // Sized once, before any record is taken from it: a later resize could move the bytes and
        // leave the array's records dangling.
        storage.assign(total, 0);
        vd_retrieve_parsed_seek_data(g.source, first);
        e = vd_retrieve_parsed_read_data(g.source, storage.data(), static_cast<uint32_t>(total),
                                         run, zr_array_count(run), nullptr, log);
        s->source_body_reads += zr_array_count(run);
    }
    for (uint32_t i = 0; e == nullptr && i < zr_array_count(run); ++i) {
        const auto *m = static_cast<vd_parsed_blocklet_t *>(zr_array_get(run, i));
        if (m->data == nullptr)
            e = damaged("Source meta-data was not read.");
        else
            e = vd_meta_data_array_deserialise(records, m->data, m->blocklet_length);
    }
    zr_array_destroy(run);
    return e;
}

// Cuts the blocklet at source position at (span u, length d, the records' ranges taken out of
// its span) to the segment; the data pointer moves past what is cut from the front.
zr_errstack_t *trim_blocklet(segment_t &g, uint64_t at, vd_parsed_blocklet_t *b,
                             const vd_meta_data_array_t *records) {
    uint64_t u = b->unfiltered_length;
    uint64_t d = b->blocklet_length;
    // Counts the bytes of a source range that the records hold. Such bytes are part of the span u
    // but are absent from the data d.
    auto in = [&](uint64_t offset, uint64_t length) -> uint64_t {
        return records == nullptr ? 0
                                  : vd_meta_data_array_count_overlap(records, offset,
                                                                     static_cast<uint32_t>(length));
    };
    // The records must explain the whole gap between span and data, or the cuts below would remove
    // a wrong number of data bytes. Without records, u must equal d.
    if (in(at, u) != u - d)
        return damaged("Meta-data blocklet length mismatch.");
    // Example: the segment is [100, 150), the blocklet is at 90 with u = 100 and d = 80, and
    // records cover [92, 96) and [140, 156). The end cut has c = 40 and f = 6, which leaves u = 60
    // and d = 46. The front cut has c = 10 and f = 4, which leaves u = 50 and d = 40 and moves the
    // data by 6.
    const uint64_t end = g.offset + g.length;
    if (at + u > end) {
        const uint64_t c = at + u - end;
        const uint64_t f = in(end, c);
        if (c > u || f > c || c - f > d)
            return damaged("Total removed length too large.");
        u -= c;
        d -= c - f;
    }
    if (at < g.offset) {
        const uint64_t c = g.offset - at;
        const uint64_t f = in(at, c);
        // These tests come before the unsigned subtractions, which would otherwise wrap. u and d
        // are already reduced by the end cut here, so both cuts together cannot exceed the
        // blocklet.
        if (c > u || f > c || c - f > d)
            return damaged("User data length too large.");
        u -= c;
        d -= c - f;
        b->data += c - f;
    }
    if (u < d)
        return damaged("Length fields inconsistent.");
    b->unfiltered_length = static_cast<uint32_t>(u);
    b->blocklet_length = static_cast<uint32_t>(d);
    b->input_length = static_cast<uint32_t>(d);
    return nullptr;
}

// Hashes the bytes as they are now, so it has to run after the last change to the data and its
// length. The whole field is zeroed first so that nothing of the source's old hash remains behind
// a shorter one.
void rehash(vd_store_stream_t *s, vd_parsed_blocklet_t *b) {
    uint8_t digest[VD_BLOCKLET_HASH_MAX_WIDTH] = {};
    sgf_hash_buffer(s->blocklet_hasher, b->data, b->blocklet_length, digest);
    std::memset(b->hash.bytes, 0, sizeof b->hash.bytes);
    std::memcpy(b->hash.bytes, digest, s->hash_width);
    b->hash.width = s->hash_width;
}

// The records of a meta-data blocklet kept for the segment, moved to where it lands.
zr_errstack_t *change_meta_data_blocklet(vd_store_stream_t *s, zr_log_t *log, segment_t &g,
                                         vd_parsed_blocklet_t *b) {
    // The modify buffer has room for maximum_blocklet_length bytes, so the size is tested before
    // anything is read into it.
    if (b->blocklet_length > s->maximum_blocklet_length)
        return damaged("Internal reference #45B48E4E.");
    if (zr_errstack_t *e = read_source_blocklet(s, log, g, b, s->modify_buffer))
        return e;
    uint8_t *bytes = s->modify_buffer;
    if (!vd_meta_data_array_check_serialised(bytes, b->blocklet_length))
        return damaged("Internal reference #45B48E4E.");
    // The kept records are serialised apart and then copied over the blocklet's bytes.
    const uint64_t o = g.offset, end = g.offset + g.length;
    std::vector<uint8_t> out;
    uint32_t read = 0;
    uint64_t kept = 0;
    while (read < b->blocklet_length) {
        vd_meta_data_t r{};
        if (vd_meta_data_deserialise(&r, bytes + read, b->blocklet_length - read) == 0)
            return damaged("Internal reference #45B48E4E.");
        read += VD_META_DATA_HEADER_SIZE + r.length;
        const uint64_t at = r.offset, stop = r.offset + r.length;
        // Both ranges are half open, so a record that merely touches an edge of the segment is
        // dropped.
        if (at >= end || stop <= o)
            continue;
        // Example with o = 100, end = 150 and g.start = 1000: a record at 140 of length 20 becomes
        // length 10 at 1040. A record at 90 of length 30 loses its first 10 bytes and becomes
        // length 20 at 1000; for it the subtraction at - o wraps, which is why the offset is set
        // again in the branch below.
        vd_meta_data_t moved = r;
        moved.length = static_cast<uint32_t>(std::min(stop, end) - at);
        moved.offset = g.start + (at - o);
        if (at < o) {
            moved.data += o - at;
            moved.length -= static_cast<uint32_t>(o - at);
            moved.offset = g.start;
        }
        const size_t here = out.size();
        out.resize(here + VD_META_DATA_HEADER_SIZE + moved.length);
        vd_meta_data_serialise(&moved, out.data() + here, out.size() - here);
        kept += moved.length;
    }
    const auto written = static_cast<uint32_t>(out.size());
    // The result fits into the same buffer: records are dropped or shortened but do not grow, and
    // each keeps a header of the same size.
    if (!out.empty())
        std::memcpy(bytes, out.data(), out.size());
    b->data = bytes;
    // The blocklet length counts the record headers and their data, while the input length counts
    // the kept data alone.
    b->blocklet_length = written;
    b->input_length = static_cast<uint32_t>(kept);
    b->compressed_length = 0;
    b->flags &= ~(VD_PARSED_BLOCKLET_COMPRESSED | VD_PARSED_BLOCKLET_INCOMPRESSIBLE);
    // When no record is kept there is nothing to hash; copy_blocklet takes the length of 0 as a
    // blocklet to leave out.
    if (written != 0)
        rehash(s, b);
    return nullptr;
}

// Rebuilds a data blocklet that an end of the segment cuts. Its bytes are read into the modify
// buffer, or filled in for a pattern, then trimmed and hashed anew as uncompressed data.
zr_errstack_t *change_blocklet(vd_store_stream_t *s, zr_log_t *log, segment_t &g, uint64_t number,
                               uint64_t at, vd_parsed_blocklet_t *b) {
    if (b->blocklet_length > s->maximum_blocklet_length)
        return damaged("A source blocklet is larger than the largest blocklet.");
    const bool pattern = (b->flags & VD_PARSED_BLOCKLET_PATTERN) != 0;
    if (pattern) {
        const uint32_t p = b->pattern;
        // A cut can shift where a multi-byte pattern starts, so only four equal bytes pass:
        // 0x41414141 equals 0x41 * 0x01010101, while 0x41424142 does not.
        if ((p & 0xFF) * 0x01010101u != p)
            return vd_error_operation_not_supported(
                "88391953", "Writing a BLOB segment that cuts through a multi-byte pattern "
                            "blocklet is not supported.");
    }
    vd_meta_data_array_t *records = nullptr;
    std::vector<uint8_t> storage;
    zr_errstack_t *e = nullptr;
    // Equal lengths mean that no bytes were taken out of the span, so the look-up is skipped and
    // trim_blocklet gets null records. Otherwise storage has to live as long as the records do.
    if (b->blocklet_length != b->unfiltered_length) {
        records = vd_meta_data_array_create();
        e = read_blocklet_meta_data(s, log, g, number, records, storage);
    }
    if (e == nullptr) {
        if (pattern)
            std::memset(s->modify_buffer, static_cast<int>(b->pattern & 0xFF), b->blocklet_length);
        else
            e = read_source_blocklet(s, log, g, b, s->modify_buffer);
    }
    if (e == nullptr) {
        // The pointer is set before the trim, which advances it past the front cut. The
        // compression marks go because the buffer holds plain bytes.
        b->data = s->modify_buffer;
        b->compressed_length = 0;
        b->flags &= ~(VD_PARSED_BLOCKLET_COMPRESSED | VD_PARSED_BLOCKLET_INCOMPRESSIBLE);
        e = trim_blocklet(g, at, b, records);
    }
    if (e == nullptr)
        rehash(s, b);
    if (records != nullptr)
        vd_meta_data_array_destroy(records);
    return e;
}

// A corrupt source met while copying: logged once, and an error unless corrupt data is allowed.
void report_corrupt_source(vd_store_stream_t *s, zr_log_t *log, segment_t &g,
                           zr_errstack_t *error) {
    const std::string text = tag_text(g.tag);
    if (!g.flagged)
        warn(log, "BLOB %s is corrupt.", text);
    if (error == nullptr && g.allow_corrupt != 0 && !g.flagged)
        warn(log, "Writing corrupt BLOB %s data to new BLOB.", text);
    // The text is added to the error that already stopped the copy; no error is created here.
    if (error != nullptr && g.allow_corrupt == 0)
        zr_errstack_add(error, "Source BLOB is corrupt.");
    *g.corrupt = 1;
    (void)s;
}

// Copies one source blocklet at source position at; stored: the span it took in the new BLOB.
zr_errstack_t *copy_blocklet(vd_store_stream_t *s, zr_log_t *log, segment_t &g, uint64_t number,
                             uint64_t at, vd_parsed_blocklet_t b, uint64_t *stored) {
    *stored = 0;
    const bool meta = (b.flags & VD_PARSED_BLOCKLET_META_DATA) != 0;
    const uint64_t end = g.offset + g.length;
    // Meta-data blocklets are exempt from this test, since the offsets in their records, not the
    // blocklet's own place, say which data they describe.
    if (!meta && !(at < end && at + b.unfiltered_length > g.offset))
        return damaged("Blocklet is not in BLOB segment.");
    // Meta-data records carry BLOB offsets, so their blocklet can be referenced unchanged only if
    // the whole source lands at offset 0. In any other case the records have to be moved or
    // dropped.
    const bool whole = g.start == 0 && g.offset == 0 && g.length == g.source_length;
    // For a segment [100, 150), a data blocklet at [60, 120) is cut and rebuilt, while one at
    // [120, 140) is stored by reference.
    const bool change = meta ? !whole : at < g.offset || at + b.unfiltered_length > end;
    zr_errstack_t *e = nullptr;
    bool corrupt = false;
    bool emptied = false;
    if (!change) {
        bool found = false;
        e = vd_store_parsed_reference(s->store->store, log, &b, vd_parsed_blocklet_get_cluster(&b),
                                      g.allow_corrupt != 0, &corrupt, &found);
        if (e != nullptr && zr_errstack_get_code(e) == 6)
            corrupt = true;
        // A cluster that lacks the blocklet is an error even when corrupt data is allowed, because
        // there is then nothing to refer to.
        if (e == nullptr && !found)
            e = zr_errstack_create(6,
                                   "Source blocklet at offset %" PRIu64 " of the source is not "
                                   "in cluster %u.",
                                   at, vd_parsed_blocklet_get_cluster(&b));
        // Corruption that was let through is also recorded on the source BLOB, unless this segment
        // already knows the source as corrupt.
        if (e == nullptr && corrupt && !g.flagged) {
            e = vd_retrieve_parsed_set_blob_flag(g.source, log, VD_BLOB_FLAG_POSSIBLY_CORRUPT,
                                                 true);
        }
    } else {
        if (s->modify_buffer == nullptr)
            s->modify_buffer = static_cast<uint8_t *>(zr_mem_alloc(s->maximum_blocklet_length));
        e = meta ? change_meta_data_blocklet(s, log, g, &b)
                 : change_blocklet(s, log, g, number, at, &b);
        if (e != nullptr && zr_errstack_get_code(e) == 6)
            corrupt = true;
        // A meta-data blocklet that lost all its records is neither stored nor hashed, yet counts
        // as copied.
        emptied = meta && e == nullptr && b.blocklet_length == 0;
        if (e == nullptr && !emptied)
            e = vd_handle_store_parsed_data(s->store, log, &b);
        // The modify buffer is reused for the next rebuilt blocklet, so this record must not go on
        // pointing into it.
        b.data = nullptr;
    }
    if (corrupt) {
        report_corrupt_source(s, log, g, e);
        g.flagged = true;
    }
    if (e != nullptr)
        return e;
    // The write offset is still the start of this blocklet; copy_batch advances it afterwards. The
    // hash of hashes takes a blocklet only where its hashed run ends, so advancing earlier would
    // make it skip this one.
    if (!emptied)
        vd_store_stream_hash_blocklet(s, s->write_offset, &b);
    *stored = b.unfiltered_length;
    return nullptr;
}

// Measured in spans by way of the parser offset, so it counts bytes of the new BLOB and not the
// stored data, which is shorter where headers were taken out.
uint64_t stored_since_start(const vd_store_stream_t *s, const segment_t &g) {
    return s->parser_offset - g.start;
}

// Copies batch[first...] whose first blocklet has number n at source position *at.
zr_errstack_t *copy_batch(vd_store_stream_t *s, zr_log_t *log, segment_t &g, zr_array_t *batch,
                          uint32_t first, uint64_t n, uint64_t *at) {
    for (uint32_t i = first; i < zr_array_count(batch); ++i, ++n) {
        // copy_blocklet trims its own copy of the record. The source position therefore advances
        // by the full span and the write offsets by the part stored: with a segment from 100, a
        // blocklet at [60, 120) moves them by 60 and 20.
        const auto b = *static_cast<vd_parsed_blocklet_t *>(zr_array_get(batch, i));
        uint64_t stored = 0;
        if (zr_errstack_t *e = copy_blocklet(s, log, g, n, *at, b, &stored))
            return e;
        // The write offset, the parser offset and the parser's own position move in step, so the
        // next write continues here without a move.
        s->write_offset += stored;
        s->parser_offset += stored;
        vd_blob_parser_seek(s->parser, s->write_offset);
        *at += b.unfiltered_length;
        // A batch can reach past the segment. Without this stop the next data blocklet would fail
        // the range test in copy_blocklet.
        if (stored_since_start(s, g) >= g.length)
            break;
    }
    return nullptr;
}

// Walks the source from its first blocklet: it scans for the one that holds the segment's offset,
// copies the last meta-data run seen on the way, then copies batches until the whole span is
// stored. Throughout, at and n are the source position and number of the next blocklet.
zr_errstack_t *copy_segment_blocklets(vd_store_stream_t *s, zr_log_t *log, segment_t &g) {
    zr_array_t *batch = zr_array_create(sizeof(vd_parsed_blocklet_t));
    zr_array_t *meta = zr_array_create(sizeof(vd_parsed_blocklet_t));
    uint64_t at = 0; // source position of the next blocklet
    uint64_t n = 0;  // its number
    uint32_t first = 0;
    uint64_t meta_first = 0;
    bool last = false;
    zr_errstack_t *e = nullptr;
    vd_retrieve_parsed_seek(g.source, 0);
    // The segment's first blocklet, and the run of meta-data blocklets just before it.
    bool found = g.offset == 0;
    // Declared outside the loop so that a meta-data run split between two batches still counts as
    // one run.
    bool previous_meta = false;
    while (e == nullptr && !found) {
        e = vd_retrieve_parsed_read(g.source, BATCH, batch, log);
        if (e == nullptr && zr_array_count(batch) == 0)
            e = damaged("The source BLOB ends before the segment starts.");
        for (uint32_t i = 0; e == nullptr && i < zr_array_count(batch); ++i) {
            const auto *b = static_cast<vd_parsed_blocklet_t *>(zr_array_get(batch, i));
            if ((b->flags & VD_PARSED_BLOCKLET_META_DATA) != 0) {
                // The old run is dropped when a new one starts and not at a data blocklet, so the
                // array ends up with the last run before the segment even if data blocklets lie
                // between the two.
                if (!previous_meta) {
                    zr_array_clear(meta);
                    meta_first = n;
                }
                zr_array_append(meta, b);
                previous_meta = true;
                ++n;
                continue;
            }
            previous_meta = false;
            // With spans of 100 and an offset of 250, the blocklets at 0 and 100 are passed over.
            // At 200 the sum 300 exceeds 250, so the scan stops there with at = 200, and the copy
            // starts within this batch.
            if (at + b->unfiltered_length > g.offset) {
                first = i;
                found = true;
                break;
            }
            at += b->unfiltered_length;
            ++n;
        }
        if (!found)
            zr_array_clear(batch);
    }
    // Meta-data just before the segment's first blocklet may describe headers inside it.
    if (e == nullptr && zr_array_count(meta) != 0) {
        // Meta-data blocklets take up no span, so copying them must leave the position as it was.
        // The copy of at lets this be checked before any data is stored.
        uint64_t unchanged = at;
        e = copy_batch(s, log, g, meta, 0, meta_first, &unchanged);
        if (e == nullptr && unchanged != at)
            e = damaged("This field shouldn't be modified for meta-data blocklets.");
        if (e == nullptr)
            e = vd_handle_store_parsed_flush(s->store, log);
    }
    while (e == nullptr && stored_since_start(s, g) < g.length) {
        if (first >= zr_array_count(batch)) {
            if (last)
                break;
            // The reader and the counter must agree before another batch is read, because n is the
            // number by which the meta-data look-up finds the records of a cut blocklet.
            if (vd_retrieve_parsed_tell(g.source) != n) {
                e = damaged("Incorrect blocklet number.");
                break;
            }
            e = vd_retrieve_parsed_read(g.source, BATCH, batch, log);
            first = 0;
            if (e != nullptr)
                break;
            // A batch that is not full is the end of the source. Its blocklets are still copied;
            // the next round then ends the loop, and the length test after it decides whether
            // enough was stored.
            last = zr_array_count(batch) < BATCH;
            if (zr_array_count(batch) == 0)
                break;
        }
        const uint32_t count = zr_array_count(batch) - first;
        e = copy_batch(s, log, g, batch, first, n, &at);
        // The count covers the whole rest of the batch even if copy_batch stopped early. That does
        // no harm: it stops early on an error or when the segment is complete, and either ends the
        // loop.
        n += count;
        first = zr_array_count(batch);
        if (e == nullptr)
            e = vd_handle_store_parsed_flush(s->store, log);
    }
    zr_array_destroy(batch);
    zr_array_destroy(meta);
    if (e == nullptr && stored_since_start(s, g) != g.length)
        e = zr_errstack_create(6,
                               "Did not store correct amount of data into BLOB. Stored %" PRIu64
                               " of %" PRIu64 " bytes.",
                               stored_since_start(s, g), g.length);
    if (e == nullptr) {
        s->stitch_count += 1;
        vd_session_handle_add_statistics(s->session, log, VD_STAT_BLOB_STITCH_COUNT_TOTAL, 1);
    }
    return e;
}

// One segment from the open source at the write offset (which the caller has moved to).
zr_errstack_t *stitch_segment(vd_store_stream_t *s, zr_log_t *log, vd_retrieve_parsed_t *source,
                              const vd_blob_tag_t *tag, uint64_t offset, uint64_t length,
                              uint32_t allow_corrupt, uint64_t *bytes, uint32_t *corrupt) {
    const uint64_t l = vd_retrieve_parsed_get_length(source);
    // A length of 0 with the offset exactly at the source's end stays 0 and becomes an empty
    // segment; an offset past the end is refused below.
    if (length == 0 && offset < l)
        length = l - offset;
    // Comparing with l - offset avoids an overflow: with l = 100, offset = 40 and length = 2^64 -
    // 10, the sum would wrap to 30 and seem to fit.
    if (offset > l || length > l - offset)
        return zr_errstack_create(8,
                                  "The requested segment is not in the source BLOB. Segment "
                                  "offset is %" PRIu64 ", length is %" PRIu64
                                  ". Source BLOB length is %" PRIu64 ".",
                                  offset, length, l);
    const uint32_t flags = vd_retrieve_parsed_get_blob_flags(source);
    // The start is taken from the parser offset, so the stream must already have been moved to the
    // segment's destination.
    segment_t g{source, tag, offset, length, l, s->parser_offset, allow_corrupt, corrupt, false};
    if ((flags & VD_BLOB_FLAG_POSSIBLY_CORRUPT) != 0) {
        *corrupt = 1;
        g.flagged = true;
        if (allow_corrupt == 0)
            return zr_errstack_create(6, "Source BLOB is corrupt.");
        warn(log, "Writing corrupt BLOB %s data to new BLOB.", tag_text(tag));
    }
    // Refused whatever allow_corrupt says.
    if ((flags & (VD_BLOB_FLAG_CANCELLED | VD_BLOB_FLAG_PARTIAL)) != 0)
        return damaged("Adding cancelled or partial BLOB.");
    // The source's flags are carried over before the test for an empty segment, so even a segment
    // of no bytes passes them to the new BLOB.
    for (uint32_t f : {VD_BLOB_FLAG_POSSIBLY_CORRUPT, VD_BLOB_FLAG_FILTERED,
                       VD_BLOB_FLAG_SKIPPED_FILTER, VD_BLOB_FLAG_BUDGET_LIMITED})
        if ((flags & f) != 0)
            vd_handle_store_parsed_set_blob_flag(s->store, log, f, true);
    *bytes = length;
    if (length == 0)
        return nullptr;
    zr_errstack_t *e = copy_segment_blocklets(s, log, g);
    // Covers corruption first met during the copy, which the flags read above could not show. It
    // runs even if the copy failed.
    if (g.flagged)
        vd_handle_store_parsed_set_blob_flag(s->store, log, VD_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    return e;
}

zr_errstack_t *open_source(vd_store_stream_t *s, zr_log_t *log, const vd_blob_tag_t *tag,
                           vd_retrieve_parsed_t **source) {
    *source = nullptr;
    if (zr_errstack_t *e = vd_handle_store_parsed_flush(s->store, log))
        return e;
    zr_errstack_t *e = vd_retrieve_parsed_open_nested(s->session, tag->data, tag->width,
                                                      VD_RETRIEVE_PLAIN, 1, source, log);
    if (e != nullptr)
        return e;
    vd_session_handle_add_statistics(s->session, log, VD_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT, 1);
    s->source_opens += 1;
    // The clock starts after the open has succeeded, so the stitch time leaves out the opening.
    // There is one start value per stream, so sources are opened one after another and not nested.
    s->stitch_start = zr_time_microseconds();
    return nullptr;
}

zr_errstack_t *close_source(vd_store_stream_t *s, zr_log_t *log, vd_retrieve_parsed_t *source) {
    const uint64_t now = zr_time_microseconds();
    // A clock that went backwards adds nothing instead of wrapping the unsigned sum.
    if (now > s->stitch_start)
        s->stitch_time += now - s->stitch_start;
    zr_errstack_t *e = nullptr;
    // A store that has ended, as after a failure, is not flushed. The source is destroyed in
    // either case, and only after the flush.
    if (!vd_handle_store_parsed_has_ended(s->store))
        e = vd_handle_store_parsed_flush(s->store, log);
    vd_retrieve_parsed_destroy(source);
    return e;
}

void unprotect(vd_store_stream_t *s, const vd_blob_tag_t *tag) {
    const key_t key(tag);
    auto *value =
        static_cast<vd_blob_space_record_t **>(zr_hash_table_find(s->protected_blobs, key.bytes));
    if (value == nullptr)
        return;
    // The record is released before the entry is removed, because value points into the table.
    vd_blob_tree_release_tag(s->blob_tree, tag->data, *value);
    zr_hash_table_remove(s->protected_blobs, key.bytes);
}

// The deferred stitches of the open source, oldest first; the write offset is kept.
zr_errstack_t *apply_source_stitches(vd_store_stream_t *s, zr_log_t *log,
                                     vd_retrieve_parsed_t *source, const vd_blob_tag_t *tag,
                                     uint32_t *corrupt) {
    const uint64_t saved = s->write_offset;
    uint64_t offset = 0, destination = 0, length = 0;
    uint32_t allow = 0;
    bool taken = false;
    zr_errstack_t *e = nullptr;
    // Each stitch is taken off the list before it is applied, and the loop ends at the first
    // error. The write offset is borrowed for the destination because
    // vd_store_stream_move_to_offset goes by it.
    while (e == nullptr && vd_defer_blob_stitches_take(s->deferred, tag, &offset, &destination,
                                                       &length, &allow) != 0) {
        taken = true;
        s->write_offset = destination;
        if (s->write_offset != s->parser_offset)
            e = vd_store_stream_move_to_offset(s, log);
        uint64_t bytes = 0;
        uint32_t bad = 0;
        if (e == nullptr)
            e = stitch_segment(s, log, source, tag, offset, length, allow, &bytes, &bad);
        if (e == nullptr)
            vd_session_handle_add_statistics(s->session, log, VD_STAT_BLOB_STITCH_DEFERRED_COUNT,
                                             1);
        if (bad != 0)
            *corrupt = 1;
    }
    // Only the write offset is restored. The parser stays where the last stitch ended, and the
    // next segment write sees that the two differ and moves.
    s->write_offset = saved;
    // The source is released once no stitch waits for it. If an error left some behind it stays
    // protected.
    if (taken && vd_defer_blob_stitches_has_source(s->deferred, tag) == 0)
        unprotect(s, tag);
    return e;
}

// Defers the segment when the limits allow; limited is set when they did not.
zr_errstack_t *defer_stitch(vd_store_stream_t *s, const vd_blob_tag_t *tag, uint64_t offset,
                            uint64_t length, uint32_t allow_corrupt, bool *deferred,
                            bool *limited) {
    *deferred = false;
    *limited = false;
    // A length of 0 means up to the source's end, which is known only once the source is open, so
    // such a segment is not deferred.
    if (length == 0)
        return nullptr;
    const key_t key(tag);
    vd_blob_space_record_t *record = nullptr;
    const bool known = zr_hash_table_find(s->protected_blobs, key.bytes) != nullptr;
    // The source is taken before the stitch is listed, so it cannot be deleted in between. One
    // hold per source is enough however many of its segments wait.
    if (!known)
        if (zr_errstack_t *e = vd_blob_tree_take_tag(s->blob_tree, tag->data, &record))
            return e;
    if (vd_defer_blob_stitches_add(s->deferred, tag, offset, s->parser_offset, length,
                                   allow_corrupt) == 0) {
        // Only a hold taken by this call is given back; one from an earlier segment still guards
        // the stitches already listed.
        if (!known)
            vd_blob_tree_release_tag(s->blob_tree, tag->data, record);
        *limited = true;
        return nullptr;
    }
    if (!known && zr_hash_table_insert_new(s->protected_blobs, key.bytes, &record) == 0) {
        ZR_ASSERT_FAIL("Too many BLOBs are protected.");
    }
    *deferred = true;
    // Only the write offset passes over the segment, which leaves a hole for the parser. From
    // offset 4096, a segment of 1000 gives a write offset and a high-water mark of at least 5096,
    // with the parser offset still 4096.
    s->write_offset += length;
    s->high_water_mark = std::max(s->high_water_mark, s->parser_offset + length);
    return nullptr;
}

zr_errstack_t *stitch_now(vd_store_stream_t *s, zr_log_t *log, const vd_blob_tag_t *tag,
                          uint32_t allow_corrupt, uint64_t offset, uint64_t length, uint64_t *bytes,
                          uint32_t *corrupt) {
    vd_retrieve_parsed_t *source = nullptr;
    zr_errstack_t *e = open_source(s, log, tag, &source);
    if (e != nullptr)
        return e;
    e = stitch_segment(s, log, source, tag, offset, length, allow_corrupt, bytes, corrupt);
    // While the source is open its waiting stitches are applied as well, which saves opening it
    // again later.
    if (e == nullptr)
        e = apply_source_stitches(s, log, source, tag, corrupt);
    // The source is closed on failure too, and an error from the copy takes precedence over one
    // from closing.
    return zr_errstack_keep_first(e, close_source(s, log, source));
}

zr_errstack_t *failed_on(vd_store_stream_t *s, zr_log_t *log, const vd_blob_tag_t *tag,
                         zr_errstack_t *e) {
    // Needs a real error. It adds which source was involved, marks the whole stream failed and
    // returns the same error.
    zr_errstack_add(e, "Error writing BLOB %s data to new BLOB.", tag_text(tag).c_str());
    vd_store_stream_fail(s, log, e);
    return e;
}

} // namespace

void vd_store_stream_release_protected(vd_store_stream_t *s) {
    uint32_t position = 0;
    zr_hash_table_iterator_start(s->protected_blobs, &position);
    void *value = nullptr;
    // The table is cleared after the walk and not entry by entry, so the iterator does not run
    // over a table that is changing.
    while (const void *key = zr_hash_table_iterator_next(s->protected_blobs, &position, &value)) {
        auto *record = *static_cast<vd_blob_space_record_t **>(value);
        vd_blob_tree_release_tag(s->blob_tree, key, record);
    }
    zr_hash_table_clear(s->protected_blobs);
}

zr_errstack_t *vd_store_stream_apply_deferred_stitches(vd_store_stream_t *s, zr_log_t *log) {
    vd_blob_tag_t tag{};
    // Each round empties the list of one source or returns with an error, so the loop comes to an
    // end.
    while (vd_defer_blob_stitches_first_source(s->deferred, &tag) != 0) {
        vd_retrieve_parsed_t *source = nullptr;
        // The calls that deferred these segments have already returned, so this result reaches no
        // caller; the corrupt flag on the new BLOB keeps the fact.
        uint32_t corrupt = 0;
        zr_errstack_t *e = open_source(s, log, &tag, &source);
        if (e == nullptr) {
            e = apply_source_stitches(s, log, source, &tag, &corrupt);
            e = zr_errstack_keep_first(e, close_source(s, log, source));
        }
        if (e != nullptr)
            return failed_on(s, log, &tag, e);
    }
    return nullptr;
}

zr_errstack_t *vd_store_stream_write_blob_segment(vd_store_stream_t *s, zr_log_t *log,
                                                  const vd_blob_tag_t *tag, uint32_t allow_corrupt,
                                                  uint64_t offset, uint64_t length, uint64_t *bytes,
                                                  uint32_t *corrupt) {
    vd_store_stream_check(s);
    *bytes = 0;
    *corrupt = 0;
    if (s->failed != 0)
        return vd_store_stream_refuse_failed();
    if (s->unbuffered != 0)
        return vd_store_stream_refuse_unbuffered(
            "The last write call had unbuffered data that this store stream context does not "
            "have. This data would be lost if an attempt to write at a non-contiguous offset is "
            "made.");
    if (s->saved_tag != nullptr)
        return zr_errstack_create(
            7, "Writing BLOB data after the tag has been retrieved is not supported.");
    // Blocklets stored by reference arrive as records without their data, so the plain hash
    // algorithm would have no bytes to run over.
    if (s->tag_algorithm == VD_STORE_TAG_HASH)
        return vd_error_operation_not_supported(
            "8DEE24F2", "Writing another BLOB's data is not supported with the current BLOB tag "
                        "type.");
    if (s->format.shift != 0)
        return vd_error_operation_not_supported(
            "23903599", "Writing another BLOB's data is not supported with data shifting.");
    if (tag->width != s->tag_length)
        return zr_errstack_create(8, "A source BLOB tag of %u bytes is not of the pool's %u.",
                                  tag->width, s->tag_length);
    zr_errstack_t *e = nullptr;
    if (s->write_offset != s->parser_offset)
        e = vd_store_stream_move_to_offset(s, log);
    if (e != nullptr)
        return e;
    // Pending bytes belong before the segment. They are pushed out even when no move was needed,
    // so that the parser offset, which becomes the segment's start, lies behind them.
    if (zr_rope_length(s->pending) != 0)
        e = vd_store_stream_push_pending(s, log);
    bool deferred = false, limited = false;
    if (e == nullptr)
        e = defer_stitch(s, tag, offset, length, allow_corrupt, &deferred, &limited);
    // Success here means the segment was noted. The source has not been opened, so a range outside
    // it is reported only when the stitches are applied.
    if (e == nullptr && deferred) {
        *bytes = length;
        return nullptr;
    }
    if (e == nullptr)
        e = stitch_now(s, log, tag, allow_corrupt, offset, length, bytes, corrupt);
    if (e != nullptr)
        return failed_on(s, log, tag, e);
    // The limits were reached, so the stitches of the remaining sources are applied now as well.
    // This empties the list, and later segments can be deferred again.
    if (limited)
        return vd_store_stream_apply_deferred_stitches(s, log);
    return nullptr;
}
