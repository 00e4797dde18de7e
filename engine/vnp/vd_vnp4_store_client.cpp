// The VNP4 store client: creation, store calls cut into menus, the menu exchange with the
// answers to the server's blocklet requests (on the client's exchange thread while the caller
// makes the next menu), the tag, cancel and the end.
#include "engine/vnp/vd_vnp4_client.h"

#include "engine/session/vd_client.h"
#include "engine/session/vd_trans.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "engine/streams/vd_blob_parser.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/vnp/vd_vnp4_blocklet_reply.h"
#include "engine/vnp/vd_vnp4_blocklet_request.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "engine/vnp/vd_vnp4_compress_int.h"
#include "engine/vnp/vd_vnp4_menu_reply.h"
#include "engine/vnp/vd_vnp4_menu_request.h"
#include "engine/vnp/vd_vnp_misc.h"
#include "filters/compress/compress.h"
#include "filters/compress/compress_header.h"
#include "filters/compress/zr_compress_set.h"
#include "filters/signature/signature.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_thread.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr int32_t LZJB = 7;
constexpr uint32_t CODE_NOT_SUPPORTED = 7;
constexpr uint32_t MENU_CAPACITY = 1024;
constexpr uint32_t CODE_NETWORK = 10021;
constexpr char TEXT_UNEXPECTED_TAG[] = "Unexpected BLOB tag.";

zr_errstack_t *misuse(const char *text) {
    ZR_ASSERT_FAIL("%s", text);
    return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "%s", text);
}

// One menu exchange's arguments: the entries and the running tag are the exchange's to free.
struct menu_job_t {
    zr_array_t *entries = nullptr;
    vd_blob_tag_t *running = nullptr; // the tag signature's answer once the entries were added
    uint64_t offset = 0;
    bool tag_last = false, finish_last = false;
};

void drop_job(menu_job_t *job) {
    if (job->entries != nullptr)
        zr_array_destroy(job->entries);
    if (job->running != nullptr)
        vd_blob_tag_destroy(job->running);
    *job = {};
}

zr_errstack_t *send_menu(vd_vnp4_client_t *c, menu_job_t job);

} // namespace

// The exchange thread: runs one handed-over menu exchange at a time. The caller hands the next
// one over only after the previous one is answered, and touches the transaction, the counters,
// the tag and the statistics only while no exchange is in flight.
struct vd_vnp4_exchanger_t {
    std::mutex mutex;
    std::condition_variable changed;
    vd_vnp4_client_t *client = nullptr;
    zr_thread_t *thread = nullptr; // null: the system gave none, every exchange runs on the caller
    menu_job_t job;
    const uint8_t *job_buffer = nullptr; // the buffer the job's entries point into
    bool queued = false;                 // handed over, not taken yet
    bool busy = false;                   // handed over, not answered yet
    bool quit = false;
    zr_errstack_t *error = nullptr; // the answered exchange's failure, until collected
};

namespace {

void exchange_body(void *argument) {
    auto *x = static_cast<vd_vnp4_exchanger_t *>(argument);
    std::unique_lock<std::mutex> lock(x->mutex);
    for (;;) {
        x->changed.wait(lock, [&] { return x->quit || x->queued; });
        if (x->quit)
            break;
        menu_job_t job = x->job;
        x->job = {};
        x->queued = false;
        lock.unlock();
        zr_errstack_t *e = send_menu(x->client, job);
        lock.lock();
        x->error = e;
        x->busy = false;
        x->changed.notify_all();
    }
}

void end_exchanger(vd_vnp4_client_t *c) {
    vd_vnp4_exchanger_t *x = c->exchanger;
    if (x == nullptr)
        return;
    if (x->thread != nullptr) {
        {
            std::unique_lock<std::mutex> lock(x->mutex);
            x->changed.wait(lock, [&] { return !x->busy; });
            x->quit = true;
        }
        x->changed.notify_all();
        zr_thread_join(x->thread);
    }
    if (x->error != nullptr)
        zr_errstack_destroy(x->error);
    delete x;
    c->exchanger = nullptr;
}

// Until no exchange is in flight; with take, the failure of the last one handed over (else it
// is left for the next call).
zr_errstack_t *settle(const vd_vnp4_client_t *c, bool take = true) {
    vd_vnp4_exchanger_t *x = c->exchanger;
    if (x == nullptr)
        return nullptr;
    std::unique_lock<std::mutex> lock(x->mutex);
    x->changed.wait(lock, [&] { return !x->busy; });
    zr_errstack_t *e = take ? x->error : nullptr;
    if (take)
        x->error = nullptr;
    return e;
}

// The failure of an exchange answered meanwhile, without waiting for one in flight.
zr_errstack_t *answered_failure(vd_vnp4_client_t *c) {
    vd_vnp4_exchanger_t *x = c->exchanger;
    if (x == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> hold(x->mutex);
    if (x->busy)
        return nullptr;
    zr_errstack_t *e = x->error;
    x->error = nullptr;
    return e;
}

// The buffer the exchange in flight points into, or null.
const uint8_t *buffer_in_flight(vd_vnp4_client_t *c) {
    vd_vnp4_exchanger_t *x = c->exchanger;
    if (x == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> hold(x->mutex);
    return x->busy ? x->job_buffer : nullptr;
}

// Whether every entry's bytes lie in the client's buffer: the parser's own bytes (meta-data
// records, the filtered data) are remade by its next cycle, the buffer is kept until the
// exchange ends.
bool within_buffer(const vd_vnp4_client_t *c, const zr_array_t *entries) {
    const uint8_t *begin = c->buffer, *end = c->buffer + c->buffer_used;
    for (uint32_t i = 0; i < zr_array_count(entries); ++i) {
        const auto *b = static_cast<const vd_parsed_blocklet_t *>(zr_array_get(entries, i));
        const uint32_t n = std::max(b->blocklet_length, b->compressed_length);
        if (b->data < begin || b->data > end || uint64_t(end - b->data) < n)
            return false;
    }
    return true;
}

// The exchange thread, started at the first menu that can go out on it; null when the system
// gives no thread (the exchanges then run on the caller).
vd_vnp4_exchanger_t *exchanger_of(vd_vnp4_client_t *c) {
    if (c->exchanger == nullptr) {
        auto *x = new (std::nothrow) vd_vnp4_exchanger_t;
        if (x == nullptr)
            return nullptr;
        x->client = c;
        x->thread = zr_thread_create(exchange_body, x, "vnp4_exchange");
        c->exchanger = x;
    }
    return c->exchanger->thread != nullptr ? c->exchanger : nullptr;
}

// A menu's exchange, once the previous one is answered (its failure instead, the job dropped).
// The last menu of a tag or finish, and a menu that points outside the buffer, are exchanged
// here and answered on return; any other goes to the exchange thread.
zr_errstack_t *exchange(vd_vnp4_client_t *c, menu_job_t job, bool answered) {
    if (zr_errstack_t *e = settle(c)) {
        drop_job(&job);
        return e;
    }
    vd_vnp4_exchanger_t *x = answered || !within_buffer(c, job.entries) ? nullptr : exchanger_of(c);
    if (x == nullptr)
        return send_menu(c, job);
    {
        std::lock_guard<std::mutex> hold(x->mutex);
        x->job = job;
        x->job_buffer = c->buffer;
        x->queued = true;
        x->busy = true;
    }
    x->changed.notify_all();
    return nullptr;
}

void free_parts(vd_vnp4_client_t *c) {
    end_exchanger(c);
    if (c->parser != nullptr)
        vd_blob_parser_destroy(c->parser);
    if (c->blocklet_parser != nullptr)
        blocklet_parser_destroy(c->blocklet_parser);
    if (c->tag_signature != nullptr)
        sgf_destroy(c->tag_signature);
    if (c->tag != nullptr)
        vd_blob_tag_destroy(c->tag);
    vd_vnp4_helpers_destroy(c->helpers);
    if (c->compressor != nullptr)
        compress_destroy(c->compressor);
    zr_mem_free(c->working_block.address);
    zr_mem_free(c->compressed_block.address);
    zr_mem_free(c->buffer);
    zr_mem_free(c->spare);
    c->head_guard = VNP4_CLIENT_HEAD_DEAD;
    c->tail_guard = VNP4_CLIENT_TAIL_DEAD;
    zr_mem_free(c);
}

zr_errstack_t *allocate(const char *reference, uint64_t n, uint8_t **out) {
    if (n > UINT32_MAX)
        return zr_errstack_create(10009, "A VNP4 buffer of %llu bytes is too large.",
                                  static_cast<unsigned long long>(n));
    void *block = nullptr;
    if (zr_errstack_t *e = vd_wrapper_malloc(reference, static_cast<uint32_t>(n), &block))
        return e;
    *out = static_cast<uint8_t *>(block);
    return nullptr;
}

// The compressor the server's settings allow, or none.
zr_errstack_t *make_compressor(vd_vnp4_client_t *c, const vd_settings_t *settings,
                               bool skip_compression, bool skip_source_compression) {
    const int64_t function = vd_settings_get(settings, VD_SETTING_COMPRESSION_FUNCTION);
    if (skip_compression || skip_source_compression || function == 0 ||
        vd_settings_get(settings, VD_SETTING_CLUSTER_RUN_SIZE) != 0)
        return nullptr;
    int32_t algorithm = 0;
    // The set names ids that have no compressor here: both must know the algorithm.
    if (function >= 1 && function <= 10 &&
        zr_compress_set_contains(zr_compress_set_all(), static_cast<int32_t>(function)) &&
        compress_algorithm_constant(static_cast<uint32_t>(function)) != nullptr)
        algorithm = static_cast<int32_t>(function);
    else if (zr_compress_set_contains(vd_client_get_compress_set(c->client), LZJB))
        algorithm = LZJB;
    if (algorithm == 0)
        return nullptr;
    c->compressor = compress_create(static_cast<uint32_t>(algorithm), c->compress_header_version);
    c->compress_algorithm = static_cast<uint32_t>(algorithm);
    if (c->compressor == nullptr)
        return zr_errstack_create(10009, "Could not create compressor %d.", algorithm);
    const uint64_t maximum =
        static_cast<uint64_t>(vd_settings_get(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH));
    const uint64_t header = compress_header_size(c->compress_header_version);
    uint8_t *working = nullptr;
    uint8_t *compressed = nullptr;
    if (zr_errstack_t *e = allocate("5E1C70A3", maximum + header, &working))
        return e;
    c->working_block = {working, static_cast<uint32_t>(maximum + header)};
    if (zr_errstack_t *e = allocate("5E1C70A4", maximum + header + 4, &compressed))
        return e;
    c->compressed_block = {compressed, static_cast<uint32_t>(maximum + header + 4)};
    return nullptr;
}

// The set-up once the record exists: steps that may fail, in order.
zr_errstack_t *set_up(vd_vnp4_client_t *c, uint8_t filter_type, bool store_option) {
    const vd_settings_t *settings = vd_client_get_settings(c->client);
    // The server's settings: verified before anything is built from them.
    if (zr_errstack_t *e = vd_vnp_blocklet_parser_from_settings(settings, &c->blocklet_parser))
        return e;
    // The lengths the buffers are made for, the hash and the tag algorithm: values that select
    // nothing would reach assertions further on. An unknown compression function is not
    // refused: it falls back to LZJB or to none.
    for (uint32_t id :
         {VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, VD_SETTING_HASH_FUNCTION, VD_SETTING_BLOB_TAG})
        if (zr_errstack_t *e = vd_settings_verify(settings, id)) {
            zr_errstack_add(e, "The server's settings cannot be used for a VNP4 store.");
            return e;
        }
    c->tag_algorithm = static_cast<uint64_t>(vd_settings_get(settings, VD_SETTING_BLOB_TAG));
    c->tag_length = vd_settings_get_blob_tag_length(settings);
    if (c->tag_length == 0 || c->tag_length > VD_BLOB_TAG_MAX_WIDTH)
        return zr_errstack_create(9, "A BLOB tag of %u bytes cannot be held.", c->tag_length);
    if (c->tag_algorithm != VNP4_TAG_SEQUENCE) {
        c->tag_signature =
            sgf_create(static_cast<int32_t>(vd_settings_get_signature_function(settings)));
    }
    if (zr_errstack_t *e = vd_blob_parser_create(settings, c->blocklet_parser, nullptr, 0, c->log,
                                                 filter_type, nullptr, &c->parser))
        return e;
    transact_t *t = c->transaction;
    if (zr_errstack_t *e = vd_vnp4_write_client_configuration(
            t, VNP4_CHANNEL_CONFIGURATION, store_option ? VNP4_CLIENT_FLAG_STORE_OPTION : 0,
            VNP4_PROTOCOL_VERSION))
        return e;
    if (zr_errstack_t *e = transact_send_text_nothrow(t, VNP4_CHANNEL_NAME, "VNP4Server"))
        return e;
    c->state = VNP4_CLIENT_ACTIVE;
    uint16_t version = 0;
    zr_errstack_t *e = vd_vnp4_read_server_version(t, c->log, &version);
    if (e == nullptr && (version == 0 || version > VNP4_PROTOCOL_VERSION))
        e = vd_vnp4_protocol_error("Incompatible VNP4 version.");
    if (e == nullptr && version < VNP4_PROTOCOL_V3)
        e = vd_vnp4_protocol_error("VNP4 store unsupported by remote server.");
    if (!transact_failed(t)) {
        zr_errstack_t *reset = transact_channel_reset(t, VNP4_CHANNEL_NAME);
        if (e == nullptr)
            e = reset;
        else if (reset != nullptr)
            zr_errstack_destroy(reset);
    }
    if (e != nullptr)
        return e;
    c->protocol_version = version;
    uint32_t pending = 0;
    if ((e = vd_vnp4_receive_server_configuration(t, c->log, &pending, &c->menu_count,
                                                  &c->compress_header_version)) != nullptr)
        return e;
    return nullptr;
}

// Where the request's entry lies in the menu, searching forward from *position.
const vd_parsed_blocklet_t *find_entry(const zr_array_t *menu, uint32_t *position,
                                       const vd_parsed_blocklet_t *wanted) {
    for (uint32_t i = *position; i < zr_array_count(menu); ++i) {
        const auto *b = static_cast<const vd_parsed_blocklet_t *>(zr_array_get(menu, i));
        if (vd_blocklet_hash_equal(&b->hash, &wanted->hash)) {
            *position = i + 1;
            return b;
        }
    }
    *position = zr_array_count(menu);
    return nullptr;
}

zr_errstack_t *answer_blocklet_request(vd_vnp4_client_t *c, const zr_array_t *menu,
                                       const vd_vnp4_blocklet_request_t *request) {
    transact_t *t = c->transaction;
    const uint32_t count = zr_array_count(request->entries);
    c->blocklets_requested += count;
    const bool flag_a = vd_vnp4_blocklet_request_get_flag_a(request);
    const bool flag_b = vd_vnp4_blocklet_request_get_flag_b(request);
    // The entries asked for, up to the first that the menu does not hold.
    std::vector<vd_parsed_blocklet_t> found;
    found.reserve(count);
    vd_parsed_blocklet_t *unknown = nullptr;
    uint32_t position = 0;
    for (uint32_t i = 0; i < count; ++i) {
        auto *wanted = static_cast<vd_parsed_blocklet_t *>(zr_array_get(request->entries, i));
        const vd_parsed_blocklet_t *entry = find_entry(menu, &position, wanted);
        if (entry == nullptr) {
            unknown = wanted;
            break;
        }
        found.push_back(*entry);
    }
    const vd_vnp4_compressor_t own{c->skip_compression == 0 ? c->compressor : nullptr,
                                   c->compress_algorithm, c->compress_header_version,
                                   &c->working_block, &c->compressed_block};
    zr_errstack_t *e = vd_vnp4_compress_and_send(
        &c->helpers, own, found.data(), uint32_t(found.size()), [&](vd_parsed_blocklet_t *b) {
            vd_vnp4_blocklet_reply_t reply;
            vd_vnp4_blocklet_reply_initialise(&reply, flag_a, flag_b, b, nullptr);
            zr_errstack_t *written = vd_vnp4_blocklet_reply_write(
                &reply, c->protocol_version, t, VNP4_CHANNEL_BLOCKLET, nullptr, c->log);
            vd_vnp4_blocklet_reply_finalise(&reply);
            if (written == nullptr)
                c->blocklet_replies += 1;
            return written;
        });
    if (e == nullptr && unknown != nullptr) {
        // The server waits for a reply per entry: it is told why none comes, and fails the
        // menu on it, rather than both sides waiting for ever.
        zr_errstack_t *why =
            vd_vnp4_protocol_error("The server asked for a blocklet that the menu does not hold.");
        vd_vnp4_blocklet_reply_t reply;
        vd_vnp4_blocklet_reply_initialise(&reply, flag_a, flag_b, unknown, why);
        e = vd_vnp4_blocklet_reply_write(&reply, c->protocol_version, t, VNP4_CHANNEL_BLOCKLET,
                                         nullptr, c->log);
        vd_vnp4_blocklet_reply_finalise(&reply);
        if (e == nullptr)
            c->blocklet_replies += 1;
    }
    if (e == nullptr && count > 0)
        e = transact_flush_nothrow(t, VNP4_CHANNEL_BLOCKLET);
    return e;
}

// The tag of a reply, judged against what the client knows; running is the tag signature's
// answer as the menu went out.
zr_errstack_t *take_tag(vd_vnp4_client_t *c, const vd_vnp4_menu_reply_t *reply, bool tag_last,
                        const vd_blob_tag_t *running) {
    if (reply->tag != nullptr) {
        // A tag of another width than the pool's would hand the caller bytes that are not it.
        if (vd_blob_tag_get_width(reply->tag) != c->tag_length)
            return vd_vnp4_protocol_error(TEXT_UNEXPECTED_TAG);
        if (c->tag == nullptr)
            c->tag = vd_blob_tag_duplicate(reply->tag);
        else if (!vd_blob_tag_is_equal(c->tag, reply->tag))
            return vd_vnp4_protocol_error(TEXT_UNEXPECTED_TAG);
        return nullptr;
    }
    if ((tag_last || vd_vnp4_menu_reply_is_final(reply)) && c->tag == nullptr) {
        if (running == nullptr)
            return vd_vnp4_protocol_error(TEXT_UNEXPECTED_TAG);
        c->tag = vd_blob_tag_duplicate(running);
    }
    return nullptr;
}

// One menu and everything until its reply. Takes the job's entries and tag over.
zr_errstack_t *send_menu(vd_vnp4_client_t *c, menu_job_t job) {
    transact_t *t = c->transaction;
    zr_array_t *entries = job.entries;
    vd_blob_tag_t *running = job.running;
    const bool tag_last = job.tag_last, finish_last = job.finish_last;
    const uint64_t offset = job.offset;
    const bool first = c->state == VNP4_CLIENT_ACTIVE && c->blocklets_offered == 0;
    const uint32_t count = zr_array_count(entries);
    vd_vnp4_menu_request_t *request = vd_vnp4_menu_request_create_initialised(
        true, c->skip_compression != 0, first, tag_last, finish_last, c->compressor != nullptr,
        false, entries, c->blocklets_offered, running, offset);
    uint64_t data_bytes = 0;
    zr_errstack_t *e = vd_vnp4_menu_request_write(request, c->protocol_version, t,
                                                  VNP4_CHANNEL_MENU, c->log, &data_bytes);
    if (e == nullptr)
        e = transact_flush_nothrow(t, VNP4_CHANNEL_MENU);
    if (e == nullptr) {
        c->menus_sent += 1;
        c->blocklets_offered += count;
    }
    // Blocklet requests until the menu's reply is there.
    while (e == nullptr) {
        if (transact_available(t, VNP4_CHANNEL_BLOCKLET) > 0) {
            // The request is filled only when it was read whole.
            vd_vnp4_blocklet_request_t blocklets{};
            e = vd_vnp4_blocklet_request_read(t, VNP4_CHANNEL_BLOCKLET, c->log, &blocklets);
            if (e == nullptr) {
                c->blocklet_requests += 1;
                e = answer_blocklet_request(c, request->entries, &blocklets);
                vd_vnp4_blocklet_request_finalise(&blocklets);
            }
            continue;
        }
        // The reply is there, or its channel has ended and reading it says why.
        if (transact_channel_state(t, VNP4_CHANNEL_MENU) != 1)
            break;
        bool arrived = false;
        e = vd_vnp4_wait_input(t, -1, c->log, &arrived);
    }
    vd_vnp4_menu_reply_t *reply = nullptr;
    if (e == nullptr) {
        reply = vd_vnp4_menu_reply_create();
        e = vd_vnp4_menu_reply_read(reply, t, VNP4_CHANNEL_MENU, c->log);
    }
    if (e == nullptr && reply->error != nullptr) {
        e = reply->error;
        reply->error = nullptr;
    }
    if (e == nullptr) {
        c->menu_replies += 1;
        if (reply->statistics.valid != 0)
            vd_operation_statistics_copy(&c->statistics, &reply->statistics);
        e = take_tag(c, reply, tag_last, running);
    }
    if (reply != nullptr)
        vd_vnp4_menu_reply_destroy(reply);
    vd_vnp4_menu_request_destroy(request);
    return e;
}

zr_errstack_t *grow(vd_vnp4_client_t *c, uint64_t needed) {
    if (c->buffer_capacity >= needed)
        return nullptr;
    uint8_t *bigger = nullptr;
    if (zr_errstack_t *e = allocate("5E1C70A5", needed, &bigger))
        return e;
    if (c->buffer_used > 0)
        memcpy(bigger, c->buffer, c->buffer_used);
    zr_mem_free(c->buffer);
    c->buffer = bigger;
    c->buffer_capacity = needed;
    return nullptr;
}

// The bytes the last cycle left to the buffer's start, with room for length more after them: in
// the buffer itself, unless the exchange in flight points into it; then in the spare, which
// becomes the buffer.
zr_errstack_t *carry_over(vd_vnp4_client_t *c, uint64_t length) {
    const uint64_t carried = c->buffer_used - c->buffer_consumed;
    if (buffer_in_flight(c) != c->buffer) {
        memmove(c->buffer, c->buffer + c->buffer_consumed, carried);
        c->buffer_used = carried;
        c->buffer_consumed = 0;
        return grow(c, carried + length);
    }
    if (c->spare_capacity < carried + length) {
        uint8_t *bigger = nullptr;
        if (zr_errstack_t *e = allocate("5E1C70A6", carried + length, &bigger))
            return e;
        zr_mem_free(c->spare);
        c->spare = bigger;
        c->spare_capacity = carried + length;
    }
    if (carried > 0)
        memcpy(c->spare, c->buffer + c->buffer_consumed, carried);
    std::swap(c->buffer, c->spare);
    std::swap(c->buffer_capacity, c->spare_capacity);
    c->buffer_used = carried;
    c->buffer_consumed = 0;
    return nullptr;
}

// One piece of a store call: into the buffer, through the parser and out in menus.
zr_errstack_t *store_piece(vd_vnp4_client_t *c, const uint8_t *data, uint32_t length, bool tag,
                           bool finish) {
    // A menu answered meanwhile that failed: nothing after it goes out.
    if (zr_errstack_t *e = answered_failure(c))
        return e;
    if (zr_errstack_t *e = carry_over(c, length))
        return e;
    uint8_t *fresh = c->buffer + c->buffer_used;
    if (length > 0)
        memcpy(fresh, data, length);
    vd_munge_buffer(fresh, length, c->munge_value);
    if (c->tag_algorithm == VNP4_TAG_HASH && length > 0)
        sgf_add(c->tag_signature, fresh, length);
    if (zr_errstack_t *e =
            vd_blob_parser_add_data(c->parser, c->buffer, static_cast<uint32_t>(c->buffer_used),
                                    length, tag || finish ? 1 : 0))
        return e;
    c->buffer_used += length;
    zr_errstack_t *e = nullptr;
    bool more = true;
    while (e == nullptr && more) {
        zr_array_t *menu = zr_array_create(sizeof(vd_parsed_blocklet_t));
        zr_array_set_minimum(menu, std::min(c->menu_count, MENU_CAPACITY));
        vd_parsed_blocklet_t b;
        while (zr_array_count(menu) < c->menu_count) {
            more = vd_blob_parser_next(c->parser, &b);
            if (!more)
                break;
            zr_array_append(menu, &b);
            if (c->tag_algorithm == VNP4_TAG_HASH_OF_HASHES)
                sgf_add(c->tag_signature, b.hash.bytes, b.hash.width);
        }
        if (zr_array_count(menu) > 0 || tag || finish) {
            menu_job_t job;
            job.entries = menu;
            if (c->tag_signature != nullptr)
                job.running = vd_blob_tag_create(sgf_answer(c->tag_signature), c->tag_length);
            job.offset = vd_blob_parser_get_length(c->parser);
            job.tag_last = tag && !more;
            job.finish_last = finish && !more;
            e = exchange(c, job, job.tag_last || job.finish_last);
        } else {
            zr_array_destroy(menu);
        }
    }
    if (e != nullptr) {
        // The parser's cycle is left unfinished: the client has failed and stores nothing more.
        vd_parsed_blocklet_t rest;
        while (vd_blob_parser_next(c->parser, &rest)) {
        }
        return e;
    }
    // Dropped at the next piece: a menu in flight may still point into them.
    c->buffer_consumed = vd_blob_parser_get_consumed(c->parser);
    return nullptr;
}

// A failed store: the server is told unless the connection failed or the server itself found
// the menu inconsistent; the client stores nothing more.
zr_errstack_t *fail(vd_vnp4_client_t *c, zr_errstack_t *e) {
    transact_t *t = c->transaction;
    if (transact_failed(t)) {
        if (zr_errstack_get_code(e) != CODE_NETWORK)
            vd_trans_network_error(&e);
    } else if (zr_errstack_get_code(e) != CODE_NETWORK &&
               zr_errstack_get_code(e) != VNP4_INCONSISTENT_MENU) {
        if (zr_errstack_t *cancel = vd_vnp4_send_cancel(t, e, c->log))
            zr_errstack_destroy(cancel);
    }
    c->state = VNP4_CLIENT_FAILED;
    return e;
}

} // namespace

void vd_vnp4_client_check(const vd_vnp4_client_t *c) {
    if (c == nullptr) {
        ZR_ASSERT_FAIL("NULL VNP4 client.");
        return;
    }
    ZR_ASSERT(c->head_guard == VNP4_CLIENT_HEAD, "Magic 1.");
    ZR_ASSERT(c->tail_guard == VNP4_CLIENT_TAIL, "Magic 2.");
}

zr_errstack_t *vd_vnp4_client_create(vd_client_t *client, uint8_t filter_type,
                                     bool skip_compression, bool skip_source_compression,
                                     bool store_option, uint16_t munge, zr_log_t *log,
                                     zr_observe_t *observe, uint32_t buffer_size,
                                     vd_vnp4_client_t **out) {
    *out = nullptr;
    auto *c = static_cast<vd_vnp4_client_t *>(zr_mem_alloc(sizeof(vd_vnp4_client_t)));
    new (c) vd_vnp4_client_t{};
    c->head_guard = VNP4_CLIENT_HEAD;
    c->tail_guard = VNP4_CLIENT_TAIL;
    c->client = client;
    c->transaction = vd_client_get_transaction(client);
    c->state = VNP4_CLIENT_CREATED;
    c->skip_compression = skip_compression ? 1 : 0;
    c->munge_value = munge;
    c->log = log;
    c->observe = observe;
    c->menu_count = VNP4_DEFAULT_MENU_COUNT;
    c->compress_header_version = VNP4_DEFAULT_COMPRESS_HEADER_VERSION;
    vd_operation_statistics_initialise(&c->statistics);
    zr_errstack_t *e = grow(c, buffer_size);
    if (e == nullptr)
        e = set_up(c, filter_type, store_option);
    if (e == nullptr)
        e = make_compressor(c, vd_client_get_settings(client), skip_compression,
                            skip_source_compression);
    if (e != nullptr) {
        if (c->state == VNP4_CLIENT_ACTIVE && !transact_failed(c->transaction)) {
            if (zr_errstack_t *cancel = vd_vnp4_send_cancel(c->transaction, nullptr, log))
                zr_errstack_destroy(cancel);
        }
        if (transact_failed(c->transaction) && zr_errstack_get_code(e) != CODE_NETWORK)
            vd_trans_network_error(&e);
        free_parts(c);
        return e;
    }
    *out = c;
    return nullptr;
}

zr_errstack_t *vd_vnp4_client_store(vd_vnp4_client_t *c, const void *data, uint64_t length,
                                    bool tag, bool finish) {
    vd_vnp4_client_check(c);
    if (tag && finish)
        return misuse("Tagging a VNP4 store stream on finish.");
    if (length == 0 && !tag && !finish)
        return misuse("Zero blocks are only on tag or finish.");
    if (data == nullptr && length > 0)
        return misuse("Missing data to store.");
    if (c->state != VNP4_CLIENT_ACTIVE &&
        !(c->state == VNP4_CLIENT_TAGGED && finish && length == 0))
        return misuse("Invalid store VNP4 state.");
    const auto *bytes = static_cast<const uint8_t *>(data);
    zr_errstack_t *e = nullptr;
    uint64_t done = 0;
    // A large call goes to the parser in pieces: only where its menus are cut differs.
    do {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(length - done, VNP4_CLIENT_PIECE));
        const bool last = done + n == length;
        e = store_piece(c, bytes == nullptr ? nullptr : bytes + done, n, tag && last,
                        finish && last);
        done += n;
    } while (e == nullptr && done < length);
    if (e != nullptr) {
        // An exchange still in flight comes first: it carries earlier bytes, and the
        // transaction is its until it ends.
        if (zr_errstack_t *earlier = settle(c)) {
            zr_errstack_destroy(e);
            e = earlier;
        }
        return fail(c, e);
    }
    if (tag || finish) {
        if (c->tag == nullptr) {
            c->state = VNP4_CLIENT_FAILED;
            return vd_vnp4_protocol_error(TEXT_UNEXPECTED_TAG);
        }
        c->state = tag ? VNP4_CLIENT_TAGGED : VNP4_CLIENT_FINISHED;
    }
    return nullptr;
}

zr_errstack_t *vd_vnp4_client_tag(vd_vnp4_client_t *c) {
    vd_vnp4_client_check(c);
    if (c->state != VNP4_CLIENT_ACTIVE)
        return misuse("Invalid VNP4 stream state.");
    return vd_vnp4_client_store(c, nullptr, 0, true, false);
}

void vd_vnp4_client_get_tag(const vd_vnp4_client_t *c, uint8_t *tag) {
    vd_vnp4_client_check(c);
    if (c->tag == nullptr) {
        ZR_ASSERT_FAIL("VNP4 client stream is not tagged #3.");
        return;
    }
    memcpy(tag, vd_blob_tag_get_data(c->tag), c->tag_length);
}

zr_errstack_t *vd_vnp4_client_finish(vd_vnp4_client_t *c) {
    vd_vnp4_client_check(c);
    if (vd_vnp4_client_has_ended(c))
        return nullptr;
    return vd_vnp4_client_store(c, nullptr, 0, false, true);
}

zr_errstack_t *vd_vnp4_client_cancel(vd_vnp4_client_t *c) {
    vd_vnp4_client_check(c);
    if (c->state != VNP4_CLIENT_ACTIVE)
        return misuse("Stream must be active.");
    // A menu that failed after its call returned: the server hears of that failure instead.
    if (zr_errstack_t *failed = settle(c))
        return fail(c, failed);
    zr_errstack_t *e = vd_vnp4_send_cancel(c->transaction, nullptr, c->log);
    c->state = e == nullptr ? VNP4_CLIENT_CANCELLED : VNP4_CLIENT_FAILED;
    return e;
}

bool vd_vnp4_client_is_active(const vd_vnp4_client_t *c) {
    vd_vnp4_client_check(c);
    return c->state == VNP4_CLIENT_ACTIVE;
}

bool vd_vnp4_client_has_ended(const vd_vnp4_client_t *c) {
    vd_vnp4_client_check(c);
    return c->state == VNP4_CLIENT_FINISHED || c->state == VNP4_CLIENT_CANCELLED ||
           c->state == VNP4_CLIENT_FAILED;
}

zr_errstack_t *vd_vnp4_client_get_operation_statistics(const vd_vnp4_client_t *c,
                                                       vd_operation_statistics_t *statistics) {
    vd_vnp4_client_check(c);
    settle(c, false);
    if (c->statistics.valid == 0)
        return zr_errstack_create(CODE_NOT_SUPPORTED, "Vollerand feature is not supported.");
    vd_operation_statistics_copy(statistics, &c->statistics);
    return nullptr;
}

void vd_vnp4_client_destroy(vd_vnp4_client_t *c) {
    vd_vnp4_client_check(c);
    if (c->state == VNP4_CLIENT_ACTIVE)
        ZR_ASSERT_FAIL("Stream must not be active.");
    free_parts(c);
}
