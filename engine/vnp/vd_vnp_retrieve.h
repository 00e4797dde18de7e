// The blocklet information buffer of a replication: a window over a stored BLOB's blocklet list,
// fed by the pool's parsed retrieve and indexed by the blocklet's number in the BLOB, and a data
// area into which the data of the wanted blocklets of a run is read, kept while the sender walks
// on through the same run.
#pragma once

#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/vnp/vd_vnp_pool.h"

#include <cstdint>
#include <vector>

inline constexpr uint32_t VD_VNP_RETRIEVE_HEAD = 0x15A2209B;
inline constexpr uint32_t VD_VNP_RETRIEVE_TAIL = 0x34E6721E;
inline constexpr uint32_t VD_VNP_RETRIEVE_HEAD_DEAD = 0xEA5DDF64;
inline constexpr uint32_t VD_VNP_RETRIEVE_TAIL_DEAD = 0xCB198DE1;

struct vd_vnp_retrieve_t {
    uint32_t head_guard;
    std::vector<uint8_t> *data; // header room, then the data of the cached run
    std::vector<vd_parsed_blocklet_t> *window;
    uint64_t blocklet_count;
    uint64_t window_start;
    uint32_t header_room;
    uint32_t data_size;
    uint32_t cache_end;
    uint32_t cache_count;
    uint32_t form1;
    const vd_vnp_pool_t *calls;
    vd_retrieve_parsed_t *retrieve;
    const vd_settings_t *settings; // the target's
    zr_log_t *log;
    std::vector<uint32_t> *offsets; // of each position of the cached run in the data area
    uint32_t tail_guard;
};

vd_vnp_retrieve_t *vd_vnp_retrieve_create(const vd_vnp_pool_t *calls, uint32_t header_room,
                                          uint32_t data_size, const vd_settings_t *settings,
                                          zr_log_t *log);
void vd_vnp_retrieve_check(const vd_vnp_retrieve_t *buffer);
void vd_vnp_retrieve_destroy(vd_vnp_retrieve_t *buffer);
// Opens the BLOB's blocklet list: with form 1 every blocklet comes decompressed, else those of
// the target's own compression travel as stored.
zr_errstack_t *vd_vnp_retrieve_open_blob(vd_vnp_retrieve_t *buffer, vd_session_handle_t *session,
                                         uint32_t form1, const vd_blob_tag_t *tag, zr_log_t *log);
void vd_vnp_retrieve_close_blob(vd_vnp_retrieve_t *buffer);
bool vd_vnp_retrieve_has_blob(const vd_vnp_retrieve_t *buffer);
// Moves the window past its records and fills it with the next n (fewer at the BLOB's end).
zr_errstack_t *vd_vnp_retrieve_next_information(vd_vnp_retrieve_t *buffer, uint64_t n,
                                                uint64_t *fetched, zr_log_t *log);
void vd_vnp_retrieve_get_window(const vd_vnp_retrieve_t *buffer, uint64_t *start, uint64_t *count);
uint64_t vd_vnp_retrieve_get_blocklet_count(const vd_vnp_retrieve_t *buffer);
void vd_vnp_retrieve_clear_cache(vd_vnp_retrieve_t *buffer);
uint32_t vd_vnp_retrieve_get_header_room(const vd_vnp_retrieve_t *buffer);
// The record of the blocklet of that number (NULL, asserting, outside the window), and the
// bytes it carries: its compressed length in form 2 when compressed, else its blocklet length.
const vd_parsed_blocklet_t *vd_vnp_retrieve_get_blocklet(const vd_vnp_retrieve_t *buffer,
                                                         uint64_t number);
uint32_t vd_vnp_retrieve_get_carried_length(const vd_vnp_retrieve_t *buffer, uint64_t number);
// The data of blocklets first .. first + count - 1 whose wanted byte is 1, contiguous in the
// data area after the header room: *delivered of them (fewer when the area is full), *data and
// *data_bytes the run's data. A wanted blocklet longer than the whole area is error 6.
zr_errstack_t *vd_vnp_retrieve_blob_blocklet_data(vd_vnp_retrieve_t *buffer, uint32_t first,
                                                  uint32_t count, const uint8_t *wanted,
                                                  uint32_t wanted_length, uint32_t *delivered,
                                                  uint8_t **data, uint32_t *data_bytes,
                                                  zr_log_t *log);
