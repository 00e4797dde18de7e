// The VNP4 menu reply: the server's answer to one menu, on channel 4: entry by entry whether it
// already holds the blocklet, the BLOB tag once the BLOB is complete, its failure, and its
// operation statistics; and the texts of the server's per-menu failure kinds.
#pragma once

#include "engine/blob/vd_blob_tag.h"
#include "engine/settings/vd_operation_statistics.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/net/transact.h"

#include <cstdint>

inline constexpr uint32_t VNP4_MENU_REPLY_HEAD = 0x0BC0F16D;
inline constexpr uint32_t VNP4_MENU_REPLY_TAIL = 0x6647632B;
inline constexpr uint32_t VNP4_MENU_REPLY_HEAD_DEAD = 0xF43F0E92;
inline constexpr uint32_t VNP4_MENU_REPLY_TAIL_DEAD = 0x99B89CD4;

// Result codes; on the wire a result is present (1) or not (0), so CORRUPT arrives as NEEDED.
inline constexpr uint32_t VNP4_RESULT_PRESENT = 0x0522AFDA; // value: the holding cluster
inline constexpr uint32_t VNP4_RESULT_NEEDED = 0x0C2C63FE;  // value: 0
inline constexpr uint32_t VNP4_RESULT_CORRUPT = 0x01406CC0; // value: the cluster of the copy

struct vd_vnp4_menu_result_t {
    uint32_t code;
    uint32_t value;
};

// The server's outcome of one menu.
enum vd_vnp4_menu_result_kind : uint32_t {
    VNP4_MENU_RESULT_NONE = 0,
    VNP4_MENU_RESULT_SUCCESS = 1,
    VNP4_MENU_RESULT_MATCH_FAILED = 2,
    VNP4_MENU_RESULT_STORE_DATA_FAILED = 3,
    VNP4_MENU_RESULT_STORE_HASH_FAILED = 4,
    VNP4_MENU_RESULT_RETRIEVE_FAILED = 5,
    VNP4_MENU_RESULT_PROTOCOL_ERROR = 6,
    VNP4_MENU_RESULT_BAD_LENGTH = 7,
    VNP4_MENU_RESULT_BAD_TAG = 8,
    VNP4_MENU_RESULT_FINALISE_FAILED = 9,
};

// Adds the kind's text to the stack and returns it ("None" and unknown kinds assert, as does a
// failure kind without a stack).
zr_errstack_t *vd_vnp4_menu_result_add_text(zr_errstack_t *error, uint32_t kind);

struct vd_vnp4_menu_reply_t {
    uint32_t head_guard;
    uint32_t final; // the BLOB is complete: the reply carries its tag or an error
    uint64_t first_blocklet;
    uint64_t count;
    zr_array_t *results;  // of vd_vnp4_menu_result_t, owned
    vd_blob_tag_t *tag;   // owned
    zr_errstack_t *error; // owned
    vd_operation_statistics_t statistics;
    uint32_t tail_guard;
};

vd_vnp4_menu_reply_t *vd_vnp4_menu_reply_create();
void vd_vnp4_menu_reply_check(const vd_vnp4_menu_reply_t *reply);
// Destroys results, tag and error and clears the reply for another use.
void vd_vnp4_menu_reply_finalise(vd_vnp4_menu_reply_t *reply);
void vd_vnp4_menu_reply_destroy(vd_vnp4_menu_reply_t *reply);
// Takes results, tag and error over; the statistics (or none) are copied. A final reply without
// tag and error asserts "Missing BLOB tag.".
void vd_vnp4_menu_reply_initialise(vd_vnp4_menu_reply_t *reply, bool final, zr_errstack_t *error,
                                   uint64_t first_blocklet, uint64_t count, zr_array_t *results,
                                   vd_blob_tag_t *tag, const vd_operation_statistics_t *statistics);
vd_vnp4_menu_reply_t *
vd_vnp4_menu_reply_create_initialised(bool final, zr_errstack_t *error, uint64_t first_blocklet,
                                      uint64_t count, zr_array_t *results, vd_blob_tag_t *tag,
                                      const vd_operation_statistics_t *statistics);
bool vd_vnp4_menu_reply_is_final(const vd_vnp4_menu_reply_t *reply);
void vd_vnp4_menu_reply_get_operation_statistics(const vd_vnp4_menu_reply_t *reply,
                                                 vd_operation_statistics_t *statistics);

// Command 103 and its body, always with the three statistics counters; flushes.
zr_errstack_t *vd_vnp4_menu_reply_write(const vd_vnp4_menu_reply_t *reply, transact_t *transaction,
                                        uint16_t channel, zr_log_t *log);
// Reads the command head itself into a finalised (or new) reply. Statistics are valid only when
// the body carries them. A final reply without tag or error is the peer's protocol error.
zr_errstack_t *vd_vnp4_menu_reply_read(vd_vnp4_menu_reply_t *reply, transact_t *transaction,
                                       uint16_t channel, zr_log_t *log);
