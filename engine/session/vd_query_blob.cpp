// The local BLOB queries: a shared-read operation around one look-up in the BLOB tree.
#include "engine/session/vd_query_blob.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_lock.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_statistics.h"

#include <string>

namespace {

// Answers questions about one BLOB from the local pool's BLOB tree. The queries that touch the
// tree pass their work as a body to in_operation, which starts a shared-read operation on the
// transaction, hands the body the transaction's pool and finishes the operation afterwards. The
// reference count query rests on the full query, so it runs inside that query's operation.
std::string hex_of(const vd_blob_tag_t *tag) {
    // Two characters per unit of tag width and one for the terminator, which the resize drops
    // again: a width of 20 gives 41, then 40.
    std::string text(2 * size_t(vd_blob_tag_get_width(tag)) + 1, '\0');
    vd_blob_tag_to_ascii(tag, text.data());
    text.resize(text.size() - 1);
    return text;
}

// The operation around a query; its start's error comes back at once.
template <typename Body>
zr_errstack_t *in_operation(vd_transaction_t *t, zr_log_t *log, const vd_blob_tag_t *tag,
                            Body body) {
    // A failed start leaves without running the body or finishing an operation.
    if (zr_errstack_t *e = vd_transaction_start_operation(t, log, nullptr, VD_ACCESS_SHARED_READ,
                                                          VD_OPERATION_ORDINARY, false))
        return e;
    vd_vollerand_t *pool = vd_transaction_get_vollerand(t);
    // The hex text is built only when the setting asks for it.
    if (vd_vollerand_get_log_blob_operations(pool) != 0)
        VD_LOG(log, ZR_LOG_DEBUG, "Querying BLOB %s.", hex_of(tag).c_str());
    zr_errstack_t *e = body(pool);
    // Runs after a failed body too, so a body must return its error and not skip this line.
    vd_transaction_finish_operation(t);
    return e;
}

} // namespace

zr_errstack_t *vd_query_blob_length(vd_transaction_t *t, zr_log_t *log, const vd_blob_tag_t *tag,
                                    uint32_t *exists, uint64_t *length) {
    *exists = 0;
    *length = 0;
    return in_operation(t, log, tag, [&](vd_vollerand_t *pool) -> zr_errstack_t * {
        vd_statistics_add(vd_vollerand_get_statistics(pool), log, VD_STAT_OP_QUERY_BLOB_COUNT, 1);
        vd_blob_t *blob = nullptr;
        zr_errstack_t *e = vd_blob_tree_open_blob(
            vd_vollerand_get_blob_tree(pool), vd_blob_tag_get_data(tag), VD_BLOB_LOCK_READ,
            VD_BLOB_USABLE, VD_BLOB_TREE_PARTIAL, log, nullptr, &blob);
        if (e != nullptr) {
            zr_errstack_add(e, "Error querying BLOB %s.", hex_of(tag).c_str());
            return e;
        }
        // No error and no blob means the tag was not found: the query succeeds with exists at 0.
        if (blob != nullptr) {
            *exists = 1;
            *length = vd_blob_get_length(blob);
            vd_blob_destroy(blob);
        }
        return nullptr;
    });
}

zr_errstack_t *vd_query_blob(vd_transaction_t *t, zr_log_t *log, const vd_blob_tag_t *tag,
                             vd_blob_query_t *query) {
    *query = {};
    return in_operation(t, log, tag, [&](vd_vollerand_t *pool) -> zr_errstack_t * {
        uint32_t exists = 0;
        // Filled aside and copied on success, so values from a failed look-up don't reach the
        // caller.
        vd_blob_query_t q{};
        zr_errstack_t *e =
            vd_blob_tree_query_blob(vd_vollerand_get_blob_tree(pool), tag, VD_BLOB_LOCK_READ,
                                    &exists, &q.references, &q.length, &q.flags, q.statistics);
        if (e == nullptr)
            *query = q;
        return e;
    });
}

zr_errstack_t *vd_query_blob_reference_count(vd_transaction_t *t, zr_log_t *log,
                                             const vd_blob_tag_t *tag, uint32_t *references) {
    vd_blob_query_t q{};
    // On an error q is still all zero, so the count handed out is 0.
    zr_errstack_t *e = vd_query_blob(t, log, tag, &q);
    *references = q.references;
    return e;
}
