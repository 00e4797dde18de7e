// The VNP4 menu request: the client lists, on channel 4, up to its menu count of blocklets by
// hash, with the menu flags, the BLOB tag computed so far and the stream offset it had reached.
#pragma once

#include "engine/blob/vd_blob_tag.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/net/transact.h"

#include <cstdint>

inline constexpr uint32_t VNP4_MENU_REQUEST_HEAD = 0x69BBFA24;
inline constexpr uint32_t VNP4_MENU_REQUEST_TAIL = 0x33D5120C;

// Menu flags.
inline constexpr uint16_t VNP4_MENU_FLAG_FIRST = 0x01;
inline constexpr uint16_t VNP4_MENU_FLAG_FINISH = 0x02; // last menu, finished without a tag
inline constexpr uint16_t VNP4_MENU_FLAG_SKIP_COMPRESSION = 0x04;
inline constexpr uint16_t VNP4_MENU_FLAG_COMPRESSED = 0x08; // the client compresses the data
inline constexpr uint16_t VNP4_MENU_FLAG_STORE = 0x10;
inline constexpr uint16_t VNP4_MENU_FLAG_SOURCE = 0x20; // the source BLOB's flag 0x20
inline constexpr uint16_t VNP4_MENU_FLAG_TAG = 0x40;    // last menu, the client asks the tag

struct vd_vnp4_menu_request_t {
    uint32_t head_guard;
    uint16_t flags;
    uint64_t first_blocklet; // the BLOB's index of the first entry
    zr_array_t *entries;     // of vd_parsed_blocklet_t
    vd_blob_tag_t *tag;      // the client's when it builds the menu, the request's own when read
    uint64_t offset;
    uint32_t tail_guard;
};

vd_vnp4_menu_request_t *vd_vnp4_menu_request_create();
void vd_vnp4_menu_request_clear(vd_vnp4_menu_request_t *request);
void vd_vnp4_menu_request_check(const vd_vnp4_menu_request_t *request);
// Destroys the tag (set it to NULL first when it is not the request's) and the entries, then
// clears.
void vd_vnp4_menu_request_finalise(vd_vnp4_menu_request_t *request);
void vd_vnp4_menu_request_destroy(vd_vnp4_menu_request_t *request);
// Takes the entries over; FINISH with TAG asserts "Conflicting menu flags.".
void vd_vnp4_menu_request_initialise(vd_vnp4_menu_request_t *request, bool store,
                                     bool skip_compression, bool first, bool tag_flag, bool finish,
                                     bool compressed, bool source, zr_array_t *entries,
                                     uint64_t first_blocklet, vd_blob_tag_t *tag, uint64_t offset);
vd_vnp4_menu_request_t *vd_vnp4_menu_request_create_initialised(
    bool store, bool skip_compression, bool first, bool tag_flag, bool finish, bool compressed,
    bool source, zr_array_t *entries, uint64_t first_blocklet, vd_blob_tag_t *tag, uint64_t offset);

int vd_vnp4_menu_request_is_first(const vd_vnp4_menu_request_t *request);
int vd_vnp4_menu_request_is_finish(const vd_vnp4_menu_request_t *request);
int vd_vnp4_menu_request_skips_compression(const vd_vnp4_menu_request_t *request);
int vd_vnp4_menu_request_is_compressed(const vd_vnp4_menu_request_t *request);
int vd_vnp4_menu_request_is_store(const vd_vnp4_menu_request_t *request);
int vd_vnp4_menu_request_has_source_flag(const vd_vnp4_menu_request_t *request);
int vd_vnp4_menu_request_is_tag(const vd_vnp4_menu_request_t *request);

// Command 101 below protocol version 3, else 104, and its body; flushes. *data_bytes becomes the
// wire data bytes of the entries.
zr_errstack_t *vd_vnp4_menu_request_write(const vd_vnp4_menu_request_t *request, uint32_t version,
                                          transact_t *transaction, uint16_t channel, zr_log_t *log,
                                          uint64_t *data_bytes);
// The body of a 101 or 104 whose head has been read, into a cleared request. The count must fit
// the body at the smallest entry and stay within the menu count's maximum before any entry is
// made; FINISH with TAG is the peer's protocol error, an empty menu without either 10022.
zr_errstack_t *vd_vnp4_menu_request_read(vd_vnp4_menu_request_t *request, uint32_t code,
                                         transact_t *transaction, uint16_t channel, zr_log_t *log,
                                         uint32_t length);
