// Repository verification: action names, the observables, the shared checks, one BLOB.
#include "engine/maintenance/vd_verify.h"

#include "engine/blob/vd_blob_bplus_tree.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/maintenance/vd_verify_blob.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"

#include <cstring>
#include <string>

namespace {

// The observables are published, updated and removed under these strings, so each constant is used
// both where its entry is set and where it is removed.
constexpr const char *DEPTH = "Verify Depth";
constexpr const char *STATUS = "Verify Status";
constexpr const char *COMPLETED = "Verification Completed";
constexpr const char *PENDING = "Verification Pending";
constexpr const char *CURRENT = "Currently Verifying";

struct action_name {
    uint32_t action;
    const char *name;
};

// Looked up by exact value in vd_verify_type_name, so a combination such as 0x0003 matches no row.
constexpr action_name action_names[] = {
    {VD_VERIFY_CLUSTERS, "Clusters"},
    {VD_VERIFY_BLOB_INDEX, "BLOB Index"},
    {VD_VERIFY_BLOB_DATA, "BLOB Data"},
    {VD_VERIFY_INDEX_BLOCKLET_REFERENCES, "Index Blocklet References"},
    {VD_VERIFY_INDEX_CLUSTER_REFERENCES, "Index Cluster References"},
    {VD_VERIFY_BLOCKLET_REFERENCES, "Blocklet References"},
    {VD_VERIFY_CLUSTER_TABLE, "Cluster Table"},
    {VD_VERIFY_CLUSTERS_FAST, "Clusters (fast)"},
    {VD_VERIFY_INDEX_FAST, "Index (fast)"},
    {VD_VERIFY_REPOPULATE_INDEX, "Repopulate Index"},
    {VD_VERIFY_BLOB_DATA_FAST, "BLOB Data (fast)"},
    {VD_VERIFY_STATISTICS, "Statistics"},
    {VD_VERIFY_CLUSTER, "Cluster"},
    {VD_VERIFY_CLUSTER_FAST, "Cluster (fast)"},
    {VD_VERIFY_BLOCKLET_REFERENCES_ONLINE, "Blocklet References Online"},
};

// The progress stages in their order, and the action bits that list each.
struct stage {
    // Compared with the current stage to sort a stage as done, running or waiting. It equals the
    // stage's action bit except for Statistics, whose 5 only places it between 4 and 8.
    uint32_t number;
    const char *name;
    uint32_t needs; // every one of these bits
};

// Statistics is listed when both the Clusters and BLOB Data bits are set, not by
// VD_VERIFY_STATISTICS. Actions without a row, such as VD_VERIFY_CLUSTER_TABLE, never show up in
// the progress.
constexpr stage stages[] = {
    {1, "Clusters", VD_VERIFY_CLUSTERS},
    {2, "BLOB Index", VD_VERIFY_BLOB_INDEX},
    {4, "BLOB Data", VD_VERIFY_BLOB_DATA},
    {5, "Statistics", VD_VERIFY_CLUSTERS | VD_VERIFY_BLOB_DATA},
    {8, "Index Blocklet References", VD_VERIFY_INDEX_BLOCKLET_REFERENCES},
    {16, "Index Cluster References", VD_VERIFY_INDEX_CLUSTER_REFERENCES},
    {32, "Blocklet References", VD_VERIFY_BLOCKLET_REFERENCES},
    {0x4000, "Blocklet References Online", VD_VERIFY_BLOCKLET_REFERENCES_ONLINE},
};

void publish(zr_observe_t *observe, const char *description, const std::string &value) {
    zr_observe_update(observe, description, value.c_str(), 0);
}

// Takes ownership of the error and discards it, so a failure to register or remove an observable
// never reaches the verify. Null is accepted.
void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

// The buffer has one byte more than the digits, as room for a terminator, and is then cut back: a
// width of 20 gives 41 bytes, then a text of 40. Widening to size_t first keeps the doubling from
// overflowing 32 bits.
std::string hex_of(const uint8_t *tag, uint32_t width) {
    std::string text(2 * size_t{width} + 1, '\0');
    vd_blob_tag_data_to_ascii(tag, width, text.data());
    text.resize(2 * size_t{width});
    return text;
}

} // namespace

// Accepts any mix of the fifteen action bits, zero included; 0x8000 is the first value refused.
bool vd_verify_actions_valid(uint32_t actions) {
    return actions <= 0x7FFF;
}

const char *vd_verify_type_name(uint32_t action) {
    for (const action_name &a : action_names)
        if (a.action == action)
            return a.name;
    return nullptr;
}

const char *vd_verify_depth_name(uint32_t actions) {
    // Only an exact mask has a name: 0x47 is "Data", but 0x47 with 0x80 added is 0xC7 and gives
    // null.
    switch (actions) {
    case VD_VERIFY_DEPTH_DATA:
        return "Data";
    case VD_VERIFY_DEPTH_INDEX:
        return "Index";
    case VD_VERIFY_DEPTH_FULL:
        return "Full";
    default:
        return nullptr;
    }
}

bool vd_verify_is_cluster_action(uint32_t action) {
    return action == VD_VERIFY_CLUSTER || action == VD_VERIFY_CLUSTER_FAST;
}

zr_errstack_t *vd_verify_check_pool_type(vd_vollerand_t *pool) {
    if (vd_settings_get(pool->settings, VD_SETTING_POOL_TYPE) != 1)
        return nullptr;
    zr_errstack_t *error = zr_errstack_create(7, "Internal reference #E06C2124.");
    zr_errstack_add(error, "%s is unsupported on an analysis Vollerand.", "Verify");
    return error;
}

zr_errstack_t *vd_verify_status_text(void *status, char *value) {
    // Indexed by status, so the order must follow VD_VERIFY_STATUS_OK, CORRUPT and ERROR.
    static constexpr const char *texts[] = {"OK", "Corrupt", "Error"};
    const uint32_t s = *static_cast<const uint32_t *>(status);
    if (s < 3) {
        strcpy(value, texts[s]);
        return nullptr;
    }
    // VD_VERIFY_STATUS_QUEUED (3) also ends here. This is the longest text, so the caller's buffer
    // needs at least 12 bytes.
    strcpy(value, "Unavailable");
    return zr_errstack_create(static_cast<uint32_t>(-1), "Unknown Verify Status.");
}

void vd_verify_set_depth(zr_observe_t *observe, const char *depth) {
    publish(observe, DEPTH, depth);
}

void vd_verify_remove_depth(zr_observe_t *observe) {
    drop(zr_observe_remove(observe, DEPTH, 0));
}

void vd_verify_set_progress(zr_observe_t *observe, uint32_t actions, uint32_t current) {
    // Stage numbers start at 1, so with current 0 every listed stage is pending and this text
    // stays alone.
    std::string completed, pending, now = current == 0 ? "Initialising" : "";
    for (const stage &s : stages) {
        if ((actions & s.needs) != s.needs)
            continue;
        // With actions 0x47 and current 4, completed becomes "Clusters, BLOB Index", now "BLOB
        // Data" and pending "Statistics".
        std::string &list = current > s.number ? completed : current < s.number ? pending : now;
        list += ", ";
        list += s.name;
    }
    // Each name was added with a leading separator, which is cut here. "Initialising" has none and
    // stays whole.
    for (std::string *list : {&completed, &pending, &now})
        if (list->size() > 2 && list->compare(0, 2, ", ") == 0)
            list->erase(0, 2);
    publish(observe, COMPLETED, completed);
    publish(observe, CURRENT, now);
    publish(observe, PENDING, pending);
}

void vd_verify_remove_progress(zr_observe_t *observe) {
    for (const char *d : {COMPLETED, CURRENT, PENDING})
        drop(zr_observe_remove(observe, d, 0));
}

// The status is read through its pointer whenever the observable is evaluated, so it must outlive
// the registration, until vd_verify_status_detach is called with the same pointer.
void vd_verify_status_attach(zr_observe_t *observe, uint32_t *status, uint32_t actions) {
    zr_observe_attach(observe, status);
    vd_verify_set_depth(observe, "Unavailable");
    vd_verify_set_progress(observe, actions, 0);
    drop(zr_observe(observe, vd_verify_status_text, status, STATUS, 0));
}

void vd_verify_status_detach(zr_observe_t *observe, uint32_t *status) {
    vd_verify_remove_depth(observe);
    vd_verify_remove_progress(observe);
    // Deregistered before the status itself is detached, the reverse of the order in
    // vd_verify_status_attach.
    drop(zr_observe_deregister(observe, status, STATUS, true, 0));
    zr_observe_detach(observe, status);
}

zr_errstack_t *vd_verify_one_blob(vd_transaction_t *transaction, zr_log_t *log, const uint8_t *tag,
                                  uint32_t *valid) {
    *valid = 0;
    vd_vollerand_t *pool = vd_transaction_get_vollerand(transaction);
    // Built before any check because the error message at the end needs it, even when the pool
    // type is refused.
    const std::string text = hex_of(tag, vd_blob_tree_get_tag_width(pool->blob_tree));
    zr_errstack_t *error = vd_verify_check_pool_type(pool);
    if (error == nullptr)
        error = vd_transaction_start_operation(transaction, log, log, VD_ACCESS_SHARED_READ,
                                               VD_OPERATION_ORDINARY, true);
    if (error == nullptr) {
        // Counts verifies started, whatever their result.
        vd_statistics_add(pool->statistics, log, VD_STAT_OP_VERIFY_BLOB_COUNT, 1);
        VD_LOG(log, ZR_LOG_DEBUG, "Verifying BLOB %s.", text.c_str());
        error = vd_verify_blob_tag(pool, log, vd_transaction_get_cluster_view(transaction), tag,
                                   VD_BLOB_LOCK_WRITE, nullptr, false, true);
        // Runs on success and failure alike, but only once the operation has started; a failed
        // start skips this block.
        vd_transaction_finish_operation(transaction);
        if (error == nullptr) {
            *valid = 1;
        } else if (zr_errstack_get_code(error) == VD_ERROR_CORRUPT) {
            // Corruption is a result, not a failure: the error is freed and the caller sees null
            // with *valid still 0. Other errors are returned with the BLOB's tag added.
            zr_errstack_destroy(error);
            return nullptr;
        }
    }
    if (error != nullptr)
        zr_errstack_add(error, "Error verifying BLOB %s.", text.c_str());
    return error;
}
