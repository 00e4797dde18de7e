// The data mover as one of zulsim's listener modules: on the appliance's address, port 3095,
// keeping each image's bytes in the data file the OST server reads its size from.
#include "appliance/dm_zulsim.h"

#include "appliance/zulsim_extent.h"
#include "appliance/zulsim_store.h"
#include "transport/transport_errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

// Base 0 lets the text be decimal, hex or octal, so "0x10" is 16 and "010" is 8. The whole text
// must be consumed, and *out is written only on success.
bool number(const std::string &text, int64_t lo, int64_t hi, int64_t *out) {
    // strtoll sets errno on overflow but does not reset it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Splits at either slash and drops empty parts, so "/a//b\c" gives a, b, c. Parts such as ".."
// come through unchanged.
std::vector<std::string> components(const std::string &name) {
    std::vector<std::string> out;
    std::string part;
    for (char c : name) {
        if (c == '/' || c == '\\') {
            if (!part.empty())
                out.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        out.push_back(part);
    return out;
}

void *dm_start(zulsim_context_t *context, std::string *error) {
    dm_server_options o;
    o.address = context->config->address;
    o.root = context->store->root + "/dm";
    o.tls_dir = context->config->tls_dir;
    // All fault texts fill the same options, so a later one overrides an earlier one that sets the
    // same field.
    for (const std::string &text : context->config->dm_faults)
        if (!dm_server_parse_fault(text, &o, error))
            return nullptr;
    // The callbacks below keep the bare store and context pointers, so both must outlive the
    // server, until dm_stop.
    zulsim_store_t *store = context->store;
    o.resolve = [store](const char *name) { return dm_zulsim_path(store, name); };
    o.claim_space = [store](const std::string &path, uint64_t added) {
        return dm_zulsim_claim(store, path, added);
    };
    o.open_reader = [context](const std::string &path) { return dm_zulsim_reader(context, path); };
    int rc = 0;
    dm_server_t *s = dm_server_start(o, &rc);
    if (s == nullptr) {
        *error =
            "data mover: cannot listen on " + o.address + " port 3095 (" + std::to_string(rc) + ")";
        return nullptr;
    }
    zulsim_log("data mover on %s port %d%s", o.address.c_str(), o.port,
               o.tls_dir.empty() ? "" : " with TLS");
    return s;
}

// state is the server pointer that dm_start returned.
void dm_stop(void *state) {
    dm_server_stop(static_cast<dm_server_t *>(state));
}

} // namespace

const zulsim_module_t zulsim_dm_module = {"data mover", dm_start, dm_stop};

// Reads items left to right straight into *o, so when a later item fails, the earlier ones have
// already been applied. For example "fail-write=3,every" makes the third write and all after it
// fail. Empty text changes nothing and succeeds, while an empty item, as in "every,,delay=5", is
// an unknown action.
bool dm_server_parse_fault(const std::string &text, dm_server_options *o, std::string *error) {
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        std::string key = item, value;
        size_t eq = item.find('=');
        if (eq != std::string::npos) {
            key = item.substr(0, eq);
            value = item.substr(eq + 1);
        }
        int64_t n = 0;
        // Leaves the value in n. The ranges asked for below fit their target fields, so the casts
        // lose nothing.
        auto need = [&](int64_t lo, int64_t hi) {
            if (number(value, lo, hi, &n))
                return true;
            *error = "--dm-fault " + text + ": " + key + " needs a number from " +
                     std::to_string(lo) + " to " + std::to_string(hi);
            return false;
        };
        if (key == "fail-write") {
            // Starts at 1 because writes are counted from 1 and 0 is the field's default.
            if (!need(1, INT64_MAX))
                return false;
            o->fail_write_n = uint64_t(n);
        } else if (key == "status") {
            if (!need(-32768, 32767))
                return false;
            o->fail_write_status = int(n);
        } else if (key == "every" && value.empty()) {
            o->fail_write_every = true;
        } else if (key == "short-read") {
            if (!need(1, 262144))
                return false;
            o->short_read = uint32_t(n);
        } else if (key == "delay") {
            if (!need(0, 600000))
                return false;
            o->delay_ms = uint32_t(n);
        } else if (key == "drop-after") {
            if (!need(1, INT64_MAX))
                return false;
            o->drop_after_writes = uint64_t(n);
        } else if (key == "no-reconnect" && value.empty()) {
            o->drop_refuses_reconnect = true;
        } else if (key == "bsz") {
            if (!need(1, UINT32_MAX))
                return false;
            o->pref_bsz = uint32_t(n);
        } else if (key == "reserve-mb") {
            if (!need(0, 65535))
                return false;
            o->pref_reserve_mb = uint16_t(n);
        } else {
            *error = "--dm-fault " + text + ": unknown action " + item;
            return false;
        }
    }
    return true;
}

// Maps a name of the form server_suffix/lsu/basename_date.img to the image's own data file. For a
// server "nas", the first part "nas_x" matches, but "nas" and "nas2_x" do not; the text after the
// underscore is not checked. Any other name falls through to a path under the dm directory.
std::string dm_zulsim_path(zulsim_store_t *store, const std::string &name) {
    std::vector<std::string> parts = components(name);
    if (parts.size() == 3) {
        std::lock_guard<std::mutex> g(store->lock);
        for (const auto &[sname, server] : store->servers) {
            const std::string &first = parts[0];
            if (first.size() <= sname.size() || first.compare(0, sname.size(), sname) != 0 ||
                first[sname.size()] != '_')
                continue;
            // A miss goes on to the next server, since one name can be a prefix of another:
            // "a_b_c" fits both "a" and "a_b".
            auto lsu = server.lsus.find(parts[1]);
            if (lsu == server.lsus.end())
                continue;
            for (const auto &[key, image] : lsu->second.images)
                if (image.basename + "_" + image.date + ".img" == parts[2])
                    return zulsim_image_path(store, sname, lsu->first, image);
        }
    }
    // Uses the same directory that dm_start sets as root. The result is empty when the name would
    // leave it, which refuses the name.
    return dm_server_path(store->root + "/dm", name.c_str());
}

bool dm_zulsim_claim(zulsim_store_t *store, const std::string &path, uint64_t added) {
    // Held over both the check and the update, so two writes cannot claim the same remaining
    // space.
    std::lock_guard<std::mutex> g(store->lock);
    for (auto &[sname, server] : store->servers)
        for (auto &[lname, lsu] : server.lsus)
            for (auto &[key, image] : lsu.images) {
                if (zulsim_image_path(store, sname, lname, image) != path)
                    continue;
                // As a reservation on the NAS path: the LSU's use may not pass its capacity.
                if (added > lsu.capacity || lsu.used > lsu.capacity - added)
                    return false;
                // With capacity 100 and used 90, a claim of 10 gets here and one of 11 is refused.
                // The check subtracts from the capacity instead of adding to the use, so a huge
                // claim cannot wrap past it.
                lsu.used += added;
                image.dm_added += added;
                return true;
            }
    return true; // a file of no image (tests of the data mover alone) is not counted
}

// Has three outcomes: null when there is no extent map, so the data file itself is read; a reader
// with a status, which fails the open; or a reader that assembles the bytes from the pool.
std::shared_ptr<dm_server_reader> dm_zulsim_reader(zulsim_context_t *context,
                                                   const std::string &path) {
    const std::string map_path = zulsim_extent_path(path);
    auto reader = std::make_shared<dm_server_reader>();
    auto map = std::make_shared<zulsim_extent_map_t>();
    std::string error;
    {
        std::lock_guard<std::mutex> g(context->store->lock);
        if (!zulsim_extent_exists(map_path))
            return nullptr; // the image is its data file
        if (!zulsim_extent_load(map_path, map.get(), &error)) {
            zulsim_log("data mover cannot read %s: %s", path.c_str(), error.c_str());
            // Returning null here instead would serve the data file as if it were the image.
            reader->status = DM_ERR_BADFILE;
            return reader;
        }
    }
    // Tags are passed to the pool as bare pointers without a length, so the map's tag length must
    // equal the pool's.
    const zulsim_blob_refs_t *refs = zulsim_blob_refs(context, map->pool);
    if (!refs || refs->tag_length(refs->pool) != map->tag_length) {
        zulsim_log("data mover cannot read %s: no pool of its tags for virtual server %s",
                   path.c_str(), map->pool.c_str());
        reader->status = DM_ERR_BADFILE;
        return reader;
    }
    // One cursor per open image where the pool offers it: reads in order continue one retrieve.
    std::shared_ptr<void> cursor;
    // The read function shares ownership, so close_cursor runs once its last copy is gone. Without
    // a cursor, reads go through refs->read.
    if (refs->open_cursor)
        cursor = std::shared_ptr<void>(refs->open_cursor(refs->pool), refs->close_cursor);
    if (cursor && refs->cursor_follow)
        refs->cursor_follow(cursor.get(), map->extents);
    // The image's bytes are its extents' bytes in the pool; bytes no extent holds read as 0.
    reader->size = zulsim_extent_end(*map);
    // Take extents at 0 (length 100) and 150 (length 50), and a read of 100 bytes at 80. It takes
    // 20 bytes from the first, writes 50 zeros, then takes 30 from the second with more = 20.
    reader->read = [map, refs, cursor, path](uint64_t offset, uint8_t *data, uint32_t n) {
        uint64_t at = offset;
        const uint64_t end = offset + n;
        while (at < end) {
            const zulsim_extent_t *e = zulsim_extent_find(*map, at);
            if (!e) {
                // Up to the next extent, or the end of the read.
                uint64_t next = end;
                // Stopping at the first extent beyond at relies on the extents being in ascending
                // offset order.
                for (const auto &x : map->extents)
                    if (x.offset > at) {
                        next = std::min(next, x.offset);
                        break;
                    }
                std::memset(data + (at - offset), 0, size_t(next - at));
                at = next;
                continue;
            }
            const uint64_t skip = at - e->offset;
            const uint32_t piece = uint32_t(std::min<uint64_t>(e->length - skip, end - at));
            std::string error;
            const auto *tag = reinterpret_cast<const uint8_t *>(e->tag.data());
            // What is left of this extent after the piece, told to the cursor so that it knows how
            // far the extent goes on.
            const uint64_t more = e->length - skip - piece;
            if (!(cursor ? refs->cursor_read(cursor.get(), tag, e->tag_offset + skip,
                                             data + (at - offset), piece, more, &error)
                         : refs->read(refs->pool, tag, e->tag_offset + skip, data + (at - offset),
                                      piece, &error))) {
                zulsim_log("data mover cannot read %s at %llu: BLOB %s: %s", path.c_str(),
                           (unsigned long long)at, zulsim_extent_tag_text(e->tag).c_str(),
                           error.c_str());
                // Earlier pieces may already be in data, so the buffer is not usable after a
                // failure.
                return false;
            }
            at += piece;
        }
        return true;
    };
    return reader;
}
