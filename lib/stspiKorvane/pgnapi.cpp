// The host entry tables and the entry routines in their slots. A routine answers 2060001 for a
// NULL among its tested arguments before anything else; everything after that is its body's.
// No exception of a body leaves a routine (pgn_guarded).
#include "lib/stspiKorvane/pgnapi.h"

#include <cstring>

#include "lib/stspiKorvane/pgnconvert.h"
#include "lib/stspiKorvane/pgnentry.h"
#include "lib/stspiKorvane/pgnevent.h"
#include "lib/stspiKorvane/pgnguard.h"
#include "lib/stspiKorvane/pgnimage.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnlsu.h"
#include "lib/stspiKorvane/pgnopsynth.h"
#include "lib/stspiKorvane/pgnserver.h"
#include "lib/stspiKorvane/util.h"

// The version-10 and version-11 routines hand their bodies the version-9 forms of the host's
// records and convert what the bodies fill back into the caller's form. The temporary records
// live on their own stack.

extern "C" {

// The pattern the routines here share: the work sits in a lambda that pgn_guarded runs under the
// routine's own name, and what pgn_guarded answers goes back to the host. The lambda captures the
// arguments by reference, so it must be finished before the routine returns. When copying this
// pattern for a new slot, change the name string along with the function name.
sts_t stspi_claim_v9(const char *server_name) {
    // The spelled-out sts_t makes each return convert to the host's type. Without it the error
    // constant and the body's result would have to deduce to exactly the same type for the lambda
    // to compile.
    return pgn_guarded("stspi_claim_v9", [&]() -> sts_t {
        if (!server_name)
            return STS_ERR_INVALID_ARG;
        return pgn_claim(server_name);
    });
}

// There is no argument to test, so the call goes straight to pgn_terminate, still inside the
// guard.
sts_t stspi_terminate_entry_v9(void) {
    return pgn_guarded("stspi_terminate_entry_v9", [&]() -> sts_t { return pgn_terminate(); });
}

// cred and sh are passed on as they come, so a call without credentials reaches pgn_open_server.
// The unnamed fourth argument is accepted to fit the slot's signature and dropped.
sts_t stspi_open_server_v9(const stspi_host_context_t *ctx, const char *server_name,
                           const stspi_credential_t *cred, const char *, stspi_server_t **sh) {
    return pgn_guarded("stspi_open_server_v9", [&]() -> sts_t {
        if (!ctx || !server_name)
            return STS_ERR_INVALID_ARG;
        // The last argument is the source server. NULL marks a plain open, while
        // stspi_open_target_server_v9 passes its source handle through the same body.
        return pgn_open_server(ctx, server_name, cred, sh, nullptr);
    });
}

// Opens a second server on behalf of one already open. No host context comes with the call, so it
// is taken from the source handle. Unlike the plain open, this one refuses a NULL cred.
sts_t stspi_open_target_server_v9(stspi_server_t *source, const char *server_name,
                                  const stspi_credential_t *cred, const char *,
                                  stspi_server_t **sh) {
    return pgn_guarded("stspi_open_target_server_v9", [&]() -> sts_t {
        if (!source || !server_name || !cred)
            return STS_ERR_INVALID_ARG;
        const char *name = "stspi_open_target_server_v9";
        // The test stands before the first use of the source handle. A call that fails it returns
        // here, so neither the ENTER nor the EXIT line below is written for it. No context has
        // been fetched yet, hence the NULL handed to pgn_not_initialized.
        if (!pgn_initialized())
            return pgn_not_initialized(name, nullptr);
        const stspi_host_context_t *ctx = pgn_server_host_context(source);
        pgn_log_debug(ctx, "ENTER %s: sh=%p, sts_server_name=%s\n", name,
                      static_cast<void *>(source), server_name);
        // The same body as the plain open, with the source's host context and the source itself as
        // the last argument.
        sts_t rc = pgn_open_server(ctx, server_name, cred, sh, source);
        // The kind of the log line is picked from the result by pgn_exit_kind, so this line must
        // come after the open. The result is written both as text, through getStsErrStr, and as a
        // number.
        pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, ctx,
                      "EXIT %s: (%s:%d) sts_server_name=%s, sh=%p, target_server_handle=%p\n", name,
                      getStsErrStr(rc), rc, server_name, static_cast<void *>(source),
                      sh ? static_cast<void *>(*sh) : nullptr);
        return rc;
    });
}

// Takes the handle by value, so the caller's own variable keeps its old value after the close.
sts_t stspi_close_server_v9(stspi_server_t *sh) {
    return pgn_guarded("stspi_close_server_v9", [&]() -> sts_t {
        if (!sh)
            return STS_ERR_INVALID_ARG;
        return pgn_close_server(sh);
    });
}

// The body fills the caller's record directly. The version-10 and version-11 tables use this
// routine too, so a change to it reaches hosts of all three versions.
sts_t stspi_get_server_prop_v9(stspi_server_t *sh, stspi_server_info_t *info) {
    return pgn_guarded("stspi_get_server_prop_v9", [&]() -> sts_t {
        if (!sh || !info)
            return STS_ERR_INVALID_ARG;
        return pgn_get_server_prop(sh, info);
    });
}

// Needs no server handle: the host context and the name take its place, and both must be given.
sts_t stspi_get_server_prop_byname_v9(const stspi_host_context_t *ctx, const char *server_name,
                                      stspi_server_info_t *info) {
    return pgn_guarded("stspi_get_server_prop_byname_v9", [&]() -> sts_t {
        if (!ctx || !server_name || !info)
            return STS_ERR_INVALID_ARG;
        return pgn_get_server_prop_byname(ctx, server_name, info);
    });
}

// def may be NULL and is handed on as such; only the handle and the place for the list are
// required.
sts_t stspi_open_lsu_list_v9(stspi_server_t *sh, const stspi_lsu_def_t *def,
                             stspi_lsu_list_t **list) {
    return pgn_guarded("stspi_open_lsu_list_v9", [&]() -> sts_t {
        if (!sh || !list)
            return STS_ERR_INVALID_ARG;
        return pgn_open_lsu_list(sh, def, list);
    });
}

// The version-11 form of the LSU listing: the definition is converted and the version-9 body does
// the rest, so the list it makes is closed and walked by the version-9 routines.
sts_t stspi_open_lsu_list_v11(stspi_server_t *sh, const stspi_lsu_def_v11_t *def,
                              stspi_lsu_list_t **list) {
    return pgn_guarded("stspi_open_lsu_list_v11", [&]() -> sts_t {
        if (!sh || !list)
            return STS_ERR_INVALID_ARG;
        // Filled only when the caller gave a definition. It ends with this call, so the body may
        // not keep its address in the list it opens.
        stspi_lsu_def_t def9;
        if (def)
            pgn_lsu_def_v11_to_v9(&def9, def);
        // A missing definition has to stay missing. Passing &def9 regardless would hand the body
        // an unfilled record instead of the NULL that stspi_open_lsu_list_v9 would pass on.
        return pgn_open_lsu_list(sh, def ? &def9 : nullptr, list);
    });
}

sts_t stspi_close_lsu_list_v9(stspi_lsu_list_t *list) {
    return pgn_guarded("stspi_close_lsu_list_v9", [&]() -> sts_t {
        if (!list)
            return STS_ERR_INVALID_ARG;
        return pgn_close_lsu_list(list);
    });
}

// lsu_name is a bare output buffer with no length beside it, so neither this routine nor the body
// is told how much room the caller has.
sts_t stspi_list_lsu_v9(stspi_lsu_list_t *list, char *lsu_name) {
    return pgn_guarded("stspi_list_lsu_v9", [&]() -> sts_t {
        if (!list || !lsu_name)
            return STS_ERR_INVALID_ARG;
        return pgn_list_lsu(list, lsu_name);
    });
}

// Only the record and the label are tested here; lsu->sh is left to the body, unlike in the
// create, open and delete routines for images.
sts_t stspi_label_lsu_v9(const stspi_lsu_t *lsu, const char *label) {
    return pgn_guarded("stspi_label_lsu_v9", [&]() -> sts_t {
        if (!lsu || !label)
            return STS_ERR_INVALID_ARG;
        return pgn_label_lsu(lsu, label);
    });
}

// Serves the version-9 and version-10 tables. The version-11 table has its own routine, because
// the property record changed its form there.
sts_t stspi_get_lsu_prop_byname_v9(const stspi_lsu_t *lsu, stspi_lsu_prop_t *prop) {
    return pgn_guarded("stspi_get_lsu_prop_byname_v9", [&]() -> sts_t {
        if (!lsu || !prop)
            return STS_ERR_INVALID_ARG;
        return pgn_get_lsu_prop_byname(lsu, prop);
    });
}

// Chooses between two bodies by the server's version. A server of version 3 is asked for the
// version-9 record, which is then converted; one of version 4 fills the caller's record directly.
// An LSU record without a server handle takes the version-9 path, since the version cannot be
// asked for.
sts_t stspi_get_lsu_prop_byname_v11(const stspi_lsu_t *lsu, stspi_lsu_prop_v11_t *prop) {
    return pgn_guarded("stspi_get_lsu_prop_byname_v11", [&]() -> sts_t {
        if (!lsu || !prop)
            return STS_ERR_INVALID_ARG;
        // Servers of version 4 and later answer the version-11 form themselves; older ones answer
        // the version-9 form, converted on success.
        if (lsu->sh && pgn_server_version(lsu->sh) >= 4)
            return pgn_get_lsu_prop_byname_v11(lsu, prop);
        stspi_lsu_prop_t prop9;
        // Cleared first, so that a field the body does not set is converted as zero and not as
        // leftover stack contents.
        memset(&prop9, 0, sizeof prop9);
        // On failure nothing is converted and the caller's record is left as it was. Note the
        // argument order of the conversion below: source first, while the definition converters
        // take the destination first.
        sts_t rc = pgn_get_lsu_prop_byname(lsu, &prop9);
        if (rc == STS_OK)
            pgn_lsu_prop_v9_to_v11(&prop9, prop);
        return rc;
    });
}

// Tests lsu->sh as well as lsu. The order of the tests matters: lsu has to be known non-NULL
// before its field is read, and the short-circuit of || sees to that.
sts_t stspi_create_image_v9(const stspi_lsu_t *lsu, const stspi_image_def_t *def, uint32_t flags,
                            stspi_image_t **image) {
    return pgn_guarded("stspi_create_image_v9", [&]() -> sts_t {
        if (!lsu || !lsu->sh || !def || !image)
            return STS_ERR_INVALID_ARG;
        return pgn_create_image(lsu, def, flags, image);
    });
}

// Differs from the version-9 routine only in the form of the definition; the flags and the image
// handle pass through unchanged. The handle is therefore of the same kind in every version, which
// lets the tables share the read, write and close routines.
sts_t stspi_create_image_v10(const stspi_lsu_t *lsu, const stspi_image_def_v10_t *def,
                             uint32_t flags, stspi_image_t **image) {
    return pgn_guarded("stspi_create_image_v10", [&]() -> sts_t {
        if (!lsu || !lsu->sh || !def || !image)
            return STS_ERR_INVALID_ARG;
        // Needs no clearing by hand only as long as pgn_image_def_v10_to_v9 sets whatever the body
        // reads. A field added to the version-9 definition must be added to that converter too.
        stspi_image_def_t def9;
        pgn_image_def_v10_to_v9(&def9, def);
        return pgn_create_image(lsu, &def9, flags, image);
    });
}

// Works by definition and not by an open handle, so the LSU has to carry its server handle.
sts_t stspi_delete_image_v9(const stspi_lsu_t *lsu, const stspi_image_def_t *def) {
    return pgn_guarded("stspi_delete_image_v9", [&]() -> sts_t {
        if (!lsu || !def || !lsu->sh)
            return STS_ERR_INVALID_ARG;
        return pgn_delete_image(lsu, def);
    });
}

sts_t stspi_delete_image_v10(const stspi_lsu_t *lsu, const stspi_image_def_v10_t *def) {
    return pgn_guarded("stspi_delete_image_v10", [&]() -> sts_t {
        if (!lsu || !def || !lsu->sh)
            return STS_ERR_INVALID_ARG;
        stspi_image_def_t def9;
        // Destination first, source second. Both are needed only until pgn_delete_image returns.
        pgn_image_def_v10_to_v9(&def9, def);
        return pgn_delete_image(lsu, &def9);
    });
}

// mode is passed on unchecked, so a mode outside the known ones is the body's to judge.
sts_t stspi_open_image_v9(const stspi_lsu_t *lsu, const stspi_image_def_t *def, int32_t mode,
                          stspi_image_t **image) {
    return pgn_guarded("stspi_open_image_v9", [&]() -> sts_t {
        if (!lsu || !lsu->sh || !def || !image)
            return STS_ERR_INVALID_ARG;
        return pgn_open_image(lsu, def, mode, image);
    });
}

// Converts the definition and then shares the version-9 open, mode included.
sts_t stspi_open_image_v10(const stspi_lsu_t *lsu, const stspi_image_def_v10_t *def, int32_t mode,
                           stspi_image_t **image) {
    return pgn_guarded("stspi_open_image_v10", [&]() -> sts_t {
        if (!lsu || !lsu->sh || !def || !image)
            return STS_ERR_INVALID_ARG;
        stspi_image_def_t def9;
        pgn_image_def_v10_to_v9(&def9, def);
        return pgn_open_image(lsu, &def9, mode, image);
    });
}

// complete comes signed from the host and goes on unsigned: 0 and 1 keep their value, while -1
// arrives in the body as 4294967295. A test in the body should therefore compare with zero and not
// look for negative values.
sts_t stspi_close_image_v9(stspi_image_t *image, int32_t complete) {
    return pgn_guarded("stspi_close_image_v9", [&]() -> sts_t {
        if (!image)
            return STS_ERR_INVALID_ARG;
        return pgn_close_image(image, static_cast<uint32_t>(complete));
    });
}

// Shared by the three tables, because neither the flags nor the list handle depends on the form of
// the image records. The form matters only when stspi_list_image_v9 or stspi_list_image_v10 takes
// an entry from the list.
sts_t stspi_open_image_list_v9(const stspi_lsu_t *lsu, uint32_t flags, stspi_image_list_t **list) {
    return pgn_guarded("stspi_open_image_list_v9", [&]() -> sts_t {
        if (!lsu || !list)
            return STS_ERR_INVALID_ARG;
        return pgn_open_image_list(lsu, flags, list);
    });
}

sts_t stspi_close_image_list_v9(stspi_image_list_t *list) {
    return pgn_guarded("stspi_close_image_list_v9", [&]() -> sts_t {
        if (!list)
            return STS_ERR_INVALID_ARG;
        return pgn_close_image_list(list);
    });
}

sts_t stspi_list_image_v9(stspi_image_list_t *list, stspi_image_def_t *def) {
    return pgn_guarded("stspi_list_image_v9", [&]() -> sts_t {
        if (!list || !def)
            return STS_ERR_INVALID_ARG;
        return pgn_list_image(list, def);
    });
}

// Takes one entry from the same list as the version-9 routine, through a temporary record.
sts_t stspi_list_image_v10(stspi_image_list_t *list, stspi_image_def_v10_t *def) {
    return pgn_guarded("stspi_list_image_v10", [&]() -> sts_t {
        if (!list || !def)
            return STS_ERR_INVALID_ARG;
        stspi_image_def_t def9;
        memset(&def9, 0, sizeof def9);
        sts_t rc = pgn_list_image(list, &def9);
        // Converted on STS_OK alone. With any other result the caller's record keeps its previous
        // contents, so a host must look at the result before it reads the record.
        if (rc == STS_OK)
            pgn_image_def_v9_to_v10(def, &def9);
        return rc;
    });
}

sts_t stspi_get_image_prop_v9(stspi_image_t *image, stspi_image_info_t *info) {
    return pgn_guarded("stspi_get_image_prop_v9", [&]() -> sts_t {
        if (!image || !info)
            return STS_ERR_INVALID_ARG;
        return pgn_get_image_prop(image, info);
    });
}

// Goes through a cleared version-9 record and the info converter, which takes the source first and
// the destination second.
sts_t stspi_get_image_prop_v10(stspi_image_t *image, stspi_image_info_v10_t *info) {
    return pgn_guarded("stspi_get_image_prop_v10", [&]() -> sts_t {
        if (!image || !info)
            return STS_ERR_INVALID_ARG;
        // The caller gets the converted record whatever the result: a failed call leaves it the
        // conversion of a cleared record.
        stspi_image_info_t info9;
        memset(&info9, 0, sizeof info9);
        sts_t rc = pgn_get_image_prop(image, &info9);
        pgn_image_info_v9_to_v10(&info9, info);
        return rc;
    });
}

// The version-9 form: the body reads the definition and fills the info record in place, with no
// temporary between.
sts_t stspi_get_image_prop_byname_v9(const stspi_lsu_t *lsu, const stspi_image_def_t *def,
                                     stspi_image_info_t *info) {
    return pgn_guarded("stspi_get_image_prop_byname_v9", [&]() -> sts_t {
        if (!lsu || !def || !info || !lsu->sh)
            return STS_ERR_INVALID_ARG;
        return pgn_get_image_prop_byname(lsu, def, info);
    });
}

// Converts in both directions: the definition before the call, the info record after it.
sts_t stspi_get_image_prop_byname_v10(const stspi_lsu_t *lsu, const stspi_image_def_v10_t *def,
                                      stspi_image_info_v10_t *info) {
    return pgn_guarded("stspi_get_image_prop_byname_v10", [&]() -> sts_t {
        if (!lsu || !def || !info || !lsu->sh)
            return STS_ERR_INVALID_ARG;
        stspi_image_def_t def9;
        stspi_image_info_t info9;
        pgn_image_def_v10_to_v9(&def9, def);
        // Only the output record is cleared; def9 has just been filled by the converter.
        memset(&info9, 0, sizeof info9);
        sts_t rc = pgn_get_image_prop_byname(lsu, &def9, &info9);
        // Unlike stspi_get_image_prop_v10, a failed call here leaves the caller's record
        // untouched.
        if (rc == STS_OK)
            pgn_image_info_v9_to_v10(&info9, info);
        return rc;
    });
}

// count is required, as it is the place for the body's byte count. length and offset are not
// looked at here, so a zero length also reaches the body.
sts_t stspi_read_image_v9(stspi_image_t *image, void *buf, uint64_t length, uint64_t offset,
                          uint64_t *count) {
    return pgn_guarded("stspi_read_image_v9", [&]() -> sts_t {
        if (!image || !buf || !count)
            return STS_ERR_INVALID_ARG;
        return pgn_read_image(image, buf, length, offset, count);
    });
}

// The unnamed second argument is dropped: pgn_write_image has no parameter for it. A host that
// passes something there gets no error and no effect.
sts_t stspi_write_image_v9(stspi_image_t *image, void *, const void *buf, uint64_t length,
                           uint64_t offset, uint64_t *count) {
    return pgn_guarded("stspi_write_image_v9", [&]() -> sts_t {
        if (!image || !buf || !count)
            return STS_ERR_INVALID_ARG;
        return pgn_write_image(image, buf, length, offset, count);
    });
}

// Each image comes with its own offset, destination pair first, and the body keeps that order.
// copied is required here, whereas stspi_include_in_image_v10 lets its counterpart be NULL.
sts_t stspi_copy_extent_v9(stspi_image_t *to, uint64_t to_offset, stspi_image_t *from,
                           uint64_t from_offset, uint64_t length, uint32_t flags,
                           uint64_t *copied) {
    return pgn_guarded("stspi_copy_extent_v9", [&]() -> sts_t {
        if (!to || !from || !copied)
            return STS_ERR_INVALID_ARG;
        return pgn_copy_extent(to, to_offset, from, from_offset, length, flags, copied);
    });
}

// included is not among the tested arguments and is passed on even when NULL. There are no flags,
// unlike in the extent copy.
sts_t stspi_include_in_image_v10(stspi_image_t *target, uint64_t target_offset,
                                 stspi_image_t *source, uint64_t source_offset, uint64_t length,
                                 uint64_t *included) {
    return pgn_guarded("stspi_include_in_image_v10", [&]() -> sts_t {
        if (!target || !source)
            return STS_ERR_INVALID_ARG;
        return pgn_include_in_image(target, target_offset, source, source_offset, length, included);
    });
}

// Two independent arrays, each with its count in front. Neither the counts nor the arrays are
// tested here, so a NULL array, with or without a zero count, is the body's to handle.
sts_t stspi_get_lsu_replication_prop_v11(const stspi_lsu_t *lsu, uint32_t count_a,
                                         stspi_lsu_repl_prop_t *entries_a, uint32_t count_b,
                                         stspi_lsu_repl_prop_t *entries_b) {
    return pgn_guarded("stspi_get_lsu_replication_prop_v11", [&]() -> sts_t {
        if (!lsu)
            return STS_ERR_INVALID_ARG;
        return pgn_get_lsu_replication_prop_v11(lsu, count_a, entries_a, count_b, entries_b);
    });
}

// The definitions stay in their version-10 form, since this body takes them without conversion.
// to_lsu is the one pointer of the target and source set that is not tested; a NULL there reaches
// the body.
sts_t stspi_async_copy_image_v11(const stspi_lsu_t *to_lsu, const stspi_image_def_v10_t *to_def,
                                 const stspi_lsu_t *from_lsu, const stspi_image_def_v10_t *from_def,
                                 stspi_async_op_t **op, stspi_imageset_t imageset,
                                 uint32_t event_flags) {
    return pgn_guarded("stspi_async_copy_image_v11", [&]() -> sts_t {
        if (!to_def || !from_lsu || !from_def || !op)
            return STS_ERR_INVALID_ARG;
        return pgn_async_copy_image_v11(to_lsu, to_def, from_lsu, from_def, op, imageset,
                                        event_flags);
    });
}

// op is passed on untested; only the context is required.
sts_t stspi_async_cancel_v11(const stspi_host_context_t *ctx, stspi_async_op_t *op) {
    return pgn_guarded("stspi_async_cancel_v11", [&]() -> sts_t {
        if (!ctx)
            return STS_ERR_INVALID_ARG;
        return pgn_async_cancel_v11(ctx, op);
    });
}

sts_t stspi_async_wait_v11(const stspi_host_context_t *ctx, stspi_async_op_t *op, int32_t block,
                           stspi_async_result_t *result) {
    return pgn_guarded("stspi_async_wait_v11", [&]() -> sts_t {
        if (!ctx || !result)
            return STS_ERR_INVALID_ARG;
        // The result record moves to the front of the body's arguments, while the slot has it
        // last.
        return pgn_async_wait_v11(result, ctx, op, block);
    });
}

// The unnamed argument after the credentials is dropped, as in stspi_open_server_v9. cred and
// channel go to the body untested.
sts_t stspi_open_evchannel_v11(const stspi_host_context_t *ctx, const char *server_name,
                               const stspi_credential_t *cred, const char *, uint32_t push_a,
                               uint32_t push_b, uint32_t flags, uint64_t seqno,
                               stspi_evchannel_t **channel) {
    return pgn_guarded("stspi_open_evchannel_v11", [&]() -> sts_t {
        if (!ctx || !server_name)
            return STS_ERR_INVALID_ARG;
        return pgn_open_evchannel(ctx, server_name, cred, push_a, push_b, flags, seqno, channel);
    });
}

// Takes the address of the caller's handle, unlike the other close routines, so both the address
// and the handle behind it are tested, in that order. The body gets the address too and can change
// the caller's variable.
sts_t stspi_close_evchannel_v11(stspi_evchannel_t **channel) {
    return pgn_guarded("stspi_close_evchannel_v11", [&]() -> sts_t {
        if (!channel || !*channel)
            return STS_ERR_INVALID_ARG;
        return pgn_close_evchannel(channel);
    });
}

sts_t stspi_delete_event_v11(stspi_server_t *sh, stspi_event_t *event) {
    return pgn_guarded("stspi_delete_event_v11", [&]() -> sts_t {
        if (!sh || !event)
            return STS_ERR_INVALID_ARG;
        // The body takes the event first and the server second, the reverse of the slot.
        return pgn_delete_event(event, sh);
    });
}

// Reads from an event channel, while the delete and payload routines work on a server handle.
sts_t stspi_get_event_v11(stspi_evchannel_t *channel, stspi_event_t *event) {
    return pgn_guarded("stspi_get_event_v11", [&]() -> sts_t {
        if (!channel || !event)
            return STS_ERR_INVALID_ARG;
        return pgn_get_event(channel, event);
    });
}

sts_t stspi_get_event_payload_v11(stspi_server_t *sh, const stspi_event_t *event,
                                  stspi_event_payload_t *payload) {
    return pgn_guarded("stspi_get_event_payload_v11", [&]() -> sts_t {
        if (!sh || !event || !payload)
            return STS_ERR_INVALID_ARG;
        // The body wants the output record before the event, so the last two arguments change
        // places.
        return pgn_get_event_payload(sh, payload, event);
    });
}

// Lets two commands through and answers any other with STS_ERR_NOT_SUPPORTED without reaching the
// body. The handle is tested first, so a NULL handle with an unknown command gives
// STS_ERR_INVALID_ARG. args is untyped and goes on untested; its meaning depends on the command.
sts_t stspi_iocontrol_v11(stspi_server_t *sh, int32_t command, void *args) {
    return pgn_guarded("stspi_iocontrol_v11", [&]() -> sts_t {
        if (!sh)
            return STS_ERR_INVALID_ARG;
        if (command != STSPI_IOCTL_AUTOREP_REGISTER && command != STSPI_IOCTL_ADD_DETACHED_EVENT)
            return STS_ERR_NOT_SUPPORTED;
        return pgn_ioctl_v9(args, sh, command);
    });
}

// Fills its slot with a fixed refusal, so that a host calling it gets a result and not a jump
// through an empty slot. No argument is looked at: even a call with NULLs gets
// STS_ERR_NOT_SUPPORTED, and each call writes an error line.
sts_t stspi_read_image_meta_v9(stspi_image_t *, void *, uint64_t, uint64_t, uint64_t *) {
    return pgn_guarded("stspi_read_image_meta_v9", [&]() -> sts_t {
        pgn_log_error(nullptr, "EXIT %s: (%s:%d) \n", "stspi_read_image_meta_v9",
                      "operation not supported", STS_ERR_NOT_SUPPORTED);
        return STS_ERR_NOT_SUPPORTED;
    });
}

// The same refusal as for reading; no data is taken from the caller.
sts_t stspi_write_image_meta_v9(stspi_image_t *, void *, const void *, uint64_t, uint64_t,
                                uint64_t *) {
    return pgn_guarded("stspi_write_image_meta_v9", [&]() -> sts_t {
        pgn_log_error(nullptr, "EXIT %s: (%s:%d) \n", "stspi_write_image_meta_v9",
                      "operation not supported", STS_ERR_NOT_SUPPORTED);
        return STS_ERR_NOT_SUPPORTED;
    });
}

} // extern "C"

// The slots every table shares.
#define PGN_COMMON_SLOTS                                                                           \
    .claim = stspi_claim_v9, .close_image = stspi_close_image_v9,                                  \
    .close_image_list = stspi_close_image_list_v9, .close_lsu_list = stspi_close_lsu_list_v9,      \
    .close_server = stspi_close_server_v9, .copy_extent = stspi_copy_extent_v9

// Designated initializers must follow the order in which the members are declared, so the shared
// slots, which come first in the record, have to open the list. A slot left out would still
// compile, so check the list against the record when either changes.
const stspi_entry_table_v9_t pgn_entry_table_v9 = {
    PGN_COMMON_SLOTS,
    .create_image = stspi_create_image_v9,
    .delete_image = stspi_delete_image_v9,
    .get_image_prop = stspi_get_image_prop_v9,
    .get_image_prop_byname = stspi_get_image_prop_byname_v9,
    .get_lsu_prop_byname = stspi_get_lsu_prop_byname_v9,
    .get_server_prop = stspi_get_server_prop_v9,
    .get_server_prop_byname = stspi_get_server_prop_byname_v9,
    .list_image = stspi_list_image_v9,
    .list_lsu = stspi_list_lsu_v9,
    .open_lsu_list = stspi_open_lsu_list_v9,
    .open_server = stspi_open_server_v9,
    .open_target_server = stspi_open_target_server_v9,
    .open_image = stspi_open_image_v9,
    .open_image_list = stspi_open_image_list_v9,
    .read_image = stspi_read_image_v9,
    .terminate = stspi_terminate_entry_v9,
    .write_image = stspi_write_image_v9,
    .label_lsu = stspi_label_lsu_v9,
    .read_image_meta = stspi_read_image_meta_v9,
    .write_image_meta = stspi_write_image_meta_v9,
};

// Image routines that carry a definition or info record are the version-10 ones here; those that
// deal only in handles, names or server and LSU records stay at version 9. include_in_image is the
// slot the version-9 table does not have.
const stspi_entry_table_v10_t pgn_entry_table_v10 = {
    PGN_COMMON_SLOTS,
    .create_image = stspi_create_image_v10,
    .delete_image = stspi_delete_image_v10,
    .get_image_prop = stspi_get_image_prop_v10,
    .get_image_prop_byname = stspi_get_image_prop_byname_v10,
    .get_lsu_prop_byname = stspi_get_lsu_prop_byname_v9,
    .get_server_prop = stspi_get_server_prop_v9,
    .get_server_prop_byname = stspi_get_server_prop_byname_v9,
    .include_in_image = stspi_include_in_image_v10,
    .list_image = stspi_list_image_v10,
    .list_lsu = stspi_list_lsu_v9,
    .open_lsu_list = stspi_open_lsu_list_v9,
    .open_server = stspi_open_server_v9,
    .open_target_server = stspi_open_target_server_v9,
    .open_image = stspi_open_image_v10,
    .open_image_list = stspi_open_image_list_v9,
    .read_image = stspi_read_image_v9,
    .terminate = stspi_terminate_entry_v9,
    .write_image = stspi_write_image_v9,
    .label_lsu = stspi_label_lsu_v9,
    .read_image_meta = stspi_read_image_meta_v9,
    .write_image_meta = stspi_write_image_meta_v9,
};

// Written out without PGN_COMMON_SLOTS: async_wait comes before claim and close_evchannel falls
// between claim and close_image, so the shared run of slots is broken up and the macro would put
// the designators out of order. A change to a shared slot in the macro must be repeated here by
// hand.
const stspi_entry_table_v11_t pgn_entry_table_v11 = {
    .async_wait = stspi_async_wait_v11,
    .claim = stspi_claim_v9,
    .close_evchannel = stspi_close_evchannel_v11,
    .close_image = stspi_close_image_v9,
    .close_image_list = stspi_close_image_list_v9,
    .close_lsu_list = stspi_close_lsu_list_v9,
    .close_server = stspi_close_server_v9,
    .copy_extent = stspi_copy_extent_v9,
    .create_image = stspi_create_image_v10,
    .delete_event = stspi_delete_event_v11,
    .delete_image = stspi_delete_image_v10,
    .get_event = stspi_get_event_v11,
    .get_image_prop = stspi_get_image_prop_v10,
    .get_image_prop_byname = stspi_get_image_prop_byname_v10,
    .get_lsu_prop_byname = stspi_get_lsu_prop_byname_v11,
    .get_server_prop = stspi_get_server_prop_v9,
    .get_server_prop_byname = stspi_get_server_prop_byname_v9,
    .include_in_image = stspi_include_in_image_v10,
    .iocontrol = stspi_iocontrol_v11,
    .list_image = stspi_list_image_v10,
    .list_lsu = stspi_list_lsu_v9,
    .open_evchannel = stspi_open_evchannel_v11,
    .open_lsu_list = stspi_open_lsu_list_v11,
    .open_server = stspi_open_server_v9,
    .open_target_server = stspi_open_target_server_v9,
    .open_image = stspi_open_image_v10,
    .open_image_list = stspi_open_image_list_v9,
    .read_image = stspi_read_image_v9,
    .terminate = stspi_terminate_entry_v9,
    .write_image = stspi_write_image_v9,
    .label_lsu = stspi_label_lsu_v9,
    .read_image_meta = stspi_read_image_meta_v9,
    .write_image_meta = stspi_write_image_meta_v9,
    .async_cancel = stspi_async_cancel_v11,
    .async_copy_image = stspi_async_copy_image_v11,
    .get_event_payload = stspi_get_event_payload_v11,
    .get_lsu_replication_prop = stspi_get_lsu_replication_prop_v11,
};
