// The read-ahead cache and the write-behind buffer in front of an image's Parvel reads and
// writes: small reads served from one cache-sized block, small sequential writes gathered and
// passed on in cache-sized blocks. They know only the fill or flush routine they are given.
#pragma once

#include "lib/stspiKorvane/host_interface.h"

#include <cstdint>

// Fills dest with up to length bytes of the image from offset; *read the bytes delivered
// (0 at the image's end).
using pgn_read_fill_t = sts_t (*)(uint8_t *dest, uint64_t offset, uint64_t length, void *context,
                                  uint64_t *read);
// Writes length bytes at offset.
using pgn_write_flush_t = sts_t (*)(const uint8_t *source, uint64_t offset, uint64_t length,
                                    void *context);

struct pgn_read_ahead_cache_t {
    pgn_read_fill_t fill;
    void *context; // owned, freed with free()
    uint8_t *buffer;
    uint64_t size;
    uint64_t start; // image offset of buffer[0]
    uint64_t end;   // just after the last valid byte
    bool eof;       // a fill delivered nothing
};

struct pgn_write_behind_cache_t {
    pgn_write_flush_t flush;
    void *context; // owned, freed with free()
    uint8_t *buffer;
    uint64_t size;
    uint64_t fill;  // bytes buffered
    uint64_t start; // image offset of buffer[0]
    uint64_t next;  // the offset that continues the buffered bytes
};

// Size 0 answers STS_ERR_INVALID_ARG, no memory STS_ERR_NOMEM (*cache stays null). The cache
// takes the context over, also when it fails.
sts_t read_ahead_cache_init(pgn_read_ahead_cache_t **cache, uint64_t size, pgn_read_fill_t fill,
                            void *context);
sts_t read_ahead_cache_destroy(pgn_read_ahead_cache_t *cache);
sts_t read_ahead_cache_read(pgn_read_ahead_cache_t *cache, uint8_t *dest, uint64_t offset,
                            uint64_t length, uint64_t *read);

sts_t write_behind_cache_init(pgn_write_behind_cache_t **cache, uint64_t size,
                              pgn_write_flush_t flush, void *context);
// Frees without flushing.
sts_t write_behind_cache_destroy(pgn_write_behind_cache_t *cache);
sts_t write_behind_cache_append(pgn_write_behind_cache_t *cache, const uint8_t *source,
                                uint64_t length);
// A failed flush keeps the bytes buffered.
sts_t write_behind_cache_flush(pgn_write_behind_cache_t *cache);
sts_t write_behind_cache_write(pgn_write_behind_cache_t *cache, const uint8_t *source,
                               uint64_t offset, uint64_t length);
