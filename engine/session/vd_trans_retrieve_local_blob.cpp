// "RetrieveLocalBLOB", both halves: the client sends the tag, the file and what to retrieve and
// reads the status; the server writes the file through its own local session, if the name lies
// beneath its FileWriteRoot.
#include "engine/session/vd_trans_retrieve_local_blob.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_int.h"
#include "engine/session/vd_trans_store_local_blob.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_log.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Request channels.
constexpr uint16_t TAG = 1, NAME = 2, KIND = 3, OFFSET = 4, LENGTH = 5, INTEGRITY = 6, DIRECT = 7,
                   BLOCK = 8, FILE_OFFSET = 9, HINT = 10, TRUNCATE = 11;
// Reply channels.
constexpr uint16_t CODE = 0, TEXT = 1;

// The server compares the text exactly, so "yes" or "1" on the integrity channel would make the
// request malformed, while on the hint and truncate channels it would count as No.
const char *yes_no(uint32_t flag) {
    return flag != 0 ? "Yes" : "No";
}

// Sends eight big-endian bytes, the form u64_channel reads back: the value 258 travels as six zero
// bytes, then 01 02. Zero is sent in full too, not as an empty channel.
void put_u64(transact_t *t, uint16_t channel, uint64_t value) {
    uint8_t b[8];
    vd_put_be64(b, value);
    transact_write(t, channel, b, 8);
}

// A u64 channel: exactly 8 bytes, or (when empty_allowed) nothing for 0.
bool u64_channel(transact_t *t, uint16_t channel, bool empty_allowed, uint64_t *value) {
    std::string bytes;
    if (!vd_trans_local_channel(t, channel, 8, &bytes))
        return false;
    // With empty_allowed an empty channel counts as 0; without it the size test below refuses it.
    // A text of 4 bytes is refused either way, and *value is then left as the caller set it.
    if (bytes.empty() && empty_allowed) {
        *value = 0;
        return true;
    }
    if (bytes.size() != 8)
        return false;
    *value = vd_get_be64(reinterpret_cast<const uint8_t *>(bytes.data()));
    return true;
}

// Whatever is not exactly "Yes", a failed read included, counts as No, so a channel read this way
// cannot make the request malformed.
bool is_yes(transact_t *t, uint16_t channel) {
    std::string text;
    return vd_trans_local_channel(t, channel, 255, &text) && text == "Yes";
}

} // namespace

zr_errstack_t *vd_trans_retrieve_local_blob(transact_t *t, const vd_retrieve_file_request_t *r,
                                            const uint8_t *tag, uint32_t tag_length,
                                            bool random_access, uint64_t offset, uint64_t length,
                                            bool integrity) {
    // TRUNCATE is the highest channel used, 11, and channels count from 0, so the connection needs
    // at least 12. With 11 the call fails here, before anything has been written.
    if (transact_get_channel_count(t) <= TRUNCATE)
        return zr_errstack_create(8,
                                  "The connection has %u channels, too few for "
                                  "\"RetrieveLocalBLOB\".",
                                  transact_get_channel_count(t));
    return vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        vd_trans_send(t, 0, "RetrieveLocalBLOB");
        transact_write(t, NAME, r->file_name, uint32_t(std::strlen(r->file_name)));
        transact_write(t, TAG, tag, tag_length);
        vd_trans_send(t, KIND, random_access ? "RandomAccess" : "File");
        // The range channels are written for a random access only; the server reads them only
        // after it has seen "RandomAccess", so a whole-file request leaves them empty.
        if (random_access) {
            put_u64(t, OFFSET, offset);
            put_u64(t, LENGTH, length);
        }
        vd_trans_send(t, INTEGRITY, yes_no(integrity ? 1 : 0));
        vd_trans_send(t, DIRECT, yes_no(r->direct_io));
        vd_trans_send(t, BLOCK, std::to_string(r->block_size).c_str());
        put_u64(t, FILE_OFFSET, r->file_offset);
        vd_trans_send(t, HINT, yes_no(r->file_hint));
        vd_trans_send(t, TRUNCATE, yes_no(r->truncate));
        // Our EOT has to go out before we wait for the server's: the server waits for it before it
        // reads a channel, and in the other order both sides would wait for each other. The status
        // is read once the server's EOT has arrived.
        transact_send_eot(t);
        transact_wait_eot(t);
        own = vd_trans_receive_status(t, CODE, TEXT);
        transact_complete(t);
    });
}

// Reads and checks the channels one by one and stops at the first malformed one with its own line.
// Once the request is well formed, a failure of the session type, the path or the retrieval goes
// to the client as the status instead, and the result is 0.
int vd_trans_retrieve_local_blob_server(transact_t *t, zr_log_t *log, vd_session_handle_t *session,
                                        const char *file_write_root) {
    return vd_trans_server_frame(log, [&](zr_errstack_t *&prepared) -> int {
        VD_LOG(log, ZR_LOG_DEBUG, "%s.", "RetrieveLocalBLOB");
        transact_wait_eot(t);
        std::string name, tag, text;
        if (!vd_trans_local_channel(t, NAME, VD_TRANS_LOCAL_FILE_NAME_MAX, &name))
            return vd_trans_local_malformed(t, log, "Error retrieving file name.");
        // The session decides the tag width, not the client. The size must match exactly, because
        // the retrieve calls below are given width as the length of these bytes.
        const uint32_t width = vd_session_handle_get_blob_tag_size(session);
        if (!vd_trans_local_channel(t, TAG, width, &tag) || tag.size() != width)
            return vd_trans_local_malformed(t, log, "Error retrieving BLOB tag.");
        bool ranged = false;
        uint64_t offset = 0, length = 0;
        // The result of the read is not tested here; the comparisons decide, and a text that is
        // neither "RandomAccess" nor "File" ends the request as malformed.
        vd_trans_local_channel(t, KIND, 255, &text);
        if (text == "RandomAccess") {
            ranged = true;
            if (!u64_channel(t, OFFSET, false, &offset) || !u64_channel(t, LENGTH, false, &length))
                return vd_trans_local_malformed(t, log, "Error retrieving random access details.");
        } else if (text != "File") {
            return vd_trans_local_malformed(t, log, "Error retrieving file request type.");
        }
        if (!vd_trans_local_channel(t, INTEGRITY, 255, &text) || (text != "Yes" && text != "No"))
            return vd_trans_local_malformed(t, log, "Error retrieving integrity check setting.");
        const bool integrity = text == "Yes";
        // The file name starts as null and is filled in only after the path has been checked
        // against the write root.
        vd_retrieve_file_request_t request{nullptr, 0, 512, 1, 0, 0};
        if (const char *line =
                vd_trans_local_transfer(t, DIRECT, BLOCK, &request.direct_io, &request.block_size))
            return vd_trans_local_malformed(t, log, line);
        // The file offset may be left empty and is then 0, unlike the offset and length of a
        // range, which must be 8 bytes each.
        if (!u64_channel(t, FILE_OFFSET, true, &request.file_offset))
            return vd_trans_local_malformed(t, log, "Error retrieving file offset details.");
        request.file_hint = is_yes(t, HINT) ? 1 : 0;
        request.truncate = is_yes(t, TRUNCATE) ? 1 : 0;

        std::string path;
        std::string root;
        if (vd_session_handle_get_type(session) != VD_SESSION_HANDLE_TYPE_LOCAL)
            prepared = zr_errstack_create(8, "Invalid handle type.");
        else
            prepared = vd_trans_local_file_path(file_write_root, name, &path, &root);
        // The request only points into path and root, so both strings must stay alive and
        // unchanged until the retrieve call has returned.
        if (prepared == nullptr) {
            request.file_name = path.c_str();
            request.file_root = root.c_str();
            vd_statistics_t *statistics =
                vd_vollerand_get_statistics(vd_session_handle_get_vollerand(session));
            const auto *bytes = reinterpret_cast<const uint8_t *>(tag.data());
            zr_observe_t *observe = transact_get_observe(t);
            // Only the whole-BLOB call takes the integrity flag; the range call takes offset and
            // length in its place.
            prepared =
                ranged ? vd_handle_retrieve_range_to_file(session, log, statistics, bytes, width,
                                                          &request, offset, length, observe)
                       : vd_handle_retrieve_to_file(session, log, statistics, bytes, width,
                                                    &request, integrity, observe);
        }
        // The error moves to a local and prepared is cleared before the status goes out, so that
        // the frame's reference no longer names an error that has been handed on.
        zr_errstack_t *error = prepared;
        prepared = nullptr;
        vd_trans_local_status(t, log, error);
        transact_send_eot(t);
        transact_complete(t);
        return 0;
    });
}
