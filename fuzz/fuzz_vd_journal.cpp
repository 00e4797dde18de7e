// Journal files of arbitrary bytes, opened as a pool does after a stop: whatever the bytes, the
// open answers an error stack or a journal whose queries, a close and a sync work. No
// assertion (the default handler aborts), no over-read, no allocation sized by the file's
// fields beyond its own length.
//
// Input: the file as it stands, or (first byte odd) its blocks resealed, every MD5 and the
// header's chain made good, so that the entries themselves are read.
#include "engine/maintenance/vd_journal.h"
#include "engine/settings/vd_settings.h"
#include "fuzz/file_fuzz.h"
#include "utility/core/zr_md5.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace file_fuzz;

namespace {

void reseal(std::vector<uint8_t> &file) {
    if (file.size() < 512)
        return;
    std::vector<uint8_t> trailers;
    for (size_t b = 1; (b + 1) * 512 <= file.size(); ++b) {
        sf_md5_buffer(&file[b * 512], 496, &file[b * 512 + 496]);
        trailers.insert(trailers.end(), &file[b * 512 + 496], &file[b * 512 + 512]);
    }
    sf_md5_buffer(trailers.data(), static_cast<uint32_t>(trailers.size()), &file[6]);
    sf_md5_buffer(file.data(), 496, &file[496]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 64 * 512)
        return 0;
    std::vector<uint8_t> file(data + 1, data + size);
    if ((data[0] & 1) != 0)
        reseal(file);
    static const std::string path = scratch("fuzz_vd_journal") + ".dat";
    write_all(path, file.data(), file.size());

    static vd_settings_t *settings = vd_settings_create();
    static zr_log_t *log = zr_log_create(nullptr, "fuzz", nullptr);
    vd_journal_t *journal = nullptr;
    zr_errstack_t *error = vd_journal_open(path.c_str(), log, settings, nullptr, false, &journal);
    if (error != nullptr) {
        if (journal != nullptr)
            abort();
        drop(error);
        return 0;
    }
    zr_array_t *clusters = vd_journal_get_open_clusters(journal);
    zr_array_t *blobs = vd_journal_get_open_blobs(journal);
    if (zr_array_count(clusters) != 0) {
        uint32_t first = *static_cast<uint32_t *>(zr_array_get(clusters, 0));
        if (!vd_journal_is_cluster_open(journal, first))
            abort();
        drop(vd_journal_add_close_cluster(journal, first));
    }
    if (zr_array_count(blobs) != 0) {
        const auto *tag = static_cast<const vd_blob_tag_t *>(zr_array_get(blobs, 0));
        if (!vd_journal_is_blob_open(journal, tag))
            abort();
    }
    (void)vd_journal_is_empty(journal);
    (void)vd_journal_is_full(journal);
    drop(vd_journal_sync_if_needed(journal, log, true));
    zr_array_destroy(clusters);
    zr_array_destroy(blobs);
    drop(vd_journal_destroy(journal, log, false));
    return 0;
}
