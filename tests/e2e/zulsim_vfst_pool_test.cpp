// zulsim's Parvel images on a real pool: a BLOB stored through the engine server, recorded in
// an image's extent map by hold and set-extent, included into a second image, read back through
// the data mover in and out of order, and its references counted in the pool until both images
// are gone; and the data mover reading an image ahead along its extents.
#include "tests/e2e/engine_rig.h"

#include "engine/streams/vd_handle_query.h"
#include "engine/streams/vd_handle_stream.h"
#include "tests/appliance/dm_support.h"
#include "tests/support/ost_wire.h"

#include <filesystem>
#include <fstream>

using engine_rig::client;
using engine_rig::configuration;
using engine_rig::create_small;
using engine_rig::engine_zulsim;
using engine_rig::hex;
using engine_rig::references;
using engine_rig::take;
using namespace korvane_test;

namespace {

constexpr uint32_t OPEN_SERVER = 0x20000002, CREATE_V3 = 0x20000020, CLOSE_IMAGE = 0x20000010,
                   DELETE_IMAGE = 0x2000000E, INCLUDE = 0x20000023, SET_EXTENT = 0x2000001C,
                   GET_EXTENT = 0x2000001D, HOLD_TAG = 0x2000001E;

// One OST connection, message by message.
class Ost {
public:
    explicit Ost(const std::string &address) { EXPECT_TRUE(s_.connect(address, 10001)); }
    XdrIn call(uint32_t id, const XdrOut &body) {
        OstHeader h;
        h.request = ++counter_;
        h.id = id;
        EXPECT_TRUE(s_.send_record(ost_message(h, body.bytes())));
        std::vector<uint8_t> rec, reply;
        OstHeader r;
        EXPECT_TRUE(s_.recv_record(&rec) && ost_parse(rec, &r, &reply)) << std::hex << id;
        EXPECT_EQ(r.status, 0);
        return XdrIn(reply);
    }
    static XdrOut def(const std::string &base) {
        return XdrOut().str(base).str("1").str("").str("").i32(0).i32(0).str("");
    }
    // A new image's handle and reply flags.
    std::pair<uint64_t, uint32_t> create(const std::string &base) {
        XdrIn r = call(CREATE_V3, XdrOut().str("lsu1").raw(def(base).bytes()).i32(0).u32(0x103));
        EXPECT_EQ(r.i32(), 0);
        uint64_t h = r.u64();
        r.i32();
        return {h, r.u32()};
    }

private:
    RecordSocket s_;
    uint64_t counter_ = 0;
};

// The data mover's view of img_1 on the virtual server: a session with the image open on it.
class DmImage {
public:
    explicit DmImage(const std::string &address) {
        int rc = 1;
        dm_ = dm_session(address.c_str(), 3095, nullptr, nullptr, 0, 1, 0, nullptr, 0, 0, &rc);
        EXPECT_NE(dm_, nullptr) << rc;
        if (dm_ == nullptr)
            return;
        int32_t err = 0;
        const std::string name = "store1_" + address + "/lsu1/img_1.img";
        file_ = dm_open(dm_, name.c_str(), DM_O_OPEN_IMAGE, &err);
        EXPECT_NE(file_, nullptr) << err;
    }
    DmImage(const DmImage &) = delete;
    DmImage &operator=(const DmImage &) = delete;
    ~DmImage() { close(); }
    dm_file_handle_t *file() const { return file_; }
    void close() {
        if (file_ != nullptr)
            dm_close(file_);
        if (dm_ != nullptr)
            dm_shutdown(dm_);
        file_ = nullptr;
        dm_ = nullptr;
    }

private:
    dm_client *dm_ = nullptr;
    dm_file_handle_t *file_ = nullptr;
};

// zulsim serving the virtual server "ost" from a real pool, with an engine client open on it.
class ZulsimVfstPool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(c.connect(), "none") << z.z->output();
        ASSERT_EQ(take(vd_handle_open(c.handle, VD_RECOVER_BACKGROUND, 0, nullptr)), "none");
    }
    static std::string pool_root(const TempDir &pools) {
        const std::string root = pools.path() + "/pool/";
        std::filesystem::create_directories(root);
        return root;
    }
    // Two BLOBs of random bytes stored through the engine client: one longer than a window of
    // the reads ahead (8 MiB), and a short one.
    void store_big_and_small(uint32_t seed) {
        big = dm_test::random_bytes(9 * MIB + 100000, seed);
        small = dm_test::random_bytes(300000, seed + 1);
        const std::string stored =
            engine_rig::store_blob(c, big.data(), uint32_t(big.size()), &big_tag);
        if (stored == "unserved")
            GTEST_SKIP() << "the pool's store stream is not served yet";
        ASSERT_EQ(stored, "none") << z.z->output();
        ASSERT_EQ(engine_rig::store_blob(c, small.data(), uint32_t(small.size()), &small_tag),
                  "none");
    }
    struct extent {
        uint64_t offset;
        const std::vector<uint8_t> *tag;
        const std::vector<uint8_t> *data;
        uint64_t tag_offset, length;
    };
    // The Parvel image img_1 of these extents (tags held, extents set, the image closed);
    // *expect gets its bytes, gaps as zeros.
    void make_image(const std::vector<extent> &extents, std::vector<uint8_t> *expect) {
        Ost o(z.address);
        XdrIn r = o.call(OPEN_SERVER, XdrOut().str("store1").i32(1));
        r.i32();
        ASSERT_EQ(r.i32(), 0);
        auto [img, flags] = o.create("img");
        ASSERT_TRUE(flags & 0x1);
        for (const std::vector<uint8_t> *tag : {&big_tag, &small_tag})
            ASSERT_EQ(o.call(HOLD_TAG, XdrOut().u64(img).str(hex(*tag))).i32(), 0);
        expect->clear();
        for (const extent &x : extents) {
            XdrOut set =
                XdrOut().u64(img).u64(x.offset).str(hex(*x.tag)).u64(x.tag_offset).u64(x.length);
            for (int i = 0; i < 5; i++)
                set.u64(0);
            ASSERT_EQ(o.call(SET_EXTENT, set).i32(), 0) << z.z->output();
            if (expect->size() < x.offset + x.length)
                expect->resize(x.offset + x.length, 0);
            std::copy_n(x.data->begin() + long(x.tag_offset), x.length,
                        expect->begin() + long(x.offset));
        }
        ASSERT_EQ(o.call(CLOSE_IMAGE, XdrOut().u64(img).i32(1)).i32(), 0);
    }
    static constexpr uint64_t MIB = 1 << 20;
    TempDir pools;
    engine_zulsim z{configuration({"ID ost;Desc parvel;VDRootDir " + pool_root(pools)}),
                    create_small()};
    client c{z, "ost"};
    std::vector<uint8_t> big, small, big_tag, small_tag;
};

} // namespace

TEST_F(ZulsimVfstPool, AParvelImagesExtentsOwnTheirBlobsReferencesInTheRealPool) {
    const std::vector<uint8_t> data = dm_test::random_bytes(300000, 7);
    std::vector<uint8_t> tag;
    const std::string stored = engine_rig::store_blob(c, data.data(), uint32_t(data.size()), &tag);
    if (stored == "unserved")
        GTEST_SKIP() << "the pool's store stream is not served yet";
    ASSERT_EQ(stored, "none") << z.z->output();
    ASSERT_EQ(references(c, tag), 1u) << "the store's";

    Ost o(z.address);
    XdrIn r = o.call(OPEN_SERVER, XdrOut().str("store1").i32(1));
    r.i32();
    ASSERT_EQ(r.i32(), 0);
    auto [img, flags] = o.create("img");
    // Asked for HYBRID, ENCRYPTION and the fall-back: the pool is served, so HYBRID and the
    // default sha256-aes256 come back.
    EXPECT_EQ(flags & 0x2F, 0x1u | 0x2u | 0x8u) << z.z->output();
    ASSERT_EQ(o.call(HOLD_TAG, XdrOut().u64(img).str(hex(tag))).i32(), 0);
    XdrOut set = XdrOut().u64(img).u64(0).str(hex(tag)).u64(0).u64(data.size());
    for (int i = 0; i < 5; i++)
        set.u64(0);
    ASSERT_EQ(o.call(SET_EXTENT, set).i32(), 0) << z.z->output();
    EXPECT_EQ(references(c, tag), 1u) << "the hold took the store's over";
    // A second extent of the same BLOB, after a gap, with a reference of its own.
    XdrOut second = XdrOut().u64(img).u64(400000).str(hex(tag)).u64(1000).u64(50000);
    for (int i = 0; i < 5; i++)
        second.u64(0);
    ASSERT_EQ(o.call(SET_EXTENT, second).i32(), 0) << z.z->output();
    EXPECT_EQ(references(c, tag), 2u);

    auto [copy, copy_flags] = o.create("copy");
    ASSERT_TRUE(copy_flags & 0x1);
    XdrIn inc = o.call(INCLUDE, XdrOut().u64(img).u64(1000).u64(copy).u64(0).u64(5000));
    ASSERT_EQ(inc.i32(), 0) << z.z->output();
    EXPECT_EQ(references(c, tag), 3u);
    XdrIn got = o.call(GET_EXTENT, XdrOut().u64(copy).u64(10));
    EXPECT_EQ(got.i32(), 0);
    EXPECT_EQ(got.str(), hex(tag));
    EXPECT_EQ(got.u64(), 1010u);
    ASSERT_EQ(o.call(CLOSE_IMAGE, XdrOut().u64(img).i32(1)).i32(), 0);
    ASSERT_EQ(o.call(CLOSE_IMAGE, XdrOut().u64(copy).i32(1)).i32(), 0);

    // The data mover reads the image from the pool: in order (the gap reads as 0), then by
    // jumps back and forth within the BLOB and across the extents.
    DmImage image(z.address);
    dm_file_handle_t *df = image.file();
    ASSERT_NE(df, nullptr);
    std::vector<uint8_t> expect(data);
    expect.resize(400000, 0);
    expect.insert(expect.end(), data.begin() + 1000, data.begin() + 51000);
    std::vector<uint8_t> back(expect.size());
    EXPECT_EQ(dm_read(df, back.data(), 0, int32_t(back.size()), nullptr), int32_t(back.size()));
    EXPECT_TRUE(back == expect) << z.z->output();
    for (const uint64_t at : {100000u, 410000u, 50u, 299000u, 449000u}) {
        SCOPED_TRACE(at);
        std::vector<uint8_t> piece(1000);
        ASSERT_EQ(dm_read(df, piece.data(), int64_t(at), 1000, nullptr), 1000);
        EXPECT_TRUE(std::equal(piece.begin(), piece.end(), expect.begin() + long(at)));
    }
    image.close();

    ASSERT_EQ(o.call(DELETE_IMAGE, XdrOut().str("lsu1").raw(Ost::def("copy").bytes()).i32(0)).i32(),
              0);
    EXPECT_EQ(references(c, tag), 2u);
    ASSERT_EQ(o.call(DELETE_IMAGE, XdrOut().str("lsu1").raw(Ost::def("img").bytes()).i32(0)).i32(),
              0);
    EXPECT_EQ(references(c, tag), 0u) << z.z->output();
}

// The data mover reads a Parvel image ahead along its extents, a window at a time: reads in
// order, across windows, BLOBs and gaps, and jumps back into a BLOB already passed all keep the
// image's bytes.
TEST_F(ZulsimVfstPool, ReadsAheadAlongAnImagesExtentsKeepItsBytes) {
    ASSERT_NO_FATAL_FAILURE(store_big_and_small(11));
    if (IsSkipped())
        return;
    // The image: the big BLOB whole, the short one, a gap, then the big one's middle again.
    const uint64_t second = big.size(), third = second + small.size() + 4096;
    std::vector<uint8_t> expect;
    ASSERT_NO_FATAL_FAILURE(make_image({{0, &big_tag, &big, 0, big.size()},
                                        {second, &small_tag, &small, 0, small.size()},
                                        {third, &big_tag, &big, 5 * MIB, 4 * MIB}},
                                       &expect));

    DmImage image(z.address);
    dm_file_handle_t *df = image.file();
    ASSERT_NE(df, nullptr);
    // Each case's reads follow one another on the one open image.
    struct read {
        uint64_t at, length;
    };
    const struct {
        const char *what;
        std::vector<read> reads;
    } cases[] = {
        {"the whole image in order", {{0, expect.size()}}},
        {"from an odd offset over a window's end and on into the next BLOB",
         {{1000, 8 * MIB + 5000}, {1000 + 8 * MIB + 5000, second - 8 * MIB - 6000 + 2000}}},
        {"back into the first BLOB after its second extent", {{third + 100, 2000}, {50, 70000}}},
        {"the second extent's end, then the gap and the third", {{second + 299000, 10000}}},
        {"a jump ahead and one back in the same BLOB", {{6 * MIB, 1000}, {2 * MIB, 300000}}},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        for (const read &x : t.reads) {
            std::vector<uint8_t> back(x.length);
            for (uint64_t done = 0; done < x.length;) {
                const int32_t n = int32_t(std::min<uint64_t>(x.length - done, MIB));
                ASSERT_EQ(dm_read(df, back.data() + done, int64_t(x.at + done), n, nullptr), n)
                    << x.at + done << "\n"
                    << z.z->output();
                done += uint64_t(n);
            }
            EXPECT_TRUE(std::equal(back.begin(), back.end(), expect.begin() + long(x.at))) << x.at;
        }
    }
    image.close();
    Ost o(z.address);
    XdrIn opened = o.call(OPEN_SERVER, XdrOut().str("store1").i32(1));
    opened.i32();
    ASSERT_EQ(opened.i32(), 0);
    ASSERT_EQ(o.call(DELETE_IMAGE, XdrOut().str("lsu1").raw(Ost::def("img").bytes()).i32(0)).i32(),
              0);
    EXPECT_EQ(references(c, big_tag), 0u) << z.z->output();
    EXPECT_EQ(references(c, small_tag), 0u);
}

// A byte of the pool's blocklet data damaged on the disk while zulsim was down, inside a window
// of the reads ahead: only the data-mover reads of the damaged bytes fail, never handing out
// other bytes; the sound bytes before it in the same window, the other BLOB after it and the
// image's start again all read; the damaged piece fails again; zulsim then stops cleanly.
TEST_F(ZulsimVfstPool, ADamagedWindowFailsOnlyTheReadsOfItsDamage) {
    ASSERT_NO_FATAL_FAILURE(store_big_and_small(21));
    if (IsSkipped())
        return;
    std::vector<uint8_t> expect;
    ASSERT_NO_FATAL_FAILURE(make_image({{0, &big_tag, &big, 0, big.size()},
                                        {big.size(), &small_tag, &small, 0, small.size()}},
                                       &expect));

    // Damage the big BLOB's data in its middle: the body files, in the order the clusters were
    // made, hold the big BLOB first, then the short one.
    EXPECT_EQ(take(vd_handle_end(c.handle)), "none");
    ASSERT_EQ(z.z->stop(), 0) << z.z->output();
    std::vector<std::string> bodies;
    for (const auto &f :
         std::filesystem::recursive_directory_iterator(pools.path() + "/pool/clusters/cluster_bodies"))
        if (f.is_regular_file() && f.file_size() > 0)
            bodies.push_back(f.path());
    std::sort(bodies.begin(), bodies.end());
    ASSERT_GE(bodies.size(), 4u);
    const std::string body = bodies[bodies.size() / 2];
    const uintmax_t size = std::filesystem::file_size(body);
    {
        std::fstream f(body, std::ios::binary | std::ios::in | std::ios::out);
        char byte = 0;
        f.seekg(std::streamoff(size / 2));
        f.get(byte);
        f.seekp(std::streamoff(size / 2));
        f.put(char(byte ^ 0x20));
    }
    z.z->restart();

    DmImage image(z.address);
    dm_file_handle_t *df = image.file();
    ASSERT_NE(df, nullptr);
    auto read_matches = [&](uint64_t at, uint64_t length) {
        std::vector<uint8_t> back(length);
        const int32_t n = dm_read(df, back.data(), int64_t(at), int32_t(length), nullptr);
        if (n != int32_t(length))
            return false;
        EXPECT_TRUE(std::equal(back.begin(), back.end(), expect.begin() + long(at)))
            << "a read at " << at << " handed out other bytes";
        return true;
    };
    // In order, a MiB at a time, until the damage is reached.
    uint64_t failed = expect.size();
    for (uint64_t at = 0; at < big.size(); at += MIB)
        if (!read_matches(at, std::min<uint64_t>(MIB, big.size() - at))) {
            failed = at;
            break;
        }
    ASSERT_LT(failed, big.size()) << "no read met the damage\n" << z.z->output();
    EXPECT_GE(failed, MIB) << "sound bytes before the damage failed with its window";
    EXPECT_TRUE(read_matches(big.size(), small.size())) << z.z->output();
    EXPECT_FALSE(read_matches(failed, std::min<uint64_t>(MIB, big.size() - failed)))
        << "the damaged piece read the second time";
    EXPECT_TRUE(read_matches(0, 4096)) << z.z->output();
    image.close();
    EXPECT_EQ(z.z->stop(), 0) << z.z->output();
}
