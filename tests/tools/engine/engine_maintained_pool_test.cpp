// A pool that stored, deleted and compacted, as a backup system's expiry leaves it:
// korvane-engine's Full verify finds it clean, what was kept restores byte for byte and what was
// deleted is gone.
#include "tests/tools/engine/engine_run.h"
#include "tools/engine/engine_session.h"

#include "engine/blob/vd_blob_tag.h"
#include "engine/maintenance/vd_compact.h"
#include "engine/maintenance/vd_delete.h"
#include "engine/session/vd_session_handle.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_operation_statistics.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using korvane_test::engine;
using korvane_test::ProcessResult;

// Takes one pool through its life, partly by running the engine program and partly by calling the
// engine in this process. The program creates the pool, stores three backups and prints their
// tags; delete_and_compact() then opens a session of its own, and closes it before the program
// verifies, restores and counts again. The library is initialised before that session and
// finalised after it. random_bytes() gives the same bytes for the same seed.
std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char &c : bytes)
        c = char(random());
    return bytes;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Turns a printed tag back into bytes, two hexadecimal digits at a time: 0aff gives 0x0a and 0xff.
// A single digit left at the end is dropped, and empty text gives no bytes.
std::vector<uint8_t> tag_bytes(const std::string &text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Deletes one reference of each tag, the emptied clusters left for the compaction run that
// follows, in one session of the pool.
std::string delete_and_compact(const std::string &pool, const std::vector<std::string> &tags) {
    engine_pool_session s(stderr);
    zr_errstack_t *e = s.open(pool);
    // A null error means success. Each later step but the close tests it first, so after a failed
    // open the transaction stays null and is not used.
    vd_transaction_t *t = e == nullptr ? vd_session_handle_get_transaction(s.session()) : nullptr;
    for (size_t i = 0; e == nullptr && i < tags.size(); i++) {
        const std::vector<uint8_t> bytes = tag_bytes(tags[i]);
        vd_delete_request_t request{};
        vd_blob_tag_initialise(&request.tag, bytes.data(), uint32_t(bytes.size()));
        request.reference_count = 1;
        request.no_compact = 1;
        vd_operation_statistics_t counted;
        vd_operation_statistics_initialise(&counted);
        e = vd_delete_blob(t, s.log(), &request, &counted);
        // Finalised before the loop looks at the error, so the tag of a failed delete is finalised
        // too.
        vd_blob_tag_finalise(&request.tag);
    }
    // Starts as true, so the run counts as complete only if it says so itself.
    bool cancelled = true;
    if (e == nullptr)
        e = vd_compact_run(t, &cancelled, s.log());
    if (e == nullptr && cancelled)
        e = zr_errstack_create(1, "the compaction was cancelled");
    // The session is closed whatever happened, and an error from closing is reported only if
    // nothing failed before it.
    e = zr_errstack_keep_first(e, s.close());
    if (e == nullptr)
        return "none";
    std::string text = zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_PEOPLE);
    zr_errstack_destroy(e);
    return text;
}

TEST(EngineMaintainedPool, APoolThatDeletedAndCompactedVerifiesCleanAndKeepsTheRest) {
    ASSERT_ZR_OK(vd_library_initialise());
    korvane_test::TempDir pool{"korvane-engine"};
    korvane_test::TempDir files{"korvane-engine-files"};
    ASSERT_EQ(engine(korvane_test::create_args(pool.path())).status, 0);

    // Three backups: the second shares the first's first half, the third stands alone.
    const std::string first = random_bytes(3 << 20, 1);
    // 3 << 19 is 1572864, half of the first backup's 3145728 bytes, and another seed fills the
    // rest.
    const std::string second = first.substr(0, 3 << 19) + random_bytes(3 << 19, 2);
    const std::string third = random_bytes(1 << 20, 3);
    std::vector<std::string> tags;
    for (const std::string *data : {&first, &second, &third}) {
        const std::string input = files.file("backup" + std::to_string(tags.size()));
        std::ofstream(input, std::ios::binary) << *data;
        ProcessResult stored = engine({"store", pool.path(), input});
        ASSERT_EQ(stored.status, 0) << stored.err;
        tags.push_back(stored.out.substr(0, stored.out.find('\n')));
    }
    const std::string before = engine({"stats", pool.path()}).out;

    // The first and third expire.
    ASSERT_EQ(delete_and_compact(pool.path(), {tags[0], tags[2]}), "none");
    ProcessResult verified = engine({"verify", pool.path()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    const std::string restored = files.file("restored");
    ProcessResult back = engine({"retrieve", pool.path(), tags[1], restored});
    ASSERT_EQ(back.status, 0) << back.err;
    // Compared as a truth value so that a failure does not print megabytes of random bytes.
    EXPECT_TRUE(read_file(restored) == second) << "the kept backup shares the deleted one's data";
    for (size_t gone : {size_t(0), size_t(2)}) {
        ProcessResult refused = engine({"retrieve", pool.path(), tags[gone], "-"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("korvane-engine: 5 "), std::string::npos) << refused.err;
    }
    // The compaction gave the deleted data back.
    auto counter = [](const std::string &stats, const std::string &name) {
        // The newline put in front lets the first line match too, and it shifts positions by one,
        // so at is where the name begins in stats itself. With A 1 and B 22 on two lines, B is
        // found at 4 and its number is read from 5.
        const size_t at = ("\n" + stats).find("\n" + name + " ");
        return at == std::string::npos ? -1 : std::stoll(stats.substr(at + name.size()));
    };
    const std::string after = engine({"stats", pool.path()}).out;
    // The first's own half and the third make 2621440 bytes; the check asks for a drop of more
    // than 2097152, which leaves room for blocklets that cross from shared to deleted data.
    EXPECT_LT(counter(after, "VD_STAT_DATA_BYTES"),
              counter(before, "VD_STAT_DATA_BYTES") - int64_t(2 << 20))
        << "the first's own half and the third are no longer kept";
    vd_library_finalise();
}

} // namespace
