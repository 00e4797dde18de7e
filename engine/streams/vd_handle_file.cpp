// Files through the handle-level streams, double-buffered: the store reads the next piece of the
// file on a read thread while the previous one is parsed and stored; the retrieve writes one
// buffer on a write thread (and hashes it on a hash thread) while the stream fills the other.
#include "engine/streams/vd_handle_file.h"

#include "engine/session/vd_session_handle.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "engine/streams/vd_blob_parser.h"
#include "engine/streams/vd_retrieve_stream.h"
#include "engine/streams/vd_store_stream.h"
#include "filters/signature/signature.h"
#include "utility/core/zr_mem_slab.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <utility>

namespace {

// Direct transfers are asked for only when both the file offset and the length are multiples of
// this.
constexpr uint32_t DIRECT_UNIT = 512;

// The name "-" selects the console instead of a file.
bool is_console(const char *name) {
    return std::strcmp(name, "-") == 0;
}

// The remainder is used rather than a bit mask, so the unit need not be a power of two, but it
// must not be 0. With a unit of 4096, 10000 becomes 8192.
uint64_t round_down(uint64_t value, uint32_t unit) {
    return value - value % unit;
}

// With a unit of 4096, 10000 becomes 12288, while 8192 stays as it is.
uint64_t round_up(uint64_t value, uint32_t unit) {
    return round_down(value + unit - 1, unit);
}

// NULL, meaning success, passes straight through, so callers can wrap a result without testing it.
zr_errstack_t *with_line(zr_errstack_t *e, const char *format, const char *name) {
    if (e != nullptr)
        zr_errstack_add(e, format, name);
    return e;
}

zr_errstack_t *zero_block_size() {
    return zr_errstack_create(8, "The optimum block transfer size must not be 0.");
}

// Failures whose partial BLOB must not survive.
bool requires_rollback(const zr_errstack_t *e) {
    const uint32_t code = zr_errstack_get_code(e);
    return code == 6 || code == 11 || code == 16 || (code >= 10013 && code <= 10017);
}

// The pointer is taken by reference and cleared, so freeing the same buffer twice does nothing.
void free_buffer(void *&buffer) {
    if (buffer != nullptr)
        zr_huge_pool_free(buffer);
    buffer = nullptr;
}

// ----- storing a file -----

struct store_file_t {
    // The members start as NULL so that close_store_file can tell which of them were opened and
    // release just those.
    vd_handle_store_stream_t *stream = nullptr;
    zr_file_t *input = nullptr;
    read_thread_t *reader = nullptr;
    // Each buffer holds head room for the parser's leftover bytes, followed by the area that reads
    // land in. The two change roles after each piece.
    void *a = nullptr;
    void *b = nullptr;
    uint32_t buffer_size = 0;
    zr_log_t *log = nullptr;
    vd_settings_t *settings = nullptr;
    vd_statistics_t *statistics = nullptr;
    const vd_store_file_request_t *request = nullptr;
};

zr_errstack_t *open_input(store_file_t *c) {
    const vd_store_file_request_t *r = c->request;
    if (is_console(r->file_name)) {
        // The console is used from where it stands: the request's offset is not applied to it.
        c->input = vd_wrapper_open_console(1);
        return nullptr;
    }
    uint32_t flags = FILE_BINARY | FILE_READ_ONLY;
    // A length of 0, which means up to the end of the file, passes this test. An offset of 1024
    // with a length of 1000 does not, as 1000 leaves 488 over.
    if (r->direct_io != 0 && r->offset % DIRECT_UNIT == 0 && r->length % DIRECT_UNIT == 0)
        flags |= FILE_DIRECT;
    if (r->open_hint != 0)
        flags |= VD_FILE_OPEN_HINT;
    zr_errstack_t *e = vd_wrapper_open_file_beneath(c->statistics, c->log, false, r->file_root,
                                                    r->file_name, flags, &c->input);
    if (e == nullptr && r->offset != 0)
        e = vd_wrapper_seek_file(c->statistics, c->log, false, c->input, r->offset, 0);
    return e;
}

// The reader goes first, because a read may still be under way into a buffer and from the file.
// Only then can the input be closed and the buffers freed.
void close_store_file(store_file_t *c, zr_errstack_t **e) {
    if (c->reader != nullptr)
        read_thread_destroy(c->reader);
    c->reader = nullptr;
    if (c->stream != nullptr) {
        // A stream that was neither finished nor cancelled is cancelled before it is destroyed.
        // Errors met here go in behind the one already held, so the cause of the failure stays in
        // front.
        if (!vd_handle_store_stream_has_ended(c->stream))
            *e = zr_errstack_keep_first(*e, vd_handle_store_stream_cancel(c->stream, c->log));
        *e = zr_errstack_keep_first(*e, vd_handle_store_stream_destroy(c->stream, c->log));
    }
    c->stream = nullptr;
    if (c->input != nullptr)
        *e = zr_errstack_keep_first(*e,
                                    vd_wrapper_close_file(c->statistics, c->log, false, c->input));
    c->input = nullptr;
    free_buffer(c->a);
    free_buffer(c->b);
}

zr_errstack_t *open_store_file(store_file_t *c, vd_session_handle_t *session,
                               const vd_store_format_t *format, const vd_store_options_t *options,
                               bool skip_source_compression, bool colocated, bool vnp,
                               zr_observe_t *observe) {
    const vd_store_file_request_t *r = c->request;
    const uint8_t filter_type = format->filter_data_type;
    VD_LOG(c->log, ZR_LOG_INFORMATION, "Storing file \"%s\".", r->file_name);
    // This must precede the buffer arithmetic, since round_up divides by the block size.
    if (r->block_size == 0)
        return zero_block_size();
    const int64_t budget = vd_settings_get(c->settings, VD_SETTING_STORE_BUFFER_SIZE);
    // The setting is a signed 64-bit number and is clamped before narrowing: -1 becomes 0 and
    // 5,000,000,000 becomes 4,294,967,295, where a bare cast would wrap.
    c->buffer_size = vd_store_stream_buffer_size(
        uint32_t(std::clamp<int64_t>(budget, 0, UINT32_MAX)), r->block_size, filter_type);
    // Each step runs only if the ones before it succeeded, so the first error skips the rest and
    // reaches the cleanup below.
    zr_errstack_t *e = open_input(c);
    if (e == nullptr)
        e = vd_wrapper_create_read_thread(c->log, c->input, &c->reader);
    if (e == nullptr)
        e = vd_wrapper_huge_page_alloc("1FABECDA", c->buffer_size, &c->a);
    if (e == nullptr)
        e = vd_wrapper_huge_page_alloc("05A3B94E", c->buffer_size, &c->b);
    if (e == nullptr)
        e = vd_handle_store_stream_create(session, c->log, format, options, skip_source_compression,
                                          colocated, vnp, observe, &c->stream);
    // A failed open cleans up after itself and leaves the members NULL, so vd_handle_store_file
    // does not close them again. Errors from this cleanup are dropped in favour of the one that
    // stopped the open.
    if (e != nullptr) {
        zr_errstack_t *dropped = nullptr;
        close_store_file(c, &dropped);
        if (dropped != nullptr)
            zr_errstack_destroy(dropped);
    }
    return e;
}

// Reads one piece ahead: while the stream parses the piece in a, the read thread fills b. What the
// parser leaves over is joined to the front of the next piece, so the stream sees unbroken data.
zr_errstack_t *copy_store_file(store_file_t *c, uint8_t *tag, uint64_t *stored) {
    const vd_store_file_request_t *r = c->request;
    // The parser needs the bytes it left over in front of the new ones: they are moved into the
    // head room of the other buffer, before the spot where the next read lands.
    const uint64_t head = round_up(vd_blob_parser_buffer_size(c->settings), r->block_size);
    // Equality is refused too, as it would leave no room to read into. If the parser needs 70,000
    // bytes and blocks are 4096, the head room is 73,728, and a buffer of 1,048,576 bytes leaves
    // 974,848 for each read.
    if (c->buffer_size <= head)
        return zr_errstack_create(9, "The store buffer size setting is too small.");
    uint64_t read = c->buffer_size - head;
    // A request length of 0 means no bound, so the read stays at its full size.
    if (r->length != 0)
        read = std::min(read, r->length);
    auto *a = static_cast<uint8_t *>(c->a);
    auto *b = static_cast<uint8_t *>(c->b);
    // Counts the leftover bytes, which lie directly before a + head.
    uint64_t pending = 0;
    bool early_end = false;
    // The first read starts before the loop, because each round begins by waiting for one.
    read_thread_load(c->reader, a + head, uint32_t(read));
    zr_errstack_t *e = nullptr;
    while (e == nullptr && read != 0) {
        uint32_t got = 0, end = 0;
        e = vd_wrapper_read_thread_wait(c->statistics, c->reader, c->log, &got, &end);
        if (e != nullptr)
            break;
        // A read size of 0 ends the loop, but only after the bytes that came with this last read
        // have been stored below.
        if (end != 0) {
            read = 0;
            early_end = r->length != 0 && *stored < r->length;
        }
        if (got != 0) {
            *stored += got;
            // The next read is held to what the request still wants. For 1,500,000 bytes in reads
            // of 974,848, the second read asks for 525,152, and after it the size is 0 and no
            // further read starts.
            if (end == 0 && r->length != 0)
                read = std::min(read, r->length - *stored);
            // Starting this read before the write below is what lets reading and storing overlap.
            // It fills b only from head on.
            if (read != 0)
                read_thread_load(c->reader, b + head, uint32_t(read));
            uint32_t taken = 0;
            // The data starts at the leftover bytes, and taken counts from there, not from the new
            // bytes.
            e = vd_handle_store_stream_write_partial(c->stream, c->log, a + head - pending,
                                                     uint32_t(pending), got, false, &taken);
            if (e != nullptr)
                break;
            // With 100 bytes pending, 1000 new and 900 taken, 200 are left, and they go to the
            // last 200 bytes of the other buffer's head room.
            const uint64_t left = pending + got - taken;
            // More than the head room would put the copy below before the start of the buffer.
            if (left > head) {
                e = zr_errstack_create(8, "Unstored length too big.");
                break;
            }
            // The read thread may be writing to b at this moment. The copy ends at b + head, where
            // the read's area begins, so the two do not overlap.
            std::memcpy(b + head - left, a + head - pending + taken, size_t(left));
            // After the swap, a is the buffer with the read under way, which the next round waits
            // for.
            std::swap(a, b);
            pending = left;
        }
        // Cancelling is looked for once a round. The loop may then end with a read still running,
        // which is why closing destroys the reader before it frees the buffers.
        if (e == nullptr)
            e = vd_check_cancel(c->log);
    }
    if (e == nullptr) {
        uint32_t taken = 0;
        // The last call brings no new bytes and sets the final flag, so the stream stores the
        // leftover that it had held back while more might follow.
        e = vd_handle_store_stream_write_partial(c->stream, c->log, a + head - pending,
                                                 uint32_t(pending), 0, true, &taken);
    }
    // The tag is written only here, after the last bytes have gone in.
    if (e == nullptr)
        e = vd_handle_store_stream_finish(c->stream, c->log, tag);
    if (e == nullptr && early_end)
        // The length may have been meant as a bound: what the file holds is kept.
        VD_LOG(c->log, ZR_LOG_WARNING,
               "File \"%s\" ended after %" PRIu64 " bytes of the %" PRIu64
               " bytes requested; the BLOB holds the %" PRIu64 " bytes read.",
               r->file_name, *stored, r->length, *stored);
    else if (e == nullptr && r->length != 0 && *stored != r->length)
        e = zr_errstack_create(
            8, "Stored BLOB segment wrong size. Expected: %" PRIu64 " got: %" PRIu64 ".", r->length,
            *stored);
    // An error from this cancel is destroyed, so that the caller is told of the failure that led
    // to it.
    if (e != nullptr && requires_rollback(e) && !vd_handle_store_stream_has_ended(c->stream))
        if (zr_errstack_t *dropped = vd_handle_store_stream_cancel(c->stream, c->log))
            zr_errstack_destroy(dropped);
    return e;
}

// ----- retrieving to a file -----

struct retrieve_file_t {
    // Stays NULL until the stream has been created, which is how run_retrieve knows whether there
    // is one to destroy.
    vd_handle_retrieve_stream_t *stream = nullptr;
    zr_log_t *log = nullptr;
    vd_statistics_t *statistics = nullptr;
    vd_settings_t *settings = nullptr;
    const uint8_t *tag = nullptr;
    uint32_t tag_length = 0;
    const vd_retrieve_file_request_t *request = nullptr;
};

// Half the retrieve budget, in whole transfer units; 0 when the budget holds fewer than two.
uint32_t transfer_size(const retrieve_file_t *c) {
    // The budget is halved because copy_stream allocates two buffers. With a budget of 1,000,000
    // and blocks of 4096, half is 500,000, which rounds down to 499,712.
    const uint64_t budget =
        uint64_t(vd_settings_get(c->settings, VD_SETTING_RETRIEVE_BUFFER_SIZE)) / 2;
    // The cap is a whole number of blocks as well, so a huge budget still fits 32 bits without
    // ending in part of a block.
    return uint32_t(std::min<uint64_t>(round_down(budget, c->request->block_size),
                                       round_down(UINT32_MAX, c->request->block_size)));
}

zr_errstack_t *check_request(const retrieve_file_t *c) {
    // The zero test must come before transfer_size, which divides by the block size.
    if (c->request->block_size == 0)
        return zero_block_size();
    // A budget of 100,000 with blocks of 65,536 fails here: half of it, 50,000, holds no whole
    // block.
    if (transfer_size(c) == 0)
        return zr_errstack_create(8,
                                  "The retrieve buffer size setting %" PRId64
                                  " is smaller than twice the transfer unit of %u bytes.",
                                  vd_settings_get(c->settings, VD_SETTING_RETRIEVE_BUFFER_SIZE),
                                  c->request->block_size);
    return nullptr;
}

zr_errstack_t *open_output(retrieve_file_t *c, uint64_t length, zr_file_t **file) {
    const vd_retrieve_file_request_t *r = c->request;
    if (is_console(r->file_name)) {
        // A BLOB is bytes: the console's text mode would write every line end as two.
        *file = vd_wrapper_open_console(0);
        (*file)->text_mode = 0;
        return nullptr;
    }
    // An existing file is opened as it is: only the bytes written change, and truncate cuts
    // what lies after them.
    uint32_t flags = FILE_WRITE_ONLY | FILE_CREATE | FILE_BINARY;
    // The length is the number of bytes about to be written, not the size of the whole file.
    if (r->direct_io != 0 && r->file_offset % DIRECT_UNIT == 0 && length % DIRECT_UNIT == 0)
        flags |= FILE_DIRECT;
    if (r->file_hint != 0)
        flags |= VD_FILE_OPEN_HINT;
    // The open names the file it could not create.
    zr_errstack_t *e = vd_wrapper_open_file_beneath(c->statistics, c->log, false, r->file_root,
                                                    r->file_name, flags, file);
    if (e != nullptr)
        return e;
    // The end is held at the maximum instead of wrapping round, since a small wrapped value would
    // make the truncation below cut far too much.
    const uint64_t end =
        r->file_offset > UINT64_MAX - length ? UINT64_MAX : r->file_offset + length;
    // This only ever shortens. Writing 2000 bytes at offset 1000 ends at 3000, so a file of 10,000
    // bytes is cut to 3000, while one of 500 is left alone.
    if (r->truncate != 0) {
        uint64_t size = 0;
        e = vd_wrapper_map_error(file_get_length(*file, &size), false);
        if (e == nullptr && size > end)
            e = vd_wrapper_set_file_length(c->statistics, c->log, false, *file, end);
    }
    if (e == nullptr && r->file_offset != 0)
        e = vd_wrapper_seek_file(c->statistics, c->log, false, *file, r->file_offset, 0);
    // A file that could not be prepared is closed and its pointer cleared, so the caller gets
    // either an open file or an error, not both.
    if (e != nullptr) {
        if (zr_errstack_t *dropped = vd_wrapper_close_file(c->statistics, c->log, false, *file))
            zr_errstack_destroy(dropped);
        *file = nullptr;
    }
    return e;
}

// The stream's bytes from where it stands up to end (or its own end) into the file, with the
// write thread (and the hash thread, when given) on one buffer while the stream fills the
// other. Neither buffer is refilled before both threads are done with it.
zr_errstack_t *copy_stream(retrieve_file_t *c, write_thread_t *writer, hash_thread_t *hasher,
                           uint64_t end, const char *a_reference, const char *b_reference) {
    // Never 0 here, because run_retrieve has run check_request first.
    const uint32_t transfer = transfer_size(c);
    void *buffers[2] = {nullptr, nullptr};
    zr_errstack_t *e = vd_wrapper_huge_page_alloc(a_reference, transfer, &buffers[0]);
    if (e == nullptr)
        e = vd_wrapper_huge_page_alloc(b_reference, transfer, &buffers[1]);
    // True once a write has been handed over, so the first round does not wait for one.
    bool writing = false;
    uint32_t current = 0;
    while (e == nullptr && !vd_handle_retrieve_stream_at_end(c->stream)) {
        const uint64_t at = vd_handle_retrieve_stream_tell(c->stream);
        if (at >= end)
            break;
        uint32_t got = 0;
        // The read is cut off at end, so a range stops at its last byte even when the buffer has
        // room for more.
        e = vd_handle_retrieve_stream_read(c->stream, c->log, buffers[current],
                                           uint32_t(std::min<uint64_t>(transfer, end - at)), &got);
        if (e != nullptr || got == 0)
            break;
        // Round one fills buffer 0 and hands it over. Round two fills buffer 1 while 0 is written,
        // then waits for 0 here, so round three can refill it.
        if (writing)
            e = vd_wrapper_write_thread_wait(c->statistics, writer, c->log, false);
        if (e != nullptr)
            break;
        if (hasher != nullptr) {
            // Pieces are submitted one at a time in stream order, as the digest depends on their
            // order. The hash and write threads can share a buffer because both only read it.
            hash_thread_wait(hasher);
            hash_thread_submit(hasher, buffers[current], got);
        }
        write_thread_write(writer, buffers[current], got);
        writing = true;
        // Switches between 0 and 1, so the next read goes into the buffer whose write has been
        // waited for.
        current ^= 1;
        e = vd_check_cancel(c->log);
    }
    // Both threads are waited for even after an error, because they may still be using the buffers
    // freed below. The last piece also has to be hashed before the caller asks for the digest.
    if (hasher != nullptr)
        hash_thread_wait(hasher);
    // A failure of the last write shows up only in this wait; without it, the copy would be
    // reported as a success.
    if (writing)
        e = zr_errstack_keep_first(
            e, vd_wrapper_write_thread_wait(c->statistics, writer, c->log, false));
    free_buffer(buffers[0]);
    free_buffer(buffers[1]);
    return e;
}

// Opens the file for length bytes, copies the stream into it up to end, and checks the digest
// when a hash thread runs. The file is on the disk before the retrieve is reported done.
zr_errstack_t *retrieve_into_file(retrieve_file_t *c, uint64_t length, uint64_t end, bool hash,
                                  bool check_hashes, const char *a_reference,
                                  const char *b_reference) {
    zr_file_t *file = nullptr;
    zr_errstack_t *e = open_output(c, length, &file);
    if (e != nullptr)
        return e;
    const uint32_t function = vd_settings_get_signature_function(c->settings);
    hash_thread_t *hasher = nullptr;
    // The digest is compared with the tag, so a function of another width is refused before any
    // data is copied.
    if (hash &&
        (function == VD_SETTINGS_NO_SIGNATURE || sgf_width_of(int32_t(function)) != c->tag_length))
        e = zr_errstack_create(8, "The hash function's digest is not as wide as the tag.");
    if (e == nullptr && hash)
        e = vd_wrapper_create_hash_thread(c->log, function, &hasher);
    write_thread_t *writer = nullptr;
    if (e == nullptr)
        e = vd_wrapper_create_write_thread(c->log, file, &writer);
    if (e == nullptr)
        e = copy_stream(c, writer, hasher, end, a_reference, b_reference);
    // The digest is fetched only after a full copy without errors, as that of a partial copy could
    // not match the tag.
    if (e == nullptr && hasher != nullptr) {
        uint8_t digest[64] = {};
        hash_thread_get_digest(hasher, digest);
        e = vd_handle_retrieve_stream_check_hash(c->stream, c->log, digest, c->tag, c->tag_length);
    } else if (e == nullptr && check_hashes) {
        // No thread hashed the bytes on this path, so the stream gets NULL in place of a digest.
        e = vd_handle_retrieve_stream_check_hash(c->stream, c->log, nullptr, c->tag, c->tag_length);
    }
    // The write thread was created on this file, so it must be gone before the file is
    // synchronised and closed.
    if (writer != nullptr)
        write_thread_destroy(writer);
    if (hasher != nullptr)
        hash_thread_destroy(hasher);
    // Only a successful copy to a real file is synchronised; the console is left out.
    if (e == nullptr && !is_console(c->request->file_name))
        e = vd_wrapper_map_error(file_sync(file), false);
    // The file is closed after failures too. After a successful copy, a close error still makes
    // the retrieve fail.
    zr_errstack_t *closed = vd_wrapper_close_file(c->statistics, c->log, false, file);
    return zr_errstack_keep_first(
        e, with_line(closed, "Error closing file \"%s\".", c->request->file_name));
}

zr_errstack_t *run_retrieve(vd_session_handle_t *session, zr_log_t *log,
                            vd_statistics_t *statistics, const uint8_t *tag, uint32_t tag_length,
                            const vd_retrieve_file_request_t *request, zr_observe_t *observe,
                            bool ranged, uint64_t offset, uint64_t length, bool integrity) {
    retrieve_file_t c;
    c.log = log;
    c.statistics = statistics;
    c.settings = vd_session_handle_get_settings(session);
    c.tag = tag;
    c.tag_length = tag_length;
    c.request = request;
    // Unusable sizes are refused before the stream is created or the output file is touched.
    zr_errstack_t *e = check_request(&c);
    if (e == nullptr && observe != nullptr)
        zr_observe_update(observe, "Destination", request->file_name, 0);
    if (e == nullptr)
        e = vd_handle_retrieve_stream_create(session, log, tag, tag_length, false, false, observe,
                                             &c.stream);
    if (e == nullptr) {
        const uint64_t blob_length = vd_handle_retrieve_stream_get_length(c.stream);
        if (ranged) {
            // An offset equal to the BLOB's length counts as inside and gives 0 bytes. With a BLOB
            // of 1000, offset 900 and length 500 give 100 bytes ending at 1000. The subtraction is
            // made only when inside, as it would wrap otherwise.
            const bool inside = offset <= blob_length;
            const uint64_t n = inside ? std::min(length, blob_length - offset) : length;
            if (inside)
                e = vd_handle_retrieve_stream_seek(c.stream, log, offset);
            // A range starting past the end writes nothing: the copy ends where it starts.
            if (e == nullptr)
                e = retrieve_into_file(&c, n, inside ? offset + n : 0, false, false, "9C3979D9",
                                       "EAF21291");
        } else {
            // The kind of tag decides the check. When it is a hash of the content, the bytes are
            // hashed during the copy; for a hash of hashes no hash thread is needed. Other kinds
            // are not checked.
            const auto type = uint32_t(vd_settings_get(c.settings, VD_SETTING_BLOB_TAG));
            const bool hash = integrity && type == VD_BLOB_TAG_HASH;
            const bool hashes = integrity && type == VD_BLOB_TAG_HASH_OF_HASHES;
            // The whole BLOB has no end position of its own, so the maximum is passed and the copy
            // stops at the stream's end.
            e = retrieve_into_file(&c, blob_length, UINT64_MAX, hash, hashes, "66068EB4",
                                   "38852730");
        }
    }
    // The stream is destroyed after failures as well, and an error from that counts only if none
    // came before.
    if (c.stream != nullptr)
        e = zr_errstack_keep_first(e, vd_handle_retrieve_stream_destroy(c.stream, log));
    e = with_line(e, "Error retrieving BLOB to file \"%s\".", request->file_name);
    if (observe != nullptr) {
        zr_errstack_t *removed = zr_observe_remove(observe, "Destination", 0);
        // A failed removal becomes the result only when all else went well; otherwise it is freed,
        // so that it neither hides the first error nor leaks.
        if (e == nullptr)
            e = removed;
        else if (removed != nullptr)
            zr_errstack_destroy(removed);
    }
    return e;
}

} // namespace

zr_errstack_t *vd_handle_store_file(vd_session_handle_t *session, zr_log_t *log,
                                    vd_statistics_t *file_statistics,
                                    const vd_store_file_request_t *request,
                                    const vd_store_format_t *format,
                                    const vd_store_options_t *options, bool skip_source_compression,
                                    bool colocated, bool vnp, zr_observe_t *observe, uint8_t *tag,
                                    uint64_t *stored, vd_link_statistics_t *link,
                                    vd_operation_statistics_t *statistics) {
    *stored = 0;
    // Setting this up before anything can fail gives the caller defined values even when the store
    // does not succeed.
    if (statistics != nullptr)
        vd_operation_statistics_initialise(statistics);
    store_file_t c;
    c.log = log;
    c.settings = vd_session_handle_get_settings(session);
    c.statistics = file_statistics;
    c.request = request;
    zr_errstack_t *e = open_store_file(&c, session, format, options, skip_source_compression,
                                       colocated, vnp, observe);
    if (e == nullptr)
        e = copy_store_file(&c, tag, stored);
    // Only remote sessions fill the link statistics; for others the caller's structure is left as
    // it was.
    if (e == nullptr && link != nullptr &&
        vd_session_handle_get_type(session) == VD_SESSION_HANDLE_TYPE_REMOTE)
        vd_handle_store_stream_get_link_statistics(c.stream, link);
    // Both sets of statistics come from the stream, so they must be read before close_store_file
    // destroys it.
    if (e == nullptr && statistics != nullptr) {
        e = vd_handle_store_stream_get_operation_statistics(c.stream, statistics);
        // A store that keeps no statistics is no failure of the file store.
        if (e != nullptr && zr_errstack_get_code(e) == 7) {
            zr_errstack_destroy(e);
            e = nullptr;
            // The structure is set up afresh, so the caller sees the same initial values whatever
            // the failed call left in it.
            vd_operation_statistics_initialise(statistics);
        }
    }
    // After a failed open both are NULL and there is nothing left to close. Otherwise a close
    // error can still turn a success into a failure.
    if (c.stream != nullptr || c.input != nullptr)
        close_store_file(&c, &e);
    return with_line(e, "Error storing file \"%s\".", request->file_name);
}

zr_errstack_t *vd_handle_retrieve_to_file(vd_session_handle_t *session, zr_log_t *log,
                                          vd_statistics_t *file_statistics, const uint8_t *tag,
                                          uint32_t tag_length,
                                          const vd_retrieve_file_request_t *request, bool integrity,
                                          zr_observe_t *observe) {
    // The offset and length passed as 0 are not used, because ranged is false.
    return run_retrieve(session, log, file_statistics, tag, tag_length, request, observe, false, 0,
                        0, integrity);
}

zr_errstack_t *vd_handle_retrieve_range_to_file(vd_session_handle_t *session, zr_log_t *log,
                                                vd_statistics_t *file_statistics,
                                                const uint8_t *tag, uint32_t tag_length,
                                                const vd_retrieve_file_request_t *request,
                                                uint64_t offset, uint64_t length,
                                                zr_observe_t *observe) {
    // Integrity is off for a range, since a tag made from the whole BLOB cannot be compared with
    // the digest of a part.
    return run_retrieve(session, log, file_statistics, tag, tag_length, request, observe, true,
                        offset, length, false);
}
