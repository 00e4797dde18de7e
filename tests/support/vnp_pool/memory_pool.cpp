#include "tests/support/vnp_pool/memory_pool.h"

#include "engine/blob/vd_blob_tag.h"

#include <cstring>

namespace korvane_test {

namespace {

struct memory_retrieve {
    memory_pool *pool;
    const memory_blob *blob;
    uint64_t position;
};

memory_pool *pool_of(vd_session_handle_t *session) {
    return reinterpret_cast<memory_pool *>(session);
}
memory_store *store_of(vd_handle_store_parsed_t *store) {
    return reinterpret_cast<memory_store *>(store);
}
memory_retrieve *retrieve_of(vd_retrieve_parsed_t *retrieve) {
    return reinterpret_cast<memory_retrieve *>(retrieve);
}
memory_blob *blob_of(vd_blob_t *blob) {
    return reinterpret_cast<memory_blob *>(blob);
}

std::string tag_key(const void *bytes, uint32_t width) {
    return std::string(static_cast<const char *>(bytes), width);
}

zr_errstack_t *absent(const void *bytes, uint32_t width) {
    char text[VD_BLOB_TAG_TEXT_SIZE];
    vd_blob_tag_data_to_ascii(bytes, width, text);
    return zr_errstack_create(5, "BLOB %s is not in the vollerand.", text);
}

// The bytes a blocklet is stored as: its compressed bytes when compressed.
uint32_t stored_length(const vd_parsed_blocklet_t *b) {
    return (b->flags & VD_PARSED_BLOCKLET_COMPRESSED) != 0 ? b->compressed_length
                                                           : b->blocklet_length;
}

void keep(memory_pool *pool, const vd_parsed_blocklet_t *b) {
    memory_blocklet &kept = pool->blocklets[memory_pool::key(b)];
    if (!kept.bytes.empty() || b->data == nullptr)
        return;
    kept.record = *b;
    kept.bytes.assign(b->data, b->data + stored_length(b));
    kept.record.data = kept.bytes.data();
}

void append(memory_store *s, const vd_parsed_blocklet_t *b) {
    vd_parsed_blocklet_t record = *b;
    record.data = nullptr;
    s->blob.blocklets.push_back(record);
    s->blob.length += b->input_length;
}

zr_errstack_t *start_operation(vd_session_handle_t *session, zr_log_t *) {
    pool_of(session)->operations_open++;
    return nullptr;
}

void finish_operation(vd_session_handle_t *session) {
    pool_of(session)->operations_open--;
}

zr_errstack_t *find_blob(vd_session_handle_t *session, const vd_blob_tag_t *tag, uint32_t,
                         zr_log_t *, vd_blob_t **blob, vd_vollerand_t **owner, bool *incomplete) {
    memory_pool *pool = pool_of(session);
    *blob = nullptr;
    if (owner != nullptr)
        *owner = nullptr;
    if (incomplete != nullptr)
        *incomplete = pool->incomplete_lookup;
    auto it = pool->blobs.find(tag_key(vd_blob_tag_get_data(tag), vd_blob_tag_get_width(tag)));
    if (it == pool->blobs.end())
        return absent(vd_blob_tag_get_data(tag), vd_blob_tag_get_width(tag));
    pool->blobs_open++;
    *blob = reinterpret_cast<vd_blob_t *>(&it->second);
    return nullptr;
}

uint64_t blob_references(vd_blob_t *blob) {
    return blob_of(blob)->references;
}
uint64_t blob_length(vd_blob_t *blob) {
    return blob_of(blob)->length;
}
uint32_t blob_flags(vd_blob_t *blob) {
    return blob_of(blob)->flags;
}

zr_errstack_t *query_presence(vd_handle_store_parsed_t *store, zr_log_t *,
                              const vd_parsed_blocklet_t *b, bool *present, uint64_t *hint) {
    memory_pool *pool = store_of(store)->pool;
    *present = pool->blocklets.count(memory_pool::key(b)) != 0;
    *hint = 0;
    return nullptr;
}

zr_errstack_t *store_data(vd_handle_store_parsed_t *store, zr_log_t *,
                          const vd_parsed_blocklet_t *b) {
    memory_store *s = store_of(store);
    memory_pool *pool = s->pool;
    if (++pool->stores == pool->fail_store_at) {
        zr_errstack_t *e = zr_errstack_create(10007, "The pool failed this store.");
        zr_errstack_add(e, "Error storing BLOB.");
        return e;
    }
    keep(pool, b);
    append(s, b);
    return nullptr;
}

zr_errstack_t *store_by_hash(vd_handle_store_parsed_t *store, zr_log_t *,
                             const vd_parsed_blocklet_t *b, uint64_t, bool *stored) {
    memory_store *s = store_of(store);
    memory_pool *pool = s->pool;
    pool->stores_by_hash++;
    std::string k = memory_pool::key(b);
    if (pool->lose_before_by_hash.erase(k) != 0)
        pool->blocklets.erase(k);
    *stored = pool->blocklets.count(k) != 0;
    if (*stored)
        append(s, b);
    return nullptr;
}

uint64_t store_length(vd_handle_store_parsed_t *store) {
    return store_of(store)->blob.length;
}

zr_errstack_t *retrieve_create(vd_session_handle_t *session, const void *tag, uint32_t width,
                               uint64_t, uint32_t, vd_retrieve_parsed_t **retrieve, zr_log_t *) {
    memory_pool *pool = pool_of(session);
    *retrieve = nullptr;
    auto it = pool->blobs.find(tag_key(tag, width));
    if (it == pool->blobs.end())
        return absent(tag, width);
    pool->retrieves_open++;
    *retrieve = reinterpret_cast<vd_retrieve_parsed_t *>(new memory_retrieve{pool, &it->second, 0});
    return nullptr;
}

uint64_t retrieve_count(vd_retrieve_parsed_t *retrieve) {
    return retrieve_of(retrieve)->blob->blocklets.size();
}

zr_errstack_t *retrieve_next(vd_retrieve_parsed_t *retrieve, uint32_t n, zr_array_t *records,
                             zr_log_t *) {
    memory_retrieve *r = retrieve_of(retrieve);
    zr_array_clear(records);
    const auto &all = r->blob->blocklets;
    while (n-- > 0 && r->position < all.size())
        zr_array_append(records, &all[r->position++]);
    return nullptr;
}

zr_errstack_t *retrieve_seek(vd_retrieve_parsed_t *retrieve, uint64_t number) {
    memory_retrieve *r = retrieve_of(retrieve);
    if (number > r->blob->blocklets.size())
        return zr_errstack_create(8, "Seek past the BLOB's end.");
    r->position = number;
    return nullptr;
}

zr_errstack_t *retrieve_read(vd_retrieve_parsed_t *retrieve, uint8_t *buffer, uint32_t size,
                             zr_array_t *records, uint32_t count, const uint8_t *wanted,
                             zr_log_t *) {
    memory_pool *pool = retrieve_of(retrieve)->pool;
    uint32_t used = 0;
    for (uint32_t k = 0; k < count && k < zr_array_count(records); k++) {
        if ((wanted[k / 8] & (0x80 >> (k % 8))) == 0)
            continue;
        auto *b = static_cast<vd_parsed_blocklet_t *>(zr_array_get(records, k));
        auto it = pool->blocklets.find(memory_pool::key(b));
        if (it == pool->blocklets.end())
            return zr_errstack_create(6, "Blocklet data is missing.");
        uint32_t n = uint32_t(it->second.bytes.size());
        if (n > size - used)
            return zr_errstack_create(8, "The blocklets do not fit the buffer.");
        std::memcpy(buffer + used, it->second.bytes.data(), n);
        b->data = buffer + used;
        used += n;
    }
    return nullptr;
}

bool retrieve_flag(vd_retrieve_parsed_t *retrieve, uint32_t flag) {
    return (retrieve_of(retrieve)->blob->flags & flag) != 0;
}

void retrieve_destroy(vd_retrieve_parsed_t *retrieve) {
    memory_retrieve *r = retrieve_of(retrieve);
    r->pool->retrieves_open--;
    delete r;
}

} // namespace

memory_pool::memory_pool() {
    calls = vd_vnp_pool_t{
        start_operation, finish_operation,   find_blob,       blob_references,  blob_length,
        blob_flags,      [](vd_blob_t *) {}, query_presence,  store_data,       store_data,
        store_by_hash,   store_length,       retrieve_create, retrieve_count,   retrieve_next,
        retrieve_seek,   retrieve_read,      retrieve_flag,   retrieve_destroy,
    };
}

std::string memory_pool::key(const vd_parsed_blocklet_t *b) {
    std::string k(reinterpret_cast<const char *>(vd_blocklet_hash_get_bytes(&b->hash)),
                  vd_blocklet_hash_get_width(&b->hash));
    k.append(reinterpret_cast<const char *>(&b->blocklet_length), sizeof b->blocklet_length);
    return k;
}

memory_store *memory_pool::open_store() {
    return new memory_store{this, {}};
}

void memory_pool::finish_store(memory_store *store, const std::string &tag) {
    blobs[tag] = store->blob;
    delete store;
}

void memory_pool::close_store(memory_store *store) {
    delete store;
}

void memory_pool::put_blob(const std::string &tag, const std::vector<memory_blocklet> &list,
                           uint32_t flags, uint64_t references) {
    memory_blob blob;
    blob.flags = flags;
    blob.references = references;
    for (const memory_blocklet &m : list) {
        vd_parsed_blocklet_t b = m.record;
        b.data = const_cast<uint8_t *>(m.bytes.data());
        keep(this, &b);
        b.data = nullptr;
        blob.blocklets.push_back(b);
        blob.length += b.input_length;
    }
    blobs[tag] = blob;
}

bool memory_pool::blob_bytes(const std::string &tag, std::vector<uint8_t> *bytes) const {
    auto it = blobs.find(tag);
    if (it == blobs.end())
        return false;
    bytes->clear();
    for (const vd_parsed_blocklet_t &b : it->second.blocklets) {
        auto kept = blocklets.find(key(&b));
        if (kept == blocklets.end())
            return false;
        bytes->insert(bytes->end(), kept->second.bytes.begin(), kept->second.bytes.end());
    }
    return true;
}

} // namespace korvane_test
