// The appliance's answers to the extent messages of Parvel images, and the extent side of their
// create, close, copy and delete. Every extent and every hold owns one BLOB reference in the
// pool. A reference is taken before the map that needs it is written, and given back only once
// the map without it is in place: a crash in between leaks a reference, never loses a BLOB that
// a map still names.
//
// A hold is not written on its own: the plugin holds a BLOB's tag just before it records the
// BLOB's extent, so the hold waits in the store (zulsim_store_t::vfst_holds) and goes to disk
// with the next map written, which is normally that extent's. What a crash forgets of it is the
// store's reference the hold took over: a leak. Every extent is durable before it is answered.
#include "appliance/ost_server.h"

#include "appliance/zulsim_extent.h"
#include "appliance/zulsim_store.h"
#include "lib/stspiKorvane/host_interface.h"
#include "transport/ost_records.h"

#include <algorithm>
#include <mutex>

namespace {

constexpr int32_t STATUS_INVALID = zulsim_status(STS_ERR_INVALID_ARG);

std::string text(const char *s) {
    return s ? s : "";
}

// An open Parvel image with its map, loaded with the store locked.
struct vfst_image {
    const zulsim_blob_refs_t *refs = nullptr;
    std::string map_path;
    zulsim_extent_map_t map;
};

// The pool of a virtual server, or null with the status.
const zulsim_blob_refs_t *pool_of(zulsim_ost_conn_t *c, const std::string &server,
                                  int32_t *status) {
    const zulsim_blob_refs_t *refs = zulsim_blob_refs(c->context, server);
    if (!refs) {
        c->last_error = "this appliance serves no pool for the engine's virtual server " + server;
        *status = zulsim_status(STS_ERR_NOT_SUPPORTED);
    }
    return refs;
}

bool refuse_map(zulsim_ost_conn_t *c, const std::string &error, int32_t *status) {
    // A map that cannot be read is never taken for an empty one: its references would be handed
    // out again.
    c->last_error = error;
    zulsim_log("ost conn=%llu refuses the extent map %s", (unsigned long long)c->id, error.c_str());
    *status = zulsim_status(STS_ERR_IMAGE_STATE);
    return false;
}

// The holds of the map at path that its file does not name yet.
std::vector<std::string> *waiting_holds(zulsim_ost_conn_t *c, const std::string &path) {
    auto &all = c->context->store->vfst_holds;
    auto it = all.find(path);
    return it == all.end() ? nullptr : &it->second;
}

// Loads the map at path into *image, with the holds waiting for it, and its pool when
// with_pool; false with the status.
bool load_map(zulsim_ost_conn_t *c, const std::string &path, vfst_image *image, int32_t *status,
              bool with_pool = true) {
    image->map_path = path;
    std::string error;
    if (!zulsim_extent_load(path, &image->map, &error))
        return refuse_map(c, error, status);
    if (const std::vector<std::string> *waiting = waiting_holds(c, path))
        image->map.holds.insert(image->map.holds.end(), waiting->begin(), waiting->end());
    if (!with_pool)
        return true;
    if (!(image->refs = pool_of(c, image->map.pool, status)))
        return false;
    const uint32_t width = image->refs->tag_length(image->refs->pool);
    if (image->map.tag_length != width)
        return refuse_map(c,
                          path + ": its tags are " + std::to_string(image->map.tag_length) +
                              " bytes, the pool's " + std::to_string(width),
                          status);
    return true;
}

// The image open under handle as a Parvel image; false with the status.
bool open_vfst(zulsim_ost_conn_t *c, uint64_t handle, bool for_writing, vfst_image *image,
               int32_t *status) {
    const std::string path = zulsim_open_image_path(c, handle, status, for_writing);
    if (path.empty())
        return false;
    const std::string map = zulsim_extent_path(path);
    if (!zulsim_extent_exists(map)) {
        c->last_error = "the image of handle " + std::to_string(handle) +
                        " keeps its bytes in its data file, not in the pool";
        *status = STATUS_INVALID;
        return false;
    }
    return load_map(c, map, image, status);
}

// A tag text of this image's pool; false with the status.
bool tag_of(zulsim_ost_conn_t *c, const vfst_image &image, const char *tag_text, std::string *tag,
            int32_t *status) {
    if (zulsim_extent_tag_from_text(tag_text, image.map.tag_length, tag))
        return true;
    c->last_error = "tag \"" + text(tag_text).substr(0, 600) + "\" is not " +
                    std::to_string(2 * image.map.tag_length) + " hexadecimal digits";
    *status = STATUS_INVALID;
    return false;
}

// Writes the map with every hold it has; false with the status. *in_place says whether the new
// map may be the one on disk now (then nothing it dropped may be given back, nor anything it
// took). Once it may be, the waiting holds are in it: they stop waiting, so that no later load
// counts them twice.
bool save_map(zulsim_ost_conn_t *c, const vfst_image &image, bool *in_place, int32_t *status) {
    std::string error;
    const bool saved = zulsim_extent_save(image.map_path, image.map, in_place, &error);
    if (saved || *in_place)
        c->context->store->vfst_holds.erase(image.map_path);
    if (saved)
        return true;
    c->last_error = error;
    zulsim_log("ost conn=%llu %s", (unsigned long long)c->id, error.c_str());
    *status = zulsim_status(STS_ERR_SYSCALL);
    return false;
}

// Gives back one reference per tag; a failure is logged (the reference leaks) and not answered:
// the map no longer needs it.
void release_all(zulsim_ost_conn_t *c, const zulsim_blob_refs_t *refs,
                 const std::vector<std::string> &tags) {
    for (const auto &tag : tags) {
        std::string error;
        if (!refs->release(refs->pool, reinterpret_cast<const uint8_t *>(tag.data()), 1, &error))
            zulsim_log("ost conn=%llu cannot give back a reference of BLOB %s: %s",
                       c ? (unsigned long long)c->id : 0ull, zulsim_extent_tag_text(tag).c_str(),
                       error.c_str());
    }
}

bool add_one(zulsim_ost_conn_t *c, const zulsim_blob_refs_t *refs, const std::string &tag,
             int32_t *status) {
    std::string error;
    if (refs->add(refs->pool, reinterpret_cast<const uint8_t *>(tag.data()), 1, &error))
        return true;
    c->last_error = "BLOB " + zulsim_extent_tag_text(tag) + ": " + error;
    *status = zulsim_status(STS_ERR_SOFTWARE);
    return false;
}

void set_extent(zulsim_ost_conn_t *c, ost_vfst_set_extent_request_t *req, ost_status_t *rep) {
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    vfst_image image;
    std::string tag;
    if (!open_vfst(c, req->handle, true, &image, &rep->status) ||
        !tag_of(c, image, req->tag, &tag, &rep->status))
        return;
    if (req->length == 0 || req->offset > UINT64_MAX - req->length ||
        req->tag_offset > UINT64_MAX - req->length) {
        c->last_error = "extent at " + std::to_string(req->offset) + " of length " +
                        std::to_string(req->length) + " is empty or overflows";
        rep->status = STATUS_INVALID;
        return;
    }
    if (zulsim_extent_overlaps(image.map, req->offset, req->length)) {
        c->last_error = "extent at " + std::to_string(req->offset) + " of length " +
                        std::to_string(req->length) + " overlaps a recorded one";
        rep->status = STATUS_INVALID;
        return;
    }
    // A held tag's reference passes to the extent; an unheld one takes a reference of its own.
    auto held = std::find(image.map.holds.begin(), image.map.holds.end(), tag);
    const bool added = held == image.map.holds.end();
    if (added && !add_one(c, image.refs, tag, &rep->status))
        return;
    if (!added)
        image.map.holds.erase(held);
    zulsim_extent_t e;
    e.offset = req->offset;
    e.tag_offset = req->tag_offset;
    e.length = req->length;
    e.tag = tag;
    zulsim_extent_insert(&image.map, e);
    const uint64_t received = req->stats[2]; // the bytes the plugin's link actually sent
    image.map.engine_received += std::min(received, UINT64_MAX - image.map.engine_received);
    bool in_place = false;
    if (!save_map(c, image, &in_place, &rep->status)) {
        if (added && !in_place)
            release_all(c, image.refs, {tag});
        return;
    }
    rep->status = 0;
}

} // namespace

void zulsim_serve_set_extent(zulsim_ost_conn_t *c, ost_vfst_set_extent_request_t *req,
                             ost_status_t *rep) {
    set_extent(c, req, rep);
}

void zulsim_serve_get_extent(zulsim_ost_conn_t *c, ost_handle_pair_t *req,
                             ost_vfst_get_extent_reply_t *rep) {
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    vfst_image image;
    if (!open_vfst(c, req->handle, false, &image, &rep->status))
        return;
    // Nothing recorded at the offset answers length 0.
    if (const zulsim_extent_t *e = zulsim_extent_find(image.map, req->value)) {
        const uint64_t skip = req->value - e->offset;
        zulsim_set_text(&rep->tag, zulsim_extent_tag_text(e->tag));
        rep->tag_offset = e->tag_offset + skip;
        rep->length = e->length - skip;
    }
    rep->status = 0;
}

void zulsim_serve_hold_tag(zulsim_ost_conn_t *c, ost_handle_text_t *req, ost_status_t *rep) {
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    vfst_image image;
    std::string tag;
    if (!open_vfst(c, req->handle, true, &image, &rep->status) ||
        !tag_of(c, image, req->text, &tag, &rep->status))
        return;
    // The reference the store left on its new BLOB becomes the image's; it is written with the
    // next map, normally its extent's.
    c->context->store->vfst_holds[image.map_path].push_back(tag);
    rep->status = 0;
}

void zulsim_serve_drop_tag(zulsim_ost_conn_t *c, ost_handle_text_t *req, ost_status_t *rep) {
    std::string tag;
    vfst_image image;
    {
        std::lock_guard<std::mutex> lock(c->context->store->lock);
        if (!open_vfst(c, req->handle, false, &image, &rep->status) ||
            !tag_of(c, image, req->text, &tag, &rep->status))
            return;
        auto held = std::find(image.map.holds.begin(), image.map.holds.end(), tag);
        if (held == image.map.holds.end()) {
            c->last_error = "the image holds no tag " + text(req->text);
            rep->status = zulsim_status(STS_ERR_NOT_FOUND);
            return;
        }
        // A hold that no file names yet goes back at once.
        std::vector<std::string> *waiting = waiting_holds(c, image.map_path);
        auto unwritten = waiting ? std::find(waiting->begin(), waiting->end(), tag)
                                 : std::vector<std::string>::iterator();
        if (waiting && unwritten != waiting->end()) {
            waiting->erase(unwritten);
            if (waiting->empty())
                c->context->store->vfst_holds.erase(image.map_path);
            release_all(c, image.refs, {tag});
            rep->status = 0;
            return;
        }
        image.map.holds.erase(held);
        bool in_place = false;
        if (!save_map(c, image, &in_place, &rep->status))
            return;
        // Given back only once the map without the hold is durable.
        release_all(c, image.refs, {tag});
    }
    rep->status = 0;
}

uint32_t zulsim_vfst_grant(zulsim_ost_conn_t *c, bool create, int32_t mode,
                           const std::string &image_path, uint32_t request_flags,
                           std::string *map_path, int32_t *status) {
    const zulsim_config_t *config = c->context->config;
    *status = 0;
    // Client-side deduplication when asked for and allowed; deduplication on the appliance when
    // the reply leaves the fall-back to the data mover out on a version that knows it. Either way
    // the image's bytes go to the engine and come back by their extents.
    const bool hybrid = (request_flags & OST_IMG_FLAG_HYBRID) && config->hybrid;
    const bool server_side = !hybrid && !config->dm_fallback && config->protocol >= 6;
    if (!hybrid && !server_side)
        return 0;
    // The encryption bits of the reply choose the plugin's virtual server: a Parvel image's are
    // those of --parvel-security, the other's those the data mover's TLS grants. A read-open on
    // version 6 and later is read through the data mover (the plugin's Parvel connection serves
    // it only on a server handle that created images), which takes ENCRYPTION as its own: a data
    // mover without TLS leaves it out.
    const bool tls = !config->tls_dir.empty();
    const bool by_dm = !create && mode == STS_O_READ && config->protocol >= 6;
    const uint32_t asked = request_flags & OST_IMG_FLAG_ENCRYPTION;
    const uint32_t security =
        hybrid ? (asked && (tls || !by_dm) ? config->parvel_security : 0) : (tls ? asked : 0);
    const std::string server = zulsim_vfst_virtual_server(security, config->protocol);
    const zulsim_blob_refs_t *refs = zulsim_blob_refs(c->context, server);
    if (!refs)
        return 0;
    *map_path = zulsim_extent_path(image_path);
    if (create) {
        vfst_image image;
        image.map_path = *map_path;
        image.map.pool = server;
        image.map.tag_length = refs->tag_length(refs->pool);
        bool in_place = false;
        if (image.map.tag_length == 0 || image.map.tag_length > 255) {
            c->last_error = "the pool's tag length " + std::to_string(image.map.tag_length) +
                            " cannot travel in a tag";
            *status = zulsim_status(STS_ERR_SOFTWARE);
            map_path->clear();
            return 0;
        }
        if (!save_map(c, image, &in_place, status)) {
            map_path->clear();
            return 0;
        }
    } else if (!zulsim_extent_exists(*map_path)) {
        map_path->clear();
        return 0; // an image in its data file stays one
    }
    uint32_t granted = hybrid ? OST_IMG_FLAG_HYBRID | security : 0;
    if (config->chargeback)
        granted |= OST_IMG_FLAG_CHARGEBACK;
    return granted;
}

bool zulsim_vfst_size(zulsim_ost_conn_t *c, const std::string &image_path, uint64_t *size,
                      uint64_t *engine_received) {
    const std::string path = zulsim_extent_path(image_path);
    if (!zulsim_extent_exists(path))
        return false;
    vfst_image image;
    int32_t status = 0;
    *size = *engine_received = 0;
    if (load_map(c, path, &image, &status, false)) {
        *size = zulsim_extent_end(image.map);
        *engine_received = image.map.engine_received;
        // Holds the writer never recorded stay the image's until it goes: written now, they
        // outlive a restart as well.
        bool in_place = false;
        if (waiting_holds(c, path))
            save_map(c, image, &in_place, &status);
    }
    return true;
}

void zulsim_vfst_forget(zulsim_ost_conn_t *c, const std::string &image_path) {
    const std::string path = zulsim_extent_path(image_path);
    if (!zulsim_extent_exists(path))
        return;
    vfst_image image;
    int32_t status = 0;
    const bool loaded = load_map(c, path, &image, &status, false);
    std::string error;
    if (!zulsim_extent_remove(path, &error)) {
        zulsim_log("ost conn=%llu keeps the references of %s: %s", (unsigned long long)c->id,
                   path.c_str(), error.c_str());
        return;
    }
    c->context->store->vfst_holds.erase(path);
    const zulsim_blob_refs_t *refs =
        loaded ? zulsim_blob_refs(c->context, image.map.pool) : nullptr;
    if (!refs)
        return; // a map that could not be read leaks what it held
    std::vector<std::string> tags = image.map.holds;
    for (const auto &e : image.map.extents)
        tags.push_back(e.tag);
    release_all(c, refs, tags);
}

int32_t zulsim_vfst_copy(zulsim_ost_conn_t *c, const std::string &from, uint64_t offset,
                         uint64_t length, const std::string &to, uint64_t to_offset, bool whole,
                         uint64_t *copied) {
    *copied = 0;
    const std::string from_map = zulsim_extent_path(from), to_map = zulsim_extent_path(to);
    const bool from_vfst = zulsim_extent_exists(from_map), to_vfst = zulsim_extent_exists(to_map);
    int32_t status = 0;
    if (from_vfst != to_vfst) {
        c->last_error = "one image keeps its bytes in the pool and the other in its data file";
        return zulsim_status(STS_ERR_NOT_SUPPORTED);
    }
    vfst_image source, target;
    if (!load_map(c, from_map, &source, &status) || !load_map(c, to_map, &target, &status))
        return status;
    if (source.refs != target.refs) {
        c->last_error = "the two images name BLOBs of different pools";
        return zulsim_status(STS_ERR_NOT_SUPPORTED);
    }
    std::vector<zulsim_extent_t> pieces =
        zulsim_extent_slice(source.map, offset, length, to_offset);
    uint64_t covered = 0;
    for (const auto &p : pieces)
        covered += p.length;
    if (whole && covered != length) {
        c->last_error = "the source ends inside the range to include";
        return STATUS_INVALID;
    }
    if (covered > UINT64_MAX - to_offset ||
        (covered && zulsim_extent_overlaps(target.map, to_offset, covered))) {
        c->last_error = "the target range at " + std::to_string(to_offset) +
                        " overflows or overlaps a recorded extent";
        return STATUS_INVALID;
    }
    // One more reference per copied extent, before the target's map names it.
    std::vector<std::string> added;
    for (const auto &p : pieces) {
        if (!add_one(c, target.refs, p.tag, &status)) {
            release_all(c, target.refs, added);
            return status;
        }
        added.push_back(p.tag);
    }
    for (const auto &p : pieces)
        zulsim_extent_insert(&target.map, p);
    bool in_place = false;
    if (!pieces.empty() && !save_map(c, target, &in_place, &status)) {
        if (!in_place)
            release_all(c, target.refs, added);
        return status;
    }
    *copied = covered;
    return 0;
}
