// The test appliance's state: storage servers, users and their secrets, LSUs with capacity and
// use, and images with their definitions, flags and data. Kept under the root directory so that
// a restarted zulsim finds it: one state file replaced atomically on every change, and one data
// file per image.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct zulsim_config_t;

struct zulsim_image_t {
    std::string basename;
    std::string date;
    // The rest of the host's definition as the plugin sent it.
    std::string short_text;
    std::string long_text;
    int32_t word = 0;
    int32_t flags = 0;
    std::string last_text;
    bool complete = false;
    uint64_t size = 0; // bytes in the data file
    // Bytes the data mover added to the data file since the image's last close, already counted
    // in its LSU's use (not saved: a close settles them into size).
    uint64_t dm_added = 0;
};

struct zulsim_lsu_t {
    std::string name;
    uint64_t capacity = 0;
    uint64_t used = 0;
    std::string label;
    std::map<std::string, zulsim_image_t> images; // by zulsim_image_key
};

struct zulsim_server_t {
    std::string name;
    std::map<std::string, zulsim_lsu_t> lsus;
};

struct zulsim_store_t {
    // Held by every reader and writer of the fields below.
    std::mutex lock;
    std::string root;
    std::string address;    // the appliance's address, part of its data-mover file names
    std::string share_root; // empty: no share; image data then lives under <root>/dm
    std::map<std::string, std::string> users; // name -> secret
    std::map<std::string, zulsim_server_t> servers;
    // Parvel images' held tags that their map files do not name yet, by map path (see
    // ost_serve_vfst.cpp): a crash forgets them, which leaks their references and loses nothing.
    std::map<std::string, std::vector<std::string>> vfst_holds;
    // Images open for writing on any connection, by zulsim_store_writer's id; a lock of its own,
    // so that a connection may give its writes up with the store's lock held or not.
    std::mutex writers_lock;
    std::map<std::string, int> writers;
};

// Counts a writer of the image (server, LSU, key) for as long as the returned token lives; an
// image that has one is busy for a delete.
std::shared_ptr<void> zulsim_store_writer(zulsim_store_t *store, const std::string &server,
                                          const std::string &lsu, const std::string &key);
bool zulsim_store_has_writer(zulsim_store_t *store, const std::string &server,
                             const std::string &lsu, const std::string &key);

constexpr uint64_t ZULSIM_DEFAULT_CAPACITY = uint64_t(1) << 40;

// Loads the state under config.root, or makes a new one (store1 with lsu1 unless the
// configuration names other servers and LSUs); then adds what the command line names (servers,
// LSUs on every server, users) and applies --capacity to every LSU. False with a message.
bool zulsim_store_open(zulsim_store_t *store, const zulsim_config_t &config, std::string *error);

// Writes the state file (call with the lock held after a change). False when it cannot.
bool zulsim_store_save(zulsim_store_t *store);

// The key of an image within its LSU.
std::string zulsim_image_key(const std::string &basename, const std::string &date);

// Where the data mover keeps its files: <root>/dm.
std::string zulsim_dm_root(const zulsim_store_t *store);

// The data file of an image, which the data mover and the share both reach: with a share,
// "<share root>/<address>/<server>/<LSU>/<basename>_<date>.img", the file the plugin's share
// resolver names; without one, "<server>_<address>/<LSU>/<basename>_<date>.img" under the data
// mover's root. Empty when a name is no single path component (empty, "." or "..", or holding
// '/' or '\'). The directory is made on demand by the caller.
std::string zulsim_image_path(const zulsim_store_t *store, const std::string &server,
                              const std::string &lsu, const zulsim_image_t &image);

// True when every name the plugin hands in for an image can stand as one path component: an
// LSU name that is not "." or "..", and an LSU name, basename and date without '/' or '\'.
bool zulsim_image_names_ok(const std::string &lsu, const std::string &basename,
                           const std::string &date);

// The share directory of a storage server, "<share root>/<address>/<server>", or empty.
std::string zulsim_share_dir(const zulsim_store_t *store, const std::string &server);

// A text as one safe file-name component or state-file field: every byte but letters, digits,
// '-', '_' and a '.' that is not first becomes %XX.
std::string zulsim_encode(const std::string &text);
bool zulsim_decode(const std::string &text, std::string *out);
