// The appliance's answers to the image messages: create, open, close and delete of images of
// the open server's LSUs, their properties and lists, and the LSU space they reserve. The bytes
// of an image are written and read by the data paths (data mover, share) in its data file.
#include "appliance/ost_server.h"

#include "appliance/zulsim_extent.h"
#include "appliance/zulsim_store.h"
#include "lib/stspiKorvane/host_interface.h"
#include "transport/ost_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Keeps the catalogue of images in the open server's LSUs and the space they account for. Create
// and open check names, find the entry under the store's lock and give out a handle of this
// connection; later requests go from the handle back to names and look them up again. The shared
// count lsu.used rises on a reservation, falls when unwritten bytes are returned, and is settled
// to the real size when a writer closes. A create or close whose save fails is undone in memory.
// List handles walk names collected when the list was opened.
std::string text(const char *s) {
    return s ? s : "";
}

// The LSU of the open server, or null with the status in *status.
zulsim_lsu_t *lsu_of(zulsim_ost_conn_t *c, const char *name, int32_t *status) {
    // The caller must hold the store's lock while it uses the result, which points into the
    // store's maps. Success sets the status to 0, and several handlers rely on that instead of
    // setting it themselves.
    auto &servers = c->context->store->servers;
    auto s = servers.find(c->server);
    if (c->server.empty() || s == servers.end()) {
        c->last_error = "no storage server is open";
        *status = zulsim_status(STS_ERR_NO_DEVICE);
        return nullptr;
    }
    auto l = s->second.lsus.find(text(name));
    if (l == s->second.lsus.end()) {
        c->last_error = "no LSU named " + text(name) + " on " + c->server;
        *status = zulsim_status(STS_ERR_NOT_FOUND);
        return nullptr;
    }
    *status = 0;
    return &l->second;
}

// The key is made from basename and date together, so one basename can exist under several dates.
// The pointer leads into lsu->images: it needs the store's lock and dies when the entry is erased.
zulsim_image_t *image_of(zulsim_ost_conn_t *c, zulsim_lsu_t *lsu, const ost_image_def_t &def,
                         int32_t *status) {
    auto it = lsu->images.find(zulsim_image_key(text(def.basename), text(def.img_date)));
    if (it == lsu->images.end()) {
        c->last_error =
            "no image " + text(def.basename) + " of " + text(def.img_date) + " in " + lsu->name;
        *status = zulsim_status(STS_ERR_NOT_FOUND);
        return nullptr;
    }
    *status = 0;
    return &it->second;
}

// The image open on this connection under handle (for writing, when asked), or null with the
// status.
zulsim_ost_image_t *open_image(zulsim_ost_conn_t *c, uint64_t handle, bool for_writing,
                               int32_t *status) {
    // Handles are looked up in this connection's own map, so no store lock is needed. Unlike
    // lsu_of, success leaves *status untouched.
    auto it = c->images.find(handle);
    if (it == c->images.end() || (for_writing && !it->second.write)) {
        c->last_error =
            for_writing ? "no image open for writing with this handle" : "no such image handle";
        *status = zulsim_status(STS_ERR_INVALID_ARG);
        return nullptr;
    }
    return &it->second;
}

// Runs fn on the image open under handle and on its LSU, with the store locked; without either,
// the status says why.
template <typename Fn>
void with_open_image(zulsim_ost_conn_t *c, uint64_t handle, bool for_writing, int32_t *status,
                     Fn fn) {
    zulsim_ost_image_t *open = open_image(c, handle, for_writing, status);
    if (!open)
        return;
    // fn runs with this lock held, so it must not lock the store again: std::mutex is not
    // recursive. The status is already 0 by then, so fn sets it only to report a failure.
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    if (zulsim_lsu_t *lsu = lsu_of(c, open->lsu.c_str(), status))
        fn(*open, *lsu);
}

// A file that cannot be examined counts as 0 bytes, the same as an empty one.
uint64_t file_size(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool make_dirs(const std::string &path) {
    // Makes each parent directory and stops at the last slash, so the file name itself is not made
    // a directory. Starting at 1 skips the leading slash: /d/s/l/a_1.img makes /d, /d/s and
    // /d/s/l. A directory that exists already is no error, as later images share it.
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; at++) {
        std::string dir = path.substr(0, at);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

void fill_def(const zulsim_image_t &im, ost_image_def_t *def) {
    zulsim_set_text(&def->basename, im.basename);
    zulsim_set_text(&def->img_date, im.date);
    zulsim_set_text(&def->short_text, im.short_text);
    zulsim_set_text(&def->long_text, im.long_text);
    def->word = im.word;
    def->img_flags = im.flags;
    zulsim_set_text(&def->last_text, im.last_text);
}

void fill_info(zulsim_ost_conn_t *c, const zulsim_image_t &im, ost_image_info_t *info) {
    fill_def(im, &info->def);
    zulsim_set_text(&info->server_name, c->server);
    // This is the size in the catalogue, not the present length of the data file; closing a write
    // handle brings it up to date.
    info->value1 = im.size;
    info->flags = im.complete ? OST_IMG_INFO_COMPLETE : 0;
}

// Looks through this connection's own handles, reading ones included. Writers on other connections
// are covered by the separate zulsim_store_has_writer test in the delete handler.
bool open_by_other(zulsim_ost_conn_t *c, const std::string &lsu, const std::string &key) {
    for (const auto &[h, img] : c->images)
        if (img.lsu == lsu && img.key == key)
            return true;
    return false;
}

// Pointers into the caller's reply let one function fill three reply layouts. A null pointer means
// the form lacks that field; a null reply_flags also means that zulsim_vfst_grant is not called.
struct image_reply {
    int32_t *status;
    uint64_t *handle;
    int32_t *dm_port;      // null for the first form
    uint32_t *reply_flags; // null below the third form
};

// Create or open, common to the three forms of each.
void create_or_open(zulsim_ost_conn_t *c, bool create, const char *lsu_name,
                    const ost_image_def_t &def, int32_t mode, uint32_t request_flags,
                    const image_reply &r) {
    // The names become parts of the data file's path, and directories are made along it, so this
    // check comes before any path is built.
    if (!zulsim_image_names_ok(text(lsu_name), text(def.basename), text(def.img_date))) {
        c->last_error = "image or LSU name is not a single path component";
        *r.status = zulsim_status(STS_ERR_INVALID_ARG);
        return;
    }
    if (create && text(def.img_date).find('_') != std::string::npos) {
        // A data file is named <basename>_<date>.img: a date without '_' keeps one file per
        // image (a_b of date 0 and a of date b_0 would share a_b_0.img).
        c->last_error = "an image date may not hold '_'";
        *r.status = zulsim_status(STS_ERR_INVALID_ARG);
        return;
    }
    // Held to the end, so that the test for an existing image, the making of its file, the
    // insertion and the save are one step to other users of the store's lock.
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    zulsim_lsu_t *lsu = lsu_of(c, lsu_name, r.status);
    if (!lsu)
        return;
    const std::string key = zulsim_image_key(text(def.basename), text(def.img_date));
    zulsim_image_t *im = nullptr;
    uint32_t vfst_flags = 0; // a Parvel image's flags
    std::string map_path;
    if (create) {
        // This must precede the opening of the file below: O_TRUNC would empty the data of an
        // image that already exists.
        if (lsu->images.count(key)) {
            c->last_error = "image " + text(def.basename) + " exists";
            *r.status = zulsim_status(STS_ERR_EXISTS);
            return;
        }
        zulsim_image_t fresh;
        fresh.basename = text(def.basename);
        fresh.date = text(def.img_date);
        fresh.short_text = text(def.short_text);
        fresh.long_text = text(def.long_text);
        fresh.word = def.word;
        fresh.flags = def.img_flags;
        fresh.last_text = text(def.last_text);
        const std::string path = zulsim_image_path(c->context->store, c->server, lsu->name, fresh);
        int fd = -1;
        // The file is made here only to exist and be empty; O_TRUNC drops bytes left by a file no
        // catalogue entry claims. An empty path or a failed directory leaves fd at -1 and ends in
        // the error below.
        if (!path.empty() && make_dirs(path))
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            c->last_error = "cannot make " + path + ": " + std::strerror(errno);
            *r.status = zulsim_status(STS_ERR_SYSCALL);
            return;
        }
        ::close(fd);
        // Only the third form's plugins send image bytes to the engine.
        if (r.reply_flags)
            vfst_flags = zulsim_vfst_grant(c, true, mode, path, request_flags, &map_path, r.status);
        // lsu_of left the status at 0, so it differs here only if zulsim_vfst_grant refused. The
        // first two forms, which ask for no grant, pass straight through.
        if (*r.status != 0) {
            ::unlink(path.c_str());
            return;
        }
        // The entry goes in only after the file exists and any grant has succeeded, so the earlier
        // failures have no catalogue entry to take back.
        im = &(lsu->images[key] = fresh);
        // A failed save takes back the entry, the data file and, if one was made, the map. An
        // error in removing the map is dropped because the failed save is what the host must hear
        // about.
        if (!zulsim_store_save(c->context->store)) {
            lsu->images.erase(key);
            ::unlink(path.c_str());
            std::string ignored;
            if (!map_path.empty())
                zulsim_extent_remove(map_path, &ignored);
            c->last_error = "cannot write the state file";
            *r.status = zulsim_status(STS_ERR_SYSCALL);
            return;
        }
    } else {
        im = image_of(c, lsu, def, r.status);
        if (!im)
            return;
        // Any mode other than STS_O_READ counts as writing, and a complete image can only be read.
        if (mode != STS_O_READ && im->complete) {
            c->last_error = "image " + im->basename + " is complete";
            *r.status = zulsim_status(STS_ERR_IMAGE_COMPLETE);
            return;
        }
        const std::string path = zulsim_image_path(c->context->store, c->server, lsu->name, *im);
        if (r.reply_flags)
            vfst_flags = zulsim_vfst_grant(c, false, mode, path, request_flags, &map_path, r.status);
    }
    // The open record holds names, not pointers into the store: the entry may be erased while the
    // handle lives, and a later lookup then simply misses.
    zulsim_ost_image_t open;
    open.lsu = lsu->name;
    open.key = key;
    // A create gives a writing handle whatever mode says; an open does so for any mode but
    // STS_O_READ.
    open.write = create || mode != STS_O_READ;
    if (open.write)
        open.writer = zulsim_store_writer(c->context->store, c->server, lsu->name, key);
    *r.handle = c->next_handle++;
    // Image and list handles come from the same counter, so a number given to an image is not also
    // given to a list.
    c->images[*r.handle] = open;
    if (r.dm_port)
        *r.dm_port = 0; // the plugin then asks its services database, or takes 3095
    // The reply grants the fall-back to the DM transport, and encryption of the image's data
    // when the data mover serves TLS. A Parvel image's encryption bits are those of its engine
    // connection instead.
    if (r.reply_flags) {
        const zulsim_config_t *config = c->context->config;
        uint32_t granted = config->dm_fallback ? OST_IMG_FLAG_DM_FALLBACK : 0;
        // Only bits the host asked for can be granted here, and none without tls_dir. Suppose both
        // encryption bits are requested, with TLS and the fall-back configured. A reply without
        // the hybrid flag gets the fall-back and both bits; a hybrid one gets the fall-back and
        // OST_IMG_FLAG_DM_ENCRYPTION, and OST_IMG_FLAG_ENCRYPTION appears only if vfst_flags
        // already holds it.
        const uint32_t dm_bits = (vfst_flags & OST_IMG_FLAG_HYBRID)
                                     ? OST_IMG_FLAG_DM_ENCRYPTION
                                     : OST_IMG_FLAG_ENCRYPTION | OST_IMG_FLAG_DM_ENCRYPTION;
        if (!config->tls_dir.empty())
            granted |= request_flags & dm_bits;
        *r.reply_flags = granted | vfst_flags;
    }
    *r.status = 0;
    zulsim_log("ost conn=%llu %s %simage %s of %s in %s, handle %llu", (unsigned long long)c->id,
               create ? "created" : "opened", map_path.empty() ? "" : "Parvel ",
               im->basename.c_str(), im->date.c_str(), lsu->name.c_str(),
               (unsigned long long)*r.handle);
}

} // namespace

// The first form's reply has only a status and a handle; the null pointers tell create_or_open to
// leave out the port and the flags.
void zulsim_serve_create_image(zulsim_ost_conn_t *c, ost_image_request_t *req,
                               ost_handle_reply_t *rep) {
    create_or_open(c, true, req->lsu_name, req->def, req->mode, 0,
                   {&rep->status, &rep->handle, nullptr, nullptr});
}

void zulsim_serve_open_image(zulsim_ost_conn_t *c, ost_image_request_t *req,
                             ost_handle_reply_t *rep) {
    create_or_open(c, false, req->lsu_name, req->def, req->mode, 0,
                   {&rep->status, &rep->handle, nullptr, nullptr});
}

// The second form adds the data mover port to the reply but still neither sends request flags nor
// receives reply flags.
void zulsim_serve_create_image_v2(zulsim_ost_conn_t *c, ost_image_request_t *req,
                                  ost_image_v2_reply_t *rep) {
    create_or_open(c, true, req->lsu_name, req->def, req->mode, 0,
                   {&rep->status, &rep->handle, &rep->dm_port, nullptr});
}

void zulsim_serve_open_image_v2(zulsim_ost_conn_t *c, ost_image_request_t *req,
                                ost_image_v2_reply_t *rep) {
    create_or_open(c, false, req->lsu_name, req->def, req->mode, 0,
                   {&rep->status, &rep->handle, &rep->dm_port, nullptr});
}

// Only the third form passes the host's request flags on and has room for reply flags, so only
// here can the image become a Parvel one.
void zulsim_serve_create_image_v3(zulsim_ost_conn_t *c, ost_image_v3_request_t *req,
                                  ost_image_v3_reply_t *rep) {
    create_or_open(c, true, req->lsu_name, req->def, req->mode, req->request_flags,
                   {&rep->status, &rep->handle, &rep->dm_port, &rep->reply_flags});
}

void zulsim_serve_open_image_v3(zulsim_ost_conn_t *c, ost_image_v3_request_t *req,
                                ost_image_v3_reply_t *rep) {
    create_or_open(c, false, req->lsu_name, req->def, req->mode, req->request_flags,
                   {&rep->status, &rep->handle, &rep->dm_port, &rep->reply_flags});
}

void zulsim_serve_close_image(zulsim_ost_conn_t *c, ost_close_image_request_t *req,
                              ost_status_t *rep) {
    const zulsim_ost_image_t *image = open_image(c, req->handle, false, &rep->status);
    if (!image)
        return;
    // Copied because the erase below destroys the record. From then on the handle is gone, even if
    // the LSU lookup or the save fails, so the close cannot be repeated with it.
    zulsim_ost_image_t open = *image;
    c->images.erase(req->handle);
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    zulsim_lsu_t *lsu = lsu_of(c, open.lsu.c_str(), &rep->status);
    if (!lsu)
        return;
    auto im = lsu->images.find(open.key);
    if (im == lsu->images.end()) {
        rep->status = 0; // deleted while it was open: nothing left to record
        return;
    }
    // Both values are kept because the accounting below changes the image and the LSU together,
    // and a failed save must restore both.
    const zulsim_image_t before = im->second;
    const uint64_t used_before = lsu->used;
    // A reading handle changes neither the sizes nor the complete mark, even if the request sets
    // complete.
    if (open.write) {
        // The LSU's use: every image's bytes plus what is reserved and not yet written.
        uint64_t old_size = im->second.size;
        const std::string path =
            zulsim_image_path(c->context->store, c->server, lsu->name, im->second);
        uint64_t size = file_size(path), engine_received = 0;
        // A Parvel image's bytes are those its map records.
        if (zulsim_vfst_size(c, path, &size, &engine_received))
            zulsim_log("ost conn=%llu closed Parvel image %s of %s: %llu bytes, the engine "
                       "received %llu bytes",
                       (unsigned long long)c->id, im->second.basename.c_str(),
                       im->second.date.c_str(), (unsigned long long)size,
                       (unsigned long long)engine_received);
        // Everything already counted for this image is taken out before its real size goes in.
        // With 1000 used, of which 100 is its old size and 500 its reservation, a final size of
        // 300 gives 1000 - 600 + 300 = 700. The test against held keeps the unsigned subtraction
        // from wrapping.
        uint64_t held = open.reserved + old_size + im->second.dm_added;
        lsu->used = (lsu->used > held ? lsu->used - held : 0) + size;
        im->second.size = size;
        // These bytes are now part of size; left in place, they would be subtracted a second time
        // by the next close or delete.
        im->second.dm_added = 0;
        // The mark is only ever set here: a close without it leaves the image open to further
        // writing, and one with it makes create_or_open refuse every mode but reading.
        if (req->complete)
            im->second.complete = true;
    }
    if (!zulsim_store_save(c->context->store)) {
        // Complete only once that is saved: a failed save leaves the image as it was.
        im->second = before;
        lsu->used = used_before;
        c->last_error = "cannot write the state file";
        rep->status = zulsim_status(STS_ERR_SYSCALL);
        return;
    }
    rep->status = 0;
}

void zulsim_serve_delete_image(zulsim_ost_conn_t *c, ost_image_request_t *req, ost_status_t *rep) {
    if (!zulsim_image_names_ok(text(req->lsu_name), text(req->def.basename),
                               text(req->def.img_date))) {
        c->last_error = "image or LSU name is not a single path component";
        rep->status = zulsim_status(STS_ERR_INVALID_ARG);
        return;
    }
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    zulsim_lsu_t *lsu = lsu_of(c, req->lsu_name, &rep->status);
    if (!lsu)
        return;
    zulsim_image_t *im = image_of(c, lsu, req->def, &rep->status);
    if (!im)
        return;
    // A copy, because the entry that im points to is destroyed by the erase below while the key is
    // still in use.
    const std::string key = zulsim_image_key(im->basename, im->date);
    // An image being written on any connection is busy: deleting it would let that writer's
    // close answer success for an image that is gone.
    if (open_by_other(c, lsu->name, key) ||
        zulsim_store_has_writer(c->context->store, c->server, lsu->name, key)) {
        c->last_error = "image " + im->basename + " is open";
        rep->status = zulsim_status(STS_ERR_BUSY);
        return;
    }
    // The path and the bytes to give back are worked out while im still points to a live entry;
    // after the erase it must not be touched.
    const std::string path = zulsim_image_path(c->context->store, c->server, lsu->name, *im);
    const uint64_t held = im->size + im->dm_added;
    // dm_added counts as well as size, since both were charged to the LSU; the comparison stops
    // the count from wrapping below 0.
    lsu->used = lsu->used > held ? lsu->used - held : 0;
    lsu->images.erase(key);
    ::unlink(path.c_str());
    if (!zulsim_store_save(c->context->store)) {
        rep->status = zulsim_status(STS_ERR_SYSCALL);
        return; // the image may come back: its map and references stay
    }
    zulsim_vfst_forget(c, path);
    rep->status = 0;
}

void zulsim_serve_image_prop(zulsim_ost_conn_t *c, ost_handle_t *req, ost_image_info_reply_t *rep) {
    with_open_image(c, req->handle, false, &rep->status,
                    [&](zulsim_ost_image_t &open, zulsim_lsu_t &lsu) {
                        // The image is looked up afresh because it may have been deleted since the
                        // handle was given out; the handle alone does not prove it still exists.
                        auto im = lsu.images.find(open.key);
                        if (im == lsu.images.end())
                            rep->status = zulsim_status(STS_ERR_NOT_FOUND);
                        else
                            fill_info(c, im->second, &rep->info);
                    });
}

// Needs no open handle: LSU, basename and date find the image, and the two lookups set the status
// for success as well as for failure.
void zulsim_serve_image_prop_byname(zulsim_ost_conn_t *c, ost_image_prop_byname_request_t *req,
                                    ost_image_info_reply_t *rep) {
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    zulsim_lsu_t *lsu = lsu_of(c, req->lsu_name, &rep->status);
    if (!lsu)
        return;
    if (zulsim_image_t *im = image_of(c, lsu, req->def, &rep->status))
        fill_info(c, *im, &rep->info);
}

void zulsim_serve_open_image_list(zulsim_ost_conn_t *c, ost_name_value_t *req,
                                  ost_handle_reply_t *rep) {
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    zulsim_lsu_t *lsu = lsu_of(c, req->name, &rep->status);
    if (!lsu)
        return;
    zulsim_ost_list_t list;
    list.lsu = lsu->name;
    // Only the keys are copied, so the list can outlive the lock. Images created later do not
    // appear in it, and deleted ones are passed over when it is read.
    for (const auto &[key, im] : lsu->images)
        list.names.push_back(key);
    rep->handle = c->next_handle++;
    c->lists[rep->handle] = list;
}

void zulsim_serve_list_image(zulsim_ost_conn_t *c, ost_handle_t *req, ost_list_image_reply_t *rep) {
    auto it = c->lists.find(req->handle);
    // Replication lists share c->lists but carry no LSU name, so the second test refuses their
    // handles here.
    if (it == c->lists.end() || it->second.lsu.empty()) {
        c->last_error = "no such image list";
        rep->status = zulsim_status(STS_ERR_INVALID_ARG);
        return;
    }
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    auto &list = it->second;
    zulsim_lsu_t *lsu = lsu_of(c, list.lsu.c_str(), &rep->status);
    if (!lsu)
        return;
    // Each call returns one image, and next moves on before the lookup so that a missing image is
    // not tried again. If the list holds three keys and the second image has been deleted, the
    // calls give the first, the third and then STS_ERR_NO_MORE.
    while (list.next < list.names.size()) {
        auto im = lsu->images.find(list.names[list.next++]);
        if (im != lsu->images.end()) {
            fill_def(im->second, &rep->def);
            rep->status = 0;
            return;
        }
    }
    rep->status = zulsim_status(STS_ERR_NO_MORE);
}

void zulsim_serve_reserve(zulsim_ost_conn_t *c, ost_handle_pair_t *req, ost_status_t *rep) {
    with_open_image(c, req->handle, true, &rep->status,
                    [&](zulsim_ost_image_t &open, zulsim_lsu_t &lsu) {
                        // The first test keeps capacity - value from wrapping, and the second
                        // avoids a sum that could overflow. With a capacity of 1000 and 900 used,
                        // 100 more is accepted and fills the LSU exactly; 200 is refused because
                        // 900 > 800.
                        if (req->value > lsu.capacity || lsu.used > lsu.capacity - req->value) {
                            c->last_error = "LSU " + lsu.name + " is full";
                            rep->status = zulsim_status(STS_ERR_NO_SPACE);
                            return;
                        }
                        lsu.used += req->value;
                        // The handle remembers its own share, so that the close can settle it and
                        // unwritten bytes can be returned against it.
                        open.reserved += req->value;
                    });
}

void zulsim_serve_write_image(zulsim_ost_conn_t *c, ost_handle_pair_t *req, ost_status_t *rep) {
    // The bytes reserved and not written go back to the LSU.
    with_open_image(c, req->handle, true, &rep->status,
                    [&](zulsim_ost_image_t &open, zulsim_lsu_t &lsu) {
                        // No more goes back than this handle still has reserved: with 500
                        // reserved, a value of 200 leaves 300, while 900 returns only 500. Without
                        // the cap, the surplus would be taken from space counted for other images.
                        uint64_t back = std::min(req->value, open.reserved);
                        open.reserved -= back;
                        lsu.used = lsu.used > back ? lsu.used - back : 0;
                    });
    if (rep->status != 0)
        return;
    zulsim_log("ost conn=%llu unwritten %llu bytes of handle %llu", (unsigned long long)c->id,
               (unsigned long long)req->value, (unsigned long long)req->handle);
}

void zulsim_serve_repl_open(zulsim_ost_conn_t *c, ost_repl_prop_open_request_t *req,
                            ost_handle_reply_t *rep) {
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    // The LSU only has to exist; the entries come from the configuration and are the same for
    // every LSU.
    if (!lsu_of(c, req->lsu_name, &rep->status))
        return;
    zulsim_ost_list_t list;
    // Each entry is flattened to type, server and LSU joined by newlines, the form
    // zulsim_serve_repl_list splits again. list.lsu stays empty, which marks the list as not being
    // one of images.
    for (const auto &r : c->context->config->replicas)
        list.names.push_back(std::to_string(r.type) + "\n" + r.server + "\n" + r.lsu);
    rep->handle = c->next_handle++;
    c->lists[rep->handle] = list;
}

void zulsim_serve_repl_list(zulsim_ost_conn_t *c, ost_handle_t *req,
                            ost_repl_prop_list_reply_t *rep) {
    auto it = c->lists.find(req->handle);
    if (it == c->lists.end()) {
        c->last_error = "no such replication list";
        rep->status = zulsim_status(STS_ERR_INVALID_ARG);
        return;
    }
    // No store lock is taken, because everything read from here on belongs to this connection's
    // own list.
    auto &list = it->second;
    if (list.next >= list.names.size()) {
        rep->status = zulsim_status(STS_ERR_NO_MORE);
        return;
    }
    const std::string &entry = list.names[list.next++];
    // For the entry 2, srv and lsuA joined by newlines, a is 1 and b is 5: the type is the text
    // before a, the server is the 5 - 1 - 1 = 3 characters from position 2, and the LSU is the
    // rest from position 6.
    size_t a = entry.find('\n'), b = entry.find('\n', a + 1);
    rep->prop.type = std::atoi(entry.substr(0, a).c_str());
    zulsim_set_text(&rep->prop.server_name, entry.substr(a + 1, b - a - 1));
    zulsim_set_text(&rep->prop.lsu_name, entry.substr(b + 1));
    rep->status = 0;
}
