// The StreamBLOB server: the opening, then one command at a time on the session's handle-level
// retrieve or store stream until the client finishes or cancels. The status and the server's
// end go out only when the stream ends; a client that stops sending mid-command is gone.
#include "engine/session/vd_trans_stream.h"

#include "engine/session/vd_server_access.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_int.h"
#include "engine/session/vd_trans_stream_int.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_log.h"
#include "engine/streams/vd_handle_stream.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_md5.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

using vd_stream_detail::take_value;

namespace {

// State of one stream, passed to each step. The first seven members are filled by position in
// vd_trans_stream_serve, so their order must not change alone. The opening creates either retrieve
// or store, not both.
struct server_t {
    transact_t *t;
    zr_log_t *log;
    vd_session_handle_t *session;
    vd_server_access_t *access;
    bool loopback;
    uint32_t compression;
    uint32_t tag_length;
    uint32_t mode = VD_TRANS_STREAM_OPEN;
    // 0 for ReadOnly, otherwise 1. After the opening it also tells which stream exists: retrieve
    // for 0, store for 1.
    uint32_t write_access = 1;
    vd_handle_retrieve_stream_t *retrieve = nullptr;
    vd_handle_store_stream_t *store = nullptr;
    vd_store_format_t format{1, 0};
    vd_store_options_t options{0, 0, 0, 0, 1, 1, 1};
    uint32_t buffering = 1;
    bool modification_check = false;
    // Set by end. It stops the command loop even when the step's result is 0.
    bool finished = false;
    // The segment the stream holds mapped, and every segment this connection had mapped.
    std::string segment_name;
    // Null exactly when no segment is held. It changes together with segment_name, which is the
    // name used to release it.
    zr_shared_memory_t *segment = nullptr;
    // Names stay here after a release, because unmap_command decides by this set whether it may
    // act on a segment.
    std::set<std::string> mapped;
    std::vector<uint8_t> transfer;
};

// A failure that ends the stream without a status: the transaction layer's raise.
[[noreturn]] void raise_transaction() {
    _exrai(transact_error_text);
}

// Clears the caller's pointer, so a second call on the same variable does nothing.
void log_and_drop(server_t &s, zr_errstack_t *&e) {
    if (e == nullptr)
        return;
    vd_trans_log_error(s.log, e);
    zr_errstack_destroy(e);
    e = nullptr;
}

// Sized on first use and then kept for the life of the stream; streams that use shared memory
// alone never allocate it.
uint8_t *transfer_buffer(server_t &s) {
    if (s.transfer.empty())
        s.transfer.resize(VD_TRANS_STREAM_TRANSFER);
    return s.transfer.data();
}

// The status (the held error or success), then the ends of both sides. more, when given, writes
// what follows the status before the server's end.
int end(server_t &s, zr_errstack_t *error, const std::function<void()> &more = nullptr) {
    // Set before anything is sent, so that a failure while ending still ends the command loop.
    s.finished = true;
    int result = 0;
    try {
        zr_except_scope scope;
        // The error stays with the caller: the status is made from it, and step logs and destroys
        // it once the body has returned.
        zr_errstack_t *e = vd_trans_send_status(s.t, error, 0, 1);
        log_and_drop(s, e);
        if (more)
            more();
        transact_send_eot(s.t);
        transact_wait_eot(s.t);
        transact_complete(s.t);
    } catch (const zr_raise_t &raised) {
        // Other exceptions are passed on; a transaction error is logged here and turns the result
        // into 2.
        if (!vd_trans_is_transaction_error(raised))
            zr_except_raise_further(raised);
        zr_errstack_t *e = vd_trans_exception_error(s.t);
        log_and_drop(s, e);
        result = 2;
    }
    return result;
}

// The stream ends with the held error as its status; the step's result is 2.
int refuse(server_t &s, zr_errstack_t *&held) {
    // The result of end is ignored on purpose. Returning end(s, held) directly gives 0 when the
    // ending went through, while a refusal reports 2 to the caller of vd_trans_stream_serve in
    // either case.
    end(s, held);
    return 2;
}

// No status is sent, since nobody is left to read it, and the 2 stops the command loop.
int gone(server_t &s) {
    VD_LOG(s.log, ZR_LOG_SEVERE, "The transaction was aborted by the client.");
    transact_send_eot(s.t);
    return 2;
}

// One step in its exception context; an error it still holds at its end is logged.
template <typename Body> int step(server_t &s, Body body) {
    // Declared outside the try block, so an error the body had stored before an exception is still
    // there to be logged.
    zr_errstack_t *held = nullptr;
    int result = 2;
    try {
        zr_except_scope scope;
        result = body(held);
    } catch (const zr_raise_t &raised) {
        if (!vd_trans_is_transaction_error(raised))
            zr_except_raise_further(raised);
        // An error already held wins over the general transaction error. That is how the segment
        // overflow messages, set just before raise_transaction, reach the log.
        if (held == nullptr)
            held = vd_trans_exception_error(s.t);
        result = 2;
    }
    log_and_drop(s, held);
    return result;
}

void put_u64(transact_t *t, uint16_t channel, uint64_t value) {
    vd_stream_detail::put_value(t, channel, value, 8);
}

// What the channel holds now, at most limit bytes (the rest is dropped).
std::string available_text(transact_t *t, uint16_t channel, uint32_t limit) {
    // Does not wait. Callers that need a fixed number of bytes wait for them first; for an
    // optional setting, nothing on the channel gives an empty text, which then compares unequal to
    // "Yes".
    uint32_t n = transact_available(t, channel);
    std::string text(std::min(n, limit), '\0');
    if (!text.empty())
        transact_read(t, channel, text.data(), uint32_t(text.size()));
    if (n > text.size())
        transact_skip(t, channel, n - uint32_t(text.size()));
    return text;
}

// A segment key as a rope (length word and bytes); false when the client is gone. A key longer
// than any segment name this engine makes is refused.
bool take_key(server_t &s, std::string *key, zr_errstack_t **refusal) {
    // Three outcomes: false when the client is gone, true with *refusal set, or true with the key
    // filled in. Callers have to test both.
    uint64_t n = 0;
    if (!take_value(s.t, 8, 4, &n))
        return false;
    // The bytes of a refused key stay unread on channel 8. That does no harm because each caller
    // ends the stream on a refusal.
    if (n > VD_TRANS_STREAM_KEY_MAX) {
        *refusal =
            zr_errstack_create(8, "A shared memory key of %" PRIu64 " bytes is too long.", n);
        return true;
    }
    key->assign(size_t(n), '\0');
    if (n != 0) {
        if (transact_wait_bytes(s.t, 8, uint32_t(n)) == 0)
            return false;
        transact_read(s.t, 8, key->data(), uint32_t(n));
    }
    return true;
}

// Shared memory is served only to a client on this computer, and only for this engine's own
// segments that no other user can open.
zr_errstack_t *segment_allowed(const server_t &s, const std::string &key, uint64_t kind) {
    if (s.access == nullptr || !s.loopback)
        return zr_errstack_create(8, "Shared memory is served only to a client on this computer.");
    if (kind < 1 || kind > 3)
        return zr_errstack_create(0xFFFFFFFF, "Unknown Shared Memory segment type received.");
    // Kinds 1 to 3 are known, but a single one of them is served here.
    if (kind != ZR_SHARED_MEMORY_WINDOWS)
        return zr_errstack_create(
            8, "Shared memory segments of type %" PRIu64 " are not supported on this platform.",
            kind);
    // One leading slash is optional and is removed before the prefix is compared. Any further
    // slash is refused, so a key cannot point into a directory; a key shorter than the prefix
    // fails the comparison too.
    const std::string bare = !key.empty() && key[0] == '/' ? key.substr(1) : key;
    const size_t prefix = std::strlen(VD_TRANS_STREAM_SEGMENT_PREFIX);
    if (bare.compare(0, prefix, VD_TRANS_STREAM_SEGMENT_PREFIX) != 0 ||
        bare.find('/') != std::string::npos)
        return zr_errstack_create(8,
                                  "The shared memory segment \"%s\" is not one of this "
                                  "engine's segments.",
                                  key.c_str());
    return nullptr;
}

// Makes key the one segment this stream holds. Repeated commands on the same key reuse the
// mapping, and a different key releases the old one first.
zr_errstack_t *map_segment(server_t &s, const std::string &key) {
    if (s.segment != nullptr && s.segment_name != key) {
        vd_server_access_release_segment(s.access, s.segment_name.c_str());
        s.segment = nullptr;
        s.segment_name.clear();
    }
    if (s.segment != nullptr)
        return nullptr;
    zr_shared_memory_t *segment = nullptr;
    if (zr_errstack_t *e = vd_server_access_map_segment(s.access, key.c_str(), 0, &segment))
        return e;
    // Recorded as soon as the mapping succeeded, before the owner test, since the set lists what
    // was mapped and not what is held.
    s.mapped.insert(key);
    struct stat st {};
    // The test is made on the handle of the mapped segment, not on its name, so it applies to the
    // very object in use. The owner must be the effective user and no group or other bit may be
    // set: mode 0600 passes, 0640 leaves 040 and is refused.
    if (fstat(segment->handle, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        // s.segment is still null here, so the release has to happen now; destroy would not do it.
        vd_server_access_release_segment(s.access, key.c_str());
        return zr_errstack_create(8,
                                  "The shared memory segment \"%s\" can be opened by other "
                                  "users.",
                                  key.c_str());
    }
    s.segment = segment;
    s.segment_name = key;
    return nullptr;
}

// ---- the opening ----

int open_opening(server_t &s, zr_errstack_t *&held) {
    // available_text takes only what is there, and the tag has to be complete because its length
    // is passed on as tag_length.
    if (transact_wait_bytes(s.t, 5, s.tag_length) == 0)
        return gone(s);
    std::string tag = available_text(s.t, 5, s.tag_length);
    held = vd_handle_retrieve_stream_create(
        s.session, s.log, reinterpret_cast<const uint8_t *>(tag.data()), s.tag_length,
        s.buffering != 0, false, transact_get_observe(s.t), &s.retrieve);
    // The failure goes to the client as the stream's status, in place of the blob's length.
    if (held != nullptr)
        return end(s, held);
    put_u64(s.t, 2, vd_handle_retrieve_stream_get_length(s.retrieve));
    return 0;
}

int create_opening(server_t &s, zr_errstack_t *&held) {
    ZR_ASSERT(s.mode == VD_TRANS_STREAM_CREATE, "Unexpected mode.");
    std::string text;
    // A read error is dropped here; what counts is whether the text is one of the two known
    // settings.
    if (zr_errstack_t *e = vd_trans_read_string(s.t, 3, VD_TRANS_TEXT_MAX, &text))
        zr_errstack_destroy(e);
    if (text == "CheckData" || text == "DontCheckData") {
        s.options.check_data = text == "CheckData" ? 1 : 0;
    } else {
        held = zr_errstack_create(10021, "The server received an unknown check data setting.");
        return refuse(s, held);
    }
    uint64_t shift = 0;
    if (!take_value(s.t, 4, 2, &shift)) {
        held = zr_errstack_create(10021, "The transaction was aborted by the client.");
        return refuse(s, held);
    }
    s.format.shift = uint16_t(shift);
    // Just the exact text "Yes" turns these options on; anything else, or nothing sent, counts as
    // 0.
    s.options.skip_compression = available_text(s.t, 10, 255) == "Yes" ? 1 : 0;
    s.options.skip_deduplication = available_text(s.t, 11, 255) == "Yes" ? 1 : 0;
    // Channel 16 exists from a count of 17 on, so the count is tested before the channel is
    // touched.
    s.options.skip_compaction =
        transact_get_channel_count(s.t) > 16 && available_text(s.t, 16, 255) == "Yes" ? 1 : 0;
    const std::string type = available_text(s.t, 9, 256);
    // The type is optional: nothing sent keeps the default, 4 bytes are read big-endian, and any
    // other size is refused. The bytes 0, 0, 0, 1 give type 1 and set the flag as well.
    if (type.size() == 4) {
        const uint32_t v = vd_get_be32(reinterpret_cast<const uint8_t *>(type.data()));
        s.format.filter_data_type = uint8_t(v);
        s.options.filter_data_type_is_1 = v == 1 ? 1 : 0;
    } else if (!type.empty()) {
        held = zr_errstack_create(10021, "The server received an incorrect filter data type.");
        return refuse(s, held);
    }
    held = vd_handle_store_stream_create(s.session, s.log, &s.format, &s.options, false, false,
                                         false, transact_get_observe(s.t), &s.store);
    return held != nullptr ? end(s, held) : 0;
}

int opening(server_t &s, zr_errstack_t *&held) {
    transact_t *t = s.t;
    // These channels are set up for sending on every write; the commands put their counts on
    // channel 2 without a flush call of their own.
    for (uint16_t c : {2, 4, 7})
        transact_set_buffering(t, c, TRANSACT_EVERY_WRITE, 0);
    // Channel 3 carries data to the client and channel 8 data from it. Both are switched before
    // the first byte of data, as each side must agree on where compression starts.
    if (s.compression != 0) {
        transact_send_compress(t, 3, s.compression);
        transact_receive_decompress(t, 8);
    }
    std::string mode, access;
    if (zr_errstack_t *e = vd_trans_read_string(t, 1, VD_TRANS_TEXT_MAX, &mode))
        zr_errstack_destroy(e);
    if (mode == "OpenBLOB" || mode == "CreateBLOB") {
        s.mode = mode == "OpenBLOB" ? VD_TRANS_STREAM_OPEN : VD_TRANS_STREAM_CREATE;
    } else {
        held = zr_errstack_create(7, "The server received an unknown mode. Try upgrading the "
                                     "server.");
        return refuse(s, held);
    }
    if (zr_errstack_t *e = vd_trans_read_string(t, 2, VD_TRANS_TEXT_MAX, &access))
        zr_errstack_destroy(e);
    if (access == "ReadOnly" || access == "ReadWrite" || access == "WriteOnly") {
        s.write_access = access == "ReadOnly" ? 0 : 1;
    } else {
        held = zr_errstack_create(7, "The server received an unknown access type. Try "
                                     "upgrading the server.");
        return refuse(s, held);
    }
    // True for OpenBLOB with write access and for CreateBLOB with ReadOnly. What passes is
    // OpenBLOB with ReadOnly, and CreateBLOB with ReadWrite or WriteOnly.
    if ((s.mode == VD_TRANS_STREAM_OPEN) == (s.write_access != 0)) {
        held = zr_errstack_create(7, "The server received an unsupported mode/access "
                                     "combination.\nTry upgrading the server.");
        return refuse(s, held);
    }
    const std::string buffering = available_text(t, 13, 255);
    // Any other text, or none, leaves the default of 1. The setting is used when a blob is opened
    // for reading.
    if (buffering == "Yes" || buffering == "No")
        s.buffering = buffering == "Yes" ? 1 : 0;
    return s.mode == VD_TRANS_STREAM_CREATE ? create_opening(s, held) : open_opening(s, held);
}

// ---- the commands ----

int read_command(server_t &s, uint8_t command, zr_errstack_t *&held) {
    // A stream with write access has no retrieve object, so this test must come before any use of
    // it.
    if (s.write_access != 0) {
        held = zr_errstack_create(10021, "Attempt to read with write-only access.");
        return refuse(s, held);
    }
    uint64_t n = 0;
    if (!take_value(s.t, 7, 8, &n))
        return gone(s);
    // Command 1 sends the data in pieces on channel 3 and the total on channel 2 afterwards,
    // because the total is not known until the blob ends or n is reached.
    if (command == 1) {
        uint64_t sent = 0;
        while (sent < n && !vd_handle_retrieve_stream_at_end(s.retrieve)) {
            uint32_t c = 0;
            const uint32_t want = uint32_t(std::min<uint64_t>(n - sent, VD_TRANS_STREAM_TRANSFER));
            // A read that returns 0 bytes ends the loop; without that test it could go round
            // without progress.
            held = vd_handle_retrieve_stream_read(s.retrieve, s.log, transfer_buffer(s), want, &c);
            if (held != nullptr || c == 0)
                break;
            transact_write(s.t, 3, s.transfer.data(), c);
            sent += c;
        }
        // Some data may already be on channel 3. The client gets the status instead of a count and
        // so does not take those bytes as a result.
        if (held != nullptr)
            return end(s, held);
        transact_flush(s.t, 3);
        put_u64(s.t, 2, sent);
        return 0;
    }
    uint64_t offset = 0, kind = 1;
    take_value(s.t, 12, 8, &offset);
    // The kind is optional; a client without channel 19 does not send it, and 1 is assumed.
    if (transact_available(s.t, 19) >= 4)
        take_value(s.t, 19, 4, &kind);
    std::string key;
    if (!take_key(s, &key, &held))
        return gone(s);
    // The length is passed to the retrieve stream as 32 bits, so a larger one is refused before it
    // could be cut.
    if (held == nullptr && n > UINT32_MAX)
        held = zr_errstack_create(8, "A shared memory read of %" PRIu64 " bytes is too long.", n);
    uint64_t done = 0;
    // At the end of the blob the segment is neither checked nor mapped, and the answer is simply
    // 0.
    if (held == nullptr && !vd_handle_retrieve_stream_at_end(s.retrieve)) {
        held = segment_allowed(s, key, kind);
        if (held == nullptr)
            held = map_segment(s, key);
        if (held == nullptr) {
            const uint64_t size = zr_shared_memory_size(s.segment);
            // Written as a subtraction so that offset + n cannot wrap. For a segment of 4096
            // bytes, offset 4000 and length 200, 200 is more than the 96 left and the command
            // fails.
            if (offset > size || n > size - offset) {
                held = zr_errstack_create(0xFFFFFFFF,
                                          "Shared memory segment overflow. Offset %" PRIu64
                                          " length %" PRIu64 " segment size %" PRIu64 ".",
                                          offset, n, size);
                // The held message goes to the log by way of step; the client gets no status.
                raise_transaction();
            }
            auto *at = static_cast<uint8_t *>(zr_shared_memory_address(s.segment)) + offset;
            while (done < n && held == nullptr && !vd_handle_retrieve_stream_at_end(s.retrieve)) {
                uint32_t c = 0;
                // The retrieve stream writes straight into the segment, without the transfer
                // buffer in between.
                held = vd_handle_retrieve_stream_read(s.retrieve, s.log, at + done,
                                                      uint32_t(n - done), &c);
                if (c == 0)
                    break;
                done += c;
            }
        }
    }
    if (held != nullptr)
        return end(s, held);
    put_u64(s.t, 2, done);
    return 0;
}

// The flush runs even after a failed write, and the write's error comes first. Flushing each time
// brings out a failure at the piece that caused it.
zr_errstack_t *write_store(server_t &s, const uint8_t *data, uint32_t n) {
    zr_errstack_t *e = vd_handle_store_stream_write_data(s.store, s.log, data, n, 0);
    return zr_errstack_keep_first(e, vd_handle_store_stream_flush(s.store, s.log));
}

int write_command(server_t &s, uint8_t command, zr_errstack_t *&held) {
    if (s.write_access == 0) {
        held = zr_errstack_create(10021, "Attempt to write with read-only access.");
        return refuse(s, held);
    }
    uint64_t length = 0;
    if (!take_value(s.t, 7, 8, &length))
        return gone(s);
    // Command 2 takes the data from channel 8 in pieces of at most VD_TRANS_STREAM_TRANSFER bytes
    // and stores each before reading the next. Success is not answered; an error becomes the
    // stream's status.
    if (command == 2) {
        uint64_t taken = 0;
        bool waited = true;
        while (!transact_eot_received(s.t) && held == nullptr && taken < length) {
            const uint32_t c =
                uint32_t(std::min<uint64_t>(length - taken, VD_TRANS_STREAM_TRANSFER));
            // The client ended before the whole piece arrived. The partial piece is not stored,
            // and the step returns 0, leaving the rest to the next command's wait on channel 6.
            if (transact_wait_bytes(s.t, 8, c) == 0) {
                waited = false;
                transact_wait_eot(s.t);
                break;
            }
            transact_read(s.t, 8, transfer_buffer(s), c);
            held = write_store(s, s.transfer.data(), c);
            taken += c;
        }
        return held != nullptr && waited ? end(s, held) : 0;
    }
    uint64_t offset = 0, kind = 1;
    if (!take_value(s.t, 12, 8, &offset))
        return gone(s);
    // Nothing is held yet, so step logs the general transaction error.
    if (offset > UINT32_MAX)
        raise_transaction();
    if (transact_get_channel_count(s.t) > 19 && transact_available(s.t, 19) >= 4)
        take_value(s.t, 19, 4, &kind);
    std::string key;
    if (!take_key(s, &key, &held))
        return gone(s);
    if (held == nullptr && length > UINT32_MAX)
        held = zr_errstack_create(8, "A shared memory write of %" PRIu64 " bytes is too long.",
                                  length);
    if (held == nullptr)
        held = segment_allowed(s, key, kind);
    if (held == nullptr)
        held = map_segment(s, key);
    if (held == nullptr) {
        const uint64_t size = zr_shared_memory_size(s.segment);
        // The same wrap-free test as for the shared read: the offset first, then the length
        // against what is left behind it.
        if (offset > size || length > size - offset) {
            held = zr_errstack_create(0xFFFFFFFF,
                                      "Shared memory segment overflow. Offset %" PRIu64
                                      " length %" PRIu64 " segment size %" PRIu64 ".",
                                      offset, length, size);
            raise_transaction();
        }
        const auto *at = static_cast<const uint8_t *>(zr_shared_memory_address(s.segment)) + offset;
        // The client can still write to the segment while the store reads it. The digest is taken
        // before the store sees the data and verified afterwards, so a change in between is
        // reported instead of being stored unnoticed.
        uint8_t before[16] = {};
        if (s.modification_check)
            sf_md5_buffer(at, uint32_t(length), before);
        held = vd_handle_store_stream_write_data(s.store, s.log, at, uint32_t(length), 0);
        if (held == nullptr && s.modification_check && !sf_md5_verify(at, uint32_t(length), before))
            held = zr_errstack_create(16, "Data in shared memory buffer changed while being "
                                          "stored.");
        held = zr_errstack_keep_first(held, vd_handle_store_stream_flush(s.store, s.log));
    }
    // Sent after a refusal as well, before end sends the status. By now this command no longer
    // reads the segment.
    transact_write(s.t, 3, "Complete", 8);
    transact_flush(s.t, 3);
    return held != nullptr ? end(s, held) : 0;
}

int seek_command(server_t &s, zr_errstack_t *&held) {
    uint64_t position = 0;
    if (!take_value(s.t, 7, 8, &position))
        return gone(s);
    // Exactly one of the two streams exists after the opening, and write_access tells which. A
    // successful seek sends no answer.
    if (s.write_access == 0)
        held = vd_handle_retrieve_stream_seek(s.retrieve, s.log, position);
    else
        held = zr_errstack_keep_first(vd_handle_store_stream_seek(s.store, s.log, position),
                                      vd_handle_store_stream_flush(s.store, s.log));
    return held != nullptr ? end(s, held) : 0;
}

int finish_command(server_t &s, zr_errstack_t *&held) {
    std::vector<uint8_t> tag(s.tag_length);
    vd_operation_statistics_t statistics;
    vd_operation_statistics_initialise(&statistics);
    // A stream opened for reading has nothing to finish and goes straight to its status.
    if (s.mode == VD_TRANS_STREAM_CREATE) {
        held = vd_handle_store_stream_finish(s.store, s.log, tag.data());
        if (held == nullptr) {
            // The tag goes out before the status and the statistics after it, which is why the
            // latter are written by the function given to end.
            transact_write(s.t, 4, tag.data(), s.tag_length);
            zr_errstack_t *e =
                vd_handle_store_stream_get_operation_statistics(s.store, &statistics);
            // Missing statistics do not undo a finished blob: the initial values are sent in their
            // place, since the client expects the record either way.
            if (e != nullptr) {
                zr_errstack_destroy(e);
                vd_operation_statistics_initialise(&statistics);
            }
        }
    }
    const bool counted = held == nullptr && s.mode == VD_TRANS_STREAM_CREATE;
    // end calls the function before it returns, so the captured references to local variables are
    // still valid.
    return end(s, held, [&] {
        if (!counted)
            return;
        if (zr_errstack_t *e = vd_trans_write_operation_statistics(s.t, 7, &statistics)) {
            zr_errstack_destroy(e);
            // Raised inside the try block of end, which logs it and returns 2.
            raise_transaction();
        }
    });
}

int unmap_command(server_t &s, zr_errstack_t *&held) {
    std::string key;
    if (!take_key(s, &key, &held))
        return gone(s);
    if (held == nullptr && (s.access == nullptr || !s.loopback))
        held = zr_errstack_create(8, "Shared memory is served only to a client on this computer.");
    if (held != nullptr)
        return end(s, held);
    // The stream's own hold on the segment is given up before the segment is forgotten.
    if (s.segment != nullptr && s.segment_name == key) {
        vd_server_access_release_segment(s.access, key.c_str());
        s.segment = nullptr;
        s.segment_name.clear();
    }
    // Only a segment this connection mapped: another connection's stays as it is.
    const char *answer = "NotFound";
    if (s.mapped.count(key) != 0) {
        zr_errstack_t *e = vd_server_access_forget_segment(s.access, key.c_str());
        const uint32_t code = e != nullptr ? zr_errstack_get_code(e) : 0;
        // Three outcomes are answers and not failures: 0 is "Complete", 50005 "NotFound" and 10019
        // "BusyBusy". After the last the name stays in the set, so that the client can ask again;
        // any other code ends the stream.
        if (code == 0 || code == 50005 || code == 10019) {
            answer = code == 0 ? "Complete" : code == 50005 ? "NotFound" : "BusyBusy";
            if (code != 10019)
                s.mapped.erase(key);
            if (e != nullptr)
                zr_errstack_destroy(e);
        } else {
            held = e;
            return end(s, held);
        }
    }
    // Each answer has exactly 8 characters and is sent without a terminator; a new one must keep
    // that length.
    transact_write(s.t, 3, answer, 8);
    transact_flush(s.t, 3);
    return 0;
}

int range_command(server_t &s, zr_errstack_t *&held) {
    if (s.write_access == 0) {
        held = zr_errstack_create(10021, "Attempt to write with read-only access.");
        return refuse(s, held);
    }
    // Waits for the complete tag, since available_text would return whatever part had arrived.
    if (transact_wait_bytes(s.t, 15, s.tag_length) == 0)
        return gone(s);
    const std::string tag = available_text(s.t, 15, s.tag_length);
    uint64_t offset = 0, length = 0;
    // The offset comes from channel 18 and the length from channel 17, both as 8 bytes.
    if (!take_value(s.t, 18, 8, &offset) || !take_value(s.t, 17, 8, &length))
        return gone(s);
    const bool accept = available_text(s.t, 14, 255) == "Yes";
    uint64_t taken = 0;
    uint32_t corrupt = 0;
    held = vd_handle_store_stream_write_blob_segment(
        s.store, s.log, reinterpret_cast<const uint8_t *>(tag.data()), s.tag_length, accept, offset,
        length, &taken, &corrupt);
    // The client gets both answers even when the write failed, so they are reset to 0 and "No"
    // before the status follows.
    if (held != nullptr) {
        taken = 0;
        corrupt = 0;
    }
    put_u64(s.t, 5, taken);
    transact_flush(s.t, 5);
    transact_write_text(s.t, 6, corrupt != 0 ? "Yes" : "No");
    transact_flush(s.t, 6);
    return held != nullptr ? end(s, held) : 0;
}

int tag_command(server_t &s, zr_errstack_t *&held) {
    // On a stream opened for reading the command is ignored and nothing is sent.
    if (s.mode != VD_TRANS_STREAM_CREATE)
        return 0;
    std::vector<uint8_t> tag(s.tag_length);
    held = vd_handle_store_stream_tag(s.store, s.log, tag.data());
    if (held != nullptr)
        return end(s, held);
    transact_write(s.t, 4, tag.data(), s.tag_length);
    transact_flush(s.t, 4);
    return 0;
}

int statistics_command(server_t &s, zr_errstack_t *&held) {
    if (s.mode != VD_TRANS_STREAM_CREATE)
        return 0;
    vd_operation_statistics_t statistics;
    vd_operation_statistics_initialise(&statistics);
    // A store that cannot count ends the stream with its refusal, so the client is not left
    // waiting for the values.
    held = vd_handle_store_stream_get_operation_statistics(s.store, &statistics);
    if (held != nullptr)
        return end(s, held);
    // The three values have no labels, so their order is part of the protocol.
    put_u64(s.t, 7, statistics.input_bytes);
    put_u64(s.t, 7, statistics.unique_bytes_before);
    put_u64(s.t, 7, statistics.unique_bytes_after);
    transact_flush(s.t, 7);
    return 0;
}

// Unlike the refusal in read_command, this one travels back in the error stack on channel 8 and
// the stream goes on.
zr_errstack_t *no_retrieve(const server_t &s) {
    return s.retrieve == nullptr ? zr_errstack_create(8, "Asynchronous retrieve requests need a "
                                                         "stream opened for reading.")
                                 : nullptr;
}

// A transaction failure of an asynchronous command is logged and the stream is over.
int transaction_failure(server_t &s, zr_errstack_t *e) {
    log_and_drop(s, e);
    return 2;
}

// Builds the server's own request from a client's record. The number is left unset, because the
// retrieve stream assigns it on issue. *out is set on success only.
zr_errstack_t *make_request(server_t &s, const vd_request_record_t &r, const zr_rope_t *key,
                            vd_retrieve_stream_request_t **out) {
    if (r.kind == VD_STREAM_BUFFER_SHARED)
        if (zr_errstack_t *e = segment_allowed(s, zr_rope_text(key), r.segment_kind))
            return e;
    // buffer_length is the end of the buffer, so the first test keeps the subtraction from
    // wrapping. With end 500 and offset 100, lengths from 1 to 400 pass.
    if (r.buffer_offset >= r.buffer_length || r.length == 0 ||
        r.length > r.buffer_length - r.buffer_offset)
        return zr_errstack_create(8, "Received an invalid asynchronous retrieve request.");
    vd_stream_buffer_t *buffer = nullptr;
    // Made before the request object, so a failure here leaves nothing to release.
    if (zr_errstack_t *e =
            vd_handle_retrieve_stream_create_buffer(s.retrieve, s.access, r.kind, r.buffer_length,
                                                    r.buffer_offset, r.segment_kind, key, &buffer))
        return e;
    vd_stream_buffer_set_offset(buffer, r.buffer_offset);
    vd_retrieve_stream_request_t *request = vd_retrieve_stream_request_create();
    vd_retrieve_stream_request_set_buffer(request, buffer);
    vd_retrieve_stream_request_set_offset(request, r.blob_offset);
    vd_retrieve_stream_request_set_length(request, r.length);
    *out = request;
    return nullptr;
}

// The buffer is reached through the request and must therefore go first. It returns to the
// retrieve stream that created it.
void release(server_t &s, vd_retrieve_stream_request_t *request) {
    if (vd_stream_buffer_t *b = vd_retrieve_stream_request_get_buffer(request))
        vd_handle_retrieve_stream_release_buffer(s.retrieve, b, s.log);
    vd_retrieve_stream_request_destroy(request);
}

// Takes a batch of records and issues them together: one bad record refuses them all. The answer
// is the number of tokens, the tokens, and an error stack. A refusal leaves the stream open and
// the step returns 0.
int issue_command(server_t &s) {
    uint32_t n = 0;
    if (zr_errstack_t *e = transact_read_u32(s.t, 20, &n))
        return transaction_failure(s, e);
    zr_errstack_t *error = no_retrieve(s);
    if (error == nullptr && n > VD_TRANS_STREAM_REQUESTS_MAX)
        error = zr_errstack_create(8,
                                   "The request count parameter is too large, it is %" PRIu32
                                   ", may be at most %" PRIu32 ".",
                                   n, VD_TRANS_STREAM_REQUESTS_MAX);
    std::vector<vd_retrieve_stream_request_t *> requests;
    // Records of a refused issue are still read, so that the channel stays in step.
    for (uint32_t i = 0; i < n && n <= VD_TRANS_STREAM_REQUESTS_MAX; i++) {
        vd_request_record_t r;
        vd_rope_ptr key = vd_rope_new();
        zr_errstack_t *carried = nullptr;
        zr_errstack_t *e = vd_trans_read_request_record(s.t, 20, &r, key.get(), &carried);
        if (e != nullptr) {
            // Tells a broken transaction, which ends the stream, from a record that arrived but
            // makes no sense, which only refuses the batch.
            if (transact_failed(s.t)) {
                for (auto *request : requests)
                    release(s, request);
                zr_errstack_destroy(error);
                return transaction_failure(s, e);
            }
            // A malformed record leaves the rest unreadable: the issue is refused with it.
            error = zr_errstack_keep_first(error, e);
            break;
        }
        // A new request has no number, no bytes read and no error yet; a record with any of them
        // is not a fresh request.
        if (error == nullptr && (r.number != 0 || r.bytes_read != 0 || carried != nullptr))
            error = zr_errstack_create(8, "Received an invalid asynchronous retrieve request.");
        if (carried != nullptr)
            zr_errstack_destroy(carried);
        // Once an error is held, later records are still read but no longer turned into requests.
        if (error == nullptr) {
            vd_retrieve_stream_request_t *request = nullptr;
            error = make_request(s, r, key.get(), &request);
            if (request != nullptr)
                requests.push_back(request);
        }
    }
    if (error == nullptr)
        error = vd_handle_retrieve_stream_issue_requests(s.retrieve, requests.data(),
                                                         uint32_t(requests.size()));
    // Also reached when the retrieve stream refuses the batch. Clearing the list makes the count
    // below 0, which the client takes as the sign that an error follows.
    if (error != nullptr) {
        for (auto *request : requests)
            release(s, request);
        requests.clear();
    }
    // In the order of the records, because the client assigns them by index. The issued requests
    // are not released here; wait_command releases each one it gets back.
    std::vector<uint64_t> numbers;
    for (auto *request : requests)
        numbers.push_back(vd_retrieve_stream_request_get_number(request));
    zr_errstack_t *e = transact_write_u32(s.t, 8, uint32_t(numbers.size()));
    for (uint64_t number : numbers)
        if (e == nullptr)
            e = transact_write_u64(s.t, 8, number);
    if (e == nullptr)
        e = vd_trans_write_error_stack(s.t, 8, error);
    if (e == nullptr)
        e = transact_flush_nothrow(s.t, 8);
    log_and_drop(s, error);
    return e != nullptr ? transaction_failure(s, e) : 0;
}

int wait_command(server_t &s) {
    uint32_t timeout = 0;
    if (zr_errstack_t *e = transact_read_u32(s.t, 20, &timeout))
        return transaction_failure(s, e);
    zr_errstack_t *error = no_retrieve(s);
    // Seen as a signed number, the time-out may not be negative, except for 0xFFFFFFFF, which
    // passes. 0xFFFFFFFE is -2 and is refused.
    if (error == nullptr && int32_t(timeout) < 0 && timeout != 0xFFFFFFFF)
        error = zr_errstack_create(8, "Invalid time-out of %" PRId32 " milliseconds.",
                                   int32_t(timeout));
    vd_retrieve_stream_request_t *request = nullptr;
    if (error == nullptr)
        error = vd_handle_retrieve_stream_wait_request(s.retrieve, timeout, s.log, &request);
    const uint8_t *data = nullptr;
    uint32_t bytes = 0;
    if (error == nullptr && request != nullptr) {
        vd_stream_buffer_t *b = vd_retrieve_stream_request_get_buffer(request);
        // Data is sent for a memory buffer only; a shared one already has it in the segment.
        if (vd_stream_buffer_get_type(b) == VD_STREAM_BUFFER_MEMORY) {
            void *at = nullptr;
            error = vd_stream_buffer_get_data(b, &at);
            data = static_cast<const uint8_t *>(at);
            // Never more than the buffer has room for, whatever number the request reports.
            bytes = std::min(vd_retrieve_stream_request_get_bytes_read(request),
                             vd_stream_buffer_get_usable_length(b));
        }
    }
    // The client reads in this order: the error stack, then the record, then the data on channel
    // 3. With an error the stack is the whole answer.
    zr_errstack_t *e = vd_trans_write_error_stack(s.t, 8, error);
    if (e == nullptr && error == nullptr && request != nullptr) {
        e = vd_trans_write_request_record(s.t, request, 8);
        if (e == nullptr && bytes != 0)
            e = transact_write_nothrow(s.t, 3, data, bytes);
        if (e == nullptr && data != nullptr)
            e = transact_flush_nothrow(s.t, 3);
    }
    // Not before the writes above, since data points into the request's buffer.
    if (request != nullptr)
        release(s, request);
    if (e == nullptr)
        e = transact_flush_nothrow(s.t, 8);
    log_and_drop(s, error);
    return e != nullptr ? transaction_failure(s, e) : 0;
}

// The error stack is the whole answer, and the request is not released here.
int cancel_request_command(server_t &s) {
    uint64_t number = 0;
    if (zr_errstack_t *e = transact_read_u64(s.t, 20, &number))
        return transaction_failure(s, e);
    zr_errstack_t *error = no_retrieve(s);
    if (error == nullptr)
        error = vd_handle_retrieve_stream_cancel_request(s.retrieve, number);
    zr_errstack_t *e = vd_trans_write_error_stack(s.t, 8, error);
    if (e == nullptr)
        e = transact_flush_nothrow(s.t, 8);
    log_and_drop(s, error);
    return e != nullptr ? transaction_failure(s, e) : 0;
}

int command(server_t &s, zr_errstack_t *&held) {
    // The stream rests here between commands until a command byte arrives or the client ends.
    if (transact_wait_bytes(s.t, 6, 1) == 0)
        return gone(s);
    uint8_t byte = 0;
    transact_read(s.t, 6, &byte, 1);
    // The range write's arguments travel on channels 14 to 18, the asynchronous ones on 20.
    const uint32_t channels = transact_get_channel_count(s.t);
    // Tested before dispatch, so that no handler reads a channel the connection lacks. The range
    // write needs a count of at least 19, the asynchronous commands one of at least 21.
    if ((byte == 10 && channels <= 18) || (byte >= 13 && byte <= 15 && channels <= 20)) {
        held = zr_errstack_create(7, "The command needs a connection of more channels.");
        return refuse(s, held);
    }
    switch (byte) {
    case 1:
    case 7:
        return read_command(s, byte, held);
    case 2:
    case 8:
        return write_command(s, byte, held);
    case 3:
        return seek_command(s, held);
    case 4:
        // Ends with a success status but finishes nothing; a store that is still open is then
        // cancelled by destroy.
        return end(s, nullptr);
    case 5:
        return finish_command(s, held);
    case 9:
        return unmap_command(s, held);
    case 10:
        return range_command(s, held);
    case 11:
        return tag_command(s, held);
    case 12:
        return statistics_command(s, held);
    case 13:
        // Commands 13 to 15 do not get held: their errors go back on channel 8, and only a
        // transaction failure stops the stream.
        return issue_command(s);
    case 14:
        return wait_command(s);
    case 15:
        return cancel_request_command(s);
    default:
        held = zr_errstack_create(7, "The server received an unknown command. Try upgrading the "
                                     "server.");
        return refuse(s, held);
    }
}

// Runs once after the loop, however it ended, and also when the opening failed and neither stream
// exists.
void destroy(server_t &s) {
    ZR_ASSERT(s.retrieve == nullptr || s.store == nullptr, "Both objects can't be in use!");
    zr_errstack_t *e = nullptr;
    if (s.retrieve != nullptr)
        e = vd_handle_retrieve_stream_destroy(s.retrieve, s.log);
    if (s.store != nullptr) {
        // A store that was not finished, because the client left, cancelled or was refused, has to
        // be cancelled before it is destroyed.
        if (!vd_handle_store_stream_has_ended(s.store))
            e = vd_handle_store_stream_cancel(s.store, s.log);
        e = zr_errstack_keep_first(e, vd_handle_store_stream_destroy(s.store, s.log));
    }
    log_and_drop(s, e);
    // The hold on the segment outlasts the streams and is released last.
    if (s.segment != nullptr)
        vd_server_access_release_segment(s.access, s.segment_name.c_str());
}

} // namespace

// Serves one stream from opening to cleanup. Returns 2 after a refusal, a lost client or a
// transaction failure, and 0 when the stream ended with its status sent, even if that status was
// an error.
int vd_trans_stream_serve(transact_t *t, zr_log_t *log, vd_session_handle_t *session,
                          vd_server_access_t *access, uint32_t compression, bool loopback) {
    ZR_ASSERT(vd_session_handle_get_type(session) == VD_SESSION_HANDLE_TYPE_LOCAL,
              "Invalid handle type.");
    server_t s{t,
               log,
               session,
               access,
               loopback,
               compression,
               vd_session_handle_get_blob_tag_size(session)};
    // Without settings the modification check stays off.
    if (const vd_settings_t *settings = vd_session_handle_get_settings(session))
        s.modification_check =
            vd_settings_get(settings, VD_SETTING_SHARED_MEMORY_MODIFICATION_CHECK) == 1;
    int result = step(s, [&](zr_errstack_t *&held) { return opening(s, held); });
    // Each command gets its own exception context. The loop stops on result 2 or once end has run.
    while (result != 2 && !s.finished)
        result = step(s, [&](zr_errstack_t *&held) { return command(s, held); });
    destroy(s);
    return result;
}
