// The DisabledFilters text read into an enable mask and printed back, over the registered
// filters.
#include "filters/stream/vd_filter.h"
#include "tests/filters/stream/stream_filter_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The one is widened to 64 bits before the shift, so a type up to 63 keeps its place in the mask;
// bit(10) is 0x400.
constexpr uint64_t bit(unsigned type) {
    return uint64_t{1} << type;
}

// Each text is parsed into a fresh mask, and a mask that read without error is printed back. The
// printed form follows the mask and not the text: "cpio_newc, tar" comes back as "tar, cpio_newc",
// and a list that names every filter comes back as "All".
TEST(VdFilterOptions, ParseAndPrint) {
    stream_filter_test::package filters;
    uint64_t all = 0;
    // The "All" rows expect exactly these bits cleared, so this list must agree with the types of
    // the built-in registrations.
    for (unsigned type : {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 26})
        all |= bit(type);
    struct row {
        const char *text;
        uint64_t disabled; // bits cleared, also after an error (as far as the text got)
        const char *error;
        const char *printed; // the mask printed back, for texts that read
    } rows[] = {
        {"None", 0, nullptr, "None"},
        {"none", 0, nullptr, "None"},
        {"All", all, nullptr, "All"},
        {"ALL", all, nullptr, "All"},
        {"tar,cpio_newc", bit(10) | bit(20), nullptr, "tar, cpio_newc"},
        {"  TAR ,\tCpio_NewC  ", bit(10) | bit(20), nullptr, "tar, cpio_newc"},
        {"cpio_newc, tar", bit(10) | bit(20), nullptr, "tar, cpio_newc"},
        {"netappdump, tar, cpio_newc", bit(10) | bit(20) | bit(21), nullptr,
         "tar, cpio_newc, netappdump"},
        {"tar,mtf", bit(10) | bit(22), nullptr, "tar, mtf"},
        {"MTF , Tar", bit(10) | bit(22), nullptr, "tar, mtf"},
        {"luminex, rman32K, tsm", bit(26) | bit(19) | bit(13), nullptr, "tsm, rman32K, luminex"},
        {"tar, commvault, networker, tsm, hpdp, rman2K, rman4K, rman8K, rman16K, rman32K, "
         "cpio_newc, netappdump, mtf, luminex",
         all, nullptr, "All"},
        {"", 0, nullptr, "None"},
        {"tar, All", bit(10), "\"All\" can only be used as a single option.", nullptr},
        {"None, tar", 0, "\"None\" can only be used as a single option.", nullptr},
        {"tar,,cpio_newc", bit(10), "Unknown ISV Filter option \"\".", nullptr},
        {"tar,", bit(10), "Missing ISV Filter option after ','.", nullptr},
        {"tar cpio_newc", bit(10), "Missing ',' delimiter.", nullptr},
        {"tar, tar", bit(10), "Filter \"tar\" exists more than once in the options list.", nullptr},
        {"tarball", 0, "Unknown ISV Filter option \"tarball\".", nullptr},
        // Names that are not filter options never disable anything.
        {"unknown", 0, "Unknown ISV Filter option \"unknown\".", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        uint64_t mask = 0;
        zr_errstack_t *error = vd_filter_options_parse(&mask, r.text);
        // A set bit means enabled, hence the inversion: "tar, tar" must leave ~0x400, since the
        // first name was taken before the second failed. With the mask starting at 0, even "None"
        // and the empty text need the parser to write it.
        EXPECT_EQ(mask, ~r.disabled);
        if (r.error != nullptr) {
            EXPECT_EQ(zr_test::stack_lines(error), r.error);
            EXPECT_EQ(zr_errstack_get_code(error), ZR_ERRSTACK_NO_CODE);
            zr_errstack_destroy(error);
            continue;
        }
        EXPECT_ZR_OK(error);
        // The rope belongs to the caller and is destroyed after the comparison.
        zr_rope_t *text = vd_filter_options_text(mask);
        EXPECT_STREQ(zr_rope_text(text), r.printed);
        zr_rope_destroy(text);
    }
}

} // namespace
