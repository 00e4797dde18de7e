// Bounded XDR strings and arrays over libtirpc.
#include "transport/ost_xdr.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// libtirpc memory streams keep the bytes still available in x_handy; they use one of two
// operation tables depending on the buffer's alignment, so learn both once.
struct mem_ops {
    const void *aligned = nullptr;
    const void *unaligned = nullptr;
    mem_ops() {
        // Because buf is 8-aligned, buf + 1 is not, so the two creates below meet both tables.
        // Nothing is read from the streams; only x_ops is taken.
        alignas(8) static char buf[16];
        XDR x;
        xdrmem_create(&x, buf, 8, XDR_DECODE);
        aligned = x.x_ops;
        xdrmem_create(&x, buf + 1, 8, XDR_DECODE);
        unaligned = x.x_ops;
    }
};

const mem_ops &memory_ops() {
    static const mem_ops ops;
    return ops;
}

} // namespace

u_int ost_xdr_bytes_left(XDR *xdrs) {
    const mem_ops &ops = memory_ops();
    const void *o = xdrs->x_ops;
    // Other stream kinds may use x_handy for something else, so it is read only when the operation
    // table proves this is a memory stream.
    if (o == ops.aligned || o == ops.unaligned)
        return xdrs->x_handy;
    return UINT32_MAX;
}

bool_t ost_xdr_string(XDR *xdrs, char **text, u_int limit) {
    switch (xdrs->x_op) {
    case XDR_FREE:
        // free accepts null, and clearing the pointer makes a second free harmless and lets the
        // record be decoded into again.
        std::free(*text);
        *text = nullptr;
        return TRUE;
    case XDR_ENCODE: {
        if (*text == nullptr)
            return FALSE;
        size_t len = std::strlen(*text);
        // Compared as size_t before the narrowing below, so a huge length cannot wrap to a small
        // one.
        if (len > limit)
            return FALSE;
        u_int n = static_cast<u_int>(len);
        return xdr_u_int(xdrs, &n) && xdr_opaque(xdrs, *text, n);
    }
    case XDR_DECODE: {
        // The size of an existing buffer is unknown here, and replacing the pointer would leak it.
        if (*text != nullptr)
            return FALSE;
        u_int n = 0;
        if (!xdr_u_int(xdrs, &n))
            return FALSE;
        if (n > limit || n > ost_xdr_bytes_left(xdrs))
            return FALSE;
        // Widening n before adding 1 keeps the sum from wrapping. A length of 0 still allocates
        // one byte, so an empty text decodes to "" and not to null.
        char *buf = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
        if (buf == nullptr)
            return FALSE;
        if (!xdr_opaque(xdrs, buf, n)) {
            std::free(buf);
            return FALSE;
        }
        buf[n] = '\0';
        *text = buf;
        return TRUE;
    }
    }
    return FALSE;
}

bool_t ost_xdr_hyper(XDR *xdrs, uint64_t *value) {
    return xdr_uint64_t(xdrs, value);
}
bool_t ost_xdr_int(XDR *xdrs, int32_t *value) {
    return xdr_int32_t(xdrs, value);
}
bool_t ost_xdr_uint(XDR *xdrs, uint32_t *value) {
    return xdr_uint32_t(xdrs, value);
}

bool_t ost_xdr_array(XDR *xdrs, void **elements, u_int *count, u_int limit, size_t element_size,
                     u_int min_wire_size, ost_xdr_routine_t routine) {
    char *base = static_cast<char *>(*elements);
    switch (xdrs->x_op) {
    case XDR_FREE:
        if (base != nullptr) {
            for (u_int i = 0; i < *count; ++i)
                ost_xdr_free(routine, base + i * element_size);
            std::free(base);
        }
        *elements = nullptr;
        *count = 0;
        return TRUE;
    case XDR_ENCODE:
        // A null array is fine when the count is 0; then only the count goes on the wire.
        if (*count > limit || (*count != 0 && base == nullptr))
            return FALSE;
        if (!xdr_u_int(xdrs, count))
            return FALSE;
        break;
    case XDR_DECODE: {
        if (base != nullptr)
            return FALSE;
        u_int n = 0;
        if (!xdr_u_int(xdrs, &n))
            return FALSE;
        // The product is taken in 64 bits so it cannot wrap. For example, 3 elements of at least
        // 100 bytes with 250 bytes left give 300 > 250 and fail.
        if (n > limit || static_cast<uint64_t>(n) * min_wire_size > ost_xdr_bytes_left(xdrs))
            return FALSE;
        *count = 0;
        if (n == 0)
            return TRUE;
        // Zeroed memory matters: ost_xdr_string refuses to decode into a non-null text, and
        // freeing a half-decoded array must find null in the elements not reached.
        base = static_cast<char *>(std::calloc(n, element_size));
        if (base == nullptr)
            return FALSE;
        *elements = base;
        *count = n; // set before the elements so that a failure below frees what was decoded
        break;
    }
    }
    for (u_int i = 0; i < *count; ++i)
        if (!routine(xdrs, base + i * element_size))
            return FALSE;
    return TRUE;
}

void ost_xdr_free(ost_xdr_routine_t routine, void *record) {
    if (routine == nullptr || record == nullptr)
        return;
    // This stream has no operation table, so a routine must not read or write through it when x_op
    // is XDR_FREE. The XDR integer primitives simply return TRUE then.
    XDR x;
    std::memset(&x, 0, sizeof x);
    x.x_op = XDR_FREE;
    routine(&x, record);
}
