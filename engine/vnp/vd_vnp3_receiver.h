// The receiving half of a VNP3 transfer: it answers the sender's menus from what the pool holds,
// stores the blocklets it holds by hash and the others from the data that follows, asks for a
// resend when a blocklet it counted on has gone, and at the end checks the sender's digest over
// every blocklet hash and hands back the BLOB's tag.
#pragma once

#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/vnp/vd_vnp3.h"
#include "engine/vnp/vd_vnp_pool.h"
#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_observe.h"

#include <cstdint>
#include <deque>
#include <vector>

inline constexpr uint32_t VD_VNP3_RECEIVER_HEAD = 0xA1411271;
inline constexpr uint32_t VD_VNP3_RECEIVER_TAIL = 0xDC9132A2;
inline constexpr uint32_t VD_VNP3_RECEIVER_HEAD_DEAD = 0x5EBEED8E;
inline constexpr uint32_t VD_VNP3_RECEIVER_TAIL_DEAD = 0x236ECD5D;

// The most entries one menu may list, and the most entries of menus waiting for their data.
inline constexpr uint32_t VD_VNP3_MENU_MAX_ENTRIES = 32768;
inline constexpr uint32_t VD_VNP3_QUEUED_ENTRIES_MAX = 262144;
// Hashes the seen-hash table keeps before it starts again (every one of them already stored or
// on its way: forgetting one only costs a look-up in the pool).
inline constexpr uint32_t VD_VNP3_SEEN_HASHES_MAX = 262144;

// How an entry's blocklet is stored.
enum vd_vnp3_store_method : uint32_t {
    VD_VNP3_STORE_BY_HASH = 0,
    VD_VNP3_STORE_WITH_DATA = 1,
    VD_VNP3_STORE_NEW = 2,
};

struct vd_vnp3_menu_entry_t {
    vd_parsed_blocklet_t blocklet;
    uint32_t cluster_hint;
    uint32_t method;
    uint32_t present;
};

struct vd_vnp3_receiver_t {
    uint32_t head_guard;
    vd_vnp3_channel_t *channel;
    const vd_vnp_pool_t *calls;
    vd_session_handle_t *session;
    vd_vollerand_t *pool;
    uint32_t hash_length;
    uint32_t tag_length;
    uint32_t tag_kind;
    uint64_t next_blocklet;
    uint64_t bytes_stored;
    std::deque<std::vector<vd_vnp3_menu_entry_t>> *menus;
    uint64_t queued_entries;
    std::vector<uint8_t> *reply;
    std::vector<uint8_t> *data;
    zr_array_t *sequence;
    vd_handle_store_parsed_t *store;
    sgf_t *hash_of_hashes;
    sgf_t *verification;
    uint32_t maximum_blocklet_length;
    uint32_t next_menu_limit;
    uint32_t sequence_limit;
    uint32_t v2;
    zr_observe_t *observe;
    zr_hash_table_t *seen;
    uint32_t seen_count;
    zr_log_t *log;
    uint32_t tail_guard;
};

zr_errstack_t *vd_vnp3_receiver_create(const vd_vnp_pool_t *calls, transact_t *transaction,
                                       uint16_t menu_channel, uint16_t round_channel,
                                       uint16_t error_channel, uint32_t v2,
                                       vd_session_handle_t *session,
                                       vd_handle_store_parsed_t *store, zr_observe_t *observe,
                                       zr_log_t *log, vd_vnp3_receiver_t **receiver);
void vd_vnp3_receiver_check(const vd_vnp3_receiver_t *receiver);
void vd_vnp3_receiver_destroy(vd_vnp3_receiver_t *receiver);

// One BLOB received into the parsed store; tag receives the pool's tag length of bytes.
// *peer_cancelled tells that the sender ended the transfer with its own error.
zr_errstack_t *vd_vnp3_block_receive(transact_t *transaction, zr_log_t *log, uint16_t menu_channel,
                                     uint16_t round_channel, uint16_t error_channel, uint32_t v2,
                                     vd_session_handle_t *session, vd_handle_store_parsed_t *store,
                                     zr_observe_t *observe, uint8_t *tag, uint32_t *peer_cancelled);
zr_errstack_t *vd_vnp3_block_receive_with(const vd_vnp_pool_t *calls, transact_t *transaction,
                                          zr_log_t *log, uint16_t menu_channel,
                                          uint16_t round_channel, uint16_t error_channel,
                                          uint32_t v2, vd_session_handle_t *session,
                                          vd_handle_store_parsed_t *store, zr_observe_t *observe,
                                          uint8_t *tag, uint32_t *peer_cancelled);

// Refuses a transfer before receiving it: the sender is told the error (or "Server cancelled
// VNP transfer."); NULL when the cancel went through without news from the sender.
zr_errstack_t *vd_vnp3_receive_cancel(transact_t *transaction, uint16_t menu_channel,
                                      uint16_t round_channel, uint16_t error_channel,
                                      vd_session_handle_t *session, vd_handle_store_parsed_t *store,
                                      zr_errstack_t *error);
