// Images put into a zulsim state before zulsim starts, for tests of copies that need a source
// without writing it through the plugin first (and sparse sources of any size).
#pragma once

#include "appliance/zulsim.h"
#include "appliance/zulsim_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace korvane_test {

struct SeedPiece {
    uint64_t offset;
    std::string bytes;
};

// Adds a complete image of size bytes (holes where no piece lies) to the state under root for
// an appliance on address, with store1/lsu1 and whatever servers and LSUs are named.
inline void seed_image(const std::string &root, const std::string &address,
                       const std::string &server, const std::string &lsu,
                       const std::string &basename, const std::string &date, uint64_t size,
                       const std::vector<SeedPiece> &pieces,
                       const std::vector<std::string> &more_servers = {}) {
    zulsim_config_t config;
    config.root = root;
    config.address = address;
    config.servers = more_servers;
    if (!config.servers.empty())
        config.servers.insert(config.servers.begin(), "store1");
    zulsim_store_t store;
    std::string error;
    ASSERT_TRUE(zulsim_store_open(&store, config, &error)) << error;
    zulsim_image_t im;
    im.basename = basename;
    im.date = date;
    im.complete = true;
    im.size = size;
    auto &l = store.servers[server].lsus[lsu];
    l.name = lsu;
    if (!l.capacity)
        l.capacity = ZULSIM_DEFAULT_CAPACITY;
    l.used += size;
    const std::string path = zulsim_image_path(&store, server, lsu, im);
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; at++)
        ::mkdir(path.substr(0, at).c_str(), 0700);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    for (const auto &p : pieces)
        ASSERT_EQ(pwrite(fd, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.offset)),
                  static_cast<ssize_t>(p.bytes.size()));
    ::close(fd);
    l.images[zulsim_image_key(basename, date)] = im;
    ASSERT_TRUE(zulsim_store_save(&store));
}

inline std::string seed_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(gen());
    return s;
}

// The data file of an image in a zulsim state (for comparing what the appliance holds).
inline std::string image_file(const std::string &root, const std::string &address,
                              const std::string &server, const std::string &lsu,
                              const std::string &basename, const std::string &date) {
    zulsim_store_t store;
    store.root = root;
    store.address = address;
    zulsim_image_t im;
    im.basename = basename;
    im.date = date;
    return zulsim_image_path(&store, server, lsu, im);
}

} // namespace korvane_test
