// Feeds arbitrary bytes to every OST request and reply decoder and to the header decoder, on
// a memory stream (known end) and on a record stream (unknown end). The first byte picks the
// decoder: 2 * row + 0 for a row's request, 2 * row + 1 for its reply, 106 the header; its
// top bit picks the record stream. Whatever decodes must encode again, and that encoding must
// decode and encode to the same bytes.
#include "transport/ost_msg_table.h"
#include "transport/ost_records.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct decoder {
    ost_xdr_routine_t routine;
    size_t size;
};

const std::vector<decoder> &decoders() {
    static const std::vector<decoder> list = [] {
        std::vector<decoder> d;
        for (const ost_msg_table_entry_t *r = ost_msg_table; r->message_id != 0; ++r) {
            d.push_back({r->request_routine, r->request_size});
            d.push_back({r->reply_routine, r->reply_size});
        }
        d.push_back({ost_xdr_thunk<ost_header_t, xdr_ost_header>, sizeof(ost_header_t)});
        return d;
    }();
    return list;
}

struct source {
    const uint8_t *data;
    size_t size, at;
};

int read_source(void *handle, void *buf, int len) {
    auto *s = static_cast<source *>(handle);
    size_t n = s->size - s->at;
    if (n == 0)
        return -1;
    if (n > static_cast<size_t>(len))
        n = static_cast<size_t>(len);
    std::memcpy(buf, s->data + s->at, n);
    s->at += n;
    return static_cast<int>(n);
}
int write_nothing(void *, void *, int len) {
    return len;
}

bool decode_memory(const decoder &d, const uint8_t *data, size_t size, void *record) {
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(const_cast<uint8_t *>(data)),
                  static_cast<u_int>(size), XDR_DECODE);
    bool ok = d.routine(&x, record);
    xdr_destroy(&x);
    return ok;
}

bool decode_record(const decoder &d, const uint8_t *data, size_t size, void *record) {
    std::vector<uint8_t> rec(4 + size);
    uint32_t mark = 0x80000000u | static_cast<uint32_t>(size & 0x7FFFFFFF);
    for (int i = 0; i < 4; ++i)
        rec[i] = static_cast<uint8_t>(mark >> (24 - 8 * i));
    if (size)
        std::memcpy(rec.data() + 4, data, size);
    source src{rec.data(), rec.size(), 0};
    XDR x;
    xdrrec_create(&x, 4000, 4000, &src, read_source, write_nothing);
    x.x_op = XDR_DECODE;
    bool ok = xdrrec_skiprecord(&x) && d.routine(&x, record);
    xdr_destroy(&x);
    return ok;
}

// A re-encoding never needs more bytes than the input it was decoded from.
std::vector<uint8_t> encode(const decoder &d, void *record, size_t capacity) {
    std::vector<uint8_t> buf(capacity + 64);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()),
                  XDR_ENCODE);
    bool ok = d.routine(&x, record);
    buf.resize(ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    if (!ok)
        abort(); // what was decoded must encode
    return buf;
}

struct zeroed {
    void *p;
    const decoder &d;
    explicit zeroed(const decoder &dec) : p(calloc(1, dec.size)), d(dec) {}
    ~zeroed() {
        ost_xdr_free(d.routine, p);
        free(p);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const auto &list = decoders();
    const decoder &d = list[(data[0] & 0x7F) % list.size()];
    if (d.routine == nullptr)
        return 0;
    const bool record = data[0] & 0x80;
    zeroed first(d);
    bool ok = record ? decode_record(d, data + 1, size - 1, first.p)
                     : decode_memory(d, data + 1, size - 1, first.p);
    if (!ok)
        return 0;
    std::vector<uint8_t> once = encode(d, first.p, size);
    zeroed second(d);
    if (!decode_memory(d, once.data(), once.size(), second.p))
        abort();
    if (encode(d, second.p, once.size()) != once)
        abort();
    return 0;
}
