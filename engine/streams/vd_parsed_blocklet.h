// The record in which one blocklet travels between the BLOB parser, the store and retrieve paths
// and the VNP protocols: where its bytes are, its four lengths, its flags, its hash and its
// cluster or pattern; its two serial forms; and compressing, verifying and comparing its data.
#pragma once

#include "engine/streams/vd_blocklet_hash.h"
#include "utility/core/zr_block.h"
#include "utility/core/zr_errstack.h"

#include <cstdint>

struct compress_t;
struct sgf_t;
struct vd_blob_blocklet_t;
struct vd_statistics_t;
struct zr_log_t;

// Flags; bits other than these travel unchanged, and only the low 8 bits are serialised.
inline constexpr uint32_t VD_PARSED_BLOCKLET_COLLIDED = 0x01;
inline constexpr uint32_t VD_PARSED_BLOCKLET_META_DATA = 0x02;
inline constexpr uint32_t VD_PARSED_BLOCKLET_COMPRESSED = 0x04;
inline constexpr uint32_t VD_PARSED_BLOCKLET_INCOMPRESSIBLE = 0x08;
inline constexpr uint32_t VD_PARSED_BLOCKLET_SKIPPED_FILTER = 0x10;
inline constexpr uint32_t VD_PARSED_BLOCKLET_PATTERN = 0x20;
inline constexpr uint32_t VD_PARSED_BLOCKLET_HOLE_FILLER = 0x40;

// A plain record, copied by value.
struct vd_parsed_blocklet_t {
    uint8_t *data;              // not owned; the compressed bytes when compressed
    uint32_t blocklet_length;   // uncompressed bytes
    uint32_t compressed_length; // compress header included; 0 unless compressed
    uint32_t input_length;      // stream bytes this blocklet accounts for
    uint32_t unfiltered_length; // span in the unfiltered stream; 0 for meta-data
    uint32_t flags;
    vd_blocklet_hash_t hash;
    uint32_t cluster;
    uint32_t pattern; // fill byte in all four bytes, for a pattern blocklet
};

// Nothing, or an error stack with one line naming the first invariant broken (code 8, or
// 0xFFFFFFFF for a compressed pattern blocklet).
zr_errstack_t *vd_parsed_blocklet_check(const vd_parsed_blocklet_t *blocklet);
void vd_parsed_blocklet_assert_valid(const vd_parsed_blocklet_t *blocklet);
// Sets every field, then checks; a broken invariant is returned with "Parsed blocklet structure
// is invalid." added (the record keeps the values given).
zr_errstack_t *vd_parsed_blocklet_initialise(vd_parsed_blocklet_t *blocklet, uint8_t *data,
                                             uint32_t blocklet_length, uint32_t compressed_length,
                                             uint32_t input_length, uint32_t unfiltered_length,
                                             uint32_t flags, uint32_t cluster, uint32_t pattern,
                                             const void *hash, uint32_t hash_width);
// As above for values the caller vouches for: a broken invariant asserts.
void vd_parsed_blocklet_initialise_valid(vd_parsed_blocklet_t *blocklet, uint8_t *data,
                                         uint32_t blocklet_length, uint32_t compressed_length,
                                         uint32_t input_length, uint32_t unfiltered_length,
                                         uint32_t flags, uint32_t cluster, uint32_t pattern,
                                         const void *hash, uint32_t hash_width);
uint32_t vd_parsed_blocklet_get_cluster(const vd_parsed_blocklet_t *blocklet);
uint32_t vd_parsed_blocklet_get_pattern(const vd_parsed_blocklet_t *blocklet);
uint64_t vd_parsed_blocklet_get_hash_width(const vd_parsed_blocklet_t *blocklet);
uint64_t vd_parsed_blocklet_get_hash_key(const vd_parsed_blocklet_t *blocklet);
bool vd_parsed_blocklet_hash_prefix_matches(const vd_parsed_blocklet_t *blocklet,
                                            const vd_blob_blocklet_t *blob_blocklet);
// Data pointer, the four lengths, flags and hash; not cluster or pattern.
bool vd_parsed_blocklet_equal(const vd_parsed_blocklet_t *a, const vd_parsed_blocklet_t *b);

// Serial forms (w = hash width, which neither form carries; integers little-endian):
// form 1, w + 10 bytes: hash, blocklet length, input length (meta-data) or unfiltered length,
// flags byte, 0; it carries no compressed or pattern blocklet.
// form 2, w + 18 bytes: hash, blocklet length, pattern (pattern flag) or compressed length, input
// or unfiltered length as in form 1, flags byte, five zero bytes.
uint32_t vd_parsed_blocklet_serial_size_v1(uint32_t hash_width);
uint32_t vd_parsed_blocklet_serial_size_v2(uint32_t hash_width);
void vd_parsed_blocklet_serialise_v1(const vd_parsed_blocklet_t *blocklet, uint8_t *output,
                                     uint32_t output_size);
void vd_parsed_blocklet_serialise_v2(const vd_parsed_blocklet_t *blocklet, uint8_t *output,
                                     uint32_t output_size);
// Reads an entry from outside input: true and the record filled (data NULL, cluster 0), or false
// with the record untouched when the entry is short, names a width above 32, is a form-1 entry
// flagged compressed or pattern, or breaks an invariant of the record.
bool vd_parsed_blocklet_deserialise_v1(vd_parsed_blocklet_t *blocklet, uint32_t hash_width,
                                       const uint8_t *input, uint64_t available);
bool vd_parsed_blocklet_deserialise_v2(vd_parsed_blocklet_t *blocklet, uint32_t hash_width,
                                       const uint8_t *input, uint64_t available);

// Compresses the blocklet (its length as a u32 little-endian prefix, then its bytes) through the
// working block into the output block. When that pays, data points at the output block and the
// compressed flag is set; otherwise the incompressible flag is set and data and lengths stay.
// A compressor's failure is returned with the record untouched.
zr_errstack_t *vd_parsed_blocklet_compress(vd_parsed_blocklet_t *blocklet, compress_t *compressor,
                                           uint32_t header_version, zr_block_t *working,
                                           zr_block_t *output, zr_log_t *log);
// Whether the data matches the hash; failures answer false. An uncompressed blocklet is hashed.
// A compressed one is tested against its compress header (lengths and CRCs) without expanding
// it; only with full set is it also expanded and hashed. Without full a compressed blocklet is
// not tied to its hash at all, so a receiver that files data under the sender's hash must
// verify in full.
bool vd_parsed_blocklet_verify_hash(vd_statistics_t *statistics, zr_log_t *log,
                                    const vd_parsed_blocklet_t *blocklet, sgf_t *signature,
                                    bool full);
// The bytes the blocklet's hash is taken over: its data, or for a compressed blocklet its data
// checked against the compress header and expanded into expanded (capacity at least the
// blocklet length plus 4). Null when compressed data is damaged or does not expand to the
// length prefix plus the blocklet length.
const uint8_t *vd_parsed_blocklet_hashed_bytes(const vd_parsed_blocklet_t *blocklet, zr_log_t *log,
                                              uint8_t *expanded, uint32_t capacity);
// Whether the blocklet's bytes (expanded when compressed) equal the buffer's first blocklet
// length bytes. A decompression that does not give the length prefix plus the blocklet length is
// code 6.
zr_errstack_t *vd_parsed_blocklet_data_equal(const vd_parsed_blocklet_t *blocklet,
                                             const void *buffer, zr_log_t *log, bool *equal);

// Test aids: damaged copies. The caller owns the copy and its bytes
// (vd_parsed_blocklet_destroy_copy frees both). Mode 1 damages the first blocklet byte and
// compresses again; any other mode damages the byte after the compress header.
zr_errstack_t *vd_parsed_blocklet_corrupt_compressed(const vd_parsed_blocklet_t *blocklet,
                                                     uint32_t mode, zr_log_t *log,
                                                     vd_parsed_blocklet_t **copy);
void vd_parsed_blocklet_corrupt(const vd_parsed_blocklet_t *blocklet, vd_parsed_blocklet_t **copy);
void vd_parsed_blocklet_destroy_copy(vd_parsed_blocklet_t *copy);
