// BLOBs stored and read back through a zulsim serving a real pool by StreamBLOB: whole reads,
// reads at offsets by asynchronous requests, the two queries and more references by
// StoreParsedTag, for BLOBs of no byte, one byte and several blocklets; and a pool whose data was
// damaged on disk, where a retrieve through zulsim fails instead of returning other bytes.
#include "tests/e2e/engine_rig.h"

#include "engine/streams/vd_handle_query.h"
#include "engine/streams/vd_retrieve_stream.h"
#include "engine/streams/vd_stream_buffer.h"

#include <filesystem>
#include <fstream>

using engine_rig::client;
using engine_rig::configuration;
using engine_rig::create_small;
using engine_rig::engine_zulsim;
using engine_rig::open_client;
using engine_rig::random_bytes;
using engine_rig::take;

namespace {

// The pool takes a few asynchronous requests at a time (by default it takes none).
std::vector<std::string> create_arguments() {
    std::vector<std::string> args = create_small();
    args.insert(args.end(), {"--engine-set", "RetrieveStreamRequestLimit=8"});
    return args;
}

struct served {
    korvane_test::TempDir pools;
    std::string root = pools.path() + "/pool/";
    engine_zulsim z{configuration({"ID vs1;Desc one;VDRootDir " + root}), create_arguments()};
    std::unique_ptr<client> open() { return open_client(z, "vs1", VD_VNP_VERSION_NONE); }
};

// The ranges (offset, length) of an open retrieve stream, read by asynchronous requests issued
// together, each into a buffer of its own.
std::string read_by_requests(vd_handle_retrieve_stream_t *s,
                             const std::vector<std::pair<uint64_t, uint32_t>> &ranges,
                             std::vector<std::string> *parts) {
    parts->assign(ranges.size(), "");
    std::vector<std::string> memory(ranges.size());
    std::vector<vd_retrieve_stream_request_t *> requests;
    for (size_t i = 0; i < ranges.size(); i++) {
        memory[i].resize(ranges[i].second);
        vd_retrieve_stream_request_t *r = vd_retrieve_stream_request_create();
        vd_retrieve_stream_request_set_buffer(
            r, vd_stream_buffer_create(memory[i].data(), ranges[i].second));
        vd_retrieve_stream_request_set_offset(r, ranges[i].first);
        vd_retrieve_stream_request_set_length(r, ranges[i].second);
        requests.push_back(r);
    }
    zr_errstack_t *e =
        vd_handle_retrieve_stream_issue_requests(s, requests.data(), uint32_t(requests.size()));
    for (size_t n = 0; e == nullptr && n < requests.size(); n++) {
        vd_retrieve_stream_request_t *done = nullptr;
        e = vd_handle_retrieve_stream_wait_request(s, 60000, nullptr, &done);
        for (size_t i = 0; e == nullptr && i < requests.size(); i++)
            if (requests[i] == done)
                (*parts)[i] = memory[i].substr(0, vd_retrieve_stream_request_get_bytes_read(done));
    }
    for (vd_retrieve_stream_request_t *r : requests) {
        vd_stream_buffer_destroy(vd_retrieve_stream_request_get_buffer(r), nullptr);
        vd_retrieve_stream_request_destroy(r);
    }
    return take(e);
}

TEST(ServedBlob, StreamBlobStoresReadsQueriesAndReferencesOnAServedPool) {
    served p;
    std::unique_ptr<client> c = p.open();
    for (size_t size : {size_t(0), size_t(1), size_t(700001)}) {
        SCOPED_TRACE(size);
        const std::string data = random_bytes(size, uint32_t(size) + 3);
        std::vector<uint8_t> tag;
        ASSERT_EQ(engine_rig::store_blob(*c, data.data(), uint32_t(size), &tag), "none")
            << p.z.z->output();
        std::string back;
        EXPECT_EQ(engine_rig::retrieve_blob(*c, tag, &back), "none");
        EXPECT_TRUE(back == data) << back.size() << " bytes back";

        vd_session_handle_t *session = nullptr;
        ASSERT_ZR_OK(vd_session_handle_create(c->handle, nullptr, &session));
        ASSERT_ZR_OK(vd_session_handle_transaction_start(session));
        uint32_t exists = 0;
        uint64_t length = ~0ull;
        EXPECT_ZR_OK(vd_handle_query_blob(session, nullptr, tag.data(), uint32_t(tag.size()),
                                          &exists, &length));
        EXPECT_EQ(exists, 1u);
        EXPECT_EQ(length, size);
        vd_operation_statistics_t counted{};
        EXPECT_ZR_OK(vd_handle_store_parsed_increment_reference_count(
            session, nullptr, tag.data(), uint32_t(tag.size()), 2, false, false, false, &counted));
        vd_blob_query_t q{};
        EXPECT_ZR_OK(
            vd_handle_query_blob_full(session, nullptr, tag.data(), uint32_t(tag.size()), &q));
        EXPECT_EQ(q.references, 3u) << "the store's and the two added";
        EXPECT_EQ(q.length, size);

        if (size > 1000) {
            vd_handle_retrieve_stream_t *s = nullptr;
            ASSERT_ZR_OK(vd_handle_retrieve_stream_create(
                session, nullptr, tag.data(), uint32_t(tag.size()), false, false, nullptr, &s));
            EXPECT_EQ(vd_handle_retrieve_stream_get_length(s), size);
            std::vector<std::string> parts;
            const std::vector<std::pair<uint64_t, uint32_t>> ranges = {
                {size - 77, 77}, {100, 300000}, {0, 1}};
            EXPECT_EQ(read_by_requests(s, ranges, &parts), "none");
            for (size_t i = 0; i < ranges.size(); i++)
                EXPECT_TRUE(parts[i] == data.substr(ranges[i].first, ranges[i].second))
                    << "range " << i << ": " << parts[i].size() << " bytes";
            EXPECT_ZR_OK(vd_handle_retrieve_stream_destroy(s, nullptr));
        }
        EXPECT_ZR_OK(vd_session_handle_transaction_finish(session));
        take(vd_session_handle_destroy(session, nullptr));
    }

    // A tag the pool does not hold: no BLOB to query, none to add references to.
    vd_session_handle_t *session = nullptr;
    ASSERT_ZR_OK(vd_session_handle_create(c->handle, nullptr, &session));
    ASSERT_ZR_OK(vd_session_handle_transaction_start(session));
    const std::vector<uint8_t> absent(vd_session_handle_get_blob_tag_size(session), 0x5A);
    uint32_t exists = 1;
    uint64_t length = 1;
    EXPECT_ZR_OK(vd_handle_query_blob(session, nullptr, absent.data(), uint32_t(absent.size()),
                                      &exists, &length));
    EXPECT_EQ(exists, 0u);
    vd_operation_statistics_t counted{};
    const std::string refused = take(vd_handle_store_parsed_increment_reference_count(
        session, nullptr, absent.data(), uint32_t(absent.size()), 1, false, false, false,
        &counted));
    EXPECT_EQ(refused.substr(0, 2), "5:") << refused;
    EXPECT_ZR_OK(vd_session_handle_transaction_finish(session));
    take(vd_session_handle_destroy(session, nullptr));
    EXPECT_EQ(take(vd_handle_end(c->handle)), "none");
    EXPECT_EQ(p.z.z->stop(), 0) << p.z.z->output();
    EXPECT_EQ(engine_rig::verify_pool(p.root), "clean");
}

// The pool's largest cluster body file, where most of its blocklets' data lies.
std::string largest_body(const std::string &root) {
    std::string largest;
    uintmax_t size = 0;
    for (const auto &f : std::filesystem::recursive_directory_iterator(root + "clusters"))
        if (f.is_regular_file() && f.file_size() > size)
            size = f.file_size(), largest = f.path();
    return largest;
}

// One byte of blocklet data flipped on the disk while zulsim was down: the retrieve through
// zulsim fails with the data error instead of handing back other bytes, and a Full verify
// names the damage.
TEST(ServedBlob, DataDamagedOnDiskFailsARetrieveThroughZulsim) {
    served p;
    const std::string data = random_bytes(1 << 20, 41);
    std::vector<uint8_t> tag;
    {
        std::unique_ptr<client> c = p.open();
        ASSERT_EQ(engine_rig::store_blob(*c, data.data(), uint32_t(data.size()), &tag), "none")
            << p.z.z->output();
        EXPECT_EQ(take(vd_handle_end(c->handle)), "none");
    }
    ASSERT_EQ(p.z.z->stop(), 0) << p.z.z->output();
    const std::string body = largest_body(p.root);
    ASSERT_FALSE(body.empty());
    {
        std::fstream f(body, std::ios::binary | std::ios::in | std::ios::out);
        const std::streamoff middle = std::streamoff(std::filesystem::file_size(body) / 2);
        char byte = 0;
        f.seekg(middle);
        f.get(byte);
        f.seekp(middle);
        f.put(char(byte ^ 0x20));
    }
    p.z.z->restart();
    {
        std::unique_ptr<client> c = p.open();
        std::string back;
        const std::string refused = engine_rig::retrieve_blob(*c, tag, &back);
        EXPECT_EQ(refused.substr(0, 2), "6:") << refused << "\n" << p.z.z->output();
        EXPECT_FALSE(back == data && refused == "none") << "the damage went unseen";
        EXPECT_EQ(take(vd_handle_end(c->handle)), "none");
    }
    ASSERT_EQ(p.z.z->stop(), 0) << p.z.z->output();
    const std::string found = engine_rig::verify_pool(p.root);
    EXPECT_EQ(found.substr(0, 2), "1:") << found;
    EXPECT_NE(found.find("corrupt"), std::string::npos) << found;
}

} // namespace
