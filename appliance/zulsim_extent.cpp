// The extent map of a Parvel image: its file format, its durable replacement, and the look-ups
// the extent messages make in it.
#include "appliance/zulsim_extent.h"

#include "filters/signature/sf_crc32.h"
#include "platform/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// Turns an extent map into bytes and back, keeps those bytes on disk beside an image, and finds
// which BLOB bytes make up a stretch of that image. Encoding and decoding mirror each other field
// by field, so a change to one needs the same change in the other. Loading decodes a whole file at
// once; saving encodes into a temporary file that then replaces the old map. The look-ups are
// binary searches that rely on extents being sorted and disjoint, which decoding checks and
// inserting leaves to its caller.
constexpr char MAGIC[8] = {'Z', 'U', 'L', 'X', 'M', 'A', 'P', '\n'};
constexpr uint32_t VERSION = 1;
// These add up to 44 bytes: magic at 0, version at 8, tag length at 12, bytes received at 16,
// extent count at 24, hold count at 32 and the name's length at 40. The decoder reads at these
// fixed offsets, and the name starts at 44.
constexpr size_t HEADER = 8 + 4 + 4 + 8 + 8 + 8 + 4; // and the pool's name
// A map larger than this is no map this appliance wrote (tens of millions of extents).
constexpr uint64_t MAX_FILE = uint64_t(1) << 30;

// Null selects the engine's own provider. Atomic, so that setting it does not race with threads
// looking it up.
std::atomic<zulsim_blob_refs_provider_t> provider{nullptr};

void put32(std::vector<uint8_t> *out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        out->push_back(uint8_t(v >> s));
}

void put64(std::vector<uint8_t> *out, uint64_t v) {
    put32(out, uint32_t(v >> 32));
    put32(out, uint32_t(v));
}

uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint64_t get64(const uint8_t *p) {
    return uint64_t(get32(p)) << 32 | get32(p + 4);
}

// Feeds the data on in pieces of at most 16 MiB, because the piece size is passed as 32 bits while
// size may be wider; the running value is carried from piece to piece.
uint32_t crc_of(const uint8_t *data, size_t size) {
    uint32_t crc = 0;
    while (size > 0) {
        const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(size, 1u << 24));
        crc = crc32_update(crc, data, piece);
        data += piece;
        size -= piece;
    }
    return crc;
}

// "map" gives ".", "/map" gives "/" and "/a/map" gives "/a", so the result can always be opened as
// a directory.
std::string dir_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A rename or unlink is durable only once the directory holding the name is synced; syncing the
// file alone does not cover its name.
bool sync_dir(const std::string &dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace

void zulsim_set_blob_refs_provider(zulsim_blob_refs_provider_t p) {
    provider = p;
}

const zulsim_blob_refs_t *zulsim_blob_refs(zulsim_context_t *context, const std::string &server) {
    // Read once, so that the null test and the call use the same pointer even if another thread
    // sets it in between.
    zulsim_blob_refs_provider_t p = provider;
    return p ? p(context, server) : zulsim_engine_blob_refs(context, server);
}

std::string zulsim_vfst_virtual_server(uint32_t reply_flags, int protocol) {
    const bool plain = !(reply_flags & 0x2); // OST_IMG_FLAG_ENCRYPTION
    if (protocol >= 6)
        return plain ? "ost-no-encrypt" : "ost";
    return plain ? "hybrid-dedupe-no-encrypt" : "hybrid-dedupe";
}

std::vector<uint8_t> zulsim_extent_encode(const zulsim_extent_map_t &map) {
    std::vector<uint8_t> out(MAGIC, MAGIC + sizeof MAGIC);
    put32(&out, VERSION);
    put32(&out, map.tag_length);
    put64(&out, map.engine_received);
    put64(&out, map.extents.size());
    put64(&out, map.holds.size());
    put32(&out, static_cast<uint32_t>(map.pool.size()));
    out.insert(out.end(), map.pool.begin(), map.pool.end());
    // Tags are written without a length of their own, so each must be exactly map.tag_length
    // bytes; one of another width would shift all that follows it.
    for (const auto &e : map.extents) {
        put64(&out, e.offset);
        put64(&out, e.tag_offset);
        put64(&out, e.length);
        out.insert(out.end(), e.tag.begin(), e.tag.end());
    }
    for (const auto &h : map.holds)
        out.insert(out.end(), h.begin(), h.end());
    // The checksum is computed before put32 appends anything, so it covers all bytes but its own
    // four.
    put32(&out, crc_of(out.data(), out.size()));
    return out;
}

bool zulsim_extent_decode(const uint8_t *data, size_t size, zulsim_extent_map_t *map,
                          std::string *error) {
    // The smallest map is 48 bytes, the header and the checksum. Checking this first keeps the
    // fixed-offset reads below, and size - 4, within the data.
    if (size < HEADER + 4 || std::memcmp(data, MAGIC, sizeof MAGIC) != 0) {
        *error = "not an extent map";
        return false;
    }
    if (get32(data + size - 4) != crc_of(data, size - 4)) {
        *error = "the extent map is torn or damaged (checksum mismatch)";
        return false;
    }
    const uint32_t version = get32(data + 8);
    if (version != VERSION) {
        *error = "extent map version " + std::to_string(version) + " is not known here";
        return false;
    }
    // Filled on the side and moved into *map only at the end, so a refused file leaves the
    // caller's map as it was.
    zulsim_extent_map_t m;
    m.tag_length = get32(data + 12);
    m.engine_received = get64(data + 16);
    const uint64_t extents = get64(data + 24), holds = get64(data + 32);
    // Zero has to be refused here, since the tag length is a divisor below.
    if (m.tag_length == 0 || m.tag_length > 255) {
        *error = "the extent map's tag length " + std::to_string(m.tag_length) + " is not 1 to 255";
        return false;
    }
    // The counts must fill the body exactly, checked by division so that no count overflows.
    const uint32_t name = get32(data + 40);
    if (name > 255 || size - 4 - HEADER < name) {
        *error = "the extent map's pool name does not fit in it";
        return false;
    }
    m.pool.assign(reinterpret_cast<const char *>(data + HEADER), name);
    const uint64_t body = size - 4 - HEADER - name, per_extent = 24 + m.tag_length;
    // With 16-byte tags an extent takes 40 bytes. A body of 96 bytes fits 2 extents and 1 hold:
    // (96 - 80) / 16 = 1 and 80 + 16 = 96. A body of 100 gives the same quotients but fails the
    // last comparison, which catches left-over bytes.
    if (extents > body / per_extent || holds != (body - extents * per_extent) / m.tag_length ||
        extents * per_extent + holds * m.tag_length != body) {
        *error = "the extent map's counts do not match its size";
        return false;
    }
    const uint8_t *p = data + HEADER + name;
    // The count has been matched against the file's size by now, so a wrong count cannot ask for a
    // huge reservation.
    m.extents.reserve(static_cast<size_t>(extents));
    for (uint64_t i = 0; i < extents; i++, p += per_extent) {
        zulsim_extent_t e;
        e.offset = get64(p);
        e.tag_offset = get64(p + 8);
        e.length = get64(p + 16);
        e.tag.assign(reinterpret_cast<const char *>(p + 24), m.tag_length);
        // Compared by subtraction, because offset + length could wrap round. Once this holds, the
        // look-ups can add the two freely.
        const bool fits = e.length > 0 && e.offset <= UINT64_MAX - e.length &&
                          e.tag_offset <= UINT64_MAX - e.length;
        // An extent may start exactly where the one before ends; only a lower offset is refused.
        // This also establishes the sorted order the binary searches need.
        if (!fits || (!m.extents.empty() && e.offset < zulsim_extent_end(m))) {
            *error = "extent " + std::to_string(i) +
                     " of the extent map is empty, overflows or "
                     "overlaps the one before";
            return false;
        }
        m.extents.push_back(std::move(e));
    }
    m.holds.reserve(static_cast<size_t>(holds));
    for (uint64_t i = 0; i < holds; i++, p += m.tag_length)
        m.holds.emplace_back(reinterpret_cast<const char *>(p), m.tag_length);
    *map = std::move(m);
    return true;
}

std::string zulsim_extent_path(const std::string &image_path) {
    return image_path + ".extents";
}

bool zulsim_extent_exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool zulsim_extent_load(const std::string &path, zulsim_extent_map_t *map, std::string *error) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    // Checked before the buffer is allocated, as its size comes straight from st_size.
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > MAX_FILE) {
        ::close(fd);
        *error = path + ": not an extent map (not a plain file of a map's size)";
        return false;
    }
    std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
    korvane_io_t r = korvane_read_all(fd, data.data(), data.size(), 0);
    ::close(fd);
    // A file that ends early sets no error code, so a short read is reported as EIO.
    if (r.error != 0 || r.moved != data.size()) {
        *error = path + ": cannot read: " + std::strerror(r.error ? r.error : EIO);
        return false;
    }
    std::string why;
    if (!zulsim_extent_decode(data.data(), data.size(), map, &why)) {
        *error = path + ": " + why;
        return false;
    }
    return true;
}

bool zulsim_extent_save(const std::string &path, const zulsim_extent_map_t &map, bool *renamed,
                        std::string *error) {
    *renamed = false;
    const std::vector<uint8_t> data = zulsim_extent_encode(map);
    // In the same directory as the map, so that the rename stays within one file system and
    // replaces the map in one step. The name is fixed, so two saves of one path must not run at
    // the same time.
    const std::string tmp = path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = tmp + ": " + std::strerror(errno);
        return false;
    }
    korvane_io_t w = korvane_write_all(fd, data.data(), data.size());
    int err = w.error;
    // The data must be on disk before the rename; otherwise a crash could leave the map's name on
    // a file whose contents were never written.
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    // The descriptor is closed even after an earlier failure, and the first error is the one kept.
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        *error = path + ": cannot write the extent map: " + std::strerror(err);
        return false;
    }
    *renamed = true;
    // From here on the new map is in place for every reader, but a failed sync leaves open which
    // map a crash would bring back. Hence false together with *renamed set.
    if (!sync_dir(dir_of(path))) {
        *error = path + ": cannot sync its directory: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool zulsim_extent_remove(const std::string &path, std::string *error) {
    // A map that is already gone counts as removed, so a removal can be repeated, and the
    // directory is synced again.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!sync_dir(dir_of(path))) {
        *error = path + ": cannot sync its directory: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool zulsim_extent_tag_from_text(const char *text, uint32_t tag_length, std::string *tag) {
    // The exact length is required up front, so the loop can index pairs of digits without looking
    // for the end of the text.
    if (!text || std::strlen(text) != size_t(2) * tag_length)
        return false;
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    std::string out;
    for (uint32_t i = 0; i < tag_length; i++) {
        const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // With tag_length 2, "0aFF" becomes the bytes 0x0A and 0xFF. *tag is written only after
        // every digit has been accepted.
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    *tag = std::move(out);
    return true;
}

std::string zulsim_extent_tag_text(const std::string &tag) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned char, since a negative char would index outside the hex table.
    for (unsigned char c : tag) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

namespace {

// The first extent that ends after offset.
std::vector<zulsim_extent_t>::const_iterator first_after(const zulsim_extent_map_t &map,
                                                         uint64_t offset) {
    // Disjoint, sorted extents also have rising ends, so the search can go by end. With extents
    // [0, 100) and [200, 300), offset 99 finds the first and offset 100 the second.
    return std::upper_bound(
        map.extents.begin(), map.extents.end(), offset,
        [](uint64_t at, const zulsim_extent_t &e) { return at < e.offset + e.length; });
}

} // namespace

const zulsim_extent_t *zulsim_extent_find(const zulsim_extent_map_t &map, uint64_t offset) {
    auto it = first_after(map, offset);
    // The extent found may begin beyond offset, which then lies in a gap and belongs to none.
    return it != map.extents.end() && it->offset <= offset ? &*it : nullptr;
}

bool zulsim_extent_overlaps(const zulsim_extent_map_t &map, uint64_t offset, uint64_t length) {
    auto it = first_after(map, offset);
    // With an extent at 200, offset 100 and length 100 just touch it and do not overlap; length
    // 101 does. The subtraction avoids the overflow that offset + length could have.
    return it != map.extents.end() && (it->offset <= offset || it->offset - offset < length);
}

// Keeps the order by offset but checks nothing else: the caller must make sure that the extent is
// not empty and overlaps none already there.
void zulsim_extent_insert(zulsim_extent_map_t *map, const zulsim_extent_t &extent) {
    auto it = std::upper_bound(map->extents.begin(), map->extents.end(), extent.offset,
                               [](uint64_t at, const zulsim_extent_t &e) { return at < e.offset; });
    map->extents.insert(it, extent);
}

uint64_t zulsim_extent_end(const zulsim_extent_map_t &map) {
    return map.extents.empty() ? 0 : map.extents.back().offset + map.extents.back().length;
}

std::vector<zulsim_extent_t> zulsim_extent_slice(const zulsim_extent_map_t &map, uint64_t offset,
                                                 uint64_t length, uint64_t to) {
    std::vector<zulsim_extent_t> out;
    uint64_t at = offset;
    // A range running past the largest offset is cut there instead of wrapping to a small end.
    const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    for (auto it = first_after(map, offset); at < end && it != map.extents.end(); ++it) {
        if (it->offset > at)
            break; // a byte no extent holds
        zulsim_extent_t piece = *it;
        // Only the first piece can start inside its extent. For extents [0, 100) and [100, 150), a
        // slice of offset 40, length 80, to 1000 gives 60 bytes at 1000, with tag_offset moved on
        // by 40, then 20 bytes at 1060 from the second extent's own tag_offset.
        const uint64_t skip = at - it->offset;
        piece.tag_offset += skip;
        piece.length = std::min(it->length - skip, end - at);
        piece.offset = to + (at - offset);
        out.push_back(std::move(piece));
        at += out.back().length;
    }
    return out;
}
