// The store client's compression of a request's blocklets on helper threads. New data spends
// most of the client's time compressing, one blocklet after another, while the server waits for
// the replies; helpers compress ahead while the caller sends in order, and the caller itself
// compresses whatever no helper has taken, so a helper that cannot start only costs speed. The
// helpers are started once per client, at its first request worth them (a start waits for the
// thread to run), and wait between requests.
#include "engine/vnp/vd_vnp4_compress_int.h"

#include "utility/core/zr_thread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

// A helper is worth its start only with a few blocklets of its own.
constexpr uint32_t BLOCKLETS_PER_HELPER = 8;
constexpr uint32_t MAXIMUM_HELPERS = 3;
constexpr uint32_t LENGTH_PREFIX = 4;

struct slot_t {
    std::atomic<uint32_t> done{0};
    zr_errstack_t *error = nullptr;
    zr_block_t output{};
};

struct batch_t {
    vd_parsed_blocklet_t *blocklets;
    uint32_t count;
    std::unique_ptr<slot_t[]> slots;
    uint32_t header_version;
    // The untaken blocklets [front, back): the caller takes them from the front, in the order
    // it sends them, and the helpers from the back, so that it seldom waits for one of theirs.
    std::atomic<uint64_t> untaken{0};
    std::atomic<bool> stop{false};
};

constexpr uint32_t NONE = UINT32_MAX;

uint32_t take(batch_t *b, bool from_front) {
    uint64_t v = b->untaken.load(std::memory_order_relaxed);
    for (;;) {
        const auto front = uint32_t(v >> 32), back = uint32_t(v);
        if (front >= back)
            return NONE;
        const uint64_t left =
            from_front ? uint64_t(front + 1) << 32 | back : uint64_t(front) << 32 | (back - 1);
        if (b->untaken.compare_exchange_weak(v, left, std::memory_order_relaxed))
            return from_front ? front : back - 1;
    }
}

bool wants_compression(const vd_parsed_blocklet_t &b) {
    return (b.flags & (VD_PARSED_BLOCKLET_PATTERN | VD_PARSED_BLOCKLET_COMPRESSED)) == 0;
}

void compress_slot(batch_t *b, uint32_t i, compress_t *compressor, zr_block_t *working) {
    slot_t &s = b->slots[i];
    if (!b->stop.load(std::memory_order_relaxed) && wants_compression(b->blocklets[i]))
        s.error = vd_parsed_blocklet_compress(&b->blocklets[i], compressor, b->header_version,
                                              working, &s.output, nullptr);
    s.done.store(1, std::memory_order_release);
    s.done.notify_all();
}

} // namespace

struct vd_vnp4_helpers_t {
    std::mutex mutex;
    std::condition_variable wake;    // a new batch, or the end
    std::condition_variable settled; // no helper on the batch any more
    batch_t *batch = nullptr;        // the one being compressed, under the mutex
    uint64_t generation = 0;         // of batches handed out
    uint32_t busy = 0;               // helpers working on the batch
    bool quit = false;
    uint32_t algorithm = 0, header_version = 0, working_size = 0;
    std::vector<zr_thread_t *> threads;
};

namespace {

void helper_body(void *argument) {
    auto *h = static_cast<vd_vnp4_helpers_t *>(argument);
    compress_t *compressor = compress_create(h->algorithm, h->header_version);
    std::unique_ptr<uint8_t[]> working(new (std::nothrow) uint8_t[h->working_size]);
    zr_block_t w{working.get(), h->working_size};
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(h->mutex);
    for (;;) {
        h->wake.wait(lock, [&] { return h->quit || h->generation != seen; });
        if (h->quit)
            break;
        seen = h->generation;
        batch_t *b = h->batch;
        // Without a compressor of its own the helper leaves its share to the caller.
        if (b == nullptr || compressor == nullptr || working == nullptr)
            continue;
        h->busy++;
        lock.unlock();
        for (uint32_t i = take(b, false); i != NONE; i = take(b, false))
            compress_slot(b, i, compressor, &w);
        lock.lock();
        if (--h->busy == 0)
            h->settled.notify_all();
    }
    lock.unlock();
    if (compressor != nullptr)
        compress_destroy(compressor);
}

zr_errstack_t *one_by_one(const vd_vnp4_compressor_t &own, vd_parsed_blocklet_t *blocklets,
                          uint32_t count,
                          const std::function<zr_errstack_t *(vd_parsed_blocklet_t *)> &send) {
    for (uint32_t i = 0; i < count; ++i) {
        if (own.compressor != nullptr && wants_compression(blocklets[i]))
            if (zr_errstack_t *e =
                    vd_parsed_blocklet_compress(&blocklets[i], own.compressor, own.header_version,
                                                own.working, own.output, nullptr))
                return e;
        if (zr_errstack_t *e = send(&blocklets[i]))
            return e;
    }
    return nullptr;
}

} // namespace

void vd_vnp4_helpers_destroy(vd_vnp4_helpers_t *h) {
    if (h == nullptr)
        return;
    {
        std::lock_guard<std::mutex> hold(h->mutex);
        h->quit = true;
    }
    h->wake.notify_all();
    for (zr_thread_t *t : h->threads)
        zr_thread_join(t);
    delete h;
}

zr_errstack_t *
vd_vnp4_compress_and_send(vd_vnp4_helpers_t **team, const vd_vnp4_compressor_t &own,
                          vd_parsed_blocklet_t *blocklets, uint32_t count,
                          const std::function<zr_errstack_t *(vd_parsed_blocklet_t *)> &send) {
    if (own.compressor == nullptr || count < 2 * BLOCKLETS_PER_HELPER)
        return one_by_one(own, blocklets, count, send);
    vd_vnp4_helpers_t *h = *team;
    if (h == nullptr) {
        h = *team = new (std::nothrow) vd_vnp4_helpers_t;
        if (h == nullptr)
            return one_by_one(own, blocklets, count, send);
        h->algorithm = own.algorithm;
        h->header_version = own.header_version;
        h->working_size = own.working->length;
        for (uint32_t k = 0; k < MAXIMUM_HELPERS; ++k)
            if (zr_thread_t *t = zr_thread_create(helper_body, h, "vnp4_compress"))
                h->threads.push_back(t);
    }
    batch_t b;
    b.blocklets = blocklets;
    b.count = count;
    b.header_version = own.header_version;
    b.untaken.store(count, std::memory_order_relaxed);
    b.slots.reset(new (std::nothrow) slot_t[count]);
    // Every blocklet's compressed bytes are kept until it is sent: one block for all of them.
    const uint64_t header = compress_header_size(own.header_version);
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i)
        total += blocklets[i].blocklet_length + LENGTH_PREFIX + header;
    std::unique_ptr<uint8_t[]> outputs(b.slots ? new (std::nothrow) uint8_t[total] : nullptr);
    if (!outputs)
        return one_by_one(own, blocklets, count, send);
    uint8_t *at = outputs.get();
    for (uint32_t i = 0; i < count; ++i) {
        const auto n = static_cast<uint32_t>(blocklets[i].blocklet_length + LENGTH_PREFIX + header);
        b.slots[i].output = {at, n};
        at += n;
    }
    {
        std::lock_guard<std::mutex> hold(h->mutex);
        h->batch = &b;
        h->generation++;
    }
    h->wake.notify_all();
    zr_errstack_t *e = nullptr;
    uint32_t sent = 0;
    for (; sent < count && e == nullptr; ++sent) {
        slot_t &s = b.slots[sent];
        while (s.done.load(std::memory_order_acquire) == 0) {
            // Untaken, the next one to send is the caller's own to compress.
            const uint32_t j = take(&b, true);
            if (j != NONE)
                compress_slot(&b, j, own.compressor, own.working);
            else
                s.done.wait(0, std::memory_order_acquire);
        }
        e = s.error;
        s.error = nullptr;
        if (e == nullptr)
            e = send(&blocklets[sent]);
    }
    b.stop.store(true, std::memory_order_relaxed);
    {
        // The batch lives on this stack: no helper may still be at it when it goes.
        std::unique_lock<std::mutex> lock(h->mutex);
        h->batch = nullptr;
        h->settled.wait(lock, [&] { return h->busy == 0; });
    }
    for (uint32_t i = sent; i < count; ++i)
        if (b.slots[i].error != nullptr)
            zr_errstack_destroy(b.slots[i].error);
    return e;
}
