// The settings file of a pool, the version history of a record and its quarantine image.
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_md5.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_quarantine.h"
#include "utility/core/zr_version.h"

#include <cinttypes>
#include <cstring>
#include <memory>

namespace {

// The image is a fixed header of 168 bytes, then 8 bytes for each value, then a 16-byte MD5 digest
// of everything before it. The value count sits in the last four header bytes, 164 to 167. Writing
// and reading share these offsets, so changing one makes files already on disk unreadable.
constexpr uint32_t VALUES_AT = 168;
constexpr uint32_t COUNT_AT = 164;
constexpr uint32_t DIGEST_BYTES = 16;
constexpr uint32_t FILE_BUFFER = 100000;
// A shorter file is refused before its digest is tested. The test subtracts DIGEST_BYTES from the
// unsigned length, which would wrap round for a file of fewer than 16 bytes.
constexpr uint32_t FAR_TOO_SMALL = 36;
// The most values the read buffer holds: 168 + 8n + 16 <= 100000.
constexpr uint32_t MOST_VALUES = (FILE_BUFFER - VALUES_AT - DIGEST_BYTES) / 8;

constexpr uint32_t CODE_DAMAGED = 10001;
constexpr uint32_t CODE_TOO_NEW = 10004;
constexpr uint32_t CODE_TOO_OLD = 10005;

// Works in 64 bits so that a huge count read from a damaged file cannot wrap round to a plausible
// size. For 100 values the result is 168 + 800 + 16 = 984 bytes.
uint64_t image_size(uint64_t n) {
    return VALUES_AT + 8 * n + DIGEST_BYTES;
}

// Returns an owning string because the text may lie in the local buffer. Two results can therefore
// be used in one log call.
std::string version_text(uint32_t version, uint32_t date, uint32_t revision) {
    char buffer[VD_PARAM_TEXT_SIZE];
    return vd_format_version(version, date, revision, buffer);
}

zr_errstack_t *versions_error(uint32_t code, const vd_settings_t *settings, const char *advice) {
    zr_rope_t *text = vd_settings_describe_versions(settings);
    zr_rope_append(text, advice);
    zr_errstack_t *error = zr_errstack_create(code, "%s", zr_rope_text(text));
    zr_rope_destroy(text);
    return error;
}

// The value a setting takes when an older file did not hold it: the older program's behaviour.
int64_t older_value(const vd_settings_t *settings, uint32_t id) {
    switch (id) {
    case VD_SETTING_CLUSTER_HEADER_FILE_COUNT:
    case VD_SETTING_INDEX_FILE_COUNT:
    case VD_SETTING_INDEX_FILE_CYCLES_PER_RUN:
    case VD_SETTING_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN:
    case VD_SETTING_BLOCKLET_INDEX_FREQUENCY:
    case VD_SETTING_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP:
        return 1;
    case VD_SETTING_CLUSTER_HEADER_FILE_GROWTH:
    case VD_SETTING_INDEX_FILE_GROWTH:
    case VD_SETTING_CLUSTER_HEADER_INDEX_FILE_GROWTH:
    case VD_SETTING_VERIFY_BLOCKLETS_ON_READ:
    case VD_SETTING_REPLICATE_DEFER_BLOB_TREE_FLUSH:
    case VD_SETTING_STORE_COMPACT_CLUSTERS:
    case VD_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT:
        return 0;
    // This value is copied from another setting, so the minimum blocklet length must already be
    // loaded or filled in. Filling runs in ascending id order.
    case VD_SETTING_MINIMUM_FILTER_BLOCKLET_LENGTH:
        return settings->values[VD_SETTING_MINIMUM_BLOCKLET_LENGTH];
    case VD_SETTING_VNP3_PENDING_MENU_COUNT:
        return 18;
    case VD_SETTING_VNP3_MENU_BATCH_COUNT:
        return 3;
    case VD_SETTING_VNP3_BLOCKLETS_PER_ROUND_COUNT:
        return 32768;
    case VD_SETTING_VNP4_MENU_COUNT:
        return 1024;
    case VD_SETTING_VNP4_PENDING_MENU_COUNT:
        return 6;
    case VD_SETTING_CLUSTER_HEADER_VERSION:
        return 2;
    case VD_SETTING_STORE_MAXIMUM_BLOBS_TO_EXAMINE:
    case VD_SETTING_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE:
        return -1;
    default:
        return vd_settings_table[id].default_value;
    }
}

// Only enlarges the array: old values are kept and added ones start at zero. Going from 200 to 210
// values copies 1600 bytes and clears 80. Pointers to the old array are invalid afterwards.
void grow_values(vd_settings_t *settings, uint32_t n) {
    if (n <= settings->count)
        return;
    auto *values = static_cast<int64_t *>(zr_mem_alloc(n * static_cast<uint32_t>(sizeof(int64_t))));
    memcpy(values, settings->values, settings->count * sizeof(int64_t));
    memset(values + settings->count, 0, (n - settings->count) * sizeof(int64_t));
    zr_mem_free(settings->values);
    settings->values = values;
    settings->count = n;
}

} // namespace

// Builds the exact file image in memory; the caller must destroy the rope. Numbers are stored
// big-endian, so the bytes do not depend on the machine that wrote them.
zr_rope_t *vd_settings_serialise(const vd_settings_t *settings) {
    vd_settings_check(settings);
    uint32_t size = vd_settings_serialised_size(settings);
    zr_rope_t *image = zr_rope_create_size(size); // zero-filled, the reserved bytes included
    auto *b = reinterpret_cast<uint8_t *>(zr_rope_text(image));
    vd_put_be32(b + 0, settings->version);
    vd_put_be32(b + 4, settings->sub_version);
    vd_put_be32(b + 8, settings->creator_version);
    vd_put_be32(b + 12, settings->creator_release_date);
    vd_put_be32(b + 16, settings->creator_revision);
    vd_put_be32(b + 20, 1);
    vd_put_be32(b + 24, 1);
    vd_put_be64(b + 28, settings->repository_id);
    vd_put_be32(b + 36, settings->upgrader_version);
    vd_put_be32(b + 40, settings->upgrader_release_date);
    vd_put_be32(b + 44, settings->upgrader_revision);
    vd_put_be32(b + 48, settings->creation_time);
    vd_put_be32(b + 52, settings->upgrade_time);
    vd_put_be32(b + COUNT_AT, settings->count);
    uint64_t end = VALUES_AT;
    for (uint32_t i = 0; i < settings->count; ++i, end += 8)
        vd_put_be64(b + end, static_cast<uint64_t>(settings->values[i]));
    // The size and the offsets are worked out separately, so they are compared before the digest
    // is placed. With 100 values, end is 968 and the size must be 984.
    if (end + DIGEST_BYTES != size)
        ZR_ASSERT_FAIL("Serialised settings size is incorrect.");
    sf_md5_state_t md5;
    sf_md5_init(&md5);
    // The digest goes in last because it covers every byte before it. A field written after this
    // point would fail the checksum test on reading.
    sf_md5_update(&md5, b, size - DIGEST_BYTES);
    sf_md5_final(&md5, b + size - DIGEST_BYTES);
    return image;
}

zr_errstack_t *vd_settings_write_file(vd_statistics_t *stats, zr_log_t *log,
                                      const vd_settings_t *settings, const char *path) {
    zr_rope_t *image = vd_settings_serialise(settings);
    zr_errstack_t *error = vd_wrapper_replace_contents(stats, log, true, path, zr_rope_text(image),
                                                       zr_rope_length(image));
    zr_rope_destroy(image);
    if (error != nullptr)
        zr_errstack_add(error, "Error writing settings to settings file.");
    return error;
}

// Checks the image in stages: length, checksum, count, version, then the values. The fields of
// settings are overwritten once the count fits, so after a later error the object no longer holds
// its former state. When upgraded comes back true, the object in memory is ahead of the file, and
// nothing has been written back.
zr_errstack_t *vd_settings_read_file(vd_statistics_t *stats, zr_log_t *log, vd_settings_t *settings,
                                     const char *path, bool *upgraded) {
    vd_settings_check(settings);
    *upgraded = false;
    // One byte beyond the buffer tells a file that is too long from one that just fits.
    std::unique_ptr<uint8_t, void (*)(void *)> buffer(
        static_cast<uint8_t *>(zr_mem_alloc(FILE_BUFFER + 1)), zr_mem_free);
    uint32_t length = 0;
    bool missing = false;
    zr_errstack_t *error = vd_wrapper_load_file(stats, log, true, path, FILE_BUFFER + 1,
                                                FILE_BINARY, &missing, buffer.get(), &length);
    if (error != nullptr) {
        // A missing file gets the same code as a damaged one; only the added text tells them
        // apart.
        if (missing)
            zr_errstack_add(error, "The settings file is missing.");
        zr_errstack_set_code(error, CODE_DAMAGED);
        return error;
    }
    const uint8_t *b = buffer.get();
    if (length < FAR_TOO_SMALL)
        return zr_errstack_create(CODE_DAMAGED,
                                  "The settings file is far too small. Is the Vollerand corrupt?");
    if (!sf_md5_verify(b, length - DIGEST_BYTES, b + length - DIGEST_BYTES))
        return zr_errstack_create(CODE_DAMAGED, "Settings file checksum mismatch.");
    // The count must describe exactly the bytes of the file, within the read buffer.
    uint32_t n = length >= VALUES_AT ? vd_get_be32(b + COUNT_AT) : 0;
    // A count of 100 demands exactly 984 bytes; one byte more or less is refused. This keeps the
    // loop over the values inside the buffer.
    if (length < image_size(0) || length > FILE_BUFFER || n > MOST_VALUES ||
        image_size(n) != length)
        return zr_errstack_create(CODE_DAMAGED,
                                  "The settings file's count of %" PRIu32
                                  " values does not fit its length of %" PRIu32 " bytes.",
                                  n, length);
    settings->version = vd_get_be32(b + 0);
    // The version found in the file is kept apart, because an upgrade further down replaces
    // version. The upgrader revision is kept likewise.
    settings->loaded_version = settings->version;
    settings->sub_version = vd_get_be32(b + 4);
    settings->creator_version = vd_get_be32(b + 8);
    settings->creator_release_date = vd_get_be32(b + 12);
    settings->creator_revision = vd_get_be32(b + 16);
    settings->repository_id = vd_get_be64(b + 28);
    settings->upgrader_version = vd_get_be32(b + 36);
    settings->upgrader_release_date = vd_get_be32(b + 40);
    settings->upgrader_revision = vd_get_be32(b + 44);
    settings->upgrader_revision_loaded = settings->upgrader_revision;
    settings->creation_time = vd_get_be32(b + 48);
    settings->upgrade_time = vd_get_be32(b + 52);
    // The creator and upgrader fields must be set before these two tests, because the error text
    // describes the version history from them.
    if (settings->version < VD_SETTINGS_OLDEST_VERSION)
        return versions_error(CODE_TOO_OLD, settings,
                              "You need an older version of this program to read this "
                              "Vollerand.\n");
    if (settings->version >= VD_SETTINGS_UNREADABLE_VERSION)
        return versions_error(CODE_TOO_NEW, settings,
                              "You need a newer version of this program to read this "
                              "Vollerand.\n");
    grow_values(settings, n);
    for (uint32_t i = 0; i < n; ++i)
        settings->values[i] = static_cast<int64_t>(vd_get_be64(b + VALUES_AT + 8 * i));
    uint32_t stored = n;
    // A file with more values than this program knows keeps them all, so writing the settings
    // again does not drop them. For a shorter file the count is raised to VD_SETTINGS_COUNT, which
    // relies on the array already having that many places.
    settings->count = n < VD_SETTINGS_COUNT ? VD_SETTINGS_COUNT : n;
    // With the raised count, the new image is larger than the file exactly when settings were
    // missing. Three missing values make a difference of 24 bytes, and 48 is then added to the
    // statistic.
    bool upgrade_due = length < vd_settings_serialised_size(settings);
    if (upgrade_due && stats != nullptr)
        vd_statistics_add(stats, log, VD_STAT_DISK,
                          2 * static_cast<int64_t>(vd_settings_serialised_size(settings) - length));
    vd_settings_fill_new_settings(settings, stored);
    // Enumerated values are checked before the general verification, so that an unknown one is
    // reported with the advice to get a newer version.
    error = vd_settings_check_enumerations(settings);
    if (error == nullptr) {
        error = vd_settings_verify_all(settings, nullptr);
        if (error != nullptr)
            zr_errstack_add(error,
                            "The settings are not valid for this system configuration or program "
                            "version.");
    }
    if (error != nullptr)
        return error;
    // The upgrade is recorded only after the values have passed, so a refused file leaves no
    // upgrade notice in the log.
    if (upgrade_due) {
        *upgraded = true;
        vd_settings_upgrade(settings, log, VD_SETTINGS_VERSION, 1);
    }
    return nullptr;
}

// Attaches the same bytes that would go into the settings file, digest included. The rope is
// destroyed whether or not attaching worked.
zr_errstack_t *vd_settings_quarantine(const vd_settings_t *settings, zr_quarantine_event_t *event,
                                      zr_log_t *log) {
    zr_rope_t *image = vd_settings_serialise(settings);
    zr_errstack_t *error = zr_quarantine_event_attach(event, log, nullptr, "serialized settings",
                                                      zr_rope_text(image), zr_rope_length(image));
    zr_rope_destroy(image);
    return error;
}

// Returns a rope the caller must destroy. An upgrader revision of zero means that no upgrade has
// been recorded, and the text then ends after the creator.
zr_rope_t *vd_settings_describe_versions(const vd_settings_t *settings) {
    vd_settings_check(settings);
    zr_rope_t *text = zr_rope_create("This Vollerand was created with ");
    if (zr_version_is_valid(settings->creator_version) &&
        zr_datetime_is_valid(settings->creator_release_date))
        zr_rope_append(text, version_text(settings->creator_version, settings->creator_release_date,
                                          settings->creator_revision)
                                 .c_str());
    else
        zr_rope_append(text, "an unknown older version");
    if (settings->upgrader_revision == 0) {
        zr_rope_append(text, ".");
        return text;
    }
    zr_rope_append(text, ",\n");
    zr_rope_append_printf(text, "and upgraded with %s.",
                          version_text(settings->upgrader_version, settings->upgrader_release_date,
                                       settings->upgrader_revision)
                              .c_str());
    return text;
}

void vd_settings_upgrade(vd_settings_t *settings, zr_log_t *log, uint32_t version,
                         uint32_t sub_version) {
    vd_settings_check(settings);
    // The previous program is the last upgrader if there was one, else the creator. It must be
    // saved before the upgrader fields are overwritten below, or the log would name the running
    // program twice.
    if (settings->upgrader_revision != 0) {
        settings->previous_version = settings->upgrader_version;
        settings->previous_release_date = settings->upgrader_release_date;
        settings->previous_revision = settings->upgrader_revision;
    } else {
        settings->previous_version = settings->creator_version;
        settings->previous_release_date = settings->creator_release_date;
        settings->previous_revision = settings->creator_revision;
    }
    settings->version = version;
    settings->sub_version = sub_version;
    const vd_param_t *program = vd_param_current();
    settings->upgrader_version = program->version;
    settings->upgrader_release_date = program->release_date;
    settings->upgrader_revision = vd_get_program_revision();
    zr_datetime_t now = 0;
    if (zr_datetime_now_checked(&now) == nullptr)
        settings->upgrade_time = now;
    VD_LOG(log, ZR_LOG_NOTICE, "Upgraded repository from %s to %s.",
           version_text(settings->previous_version, settings->previous_release_date,
                        settings->previous_revision)
               .c_str(),
           version_text(settings->upgrader_version, settings->upgrader_release_date,
                        settings->upgrader_revision)
               .c_str());
}

// Raises the version but does not lower it. At version 5, a request for 4 or 5 changes nothing,
// while a readable higher one records an upgrade with sub-version 0.
void vd_settings_raise_version(vd_settings_t *settings, zr_log_t *log, uint32_t version) {
    vd_settings_check(settings);
    if (version >= VD_SETTINGS_UNREADABLE_VERSION) {
        ZR_ASSERT_FAIL("New settings version would not be readable by this application.");
        return;
    }
    if (settings->version < version)
        vd_settings_upgrade(settings, log, version, 0);
}

// Gives values to the ids the file did not hold. With 200 stored values it starts at id 200; with
// a full file the loop does nothing.
void vd_settings_fill_new_settings(vd_settings_t *settings, uint32_t stored_count) {
    vd_settings_check(settings);
    for (uint32_t id = stored_count; id < VD_SETTINGS_COUNT; ++id) {
        // Each row must sit at the index equal to its id, because older_value looks up table
        // defaults by index.
        if (vd_settings_table[id].id != id)
            ZR_ASSERT_FAIL("Missing/out of order setting in SETTINGS.");
        settings->values[id] = older_value(settings, id);
    }
}

// Each limit is the first number this program does not know: a hash function of 10 passes and 11
// is refused. The first value at or above its limit ends the search with the code for a file that
// is too new. Adding an enumerated value means raising its limit here.
zr_errstack_t *vd_settings_check_enumerations(const vd_settings_t *settings) {
    struct bound {
        uint32_t id;
        int64_t limit;
        const char *message;
    };
    static const bound bounds[] = {
        {VD_SETTING_BLOCKLET_PARSER, 8, "Unknown blocklet parser."},
        {VD_SETTING_COMPRESSION_FUNCTION, 11, "Unknown compression function."},
        {VD_SETTING_HASH_FUNCTION, 11, "Unknown hash function."},
        {VD_SETTING_BLOB_TAG, 3, "Unknown BLOB tag algorithm."},
        {VD_SETTING_BITMAP_COMPRESSION_FUNCTION, 4, "Unknown bitmap compression function."},
        {VD_SETTING_INDEX_CACHE_MODE, 5, "Unknown index cache mode."},
        {VD_SETTING_INDEX_SIFT_METHOD, 7, "Unknown index sift method."},
        {VD_SETTING_POOL_TYPE, 2, "Unknown pool type."},
        {VD_SETTING_CLUSTER_HEADER_VERSION, 3, "Unknown cluster header version."},
    };
    for (const bound &b : bounds) {
        if (vd_settings_get(settings, b.id) < b.limit)
            continue;
        zr_errstack_t *error = zr_errstack_create(CODE_TOO_NEW, "%s", b.message);
        zr_rope_t *text = vd_settings_describe_versions(settings);
        zr_errstack_add(error,
                        "%sYou need a newer version of this program to read this "
                        "Vollerand.\n",
                        zr_rope_text(text));
        zr_rope_destroy(text);
        return error;
    }
    return nullptr;
}
