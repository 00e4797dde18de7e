// The sending half of a VNP3 transfer on the store path: it cuts the BLOB's bytes into blocklets,
// offers them in menus, sends the data of those the receiver lacks, answers the receiver's
// resend requests, and ends with the BLOB tag and a digest over every blocklet hash.
#pragma once

#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_blob_parser.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/vnp/vd_vnp3.h"
#include "engine/vnp/vd_vnp_retrieve.h"
#include "utility/core/zr_observe.h"

#include <cstdint>
#include <deque>
#include <vector>

inline constexpr uint32_t VD_VNP3_SENDER_HEAD = 0x00DE24B0;
inline constexpr uint32_t VD_VNP3_SENDER_TAIL = 0xAB9F38F4;
inline constexpr uint32_t VD_VNP3_SENDER_HEAD_DEAD = 0xFF21DB4F;
inline constexpr uint32_t VD_VNP3_SENDER_TAIL_DEAD = 0x5460C70B;

enum vd_vnp3_sender_state : uint32_t {
    VD_VNP3_SENDER_NEW = 0,
    VD_VNP3_SENDER_SENDING = 1,
    VD_VNP3_SENDER_FINISHING = 2,
    VD_VNP3_SENDER_FINISHED = 3,
};

// The first-menu count a resend doubles up to.
inline constexpr uint32_t VD_VNP3_FIRST_MENU_RESEND_MAX = 4096;

struct vd_vnp3_sender_t {
    uint32_t head_guard;
    vd_vnp3_channel_t *channel;
    blocklet_parser_t *blocklet_parser;
    uint8_t filter_mode;
    uint32_t v2;
    uint32_t compressed;
    vd_settings_t *settings; // the target's, copied
    vd_blob_parser_t *parser;
    uint32_t not_started;
    std::vector<uint8_t> *carry;
    std::vector<uint8_t> *block;
    uint32_t carry_length;
    uint32_t first_menu_count;
    uint32_t hash_width;
    uint32_t tag_kind;
    sgf_t *whole_data_hash;
    sgf_t *hash_of_hashes;
    uint32_t state;
    uint32_t blocklets_per_round;
    uint32_t buffer_limit;
    uint32_t menu_batch;
    uint32_t pending;
    uint32_t pending_maximum;
    uint32_t next_menu_count;
    uint32_t sequence_count;
    uint64_t bytes_accounted;
    uint64_t pre_dedup_bytes;
    uint64_t next_blocklet;
    uint32_t progress_check_due;
    uint32_t data_sent; // a block went through the block send
    std::vector<uint8_t> *message;
    std::vector<vd_parsed_blocklet_t> *blocklets; // the current block's
    std::deque<uint32_t> *awaited;                // sizes of menus whose replies are awaited
    // A replication without parse: the source pool's calls and session, the stored BLOB's
    // window, its tag, and the first error the replication met.
    const vd_vnp_pool_t *calls;
    vd_session_handle_t *session;
    vd_vnp_retrieve_t *info;
    uint8_t source_tag[VD_BLOB_TAG_MAX_WIDTH];
    uint32_t has_source_tag;
    uint32_t must_parse;
    uint32_t retrieve_buffer_size;
    uint64_t resend_next; // the point of a resend met by the finish
    uint64_t resend_bytes;
    zr_errstack_t *first_error;
    zr_observe_t *observe;
    zr_log_t *log;
    uint32_t tail_guard;
};

// settings are the target's; local settings (may be NULL) give the six VNP3 counts.
zr_errstack_t *vd_vnp3_sender_create(transact_t *transaction, uint16_t menu_channel,
                                     uint16_t round_channel, uint16_t error_channel,
                                     const vd_settings_t *settings,
                                     const vd_settings_t *local_settings, uint16_t shift,
                                     uint8_t filter_mode, uint32_t v2, uint32_t compressed,
                                     zr_observe_t *observe, zr_log_t *log,
                                     vd_vnp3_sender_t **sender);
void vd_vnp3_sender_check(const vd_vnp3_sender_t *sender);
void vd_vnp3_sender_destroy(vd_vnp3_sender_t *sender);
zr_errstack_t *vd_vnp3_sender_block_send(vd_vnp3_sender_t *sender, const void *bytes,
                                         uint32_t length);
void vd_vnp3_sender_disable_first_menus(vd_vnp3_sender_t *sender);
// *resend: the receiver asked for a resend while the transfer was finishing.
zr_errstack_t *vd_vnp3_sender_finish(vd_vnp3_sender_t *sender, uint32_t *resend);
zr_errstack_t *vd_vnp3_sender_cancel(vd_vnp3_sender_t *sender);
// Replication of a BLOB stored in the source pool (the session's), through the pool's table.
// Its stored blocklets travel as they are when the source's data format equals the target's;
// else its bytes are read back and cut again as the target cuts them.
zr_errstack_t *vd_vnp3_sender_blob_send_with(vd_vnp3_sender_t *sender, const vd_vnp_pool_t *calls,
                                             zr_log_t *log, vd_session_handle_t *session,
                                             const vd_blob_tag_t *tag, uint64_t length);
zr_errstack_t *vd_vnp3_sender_blob_send(vd_vnp3_sender_t *sender, zr_log_t *log,
                                        vd_session_handle_t *session, const vd_blob_tag_t *tag,
                                        uint64_t length);
// A copy of the first error a replication met, or NULL.
zr_errstack_t *vd_vnp3_sender_get_error(const vd_vnp3_sender_t *sender);
bool vd_vnp3_sender_has_ended(const vd_vnp3_sender_t *sender);
uint64_t vd_vnp3_sender_get_bytes_accounted(const vd_vnp3_sender_t *sender);
