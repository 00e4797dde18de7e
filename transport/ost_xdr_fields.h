// Short names of the field routines, for the source files that spell out the OST message
// records field by field; no other file includes this.
#pragma once

#include "transport/ost_xdr.h"

#include <cstdint>

namespace ost_xdr_fields {

inline constexpr u_int NAME = OST_XDR_NAME_LIMIT;
inline constexpr u_int TEXT = OST_XDR_TEXT_LIMIT;

// A name unless the field gives its own limit.
inline bool_t str(XDR *x, char **s, u_int limit = NAME) {
    return ost_xdr_string(x, s, limit);
}
inline bool_t i32(XDR *x, int32_t *v) {
    return ost_xdr_int(x, v);
}
inline bool_t u32(XDR *x, uint32_t *v) {
    return ost_xdr_uint(x, v);
}
inline bool_t hyp(XDR *x, uint64_t *v) {
    return ost_xdr_hyper(x, v);
}

} // namespace ost_xdr_fields
