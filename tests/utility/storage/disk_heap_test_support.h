// Helpers of the disk heap tests: a heap in a private folder, an independent reader of the file
// format (fields by offset, an OpenSSL MD5), and a log whose lines the test can read.
#pragma once

#include "utility/core/zr_block.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_o_stream.h"
#include "utility/core/zr_rope.h"
#include "utility/storage/zr_disk_heap1.h"

#include "tests/support/fault_fs/fault_fs.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace dh_test {

namespace ffs = korvane_test::fault_fs;

inline constexpr uint64_t HEADER = 124;

// Reads big-endian, so the bytes 0, 0, 1, 2 give 258. The checked at() throws on an offset past
// the end, so a truncated file ends the test with an exception instead of reading stray memory.
inline uint32_t get32(const std::string &b, uint64_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<uint8_t>(b.at(at + i));
    return v;
}

// The high word comes first, as in be64.
inline uint64_t get64(const std::string &b, uint64_t at) {
    return (uint64_t(get32(b, at)) << 32) | get32(b, at + 4);
}

inline std::string be32(uint32_t v) {
    std::string s(4, '\0');
    // Writes the lowest byte last and shifts v down after each one, the exact reverse of get32.
    for (int i = 3; i >= 0; --i, v >>= 8)
        s[i] = static_cast<char>(v & 0xFF);
    return s;
}

inline std::string be64(uint64_t v) {
    return be32(uint32_t(v >> 32)) + be32(uint32_t(v));
}

// Overwrites four bytes in place. The length of b stays the same as long as at + 4 lies within it;
// closer to the end the string would grow.
inline void put32(std::string &b, uint64_t at, uint32_t v) {
    b.replace(at, 4, be32(v));
}

inline void put64(std::string &b, uint64_t at, uint64_t v) {
    b.replace(at, 8, be64(v));
}

// The digest is 16 raw bytes, not hex text, so it compares directly with bytes cut from a file.
inline std::string md5(const std::string &data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char *>(out), n);
}

// A span as the file holds it.
struct span_view {
    // The fields from list onwards are filled only for spans of kind 1 and otherwise keep these
    // defaults.
    uint64_t address = 0, next = 0;
    uint32_t kind = 0, data_bytes = 0, blocks = 0;
    bool list = false, primary = false;
    uint32_t list_block_size = 0, spans = 0, length = 0;
    uint64_t linked = 0;
};

// Decodes by fixed offsets and checks nothing, so a test can also look at a damaged span. Only an
// address too near the end of the file fails, through the throwing at() in get32.
inline span_view span_at(const std::string &file, uint64_t address) {
    span_view s;
    s.address = address;
    s.next = get64(file, address + 4);
    s.kind = get32(file, address + 12);
    s.data_bytes = get32(file, address + 16);
    s.blocks = get32(file, address + 20);
    // The fields from offset 28 on are read for this kind only; in other spans those bytes are not
    // interpreted.
    if (s.kind == 1) {
        s.list = true;
        s.primary = get32(file, address + 28) == 0x09AB81FE;
        s.list_block_size = get32(file, address + 32);
        s.spans = get32(file, address + 36);
        s.length = get32(file, address + 40);
        s.linked = get64(file, address + 44);
    }
    return s;
}

// The spans of a data list, first to last.
inline std::vector<span_view> chain(const std::string &file, uint64_t address) {
    std::vector<span_view> out;
    // Address 0 ends the chain, and a start of 0 gives an empty result. The cap of 10000 spans
    // stops a chain that loops back on itself, which would otherwise never end.
    for (uint64_t at = address; at != 0 && out.size() < 10000; at = out.back().next)
        out.push_back(span_at(file, at));
    return out;
}

// A log whose lines go to a rope.
class captured_log {
public:
    // The order matters: the rope is initialised before the stream is attached to it, and the
    // stream exists before the log that writes to it. The destructor goes the other way, so
    // nothing is torn down while something still writes into it.
    captured_log() {
        zr_rope_initialise(&text_, nullptr);
        stream_ = zr_o_stream_create();
        zr_o_stream_attach_rope(stream_, &text_);
        log_ = zr_log_create(nullptr, "disk heap test", stream_);
        // Set to a debug level so that tests can look for detailed lines as well as warnings.
        zr_log_set_level(log_, ZR_LOG_SINK_STREAM, ZR_LOG_DEBUG_3);
    }
    ~captured_log() {
        zr_log_destroy(log_);
        zr_o_stream_destroy(stream_);
        zr_rope_finalise(&text_);
    }
    // Copying is barred because the stream was given the address of this object's rope, and a copy
    // would destroy the same log and stream a second time.
    captured_log(const captured_log &) = delete;
    captured_log &operator=(const captured_log &) = delete;
    zr_log_t *log() { return log_; }
    std::string text() {
        // Flushed first, so that lines still held back by the log are in the rope when it is read.
        zr_log_flush(log_, false);
        return zr_rope_text(&text_);
    }
    // Matches any part of the whole text, so a fragment such as "Applying journal." is enough.
    bool has(const std::string &line) { return text().find(line) != std::string::npos; }

private:
    zr_rope_t text_;
    zr_o_stream_t *stream_ = nullptr;
    zr_log_t *log_ = nullptr;
};

inline zr_disk_heap1_config_t config(uint32_t growth, uint32_t free_list_blocks = 0) {
    // Zeroed first, so each setting not named here is passed as 0.
    zr_disk_heap1_config_t c{};
    c.growth_blocks = growth;
    c.free_list_preferred_blocks = free_list_blocks;
    return c;
}

// Whether the stack names the line (the code is tested apart).
inline bool has_line(const zr_errstack_t *error, const std::string &line) {
    // Compares whole lines, unlike captured_log::has, and looks at each level of the stack. A null
    // error has no lines and gives false.
    for (uint32_t i = 0; error != nullptr && i < zr_errstack_get_depth(error); ++i)
        if (line == zr_errstack_get_line(error, i))
            return true;
    return false;
}

// A heap file in a folder of its own.
class heap_files {
public:
    // dir_ is declared before path_ and so is built first, which path_ relies on.
    explicit heap_files(const char *tag = "disk_heap") : dir_(tag), path_(dir_.file("heap.dat")) {}
    const std::string &path() const { return path_; }
    const std::string &dir() const { return dir_.path(); }
    std::string file(const std::string &name) const { return dir_.file(name); }
    std::string bytes() const { return ffs::read_file(path_); }

    void create(uint32_t block_size, uint32_t growth, uint32_t free_list_blocks = 0) {
        zr_disk_heap1_config_t c = config(growth, free_list_blocks);
        uint64_t size = 0;
        ASSERT_ZR_OK(zr_disk_heap1_create(path_.c_str(), nullptr, block_size, &c, nullptr, &size));
    }
    // A failed open is recorded as a test failure but does not stop the test, so the caller should
    // check the heap before using it. Closing it is up to the caller.
    zr_disk_heap1_t *open(zr_log_t *log = nullptr, const zr_disk_heap1_config_t *c = nullptr) {
        zr_disk_heap1_t *heap = nullptr;
        EXPECT_ZR_OK(zr_disk_heap1_open(&heap, nullptr, c, nullptr, path_.c_str(), log));
        return heap;
    }

private:
    korvane_test::TempDir dir_;
    std::string path_;
};

// Reads a data list, "" with the error's code in *code when it fails.
inline std::string read_list(zr_disk_heap1_t *heap, uint64_t address, uint32_t *code = nullptr,
                             uint64_t *linked = nullptr) {
    uint8_t *data = nullptr;
    uint32_t length = 0;
    uint64_t link = 0;
    zr_errstack_t *error = zr_disk_heap1_read(heap, nullptr, address, &data, &length, &link);
    // A failed read and an empty list both return "", so a test that must tell them apart passes
    // code, which is 0 on success.
    if (code != nullptr)
        *code = error != nullptr ? zr_errstack_get_code(error) : 0;
    if (linked != nullptr)
        *linked = link;
    if (error != nullptr) {
        EXPECT_EQ(data, nullptr) << "a failed read hands out no data";
        zr_errstack_destroy(error);
        return "";
    }
    // The bytes are copied out before the buffer goes back to the library's allocator; the caller
    // never sees the buffer.
    std::string out(reinterpret_cast<char *>(data), length);
    zr_mem_free(data);
    return out;
}

inline uint64_t store(zr_disk_heap1_t *heap, const std::string &data, uint64_t linked = 0) {
    uint64_t address = 0;
    EXPECT_ZR_OK(zr_disk_heap1_store(heap, nullptr, data.data(), static_cast<uint32_t>(data.size()),
                                     linked, &address));
    return address;
}

// While alive, no allocation of the library may pass the given total.
class memory_limit {
public:
    // Saves the old budget before setting the new one, and the destructor restores it. Nested
    // limits therefore unwind correctly when they end in reverse order, as locals do.
    explicit memory_limit(uint64_t bytes) : before_(zr_mem_get_budget()) {
        zr_mem_set_budget(bytes);
    }
    ~memory_limit() { zr_mem_set_budget(before_); }

private:
    uint64_t before_;
};

// Stores a chain of data lists with one array store; answers their addresses.
inline std::vector<uint64_t> store_chain(zr_disk_heap1_t *heap, std::vector<std::string> parts) {
    zr_array_t *blocks = zr_array_create(sizeof(zr_block_t));
    zr_array_t *addresses = zr_array_create(sizeof(uint64_t));
    for (std::string &p : parts) {
        // The block points into parts, which the function holds by value, so the bytes stay in
        // place until the store has returned.
        zr_block_t blk{reinterpret_cast<uint8_t *>(p.data()), static_cast<uint32_t>(p.size())};
        // A zero placeholder per part gives addresses the same length as blocks; the store then
        // fills in the real addresses.
        uint64_t zero = 0;
        zr_array_append(blocks, &blk);
        zr_array_append(addresses, &zero);
    }
    EXPECT_ZR_OK(zr_disk_heap1_store_array(heap, nullptr, blocks, addresses));
    // Copied out before the arrays are destroyed, in the order of the parts, so out[0] is the
    // address of the first.
    std::vector<uint64_t> out;
    for (size_t i = 0; i < parts.size(); ++i)
        out.push_back(*static_cast<uint64_t *>(zr_array_get(addresses, i)));
    zr_array_destroy(blocks);
    zr_array_destroy(addresses);
    return out;
}

} // namespace dh_test
