// VNP4 blocklet entries, the check of a received blocklet and the accounting of a menu.
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "engine/vnp/vd_vnp4_menu_reply.h"
#include "utility/core/zr_assert.h"

#include <algorithm>
#include <cstring>

namespace {

// Tests with any-bit semantics: if flag held several bits, one of them set in b->flags would be
// enough. The callers in these functions pass a single flag each time.
bool has(const vd_parsed_blocklet_t *b, uint32_t flag) {
    return (b->flags & flag) != 0;
}

uint32_t hash_width(const vd_parsed_blocklet_t *b) {
    return vd_blocklet_hash_get_width(&b->hash);
}

// Writes the width as a 16-bit prefix and then the hash bytes. A zero width sends the prefix
// alone, which read_hash accepts as an empty hash.
zr_errstack_t *write_hash(transact_t *t, uint16_t channel, const vd_parsed_blocklet_t *b) {
    zr_errstack_t *e = transact_write_u16(t, channel, uint16_t(hash_width(b)));
    if (e == nullptr && hash_width(b) > 0)
        e = transact_write_nothrow(t, channel, vd_blocklet_hash_get_bytes(&b->hash), hash_width(b));
    return e;
}

// The entry's own length, which must lie within the body, as a body of its own; *consumed is
// what the entry takes of the body.
zr_errstack_t *begin_entry(vd_vnp4_body_t *body, vd_vnp4_body_t *entry, uint32_t *consumed) {
    uint16_t length = 0;
    if (zr_errstack_t *e = vd_vnp4_body_u16(body, &length))
        return e;
    // The declared length is tested against the body before it is subtracted, so left cannot be
    // driven below zero by an entry that claims more than the body holds.
    if (zr_errstack_t *e = vd_vnp4_body_require(body, length))
        return e;
    // The whole entry is charged to the outer body at once. Later reads go through entry, which
    // has its own count, so the outer body must not be charged again for the same bytes.
    body->left -= length;
    vd_vnp4_body_begin(entry, body->transaction, body->channel, length);
    *consumed = 2 + uint32_t{length};
    // The length excludes its own two bytes, hence the 2 added above: a declared length of 39
    // gives *consumed = 41.
    return nullptr;
}

zr_errstack_t *read_hash(vd_vnp4_body_t *entry, uint8_t *hash, uint16_t *width) {
    if (zr_errstack_t *e = vd_vnp4_body_u16(entry, width))
        return e;
    // The callers' hash buffers hold VNP4_MAX_HASH_WIDTH bytes, so the width has to be refused
    // here, before the bytes are read into them.
    if (*width > VNP4_MAX_HASH_WIDTH)
        return vd_vnp4_protocol_error(VNP4_TEXT_INCORRECT_BYTES);
    return vd_vnp4_body_bytes(entry, hash, *width, VNP4_TEXT_HASH_TIMEOUT);
}

// The record's own check of what a peer sent: its refusal is the peer's protocol error.
zr_errstack_t *fill(vd_parsed_blocklet_t *b, uint32_t blocklet_length, uint32_t compressed_length,
                    uint32_t input_length, uint32_t unfiltered_length, uint32_t flags,
                    uint32_t cluster, uint32_t pattern, const uint8_t *hash, uint32_t width) {
    // b->data is passed back in as the data argument because an entry describes a blocklet without
    // carrying its data.
    zr_errstack_t *e =
        vd_parsed_blocklet_initialise(b, b->data, blocklet_length, compressed_length, input_length,
                                      unfiltered_length, flags, cluster, pattern, hash, width);
    if (e != nullptr)
        zr_errstack_set_code(e, VNP4_PROTOCOL_ERROR);
    return e;
}

} // namespace

// Gives the number of data bytes that travel for the blocklet. Compressed data counts at its
// compressed size, whatever the full length is.
uint32_t vd_vnp4_blocklet_wire_data_length(const vd_parsed_blocklet_t *b) {
    return has(b, VD_PARSED_BLOCKLET_COMPRESSED) ? b->compressed_length : b->blocklet_length;
}

// The 19 bytes are flags 1, hash width 2, blocklet length 4, second length 4 and location 8; a
// compressed blocklet adds 4 for its compressed length. The entry's own length prefix is left out.
// A 20-byte hash gives 39, or 43 when compressed.
uint32_t vd_vnp4_menu_entry_size(const vd_parsed_blocklet_t *b) {
    return hash_width(b) + 19 + (has(b, VD_PARSED_BLOCKLET_COMPRESSED) ? 4 : 0);
}
// The length a V2 body is charged for one entry, two bytes more than V3. With a 20-byte hash and
// no compression it is 39 + 4 = 43.
uint32_t vd_vnp4_menu_entry_length_v2(const vd_parsed_blocklet_t *b) {
    return vd_vnp4_menu_entry_size(b) + 4;
}
// Here the 2 is just the entry's length prefix, so this equals what vd_vnp4_menu_entry_bytes
// writes: 39 + 2 = 41 for an uncompressed blocklet with a 20-byte hash.
uint32_t vd_vnp4_menu_entry_length_v3(const vd_parsed_blocklet_t *b) {
    return vd_vnp4_menu_entry_size(b) + 2;
}
uint32_t vd_vnp4_menu_entry_length(const vd_parsed_blocklet_t *b, uint32_t version) {
    return version < VNP4_PROTOCOL_V3 ? vd_vnp4_menu_entry_length_v2(b)
                                      : vd_vnp4_menu_entry_length_v3(b);
}

// Lays the entry out in out and returns the bytes used, prefix included. The caller provides the
// room; vd_vnp4_write_menu_entry uses a buffer of VNP4_MENU_ENTRY_MAX. Field order and the meaning
// of the shared fields must stay in step with vd_vnp4_read_menu_entry.
uint32_t vd_vnp4_menu_entry_bytes(const vd_parsed_blocklet_t *b, uint8_t *out) {
    bool meta = has(b, VD_PARSED_BLOCKLET_META_DATA);
    // A metadata entry uses the second length field for input_length, so an unfiltered length
    // would have no place on the wire and would be lost.
    ZR_ASSERT(!meta || b->unfiltered_length == 0, "Unfiltered length is incorrect.");
    bool pattern = has(b, VD_PARSED_BLOCKLET_PATTERN);
    // Bounds the memcpy below, so a bad width in the record cannot run past the hash.
    const uint32_t width = std::min(hash_width(b), VD_BLOCKLET_HASH_MAX_WIDTH);
    uint8_t *p = out;
    // Writes big-endian, high byte first: put(0x0102, 2) shifts by 8 and then by 0, giving 01 02.
    auto put = [&p](uint64_t value, uint32_t size) {
        for (uint32_t i = 0; i < size; i++)
            *p++ = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
    };
    put(uint16_t(vd_vnp4_menu_entry_size(b)), 2);
    // One byte is sent, so flags above bit 7 do not reach the peer.
    put(uint8_t(b->flags), 1);
    put(width, 2);
    memcpy(p, vd_blocklet_hash_get_bytes(&b->hash), width);
    p += width;
    put(b->blocklet_length, 4);
    put(meta ? b->input_length : b->unfiltered_length, 4);
    // Pattern and cluster share one 8-byte field; the pattern flag sent earlier tells the reader
    // which of them it holds.
    put(pattern ? b->pattern : b->cluster, 8);
    if (has(b, VD_PARSED_BLOCKLET_COMPRESSED))
        put(b->compressed_length, 4);
    return static_cast<uint32_t>(p - out);
}

// Builds the entry on the stack first, so it goes to the transaction in one write instead of one
// per field.
zr_errstack_t *vd_vnp4_write_menu_entry(transact_t *t, uint16_t channel,
                                        const vd_parsed_blocklet_t *b) {
    uint8_t bytes[VNP4_MENU_ENTRY_MAX];
    return transact_write_nothrow(t, channel, bytes, vd_vnp4_menu_entry_bytes(b, bytes));
}

// Reverses vd_vnp4_menu_entry_bytes. *consumed stays 0 if parsing fails, but is already set when
// fill refuses the parsed values.
zr_errstack_t *vd_vnp4_read_menu_entry(vd_vnp4_body_t *body, vd_parsed_blocklet_t *b,
                                       uint32_t *consumed) {
    *consumed = 0;
    vd_vnp4_body_t entry;
    uint32_t taken = 0;
    if (zr_errstack_t *e = begin_entry(body, &entry, &taken))
        return e;
    uint8_t flags = 0;
    uint16_t width = 0;
    uint8_t hash[VNP4_MAX_HASH_WIDTH];
    uint32_t length = 0, second = 0, compressed = 0;
    uint64_t location = 0;
    zr_errstack_t *e = vd_vnp4_body_u8(&entry, &flags);
    if (e == nullptr)
        e = read_hash(&entry, hash, &width);
    if (e == nullptr)
        e = vd_vnp4_body_u32(&entry, &length);
    if (e == nullptr)
        e = vd_vnp4_body_u32(&entry, &second);
    if (e == nullptr)
        e = vd_vnp4_body_u64(&entry, &location);
    // The compressed length is on the wire only when its flag is set; otherwise compressed stays
    // 0.
    if (e == nullptr && (flags & VD_PARSED_BLOCKLET_COMPRESSED) != 0)
        e = vd_vnp4_body_u32(&entry, &compressed);
    // Ends the entry, not the outer body, so each entry is held to its own declared length.
    if (e == nullptr)
        e = vd_vnp4_body_end(&entry);
    if (e != nullptr)
        return e;
    *consumed = taken;
    bool meta = (flags & VD_PARSED_BLOCKLET_META_DATA) != 0;
    bool pattern = (flags & VD_PARSED_BLOCKLET_PATTERN) != 0;
    // For ordinary data the second field is the unfiltered length and the input length equals the
    // blocklet length: 4096 and 5000 give input 4096, unfiltered 5000. For metadata it is the
    // input length and unfiltered is 0. The location is narrowed to 32 bits.
    return fill(b, length, compressed, meta ? second : length, meta ? 0 : second, flags,
                pattern ? 0 : uint32_t(location), pattern ? uint32_t(location) : 0, hash, width);
}

// The 14 bytes are hash width 2, blocklet length 4 and cluster 8, so a 20-byte hash gives 34
// before the length prefix.
uint32_t vd_vnp4_blocklet_entry_size(const vd_parsed_blocklet_t *b) {
    return hash_width(b) + 14;
}
uint32_t vd_vnp4_blocklet_entry_length_v2(const vd_parsed_blocklet_t *b) {
    return vd_vnp4_blocklet_entry_size(b) + 4;
}
uint32_t vd_vnp4_blocklet_entry_length_v3(const vd_parsed_blocklet_t *b) {
    return vd_vnp4_blocklet_entry_size(b) + 2;
}

// The order is size, hash, blocklet length, cluster, as vd_vnp4_read_blocklet_entry expects. The
// first failure skips the remaining writes and is returned.
zr_errstack_t *vd_vnp4_write_blocklet_entry(transact_t *t, uint16_t channel,
                                            const vd_parsed_blocklet_t *b) {
    zr_errstack_t *e = transact_write_u16(t, channel, uint16_t(vd_vnp4_blocklet_entry_size(b)));
    if (e == nullptr)
        e = write_hash(t, channel, b);
    if (e == nullptr)
        e = transact_write_u32(t, channel, b->blocklet_length);
    if (e == nullptr)
        e = transact_write_u64(t, channel, b->cluster);
    return e;
}

zr_errstack_t *vd_vnp4_read_blocklet_entry(vd_vnp4_body_t *body, vd_parsed_blocklet_t *b,
                                           uint32_t *consumed) {
    *consumed = 0;
    vd_vnp4_body_t entry;
    uint32_t taken = 0;
    if (zr_errstack_t *e = begin_entry(body, &entry, &taken))
        return e;
    uint16_t width = 0;
    uint8_t hash[VNP4_MAX_HASH_WIDTH];
    uint32_t length = 0;
    uint64_t location = 0;
    zr_errstack_t *e = read_hash(&entry, hash, &width);
    if (e == nullptr)
        e = vd_vnp4_body_u32(&entry, &length);
    if (e == nullptr)
        e = vd_vnp4_body_u64(&entry, &location);
    if (e == nullptr)
        e = vd_vnp4_body_end(&entry);
    if (e != nullptr)
        return e;
    *consumed = taken;
    // This entry has no flags or compressed length on the wire, so the record is filled as plain,
    // uncompressed data whose input length equals its blocklet length.
    return fill(b, length, 0, length, 0, 0, uint32_t(location), 0, hash, width);
}

// Hands over a full array or none: *entries stays null on failure, and on success the caller owns
// the array.
zr_errstack_t *vd_vnp4_read_entries(vd_vnp4_body_t *body, uint32_t count, bool v2,
                                    bool menu_entries, zr_array_t **entries) {
    *entries = nullptr;
    const uint32_t extra = v2 ? VNP4_V2_ENTRY_EXTRA : 0;
    const uint32_t smallest = menu_entries ? VNP4_MENU_ENTRY_MIN : VNP4_BLOCKLET_ENTRY_MIN;
    if (count > VNP4_MAX_ENTRIES)
        return vd_vnp4_protocol_error(VNP4_TEXT_INCORRECT_BYTES);
    // The smallest possible size of count entries must fit the body before the array is allocated,
    // so a large claimed count in a short body costs no memory. The product is taken in 64 bits so
    // that it cannot wrap.
    if (zr_errstack_t *e = vd_vnp4_body_require(body, uint64_t{count} * (smallest + extra)))
        return e;
    zr_array_t *made = zr_array_create_with_count(sizeof(vd_parsed_blocklet_t), count);
    zr_errstack_t *e = nullptr;
    for (uint32_t i = 0; e == nullptr && i < count; i++) {
        // A V2 entry is charged these extra bytes on top of what its own reader takes; otherwise
        // extra is 0 and the charge changes nothing.
        e = vd_vnp4_body_require(body, extra);
        body->left -= extra;
        auto *b = static_cast<vd_parsed_blocklet_t *>(zr_array_get(made, i));
        uint32_t consumed = 0;
        if (e == nullptr)
            e = menu_entries ? vd_vnp4_read_menu_entry(body, b, &consumed)
                             : vd_vnp4_read_blocklet_entry(body, b, &consumed);
    }
    if (e != nullptr) {
        zr_array_destroy(made);
        return e;
    }
    *entries = made;
    return nullptr;
}

// Compares the reply with the request, then merges it into requested. The comparisons come before
// any change, so a mismatch leaves requested untouched; a failure of the last check does not.
zr_errstack_t *vd_vnp4_check_received_blocklet(const vd_parsed_blocklet_t *received,
                                               vd_parsed_blocklet_t *requested) {
    if (!vd_blocklet_hash_equal(&received->hash, &requested->hash))
        return vd_vnp4_protocol_error("Incompatible hashes during replicate.");
    if (received->data == nullptr)
        return vd_vnp4_protocol_error("Received blocklet missing blocklet data.");
    // Every reply's entry carries the blocklet length, so it is compared whatever the flags; the
    // compressed lengths only mean something when both are compressed.
    if (has(received, VD_PARSED_BLOCKLET_COMPRESSED) &&
        has(requested, VD_PARSED_BLOCKLET_COMPRESSED) &&
        received->compressed_length != requested->compressed_length)
        return vd_vnp4_protocol_error(
            "Incompatible blocklet compressed lengths during replication.");
    if (received->blocklet_length != requested->blocklet_length)
        return vd_vnp4_protocol_error("Incompatible blocklet lengths during replication.");
    constexpr uint32_t taken = VD_PARSED_BLOCKLET_COMPRESSED | VD_PARSED_BLOCKLET_INCOMPRESSIBLE |
                               VD_PARSED_BLOCKLET_SKIPPED_FILTER;
    // The sender's choice of form replaces the requested one: a request marked compressed,
    // answered by an incompressible blocklet, ends up incompressible only. The collided flag is
    // added, never cleared.
    requested->flags = (requested->flags & ~taken) | (received->flags & taken) |
                       (received->flags & VD_PARSED_BLOCKLET_COLLIDED);
    requested->compressed_length =
        has(received, VD_PARSED_BLOCKLET_COMPRESSED) ? received->compressed_length : 0;
    if (has(requested, VD_PARSED_BLOCKLET_META_DATA))
        requested->input_length = received->input_length;
    // Just the pointer is taken, so the received bytes must stay valid for as long as requested is
    // used.
    requested->data = received->data;
    zr_errstack_t *e = vd_parsed_blocklet_check(requested);
    if (e != nullptr)
        zr_errstack_set_code(e, VNP4_PROTOCOL_ERROR);
    return e;
}

// Pairs entries and results by index and adds to both totals without resetting them, so the caller
// sets their starting values. Wire bytes are added for every entry, present or not.
void vd_vnp4_count_menu_results(const zr_array_t *entries, const zr_array_t *results,
                                uint64_t *present, uint64_t *wire_bytes) {
    uint32_t n = zr_array_count(entries);
    if (n != zr_array_count(results)) {
        ZR_ASSERT_FAIL("Menus replies match request.");
        return;
    }
    for (uint32_t i = 0; i < n; i++) {
        auto *r = static_cast<const vd_vnp4_menu_result_t *>(zr_array_get(results, i));
        if (r->code == VNP4_RESULT_PRESENT)
            ++*present;
        *wire_bytes += vd_vnp4_blocklet_wire_data_length(
            static_cast<const vd_parsed_blocklet_t *>(zr_array_get(entries, i)));
    }
}
