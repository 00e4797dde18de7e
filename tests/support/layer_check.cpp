// The layer check of the source tree.
#include "tests/support/layer_check.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

namespace korvane_test {

namespace {

namespace fs = std::filesystem;

// Reads the #include lines of the tree's .h and .cpp files and reports those that break the folder
// order or reach into another folder's private header. layer_check collects paths relative to the
// root and hands each to check_file, which looks up the file and the include in one static table
// and appends to a shared list; layer_report turns that list into text. Files outside the table
// answer to the private header rule alone.
struct layer_t {
    const char *folder;
    std::vector<const char *> below; // the folders it may include besides its own
};

// Lowest first; a file belongs to the layer of the longest folder that holds it.
const std::vector<layer_t> &layers() {
    static const std::vector<layer_t> table = [] {
        std::vector<const char *> core = {"utility/core", "utility/core/md5", "platform"};
        auto with = [](std::vector<const char *> a, std::vector<const char *> b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        // Each set is a folder plus the set it builds on, and the folder's own row takes the set
        // before it: engine gets net_storage, that is utility/net, utility/storage, filters and
        // the three of core.
        const auto filters = with({"filters"}, core);
        const auto net_storage = with({"utility/net", "utility/storage"}, filters);
        const auto engine = with({"engine"}, net_storage);
        const auto vfst = with({"vfst"}, engine);
        const auto plugin = with({"lib/stspiKorvane", "transport"}, vfst);
        return std::vector<layer_t>{
            {"platform", {}},
            {"utility/core/md5", {}},
            {"utility/core", {"utility/core/md5", "platform"}},
            {"filters", core},
            {"utility/net", filters},
            {"utility/storage", filters},
            {"engine", net_storage},
            {"vfst", engine},
            {"transport", {"utility/core/md5", "platform"}},
            {"lib/stspiKorvane", with({"transport"}, vfst)},
            {"appliance", plugin},
            {"tools/host", {"lib/stspiKorvane", "transport", "platform"}},
            {"tools/engine", vfst},
        };
    }();
    return table;
}

// The slash after the prefix is required, so engine2/a.h is not under engine; the size test comes
// first and keeps the index inside the string.
bool under(const std::string &path, const std::string &folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// The layer of a path, or null for a path in no layer (tests, bench, fuzz, build files).
const layer_t *layer_of(const std::string &path) {
    const layer_t *best = nullptr;
    for (const auto &l : layers())
        if (under(path, l.folder) &&
            (!best || std::string(l.folder).size() > std::strlen(best->folder)))
            best = &l;
    return best;
}

bool private_header(const std::string &include) {
    const std::string name = fs::path(include).filename().string();
    return name.size() > 6 && name.compare(name.size() - 6, 6, "_int.h") == 0;
}

// A private header's own: the files of its folder (and below) and the tests of that folder.
bool may_include_private(const std::string &file, const std::string &include) {
    // engine/a_int.h is open to engine/ and tests/engine/. A bare a_int.h gives an empty folder,
    // which no relative path is under, so it is refused everywhere.
    const std::string folder = fs::path(include).parent_path().string();
    return under(file, folder) || under(file, "tests/" + folder);
}

void check_file(const std::string &root, const std::string &rel,
                std::vector<layer_violation> *out) {
    static const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
        std::ifstream in(root + "/" + rel);
    std::string line;
    const layer_t *own = layer_of(rel);
    for (int n = 1; std::getline(in, line); n++) {
        std::smatch m;
        if (!std::regex_search(line, m, include_line))
            continue;
        const std::string inc = m[1];
        if (private_header(inc) && !may_include_private(rel, inc)) {
            out->push_back(
                {rel, n, inc,
                 "private to " + fs::path(inc).parent_path().string() + "/ and its tests"});
            // One violation per include: a refused private header is not judged by layer as well.
            continue;
        }
        const layer_t *target = layer_of(inc);
        // Without a layer on either side there is no order to check. Comparing pointers works
        // because both point into the static table.
        if (!own || !target || target == own)
            continue;
        // The match is by exact folder, so utility/core in a row does not admit utility/core/md5.
        // Text is compared, as equal literals need not share an address.
        const auto &below = own->below;
        if (std::find_if(below.begin(), below.end(), [&](const char *f) {
                return std::string(f) == target->folder;
            }) == below.end())
            out->push_back(
                {rel, n, inc, std::string(own->folder) + " may not include " + target->folder});
    }
}

} // namespace

std::vector<layer_violation> layer_check(const std::string &root) {
    std::vector<std::string> files;
    std::vector<std::string> tops = {"tests", "bench", "fuzz"};
    for (const auto &l : layers())
        tops.push_back(l.folder);
    for (const auto &top : tops) {
        const fs::path dir = fs::path(root) / top;
        std::error_code ec;
        if (!fs::is_directory(dir, ec))
            continue;
        for (auto it = fs::recursive_directory_iterator(dir, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const std::string ext = it->path().extension().string();
            if (it->is_regular_file() && (ext == ".h" || ext == ".cpp"))
                files.push_back(fs::relative(it->path(), root).string());
        }
    }
    std::sort(files.begin(), files.end());
    // utility/core/md5 is walked twice, on its own and within utility/core; unique drops only
    // neighbours, so the sort has to come first.
    files.erase(std::unique(files.begin(), files.end()), files.end());
    std::vector<layer_violation> out;
    for (const auto &f : files)
        check_file(root, f, &out);
    return out;
}

// One line per violation, such as engine/a.cpp:3: includes "vfst/b.h": engine may not include
// vfst; empty when there are none.
std::string layer_report(const std::vector<layer_violation> &violations) {
    std::string text;
    for (const auto &v : violations)
        text += v.file + ":" + std::to_string(v.line) + ": includes \"" + v.include +
                "\": " + v.why + "\n";
    return text;
}

} // namespace korvane_test
