// The blocklet server. A request is split into jobs of at most a quarter of the job memory
// each, so that four jobs' data can be read at once; jobs start from the head while the slab
// has room and are completed, answered and dropped from the head. An entry is served only when
// a menu in flight offered it: a target cannot read other blocklets of the source pool, nor ask
// for a blocklet that never fits the job memory.
#include "engine/vnp/vd_vnp4_blocklet_server.h"

#include "engine/blob/vd_blob_tag.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_statistics.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/vnp/vd_vnp4_blocklet_reply.h"
#include "engine/vnp/vd_vnp4_blocklet_request.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "engine/vnp/vd_vnp_pool.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_mem_slab.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <map>
#include <string>

namespace {

// Turns requests read from one channel into a queue of jobs and answers them in queue order. The
// service call fills the queue and starts retrieves; the finish call waits for the head's
// retrieve, sends its replies and gives its memory back to the slab, so that a later service call
// can start more. The first `started` jobs of the deque are those holding slab memory. A failure
// in either call goes through abort_server, which reports it to the target where it can, empties
// the queue and leaves the server stopped. A menu must be offered before a request for its
// blocklets is read.
constexpr uint32_t FRAME = 4096;

// One retrieve's share of a request. The slab memory is null until the job starts, and destroy_job
// does not free it: pop_job gives it back first.
struct blocklet_job {
    zr_array_t *entries = nullptr; // of vd_parsed_blocklet_t, owned
    vd_blob_tag_t *tag = nullptr;  // owned
    bool flag_a = false;
    bool flag_b = false;
    bool compressed = false;
    // Sum of the entries' blocklet_length, and so the size of the slab piece the job asks for.
    uint64_t data_bytes = 0;
    uint64_t job = 0; // the retrieve job while it runs
    bool running = false;
    uint8_t *memory = nullptr;

    uint32_t count() const { return zr_array_count(entries); }
    vd_parsed_blocklet_t *entry(uint32_t i) const {
        return static_cast<vd_parsed_blocklet_t *>(zr_array_get(entries, i));
    }
};

// An offered blocklet: its record as the source's list holds it, and in how many menus.
struct offered {
    vd_parsed_blocklet_t record;
    // Counts offered entries under this key, so a blocklet in two menus stays servable until both
    // are withdrawn.
    uint32_t menus;
};

// The key is the hash bytes followed by the length and the cluster as raw 32-bit words, so a
// request matches only when all three agree. A 20-byte hash gives a 28-byte key. The words keep
// the machine's byte order, which suffices because keys are compared only within this map.
std::string key_of(const vd_parsed_blocklet_t *b) {
    std::string k(reinterpret_cast<const char *>(vd_blocklet_hash_get_bytes(&b->hash)),
                  vd_blocklet_hash_get_width(&b->hash));
    const uint32_t words[2] = {b->blocklet_length, b->cluster};
    return k.append(reinterpret_cast<const char *>(words), sizeof words);
}

void drop(zr_errstack_t *e) {
    if (e != nullptr)
        zr_errstack_destroy(e);
}

void destroy_job(blocklet_job *job) {
    if (job->entries != nullptr)
        zr_array_destroy(job->entries);
    if (job->tag != nullptr)
        vd_blob_tag_destroy(job->tag);
    delete job;
}

} // namespace

// The calls, transaction, log and retrieve are borrowed: destroy frees none of them, and the
// retrieve must still exist then because running jobs are waited for.
struct vd_vnp4_blocklet_server_t {
    uint32_t head_guard = VNP4_BLOCKLET_SERVER_HEAD;
    const vd_vnp_pool_t *calls;
    vd_session_handle_t *session;
    transact_t *transaction;
    uint16_t channel;
    zr_log_t *log;
    uint32_t protocol_version;
    uint64_t compress_parameters;
    vd_statistics_t *statistics;
    bool input_ended = false;
    vd_retrieve_parsed_t *retrieve;
    zr_errstack_t *menu_error = nullptr;
    uint8_t *memory = nullptr;
    uint32_t memory_size = 0;
    uint32_t maximum_length;
    zr_mem_slab_t *slab = nullptr;
    uint32_t started = 0;
    // Never cleared once set. Requests read afterwards are consumed from the channel but queue no
    // job.
    bool stopped = false;
    std::deque<blocklet_job *> jobs;
    uint32_t replies_sent = 0;
    std::map<std::string, offered> offers;
    // The first entry of a request refused while it was read: the target is told why on it.
    bool has_refused = false;
    vd_parsed_blocklet_t refused{};
    uint32_t tail_guard = VNP4_BLOCKLET_SERVER_TAIL;
};

namespace {

void check(const vd_vnp4_blocklet_server_t *s) {
    ZR_ASSERT(s != nullptr && s->head_guard == VNP4_BLOCKLET_SERVER_HEAD &&
                  s->tail_guard == VNP4_BLOCKLET_SERVER_TAIL,
              "Corrupted blocklet server.");
}

// The offered record the request's entry names, or a refusal.
zr_errstack_t *offered_record(vd_vnp4_blocklet_server_t *s, const vd_parsed_blocklet_t *wanted,
                              vd_parsed_blocklet_t *record) {
    if (wanted->blocklet_length > s->maximum_length)
        return vd_vnp4_protocol_error("Blocklet request longer than the longest blocklet.");
    // The peer supplies only the key; the remaining fields of the record come from the offer.
    auto it = s->offers.find(key_of(wanted));
    if (it == s->offers.end())
        return vd_vnp4_protocol_error("Blocklet request for a blocklet that was not offered.");
    *record = it->second.record;
    record->data = nullptr;
    return nullptr;
}

// Copies the flags but not the tag, which read_request duplicates only when it queues the job.
blocklet_job *new_job(const vd_vnp4_blocklet_request_t *request) {
    auto *job = new blocklet_job;
    job->entries = zr_array_create(sizeof(vd_parsed_blocklet_t));
    job->flag_a = request->flag_a != 0;
    job->flag_b = request->flag_b != 0;
    job->compressed = request->compressed != 0;
    return job;
}

// Reads one request and queues it as one or more jobs. At a refused entry the job being filled is
// destroyed, while jobs already queued from this request stay for abort_server to answer.
zr_errstack_t *read_request(vd_vnp4_blocklet_server_t *s) {
    vd_vnp4_blocklet_request_t request;
    vd_vnp4_blocklet_request_clear(&request);
    if (zr_errstack_t *e =
            vd_vnp4_blocklet_request_read(s->transaction, s->channel, s->log, &request))
        return e;
    // The job memory is at least four times the longest blocklet, so an entry that passed
    // offered_record never exceeds the quarter on its own.
    const uint64_t quarter = s->memory_size / 4;
    blocklet_job *job = new_job(&request);
    zr_errstack_t *e = nullptr;
    for (uint32_t i = 0; i < zr_array_count(request.entries) && e == nullptr && !s->stopped; i++) {
        const auto *wanted =
            static_cast<const vd_parsed_blocklet_t *>(zr_array_get(request.entries, i));
        vd_parsed_blocklet_t record{};
        if ((e = offered_record(s, wanted, &record)) != nullptr) {
            // Kept by value because the request is finalised before abort_server sends the
            // refusal.
            s->refused = *wanted;
            s->refused.data = nullptr;
            s->has_refused = true;
            break;
        }
        // The count test keeps an empty job from being queued. With a quarter of 3072, entries of
        // 2000, 1000 and 500 bytes split after the second: 3000 fits, 3500 does not.
        if (job->count() > 0 && job->data_bytes + record.blocklet_length > quarter) {
            // Each job owns its tag, so every one gets a duplicate; the request's own goes with
            // the finalise below.
            job->tag = request.tag != nullptr ? vd_blob_tag_duplicate(request.tag) : nullptr;
            s->jobs.push_back(job);
            job = new_job(&request);
        }
        zr_array_append(job->entries, &record);
        job->data_bytes += record.blocklet_length;
    }
    if (e == nullptr && !s->stopped && job->count() > 0) {
        job->tag = request.tag != nullptr ? vd_blob_tag_duplicate(request.tag) : nullptr;
        s->jobs.push_back(job);
    } else {
        destroy_job(job);
    }
    vd_vnp4_blocklet_request_finalise(&request);
    return e;
}

// The entries the queued jobs hold.
uint64_t queued_entries(const vd_vnp4_blocklet_server_t *s) {
    uint64_t n = 0;
    for (const blocklet_job *job : s->jobs)
        n += job->count();
    return n;
}

// Requests are read while fewer than 100 jobs and fewer than a menu's most entries wait: a
// target that asks for the same blocklets again and again waits for its answers instead of
// growing the queue.
zr_errstack_t *read_requests(vd_vnp4_blocklet_server_t *s) {
    // The limits are tested between requests, and a request once read is queued whole.
    while (!s->input_ended && s->jobs.size() < VNP4_BLOCKLET_SERVER_MAX_JOBS &&
           queued_entries(s) < VNP4_MAX_ENTRIES) {
        const uint32_t state = transact_channel_state(s->transaction, s->channel);
        if (state == 0) {
            s->input_ended = true;
            break;
        }
        // Nothing to read now, but the input has not ended: the next service call looks again.
        if (state == 1)
            break;
        if (zr_errstack_t *e = read_request(s))
            return e;
    }
    return nullptr;
}

// Starts queued jobs in order until the slab has no room, which is not an error. If a start fails,
// the jobs started before it keep running and the caller must deal with them.
zr_errstack_t *start_jobs(vd_vnp4_blocklet_server_t *s) {
    while (s->started < s->jobs.size()) {
        if (!s->stopped && s->menu_error != nullptr)
            return zr_errstack_copy(s->menu_error);
        blocklet_job *job = s->jobs[s->started];
        // Blocklets of length 0 can make a job of 0 bytes; asking for at least 1 lets a null
        // result mean that there is no room.
        const uint64_t bytes = std::max<uint64_t>(job->data_bytes, 1);
        auto *memory = static_cast<uint8_t *>(zr_mem_slab_allocate_bytes(s->slab, uint32_t(bytes)));
        if (memory == nullptr)
            break; // a completed job gives its room back
        // Compression takes place only when the request asked for it; all ones tells the retrieve
        // to leave the data uncompressed.
        zr_errstack_t *e = s->calls->retrieve_parsed_start_job(
            s->retrieve, memory, bytes, job->entries,
            job->compressed ? s->compress_parameters : ~0ull, &job->job);
        // The job has not recorded the memory yet, so it is freed here; pop_job would not see it.
        if (e != nullptr) {
            zr_mem_slab_free(s->slab, memory);
            return e;
        }
        job->memory = memory;
        job->running = true;
        s->started++;
    }
    return nullptr;
}

// Sends one entry's data, or the error in its place. The error is copied, so the caller still owns
// it. Only the last reply flushes or ends the channel.
zr_errstack_t *send_reply(vd_vnp4_blocklet_server_t *s, blocklet_job *job, uint32_t index,
                          vd_parsed_blocklet_t *entry, zr_errstack_t *error, bool last) {
    if (error != nullptr)
        entry->data = nullptr;
    vd_vnp4_blocklet_reply_t reply;
    // A refused entry has no job, and its reply goes out with both flags false.
    vd_vnp4_blocklet_reply_initialise(&reply, job != nullptr && job->flag_a,
                                      job != nullptr && job->flag_b, entry,
                                      error != nullptr ? zr_errstack_copy(error) : nullptr);
    zr_errstack_t *e = vd_vnp4_blocklet_reply_write(&reply, s->protocol_version, s->transaction,
                                                    s->channel, s->statistics, s->log);
    vd_vnp4_blocklet_reply_finalise(&reply);
    (void)index;
    if (e == nullptr && last) {
        // The head job is still queued while its replies go out: the channel may end once it
        // is dropped and the target asks for nothing more.
        if (s->input_ended && s->jobs.size() <= 1) {
            e = transact_end_channel_nothrow(s->transaction, s->channel);
            if (e == nullptr)
                e = transact_channel_reset(s->transaction, s->channel);
        } else {
            e = transact_flush_nothrow(s->transaction, s->channel);
        }
    }
    // Error replies count too; a reply whose write, flush or channel end failed does not.
    if (e == nullptr)
        s->replies_sent++;
    return e;
}

// Waits for the head's retrieve and sends one reply per entry. The job stays queued either way: on
// success the caller pops it, on failure abort_server uses its first entry to carry the error.
zr_errstack_t *complete_job(vd_vnp4_blocklet_server_t *s) {
    if (s->started == 0 || s->jobs.empty())
        return nullptr;
    blocklet_job *job = s->jobs.front();
    uint32_t count = 0;
    zr_errstack_t *e = s->calls->retrieve_parsed_wait_job(s->retrieve, job->job, s->log, &count);
    job->running = false;
    job->job = 0;
    // Keeps abort_server from serving further jobs after a failed retrieve.
    if (e != nullptr)
        s->stopped = true;
    bool sent = false;
    if (e == nullptr && !s->stopped) {
        // A retrieve that read fewer blocklets than asked without saying why is a damaged
        // BLOB to the target, not a reason to stop the process.
        if (count != job->count())
            e = zr_errstack_create(6, "Retrieve failed without reporting error (%u of %u).", count,
                                   job->count());
        for (uint32_t i = 0; e == nullptr && i < job->count(); i++)
            e = send_reply(s, job, i, job->entry(i), nullptr, i + 1 == job->count());
        sent = e == nullptr;
    }
    VD_LOG(s->log, ZR_LOG_DEBUG_2, "Blocklet reply %s [%" PRIu32 "]", sent ? "sent" : "failed",
           job->count());
    return e;
}

// Removes the head, whose retrieve must be over, since its memory returns to the slab for another
// job to use.
void pop_job(vd_vnp4_blocklet_server_t *s) {
    blocklet_job *job = s->jobs.front();
    ZR_ASSERT(!job->running, "Retrieve job not cleared.");
    s->jobs.pop_front();
    // Only a started job has memory, so `started` goes down for those alone and keeps matching the
    // front of the queue.
    if (job->memory != nullptr) {
        zr_mem_slab_free(s->slab, job->memory);
        if (s->started > 0)
            s->started--;
    }
    destroy_job(job);
}

// Drops the head job, its retrieve waited for when it runs.
void discard_head(vd_vnp4_blocklet_server_t *s) {
    blocklet_job *job = s->jobs.front();
    if (job->running) {
        uint32_t count = 0;
        drop(s->calls->retrieve_parsed_wait_job(s->retrieve, job->job, s->log, &count));
        job->running = false;
    }
    pop_job(s);
}

// Takes the error over and returns the one to report, owned by the caller. Up to n head jobs are
// first served as usual, so the target gets the answers that precede the failure.
zr_errstack_t *abort_server(vd_vnp4_blocklet_server_t *s, zr_errstack_t *error, uint32_t n) {
    zr_errstack_t *first = nullptr;
    for (uint32_t i = 0; i < n && first == nullptr && !s->jobs.empty() && !s->stopped; i++) {
        if (s->started == 0)
            first = start_jobs(s);
        // No job could start and no error was given, so waiting would achieve nothing.
        if (first == nullptr && s->started == 0)
            break;
        if (first == nullptr && (first = complete_job(s)) == nullptr)
            pop_job(s);
    }
    // A failure while serving the remaining jobs replaces the error that was passed in, which is
    // dropped at the end.
    zr_errstack_t *report = first != nullptr ? first : error;
    // On a failed transaction no reply is attempted, but the jobs are still cleaned up.
    const bool failed = transact_failed(s->transaction);
    if (!s->jobs.empty()) {
        blocklet_job *head = s->jobs.front();
        // The retrieve may still be writing to the job's memory, so it is waited for before the
        // job is popped.
        if (head->running) {
            uint32_t count = 0;
            drop(s->calls->retrieve_parsed_wait_job(s->retrieve, head->job, s->log, &count));
            head->running = false;
        }
        if (!failed)
            drop(send_reply(s, head, 0, head->entry(0), report, true));
        pop_job(s);
    } else if (s->has_refused && !failed) {
        // With the queue empty there is no head entry to carry the error, so the refused entry
        // does.
        drop(send_reply(s, nullptr, 0, &s->refused, report, true));
    }
    s->has_refused = false;
    s->stopped = true;
    while (!s->jobs.empty())
        discard_head(s);
    if (first != nullptr)
        drop(error);
    return report;
}

} // namespace

zr_errstack_t *
vd_vnp4_blocklet_server_create(const vd_vnp_pool_t *calls, vd_session_handle_t *session,
                               transact_t *t, uint16_t channel, zr_log_t *log,
                               uint32_t protocol_version, uint64_t compress_parameters,
                               vd_retrieve_parsed_t *retrieve, uint64_t buffer_size,
                               uint32_t maximum_blocklet_length, vd_vnp4_blocklet_server_t **out) {
    if (*out != nullptr) {
        ZR_ASSERT_FAIL("Blocklet server NULL check.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Blocklet server NULL check.");
    }
    // Rounds up to whole frames: a buffer of 10000 with blocklets of up to 3000 needs 12000, which
    // becomes 3 frames or 12288 bytes.
    uint64_t size = std::max<uint64_t>(buffer_size, 4ull * maximum_blocklet_length);
    size = (std::max<uint64_t>(size, FRAME) + FRAME - 1) / FRAME * FRAME;
    // Keeps the size within the 32 bits that the allocator and the slab take.
    if (size > UINT32_MAX - FRAME)
        return zr_errstack_create(10009, "A replication buffer of %" PRIu64 " bytes is too large.",
                                  size);
    auto *memory = static_cast<uint8_t *>(zr_mem_aligned_try_alloc(uint32_t(size), FRAME));
    if (memory == nullptr)
        return zr_errstack_create(
            10009, "Out of memory for a replication buffer of %" PRIu64 " bytes.", size);
    auto *s = new vd_vnp4_blocklet_server_t;
    s->calls = calls;
    s->session = session;
    s->transaction = t;
    s->channel = channel;
    s->log = log;
    s->protocol_version = protocol_version;
    s->compress_parameters = compress_parameters;
    s->statistics = calls->vollerand_get_statistics(calls->session_handle_get_vollerand(session));
    s->retrieve = retrieve;
    s->memory = memory;
    s->memory_size = uint32_t(size);
    s->maximum_length = maximum_blocklet_length;
    s->slab = zr_mem_slab_create(memory, uint32_t(size), FRAME);
    *out = s;
    return nullptr;
}

// Waits for running retrieves and drops queued jobs unanswered. The jobs go first because they
// return memory to the slab, then the slab, then the memory beneath it.
zr_errstack_t *vd_vnp4_blocklet_server_destroy(vd_vnp4_blocklet_server_t *s) {
    if (s == nullptr)
        return nullptr;
    check(s);
    s->stopped = true;
    while (!s->jobs.empty())
        discard_head(s);
    zr_mem_slab_destroy(s->slab, nullptr);
    zr_mem_aligned_free(s->memory);
    drop(s->menu_error);
    s->head_guard = VNP4_BLOCKLET_SERVER_HEAD_DEAD;
    s->tail_guard = VNP4_BLOCKLET_SERVER_TAIL_DEAD;
    delete s;
    return nullptr;
}

void vd_vnp4_blocklet_server_offer(vd_vnp4_blocklet_server_t *s, const zr_array_t *entries) {
    check(s);
    for (uint32_t i = 0; i < zr_array_count(entries); i++) {
        const auto *b = static_cast<const vd_parsed_blocklet_t *>(zr_array_get(entries, i));
        // A repeated key keeps the first record and only raises the count.
        auto [it, fresh] = s->offers.try_emplace(key_of(b), offered{*b, 0});
        it->second.menus++;
    }
}

// Must get the same entries that were offered, since each lowers its count by one; unknown entries
// are ignored.
void vd_vnp4_blocklet_server_withdraw(vd_vnp4_blocklet_server_t *s, const zr_array_t *entries) {
    check(s);
    for (uint32_t i = 0; i < zr_array_count(entries); i++) {
        auto it = s->offers.find(
            key_of(static_cast<const vd_parsed_blocklet_t *>(zr_array_get(entries, i))));
        if (it != s->offers.end() && --it->second.menus == 0)
            s->offers.erase(it);
    }
}

zr_errstack_t *vd_vnp4_blocklet_server_service(vd_vnp4_blocklet_server_t *s) {
    check(s);
    // The queued jobs precede the failed request, so all of them may be served before the error is
    // reported.
    if (zr_errstack_t *e = read_requests(s))
        return abort_server(s, e, uint32_t(s->jobs.size()));
    // Only the started jobs are served first, which puts the error on the job that could not
    // start.
    if (zr_errstack_t *e = start_jobs(s))
        return abort_server(s, e, s->started);
    return nullptr;
}

// Call it when started_jobs is above 0, as the head must have a retrieve to wait for.
zr_errstack_t *vd_vnp4_blocklet_server_finish_job(vd_vnp4_blocklet_server_t *s) {
    check(s);
    if (s->jobs.empty())
        return nullptr;
    // Passing 0 serves no other job: the error goes out on the head and the rest are discarded.
    if (zr_errstack_t *e = complete_job(s))
        return abort_server(s, e, 0);
    pop_job(s);
    return nullptr;
}

bool vd_vnp4_blocklet_server_has_jobs(const vd_vnp4_blocklet_server_t *s) {
    check(s);
    return !s->jobs.empty();
}

uint32_t vd_vnp4_blocklet_server_unstarted_jobs(const vd_vnp4_blocklet_server_t *s) {
    check(s);
    // Cannot wrap, since `started` never exceeds the queue's size.
    return uint32_t(s->jobs.size()) - s->started;
}

uint32_t vd_vnp4_blocklet_server_started_jobs(const vd_vnp4_blocklet_server_t *s) {
    check(s);
    return s->started;
}

uint32_t vd_vnp4_blocklet_server_replies_sent(const vd_vnp4_blocklet_server_t *s) {
    check(s);
    return s->replies_sent;
}

void vd_vnp4_blocklet_server_set_error(vd_vnp4_blocklet_server_t *s, const zr_errstack_t *error) {
    check(s);
    if (s->menu_error == nullptr && error != nullptr)
        s->menu_error = zr_errstack_copy(error);
}
