// Building blocks of the OST message routines on libtirpc's XDR primitives: bounded strings
// and arrays that never allocate more than the field's limit or the bytes left in the stream,
// a typed routine form for the message table, and a free operation.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>

// One routine per record: encodes, decodes or frees by the stream's operation.
using ost_xdr_routine_t = bool_t (*)(XDR *, void *);

// Limits on what a peer may send. Texts the plugin bounds itself (names, dates, addresses,
// tags, image and alert texts, at most 1060 characters) may be up to name_limit long on the
// wire; the long free texts (status texts, an LSU's 2047-character text, event texts without
// a bound) up to text_limit; a payload carries at most payload_limit image records.
constexpr u_int OST_XDR_NAME_LIMIT = 4096;
constexpr u_int OST_XDR_TEXT_LIMIT = 16384;
constexpr u_int OST_XDR_PAYLOAD_LIMIT = 1024;

// Bytes still to be read from a memory stream; UINT32_MAX for streams whose end is unknown
// (record streams), where only the field limits apply.
u_int ost_xdr_bytes_left(XDR *xdrs);

// A string of at most limit bytes. Encoding a null text fails. Decoding needs a null text and
// allocates length + 1 bytes, after checking the length against limit and the bytes left.
bool_t ost_xdr_string(XDR *xdrs, char **text, u_int limit);

bool_t ost_xdr_hyper(XDR *xdrs, uint64_t *value);
bool_t ost_xdr_int(XDR *xdrs, int32_t *value);
bool_t ost_xdr_uint(XDR *xdrs, uint32_t *value);

// A variable-length array of records: count, then the elements. Decoding needs a null array;
// a count above limit, or more than the bytes left could carry at min_wire_size bytes per
// element, fails before anything is allocated; count 0 allocates nothing.
bool_t ost_xdr_array(XDR *xdrs, void **elements, u_int *count, u_int limit, size_t element_size,
                     u_int min_wire_size, ost_xdr_routine_t routine);

// Releases everything a routine allocated into a record (not the record itself).
void ost_xdr_free(ost_xdr_routine_t routine, void *record);

// The typed routine of a record in the table's form.
template <typename T, bool_t (*F)(XDR *, T *)> bool_t ost_xdr_thunk(XDR *xdrs, void *record) {
    return F(xdrs, static_cast<T *>(record));
}
