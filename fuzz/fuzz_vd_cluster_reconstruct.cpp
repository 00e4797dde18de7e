// Header reconstruction from damaged or arbitrary body bytes against a small old header. The
// input describes up to 16 blocklets (plain, compressed when the pool compresses, or meta-data
// records); a cluster of some of them is the old header. The body is either the body of all of
// them with the input's edits applied, or the input's own bytes. Whichever way the body comes in
// (a verification, a body that does not fit, a header made from the body alone), no input may
// reach an assertion, the rebuilt cluster holds the full check, every blocklet it keeps reads
// back, the counts add up, and every referenced blocklet of the old header stays.
#include "fuzz/cluster_fuzz.h"

#include "engine/blob/vd_meta_data.h"
#include "engine/cluster/vd_cluster_read.h"
#include "engine/cluster/vd_cluster_reconstruct.h"
#include "engine/cluster/vd_cluster_verify.h"
#include "engine/settings/vd_bytes.h"
#include "filters/compress/compress.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_md5.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

struct blocklet {
    bytes data;
    uint32_t count;
    uint32_t flags;
};

// Reads the input from the front.
struct reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t u16() { return byte() | (static_cast<uint32_t>(byte()) << 8); }
};

bytes meta_data_run(reader &in, uint32_t records) {
    bytes out;
    uint64_t offset = in.u16();
    for (uint32_t r = 0; r < records; ++r) {
        bytes payload(1 + in.byte() % 64);
        for (auto &b : payload)
            b = in.byte();
        vd_meta_data_t record;
        vd_meta_data_initialise(&record, 1, 0, r == 1 ? 1 : 0, offset, payload.data(),
                                static_cast<uint32_t>(payload.size()));
        size_t at = out.size();
        out.resize(at + VD_META_DATA_HEADER_SIZE + payload.size());
        vd_meta_data_serialise(&record, out.data() + at, out.size() - at);
        offset += r == 1 ? 0 : payload.size();
    }
    return out;
}

vd_cluster_t *cluster_of(const cluster_fuzz::pool &pool, const std::vector<blocklet> &blocklets,
                         size_t n) {
    vd_cluster_t *c = vd_cluster_create(5, true, pool.settings, pool.states);
    for (size_t i = 0; i < n; ++i) {
        const blocklet &b = blocklets[i];
        uint8_t hash[16];
        sf_md5_buffer(b.data.data(), static_cast<uint32_t>(b.data.size()), hash);
        (void)vd_cluster_add_blocklet(
            c, nullptr, nullptr, b.data.data(), static_cast<uint32_t>(b.data.size()),
            static_cast<uint32_t>(b.data.size()), hash, b.flags, b.count, nullptr);
    }
    vd_cluster_finalise_body(c);
    return c;
}

void expect_finding(zr_errstack_t *error) {
    if (error == nullptr)
        return;
    if (zr_errstack_get_code(error) != 6)
        abort();
    zr_errstack_destroy(error);
}

// old: the header before, or NULL for a header made from the body alone.
void check(vd_cluster_t *c, const vd_cluster_t *old, uint32_t before,
           const vd_cluster_reconstruct_counts_t &counts) {
    bool rebuilt = counts.found + counts.not_found + counts.added != 0;
    if (rebuilt && counts.found - counts.added + counts.not_found != before)
        abort();
    vd_cluster_check(c, ZR_CHECK_FULL);
    // What a rebuild keeps was hashed from the body itself; a header left as it was may describe
    // damage that only a read finds.
    const vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(c);
    bytes buffer(
        static_cast<size_t>(vd_settings_get(c->settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH)) + 4);
    for (uint32_t i = 0; i < vd_cluster_get_blocklet_count(c); ++i) {
        if (vd_cluster_blocklets_is_placeholder(t, i))
            continue;
        if (zr_errstack_t *error = vd_cluster_read_blocklet(c, nullptr, nullptr, i, buffer.data(),
                                                            static_cast<uint32_t>(buffer.size()))) {
            if (rebuilt || old == nullptr)
                abort();
            expect_finding(error);
        }
    }
    if (old == nullptr)
        return;
    const vd_cluster_blocklets_t *o = vd_cluster_get_blocklets(old);
    for (uint32_t j = 0; j < vd_cluster_blocklets_get_count(o); ++j)
        if (vd_cluster_blocklets_get_stored_reference_count(o, j) != 0 &&
            vd_cluster_find_blocklet(c, vd_cluster_blocklets_get_hash(o, j)) < 0)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > 65536)
        return 0;
    reader in{data, size};
    uint8_t choice = in.byte();
    cluster_fuzz::pool pool(choice);
    uint32_t maximum =
        static_cast<uint32_t>(vd_settings_get(pool.settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH));
    uint8_t shape = in.byte();
    size_t k = 1 + (shape & 15);
    size_t in_header = (shape >> 4) % (k + 1);

    std::vector<blocklet> blocklets;
    for (size_t i = 0; i < k; ++i) {
        uint8_t kind = in.byte();
        blocklet b;
        b.count = kind & 3;
        b.flags = (kind & 4) ? VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION : 0;
        if (kind & 8) {
            b.data = meta_data_run(in, 1 + ((kind >> 4) & 3));
            b.flags |= VD_BLOCKLET_FLAG_META_DATA;
        } else {
            // Runs of one byte compress; the input's own bytes mostly do not.
            size_t length = 1 + in.u16() % std::min<uint32_t>(maximum, 4096);
            uint8_t fill = in.byte();
            for (size_t j = 0; j < length; ++j)
                b.data.push_back((kind & 16) ? fill : in.byte());
        }
        if (b.data.size() > maximum)
            b.data.resize(maximum);
        blocklets.push_back(std::move(b));
    }
    vd_cluster_t *whole = cluster_of(pool, blocklets, blocklets.size());
    vd_cluster_t *cluster = cluster_of(pool, blocklets, in_header);
    vd_cluster_t *old = cluster_of(pool, blocklets, in_header);

    // The body: the whole cluster's with edits, or the rest of the input as it stands.
    uint8_t mode = in.byte();
    bytes body;
    if (mode & 1) {
        body.assign(data + in.at, data + size);
    } else {
        const uint8_t *b = vd_cluster_body_get_buffer(vd_cluster_get_body(whole));
        body.assign(b, b + vd_cluster_get_body_length(whole));
        while (in.at + 4 <= size && !body.empty()) {
            uint8_t op = in.byte();
            size_t at = in.u16() % body.size();
            uint8_t value = in.byte();
            if ((op & 3) == 0)
                body[at] ^= value;
            else if ((op & 3) == 1)
                std::fill(body.begin() + static_cast<ptrdiff_t>(at),
                          body.begin() + static_cast<ptrdiff_t>(std::min(body.size(), at + value)),
                          (op & 4) ? 0xFE : 0x00);
            else if ((op & 3) == 2)
                body.resize(at);
            else
                body.insert(body.begin() + static_cast<ptrdiff_t>(at), value);
        }
    }
    body.resize(std::min<size_t>(body.size(), vd_cluster_get_maximum_body_length(cluster)));
    vd_cluster_body_t *attached = nullptr;
    if (zr_errstack_t *error = vd_cluster_body_create_sized(
            nullptr, "F0220002", static_cast<uint32_t>(body.size()), &attached))
        abort();
    if (!body.empty())
        memcpy(vd_cluster_body_get_buffer(attached), body.data(), body.size());

    vd_cluster_body_destroy(vd_cluster_release_body(cluster));
    vd_cluster_reconstruct_counts_t counts{};
    uint32_t before = vd_cluster_get_blocklet_count(cluster);
    if (mode & 2) {
        if (zr_errstack_t *error =
                vd_cluster_reconstruct_header(nullptr, 9, attached, cluster, nullptr)) {
            if (zr_errstack_get_code(error) == 6)
                abort();
            zr_errstack_destroy(error);
        } else {
            check(cluster, nullptr, 0, counts);
        }
    } else if (zr_errstack_t *error = vd_cluster_complete(cluster, nullptr, nullptr, attached,
                                                          (mode & 4) != 0, &counts)) {
        expect_finding(error);
        vd_cluster_body_destroy(attached);
    } else {
        if (counts.found + counts.not_found + counts.added != 0 &&
            counts.found - counts.added + counts.not_found != before)
            abort();
        before = vd_cluster_get_blocklet_count(cluster);
        expect_finding(vd_cluster_verify_and_reconstruct(
            cluster, nullptr, nullptr, nullptr, &counts, (mode & 8) != 0, (mode & 16) != 0));
        check(cluster, old, before, counts);
    }
    vd_cluster_destroy(old);
    vd_cluster_destroy(cluster);
    vd_cluster_destroy(whole);
    return 0;
}
