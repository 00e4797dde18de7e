// Synthetic backups: the host's include-in-image calls make ranges of older images part of a
// new one on the appliance. Adjacent includes of one pair of images are cached on the source and
// sent as large OST_INCLUDE_IN_IMAGE requests; the target's transport decides (a range of a VFST
// target is stitched through VFST instead).
#include "lib/stspiKorvane/pgnopsynth.h"

#include "lib/stspiKorvane/pgnimage_transport.h"

#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnvfst.h"
#include "lib/stspiKorvane/util.h"
#include "transport/dm.h"
#include "transport/transport_errors.h"

#include <cstdio>

namespace {

// Gathers include calls on a pair of images and asks the appliance for them in bulk.
// pgn_include_in_image checks the range and passes it to the target's transport;
// pgn_include_by_copy leads to dm_optimized_copy, which extends the cache or flushes it first.
// opsynth_flush sends the cache, less a remainder, through opsynth_include_in_image_req_send. The
// source has ROLE_HOLDER and keeps the cached offsets and length, the target has ROLE_TARGET, and
// they point at each other until a flush with remainder 0 parts them. A failed flush marks both,
// and later includes on either are refused.
constexpr int32_t ROLE_NONE = 0, ROLE_TARGET = 1, ROLE_HOLDER = 2;
// The cache goes out when it reaches this length, all but its length modulo this.
constexpr uint64_t FLUSH_THRESHOLD = 0x40000000;

// Clears both sides, so that either image can join a new pair, and drops whatever is cached
// without sending it. The opsynth_failed marks stay, so a failure outlives the pair.
void dissolve(pgn_image_handle_t *holder) {
    pgn_image_handle_t *partner = holder->opsynth_partner;
    if (partner) {
        partner->opsynth_partner = nullptr;
        partner->opsynth_role = ROLE_NONE;
    }
    holder->opsynth_partner = nullptr;
    holder->opsynth_role = ROLE_NONE;
    holder->opsynth_source_offset = holder->opsynth_target_offset = holder->opsynth_length = 0;
}

// The cache that an image takes part in goes out whole before the image joins another pair:
// the includes it holds would otherwise never reach the appliance.
sts_t flush_other_pair(pgn_image_handle_t *image) {
    if (!image->opsynth_partner)
        return STS_OK;
    return opsynth_flush(opsynth_holder(image), 0);
}

sts_t reopen(pgn_image_handle_t *image, const stspi_host_context_t *ctx) {
    pgn_log_debug(ctx, "reopening image: %s\n", image->image_name);
    sts_t rc = ost_dm_reopen(image, image->server);
    if (rc != STS_OK)
        pgn_log_error(ctx, "ost_dm_reopen(%s) returned error:%d\n", image->image_name, rc);
    return rc;
}

} // namespace

// Closes the data-mover files of both images, sends one request over the target's connection and
// opens again what was open, the source first. A length of 0 succeeds without touching files or
// server. It neither reads nor changes the cache; that is left to opsynth_flush.
sts_t opsynth_include_in_image_req_send(pgn_image_handle_t *target, uint64_t target_offset,
                                        pgn_image_handle_t *source, uint64_t source_offset,
                                        uint64_t length) {
    const char *name = "opsynth_include_in_image_req_send";
    const stspi_host_context_t *ctx = target->host_context;
    pgn_log_debug(ctx,
                  "%s: sending include in image req to server: target_ih=%p, target_offset=%llu, "
                  "source_ih=%p, source_offset=%llu, len=%llu\n",
                  name, static_cast<void *>(target), static_cast<unsigned long long>(target_offset),
                  static_cast<void *>(source), static_cast<unsigned long long>(source_offset),
                  static_cast<unsigned long long>(length));
    if (length == 0)
        return STS_OK;
    auto done = [&](sts_t rc) {
        pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, ctx,
                      "EXIT %s: (%s:%d) source_ih=%p, target_ih=%p, len=%lld\n", name,
                      getStsErrStr(rc), rc, static_cast<void *>(source),
                      static_cast<void *>(target), static_cast<long long>(length));
        return rc;
    };
    // The appliance works on the files while the plugin has them closed; only the files that
    // were open are opened again.
    bool had_file[2] = {false, false};
    pgn_image_handle_t *images[2] = {target, source};
    for (int i = 0; i < 2; i++) {
        pgn_image_handle_t *image = images[i];
        // An image included into itself is handled once, as the target, so it is also opened again
        // just once.
        if (!image->dm_file || (i == 1 && source == target))
            continue;
        had_file[i] = true;
        pgn_log_debug(ctx, "calling dm_close for image: %s\n", image->image_name);
        int r = dm_close(image->dm_file);
        image->dm_file = nullptr;
        if (r < 0) {
            pgn_log_error(ctx, "dm_close(%s) returned error:%s\n", image->image_name,
                          xcomm_err_name(r));
            return done(transportErrtoStsErr(r));
        }
    }
    ost_include_request_t request{source->server_image_handle, source_offset,
                                  target->server_image_handle, target_offset, length};
    void *body = nullptr;
    // A failed exchange returns with the files still closed. When opsynth_flush is the caller, it
    // then marks both images as failed, which keeps further includes away from them.
    if (sts_t sent = pgn_request(target->server->ssh_connection, ctx, OST_INCLUDE_IN_IMAGE,
                                 &request, &body, "Message(OST_INCLUDE_IN_IMAGE) Send Failed:%s\n",
                                 "Reply for OST_INCLUDE_IN_IMAGE is NULL\n",
                                 "Recieved error(%d) from server\n", PGN_LINE_WORD);
        sent != STS_OK)
        return done(sent);
    sts_t rc = had_file[1] ? reopen(source, ctx) : STS_OK;
    if (rc == STS_OK && had_file[0])
        rc = reopen(target, ctx);
    return done(rc);
}

// An image without a partner gives null here, which opsynth_flush refuses as an invalid argument;
// an image in the target role gives its source.
pgn_image_handle_t *opsynth_holder(pgn_image_handle_t *image) {
    return image->opsynth_role == ROLE_HOLDER ? image : image->opsynth_partner;
}

sts_t opsynth_flush_image(pgn_image_handle_t *image, const char *caller) {
    const stspi_host_context_t *ctx = image->host_context;
    // Tested before the partner, because a failed flush with remainder 0 has already dissolved the
    // pair. The mark is then the one sign that cached includes were lost.
    if (image->opsynth_failed == 1) {
        pgn_log_error(ctx,
                      "Previous flush of opsynth extents failed on this image %s. Aborting ...\n",
                      image->image_name);
        return STS_ERR_ABORTED;
    }
    if (!image->opsynth_partner)
        return STS_OK;
    pgn_image_handle_t *holder = opsynth_holder(image);
    pgn_log_debug(ctx, "%s: calling opsynth_flush; img_handle=%p\n", caller,
                  static_cast<void *>(holder));
    return opsynth_flush(holder, 0);
}

// Sends the front of the cache from the holder to its partner, the target. It must be given the
// holder, since the length and offsets are read from that handle. A remainder larger than the
// cache is refused, as the unsigned subtraction for the flush length would wrap.
sts_t opsynth_flush(pgn_image_handle_t *holder, uint64_t remainder) {
    if (!holder)
        return STS_ERR_INVALID_ARG;
    pgn_image_handle_t *partner = holder->opsynth_partner;
    const stspi_host_context_t *ctx = holder->host_context;
    if (!partner || remainder > holder->opsynth_length) {
        pgn_log_error(ctx, "%s: ih=%p holds no cache of %llu bytes to keep\n", "opsynth_flush",
                      static_cast<void *>(holder), static_cast<unsigned long long>(remainder));
        return partner ? STS_ERR_SOFTWARE : STS_ERR_INVALID_ARG;
    }
    const uint64_t length = holder->opsynth_length - remainder;
    pgn_log_debug(ctx, "%s: ih=%p, rem_length=%lld, flush_length=%lld\n", "opsynth_flush",
                  static_cast<void *>(holder), static_cast<long long>(remainder),
                  static_cast<long long>(length));
    sts_t rc = STS_OK;
    // An empty cache sends nothing, but with a remainder of 0 the pair is still dissolved below.
    if (length != 0) {
        pgn_log_debug(ctx, "%s: calling opsynth_include_in_image_req_send, length=%llu\n",
                      "opsynth_flush", static_cast<unsigned long long>(length));
        rc = opsynth_include_in_image_req_send(partner, holder->opsynth_target_offset, holder,
                                               holder->opsynth_source_offset, length);
        if (rc != STS_OK) {
            holder->opsynth_failed = 1;
            partner->opsynth_failed = 1;
            pgn_log_error(ctx,
                          "Error (%d) flushing opsynth extents for source %s and target image set "
                          "%s.\n",
                          rc, holder->image_name, partner->image_name);
        } else {
            // Moves the cache past the part sent. With 0x50000000 bytes cached and 0x10000000
            // kept, both offsets grow by 0x40000000 and 0x10000000 bytes remain.
            holder->opsynth_source_offset += length;
            holder->opsynth_target_offset += length;
            holder->opsynth_length -= length;
            // Only now does the appliance hold the bytes: they count as included.
            partner->bytes_included += length;
        }
    }
    // Happens after a failure too: the unsent cache is dropped and the marks set above record it.
    // If a flush with a larger remainder fails, the pair and its cache stay as they were.
    if (remainder == 0)
        dissolve(holder);
    return rc;
}

// Puts one range into the cache. It joins a neighbouring range of the same pair; otherwise any
// cache that either image takes part in is flushed and a new one started. *included reports the
// range as soon as it is cached, while bytes_included on the target grows only when a flush
// succeeds.
sts_t dm_optimized_copy(pgn_image_handle_t *source, pgn_image_handle_t *target,
                        uint64_t target_offset, uint64_t source_offset, uint64_t length,
                        uint64_t *included) {
    if (!source || !target || !included)
        return STS_ERR_INVALID_ARG;
    *included = 0;
    const char *name = "dm_optimized_copy";
    const stspi_host_context_t *ctx = target->host_context;
    // The appliance copies into the target's map: the target's own bytes before the range must
    // be there first, not left in its buffer or its open BLOB.
    sts_t rc = pgn_vfst_finish_buffered(target);
    if (rc != STS_OK) {
        pgn_log_error(ctx, "Failed to set the tag in the image %s\n", target->image_name);
        return rc;
    }
    bool fresh = true;
    if (!source->opsynth_partner && !target->opsynth_partner) {
        pgn_log_debug(ctx, "%s: case 1, updating cache\n", name);
    } else if (source->opsynth_partner == target && target->opsynth_partner == source &&
               source->opsynth_role == ROLE_HOLDER) {
        pgn_log_debug(ctx, "%s: case 2, updating cache\n", name);
        uint64_t &s = source->opsynth_source_offset, &t = source->opsynth_target_offset,
                 &l = source->opsynth_length;
        // Source and target must both continue. A cache at source 0, target 4096 with 8192 bytes
        // is extended by a range at source 8192, target 12288, and just the length grows.
        if (source_offset == s + l && target_offset == t + l) {
            pgn_log_debug(ctx,
                          "%s: adjucent (subsequent block) include in image request, caching "
                          "request\n",
                          name);
            l += length;
            fresh = false;
        } else if (source_offset + length == s && target_offset + length == t) {
            pgn_log_debug(ctx,
                          "%s: adjucent (previous block) include in image request, caching "
                          "request\n",
                          name);
            // s, t and l are references into the source handle, so this changes the cache itself.
            // Source 8192 and target 12288, preceded by 4096 bytes, become 4096 and 8192.
            s -= length;
            t -= length;
            l += length;
            fresh = false;
        } else {
            pgn_log_debug(ctx,
                          "%s: out of order include in image request, calling flush and starting "
                          "over\n",
                          name);
            // A remainder of 0 also dissolves the pair, and fresh is still true, so the block
            // below pairs the images again around the new range.
            rc = opsynth_flush(source, 0);
        }
    } else {
        // Another pairing of either image (the same two the other way round included).
        rc = flush_other_pair(source);
        // For the same two images in swapped roles, the first flush has already parted both, and
        // this one finds nothing to do.
        if (rc == STS_OK)
            rc = flush_other_pair(target);
    }
    // A failed flush ends the call before the new range is cached, so *included stays 0 and the
    // old pair is not replaced.
    if (rc != STS_OK)
        return rc;
    if (fresh) {
        source->opsynth_source_offset = source_offset;
        source->opsynth_target_offset = target_offset;
        source->opsynth_length = length;
        source->opsynth_role = ROLE_HOLDER;
        source->opsynth_partner = target;
        target->opsynth_role = ROLE_TARGET;
        target->opsynth_partner = source;
    }
    // The cut depends on the length, not on where the range ends. A cache of 0x48000000 bytes
    // sends 0x40000000 and keeps 0x08000000; an exact multiple keeps 0, which dissolves the pair,
    // so the next include starts a new one.
    if (source->opsynth_length >= FLUSH_THRESHOLD) {
        const uint64_t keep = source->opsynth_length % FLUSH_THRESHOLD;
        pgn_log_debug(ctx,
                      "flushing cached include in image request offset: %llu, length: %llu, "
                      "remainder: %llu\n",
                      static_cast<unsigned long long>(source->opsynth_source_offset),
                      static_cast<unsigned long long>(source->opsynth_length),
                      static_cast<unsigned long long>(keep));
        rc = opsynth_flush(source, keep);
        if (rc != STS_OK)
            return rc;
    }
    *included = length;
    return STS_OK;
}

sts_t pgn_include_in_image(pgn_image_handle_t *target, uint64_t target_offset,
                           pgn_image_handle_t *source, uint64_t source_offset, uint64_t length,
                           uint64_t *included) {
    const double start = pgn_tick_seconds();
    if (!target || !source || !included)
        return STS_ERR_INVALID_ARG;
    *included = 0;
    const char *name = "pgn_include_in_image";
    const stspi_host_context_t *ctx = target->host_context;
    if (!pgn_initialized())
        return pgn_not_initialized(name, ctx);
    pgn_log_debug(ctx,
                  "ENTER %s: target_ih=%p, target_offset=%llu, source_ih=%p, source_offset=%llu, "
                  "len=%llu\n",
                  name, static_cast<void *>(target), static_cast<unsigned long long>(target_offset),
                  static_cast<void *>(source), static_cast<unsigned long long>(source_offset),
                  static_cast<unsigned long long>(length));
    // Adds the call's time to both totals of the target, for refused ranges as well; the clock was
    // read before the first check.
    auto done = [&](sts_t rc) {
        const double elapsed = pgn_tick_seconds() - start;
        target->include_seconds += elapsed;
        target->plugin_seconds += elapsed;
        pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, ctx,
                      "EXIT %s: (%s:%d) source_ih=%p, target_ih=%p, bytes_included=%llu\n", name,
                      getStsErrStr(rc), rc, static_cast<void *>(source),
                      static_cast<void *>(target), static_cast<unsigned long long>(*included));
        return rc;
    };
    if (source_offset >= source->image_size) {
        pgn_log_error(ctx, "reading an offset beyond file size\n");
        return done(STS_ERR_INVALID_ARG);
    }
    // A range that runs past the end is refused here, not cut: with size 100 and offset 80, a
    // length of 20 passes and 21 does not. The offset check above keeps the subtraction from
    // wrapping.
    if (length > source->image_size - source_offset)
        return done(STS_ERR_INVALID_ARG);
    if (source->opsynth_failed == 1 || target->opsynth_failed == 1) {
        pgn_log_error(ctx,
                      "Previous flush of opsynth extents failed on this image set. Source: %s. "
                      "Target: %s. Aborting ...\n",
                      source->image_name, target->image_name);
        return done(STS_ERR_ABORTED);
    }
    pgn_server_handle_t *sh = target->server;
    // Set before the outcome is known, so the flag says that an include was asked for.
    // process_admin_alert reads it from the same server handle.
    sh->flags |= PGN_SH_INCLUDE_REQUESTED;
    return done(target->ops->include(target, target_offset, source, source_offset, length,
                                     pgn_server_version(sh), included));
}

// While PGN_IMG_INCLUDE_RUN stays set, further includes belong to the same run and add nothing;
// synth_extents therefore counts runs, not calls.
void opsynth_count_include_run(pgn_image_handle_t *target) {
    if (!(target->state_flags & PGN_IMG_INCLUDE_RUN)) {
        target->state_flags |= PGN_IMG_INCLUDE_RUN;
        target->synth_extents++;
    }
}

void opsynth_copy_failed(const char *way, const pgn_image_handle_t *target, uint64_t target_offset,
                         const pgn_image_handle_t *source, uint64_t source_offset,
                         uint64_t length) {
    pgn_log_error(
        target->host_context,
        "Optimized copy using %s transport failed on this image set. Source: %s. "
        "Target: %s. Source offset %llu, Target offset %llu, length %llu \n",
        way, source->image_name, target->image_name, static_cast<unsigned long long>(source_offset),
        static_cast<unsigned long long>(target_offset), static_cast<unsigned long long>(length));
}

// The included bytes are counted when they reach the appliance (opsynth_flush).
sts_t pgn_include_by_copy(pgn_image_handle_t *target, uint64_t target_offset,
                          pgn_image_handle_t *source, uint64_t source_offset, uint64_t length,
                          int32_t, uint64_t *included) {
    opsynth_count_include_run(target);
    // dm_optimized_copy takes the source first, while this method and the request sender take the
    // target first. Both are the same pointer type, so the compiler would not notice a swap.
    sts_t rc = dm_optimized_copy(source, target, target_offset, source_offset, length, included);
    if (rc != STS_OK)
        opsynth_copy_failed("DM", target, target_offset, source, source_offset, length);
    return rc;
}
