// Helpers both deduplication protocols share: the named observations through which a running
// transfer reports its progress, the blocklet parser built from a pool's settings, and the
// 12-byte header of a data message.
#pragma once

#include "engine/settings/vd_settings.h"
#include "filters/parser/blocklet_parser.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_observe.h"

#include <cstdint>

// The transfer values, by index.
enum vd_vnp_observation : uint32_t {
    VD_VNP_OBSERVE_BLOB_TAG = 0,
    VD_VNP_OBSERVE_PRE_DEDUP_SIZE = 1,
    VD_VNP_OBSERVE_PRE_DEDUP_TX = 2,
    VD_VNP_OBSERVE_ACTUAL_TX = 3,
    VD_VNP_OBSERVE_ACTUAL_RX = 4,
    VD_VNP_OBSERVE_VERSION = 5,
    VD_VNP_OBSERVE_COUNT = 6
};

inline constexpr const char *VD_VNP_OBSERVE_START_TIME = "Start Time";

// The observation's name; an index past the last asserts "Invalid observation.".
const char *vd_vnp_observe_name(uint32_t index);
void vd_vnp_observe_value(zr_observe_t *observe, const char *text, uint32_t index);
zr_errstack_t *vd_vnp_observe_remove_value(zr_observe_t *observe, uint32_t index);
// The six transfer values and "Start Time"; the first failure is kept (one that was never
// published is a failure of its removal).
zr_errstack_t *vd_vnp_observe_remove_all(zr_observe_t *observe);
void vd_vnp_observe_start_time(zr_observe_t *observe);
// "BLOB Tag" as upper-case hexadecimal text, or "Unavailable" without bytes; a tag is at most
// 32 bytes.
void vd_vnp_observe_blob_tag(zr_observe_t *observe, const void *bytes, uint32_t width);

// The names the session transactions use for the same two calls.
inline void vd_vnp_observe_tag(zr_observe_t *observe, const void *bytes, uint32_t width) {
    vd_vnp_observe_blob_tag(observe, bytes, width);
}
inline zr_errstack_t *vd_vnp_observe_remove(zr_observe_t *observe) {
    return vd_vnp_observe_remove_all(observe);
}

// A parser of the type and lengths the settings hold. The settings may be a peer's: they are
// verified first, and lengths the parser cannot take are an error of code 9, never a parser.
zr_errstack_t *vd_vnp_blocklet_parser_from_settings(const vd_settings_t *settings,
                                                    blocklet_parser_t **parser);

inline constexpr uint32_t VD_VNP_DATA_MESSAGE_SIZE = 12;

// The code big-endian in bytes 0-3, the value big-endian in bytes 4-11.
void vd_vnp_format_data_message(uint32_t code, uint64_t value, uint8_t *message);

// A stored BLOB of a local session looked up by tag, inside one operation: its reference count,
// length and flags, and whether the look-up was incomplete. A BLOB without references is error 5
// "BLOB %s is not in the vollerand.". The second form reaches the pool through the given table.
struct vd_blob_tag_t;
struct vd_session_handle_t;
struct vd_vnp_pool_t;
zr_errstack_t *vd_vnp_query_blob(vd_session_handle_t *session, zr_log_t *log,
                                 const vd_blob_tag_t *tag, uint64_t *reference_count,
                                 uint64_t *length, uint32_t *flags, bool *incomplete);
zr_errstack_t *vd_vnp_query_blob_with(const vd_vnp_pool_t *pool, vd_session_handle_t *session,
                                      zr_log_t *log, const vd_blob_tag_t *tag,
                                      uint64_t *reference_count, uint64_t *length, uint32_t *flags,
                                      bool *incomplete);
// The name the session transactions use.
inline zr_errstack_t *vd_vnp_find_source_blob(vd_session_handle_t *session, zr_log_t *log,
                                              const vd_blob_tag_t *tag, uint64_t *reference_count,
                                              uint64_t *length, uint32_t *flags, bool *incomplete) {
    return vd_vnp_query_blob(session, log, tag, reference_count, length, flags, incomplete);
}
