// The index disk cache.
#include "engine/index/vd_index_disk_cache.h"

#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_md5.h"
#include "utility/core/zr_mem.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t cache_rank = 17;
// Upper limit for the entries per record that a header may claim, which also limits the buffer
// allocated for reading one record.
constexpr uint32_t max_entries = 65535;

// Writer and header check both use this formula, so a record size that does not follow from its
// entry count is recognised as damage.
uint32_t record_size_for(uint32_t entries) {
    return entries * VD_INDEX_ENTRY_SIZE + VD_DISK_CACHE_RECORD_HEADER;
}

// The header takes a whole record: records of fewer than ten entries could not hold it.
uint32_t entries_for(const vd_settings_t *settings) {
    return std::max<uint32_t>(vd_index_write_cache_max_capacity(settings), 10);
}

// Resets what is known about the records but leaves file_size alone, since delete_file still needs
// it for the statistics.
void forget_file(vd_index_disk_cache_t *c) {
    c->open = 0;
    c->record_count = 0;
    c->present->clear();
    c->present_count = 0;
}

// Succeeds when there is no file. If the deletion fails, the fields stay as they were and still
// describe the file.
zr_errstack_t *delete_file(vd_index_disk_cache_t *c, zr_log_t *log) {
    const char *path = zr_rope_text(c->path);
    uint32_t exists = 0;
    zr_errstack_t *error = vd_wrapper_file_exists(c->stats, log, true, path, &exists);
    if (error == nullptr && exists)
        error =
            vd_wrapper_delete_path(c->stats, log, true, path, zr_rope_length(c->path), ZR_FT_FILE);
    if (error == nullptr) {
        if (c->stats != nullptr && c->file_size != 0)
            vd_statistics_subtract(c->stats, log, VD_STAT_DISK, static_cast<int64_t>(c->file_size));
        // Zeroed after the subtraction, so a second call does not take the same bytes off again.
        c->file_size = 0;
        forget_file(c);
    }
    return error;
}

zr_errstack_t *open_file(vd_index_disk_cache_t *c, zr_log_t *log) {
    const char *path = zr_rope_text(c->path);
    uint64_t size = 0, allocated = 0;
    bool exists = false;
    zr_errstack_t *error = vd_wrapper_get_file_size(log, true, path, &size, &allocated, &exists);
    // A missing file is the normal start of an empty cache: the error is dropped and the cache
    // stays closed.
    if (!exists) {
        if (error != nullptr)
            zr_errstack_destroy(error);
        return nullptr;
    }
    if (error != nullptr)
        return error;
    uint8_t bytes[VD_INDEX_DISK_CACHE_HEADER] = {};
    uint32_t got = 0;
    if ((error = vd_wrapper_read_file_range(c->stats, log, true, path, 0, sizeof bytes, 0, bytes,
                                            &got)))
        return error;
    vd_index_disk_cache_header_t h{};
    uint32_t code = vd_index_disk_cache_read_header(bytes, got, &h);
    // A newer format is an error and the file is left untouched, while a damaged file is deleted
    // below and the cache starts empty.
    if (code == 10004) {
        error = zr_errstack_create(10004, "Unknown index disk cache file format.");
        zr_errstack_add(error, "You need a newer version of this program to read this Vollerand.");
        return error;
    }
    c->file_size = size;
    if (code != 0) {
        VD_LOG(log, ZR_LOG_WARNING, "The index disk cache is corrupt. Fixed.");
        return delete_file(c, log);
    }
    c->header = h;
    c->open = 1;
    // Record 0 is the header's, so a file of five records holds four cycles. Subtracting only the
    // header's bytes, not a whole record, keeps a slightly shortened last record in the count; its
    // read then returns fewer bytes.
    c->record_count = size >= VD_INDEX_DISK_CACHE_HEADER
                          ? static_cast<uint32_t>(std::min<uint64_t>(
                                (size - VD_INDEX_DISK_CACHE_HEADER) / h.record_size, UINT32_MAX))
                          : 0;
    // The records have not been looked at yet, so each one counts as present until it is read.
    c->present->assign(c->record_count, 1);
    c->present_count = c->record_count;
    return nullptr;
}

} // namespace

// Returns 0 for a usable header, 10004 for an unknown version and 6 for anything damaged. The
// checksum is tested first, so a damaged version field is not mistaken for a newer format.
uint32_t vd_index_disk_cache_read_header(const uint8_t *data, uint64_t size,
                                         vd_index_disk_cache_header_t *header) {
    if (size < VD_INDEX_DISK_CACHE_HEADER || !sf_md5_verify(data, 144, data + 144))
        return 6;
    uint32_t version = vd_get_le32(data);
    if (version != 1 && version != 2)
        return 10004;
    uint32_t flag = vd_get_le32(data + 4);
    uint32_t r = vd_get_le32(data + 8);
    uint32_t e = vd_get_le32(data + 12);
    // The record size has to match the entry count exactly, because every record offset is
    // computed from it.
    if (flag != 1 || e < 10 || e > max_entries || r != record_size_for(e))
        return 6;
    *header = {version, r, e};
    return 0;
}

void vd_index_disk_cache_check(const vd_index_disk_cache_t *c) {
    if (c == nullptr) {
        ZR_ASSERT_FAIL("Index disk cache is NULL.");
        return;
    }
    if (c->head_guard != VD_INDEX_DISK_CACHE_HEAD)
        ZR_ASSERT_FAIL("Index disk cache mag1.");
    if (c->tail_guard != VD_INDEX_DISK_CACHE_TAIL)
        ZR_ASSERT_FAIL("Index disk cache mag2.");
}

// The mutex comes first, so its failure leaves nothing to free. The output is set only after the
// file has been opened or found missing.
zr_errstack_t *vd_index_disk_cache_create(const vd_settings_t *settings, vd_statistics_t *stats,
                                          zr_log_t *log, const char *path,
                                          vd_index_disk_cache_t **out) {
    *out = nullptr;
    zr_mutex_t *mutex = nullptr;
    if (zr_errstack_t *error =
            vd_wrapper_create_mutex(log, &mutex, cache_rank, "index disk cache mutex"))
        return error;
    auto *c = static_cast<vd_index_disk_cache_t *>(zr_mem_alloc(sizeof(vd_index_disk_cache_t)));
    memset(c, 0, sizeof *c);
    // Guards and members are in place before the file is opened, because a failure there goes
    // through the normal destroy, which checks and frees them.
    c->head_guard = VD_INDEX_DISK_CACHE_HEAD;
    c->tail_guard = VD_INDEX_DISK_CACHE_TAIL;
    c->settings = settings;
    c->stats = stats;
    c->mutex = mutex;
    c->path = zr_rope_create(path);
    c->present = new std::vector<uint8_t>();
    c->staged = new std::vector<uint8_t>();
    if (zr_errstack_t *error = open_file(c, log)) {
        vd_index_disk_cache_destroy(c);
        return error;
    }
    *out = c;
    return nullptr;
}

// Accepts NULL. Staged records that were not committed are lost, and no other thread may still be
// using the cache.
void vd_index_disk_cache_destroy(vd_index_disk_cache_t *c) {
    if (c == nullptr)
        return;
    vd_index_disk_cache_check(c);
    delete c->present;
    delete c->staged;
    zr_rope_destroy(c->path);
    zr_mutex_destroy(c->mutex);
    // Changed before the memory is freed, so that a check through an old pointer can notice the
    // dead object.
    c->head_guard = VD_INDEX_DISK_CACHE_HEAD_DEAD;
    c->tail_guard = VD_INDEX_DISK_CACHE_TAIL_DEAD;
    zr_mem_free(c);
}

int vd_index_disk_cache_is_empty(vd_index_disk_cache_t *c) {
    zr_mutex_hold hold(c->mutex);
    return !c->open || c->present_count == 0 ? 1 : 0;
}

// Looks only at the settings, not at the file that is open, and so needs no mutex.
int vd_index_disk_cache_can_hold(const vd_index_disk_cache_t *c, uint32_t n) {
    // A save writes a new file with the entries per record of these settings.
    return n <= vd_index_write_cache_max_capacity(c->settings) ? 1 : 0;
}

uint64_t vd_index_disk_cache_get_file_size(vd_index_disk_cache_t *c) {
    zr_mutex_hold hold(c->mutex);
    return c->file_size;
}

// A cycle without a record is no error: the output is then an empty record. With keep set to 0, a
// cycle can be read once until the next commit.
zr_errstack_t *vd_index_disk_cache_read_cycle(vd_index_disk_cache_t *c, zr_log_t *log,
                                              uint32_t cycle, int keep,
                                              vd_disk_cache_cycle_t *out) {
    vd_index_disk_cache_check(c);
    zr_mutex_hold hold(c->mutex);
    // Set up before the first return, so the caller can finalise it on every path. The flag marks
    // records of a version 1 file, which is still readable.
    vd_disk_cache_cycle_init(out, c->open && c->header.version == 1 ? 1 : 0);
    if (!c->open || cycle >= c->record_count || !(*c->present)[cycle])
        return nullptr;
    uint32_t r = c->header.record_size;
    std::vector<uint8_t> record(r, 0);
    uint32_t got = 0;
    // Cycle c lies one record further on, after the header's: with records of 1000 bytes, cycle 3
    // starts at 4000. An error leaves the cycle marked present, so it can be read again.
    if (zr_errstack_t *error =
            vd_wrapper_read_file_range(c->stats, log, true, zr_rope_text(c->path),
                                       (uint64_t{cycle} + 1) * r, r, 0, record.data(), &got))
        return error;
    if (got < r)
        VD_LOG(log, ZR_LOG_WARNING, "Index disk cache cycle %u is shorter than expected.", cycle);
    vd_disk_cache_cycle_parse(out, log, record.data(), got, c->header.entries, cycle);
    if (!keep) {
        // Consumed in memory only: the file keeps the record until the next completed save,
        // so a crash before it loses nothing the record held.
        (*c->present)[cycle] = 0;
        --c->present_count;
    }
    return nullptr;
}

// Only builds the record in memory; the file changes at the commit. An empty write cache stages
// nothing.
void vd_index_disk_cache_write_cycle(vd_index_disk_cache_t *c, uint32_t cycle,
                                     const vd_index_write_cache_t *write_cache) {
    vd_index_disk_cache_check(c);
    if (vd_index_write_cache_total_count(write_cache) == 0)
        return;
    zr_mutex_hold hold(c->mutex);
    uint32_t e = entries_for(c->settings);
    uint32_t r = record_size_for(e);
    // Room for the header's record and the cycles up to this one. With records of 1000 bytes,
    // cycle 3 needs 5000. Cycles may come in any order: gaps are filled with zeros, and a lower
    // number does not shrink the buffer.
    uint64_t end = (uint64_t{cycle} + 2) * r;
    if (c->staged->size() < end)
        c->staged->resize(end, 0);
    vd_disk_cache_cycle_build(c->staged->data() + (uint64_t{cycle} + 1) * r, r, cycle, write_cache);
}

// Replaces the whole file with the staged records. Nothing is carried over from the old file, so a
// cycle that was not staged has no record afterwards.
zr_errstack_t *vd_index_disk_cache_commit(vd_index_disk_cache_t *c, zr_log_t *log) {
    vd_index_disk_cache_check(c);
    zr_mutex_hold hold(c->mutex);
    // Nothing staged means no file should remain; the call returns at once if there was none.
    if (c->staged->empty()) {
        if (!c->open && c->file_size == 0)
            return nullptr;
        return delete_file(c, log);
    }
    uint32_t e = entries_for(c->settings);
    uint32_t r = record_size_for(e);
    std::vector<uint8_t> &image = *c->staged;
    // The checksum covers the first 144 bytes, more than the four fields fill, so the rest must
    // have a fixed value. The digest goes right behind them.
    memset(image.data(), 0, r);
    vd_put_le32(image.data(), VD_INDEX_DISK_CACHE_VERSION);
    vd_put_le32(image.data() + 4, 1);
    vd_put_le32(image.data() + 8, r);
    vd_put_le32(image.data() + 12, e);
    sf_md5_buffer(image.data(), 144, image.data() + 144);
    // The length is passed on as 32 bits, and a larger image would be cut short without notice.
    if (image.size() > UINT32_MAX) {
        image.clear();
        return zr_errstack_create(VD_ERROR_OUT_OF_RESOURCES, "The index disk cache is too large.");
    }
    zr_errstack_t *error =
        vd_wrapper_replace_contents(c->stats, log, true, zr_rope_text(c->path), image.data(),
                                    static_cast<uint32_t>(image.size()));
    if (error == nullptr) {
        // Only the difference is added, and it may be negative: going from 5000 bytes to 3000 adds
        // -2000.
        if (c->stats != nullptr)
            vd_statistics_add(c->stats, log, VD_STAT_DISK,
                              static_cast<int64_t>(image.size()) -
                                  static_cast<int64_t>(c->file_size));
        c->file_size = image.size();
        c->open = 1;
        c->header = {VD_INDEX_DISK_CACHE_VERSION, r, e};
        c->record_count = static_cast<uint32_t>(image.size() / r - 1);
        c->present->assign(c->record_count, 0);
        c->present_count = 0;
        // Cycles that were never staged are all zeros here and stay marked absent, so later reads
        // skip them without touching the file.
        for (uint32_t i = 0; i < c->record_count; ++i)
            if (vd_get_le32(image.data() + (uint64_t{i} + 1) * r + 4) != 0 ||
                vd_get_le32(image.data() + (uint64_t{i} + 1) * r + 8) != 0) {
                (*c->present)[i] = 1;
                ++c->present_count;
            }
    }
    // Emptied after a failure as well, so the next save has to stage its cycles again. The other
    // fields then still describe the previous file.
    image.clear();
    return error;
}

// Merges a cycle's saved write cache into the full cycle. The read consumes the record, so a
// second call does not apply it again; a NULL cache counts as having nothing to apply.
zr_errstack_t *vd_index_disk_cache_apply_to_cycle(vd_index_disk_cache_t *cache, zr_log_t *log,
                                                  vd_cycle_t *cycle, uint32_t *applied) {
    *applied = 0;
    if (cache == nullptr)
        return nullptr;
    vd_disk_cache_cycle_t record;
    zr_errstack_t *error =
        vd_index_disk_cache_read_cycle(cache, log, vd_cycle_get_number(cycle), 0, &record);
    if (error == nullptr && vd_disk_cache_cycle_count(&record) != 0) {
        vd_disk_cache_cycle_apply_to_cycle(&record, log, cycle);
        *applied = 1;
    }
    vd_disk_cache_cycle_finalise(&record);
    return error;
}
