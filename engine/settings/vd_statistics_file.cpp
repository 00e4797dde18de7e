// The statistics file of a pool: its image, loading, writing and the save when changed.
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_file_replace.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_statistics_int.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_md5.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_quarantine.h"

#include <cinttypes>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

// Turns the counters of a pool into a byte image and back, and moves that image to and from disk.
// The image holds a little-endian 32-bit count, the counters as little-endian 64-bit values, and
// an MD5 digest of everything before it. Loading checks the digest and then the count before it
// adds any stored counter to the record; an image that fails is renamed aside. Writing serialises
// under a process-wide lock and replaces the file, and only a successful write clears the dirty
// flag and refreshes the saved values. Those saved values decide whether the next save writes at
// all.
constexpr uint32_t HEAD_BYTES = 4;
constexpr uint32_t DIGEST_BYTES = 16;
constexpr uint32_t KEEP_ASIDE_ATTEMPTS = 1000;

// Two counters give 4 + 16 + 16 = 36 bytes. The sum is 64-bit because n may come from a damaged
// file: in 32 bits a count of 536870912 would wrap to 20 and match a 20-byte file.
uint64_t image_size(uint64_t n) {
    return HEAD_BYTES + 8 * n + DIGEST_BYTES;
}

void reset_all(vd_statistics_t *stats) {
    for (uint32_t i = 0; i < stats->count; ++i)
        vd_statistics_raw_set(stats, i, 0);
    stats->dirty.store(0);
}

// A damaged file stays as evidence under a name of its own in the same directory.
void keep_aside(zr_log_t *log, const char *path) {
    // Takes the first free number: with ".damaged.1" and ".damaged.2" present, the file becomes
    // ".damaged.3". Only a name already in use leads to another round; success or an error ends
    // the search.
    for (uint32_t n = 1; n <= KEEP_ASIDE_ATTEMPTS; ++n) {
        std::string aside = std::string(path) + ".damaged." + std::to_string(n);
        uint32_t exists = 1;
        zr_errstack_t *error = file_exists(aside.c_str(), &exists);
        if (error == nullptr && exists != 0)
            continue;
        if (error == nullptr)
            error = file_rename(path, static_cast<uint32_t>(strlen(path)), aside.c_str(),
                                static_cast<uint32_t>(aside.size()), ZR_FT_FILE);
        if (error == nullptr) {
            VD_LOG(log, ZR_LOG_WARNING, "The damaged statistics file was kept as \"%s\".",
                   aside.c_str());
            return;
        }
        VD_LOG(log, ZR_LOG_WARNING, "The damaged statistics file could not be kept aside: %s",
               zr_errstack_get_text(error, ZR_ERRSTACK_LAYOUT_LOG));
        // The error stops here after its warning, so failing to keep the evidence does not fail
        // the load.
        zr_errstack_destroy(error);
        return;
    }
    VD_LOG(log, ZR_LOG_WARNING,
           "The damaged statistics file could not be kept aside: too many kept already.");
}

} // namespace

uint32_t vd_statistics_serialised_size(const vd_statistics_t *stats) {
    vd_statistics_check(stats, ZR_CHECK_GUARDS);
    return static_cast<uint32_t>(image_size(stats->count));
}

// The caller owns the returned rope and must destroy it. With two counters the count is at offset
// 0, the counters at 4 and 12, and the digest at 20.
zr_rope_t *vd_statistics_serialise(vd_statistics_t *stats) {
    uint32_t size = vd_statistics_serialised_size(stats);
    zr_rope_t *image = zr_rope_create_size(size);
    auto *bytes = reinterpret_cast<uint8_t *>(zr_rope_text(image));
    vd_put_le32(bytes, stats->count);
    for (uint32_t i = 0; i < stats->count; ++i)
        vd_put_le64(bytes + HEAD_BYTES + 8 * i, vd_statistics_raw(stats, i));
    sf_md5_state_t md5;
    sf_md5_init(&md5);
    // The digest covers the count as well as the counters, so it can only be taken once both are
    // in place.
    sf_md5_update(&md5, bytes, size - DIGEST_BYTES);
    sf_md5_final(&md5, bytes + size - DIGEST_BYTES);
    return image;
}

bool vd_statistics_load_image(vd_statistics_t *stats, zr_log_t *log, const uint8_t *bytes,
                              uint32_t length) {
    // Must come before the digest check: the lengths are unsigned, and length - DIGEST_BYTES would
    // wrap to a huge value for a shorter file.
    if (length < DIGEST_BYTES) {
        VD_LOG(log, ZR_LOG_WARNING, "The statistics file is too small. Resetting statistics...");
        return false;
    }
    // This read is counted before the image is judged, so the resets below wipe these counts too.
    vd_statistics_add3(stats, log, VD_STAT_OPEN_COUNT, 1, VD_STAT_READ_COUNT, 1, VD_STAT_READ_BYTES,
                       length);
    if (!sf_md5_verify(bytes, length - DIGEST_BYTES, bytes + length - DIGEST_BYTES)) {
        VD_LOG(log, ZR_LOG_WARNING, "Statistics file checksum mismatch. Resetting statistics...");
        reset_all(stats);
        return false;
    }
    // An image of 16 to 19 bytes has no room for a count before its digest. Zero stands in for it,
    // so that digest bytes are not reported as a count.
    uint32_t n = length >= HEAD_BYTES ? vd_get_le32(bytes) : 0;
    // The count must describe exactly the bytes that were read, and fit the read buffer.
    if (length < HEAD_BYTES + DIGEST_BYTES || length > VD_STATISTICS_FILE_LIMIT ||
        image_size(n) != length) {
        VD_LOG(log, ZR_LOG_WARNING,
               "The statistics file is damaged: its count of %" PRIu32
               " counters does not fit its length of %" PRIu32 " bytes. Resetting statistics...",
               n, length);
        reset_all(stats);
        return false;
    }
    // Must precede the loop, which addresses counters up to n - 1. The loop adds to what the
    // record already holds, so loading one image twice would double its values.
    vd_statistics_grow(stats, n);
    for (uint32_t j = 0; j < n; ++j)
        vd_statistics_add_loaded(stats, log, j,
                                 static_cast<int64_t>(vd_get_le64(bytes + HEAD_BYTES + 8 * j)));
    // A record with more counters than the file will write a longer file next time, and the
    // difference is booked as disk use now. A 3-counter file has 44 bytes; a record of 5 needs 60,
    // so 16 are added.
    uint64_t next_image = image_size(stats->count);
    if (length < next_image)
        vd_statistics_add_loaded(stats, log, VD_STAT_DISK,
                                 static_cast<int64_t>(next_image - length));
    stats->dirty.store(0);
    // Comes after all additions, so that the loaded values become the baseline and do not
    // themselves count as movement.
    vd_statistics_refresh_saved(stats);
    return true;
}

zr_errstack_t *vd_statistics_load(vd_statistics_t *stats, zr_log_t *log, const zr_rope_t *path) {
    vd_statistics_check(stats, ZR_CHECK_GUARDS);
    const char *name = zr_rope_text(path);
    // One byte beyond the limit tells a file that is too long from one that just fits.
    std::unique_ptr<uint8_t, void (*)(void *)> buffer(
        static_cast<uint8_t *>(zr_mem_alloc(VD_STATISTICS_FILE_LIMIT + 1)), zr_mem_free);
    uint32_t length = 0;
    zr_errstack_t *error =
        file_read_name(name, FILE_BINARY, buffer.get(), VD_STATISTICS_FILE_LIMIT + 1, &length);
    // A missing file is a normal start: the error is consumed and the load succeeds. Other read
    // errors go to the caller, who then owns them.
    if (error != nullptr && zr_errstack_get_code(error) == 50005) {
        zr_errstack_destroy(error);
        VD_LOG(log, ZR_LOG_WARNING, "The statistics file is missing. Resetting statistics...");
        return nullptr;
    }
    if (error != nullptr) {
        VD_LOG(log, ZR_LOG_WARNING, "The statistics file is too small. Resetting statistics...");
        return error;
    }
    // A rejected image still counts as a successful load. Renaming it frees the path for the next
    // write.
    if (!vd_statistics_load_image(stats, log, buffer.get(), length))
        keep_aside(log, name);
    return nullptr;
}

namespace {

// Every write of a statistics file goes through one scratch name beside it: transactions ending
// at once on one pool take turns, or one's rename would find the other's scratch file gone.
std::mutex write_mutex;

} // namespace

zr_errstack_t *vd_statistics_write(vd_statistics_t *stats, zr_log_t *log, const zr_rope_t *path) {
    vd_statistics_check(stats, ZR_CHECK_GUARDS);
    std::lock_guard<std::mutex> turn(write_mutex);
    // Counted first, so that the image holds its own write.
    vd_statistics_add3(stats, log, VD_STAT_OPEN_COUNT, 1, VD_STAT_WRITE_COUNT, 1,
                       VD_STAT_WRITE_BYTES, 8 * static_cast<int64_t>(stats->count));
    zr_rope_t *image = vd_statistics_serialise(stats);
    // The image is released before the result is examined, so both outcomes free it.
    zr_errstack_t *error =
        vd_file_replace(zr_rope_text(path), zr_rope_text(image), zr_rope_length(image));
    zr_rope_destroy(image);
    // On failure the dirty flag and the saved values stay as they were, and code 10007 replaces
    // whatever code the replacement gave.
    if (error != nullptr) {
        zr_errstack_add(error, "Error writing statistics file.");
        zr_errstack_set_code(error, 10007);
        return error;
    }
    stats->dirty.store(0);
    vd_statistics_refresh_saved(stats);
    return nullptr;
}

// Movement below the save step returns success without writing; those changes stay in memory until
// a later write.
zr_errstack_t *vd_statistics_save_if_changed(vd_statistics_t *stats, zr_log_t *log,
                                             const zr_rope_t *path) {
    vd_statistics_check(stats, ZR_CHECK_GUARDS);
    // The saved values move on only with a write that succeeded: a failed save is tried again
    // at the next flush.
    if (!vd_statistics_moved(stats))
        return nullptr;
    return vd_statistics_write(stats, log, path);
}

// Attaches the current counters in file format without counting a write or touching the dirty flag
// and saved values.
zr_errstack_t *vd_statistics_quarantine(vd_statistics_t *stats, zr_quarantine_event_t *event,
                                        zr_log_t *log) {
    zr_rope_t *image = vd_statistics_serialise(stats);
    zr_errstack_t *error = zr_quarantine_event_attach(event, log, nullptr, "serialized statistics",
                                                      zr_rope_text(image), zr_rope_length(image));
    zr_rope_destroy(image);
    return error;
}
