// The read-ahead cache and the write-behind buffer of Parvel images.
#include "lib/stspiKorvane/pgnvfst_cache.h"

#include "lib/stspiKorvane/pgnlog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Serves small reads from one read-ahead block and gathers sequential writes into one write-behind
// block, while fill and flush callbacks do the real transfer. Both kinds of cache are built and
// torn down by the same two templates, and zeroed memory leaves them empty at offset 0. A read
// copies what overlaps the block, refills at the offset it has reached and repeats. A write
// appends while it continues the buffered bytes, otherwise it flushes and restarts at its own
// offset. The last partial write block stays in memory, so a caller must flush before destroying.
template <class C> sts_t cache_init(C **cache, uint64_t size, void *context) {
    *cache = nullptr;
    if (size == 0) {
        std::free(context);
        return STS_ERR_INVALID_ARG;
    }
    auto *c = static_cast<C *>(std::calloc(1, sizeof(C)));
    // Skipped when the first allocation failed, so the one null test below covers both; freeing a
    // null c is harmless.
    uint8_t *buffer = c ? static_cast<uint8_t *>(std::malloc(size)) : nullptr;
    if (!buffer) {
        std::free(c);
        std::free(context);
        return STS_ERR_NOMEM;
    }
    c->context = context;
    c->buffer = buffer;
    c->size = size;
    *cache = c;
    return STS_OK;
}

template <class C> sts_t cache_destroy(C *cache) {
    if (!cache)
        return STS_ERR_INVALID_ARG;
    std::free(cache->buffer);
    std::free(cache->context);
    std::free(cache);
    return STS_OK;
}

long long ll(uint64_t v) {
    return static_cast<long long>(v);
}

// Hands rc back unchanged, so that the reader can log and return in one statement.
sts_t fill_failed(uint64_t offset, uint64_t length, sts_t rc) {
    pgn_log_error(nullptr, "%s: read_cb offset=%lld, len=%lld, failed, retval=%d\n",
                  "read_ahead_cache_read", ll(offset), ll(length), rc);
    pgn_log_error(nullptr, "%s: retval=%d\n", "read_ahead_cache_read", rc);
    return rc;
}

} // namespace

sts_t read_ahead_cache_init(pgn_read_ahead_cache_t **cache, uint64_t size, pgn_read_fill_t fill,
                            void *context) {
    sts_t rc = cache_init(cache, size, context);
    if (rc == STS_OK)
        (*cache)->fill = fill;
    return rc;
}

sts_t read_ahead_cache_destroy(pgn_read_ahead_cache_t *cache) {
    return cache_destroy(cache);
}

sts_t read_ahead_cache_read(pgn_read_ahead_cache_t *c, uint8_t *dest, uint64_t offset,
                            uint64_t length, uint64_t *read) {
    if (!c)
        return STS_ERR_INVALID_ARG;
    *read = 0;
    const char *const me = "read_ahead_cache_read";
    sts_t result = STS_ERR_INVALID_ARG;
    // A fill that delivered nothing left start and end at its own offset, so reads there or beyond
    // answer STS_OK with 0 bytes and no new fill.
    if (c->eof && offset >= c->end) {
        result = STS_OK;
    } else if (length > c->size) {
        // Larger than the cache: straight through, the cached block kept.
        sts_t rc = c->fill(dest, offset, length, c->context, read);
        if (rc != STS_OK)
            return fill_failed(offset, length, rc);
        result = STS_OK;
    } else {
        // Bytes before the block cannot come from it. Emptying the block forces a refill, and eof
        // is cleared because the end was found at a later offset. A forward jump needs no reset:
        // it misses the range test below and refills.
        if (offset < c->start) {
            pgn_log_trace(nullptr,
                          "%s: seeking backwards, offset=%lld, start_offset=%lld, "
                          "end_offset=%lld, len=%lld, eof=%u\n",
                          me, ll(offset), ll(c->start), ll(c->end), ll(length), unsigned(c->eof));
            c->eof = false;
            c->start = c->end = 0;
        }
        if (length == 0) {
            pgn_log_error(nullptr, "%s: retval=%d\n", me, STS_ERR_INVALID_ARG);
            return STS_ERR_INVALID_ARG;
        }
        // With a 100-byte cache holding 0 to 99, a read of 30 at offset 90 copies 10, misses at
        // 100, refills from there and copies the other 20, so *read ends at 30.
        for (;;) {
            pgn_log_trace(nullptr,
                          "%s: offset=%lld, start_offset=%lld, end_offset=%lld, len=%lld, "
                          "eof=%u\n",
                          me, ll(offset), ll(c->start), ll(c->end), ll(length), unsigned(c->eof));
            if (c->start <= offset && offset < c->end) {
                const uint64_t n = std::min(c->end - offset, length);
                std::memcpy(dest, c->buffer + (offset - c->start), n);
                dest += n;
                offset += n;
                *read += n;
                length -= n;
                result = STS_OK;
                if (length == 0 || c->eof)
                    break;
                continue;
            }
            uint64_t got = 0;
            // Asks for a full block from the wanted offset, with no alignment. If this fails,
            // *read still counts the bytes already copied from earlier blocks.
            sts_t rc = c->fill(c->buffer, offset, c->size, c->context, &got);
            if (rc != STS_OK) {
                // The failed fill may have written part of the block: nothing cached is kept.
                c->start = c->end = 0;
                c->eof = false;
                return fill_failed(offset, c->size, rc);
            }
            if (got > c->size) // a fill never reports more than it was given room for
                got = c->size;
            c->start = offset;
            c->end = offset + got;
            // A short fill is not taken as the end: the loop asks again just past it, and an empty
            // one ends the read. *read may then be below the requested length with STS_OK.
            if (got == 0) {
                c->eof = true;
                result = STS_OK;
                break;
            }
        }
    }
    pgn_log_trace(nullptr,
                  "%s: cache start_offset=%lld, end_offset=%lld, bytes_read=%lld, eof=%u\n", me,
                  ll(c->start), ll(c->end), ll(*read), unsigned(c->eof));
    return result;
}

sts_t write_behind_cache_init(pgn_write_behind_cache_t **cache, uint64_t size,
                              pgn_write_flush_t flush, void *context) {
    sts_t rc = cache_init(cache, size, context);
    if (rc == STS_OK)
        (*cache)->flush = flush;
    return rc;
}

sts_t write_behind_cache_destroy(pgn_write_behind_cache_t *cache) {
    return cache_destroy(cache);
}

sts_t write_behind_cache_append(pgn_write_behind_cache_t *c, const uint8_t *source,
                                uint64_t length) {
    // fill stays within size, so this subtraction cannot wrap, whereas adding a huge length to
    // fill could.
    if (!c || !c->buffer || length == 0 || !source || length > c->size - c->fill)
        return STS_ERR_INVALID_ARG;
    std::memcpy(c->buffer + c->fill, source, length);
    c->fill += length;
    c->next += length;
    return STS_OK;
}

sts_t write_behind_cache_flush(pgn_write_behind_cache_t *c) {
    if (!c)
        return STS_ERR_INVALID_ARG;
    if (c->fill == 0)
        return STS_OK;
    if (sts_t rc = c->flush(c->buffer, c->start, c->fill, c->context); rc != STS_OK)
        return rc;
    c->start += c->fill;
    c->next = c->start;
    c->fill = 0;
    return STS_OK;
}

sts_t write_behind_cache_write(pgn_write_behind_cache_t *c, const uint8_t *source, uint64_t offset,
                               uint64_t length) {
    if (!c)
        return STS_ERR_INVALID_ARG;
    sts_t rc = STS_OK;
    // A gap or a step back cannot share the block, since a flush writes one contiguous run from
    // start. This comes before the zero-length test, so an empty write can still flush and
    // reposition the cache.
    if (offset != c->next) {
        if ((rc = write_behind_cache_flush(c)) != STS_OK)
            return rc;
        c->start = c->next = offset;
    }
    if (length == 0)
        return STS_OK;
    // Buffered bytes go out first to keep the order of writes; then the source passes through
    // without a copy.
    if (length > c->size) {
        if ((rc = write_behind_cache_flush(c)) != STS_OK)
            return rc;
        if ((rc = c->flush(source, offset, length, c->context)) != STS_OK)
            return rc;
        c->start = c->next = offset + length;
        return STS_OK;
    }
    // With size 100, 70 bytes buffered and 50 arriving, 30 complete the block, it is flushed, and
    // 20 start the next one. The rest fits because length is at most size here.
    if (c->fill + length > c->size) {
        const uint64_t first = c->size - c->fill;
        if ((rc = write_behind_cache_append(c, source, first)) != STS_OK ||
            (rc = write_behind_cache_flush(c)) != STS_OK)
            return rc;
        return write_behind_cache_append(c, source + first, length - first);
    }
    if ((rc = write_behind_cache_append(c, source, length)) != STS_OK)
        return rc;
    // A block that fills exactly goes out at once instead of waiting for the next write.
    return c->fill == c->size ? write_behind_cache_flush(c) : STS_OK;
}
