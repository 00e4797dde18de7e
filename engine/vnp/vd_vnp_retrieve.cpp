/*
 * Walks a stored BLOB's blocklet list and reads the data of wanted blocklets through the calls of
 * a vd_vnp_pool_t table. After creation, opening a BLOB starts a parsed retrieve and resets the
 * state, each information call slides the window of records forward, and the data call serves
 * blocklets that lie inside that window. Window and cached run are both ranges of blocklet numbers
 * within the BLOB. One read may cover more positions than were asked for, so that later calls can
 * be answered from the data area. The BLOB is to be closed before the buffer is destroyed, which
 * otherwise asserts.
 */
#include "engine/vnp/vd_vnp_retrieve.h"

#include "engine/blob/vd_blob_tag.h"
#include "utility/core/zr_assert.h"

#include <algorithm>
#include <cstring>

namespace {

const char outside_window[] = "Blocklet is not within the current blocklet information buffer.";

// Half-open range: a window starting at 100 with 50 records holds 100 to 149, and an empty window
// holds nothing.
bool inside(const vd_vnp_retrieve_t *b, uint64_t number) {
    return number >= b->window_start && number < b->window_start + b->window->size();
}

// With form1 at 0, a blocklet of 4096 bytes compressed to 1500 counts as 1500; with form1 set it
// counts as 4096.
uint32_t carried(const vd_vnp_retrieve_t *b, const vd_parsed_blocklet_t *x) {
    return b->form1 == 0 && (x->flags & VD_PARSED_BLOCKLET_COMPRESSED) != 0 ? x->compressed_length
                                                                            : x->blocklet_length;
}

} // namespace

vd_vnp_retrieve_t *vd_vnp_retrieve_create(const vd_vnp_pool_t *calls, uint32_t header_room,
                                          uint32_t data_size, const vd_settings_t *settings,
                                          zr_log_t *log) {
    auto *b = new vd_vnp_retrieve_t{};
    b->head_guard = VD_VNP_RETRIEVE_HEAD;
    b->tail_guard = VD_VNP_RETRIEVE_TAIL;
    b->data = new std::vector<uint8_t>(data_size);
    b->window = new std::vector<vd_parsed_blocklet_t>();
    b->offsets = new std::vector<uint32_t>();
    // Capped so that data_size - header_room cannot wrap below zero; a header room of 100 in an
    // area of 64 becomes 64 and leaves no room for data.
    b->header_room = std::min(header_room, data_size);
    b->data_size = data_size;
    b->form1 = 1;
    b->calls = calls;
    b->settings = settings;
    b->log = log;
    return b;
}

void vd_vnp_retrieve_check(const vd_vnp_retrieve_t *b) {
    ZR_ASSERT(b != nullptr, "Object is NULL.");
    // Execution may continue after a failed assertion, so a null object must not reach the guard
    // reads below.
    if (b == nullptr)
        return;
    ZR_ASSERT(b->head_guard == VD_VNP_RETRIEVE_HEAD, "Mag1.");
    ZR_ASSERT(b->tail_guard == VD_VNP_RETRIEVE_TAIL, "Mag2.");
}

void vd_vnp_retrieve_destroy(vd_vnp_retrieve_t *b) {
    if (b == nullptr)
        return;
    vd_vnp_retrieve_check(b);
    if (b->retrieve != nullptr) {
        ZR_ASSERT_FAIL("Unexpected retrieved parsed object.");
        b->calls->retrieve_parsed_destroy(b->retrieve);
    }
    // The dead values are the bitwise complements of the live ones, so a stale pointer whose
    // memory still holds them fails vd_vnp_retrieve_check.
    b->head_guard = VD_VNP_RETRIEVE_HEAD_DEAD;
    b->tail_guard = VD_VNP_RETRIEVE_TAIL_DEAD;
    delete b->data;
    delete b->window;
    delete b->offsets;
    delete b;
}

zr_errstack_t *vd_vnp_retrieve_open_blob(vd_vnp_retrieve_t *b, vd_session_handle_t *session,
                                         uint32_t form1, const vd_blob_tag_t *tag, zr_log_t *log) {
    vd_vnp_retrieve_check(b);
    b->form1 = form1;
    // Releases the retrieve of an earlier BLOB, whose pointer would otherwise be overwritten
    // below.
    vd_vnp_retrieve_close_blob(b);
    // Bit c - 1 stands for algorithm c: in form 2 the target's own algorithm stays compressed.
    uint64_t decompress = ~0ull;
    const int64_t own =
        b->settings != nullptr ? vd_settings_get(b->settings, VD_SETTING_COMPRESSION_FUNCTION) : 0;
    // The range test keeps the shift within 0 to 63. Algorithm 3 clears bit 2, while 0 or a
    // missing settings object leaves all bits set, so everything is decompressed.
    if (form1 == 0 && own >= 1 && own <= 64)
        decompress &= ~(1ull << (own - 1));
    if (zr_errstack_t *e = b->calls->retrieve_parsed_create(session, vd_blob_tag_get_data(tag),
                                                            vd_blob_tag_get_width(tag), decompress,
                                                            0, &b->retrieve, log)) {
        b->retrieve = nullptr;
        return e;
    }
    b->blocklet_count = b->calls->retrieve_parsed_get_blocklet_count(b->retrieve);
    b->window_start = 0;
    b->window->clear();
    vd_vnp_retrieve_clear_cache(b);
    return nullptr;
}

// Drops only the retrieve; the window, the blocklet count and the cache marks stay until the next
// successful open. Calling it with no BLOB open does nothing.
void vd_vnp_retrieve_close_blob(vd_vnp_retrieve_t *b) {
    vd_vnp_retrieve_check(b);
    if (b->retrieve != nullptr)
        b->calls->retrieve_parsed_destroy(b->retrieve);
    b->retrieve = nullptr;
}

bool vd_vnp_retrieve_has_blob(const vd_vnp_retrieve_t *b) {
    vd_vnp_retrieve_check(b);
    return b->retrieve != nullptr;
}

zr_errstack_t *vd_vnp_retrieve_next_information(vd_vnp_retrieve_t *b, uint64_t n, uint64_t *fetched,
                                                zr_log_t *log) {
    vd_vnp_retrieve_check(b);
    *fetched = 0;
    if (b->retrieve == nullptr) {
        ZR_ASSERT_FAIL("Attempting to retrieve blocklet info before initialisation.");
        return zr_errstack_create(8, "No BLOB is open.");
    }
    const uint64_t start = b->window_start + b->window->size();
    // A request below UINT32_MAX must fit exactly: with 100 blocklets and a window ending at 90,
    // 10 is accepted and 11 gives error 8. From UINT32_MAX upwards it means all remaining records
    // and skips this test.
    if (start > b->blocklet_count || (n < UINT32_MAX && start + n > b->blocklet_count)) {
        ZR_ASSERT_FAIL("Blocklet request out of bounds.");
        return zr_errstack_create(8, "Blocklet request out of bounds.");
    }
    b->window_start = start;
    zr_array_t *records = zr_array_create(sizeof(vd_parsed_blocklet_t));
    zr_errstack_t *e = b->calls->retrieve_parsed_next_blocklets(
        b->retrieve, n >= UINT32_MAX ? UINT32_MAX : uint32_t(n), records, log);
    // The old records go even when the fetch failed, leaving an empty window at the new start.
    b->window->clear();
    if (e == nullptr) {
        for (uint32_t i = 0; i < zr_array_count(records); i++)
            b->window->push_back(*static_cast<vd_parsed_blocklet_t *>(zr_array_get(records, i)));
        *fetched = b->window->size();
    }
    zr_array_destroy(records);
    return e;
}

void vd_vnp_retrieve_get_window(const vd_vnp_retrieve_t *b, uint64_t *start, uint64_t *count) {
    vd_vnp_retrieve_check(b);
    *start = b->window_start;
    *count = b->window->size();
}

uint64_t vd_vnp_retrieve_get_blocklet_count(const vd_vnp_retrieve_t *b) {
    vd_vnp_retrieve_check(b);
    return b->blocklet_count;
}

void vd_vnp_retrieve_clear_cache(vd_vnp_retrieve_t *b) {
    vd_vnp_retrieve_check(b);
    b->cache_end = 0;
    b->cache_count = 0;
}

uint32_t vd_vnp_retrieve_get_header_room(const vd_vnp_retrieve_t *b) {
    vd_vnp_retrieve_check(b);
    return b->header_room;
}

const vd_parsed_blocklet_t *vd_vnp_retrieve_get_blocklet(const vd_vnp_retrieve_t *b,
                                                         uint64_t number) {
    vd_vnp_retrieve_check(b);
    if (!inside(b, number)) {
        ZR_ASSERT_FAIL(outside_window);
        return nullptr;
    }
    return &(*b->window)[number - b->window_start];
}

uint32_t vd_vnp_retrieve_get_carried_length(const vd_vnp_retrieve_t *b, uint64_t number) {
    const vd_parsed_blocklet_t *x = vd_vnp_retrieve_get_blocklet(b, number);
    return x != nullptr ? carried(b, x) : 0;
}

// The wanted flags are indexed from first, not from the BLOB's start. A hit in the cached run does
// not compare them with the flags it was read under, so a caller whose flags change has to clear
// the cache first.
zr_errstack_t *vd_vnp_retrieve_blob_blocklet_data(vd_vnp_retrieve_t *b, uint32_t first,
                                                  uint32_t count, const uint8_t *wanted,
                                                  uint32_t wanted_length, uint32_t *delivered,
                                                  uint8_t **data, uint32_t *data_bytes,
                                                  zr_log_t *log) {
    vd_vnp_retrieve_check(b);
    *delivered = 0;
    *data = nullptr;
    *data_bytes = 0;
    if (wanted_length < count) {
        ZR_ASSERT_FAIL("retrieve_vector_length is less than blocklet count.");
        return zr_errstack_create(8, "Too few wanted flags.");
    }
    if (b->retrieve == nullptr) {
        ZR_ASSERT_FAIL("No retrieve parsed object.");
        return zr_errstack_create(8, "No BLOB is open.");
    }
    if (!inside(b, first)) {
        ZR_ASSERT_FAIL(outside_window);
        return zr_errstack_create(8, "%s", outside_window);
    }
    uint8_t *area = b->data->data() + b->header_room;
    // The cached run covers cache_end - cache_count up to but not including cache_end. A step back
    // before it empties the cache, which sends the call into the read branch.
    if (first < b->cache_end - b->cache_count)
        vd_vnp_retrieve_clear_cache(b);
    uint32_t taken = 0;
    if (first < b->cache_end) {
        // With 10 to 29 cached and first at 25, five positions remain and the data starts at
        // offsets entry 15.
        taken = b->cache_end - first;
        *data = area + (*b->offsets)[first - (b->cache_end - b->cache_count)];
    } else {
        // As many positions as the window holds and the area takes, counting only the wanted.
        const uint64_t window_end = b->window_start + b->window->size();
        const uint32_t limit = uint32_t(std::min<uint64_t>(wanted_length, window_end - first));
        const uint32_t room = b->data_size - b->header_room;
        uint64_t sum = 0;
        b->offsets->clear();
        uint32_t k = 0;
        for (; k < limit; k++) {
            // An unwanted position adds no bytes and shares the offset of the next one: lengths
            // 100, unwanted, 50 give offsets 0, 100, 100 and a sum of 150.
            const uint32_t n =
                wanted[k] != 0 ? vd_vnp_retrieve_get_carried_length(b, first + k) : 0;
            if (sum + n > room)
                break;
            b->offsets->push_back(uint32_t(sum));
            sum += n;
        }
        // A blocklet the area cannot hold at all would stop the sender for ever.
        if (k == 0)
            return zr_errstack_create(6,
                                      "Blocklet %u of %u bytes does not fit a data area of %u "
                                      "bytes.",
                                      first, vd_vnp_retrieve_get_carried_length(b, first), room);
        // Fetching the window moved the retrieve on past these records, so it is set back to first
        // before their data is read.
        if (zr_errstack_t *e = b->calls->retrieve_parsed_seek(b->retrieve, first))
            return e;
        // Rounded up to whole bytes: 10 positions take 2, and position 9 is bit 0x40 of the
        // second.
        std::vector<uint8_t> bitmap((k + 7) / 8, 0);
        zr_array_t *records = zr_array_create(sizeof(vd_parsed_blocklet_t));
        for (uint32_t i = 0; i < k; i++) {
            if (wanted[i] != 0)
                bitmap[i / 8] |= uint8_t(0x80 >> (i % 8));
            zr_array_append(records, &(*b->window)[first + i - b->window_start]);
        }
        zr_errstack_t *e = b->calls->retrieve_parsed_read_blocklets(b->retrieve, area, room,
                                                                    records, k, bitmap.data(), log);
        if (e == nullptr) {
            // The read points the records' data into the area, so they are copied back for
            // vd_vnp_retrieve_get_blocklet to hand out. Those pointers hold only until a later
            // read reuses the area.
            for (uint32_t i = 0; i < k; i++)
                (*b->window)[first + i - b->window_start] =
                    *static_cast<vd_parsed_blocklet_t *>(zr_array_get(records, i));
            b->cache_end = first + k;
            b->cache_count = k;
        }
        zr_array_destroy(records);
        if (e != nullptr)
            return e;
        taken = k;
        *data = area;
    }
    *delivered = std::min(count, taken);
    // Only delivered positions count, even if the run goes further: with 50 read and 10 asked for,
    // the bytes of the first 10 are summed.
    for (uint32_t i = 0; i < *delivered; i++)
        if (wanted[i] != 0)
            *data_bytes += vd_vnp_retrieve_get_carried_length(b, first + i);
    return nullptr;
}
