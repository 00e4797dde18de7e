// Server features: which of the 18 named protocol features the other side of an engine
// connection offers, from the list of names it announces or, for a server that announces none,
// from its program version.
#pragma once

#include "utility/core/zr_bitmap.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t VD_SERVER_FEATURES_HEAD = 0xC732301A;
inline constexpr uint32_t VD_SERVER_FEATURES_TAIL = 0xD99A358B;
inline constexpr uint32_t VD_SERVER_FEATURES_HEAD_DEAD = 0x38CDCFE5;
inline constexpr uint32_t VD_SERVER_FEATURES_TAIL_DEAD = 0x2665CA74;

enum vd_server_feature : uint32_t {
    VD_SERVER_FEATURES_REPLICATE_SESSION = 0,
    VD_SERVER_FEATURES_REPORT_SET = 1,
    VD_SERVER_FEATURES_VNP3_V2 = 2,
    VD_SERVER_FEATURES_REPLICATE_BLOB_V2 = 3,
    VD_SERVER_FEATURES_SML = 4,
    VD_SERVER_FEATURES_VNP4 = 5,
    VD_SERVER_FEATURES_VERIFY2 = 6,
    VD_SERVER_FEATURES_PATTERN_BLOCKLETS = 7,
    VD_SERVER_FEATURES_STORE_READ_WRITE = 8,
    VD_SERVER_FEATURES_TAG_AND_FINISH = 9,
    VD_SERVER_FEATURES_STORE_FROM_TAG = 10,
    VD_SERVER_FEATURES_COMPACT_STATISTICS = 11,
    VD_SERVER_FEATURES_MUNGE = 12,
    VD_SERVER_FEATURES_QUERY_BLOB_LENGTH = 13,
    VD_SERVER_FEATURES_STORE_OPERATION_STATISTICS = 14,
    VD_SERVER_FEATURES_REPLICATE_OPERATION_STATISTICS = 15,
    VD_SERVER_FEATURES_DELETE_OPERATION_STATISTICS = 16,
    VD_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE = 17,
};
inline constexpr uint32_t VD_SERVER_FEATURES_COUNT = 18;
inline constexpr uint32_t VD_SERVER_FEATURES_BITMAP_BYTES = 3;
// The code of a server whose features cannot be determined.
inline constexpr uint32_t VD_SERVER_FEATURES_UNKNOWN = 10022;

struct vd_server_features_t {
    uint32_t head_guard;
    zr_memory_bitmap_t *features;
    zr_rope_t *text; // the list the set was built from, or NULL
    uint32_t tail_guard;
};

// From the feature text when there is one (the version is then not used), else from the
// version: a version that no table knows fails with code 10022.
zr_errstack_t *vd_server_features_create(zr_log_t *log, uint32_t version, const char *text,
                                         vd_server_features_t **out);
bool vd_server_features_has(const vd_server_features_t *set, uint32_t bit);
// A new rope: the text the set was built from, or the names of its bits joined by ",".
zr_rope_t *vd_server_features_to_text(const vd_server_features_t *set);
bool vd_server_features_has_text(const vd_server_features_t *set);
vd_server_features_t *vd_server_features_copy(const vd_server_features_t *set, zr_log_t *log);
void vd_server_features_destroy(vd_server_features_t *set);
void vd_server_features_check(const vd_server_features_t *set, uint32_t strength);
const char *vd_server_features_name(uint32_t bit);
// What a server of this program announces: a new rope of names joined by ",".
zr_rope_t *vd_server_features_offered_names();
// The offered features as 3 bytes, bit 0 in the top bit of the first byte.
void vd_server_features_offered_bitmap(uint8_t bytes[VD_SERVER_FEATURES_BITMAP_BYTES]);
