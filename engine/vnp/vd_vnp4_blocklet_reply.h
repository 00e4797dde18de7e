// The VNP4 blocklet reply: the client sends, on channel 5, one blocklet the server asked for,
// as its menu entry followed by its data (compressed or not), or the error that stopped it.
#pragma once

#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/net/transact.h"

#include <cstdint>

struct vd_parsed_blocklet_t;

inline constexpr uint32_t VNP4_BLOCKLET_REPLY_HEAD = 0x9139A600;
inline constexpr uint32_t VNP4_BLOCKLET_REPLY_TAIL = 0x4D695882;
// Reply flags: a request's flag A arrives as 0x02, its flag B as 0x01.
inline constexpr uint16_t VNP4_BLOCKLET_REPLY_FLAG_B = 0x01;
inline constexpr uint16_t VNP4_BLOCKLET_REPLY_FLAG_A = 0x02;

struct vd_vnp4_blocklet_reply_t {
    uint32_t head_guard;
    uint16_t flags;
    zr_errstack_t *error;           // owned; a reply with an error carries no data
    vd_parsed_blocklet_t *blocklet; // not owned
    uint32_t tail_guard;
};

// Takes the error over.
void vd_vnp4_blocklet_reply_initialise(vd_vnp4_blocklet_reply_t *reply, bool flag_a, bool flag_b,
                                       vd_parsed_blocklet_t *blocklet, zr_errstack_t *error);
void vd_vnp4_blocklet_reply_check(const vd_vnp4_blocklet_reply_t *reply);
// Destroys the error.
void vd_vnp4_blocklet_reply_finalise(vd_vnp4_blocklet_reply_t *reply);
zr_errstack_t *vd_vnp4_blocklet_reply_get_error(const vd_vnp4_blocklet_reply_t *reply);

// Command 202 below protocol version 3, else 204, and its body, not flushed. Data that goes out
// is counted into the statistics (or none): one blocklet with data sent, its wire bytes.
zr_errstack_t *vd_vnp4_blocklet_reply_write(const vd_vnp4_blocklet_reply_t *reply, uint32_t version,
                                            transact_t *transaction, uint16_t channel,
                                            vd_statistics_t *statistics, zr_log_t *log);
// The head: 202 or 204.
zr_errstack_t *vd_vnp4_blocklet_reply_read_command(transact_t *transaction, uint16_t channel,
                                                   uint32_t *code, uint32_t *length);
// The body into the reply, whose blocklet names the record to fill; the data goes to the
// buffer, and data longer than its capacity is the peer's protocol error before a byte of it
// is read. Data that came is counted into the statistics (or none).
zr_errstack_t *vd_vnp4_blocklet_reply_read_body(vd_vnp4_blocklet_reply_t *reply, uint8_t *buffer,
                                                uint32_t capacity, transact_t *transaction,
                                                uint16_t channel, vd_statistics_t *statistics,
                                                zr_log_t *log, uint32_t code, uint32_t length);
zr_errstack_t *vd_vnp4_blocklet_reply_read(vd_vnp4_blocklet_reply_t *reply, uint8_t *buffer,
                                           uint32_t capacity, transact_t *transaction,
                                           uint16_t channel, vd_statistics_t *statistics,
                                           zr_log_t *log);
