// Cluster objects: life, checks, queries and room.
#include "engine/cluster/vd_cluster.h"

#include "engine/cluster/vd_cluster_flags.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// Holds a cluster as a header, which carries the blocklet table, plus a body and a work buffer
// that exist only while the cluster is complete. Limits are read from the settings when a cluster
// is made or reset and stay fixed until the next reset; the room and reuse queries compare them
// with the end of the last blocklet. Most queries and changes pass straight to the header, while
// the cluster itself keeps the lengths, the added-byte counters and the checked mark. An
// incomplete cluster can be reset for another use, a complete one cannot. Checking ranges from the
// presence of the parts to a walk over the whole table.
constexpr uint32_t HEAD = 0xF51798A7;
constexpr uint32_t TAIL = 0xD1F31B43;
constexpr uint32_t HEAD_DEAD = 0x0AE86758;
constexpr uint32_t TAIL_DEAD = 0x2E0CE4BC;

// Needs maximum_blocklet_length to be set already. The work buffer is allocated without looking
// for an earlier one, so this must run only on a cluster that is not yet complete, which
// reinitialise ensures on the reset path.
void make_complete(vd_cluster_t *c) {
    c->complete = 1;
    if (c->body == nullptr)
        c->body = vd_cluster_body_create();
    // The 4 bytes beyond the longest blocklet are the same allowance that vd_cluster_is_full and
    // vd_cluster_can_add_blocklet count for each blocklet.
    c->work_buffer = static_cast<uint8_t *>(zr_mem_alloc(c->maximum_blocklet_length + 4));
    memset(c->work_buffer, 0, c->maximum_blocklet_length + 4);
}

// capacity: the blocklets the cluster's table holds, which the fat count is a share of.
void initialise(vd_cluster_t *c, bool complete, uint32_t capacity) {
    const vd_settings_t *s = c->settings;
    c->complete = 0;
    c->checked = 0;
    // Read once here, so a changed setting reaches a cluster only at its next reset, unlike the
    // compaction state that vd_cluster_has_reuse_room looks up on each call.
    c->compact_store = vd_settings_get(s, VD_SETTING_STORE_COMPACT_CLUSTERS) == 1 ? 1 : 0;
    c->stored_body_length = 0;
    c->added_pre = 0;
    c->added_post = 0;
    c->body_length = 0;
    c->transfer_size =
        static_cast<uint32_t>(vd_settings_get(s, VD_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE));
    c->maximum_blocklet_length =
        static_cast<uint32_t>(vd_settings_get(s, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH));
    c->maximum_body_length = vd_cluster_body_max_size(s);
    // 64-bit products: a body size times a percentage does not fit 32 bits past 42 MB.
    auto percent =
        static_cast<uint64_t>(vd_settings_get(s, VD_SETTING_CLUSTER_FAT_BLOCKLET_PERCENT));
    auto body = static_cast<uint64_t>(vd_settings_get(s, VD_SETTING_CLUSTER_BODY_SIZE));
    c->fat_body_length = static_cast<uint32_t>(body * percent / 100);
    // The division rounds down: a capacity of 1000 at 90 percent gives 900, which leaves 100 slots
    // for vd_cluster_has_reuse_room to ask for.
    c->fat_blocklet_count = static_cast<uint32_t>(static_cast<uint64_t>(capacity) * percent / 100);
    c->compression_function =
        static_cast<uint32_t>(vd_settings_get(s, VD_SETTING_COMPRESSION_FUNCTION));
    // vd_cluster_has_reuse_room subtracts these two unsigned lengths without a test of its own;
    // were the fat length the larger, the difference would wrap to a huge number.
    ZR_ASSERT(c->maximum_body_length >= c->fat_body_length, "Cluster is over-fat.");
    // Comes last because the work buffer is sized from the maximum blocklet length read above.
    if (complete)
        make_complete(c);
}

} // namespace

vd_cluster_t *vd_cluster_create(uint32_t number, bool complete, const vd_settings_t *settings,
                                vd_states_t *states) {
    auto *c = static_cast<vd_cluster_t *>(zr_mem_alloc(sizeof(vd_cluster_t)));
    // The zeroes matter: make_complete creates a body only when the pointer is null, and
    // vd_cluster_destroy tells by null which parts an incomplete cluster lacks.
    memset(c, 0, sizeof *c);
    c->head_guard = HEAD;
    c->tail_guard = TAIL;
    c->settings = settings;
    c->states = states;
    initialise(c, complete, vd_cluster_blocklets_compute_capacity(settings, states));
    c->header = vd_cluster_header_create(number, settings, states);
    vd_cluster_check(c, ZR_CHECK_FULL);
    return c;
}

namespace {

// The cluster made anew for its next use, but for its header; false for a complete one, which
// is not reset.
bool reinitialise(vd_cluster_t *cluster, bool complete) {
    ZR_ASSERT(!cluster->complete, "Cannot reset a complete cluster.");
    if (cluster->complete)
        return false;
    // The table keeps the capacity it was made with: reading it spares the states' lock.
    initialise(cluster, complete, vd_cluster_blocklet_capacity(cluster));
    return true;
}

} // namespace

// May turn an incomplete cluster into a complete one, but not the reverse. If the cluster is
// already complete, the header is left alone as well, so the old number and table stay.
void vd_cluster_reset(vd_cluster_t *cluster, uint32_t number, bool complete) {
    if (reinitialise(cluster, complete))
        vd_cluster_header_reset(cluster->header, cluster->states, number);
}

// The cluster stays incomplete, and only the header's own reset differs from vd_cluster_reset.
void vd_cluster_reset_for_load(vd_cluster_t *cluster, uint32_t number) {
    if (reinitialise(cluster, false))
        vd_cluster_header_reset_for_load(cluster->header, number);
}

// Both clusters must share their settings, because the destination keeps its own work buffer,
// whose size came from them. When the two are the same cluster or differ in completeness, nothing
// is copied and nullptr comes back.
zr_errstack_t *vd_cluster_copy(vd_cluster_t *destination, zr_log_t *log,
                               const vd_cluster_t *source) {
    ZR_ASSERT(destination != source, "Source and destination are the same!");
    ZR_ASSERT(destination->settings == source->settings, "Must have same settings.");
    ZR_ASSERT(destination->complete == source->complete, "Complete status different.");
    if (destination == source || destination->complete != source->complete)
        return nullptr;
    // The body goes first as the step that can fail; on an error the destination's header and
    // other fields have not been touched.
    if (source->complete) {
        uint32_t size = vd_cluster_body_get_size(source->body);
        if (zr_errstack_t *error = vd_cluster_body_set(
                destination->body, log, "8AD7D744", vd_cluster_body_get_buffer(source->body), size))
            return error;
    }
    // The struct assignment below would overwrite these three pointers with the source's. Both
    // clusters would then own the same memory, and destroying the second would free it again. The
    // work buffer's contents are not carried over.
    vd_cluster_header_t *header = destination->header;
    vd_cluster_body_t *body = destination->body;
    uint8_t *work = destination->work_buffer;
    *destination = *source;
    destination->header = header;
    destination->body = body;
    destination->work_buffer = work;
    vd_cluster_header_copy(header, source->header);
    return nullptr;
}

void vd_cluster_destroy(vd_cluster_t *cluster) {
    vd_cluster_header_destroy(cluster->header);
    if (cluster->body != nullptr)
        vd_cluster_body_destroy(cluster->body);
    if (cluster->work_buffer != nullptr)
        zr_mem_free(cluster->work_buffer);
    cluster->head_guard = HEAD_DEAD;
    cluster->tail_guard = TAIL_DEAD;
    zr_mem_free(cluster);
}

// Makes a header with number 0 only to measure it, then destroys it. A complete cluster's body and
// work buffer are not in the sum.
uint64_t vd_cluster_memory_size(const vd_settings_t *settings, vd_states_t *states) {
    vd_cluster_header_t *header = vd_cluster_header_create(0, settings, states);
    uint64_t size = vd_cluster_header_get_memory_size(header) + sizeof(vd_cluster_t);
    vd_cluster_header_destroy(header);
    return size;
}

// Normal strength looks at the header pointer and at the rules tying body to completeness; full
// strength adds the walk over the table. The returns after failed assertions keep a null header or
// body from being read should the assertion come back.
void vd_cluster_check(const vd_cluster_t *cluster, uint32_t strength) {
    if (strength == ZR_CHECK_GUARDS)
        return;
    const vd_cluster_header_t *h = cluster->header;
    ZR_ASSERT(h != nullptr, "Cluster Header is NULL.");
    if (h == nullptr)
        return;
    if (cluster->complete) {
        ZR_ASSERT(cluster->body != nullptr, "Cluster blocklet buffer missing in complete cluster.");
        if (cluster->body == nullptr)
            return;
        ZR_ASSERT(vd_cluster_body_get_size(cluster->body) >= cluster->body_length,
                  "Cluster has not enough room for blocklets.");
    } else {
        ZR_ASSERT(cluster->body == nullptr, "Cluster blocklets in an incomplete cluster.");
        // With no body in memory there is nothing to write back, so a body change may be marked
        // only on a complete cluster.
        ZR_ASSERT(!(h->modified_type & VD_CLUSTER_MODIFIED_BODY),
                  "Cluster body in an incomplete cluster is modified.");
    }
    if (strength == ZR_CHECK_NORMAL)
        return;
    ZR_ASSERT(strength == ZR_CHECK_FULL, "Unknown checking strength.");
    const char *fault = vd_cluster_table_fault(h->blocklets, cluster->maximum_blocklet_length,
                                               cluster->body_length);
    ZR_ASSERT(fault == nullptr, "%s", fault);
}

// Answers the first fault as text, or nullptr, and asserts nothing, which leaves the reaction to
// the caller. Live blocklets are examined before the compacted records, which have an index range
// of their own.
const char *vd_cluster_table_fault(const vd_cluster_blocklets_t *t, uint32_t maximum,
                                   uint64_t body_length) {
    uint64_t next = 0;
    for (uint32_t i = 0; i < vd_cluster_blocklets_get_count(t); ++i) {
        uint32_t flags = vd_cluster_blocklets_get_flags(t, i);
        if (vd_cluster_blocklets_get_length(t, i) > maximum)
            return "Blocklet is bigger than maximum blocklet length.";
        if (flags & VD_BLOCKLET_FLAG_COMPACTED)
            return "Blocklet is improperly flagged as compacted.";
        if ((flags & VD_BLOCKLET_FLAG_COMPRESSED) && (flags & VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION))
            return "Blocklet is compressed and flagged as having skipped compression.";
        uint32_t offset = vd_cluster_blocklets_get_offset(t, i);
        if (i == 0 && offset != 0)
            return "First blocklet is not at start of cluster.";
        // Each blocklet must begin where the one before it ended. Serialised lengths 100, 50 and
        // 30 need offsets 0, 100 and 150; a third offset of 160 is refused, and so is an
        // overlapping 140.
        if (i > 0 && offset != next)
            return "Hole in cluster.";
        // Summed in 64 bits, so an offset and length that together pass 32 bits cannot wrap round
        // to a matching offset.
        next = static_cast<uint64_t>(offset) + vd_cluster_blocklets_get_serialised_length(t, i);
    }
    for (uint32_t j = 0; j < vd_cluster_blocklets_get_compacted_count(t); ++j) {
        vd_cluster_blocklet_t r;
        vd_cluster_blocklets_get_compacted_record(t, j, &r);
        // A compacted record must carry both flags: it keeps its length but has no bytes in the
        // body, hence the zero offset, serialised length and reference count required below.
        if (!(r.flags & VD_BLOCKLET_FLAG_COMPACTED) || !(r.flags & VD_BLOCKLET_FLAG_CORRUPT))
            return "Unexpected compacted blocklet flags.";
        if (r.offset != 0 || r.serialised_length != 0)
            return "Compacted blocklet offset/length not zero.";
        if (r.reference_count != 0)
            return "Compacted blocklet reference count not zero.";
        if (r.length > maximum)
            return "Compacted blocklet is bigger than maximum blocklet length.";
    }
    uint64_t sum = 0;
    for (uint32_t i = 0; i < vd_cluster_blocklets_get_count(t); ++i)
        sum += vd_cluster_blocklets_get_serialised_length(t, i);
    // The body may be longer than its blocklets but not shorter: with a sum of 180, a body length
    // of 200 passes and 179 fails.
    if (body_length < sum)
        return "Cluster body size is incorrect.";
    return nullptr;
}

bool vd_cluster_is_complete(const vd_cluster_t *cluster) {
    return cluster->complete != 0;
}
bool vd_cluster_is_checked(const vd_cluster_t *cluster) {
    return cluster->checked != 0;
}
void vd_cluster_set_checked(vd_cluster_t *cluster, bool checked) {
    cluster->checked = checked ? 1 : 0;
}
bool vd_cluster_is_modified(const vd_cluster_t *cluster) {
    return vd_cluster_header_is_modified(cluster->header);
}
uint8_t vd_cluster_get_modified_type(const vd_cluster_t *cluster) {
    return vd_cluster_header_get_modified_type(cluster->header);
}
// Any newly marked change drops the checked mark, because an earlier check no longer speaks for
// the contents. vd_cluster_set_clean does not bring the mark back.
void vd_cluster_set_modified(vd_cluster_t *cluster, uint8_t bits) {
    vd_cluster_header_set_modified(cluster->header, bits);
    cluster->checked = 0;
}
void vd_cluster_set_clean(vd_cluster_t *cluster) {
    vd_cluster_header_set_clean(cluster->header);
}
uint32_t vd_cluster_get_number(const vd_cluster_t *cluster) {
    return vd_cluster_header_get_number(cluster->header);
}
vd_cluster_header_t *vd_cluster_get_header(const vd_cluster_t *cluster) {
    return cluster->header;
}
vd_cluster_blocklets_t *vd_cluster_get_blocklets(const vd_cluster_t *cluster) {
    return vd_cluster_header_get_blocklets(cluster->header);
}
uint32_t vd_cluster_get_blocklet_count(const vd_cluster_t *cluster) {
    return vd_cluster_header_get_blocklet_count(cluster->header);
}
void vd_cluster_get_blocklet_record(const vd_cluster_t *cluster, uint32_t i,
                                    vd_cluster_blocklet_t *record) {
    vd_cluster_header_get_blocklet_record(cluster->header, i, record);
}
uint32_t vd_cluster_get_compacted_count(const vd_cluster_t *cluster) {
    return vd_cluster_header_get_compacted_count(cluster->header);
}
void vd_cluster_get_compacted_record(const vd_cluster_t *cluster, uint32_t j,
                                     vd_cluster_blocklet_t *record) {
    vd_cluster_header_get_compacted_record(cluster->header, j, record);
}
uint32_t vd_cluster_get_unreferenced_count(const vd_cluster_t *cluster) {
    return vd_cluster_header_get_unreferenced_count(cluster->header);
}
uint32_t vd_cluster_get_corrupt_count(const vd_cluster_t *cluster) {
    return vd_cluster_header_get_corrupt_count(cluster->header);
}
// Counts from the flags of the live records, leaving out the compacted ones, whereas
// vd_cluster_get_corrupt_count takes the header's answer.
uint32_t vd_cluster_count_corrupt_blocklets(const vd_cluster_t *cluster) {
    const vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(cluster);
    uint32_t n = 0;
    for (uint32_t i = 0; i < vd_cluster_blocklets_get_count(t); ++i)
        n += vd_cluster_blocklets_test_flags(t, i, VD_BLOCKLET_FLAG_CORRUPT) ? 1 : 0;
    return n;
}
bool vd_cluster_take_corrupt_changed(vd_cluster_t *cluster) {
    return vd_cluster_header_take_corrupt_changed(cluster->header);
}
uint32_t vd_cluster_blocklet_capacity(const vd_cluster_t *cluster) {
    return vd_cluster_header_get_capacity(cluster->header);
}
// A negative answer means that no blocklet has the key; vd_cluster_can_add_blocklet relies on
// this.
int64_t vd_cluster_find_blocklet_by_key(const vd_cluster_t *cluster, uint64_t key) {
    return vd_cluster_header_find_blocklet_by_key(cluster->header, key);
}
uint32_t vd_cluster_get_integrity_tag(const vd_cluster_t *cluster) {
    return vd_cluster_header_get_integrity_tag(cluster->header);
}
void vd_cluster_set_integrity_tag(vd_cluster_t *cluster, uint32_t tag) {
    vd_cluster_header_set_integrity_tag(cluster->header, tag);
}
uint64_t vd_cluster_get_modified_tag(const vd_cluster_t *cluster) {
    return vd_cluster_header_get_modified_tag(cluster->header);
}
void vd_cluster_increment_modified_tag(vd_cluster_t *cluster) {
    cluster->header->modified_tag += 1;
}
void vd_cluster_set_blocklet_flags(vd_cluster_t *cluster, uint32_t i, uint32_t bits, bool set) {
    vd_cluster_header_change_blocklet_flags(cluster->header, i, bits, set);
}
void vd_cluster_set_blocklet_reference_count(vd_cluster_t *cluster, zr_log_t *log,
                                             vd_statistics_t *statistics, uint32_t i,
                                             uint32_t count, vd_operation_statistics_t *operation) {
    vd_cluster_header_set_reference_count(cluster->header, log, statistics, i, count, operation);
}
uint32_t vd_cluster_increment_blocklet_reference_count(vd_statistics_t *statistics, zr_log_t *log,
                                                       vd_cluster_t *cluster, uint32_t i,
                                                       uint32_t amount) {
    return vd_cluster_header_increment_reference_count(statistics, log, cluster->header, i, amount);
}
uint32_t vd_cluster_decrement_blocklet_reference_count(vd_statistics_t *statistics, zr_log_t *log,
                                                       vd_cluster_t *cluster, uint32_t i,
                                                       uint32_t amount,
                                                       vd_operation_statistics_t *operation) {
    return vd_cluster_header_decrement_reference_count(statistics, log, cluster->header, i, amount,
                                                       operation);
}
// Only for complete clusters, as an incomplete one has no body to hand out.
vd_cluster_body_t *vd_cluster_get_body(const vd_cluster_t *cluster) {
    ZR_ASSERT(cluster->complete, "Cluster is not complete.");
    return cluster->body;
}
uint32_t vd_cluster_get_body_length(const vd_cluster_t *cluster) {
    return cluster->body_length;
}
// The length is stored untested. vd_cluster_check later requires it to fit the body's size in a
// complete cluster and, at full strength, to cover the sum of the serialised lengths.
void vd_cluster_set_body_length(vd_cluster_t *cluster, uint32_t length) {
    cluster->body_length = length;
}
uint32_t vd_cluster_get_stored_body_length(const vd_cluster_t *cluster) {
    return cluster->stored_body_length;
}
void vd_cluster_set_stored_body_length(vd_cluster_t *cluster, uint32_t length) {
    cluster->stored_body_length = length;
}
// The skip-reuse bit is worked out anew on each call and is not written to the header. It can
// change without any change to the cluster, since reuse also depends on the compaction state.
uint32_t vd_cluster_get_cluster_flags(const vd_cluster_t *cluster) {
    uint32_t flags = vd_cluster_header_get_cluster_flags(cluster->header);
    if (!vd_cluster_is_reusable(cluster))
        flags |= VD_CLUSTER_FLAG_SKIP_REUSE;
    return flags;
}
zr_array_t *vd_cluster_list_unreferenced_indexed(const vd_cluster_t *cluster) {
    return vd_cluster_header_list_unreferenced_indexed(cluster->header);
}
uint32_t vd_cluster_get_maximum_body_length(const vd_cluster_t *cluster) {
    return cluster->maximum_body_length;
}

// Looks only at the last blocklet, which is enough because live blocklets lie in order without
// holes: a last offset of 150 and length of 30 give 180. This can be less than the body length.
uint32_t vd_cluster_get_data_end(const vd_cluster_t *cluster) {
    const vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(cluster);
    uint32_t n = vd_cluster_blocklets_get_count(t);
    if (n == 0)
        return 0;
    uint64_t end = static_cast<uint64_t>(vd_cluster_blocklets_get_offset(t, n - 1)) +
                   vd_cluster_blocklets_get_serialised_length(t, n - 1);
    ZR_ASSERT(end <= cluster->maximum_body_length, "Cluster is too big.");
    return static_cast<uint32_t>(end);
}

// Asks for k more blocklets with the given bytes in total. With a maximum of 1000, data ending at
// 900 and 250 unreferenced bytes, a request for 300 fails on the 100 free bytes but passes on 350
// when unreferenced_free is set. The header must have the slots too.
bool vd_cluster_has_room(const vd_cluster_t *cluster, uint32_t k, uint32_t bytes,
                         bool unreferenced_free) {
    uint64_t end = vd_cluster_get_data_end(cluster);
    uint64_t free_bytes =
        cluster->maximum_body_length > end ? cluster->maximum_body_length - end : 0;
    if (unreferenced_free) {
        uint32_t unreferenced = vd_cluster_header_get_unreferenced_length(cluster->header);
        ZR_ASSERT(cluster->maximum_body_length >= unreferenced,
                  "Unreferenced serialised length larger than the cluster.");
        free_bytes += unreferenced;
    }
    return free_bytes >= bytes && vd_cluster_header_has_room(cluster->header, k, unreferenced_free);
}

// Full means that a blocklet of the greatest length would not fit, so a shorter one may still pass
// vd_cluster_can_add_blocklet. Unreferenced blocklets count as occupied.
bool vd_cluster_is_full(const vd_cluster_t *cluster) {
    return !vd_cluster_has_room(cluster, 1, cluster->maximum_blocklet_length + 4, false);
}

bool vd_cluster_can_add_blocklet(const vd_cluster_t *cluster, const uint8_t *hash,
                                 uint32_t length) {
    const vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(cluster);
    uint64_t key = 0;
    // The key is the first 8 hash bytes with the lowest byte first, whatever the machine's byte
    // order: 01 02 followed by zeroes gives 0x0201. A shorter hash leaves the upper bytes zero.
    for (uint32_t b = 0; b < 8 && b < vd_cluster_blocklets_get_hash_width(t); ++b)
        key |= static_cast<uint64_t>(hash[b]) << (8 * b);
    // A blocklet with the same key blocks the addition even if the hashes differ later on. The
    // 64-bit test must precede the room query, since length + 4 wraps in 32 bits: 0xFFFFFFFE would
    // ask for only 2 bytes.
    return vd_cluster_find_blocklet_by_key(cluster, key) < 0 &&
           static_cast<uint64_t>(length) + 4 <= UINT32_MAX &&
           vd_cluster_has_room(cluster, 1, length + 4, false);
}

bool vd_cluster_has_corrupt_blocklets(const vd_cluster_t *cluster) {
    return vd_cluster_get_corrupt_count(cluster) != 0;
}

bool vd_cluster_has_reuse_room(const vd_cluster_t *cluster) {
    // Unreferenced space counts as free only if the cluster was set up for compaction and
    // compaction is not disabled at the moment.
    bool reclaim = cluster->compact_store != 0 &&
                   vd_states_get(cluster->states, VD_STATES_COMPACT_DISABLED) == 0;
    uint32_t k = vd_cluster_blocklet_capacity(cluster);
    // A fat percentage above 100 would put the fat count past the capacity; the test then asks for
    // 0 slots instead of wrapping.
    uint32_t slots = k > cluster->fat_blocklet_count ? k - cluster->fat_blocklet_count : 0;
    uint32_t bytes = cluster->maximum_body_length - cluster->fat_body_length;
    // The second query matters when the fat limits lie close to the maximum: the first may then
    // ask for next to nothing, though reuse needs room for at least one longest blocklet.
    return vd_cluster_has_room(cluster, slots, bytes, reclaim) &&
           vd_cluster_has_room(cluster, 1, cluster->maximum_blocklet_length + 4, reclaim);
}

// A single corrupt blocklet rules out reuse however much room there is, and
// vd_cluster_get_cluster_flags then reports the skip-reuse bit.
bool vd_cluster_is_reusable(const vd_cluster_t *cluster) {
    return vd_cluster_has_reuse_room(cluster) && vd_cluster_get_corrupt_count(cluster) == 0;
}

void vd_cluster_get_added_bytes(const vd_cluster_t *cluster, uint64_t *pre, uint64_t *post) {
    *pre = cluster->added_pre;
    *post = cluster->added_post;
}

// Starts a new tally without touching the rest of the cluster. Creating or resetting a cluster
// zeroes the same pair, while vd_cluster_copy takes over the source's values.
void vd_cluster_reset_added_bytes(vd_cluster_t *cluster) {
    cluster->added_pre = 0;
    cluster->added_post = 0;
}
