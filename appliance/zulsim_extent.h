// Parvel images on the appliance: their bytes live in BLOBs of the engine's pool, and an extent
// map beside the image's (empty) data file says which BLOB bytes are which image bytes, with the
// tags the image holds before their extents are recorded. Every extent and every hold owns one
// BLOB reference in the pool, reached through zulsim_blob_refs_t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct zulsim_context_t;
struct zulsim_extent_t;

// The BLOB reference calls of the pool the OST side keeps its extents in.
struct zulsim_blob_refs_t {
    void *pool;
    // The width of the pool's BLOB tags in bytes (1 to 255).
    uint32_t (*tag_length)(void *pool);
    // count more, or count fewer, references to the stored BLOB of tag (tag_length bytes);
    // false with the reason.
    bool (*add)(void *pool, const uint8_t *tag, uint32_t count, std::string *error);
    bool (*release)(void *pool, const uint8_t *tag, uint32_t count, std::string *error);
    // Exactly length bytes of the BLOB from offset on; false with the reason (also when the BLOB
    // is shorter). Called from any thread.
    bool (*read)(void *pool, const uint8_t *tag, uint64_t offset, uint8_t *buffer, uint32_t length,
                 std::string *error);
    // Optional (null: every read goes by read): a reader of one image that keeps its retrieve
    // open from one read to the next, so that reads in order continue it and a restore runs at
    // the pool's retrieve speed. One caller at a time per cursor.
    void *(*open_cursor)(void *pool);
    // As read; more is how many bytes of the BLOB after these the image's extent goes on for,
    // which the cursor may read ahead; with 0 the BLOB is let go once its bytes are read (the
    // read ends its extent). A failure leaves nothing open: the next read starts again.
    bool (*cursor_read)(void *cursor, const uint8_t *tag, uint64_t offset, uint8_t *buffer,
                        uint32_t length, uint64_t more, std::string *error);
    void (*close_cursor)(void *cursor);
    // Optional: the extents the image's reads will go through, in image order. The cursor may
    // read them ahead in the background while the caller takes what it has read; a read off
    // them is served as before.
    void (*cursor_follow)(void *cursor, const std::vector<zulsim_extent_t> &extents);
};

// Where the OST side finds the pool of an engine virtual server: the provider opens it at the
// first need and answers null (with the reason logged) while the appliance serves none. Set by
// a test; null gives the default back.
using zulsim_blob_refs_provider_t = const zulsim_blob_refs_t *(*)(zulsim_context_t *context,
                                                                  const std::string &server);
void zulsim_set_blob_refs_provider(zulsim_blob_refs_provider_t provider);
// The default provider: the pools of zulsim's engine server.
const zulsim_blob_refs_t *zulsim_engine_blob_refs(zulsim_context_t *context,
                                                  const std::string &server);
const zulsim_blob_refs_t *zulsim_blob_refs(zulsim_context_t *context, const std::string &server);
// The virtual server a plugin connects to for an image of these reply flags on an appliance of
// this protocol version.
std::string zulsim_vfst_virtual_server(uint32_t reply_flags, int protocol);

// Image bytes [offset, offset + length) are the bytes of the BLOB tag from tag_offset on.
struct zulsim_extent_t {
    uint64_t offset = 0;
    uint64_t tag_offset = 0;
    uint64_t length = 0;
    std::string tag; // tag_length bytes
};

struct zulsim_extent_map_t {
    std::string pool; // the virtual server whose pool holds the BLOBs (at most 255 bytes)
    uint32_t tag_length = 0;
    std::vector<zulsim_extent_t> extents; // by offset, none overlapping, none empty
    std::vector<std::string> holds;       // held tags not yet recorded, one entry per hold
    // Bytes the plugin's stores sent to the engine for this image, as its records report them.
    uint64_t engine_received = 0;
};

// The file format: "ZULXMAP\n", version, tag length, the counts, the pool's name, the extents,
// the holds, and a CRC-32 of all before it; numbers big-endian.
std::vector<uint8_t> zulsim_extent_encode(const zulsim_extent_map_t &map);
// False with the reason for anything that is not a whole map of this format.
bool zulsim_extent_decode(const uint8_t *data, size_t size, zulsim_extent_map_t *map,
                          std::string *error);

// The map of the image whose data file is image_path.
std::string zulsim_extent_path(const std::string &image_path);
bool zulsim_extent_exists(const std::string &path);
// Reads and decodes; false with an error naming the file.
bool zulsim_extent_load(const std::string &path, zulsim_extent_map_t *map, std::string *error);
// Writes a temporary file, syncs it, renames it over the map and syncs the directory. After a
// failure *renamed says whether the new map may already be in place.
bool zulsim_extent_save(const std::string &path, const zulsim_extent_map_t &map, bool *renamed,
                        std::string *error);
// Removes the map and syncs its directory.
bool zulsim_extent_remove(const std::string &path, std::string *error);

// A tag's text as the plugin sends it: exactly 2 × tag_length hexadecimal digits.
bool zulsim_extent_tag_from_text(const char *text, uint32_t tag_length, std::string *tag);
std::string zulsim_extent_tag_text(const std::string &tag);

// The extent holding offset, or null.
const zulsim_extent_t *zulsim_extent_find(const zulsim_extent_map_t &map, uint64_t offset);
// True when [offset, offset + length) meets a recorded extent.
bool zulsim_extent_overlaps(const zulsim_extent_map_t &map, uint64_t offset, uint64_t length);
void zulsim_extent_insert(zulsim_extent_map_t *map, const zulsim_extent_t &extent);
// One past the last recorded byte (0 for an empty map).
uint64_t zulsim_extent_end(const zulsim_extent_map_t &map);
// The extents that make [offset, offset + length) from offset on, up to the first byte that no
// extent holds, cut to the range and moved so that offset lands on to.
std::vector<zulsim_extent_t> zulsim_extent_slice(const zulsim_extent_map_t &map, uint64_t offset,
                                                 uint64_t length, uint64_t to);
