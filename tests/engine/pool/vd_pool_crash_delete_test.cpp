// Crashes at the changes of a store's finish and of a delete on a small pool opened from disk,
// in both crash modes: after the reopen a BLOB whose transaction returned reads whole, one cut
// short is whole or not there (never half filed); a deleted BLOB whose delete returned is gone,
// one whose delete was cut short is whole or gone (never damaged); the reopen sees an unclean
// shutdown unless the close reached its last step.
#include "engine/pool/vd_vollerand.h"

#include "engine/blob/vd_blob_tag.h"
#include "engine/cluster/vd_cluster_context.h"
#include "engine/maintenance/vd_delete.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_settings.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/fault_fs/crash_matrix.h"
#include "tests/support/pool_settings/small_pool_settings.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;

constexpr const char *UNCLEAN = "The Vollerand was uncleanly shut down.";

void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

uint32_t code_of(zr_errstack_t *error) {
    const uint32_t code = error != nullptr ? zr_errstack_get_code(error) : 0;
    drop(error);
    return code;
}

// Seeded blocklets of a few KiB.
std::vector<std::vector<uint8_t>> blocklets_of(uint32_t seed, int count) {
    std::mt19937 g(seed);
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> b(2000 + 600 * size_t(i));
        for (auto &x : b)
            x = static_cast<uint8_t>(g());
        out.push_back(std::move(b));
    }
    return out;
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>> &blocklets) {
    std::vector<uint8_t> all;
    for (const auto &b : blocklets)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

// The BLOBs of the matrix: `doomed` and `kept` are in the pool before the change, which
// stores `added` (sharing two blocklets with doomed, so the delete leaves them referenced)
// and then deletes doomed.
struct blobs {
    std::vector<std::vector<uint8_t>> doomed = blocklets_of(31, 6);
    std::vector<std::vector<uint8_t>> kept = blocklets_of(32, 5);
    std::vector<std::vector<uint8_t>> added;
    blobs() {
        added = blocklets_of(33, 4);
        added.push_back(doomed[1]);
        added.push_back(doomed[4]);
    }
};

std::vector<uint8_t> tag_of(vd_vollerand_t *pool, uint8_t fill) {
    return std::vector<uint8_t>(vd_vollerand_get_blob_tag_length(pool), fill);
}

constexpr uint8_t DOOMED = 0xD0, KEPT = 0xCE, ADDED = 0xAD;

// A transaction that stores one BLOB; whether it and its destroy (which commits it) returned.
bool stored(vd_vollerand_t *pool, const std::vector<uint8_t> &tag,
            const std::vector<std::vector<uint8_t>> &blocklets, zr_log_t *log) {
    vd_transaction_t *t = nullptr;
    if (code_of(vd_transaction_create(pool, log, &t)) != 0)
        return false;
    const bool ok = code_of(korvane_test::store_parsed_blob(t, tag, blocklets, log)) == 0;
    return code_of(vd_transaction_destroy(t, log)) == 0 && ok;
}

bool deleted(vd_vollerand_t *pool, const std::vector<uint8_t> &tag, zr_log_t *log) {
    vd_transaction_t *t = nullptr;
    if (code_of(vd_transaction_create(pool, log, &t)) != 0)
        return false;
    vd_delete_request_t request{};
    vd_blob_tag_initialise(&request.tag, tag.data(), uint32_t(tag.size()));
    request.reference_count = 1;
    const bool ok = code_of(vd_delete_blob(t, log, &request, nullptr)) == 0;
    return code_of(vd_transaction_destroy(t, log)) == 0 && ok;
}

// The BLOB read through a reading transaction: the read's code, the bytes read.
uint32_t read_once(vd_vollerand_t *pool, const std::vector<uint8_t> &tag,
                   std::vector<uint8_t> *bytes, zr_log_t *log, zr_errstack_t **error) {
    vd_transaction_t *t = nullptr;
    EXPECT_ZR_OK(vd_transaction_create(pool, log, &t));
    if (t == nullptr)
        return UINT32_MAX;
    EXPECT_ZR_OK(vd_transaction_start_operation(t, log, log, VD_ACCESS_SHARED_READ,
                                                VD_OPERATION_ORDINARY, true));
    vd_cluster_context_t *context =
        vd_cluster_context_create(vd_vollerand_get_settings(pool), vd_vollerand_get_states(pool));
    *error = korvane_test::read_blob_through_view(pool, vd_transaction_get_cluster_view(t), context,
                                                  tag, log, bytes);
    const uint32_t code = *error != nullptr ? zr_errstack_get_code(*error) : 0;
    vd_cluster_context_destroy(context);
    vd_transaction_finish_operation(t);
    EXPECT_ZR_OK(vd_transaction_destroy(t, log));
    return code;
}

// As a host reads: a sub-tree that the reopen found torn is out of service ("temporarily
// unavailable", 17) until its repair job has run, and the read is tried again meanwhile.
// Answers 0 or 5 (no such BLOB); anything else fails the test.
uint32_t read_blob(vd_vollerand_t *pool, const std::vector<uint8_t> &tag,
                   std::vector<uint8_t> *bytes, zr_log_t *log, uint64_t *waited) {
    for (int attempt = 0;; ++attempt) {
        zr_errstack_t *error = nullptr;
        const uint32_t code = read_once(pool, tag, bytes, log, &error);
        if (code == 17 && attempt < 1000) {
            drop(error);
            ++*waited;
            usleep(10000);
            continue;
        }
        if (code != 0 && code != 5)
            ADD_FAILURE() << "code " << code << ": " << zr_test::stack_lines(error);
        drop(error);
        return code;
    }
}

struct library {
    library() { EXPECT_ZR_OK(vd_library_initialise()); }
    ~library() { vd_library_finalise(); }
};

class VdPoolCrash : public ::testing::TestWithParam<ffs::crash_mode> {};

INSTANTIATE_TEST_SUITE_P(Modes, VdPoolCrash,
                         ::testing::Values(ffs::crash_mode::drop_unsynced,
                                           ffs::crash_mode::keep_some_sectors),
                         [](const auto &info) { return ffs::crash_mode_name(info.param); });

// The change opens the pool, stores a BLOB in one transaction, deletes another in a second and
// closes the pool; a crash comes at one of its changes.
TEST_P(VdPoolCrash, AFinishAndADeleteCutShortLeaveWholeBlobsOrNone) {
    ffs::matrix_dir dir("pool_delete_crash");
    library started;
    const blobs b;
    bool opened = false, added = false, gone = false;
    uint64_t seen_added = 0, seen_gone = 0, waited = 0;
    ffs::crash_matrix m;
    m.modes = {GetParam()};
    // Close to 200 changes, each run opening the pool twice: the first and last ten and every
    // fourth between (the in-place writes of the delete's BLOB pages among them).
    m.sample = ffs::sample_ends_and_every(10, 4);
    m.setup = [&](const std::string &root) {
        std::unique_ptr<vd_settings_t, void (*)(vd_settings_t *)> settings(vd_settings_create(),
                                                                           vd_settings_destroy);
        korvane_test::set_small_pool_settings(settings.get());
        vd_test::log_capture log;
        ASSERT_ZR_OK(vd_vollerand_create_pool((root + "/").c_str(), settings.get(), log.log()));
        vd_vollerand_t *pool = vd_vollerand_create((root + "/").c_str());
        ASSERT_ZR_OK(vd_vollerand_open(pool, log.log()));
        EXPECT_TRUE(stored(pool, tag_of(pool, DOOMED), b.doomed, log.log()));
        EXPECT_TRUE(stored(pool, tag_of(pool, KEPT), b.kept, log.log()));
        EXPECT_ZR_OK(vd_vollerand_close(pool, true, log.log()));
        vd_vollerand_destroy(pool);
    };
    m.change = [&](const std::string &root) {
        opened = added = gone = false;
        vd_test::log_capture log;
        vd_vollerand_t *pool = vd_vollerand_create((root + "/").c_str());
        opened = code_of(vd_vollerand_open(pool, log.log())) == 0;
        if (opened) {
            added = stored(pool, tag_of(pool, ADDED), b.added, log.log());
            gone = deleted(pool, tag_of(pool, DOOMED), log.log());
            drop(vd_vollerand_close(pool, true, log.log()));
        }
        vd_vollerand_destroy(pool);
    };
    m.check = [&](const std::string &root, const ffs::crash_point &at) {
        SCOPED_TRACE(testing::Message()
                     << "crash at " << at.n << " of " << at.total
                     << (added ? ", store returned" : "") << (gone ? ", delete returned" : ""));
        ffs::layer fs(root); // the check's own syncs need not wait for the disk
        vd_test::log_capture log;
        vd_vollerand_t *pool = vd_vollerand_create((root + "/").c_str());
        zr_errstack_t *error = vd_vollerand_open(pool, log.log());
        ASSERT_EQ(error, nullptr) << zr_test::stack_lines(error);
        bool unclean = false;
        for (const std::string &line : log.at(ZR_LOG_WARNING))
            unclean = unclean || line == UNCLEAN;
        // The close ends with the lock file's removal and its directory's sync.
        if (opened && at.n < at.total) {
            EXPECT_TRUE(unclean);
        }
        if (at.n > at.total) {
            EXPECT_FALSE(unclean);
        }

        std::vector<uint8_t> bytes;
        EXPECT_EQ(read_blob(pool, tag_of(pool, KEPT), &bytes, log.log(), &waited), 0u);
        EXPECT_TRUE(bytes == joined(b.kept)) << "the BLOB nobody touched changed";

        const uint32_t added_code =
            read_blob(pool, tag_of(pool, ADDED), &bytes, log.log(), &waited);
        if (added) {
            EXPECT_EQ(added_code, 0u) << "a BLOB whose store returned is gone";
        }
        if (added_code == 0) {
            ++seen_added;
            EXPECT_TRUE(bytes == joined(b.added)) << "a stored BLOB reads other bytes";
        }

        const uint32_t doomed_code =
            read_blob(pool, tag_of(pool, DOOMED), &bytes, log.log(), &waited);
        if (gone) {
            EXPECT_EQ(doomed_code, 5u) << "a BLOB whose delete returned is still there";
        }
        if (doomed_code == 0) {
            EXPECT_TRUE(bytes == joined(b.doomed)) << "a BLOB not yet deleted reads other bytes";
        } else {
            ++seen_gone;
        }
        EXPECT_ZR_OK(vd_vollerand_close(pool, true, log.log()));
        vd_vollerand_destroy(pool);
        if (::testing::Test::HasFailure())
            for (const auto &line : log.all())
                fprintf(stderr, "LOG %s\n", line.text.c_str());
    };
    const uint64_t total = ffs::run_crash_matrix(dir.path, m);
    EXPECT_GT(total, 20u);
    // Both outcomes of each half occur, so that the matrix crosses both.
    EXPECT_GT(seen_added, 0u);
    EXPECT_GT(seen_gone, 0u);
}

} // namespace
