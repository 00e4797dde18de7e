// The layer check of the source tree: every include of a product file points down the layers
// (or stays in its own layer), and a module's private header (name_int.h) is included only by
// the files of its own folder and by the tests of that folder.
#pragma once

#include <string>
#include <vector>

namespace korvane_test {

struct layer_violation {
    std::string file; // relative to the root
    int line = 0;
    std::string include;
    std::string why;
};

// Reads every .h and .cpp under root's product folders, tests/, bench/ and fuzz/ and answers what
// breaks the rules, in file order. The layers, lowest first: platform and utility/core/md5;
// utility/core; filters; utility/net and utility/storage (neither includes the other); engine;
// vfst; lib/stspiKorvane, which also reaches transport (which stands apart: it includes only
// platform and utility/core/md5); then the programs: appliance (zulsim), tools/host (the plugin's
// host interface and the transport's records), tools/engine.
std::vector<layer_violation> layer_check(const std::string &root);

// One line per violation: "FILE:LINE: includes \"INCLUDE\": WHY".
std::string layer_report(const std::vector<layer_violation> &violations);

} // namespace korvane_test
