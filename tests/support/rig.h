// The test rig that tests, benchmarks and fuzzers share, without GoogleTest: private temporary
// folders, loopback addresses no other process of the rig holds, the paths of the built
// programs. Beside it: process.h (running programs, the zulsim launcher), tls_certs.h (the test
// PKI), openssl_tool.h, ost_wire.h (the independent scripted OST peer), peer_stream.h (a
// scripted peer's bytes on a socket) and tcp_reference.h (the plain-TCP reference).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace korvane_test {

// The built programs (set by the build).
inline constexpr const char *zulsim_path = KORVANE_ZULSIM_PATH;
inline constexpr const char *host_path = KORVANE_HOST_PATH;
inline constexpr const char *plugin_path = KORVANE_PLUGIN_PATH;
inline constexpr const char *source_dir = KORVANE_SOURCE_DIR;

// A folder made with mkdtemp, removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const char *tag = "korvane");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A loopback address 127.x.y.z (never 127.0.0.1) that no other process of the rig holds: each
// address is claimed by an flock on a file in a shared folder, held until this process ends, so
// fixed ports never collide between tests run in parallel. Where ports are named, each of them is
// free on the address now as well (an address whose ports something else holds is passed over).
std::string loopback_address(std::initializer_list<uint16_t> ports = {});

// Remove a file tree (as rm -rf); missing paths are not an error.
void remove_tree(const std::string &path);

} // namespace korvane_test
