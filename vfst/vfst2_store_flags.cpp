// Decoding of the store flags.
#include "vfst/vfst2_store_flags.h"

#include "vfst/vfst2_frame.h"

#include <utility>

namespace {

// Indexes into the option words; the remaining words, 4 to 6, keep the 1 that the reset gives
// them, as no flag here reaches them.
enum word : uint32_t { CHECK_DATA, SKIP_COMPACTION, SKIP_COMPRESSION, SKIP_DEDUPLICATION };
constexpr uint8_t FILTER_DEFAULT = 1, FILTER_METADATA = 3, FILTER_RANDOM = 4;

} // namespace

// Decoding only turns switches on, so one set by an earlier decode stays at 1 until this reset
// clears it.
void vfst2_store_reset_options(vfst2_store_options_t *o, vfst2_filter_options_t *f) {
    *o = {{0, 0, 0, 0, 1, 1, 1}};
    *f = {{FILTER_DEFAULT, 0, 0}};
}

vfst2_status_t vfst2_store_decode_flags(const char *internal_name, uint64_t flags, uint16_t shift,
                                        vfst2_store_options_t *o, vfst2_filter_options_t *f,
                                        uint32_t *vnp, char **message) {
    // Only the low 16 bits take the shift; the upper half of the word survives.
    f->words[2] = (f->words[2] & 0xFFFF0000u) | shift;
    *vnp = 0;
    const std::pair<uint64_t, word> switches[] = {
        {VFST2_FLAG_SKIP_COMPRESSION, SKIP_COMPRESSION},
        {VFST2_FLAG_SKIP_COMPACTION, SKIP_COMPACTION},
        {VFST2_FLAG_SKIP_DEDUPLICATION, SKIP_DEDUPLICATION},
        {VFST2_FLAG_IMMUNITY, CHECK_DATA}};
    for (auto [flag, at] : switches)
        if ((flags & flag) != 0)
            o->words[at] = 1;
    // A refusal comes after the shift and switches were written, so the caller's options are
    // already changed when this returns an error.
    if ((flags & VFST2_FLAG_SKIP_SOURCE_COMPRESSION) != 0 && (flags & VFST2_FLAG_VNP) == 0) {
        vfst2_report_error(message,
                           "%s failed: Flag VFST2_FLAG_SKIP_SOURCE_COMPRESSION is only supported "
                           "in conjunction with VFST2_FLAG_VNP.",
                           internal_name);
        return VFST2_INVALID_ARGUMENT;
    }
    // Only the low byte is replaced: after a reset, 1 becomes 3 with the metadata flag, or 4 if
    // the random flag is set too.
    if ((flags & VFST2_FLAG_FILTER_METADATA) != 0)
        f->words[0] = (f->words[0] & ~0xFFu) |
                      ((flags & VFST2_FLAG_FILTER_RANDOM) != 0 ? FILTER_RANDOM : FILTER_METADATA);
    return VFST2_SUCCESS;
}
