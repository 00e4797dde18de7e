// The master filter: what the BLOB parser holds when a store is filtered. It binds the engine
// settings of stream filtering (scan window, skip length, disabled filters) to one filter object,
// made at the first piece, and has each piece searched for other applications' headers.
#pragma once

#include "filters/stream/vd_filter.h"

#include <cstdint>

struct vd_settings_t;
struct zr_array_t;
struct zr_log_t;
struct zr_rope_t;

inline constexpr uint32_t VD_MASTER_FILTER_HEAD = 0xDE0AF6F7;
inline constexpr uint32_t VD_MASTER_FILTER_TAIL = 0x93B40F4D;
inline constexpr uint32_t VD_MASTER_FILTER_HEAD_DEAD = 0x21F50908;
inline constexpr uint32_t VD_MASTER_FILTER_TAIL_DEAD = 0x6C4BF0B2;

// The engine settings the master filter reads, by number.
inline constexpr uint32_t VD_FILTER_SETTING_DISABLED_FILTERS = 90;
inline constexpr uint32_t VD_FILTER_SETTING_SCAN_WINDOW = 143;
inline constexpr uint32_t VD_FILTER_SETTING_SKIP_LENGTH = 144;
// Their defaults, which serve until the engine registers its settings reader.
inline constexpr int64_t VD_FILTER_DEFAULT_SCAN_WINDOW = 0x100000;
inline constexpr int64_t VD_FILTER_DEFAULT_SKIP_LENGTH = 0x1400000;

// Reads one engine setting; the engine registers it at its library start.
using vd_filter_settings_reader_t = int64_t (*)(const vd_settings_t *settings, uint32_t id);
// NULL restores the defaults.
void vd_master_filter_set_settings_reader(vd_filter_settings_reader_t reader);

struct vd_master_filter_t {
    uint32_t head_guard;
    uint32_t scan_window; // VD_FILTER_UNLIMITED_WINDOW for a negative setting
    uint32_t skip_length;
    zr_log_t *log;
    uint8_t filter_type; // 1 none, 3 automatic detection, or a registered type
    vd_filter_t *filter; // made at the first piece
    zr_rope_t *options;  // the caller's option text, copied
    uint64_t enable_mask;
    uint32_t tail_guard;
};

vd_master_filter_t *vd_master_filter_create(const vd_settings_t *settings, uint8_t filter_type,
                                            const zr_rope_t *options, zr_log_t *log);
void vd_master_filter_check(const vd_master_filter_t *master, uint32_t strength);
// Appends the piece's vd_filter_location_t records; answers vd_filter_find_next's status.
uint32_t vd_master_filter_find_next(vd_master_filter_t *master, const uint8_t *data,
                                    uint32_t length, zr_array_t *locations);
// The stream goes on somewhere other than after the last piece: the next piece is searched anew.
void vd_master_filter_reset(vd_master_filter_t *master);
void vd_master_filter_destroy(vd_master_filter_t *master);
