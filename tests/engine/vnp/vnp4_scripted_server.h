// A scripted VNP4 server for the store client's tests and benchmark, on one end of a
// transaction pair: the set-up and cancel as raw values written from the message tables; menus,
// blocklet requests and replies through the wire layer's readers and writers. It asks for the
// entries a predicate names, records what it saw and answers each menu; the last menu's reply
// carries the tag its mode says.
#pragma once

#include "engine/blob/vd_blob_tag.h"
#include "engine/settings/vd_operation_statistics.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/vnp/vd_vnp4_blocklet_reply.h"
#include "engine/vnp/vd_vnp4_blocklet_request.h"
#include "engine/vnp/vd_vnp4_client.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "engine/vnp/vd_vnp4_menu_reply.h"
#include "engine/vnp/vd_vnp4_menu_request.h"
#include "tests/support/transact_pair/transact_pair.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vnp4_scripted {

using korvane_test::peer_script;

// The server reads the client's set-up, answers with its name and configuration, and then takes
// commands from the menu channel until a read or write fails. For a menu it marks each entry as
// needed or present, asks for the needed blocklets, reads their replies and sends the menu's
// reply; a cancel is recorded and answered. The options decide how it departs from plain
// behaviour, and the record collects what the client sent. The server's thread fills the record
// without a lock, so a test may read it only after the join.
enum class tag_mode { echo, none, sequence, wrong_width, changes };

struct peer_options {
    std::string version = "VNP4Server_V4";
    bool send_configuration = true;
    uint32_t menu_count = 1024;
    uint32_t header_version = 2;
    // Gets the blocklet's index in the whole stream and not in its menu. The default asks for
    // everything, as a pool that holds nothing would.
    std::function<bool(uint64_t)> needed = [](uint64_t) { return true; };
    bool flag_a = false, flag_b = false;
    tag_mode tag = tag_mode::echo;
    uint32_t fail_code = 0; // the reply of menu fail_menu (from 1) carries an error of this code
    uint32_t fail_menu = 1;
    bool ask_missing = false; // the first blocklet request names a hash no menu holds
    bool stall = false;       // menus get no answer
    bool record_data = true;  // keep the data of the replies
    // How long the server takes before it asks for a menu's blocklets: the client's caller goes
    // on meanwhile.
    std::chrono::milliseconds pause{0};
};

// A menu as it arrived, with its own copies of the tag and the hashes, so it can be looked at
// after the request has been destroyed.
struct seen_menu {
    uint16_t flags;
    uint64_t first, offset;
    uint32_t count;
    std::vector<uint8_t> tag;
    std::vector<std::vector<uint8_t>> hashes;
};

// A blocklet reply as it arrived. The data stays empty when the options say not to keep it or when
// the reply carries an error; the error is then the code and its first line.
struct seen_reply {
    uint16_t flags;
    uint32_t blocklet_flags, length, compressed_length;
    std::vector<uint8_t> data, hash;
    std::string error;
};

// What the server saw; read once the peer has been joined.
struct peer_record {
    uint32_t config_code = 0, config_length = 0, client_flags = 0;
    uint16_t client_version = 0;
    std::string name;
    std::vector<seen_menu> menus;
    std::vector<seen_reply> replies;
    std::vector<std::string> cancels; // each cancel's error line, "" without one
};

// A null tag gives an empty vector, which serve_menu later takes to mean that there is nothing to
// echo.
inline std::vector<uint8_t> tag_bytes(const vd_blob_tag_t *tag) {
    if (tag == nullptr)
        return {};
    const uint8_t *p = vd_blob_tag_get_data(tag);
    return std::vector<uint8_t>(p, p + vd_blob_tag_get_width(tag));
}

inline void serve_menu(transact_t *t, const peer_options &o, peer_record *r, uint32_t code,
                       uint32_t length, uint32_t *finals) {
    vd_vnp4_menu_request_t *menu = vd_vnp4_menu_request_create();
    if (vd_vnp4_menu_request_read(menu, code, t, VNP4_CHANNEL_MENU, nullptr, length) != nullptr) {
        vd_vnp4_menu_request_destroy(menu);
        return;
    }
    seen_menu m{menu->flags,          menu->first_blocklet,
                menu->offset,         zr_array_count(menu->entries),
                tag_bytes(menu->tag), {}};
    // The two lists run side by side with one item per entry. The asked list holds the present
    // entries as well, and the result at the same index says whether the blocklet is wanted.
    zr_array_t *results = zr_array_create(sizeof(vd_vnp4_menu_result_t));
    zr_array_t *asked = zr_array_create(sizeof(vd_parsed_blocklet_t));
    for (uint32_t i = 0; i < m.count; ++i) {
        auto *b = static_cast<vd_parsed_blocklet_t *>(zr_array_get(menu->entries, i));
        m.hashes.emplace_back(b->hash.bytes, b->hash.bytes + b->hash.width);
        // In a menu whose first blocklet is 1024, entry 3 is asked about as 1027.
        const bool need = o.needed(m.first + i);
        vd_vnp4_menu_result_t result{need ? VNP4_RESULT_NEEDED : VNP4_RESULT_PRESENT, 0};
        zr_array_append(results, &result);
        zr_array_append(asked, b);
    }
    // Applies until a first reply has been recorded. Only the first needed entry is changed, and
    // only in the asked list: the hash kept in the record was copied before and stays as the
    // client sent it.
    if (o.ask_missing && r->replies.empty())
        for (uint32_t i = 0; i < m.count; ++i)
            if (o.needed(m.first + i)) {
                static_cast<vd_parsed_blocklet_t *>(zr_array_get(asked, i))->hash.bytes[0] ^= 0xFF;
                break;
            }
    // Recorded before the stall and the pause, so a test sees the menu even when it never gets an
    // answer.
    r->menus.push_back(m);
    if (o.stall) {
        zr_array_destroy(results);
        zr_array_destroy(asked);
        vd_vnp4_menu_request_destroy(menu);
        return;
    }
    if (o.pause.count() > 0)
        std::this_thread::sleep_for(o.pause);
    vd_vnp4_blocklet_request_t request;
    vd_vnp4_blocklet_request_clear(&request);
    vd_vnp4_blocklet_request_initialise(&request, o.flag_b, o.flag_a,
                                        (m.flags & VNP4_MENU_FLAG_COMPRESSED) != 0,
                                        vd_blob_tag_create(std::string(16, 0).data(), 16), asked);
    // The write sets the number of blocklets it asked for, and the loop below reads that many
    // replies. If the write fails, the loop does not start.
    uint32_t count = 0;
    zr_errstack_t *e = vd_vnp4_blocklet_request_write(
        &request, VNP4_PROTOCOL_VERSION, t, VNP4_CHANNEL_BLOCKLET, 0, results, nullptr, &count);
    vd_vnp4_blocklet_request_finalise(&request);
    // One buffer serves all replies of the menu, so the bytes of each have to be copied into the
    // record before the next read.
    std::vector<uint8_t> buffer(1 << 20);
    for (uint32_t i = 0; e == nullptr && i < count; ++i) {
        vd_parsed_blocklet_t got{};
        vd_vnp4_blocklet_reply_t reply;
        vd_vnp4_blocklet_reply_initialise(&reply, false, false, &got, nullptr);
        e = vd_vnp4_blocklet_reply_read(&reply, buffer.data(), uint32_t(buffer.size()), t,
                                        VNP4_CHANNEL_BLOCKLET, nullptr, nullptr);
        if (e != nullptr)
            break;
        seen_reply s{reply.flags,
                     got.flags,
                     got.blocklet_length,
                     got.compressed_length,
                     {},
                     std::vector<uint8_t>(got.hash.bytes, got.hash.bytes + got.hash.width),
                     ""};
        const uint32_t n = vd_vnp4_blocklet_wire_data_length(&got);
        if (o.record_data && reply.error == nullptr && got.data != nullptr)
            s.data.assign(got.data, got.data + n);
        if (reply.error != nullptr)
            s.error = std::to_string(zr_errstack_get_code(reply.error)) + " " +
                      zr_errstack_get_line(reply.error, 0);
        r->replies.push_back(s);
        // Noted before the reply is finalised, because the error it looks at belongs to the reply.
        const bool stop = reply.error != nullptr;
        vd_vnp4_blocklet_reply_finalise(&reply);
        if (stop)
            break; // the client sends nothing more for this request
    }
    if (e != nullptr)
        zr_errstack_destroy(e);
    // Either flag marks the end of a BLOB, and only such a menu is answered with a tag and
    // statistics.
    const bool last = (m.flags & (VNP4_MENU_FLAG_TAG | VNP4_MENU_FLAG_FINISH)) != 0;
    zr_errstack_t *failure = nullptr;
    // The menu has already been added to the record, so the size is its number counted from 1,
    // over the whole connection.
    if (o.fail_code != 0 && r->menus.size() == o.fail_menu)
        failure = zr_errstack_create(o.fail_code, "The server could not store the menu.");
    vd_blob_tag_t *tag = nullptr;
    // A last menu that fails is not counted in finals and gets no tag.
    if (last && failure == nullptr) {
        *finals += 1;
        // Echo keeps the client's own tag. A wrong width makes it one byte longer, 17 for a tag of
        // 16. In the changes mode the first finished BLOB is still echoed, and the later ones get
        // other bytes.
        std::vector<uint8_t> bytes = m.tag;
        if (o.tag == tag_mode::sequence)
            bytes.assign(16, 0xA5);
        else if (o.tag == tag_mode::wrong_width)
            bytes.assign(m.tag.size() + 1, 0x11);
        else if (o.tag == tag_mode::changes && *finals > 1)
            bytes.assign(m.tag.size(), 0x22);
        if (o.tag != tag_mode::none && !bytes.empty())
            tag = vd_blob_tag_create(bytes.data(), uint32_t(bytes.size()));
    }
    // The statistics of the BLOB come with its last reply.
    vd_operation_statistics_t statistics;
    vd_operation_statistics_initialise(&statistics);
    // Three different figures, so a test can tell them apart: an offset of 4096 gives 4096, 2048
    // and 1024. For the other menus they stay as initialised.
    if (last)
        vd_operation_statistics_set(&statistics, m.offset, m.offset / 2, m.offset / 4);
    // The results list that went with the blocklet request goes out again in the reply, so it has
    // to live until here. The tag flag is set only when there is a tag to send.
    vd_vnp4_menu_reply_t *reply = vd_vnp4_menu_reply_create_initialised(
        last && tag != nullptr, failure, m.first, m.count, results, tag, &statistics);
    e = vd_vnp4_menu_reply_write(reply, t, VNP4_CHANNEL_MENU, nullptr);
    if (e != nullptr)
        zr_errstack_destroy(e);
    vd_vnp4_menu_reply_destroy(reply);
    vd_vnp4_menu_request_destroy(menu);
}

// The server: set-up, then menus and cancels until the connection goes.
inline void serve(transact_t *t, const peer_options &o, peer_record *r) {
    // The values are read in the order the client sends them: three of 32 bits and then the
    // version of 16. The first failed read ends the server.
    if (transact_read_u32(t, VNP4_CHANNEL_CONFIGURATION, &r->config_code) != nullptr ||
        transact_read_u32(t, VNP4_CHANNEL_CONFIGURATION, &r->config_length) != nullptr ||
        transact_read_u32(t, VNP4_CHANNEL_CONFIGURATION, &r->client_flags) != nullptr ||
        transact_read_u16(t, VNP4_CHANNEL_CONFIGURATION, &r->client_version) != nullptr)
        return;
    std::vector<uint8_t> name;
    if (!korvane_test::read_channel(t, VNP4_CHANNEL_NAME, &name))
        return;
    r->name.assign(name.begin(), name.end());
    peer_script s;
    s.bytes(VNP4_CHANNEL_NAME, o.version).end(VNP4_CHANNEL_NAME);
    // The body is three 32-bit values, hence the length of 12; adding a value means changing the
    // length with it.
    if (o.send_configuration)
        s.command(VNP4_CHANNEL_CONFIGURATION, VNP4_SERVER_CONFIGURATION, 12)
            .u32(VNP4_CHANNEL_CONFIGURATION, 6)
            .u32(VNP4_CHANNEL_CONFIGURATION, o.menu_count)
            .u32(VNP4_CHANNEL_CONFIGURATION, o.header_version)
            .flush(VNP4_CHANNEL_CONFIGURATION);
    else
        s.end(VNP4_CHANNEL_CONFIGURATION); // a server that sends none
    if (zr_errstack_t *e = s.play(t)) {
        zr_errstack_destroy(e);
        return;
    }
    // Kept outside serve_menu so that it counts finished BLOBs across all stores on the
    // connection, which the changes mode depends on.
    uint32_t finals = 0;
    while (true) {
        uint32_t code = 0, length = 0;
        // A failed read is the usual way out of the loop: it is how the server learns that the
        // client has gone.
        if (zr_errstack_t *e = vd_vnp4_read_command(t, VNP4_CHANNEL_MENU, &code, &length)) {
            zr_errstack_destroy(e);
            return;
        }
        if (code == VNP4_CANCEL) {
            zr_errstack_t *why = nullptr;
            if (zr_errstack_t *e = vd_vnp4_read_cancel_body(t, VNP4_CHANNEL_MENU, length, &why)) {
                zr_errstack_destroy(e);
                return;
            }
            // The line is copied into the record before the error is destroyed. A cancel without
            // an error still adds an empty line, so the number of cancels is right.
            r->cancels.push_back(why == nullptr ? "" : zr_errstack_get_line(why, 0));
            if (why != nullptr)
                zr_errstack_destroy(why);
            // The client is sent an answer to its cancel, and the loop then goes on, so the same
            // connection can carry another store.
            if (zr_errstack_t *e = vd_vnp4_write_cancel_reply(t, VNP4_CHANNEL_MENU)) {
                zr_errstack_destroy(e);
                return;
            }
            continue;
        }
        serve_menu(t, o, r, code, length, &finals);
    }
}

} // namespace vnp4_scripted
