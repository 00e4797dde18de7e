// zulsim's Parvel images driven message by message with hand-written XDR: the reply flags that
// grant them, the extent map and the BLOB references its extents and holds own in a pool that
// counts them, copies and includes by extents, the map across a restart, and a map that is torn
// or foreign.
#include "appliance/ost_server.h"
#include "appliance/zulsim_extent.h"
#include "appliance/dm_zulsim.h"
#include "appliance/zulsim_store.h"
#include "tests/appliance/dm_support.h"
#include "tests/support/ost_wire.h"
#include "tests/support/rig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>

using namespace korvane_test;

namespace {

// Calls the appliance's message handler directly in this process and checks each reply together
// with the reference counts of a fake pool. A request is encoded by hand, served on a connection
// without a socket, and its reply caught by the send callback and decoded field by field. The pool
// reaches the appliance through a provider function and one global pointer, so only one appliance
// can be served at a time. A restart is played by destroying one appliance and building another on
// the same root and pool. The last test also starts the data mover and reads an image through its
// client.
constexpr uint32_t CREATE_V3 = 0x20000020, OPEN_V3 = 0x20000021, CLOSE_IMAGE = 0x20000010,
                   DELETE_IMAGE = 0x2000000E, PROP_BYNAME = 0x20000014, COPY_EXTENT = 0x2000000B,
                   INCLUDE = 0x20000023, SET_EXTENT = 0x2000001C, SET_EXTENT_V2 = 0x20000033,
                   SET_EXTENT_V3 = 0x20000035, GET_EXTENT = 0x2000001D, HOLD_TAG = 0x2000001E,
                   DROP_TAG = 0x2000001F;
constexpr uint32_t HYBRID = 0x1, ENCRYPTION = 0x2, AES_128 = 0x4, AES_256 = 0x8, TLS = 0x20,
                   CHARGEBACK = 0x40, DM_FALLBACK = 0x100;
// In bytes. Messages carry a tag as text, while the pool is keyed by these raw bytes.
constexpr uint32_t TAG_LENGTH = 20;

// A pool that only counts references: a BLOB exists while it has one.
struct CountingPool {
    // Keyed by raw tag. A missing entry and a count of zero both mean that the BLOB does not
    // exist.
    std::map<std::string, int64_t> refs;
    std::map<std::string, std::vector<uint8_t>> bytes;
    bool refuse_adds = false;
    zulsim_blob_refs_t face{};

    // The face keeps a pointer to this object, and each callback casts its first argument back to
    // the pool. A copied or moved pool would still have a face that points to the old one.
    CountingPool() {
        face.pool = this;
        face.tag_length = [](void *) { return TAG_LENGTH; };
        face.add = [](void *p, const uint8_t *tag, uint32_t count, std::string *error) {
            auto *pool = static_cast<CountingPool *>(p);
            auto it = pool->refs.find(std::string(reinterpret_cast<const char *>(tag), TAG_LENGTH));
            // A reference can only be added to a BLOB that still has one, so an extent cannot
            // bring a released BLOB back. The flag makes the pool refuse even then, to test the
            // caller's error path.
            if (pool->refuse_adds || it == pool->refs.end() || it->second <= 0) {
                *error = "BLOB not found";
                return false;
            }
            it->second += count;
            return true;
        };
        face.release = [](void *p, const uint8_t *tag, uint32_t count, std::string *error) {
            auto *pool = static_cast<CountingPool *>(p);
            auto it = pool->refs.find(std::string(reinterpret_cast<const char *>(tag), TAG_LENGTH));
            // Giving back more than is held fails and changes nothing, so a double release shows
            // as an error and never as a negative count.
            if (it == pool->refs.end() || it->second < int64_t(count)) {
                *error = "no such reference";
                return false;
            }
            it->second -= count;
            return true;
        };
        face.read = [](void *p, const uint8_t *tag, uint64_t offset, uint8_t *buffer,
                       uint32_t length, std::string *error) {
            auto *pool = static_cast<CountingPool *>(p);
            auto it =
                pool->bytes.find(std::string(reinterpret_cast<const char *>(tag), TAG_LENGTH));
            // The offset is checked first, because the unsigned subtraction after it would wrap
            // for an offset past the end. With 100 bytes, offset 60 and length 50, only 40 remain
            // and the read is refused.
            if (it == pool->bytes.end() || offset > it->second.size() ||
                it->second.size() - offset < length) {
                *error = "BLOB not found or too short";
                return false;
            }
            std::memcpy(buffer, it->second.data() + offset, length);
            return true;
        };
    }
    // A BLOB as a store leaves it: one reference. Answers its tag text.
    std::string store(char fill, std::vector<uint8_t> data = {}) {
        // The count is set to one, not raised. A tag whose count fell to zero can thus be stored
        // anew, but storing a live one again would forget its other references; tests that need a
        // second reference raise refs themselves.
        std::string tag(TAG_LENGTH, fill);
        refs[tag] = 1;
        bytes[tag] = std::move(data);
        return zulsim_extent_tag_text(tag);
    }
    // Takes the tag text that store() returned. A tag the pool has never seen counts as zero.
    int64_t count(const std::string &text) {
        std::string tag;
        EXPECT_TRUE(zulsim_extent_tag_from_text(text.c_str(), TAG_LENGTH, &tag));
        return refs[tag];
    }
};

// The provider is a plain function without state of its own, so the pool it answers with is kept
// here. Null stands for an appliance without a pool.
CountingPool *serving = nullptr;
const zulsim_blob_refs_t *serve_pool(zulsim_context_t *, const std::string &) {
    return serving ? &serving->face : nullptr;
}

struct Reply {
    OstHeader h;
    XdrIn body{{}};
};

// One appliance in this process on root: its store, a connection with store1 open, and the
// pool (or none) it serves.
class Appliance {
public:
    // Goes through the real argument parser and store, then wires up by hand what a network
    // connection would have supplied. The context and the connection hold pointers into this
    // object, so it must stay where it was built.
    Appliance(const std::string &root, CountingPool *pool, std::vector<std::string> args = {},
              const std::string &address = "127.0.0.1") {
        // The fixed arguments go in front, which puts the program name at argv[0] and the test's
        // own options last. The vector must not change after this, since argv points into its
        // strings.
        args.insert(args.begin(), {"zulsim", "--address", address, "--root", root});
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        std::string error;
        EXPECT_TRUE(zulsim_parse_args(int(argv.size()), argv.data(), &config_, &error)) << error;
        EXPECT_TRUE(zulsim_store_open(&store_, config_, &error)) << error;
        context_.config = &config_;
        context_.store = &store_;
        conn_.context = &context_;
        conn_.server = "store1";
        // Keeps the bytes of the latest send only, so call() expects its whole reply in one send.
        conn_.send = [this](const uint8_t *data, size_t len) {
            last_.assign(data, data + len);
            return true;
        };
        serving = pool;
        zulsim_set_blob_refs_provider(serve_pool);
    }
    // Takes the pool away again, so that the next appliance starts without one left over. It
    // closes no image, which is what lets a test play a crash by destroying the appliance.
    ~Appliance() {
        zulsim_set_blob_refs_provider(nullptr);
        serving = nullptr;
    }

    Reply call(uint32_t id, const XdrOut &body) {
        OstHeader h;
        h.request = ++counter_;
        h.id = id;
        // Without this a request that got no answer would be judged by the reply to the one
        // before.
        last_.clear();
        // Both temporary messages live until the end of the whole expression, so the pointer stays
        // valid during the call.
        EXPECT_TRUE(zulsim_ost_serve(&conn_, ost_message(h, body.bytes()).data(),
                                     ost_message(h, body.bytes()).size()));
        Reply r;
        std::vector<uint8_t> body_bytes;
        EXPECT_TRUE(ost_parse(last_, &r.h, &body_bytes)) << "no reply to 0x" << std::hex << id;
        // This is the status in the header. An operation's own result is the first field of the
        // body, so a refused request still passes here.
        EXPECT_EQ(r.h.status, 0);
        r.body = XdrIn(body_bytes);
        return r;
    }
    int32_t status(uint32_t id, const XdrOut &body) { return call(id, body).body.i32(); }

    // The date is the same for every image here, and map_path() and the file names spelled out in
    // the tests must agree with it.
    static XdrOut def(const std::string &base) {
        return XdrOut().str(base).str("20261220").str("").str("").i32(0).i32(0).str("");
    }
    // Create (mode 0) or open; the status, with the handle and reply flags.
    int32_t image(uint32_t id, const std::string &base, int32_t mode, uint32_t flags,
                  uint64_t *handle, uint32_t *reply_flags = nullptr) {
        // The reply is read strictly in wire order: status, handle, a number no test needs, then
        // the flags. Leaving out the unused read would shift the flags.
        Reply r = call(id, XdrOut().str("lsu1").raw(def(base).bytes()).i32(mode).u32(flags));
        int32_t st = r.body.i32();
        *handle = r.body.u64();
        r.body.i32();
        uint32_t f = r.body.u32();
        if (reply_flags)
            *reply_flags = f;
        return st;
    }
    // Asks for what grants a Parvel image under the default settings and checks that it did, so a
    // test can go on to extents at once. The handle stays open for writing.
    uint64_t create(const std::string &base) {
        uint64_t h = 0;
        uint32_t flags = 0;
        EXPECT_EQ(image(CREATE_V3, base, 0, HYBRID | ENCRYPTION | DM_FALLBACK, &h, &flags), 0);
        EXPECT_TRUE(flags & HYBRID) << base;
        return h;
    }
    int32_t set(uint64_t h, uint64_t offset, const std::string &tag, uint64_t tag_offset,
                uint64_t length, uint32_t id = SET_EXTENT, uint64_t sent = 0) {
        XdrOut b = XdrOut().u64(h).u64(offset).str(tag).u64(tag_offset).u64(length);
        // The three versions of the message differ here only in how many numbers follow the
        // length: 5, 8 or 14.
        const int stats = id == SET_EXTENT ? 5 : id == SET_EXTENT_V2 ? 8 : 14;
        // The third number is the caller's to choose, the others are a filler of 7.
        for (int i = 0; i < stats; i++)
            b.u64(i == 2 ? sent : 7);
        return status(id, b);
    }
    int32_t hold(uint64_t h, const std::string &tag) {
        return status(HOLD_TAG, XdrOut().u64(h).str(tag));
    }
    int32_t drop(uint64_t h, const std::string &tag) {
        return status(DROP_TAG, XdrOut().u64(h).str(tag));
    }
    // GET_EXTENT: status, tag text, tag offset, length.
    std::tuple<int32_t, std::string, uint64_t, uint64_t> get(uint64_t h, uint64_t offset) {
        // A position inside an extent is answered with what is left of it: the tag offset moves on
        // by the distance from the extent's start, and the length shrinks by as much.
        Reply r = call(GET_EXTENT, XdrOut().u64(h).u64(offset));
        int32_t st = r.body.i32();
        std::string tag = r.body.str();
        uint64_t tag_offset = r.body.u64();
        return {st, tag, tag_offset, r.body.u64()};
    }
    int32_t close(uint64_t h) { return status(CLOSE_IMAGE, XdrOut().u64(h).i32(1)); }
    int32_t remove(const std::string &base) {
        return status(DELETE_IMAGE, XdrOut().str("lsu1").raw(def(base).bytes()).i32(0));
    }
    uint64_t size(const std::string &base) {
        Reply r = call(PROP_BYNAME, XdrOut().str("lsu1").raw(def(base).bytes()));
        EXPECT_EQ(r.body.i32(), 0);
        // Four strings, two numbers and three more strings precede the size and have to be read
        // off in this order.
        for (int i = 0; i < 4; i++)
            r.body.str();
        r.body.i32(), r.body.i32(), r.body.str(), r.body.str(), r.body.str();
        return r.body.u64();
    }
    // Builds the path from the same name and date that def() sends, so tests can look at the map
    // file itself.
    std::string map_path(const std::string &base) {
        zulsim_image_t im;
        im.basename = base;
        im.date = "20261220";
        return zulsim_extent_path(zulsim_image_path(&store_, "store1", "lsu1", im));
    }
    zulsim_ost_conn_t &conn() { return conn_; }
    zulsim_context_t *context() { return &context_; }

private:
    zulsim_config_t config_;
    zulsim_store_t store_;
    zulsim_context_t context_;
    zulsim_ost_conn_t conn_;
    std::vector<uint8_t> last_;
    uint64_t counter_ = 0;
};

const int32_t INVALID = ost_status_of(2060001);

} // namespace

TEST(ZulsimVfst, GrantsParvelImagesAsItsSettingsSay) {
    struct Case {
        bool pool;
        std::vector<std::string> args;
        uint32_t asked, expect;
        bool map; // the image's bytes go to the engine
    } cases[] = {
        {true,
         {},
         HYBRID | ENCRYPTION | DM_FALLBACK,
         HYBRID | ENCRYPTION | AES_256 | DM_FALLBACK,
         true},
        {true, {"--parvel-security", "none"}, HYBRID | ENCRYPTION, HYBRID | DM_FALLBACK, true},
        {true,
         {"--parvel-security", "sha-aes"},
         HYBRID | ENCRYPTION,
         HYBRID | ENCRYPTION | AES_128 | DM_FALLBACK,
         true},
        {true,
         {"--parvel-security", "tls"},
         HYBRID | ENCRYPTION,
         HYBRID | ENCRYPTION | TLS | DM_FALLBACK,
         true},
        // Without a request for encryption the image's engine connection is plain.
        {true, {"--parvel-security", "tls"}, HYBRID, HYBRID | DM_FALLBACK, true},
        {true, {"--chargeback", "--no-dm-fallback"}, HYBRID, HYBRID | CHARGEBACK, true},
        {true, {"--no-hybrid", "--chargeback"}, HYBRID | ENCRYPTION, DM_FALLBACK, false},
        {true, {}, ENCRYPTION | DM_FALLBACK, DM_FALLBACK, false},
        {false, {"--chargeback"}, HYBRID | ENCRYPTION, DM_FALLBACK, false},
        // Without the fall-back from version 6 on, the plugin has the appliance deduplicate.
        {true, {"--no-dm-fallback", "--chargeback"}, ENCRYPTION | DM_FALLBACK, CHARGEBACK, true},
        {true, {"--no-dm-fallback", "--no-hybrid"}, HYBRID | ENCRYPTION, 0, true},
        {true, {"--no-dm-fallback", "--protocol", "5"}, ENCRYPTION | DM_FALLBACK, 0, false},
    };
    // Each case gets a root and a pool of its own, so no image or setting carries over to the
    // next.
    for (const Case &k : cases) {
        TempDir root;
        CountingPool pool;
        Appliance a(root.path(), k.pool ? &pool : nullptr, k.args);
        uint64_t h = 0;
        uint32_t flags = 0;
        ASSERT_EQ(a.image(CREATE_V3, "img", 0, k.asked, &h, &flags), 0);
        const std::string what =
            (k.args.empty() ? "" : k.args[0]) + (k.args.size() > 1 ? " " + k.args[1] : "");
        // The reply is no echo of the request: with security "none", HYBRID and ENCRYPTION are
        // asked for and HYBRID and DM_FALLBACK come back.
        EXPECT_EQ(flags, k.expect) << what << " asked 0x" << std::hex << k.asked;
        // Only such an image has a map, and only such an image is opened as one.
        EXPECT_EQ(zulsim_extent_exists(a.map_path("img")), k.map) << what;
        EXPECT_EQ(a.close(h), 0);
        // Opened for reading with the same request. Only the HYBRID bit is compared, so the other
        // reply flags of an open are not pinned down here.
        ASSERT_EQ(a.image(OPEN_V3, "img", 1, k.asked, &h, &flags), 0);
        EXPECT_EQ(flags & HYBRID, k.expect & HYBRID) << what;
    }
}

TEST(ZulsimVfst, ExtentsAndHoldsOwnOneReferenceEachUntilTheImageGoes) {
    TempDir root;
    CountingPool pool;
    const std::string a = pool.store('a'), b = pool.store('b'), c = pool.store('c');
    {
        Appliance z(root.path(), &pool);
        const uint64_t h = z.create("img");
        // A hold takes the store's reference over; its extent then owns it.
        ASSERT_EQ(z.hold(h, a), 0);
        ASSERT_EQ(z.set(h, 0, a, 0, 100, SET_EXTENT, 40), 0);
        ASSERT_EQ(z.hold(h, b), 0);
        ASSERT_EQ(z.set(h, 100, b, 0, 50, SET_EXTENT_V2, 2), 0);
        // Hold and extent together still count one: the hold took over the store's reference and
        // the extent took over the hold's, with no add in between.
        EXPECT_EQ(pool.count(a), 1);
        EXPECT_EQ(pool.count(b), 1);
        // A dropped hold gives its reference back.
        ASSERT_EQ(z.hold(h, c), 0);
        EXPECT_EQ(z.drop(h, c), 0);
        EXPECT_EQ(pool.count(c), 0);
        // The hold is gone after the first drop, so a second one finds nothing to give back.
        EXPECT_EQ(z.drop(h, c), ost_status_of(2060018));
        // An extent without a hold takes a reference of its own.
        pool.store('c');
        // Nothing held c this time, so the store's reference stays and the extent adds its own,
        // which makes two. The extent covers 150 to 180 and starts 10 bytes into the BLOB.
        ASSERT_EQ(z.set(h, 150, c, 10, 30, SET_EXTENT_V3, 0), 0);
        EXPECT_EQ(pool.count(c), 2);

        // The requests run while this table is being built, in the order written; the loop below
        // only compares their results. The overlap case falls into b's extent at 100 to 150, and
        // the overflow case would end at 4 after wrapping.
        struct Bad {
            const char *what;
            int32_t status;
        } bad[] = {
            {"short tag", z.hold(h, a.substr(1))},
            {"long tag", z.hold(h, a + "0")},
            {"not hex", z.hold(h, "Z" + a.substr(1))},
            {"empty tag", z.set(h, 500, "", 0, 10)},
            {"empty extent", z.set(h, 500, a, 0, 0)},
            {"overlap", z.set(h, 120, a, 0, 10)},
            {"overflow", z.set(h, UINT64_MAX - 5, a, 0, 10)},
            {"unknown handle", z.set(h + 99, 500, a, 0, 10)},
        };
        for (const Bad &k : bad)
            EXPECT_EQ(k.status, INVALID) << k.what;
        pool.refuse_adds = true;
        EXPECT_EQ(z.set(h, 500, a, 0, 10), ost_status_of(2060022)) << "the pool refused";
        pool.refuse_adds = false;
        // None of the refused requests above left a reference behind.
        EXPECT_EQ(pool.count(a), 1);

        EXPECT_EQ(z.get(h, 60), std::make_tuple(0, a, uint64_t(60), uint64_t(40)));
        EXPECT_EQ(z.get(h, 100), std::make_tuple(0, b, uint64_t(0), uint64_t(50)));
        // 179 is 29 bytes into the extent at 150, whose BLOB offset starts at 10, so the answer is
        // offset 39 with one byte left.
        EXPECT_EQ(z.get(h, 179), std::make_tuple(0, c, uint64_t(39), uint64_t(1)));
        EXPECT_EQ(std::get<3>(z.get(h, 180)), 0u) << "nothing past the end";
        ASSERT_EQ(z.close(h), 0);
        // The size is the end of the last extent: 100 + 50 + 30.
        EXPECT_EQ(z.size("img"), 180u);
    }
    // Another appliance on the same root: the map is read from its file.
    Appliance z(root.path(), &pool);
    uint64_t h = 0;
    uint32_t flags = 0;
    ASSERT_EQ(z.image(OPEN_V3, "img", 1, HYBRID, &h, &flags), 0);
    EXPECT_TRUE(flags & HYBRID);
    EXPECT_EQ(z.get(h, 120), std::make_tuple(0, b, uint64_t(20), uint64_t(30)));
    EXPECT_EQ(z.set(h, 200, a, 0, 1), INVALID) << "opened for reading";
    ASSERT_EQ(z.close(h), 0);
    // A hold never recorded goes back with the image as well.
    ASSERT_EQ(z.image(CREATE_V3, "other", 0, HYBRID, &h), 0);
    // The pool still counts one for b, which the extent of "img" owns, so this hold claims a
    // reference that is only added below.
    ASSERT_EQ(z.hold(h, b), 0);
    EXPECT_EQ(z.remove("other"), ost_status_of(2060005)) << "open for writing";
    ASSERT_EQ(z.close(h), 0);
    // Brings b to two, one for the hold of "other" and one for the extent of "img". Without it the
    // second removal would find nothing to release.
    pool.refs[std::string(TAG_LENGTH, 'b')]++; // the second store's reference that it held
    ASSERT_EQ(z.remove("other"), 0);
    ASSERT_EQ(z.remove("img"), 0);
    EXPECT_FALSE(zulsim_extent_exists(z.map_path("img")));
    EXPECT_EQ(pool.count(a), 0);
    EXPECT_EQ(pool.count(b), 0);
    // The store and the extent made two, and removing the image released only the extent's.
    EXPECT_EQ(pool.count(c), 1) << "the store's own reference, never held";
}

// A crash is an appliance that stops without a close: another one on the same root then knows
// only what the files say. A hold is written with the next extent, so a crash right after it
// leaks the store's reference; an answered extent is never lost, nor a hold written with it.
TEST(ZulsimVfst, ACrashLeaksAHoldNotYetRecordedAndLosesNoAnsweredExtent) {
    TempDir root;
    CountingPool pool;
    const std::string a = pool.store('a'), b = pool.store('b'), c = pool.store('c');
    const std::string tag_a(TAG_LENGTH, 'a');
    {
        // Held by pointer so that reset() can end it in the middle of the test while "img" is
        // still open.
        auto z = std::make_unique<Appliance>(root.path(), &pool);
        const uint64_t h = z->create("img");
        ASSERT_EQ(z->hold(h, a), 0);
        ASSERT_EQ(z->set(h, 0, a, 0, 100), 0);
        ASSERT_EQ(z->hold(h, b), 0); // written with c's extent
        ASSERT_EQ(z->hold(h, c), 0);
        // This answer means that the map file is written, and the pending hold on b goes into it
        // along with the extent.
        ASSERT_EQ(z->set(h, 100, c, 0, 50), 0);
        EXPECT_EQ(z->drop(h, b), 0) << "a written hold";
        EXPECT_EQ(pool.count(b), 0);
        const std::string d = pool.store('d');
        ASSERT_EQ(z->hold(h, d), 0);
        EXPECT_EQ(z->drop(h, d), 0) << "a hold no file names yet";
        EXPECT_EQ(pool.count(d), 0);
        // The dropped hold took d to zero, so it is stored afresh before it is held and recorded.
        pool.store('d');
        ASSERT_EQ(z->hold(h, d), 0);
        ASSERT_EQ(z->set(h, 150, d, 0, 5), 0);
        // A hold the writer left unrecorded at its close stays the image's.
        const uint64_t kept = z->create("kept");
        ASSERT_EQ(z->hold(kept, pool.store('e')), 0);
        ASSERT_EQ(z->close(kept), 0);
        // Raises a to two: one for the extent already recorded, one for the new hold that no later
        // extent will write down.
        pool.refs[tag_a]++; // a store of the same bytes again, its hold lost by the crash
        ASSERT_EQ(z->hold(h, a), 0);
        z.reset();
    }
    // Stopping released nothing, so both references are still counted.
    EXPECT_EQ(pool.count(a), 2);
    Appliance z(root.path(), &pool);
    uint64_t h = 0;
    ASSERT_EQ(z.image(OPEN_V3, "img", 1, HYBRID, &h), 0);
    const std::string d = zulsim_extent_tag_text(std::string(TAG_LENGTH, 'd'));
    EXPECT_EQ(z.get(h, 0), std::make_tuple(0, a, uint64_t(0), uint64_t(100)));
    EXPECT_EQ(z.get(h, 100), std::make_tuple(0, c, uint64_t(0), uint64_t(50)));
    EXPECT_EQ(z.get(h, 150), std::make_tuple(0, d, uint64_t(0), uint64_t(5)));
    EXPECT_EQ(z.drop(h, a), ost_status_of(2060018)) << "the crash forgot the second hold";
    ASSERT_EQ(z.close(h), 0);
    ASSERT_EQ(z.remove("img"), 0);
    ASSERT_EQ(z.remove("kept"), 0);
    // Removing the image gave back the extent's reference. The one behind the forgotten hold
    // remains, because no file names it.
    EXPECT_EQ(pool.count(a), 1) << "leaked, never lost";
    // The close recorded this hold, so the second appliance knew of it and gave it back with the
    // image.
    EXPECT_EQ(pool.refs[std::string(TAG_LENGTH, 'e')], 0);
    EXPECT_EQ(pool.count(b), 0);
    EXPECT_EQ(pool.count(c), 0);
    EXPECT_EQ(pool.count(d), 0);
}

TEST(ZulsimVfst, CopiesAndIncludesByExtentsWithAReferenceEach) {
    TempDir root;
    CountingPool pool;
    const std::string a = pool.store('a'), b = pool.store('b');
    Appliance z(root.path(), &pool);
    const uint64_t src = z.create("src");
    ASSERT_EQ(z.hold(src, a), 0);
    ASSERT_EQ(z.set(src, 0, a, 0, 100), 0);
    ASSERT_EQ(z.hold(src, b), 0);
    ASSERT_EQ(z.set(src, 100, b, 0, 150), 0);
    const uint64_t dst = z.create("dst");
    // Made without asking for HYBRID, so its bytes live in a data file and it cannot take extents.
    uint64_t plain = 0;
    ASSERT_EQ(z.image(CREATE_V3, "plain", 0, DM_FALLBACK, &plain), 0);

    // Answers the status and the number of bytes included.
    auto include = [&](uint64_t from, uint64_t offset, uint64_t to, uint64_t to_offset,
                       uint64_t length) {
        Reply r =
            z.call(INCLUDE, XdrOut().u64(from).u64(offset).u64(to).u64(to_offset).u64(length));
        int32_t st = r.body.i32();
        return std::make_pair(st, r.body.u64());
    };
    // The source holds a at 0 to 100 and b at 100 to 250. The range 50 to 200 therefore becomes
    // two target extents: a from offset 50 for 50 bytes, then b from offset 0 for 100.
    EXPECT_EQ(include(src, 50, dst, 0, 150), std::make_pair(0, uint64_t(150)));
    EXPECT_EQ(z.get(dst, 0), std::make_tuple(0, a, uint64_t(50), uint64_t(50)));
    // Position 60 is 10 bytes into the second extent, which runs from 50 to 150.
    EXPECT_EQ(z.get(dst, 60), std::make_tuple(0, b, uint64_t(10), uint64_t(90)));
    EXPECT_EQ(pool.count(a), 2);
    EXPECT_EQ(pool.count(b), 2);
    // Past the source's end, over the target's extents, or into an image in its data file:
    // refused, nothing taken.
    EXPECT_EQ(include(src, 200, dst, 500, 100).first, INVALID);
    EXPECT_EQ(include(src, 0, dst, 100, 10).first, INVALID);
    EXPECT_EQ(include(src, 0, plain, 0, 10).first, ost_status_of(2060016));
    EXPECT_EQ(pool.count(a), 2);
    EXPECT_EQ(pool.count(b), 2);

    // An extent copy copies what is there from the offset on and says how much.
    Reply r = z.call(COPY_EXTENT, XdrOut()
                                      .u64(src)
                                      .u64(200)
                                      .u64(1000)
                                      .str("store1")
                                      .str("127.0.0.1")
                                      .str("lsu1")
                                      .str("dst_20261220.img")
                                      .u64(4096)
                                      .u32(0)
                                      .i32(0));
    EXPECT_EQ(r.body.i32(), 0);
    // 1000 bytes were asked for from 200 on, but the source ends at 250.
    EXPECT_EQ(r.body.u64(), 50u);
    EXPECT_EQ(z.get(dst, 4096), std::make_tuple(0, b, uint64_t(100), uint64_t(50)));
    // One reference each for the source's extent, the included one and the copied one, although
    // all three name the same BLOB.
    EXPECT_EQ(pool.count(b), 3);
    ASSERT_EQ(z.close(src), 0);
    ASSERT_EQ(z.close(dst), 0);
    ASSERT_EQ(z.close(plain), 0);
    ASSERT_EQ(z.remove("src"), 0);
    ASSERT_EQ(z.remove("dst"), 0);
    EXPECT_EQ(pool.count(a), 0);
    EXPECT_EQ(pool.count(b), 0);
}

TEST(ZulsimVfst, AMapThatIsTornOrForeignIsRefusedAndNeverTakenForEmpty) {
    zulsim_extent_map_t map;
    map.pool = "ost";
    map.tag_length = 3;
    map.extents = {{0, 0, 10, "abc"}, {10, 5, 20, "def"}};
    map.holds = {"ghi"};
    map.engine_received = 77;
    // The tags are 3 bytes wide here, which decodes on its own but does not fit the pool's 20; the
    // loop over damaged files uses that later.
    const std::vector<uint8_t> whole = zulsim_extent_encode(map);
    zulsim_extent_map_t back;
    std::string error;
    ASSERT_TRUE(zulsim_extent_decode(whole.data(), whole.size(), &back, &error)) << error;
    EXPECT_EQ(back.extents.size(), 2u);
    EXPECT_EQ(back.extents[1].tag_offset, 5u);
    EXPECT_EQ(back.holds, map.holds);
    EXPECT_EQ(back.pool, "ost");
    EXPECT_EQ(back.engine_received, 77u);
    // Every shorter file, and every file with one byte changed, is refused.
    for (size_t n = 0; n < whole.size(); n++) {
        // The same n serves as the cut length and as the position of the changed byte. At zero the
        // file is empty, and even that must fail instead of passing for an image without extents.
        EXPECT_FALSE(zulsim_extent_decode(whole.data(), n, &back, &error)) << n;
        std::vector<uint8_t> bent = whole;
        bent[n] ^= 0x20;
        EXPECT_FALSE(zulsim_extent_decode(bent.data(), bent.size(), &back, &error)) << n;
    }

    TempDir root;
    CountingPool pool;
    const std::string a = pool.store('a');
    Appliance z(root.path(), &pool);
    const uint64_t h = z.create("img");
    ASSERT_EQ(z.hold(h, a), 0);
    ASSERT_EQ(z.set(h, 0, a, 0, 10), 0);
    const std::string path = z.map_path("img");
    // Read before the loop, because the first pass overwrites the file.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Torn, foreign, and whole but naming tags of another width than the pool's.
    for (const std::string &content :
         {std::string(bytes.begin(), bytes.end() - 1), std::string("zulsim-state 1\n"),
          std::string(whole.begin(), whole.end())}) {
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the next request. The image stays open meanwhile, so the requests must go by the
        // file and not by a map remembered from before.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        EXPECT_EQ(std::get<0>(z.get(h, 0)), ost_status_of(2060039));
        EXPECT_EQ(z.set(h, 10, a, 0, 10), ost_status_of(2060039));
        // The error has to name the file, so that an operator can find the damaged map.
        EXPECT_NE(z.conn().last_error.find(path), std::string::npos) << z.conn().last_error;
    }
    // The refused extents took no reference; the one left belongs to the extent recorded before
    // the damage.
    EXPECT_EQ(pool.count(a), 1);
}

TEST(ZulsimVfst, TheDataMoverReadsAParvelImageThroughItsPool) {
    TempDir root;
    CountingPool pool;
    const std::vector<uint8_t> one = dm_test::random_bytes(300000, 1),
                               two = dm_test::random_bytes(100000, 2);
    const std::string a = pool.store('a', one), b = pool.store('b', two);
    const std::string address = loopback_address({3095});
    // The appliance gets this address because the mover's session and the image name below both
    // use it.
    Appliance z(root.path(), &pool, {}, address);
    const uint64_t h = z.create("img");
    ASSERT_EQ(z.hold(h, a), 0);
    ASSERT_EQ(z.set(h, 0, a, 0, 300000), 0);
    ASSERT_EQ(z.hold(h, b), 0);
    ASSERT_EQ(z.set(h, 301000, b, 5000, 90000), 0); // after a gap of 1000 bytes
    ASSERT_EQ(z.close(h), 0);
    // The expected bytes are all of the first BLOB, zeros from 300000 to 301000 where no extent
    // lies, then bytes 5000 to 95000 of the second, 391000 in all.
    std::vector<uint8_t> expect(one);
    expect.resize(301000, 0);
    expect.insert(expect.end(), two.begin() + 5000, two.begin() + 95000);

    std::string error;
    void *mover = zulsim_dm_module.start(z.context(), &error);
    ASSERT_NE(mover, nullptr) << error;
    int rc = 1;
    dm_client *c = dm_session(address.c_str(), 3095, nullptr, nullptr, 0, 1, 0, nullptr, 0, 0, &rc);
    ASSERT_NE(c, nullptr) << rc;
    const std::string name = "store1_" + address + "/lsu1/img_20261220.img";
    int32_t err = 0;
    dm_file_handle_t *df = dm_open(c, name.c_str(), DM_O_OPEN_IMAGE, &err);
    ASSERT_NE(df, nullptr) << err;
    std::vector<uint8_t> back(expect.size());
    // One read spans both extents and the gap, so the mover has to join the pieces itself.
    EXPECT_EQ(dm_read(df, back.data(), 0, int32_t(back.size()), nullptr), int32_t(back.size()));
    EXPECT_TRUE(back == expect);
    dm_close(df);
    dm_shutdown(c);
    // A BLOB the pool cannot give is a failed read, never bytes made up.
    pool.bytes.erase(std::string(TAG_LENGTH, 'b'));
    c = dm_session(address.c_str(), 3095, nullptr, nullptr, 0, 1, 0, nullptr, 0, 0, &rc);
    ASSERT_NE(c, nullptr) << rc;
    df = dm_open(c, name.c_str(), DM_O_OPEN_IMAGE, &err);
    ASSERT_NE(df, nullptr) << err;
    // The range starts with the 1000 bytes of the gap and needs 9000 from the missing BLOB, so a
    // full count would mean invented data.
    EXPECT_LT(dm_read(df, back.data(), 300000, 10000, nullptr), 10000);
    // Its bytes are the pool's: a write is refused, which the close reports.
    EXPECT_EQ(dm_write(df, back.data(), 0, 100), 100);
    EXPECT_EQ(dm_close(df), DM_ERR_PERM);
    dm_shutdown(c);
    // The mover was started on the appliance's context, so it is stopped while the appliance still
    // exists.
    zulsim_dm_module.stop(mover);
}
