// "StoreLocalBLOB", both halves: the client sends the file's name and range with the store's
// format and switches and reads the status, the tag and the operation statistics; the server
// stores the file through its own local session, if the name lies beneath its FileWriteRoot.
#include "engine/session/vd_trans_store_local_blob.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_client.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_int.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_server_features.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Request channels.
constexpr uint16_t NAME = 1, SHIFT = 2, CHECK = 3, OFFSET = 4, LENGTH = 5, DIRECT = 6, BLOCK = 7,
                   FILTER = 8, SKIP_COMPRESSION = 9, SKIP_DEDUPLICATION = 10, HINT = 11,
                   DELETE_ON_CANCEL = 12;
// Reply channels.
constexpr uint16_t CODE = 0, TEXT = 1, TAG = 2, STATISTICS = 3;

const char *yes_no(uint32_t flag) {
    // Any nonzero flag is sent as "Yes", the exact word is_yes looks for on the server.
    return flag != 0 ? "Yes" : "No";
}

void put_be(transact_t *t, uint16_t channel, uint64_t value, int n) {
    // n must be 4 or 8, since any other value would still be encoded as 64 bits. The value 1 with
    // n = 4 goes out as 00 00 00 01. Repeated calls on one channel append, which the statistics
    // reply relies on.
    uint8_t b[8];
    if (n == 4)
        vd_put_be32(b, uint32_t(value));
    else
        vd_put_be64(b, value);
    transact_write(t, channel, b, uint32_t(n));
}

// A channel that must hold exactly n bytes, big-endian.
bool exact_value(transact_t *t, uint16_t channel, uint32_t n, uint64_t *value) {
    // A missing or empty channel arrives as 0 bytes and so fails the size test. *value is written
    // only on success.
    std::string bytes;
    if (!vd_trans_local_channel(t, channel, 8, &bytes) || bytes.size() != n)
        return false;
    const auto *b = reinterpret_cast<const uint8_t *>(bytes.data());
    *value = n == 4 ? vd_get_be32(b) : vd_get_be64(b);
    return true;
}

bool is_yes(transact_t *t, uint16_t channel) {
    // Anything but the exact word counts as no, including an empty, absent or overlong channel.
    // The direct I/O flag differs: there an empty channel means yes.
    std::string text;
    return vd_trans_local_channel(t, channel, 255, &text) && text == "Yes";
}

std::string real_path(const std::string &path, bool *found) {
    // realpath follows links and removes "." and ".." parts, and returns memory that must be freed
    // here. The caller inspects errno after a failure, so no call that could change it belongs
    // between this one and the return.
    char *r = realpath(path.c_str(), nullptr);
    *found = r != nullptr;
    std::string out = r != nullptr ? r : "";
    std::free(r);
    return out;
}

zr_errstack_t *refused(const std::string &name) {
    // The same answer serves a dangling link, an unusable last component and a path outside the
    // root; it carries the name as the client sent it.
    return zr_errstack_create(8,
                              "The file name \"%s\" does not lie beneath the server's "
                              "FileWriteRoot.",
                              name.c_str());
}

} // namespace

bool vd_trans_local_channel(transact_t *t, uint16_t channel, uint32_t limit, std::string *text) {
    // False means just one thing, more bytes than limit; an absent channel gives true with empty
    // text. Callers that need a value must therefore test for emptiness themselves.
    text->clear();
    // A connection may carry fewer channels than the request names: the rest arrive empty.
    if (channel >= transact_get_channel_count(t))
        return true;
    uint32_t n = transact_available(t, channel);
    if (n > limit)
        return false;
    text->resize(n);
    if (n != 0)
        n = transact_read(t, channel, text->data(), n);
    // The text is cut to the count actually read, which may be less than the space made for it.
    text->resize(n);
    return true;
}

bool vd_trans_local_decimal(const std::string &text, uint64_t maximum, uint64_t *value) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits. Signs, spaces and empty text
    // are refused, and *value is left alone on failure.
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = uint64_t(c - '0');
        // The test comes before the multiplication so that v cannot overflow. With maximum 65535,
        // "65536" reaches v = 6553 and digit 6; (65535 - 6) / 10 is 6552, so it is refused, while
        // a last digit of 5 gives 6553 and passes. maximum must be at least 9, or the unsigned
        // subtraction could wrap.
        if (v > (maximum - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

int vd_trans_local_malformed(transact_t *t, zr_log_t *log, const char *line) {
    // Ends a request that could not be read: the line goes to the log and to the client as the
    // status, and the exchange is closed here. The caller must return the 2 at once and send
    // nothing more.
    VD_LOG(log, ZR_LOG_SEVERE, "%s", line);
    zr_errstack_t *status = zr_errstack_create(8, "%s", line);
    if (zr_errstack_t *e = vd_trans_send_status(t, status, CODE, TEXT))
        zr_errstack_destroy(e);
    zr_errstack_destroy(status);
    transact_send_eot(t);
    transact_complete(t);
    return 2;
}

const char *vd_trans_local_transfer(transact_t *t, uint16_t direct_channel, uint16_t block_channel,
                                    uint32_t *direct_io, uint32_t *block_size) {
    // Returns null when both channels are usable, otherwise the line to report. An empty direct
    // channel switches direct I/O on, and an empty block channel leaves *block_size as the caller
    // set it.
    std::string text;
    if (!vd_trans_local_channel(t, direct_channel, 255, &text) ||
        (!text.empty() && text != "Yes" && text != "No"))
        return "Error retrieving direct I/O flag.";
    *direct_io = text == "No" ? 0 : 1;
    uint64_t value = 0;
    // A block size of 0 would divide the buffers into nothing.
    if (!vd_trans_local_channel(t, block_channel, 255, &text) ||
        (!text.empty() && (!vd_trans_local_decimal(text, UINT32_MAX, &value) || value == 0)))
        return "Error retrieving optimum block transfer size.";
    if (!text.empty())
        *block_size = uint32_t(value);
    return nullptr;
}

void vd_trans_local_status(transact_t *t, zr_log_t *log, zr_errstack_t *error) {
    // Takes ownership of error, which may be null for success. It is sent before it is logged and
    // destroyed, and a failure to send is logged but not passed on.
    if (zr_errstack_t *e = vd_trans_send_status(t, error, CODE, TEXT)) {
        vd_trans_log_error(log, e);
        zr_errstack_destroy(e);
    }
    if (error != nullptr) {
        vd_trans_log_error(log, error);
        zr_errstack_destroy(error);
    }
}

zr_errstack_t *vd_trans_local_file_path(const char *root, const std::string &name,
                                        std::string *resolved, std::string *resolved_root) {
    // Both outputs stay empty unless the name is accepted. The decision is made on the resolved
    // path, after links and ".." are followed, not on the text the client sent.
    resolved->clear();
    resolved_root->clear();
    if (root == nullptr || root[0] == '\0')
        return zr_errstack_create(8, "This server has no FileWriteRoot: it reads and writes no "
                                     "file a client names.");
    // A name with a zero byte inside would be cut short by c_str(), so the path resolved would not
    // be the name received.
    if (name.empty() || name == "-" || std::memchr(name.data(), '\0', name.size()) != nullptr)
        return zr_errstack_create(8, "The file name \"%s\" is not accepted.", name.c_str());
    bool found = false;
    const std::string base = real_path(root, &found);
    if (!found)
        return zr_errstack_create(8, "The server's FileWriteRoot cannot be resolved.");
    // An absolute name is taken as it stands and a relative one is placed under the root: with
    // root /srv/out, "a/b" becomes /srv/out/a/b. Both kinds must pass the prefix test below.
    const std::string full = name[0] == '/' ? name : base + "/" + name;
    std::string r = real_path(full, &found);
    if (!found) {
        // A file yet to be written, or one missing: its directory must resolve, and a dangling
        // link would create its target wherever it points. A missing file to read is left to
        // the open, which names it, as for a file of the server's own.
        struct stat record;
        // full holds at least one slash in either form, so the search cannot come back
        // empty-handed.
        const size_t slash = full.find_last_of('/');
        const std::string leaf = full.substr(slash + 1);
        // errno is tested first because lstat may change it. If lstat finds an entry that realpath
        // reported as missing, it is a link to a missing target. A last part of ".." is refused
        // because it is joined on after the directory is resolved, so nothing would follow it.
        if (errno != ENOENT || lstat(full.c_str(), &record) == 0 || leaf.empty() || leaf == "." ||
            leaf == "..")
            return refused(name);
        // For a file directly under "/", the part before the slash is empty and has to be given as
        // "/".
        const std::string directory = real_path(slash == 0 ? "/" : full.substr(0, slash), &found);
        if (!found)
            return zr_errstack_create(8,
                                      "The directory of the file name \"%s\" does not exist "
                                      "beneath the server's FileWriteRoot.",
                                      name.c_str());
        r = (directory == "/" ? "" : directory) + "/" + leaf;
    }
    // The closing slash keeps a sibling out: /srv/outer/x begins with /srv/out but not with
    // /srv/out/. The size test also refuses the root directory itself.
    const std::string prefix = base == "/" ? "/" : base + "/";
    if (r.size() <= prefix.size() || r.compare(0, prefix.size(), prefix) != 0)
        return refused(name);
    *resolved = r;
    *resolved_root = base;
    return nullptr;
}

zr_errstack_t *vd_trans_store_local_blob(vd_client_t *client, const vd_store_file_request_t *r,
                                         const vd_store_format_t *format,
                                         const vd_store_options_t *options, uint8_t *tag,
                                         uint32_t tag_size, vd_operation_statistics_t *statistics) {
    transact_t *t = vd_client_get_transaction(client);
    // Cleared first, so that the early return below also leaves the caller with initialised
    // statistics.
    vd_operation_statistics_initialise(statistics);
    const bool counted = vd_server_features_has(vd_client_get_server_features(client),
                                                VD_SERVER_FEATURES_STORE_OPERATION_STATISTICS);
    // DELETE_ON_CANCEL is the highest request channel, 12, so at least 13 channels are needed. The
    // check comes before the frame, while nothing has been sent.
    if (transact_get_channel_count(t) <= DELETE_ON_CANCEL)
        return zr_errstack_create(8,
                                  "The connection has %u channels, too few for "
                                  "\"StoreLocalBLOB\".",
                                  transact_get_channel_count(t));
    return vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        vd_trans_send(t, 0, "StoreLocalBLOB");
        transact_write(t, NAME, r->file_name, uint32_t(std::strlen(r->file_name)));
        vd_trans_send(t, SHIFT, std::to_string(format->shift).c_str());
        vd_trans_send(t, CHECK, yes_no(options->check_data));
        vd_trans_send(t, SKIP_COMPRESSION, yes_no(options->skip_compression));
        vd_trans_send(t, SKIP_DEDUPLICATION, yes_no(options->skip_deduplication));
        put_be(t, FILTER, format->filter_data_type, 4);
        put_be(t, OFFSET, r->offset, 8);
        put_be(t, LENGTH, r->length, 8);
        transact_end_channel(t, LENGTH);
        vd_trans_send(t, DIRECT, yes_no(r->direct_io));
        vd_trans_send(t, HINT, yes_no(r->open_hint));
        // The skip_compaction option travels on this channel, and the server half reads it back
        // into the same option.
        vd_trans_send(t, DELETE_ON_CANCEL, yes_no(options->skip_compaction));
        vd_trans_send(t, BLOCK, std::to_string(r->block_size).c_str());
        transact_send_eot(t);
        transact_wait_eot(t);
        own = vd_trans_receive_status(t, CODE, TEXT);
        // The copy is bounded by the caller's room and by what arrived. It does not depend on the
        // status, so the tag means something only when no error is returned.
        const uint32_t n = std::min(tag_size, transact_available(t, TAG));
        if (n != 0)
            transact_read(t, TAG, tag, n);
        // 24 bytes are the three 8-byte counts the server half writes. Fewer are treated as no
        // statistics rather than an error.
        if (own == nullptr && counted && transact_available(t, STATISTICS) >= 24 &&
            !vd_trans_take_operation_counts(t, STATISTICS, statistics))
            own = vd_trans_exception_error(t);
        // Counts taken before a failure are wiped, so an error is not returned with half-filled
        // statistics.
        if (own != nullptr)
            vd_operation_statistics_initialise(statistics);
        transact_complete(t);
    });
}

int vd_trans_store_local_blob_server(transact_t *t, zr_log_t *log, vd_session_handle_t *session,
                                     const char *file_write_root) {
    return vd_trans_server_frame(log, [&](zr_errstack_t *&prepared) -> int {
        VD_LOG(log, ZR_LOG_DEBUG, "%s.", "StoreLocalBLOB");
        // The channel helpers take what is available at that moment, so the request must have
        // arrived in full before the first of them runs.
        transact_wait_eot(t);
        std::string name;
        if (!vd_trans_local_channel(t, NAME, VD_TRANS_LOCAL_FILE_NAME_MAX, &name))
            return vd_trans_local_malformed(t, log, "Error retrieving file name.");
        vd_store_format_t format{1, 0};
        vd_store_options_t options{0, 0, 0, 0, 1, 1, 1}; // skipped filter, budget, references
        std::string text;
        uint64_t value = 0;
        // A bad or empty shift is the one argument that does not end the request: it is logged and
        // the initial value stays.
        if (vd_trans_local_channel(t, SHIFT, 255, &text) &&
            vd_trans_local_decimal(text, UINT16_MAX, &value))
            format.shift = uint16_t(value);
        else
            VD_LOG(log, ZR_LOG_WARNING,
                   "Shift argument is invalid. The data will not be "
                   "shifted.");
        options.check_data = is_yes(t, CHECK) ? 1 : 0;
        vd_store_file_request_t request{nullptr, 0, 0, 512, 1, 0};
        // The range has no default, so both channels must hold exactly 8 bytes; an absent one ends
        // the request.
        if (!exact_value(t, OFFSET, 8, &request.offset) ||
            !exact_value(t, LENGTH, 8, &request.length))
            return vd_trans_local_malformed(t, log, "Error retrieving random access details.");
        if (const char *line =
                vd_trans_local_transfer(t, DIRECT, BLOCK, &request.direct_io, &request.block_size))
            return vd_trans_local_malformed(t, log, line);
        if (!vd_trans_local_channel(t, FILTER, 4, &text) || (!text.empty() && text.size() != 4))
            return vd_trans_local_malformed(t, log, "Error retrieving filter type argument.");
        if (!text.empty()) {
            // The type arrives as four big-endian bytes, so its low byte is the last: 00 00 00 01
            // gives 1 and also sets the flag for type 1.
            format.filter_data_type = uint8_t(text[3]);
            options.filter_data_type_is_1 = format.filter_data_type == 1 ? 1 : 0;
        }
        options.skip_compression = is_yes(t, SKIP_COMPRESSION) ? 1 : 0;
        options.skip_deduplication = is_yes(t, SKIP_DEDUPLICATION) ? 1 : 0;
        request.open_hint = is_yes(t, HINT) ? 1 : 0;
        options.skip_compaction = is_yes(t, DELETE_ON_CANCEL) ? 1 : 0;

        zr_observe_t *observe = transact_get_observe(t);
        if (observe != nullptr) {
            zr_observe_update(observe, "Filename", name.c_str(), 0);
            zr_observe_update(observe, "Use Direct IO", request.direct_io != 0 ? "True" : "False",
                              0);
        }
        const uint32_t width = vd_session_handle_get_blob_tag_size(session);
        // The tag starts as zeros and is sent whatever the outcome, so a request refused before
        // the store returns width zero bytes.
        std::vector<uint8_t> tag(width);
        vd_operation_statistics_t statistics;
        vd_operation_statistics_initialise(&statistics);
        std::string path;
        std::string root;
        if (vd_session_handle_get_type(session) != VD_SESSION_HANDLE_TYPE_LOCAL)
            prepared = zr_errstack_create(8, "Invalid handle type.");
        else
            prepared = vd_trans_local_file_path(file_write_root, name, &path, &root);
        if (prepared == nullptr) {
            // The request borrows these pointers, so path and root must outlive the store call.
            // The resolved path is used here, not the name the client sent.
            request.file_name = path.c_str();
            request.file_root = root.c_str();
            uint64_t stored = 0;
            prepared = vd_handle_store_file(
                session, log, vd_vollerand_get_statistics(vd_session_handle_get_vollerand(session)),
                &request, &format, &options, false, false, false, observe, tag.data(), &stored,
                nullptr, &statistics);
        }
        // The counts are sent just for a successful store that filled them in; otherwise the
        // channel stays empty, which the client half accepts.
        if (prepared == nullptr && statistics.valid != 0) {
            put_be(t, STATISTICS, statistics.input_bytes, 8);
            put_be(t, STATISTICS, statistics.unique_bytes_before, 8);
            put_be(t, STATISTICS, statistics.unique_bytes_after, 8);
            transact_end_channel(t, STATISTICS);
        }
        zr_errstack_t *error = prepared;
        // vd_trans_local_status destroys the error, so prepared is cleared first and the frame is
        // not left with a pointer to freed memory.
        prepared = nullptr;
        vd_trans_local_status(t, log, error);
        transact_write(t, TAG, tag.data(), width);
        // The observer outlasts this request, so its entries are taken out on success and failure
        // alike. An error from a removal is dropped.
        if (observe != nullptr)
            for (const char *entry : {"Filename", "Use Direct IO", "Filter"})
                if (zr_errstack_t *e = zr_observe_remove(observe, entry, 0))
                    zr_errstack_destroy(e);
        transact_send_eot(t);
        transact_complete(t);
        // A failed store also returns 0, as its error has gone to the client in the status; 2 is
        // kept for malformed requests.
        return 0;
    });
}
