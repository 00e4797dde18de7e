// The cluster body tree: paths, directories, and the file work on bodies.
#include "engine/cluster/vd_cluster_body_tree.h"

#include "engine/settings/vd_log.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_mem.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Creation writes these two guards into the tree and vd_cluster_body_tree_check compares them.
// Destruction swaps in the two dead values just before the memory is freed, so a late call on a
// destroyed tree can fail the check instead of passing as a live one.
constexpr uint32_t HEAD = 0x1111FD12;
constexpr uint32_t TAIL = 0xF1015DC1;
constexpr uint32_t HEAD_DEAD = 0xEEEE02ED;
constexpr uint32_t TAIL_DEAD = 0x0EFEA23E;
// Ranks for the two mutexes. Preserving holds the preserve mutex while save_body may take the tree
// mutex, so the tree mutex is the inner one. Taking them in the opposite order elsewhere could
// deadlock.
constexpr int32_t RANK = 27;
constexpr int32_t PRESERVE_RANK = 26;
// Unbuffered I/O only where buffer, offset and length suit any sector size.
constexpr uint32_t DIRECT_UNIT = 4096;
// Fills the part of a ranged read's buffer that the file did not supply.
constexpr uint8_t FILL = 0xFE;

// True when nothing is at the path (or a directory on the way is missing).
bool missing(const std::string &path) {
    // Other stat failures, such as a lack of permission, give false, so callers keep and return
    // their original error instead of treating the file as absent.
    struct stat record;
    return stat(path.c_str(), &record) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Cuts at the last slash: "pool/cluster_bodies/01_0002" gives "pool/cluster_bodies". A name
// without a slash has the current directory as its parent.
std::string parent_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The level comes first, in two digits, then the digit padded to four: level 2 with digit 37 gives
// "02_0037". parse_level reads this form back, so the two must change together.
std::string level_name(uint32_t level, uint32_t digit) {
    char name[32];
    snprintf(name, sizeof name, "%02" PRIu32 "_%04" PRIu32, level, digit);
    name[7] = '\0';
    return name;
}

// Digit 12 gives "0012.dat", or "0012.tmp" for a temporary body. The name is held to eight
// characters, so 12345 gives "12345.da", the five-digit form that parse_file accepts when the
// furcation is above 9999.
std::string file_name(uint32_t digit, bool temporary) {
    char name[32];
    snprintf(name, sizeof name, "%04" PRIu32 "%s", digit, temporary ? ".tmp" : ".dat");
    name[8] = '\0';
    return name;
}

std::string body_directory(const vd_cluster_body_tree_t *tree) {
    return zr_file_path_string(&tree->body_directory);
}

// The directory of cluster n's body file (the leaf directory).
std::string leaf_directory(const vd_cluster_body_tree_t *tree, uint32_t n) {
    // Clusters count from 1 but digits are taken from n - 1, so cluster 1 has zeros throughout.
    // With furcation 100 and depth 3, cluster 20351 has index 20350 and digits 2, 3 and 50: its
    // directory is "02_0002/01_0003" under the body directory, and 50 names the file. At depth 1
    // the loop does not run and bodies lie directly in the body directory.
    std::string path = body_directory(tree);
    for (uint32_t level = tree->depth - 1; level >= 1; --level)
        path += "/" + level_name(level, vd_cluster_body_tree_digit(n - 1, level, tree->furcation));
    return path;
}

// The lowest digit names the file; the higher ones were used up by the directories. Zero is not a
// cluster number: n - 1 would wrap to 4294967295 and give a path that belongs to no cluster.
std::string body_path(const vd_cluster_body_tree_t *tree, uint32_t n, bool temporary) {
    ZR_ASSERT(n != 0, "Cluster is zero.");
    return leaf_directory(tree, n) + "/" +
           file_name(vd_cluster_body_tree_digit(n - 1, 0, tree->furcation), temporary);
}

// A new or renamed entry is sure to survive a crash only once its directory is synced, which is
// why the makers of directories and the writers of bodies come through here. In analysis mode it
// does nothing and reports success.
zr_errstack_t *sync_directory(vd_cluster_body_tree_t *tree, zr_log_t *log,
                              const std::string &directory) {
    if (tree->analysis != 0)
        return nullptr;
    return vd_wrapper_sync_directory(tree->stats, log, true, directory.c_str());
}

// save_body reads this count without the mutex while another thread may be raising it under the
// mutex, so both sides go through atomic_ref. A plain read would be a data race.
uint64_t directories_made(vd_cluster_body_tree_t *tree) {
    return std::atomic_ref<uint64_t>(tree->directories_made).load(std::memory_order_acquire);
}

// An existing directory is no error; the caller holds the tree mutex (or has the tree alone).
zr_errstack_t *make_directory(vd_cluster_body_tree_t *tree, zr_log_t *log,
                              const std::string &path) {
    zr_errstack_t *error = vd_wrapper_create_directory(
        tree->stats, log, true, path.c_str(), static_cast<uint32_t>(path.size()), ZR_FT_DIRECTORY);
    // The count rises only for a directory really made here. save_body compares two readings of it
    // to learn whether a directory appeared during its attempt.
    if (error == nullptr)
        std::atomic_ref<uint64_t>(tree->directories_made)
            .fetch_add(1, std::memory_order_acq_rel);
    // Code 2 is the already-existing case. The error object is owned here, so it is destroyed
    // before success is returned, and the count stays as it was.
    if (error != nullptr && zr_errstack_get_code(error) == 2) {
        zr_errstack_destroy(error);
        return nullptr;
    }
    return error;
}

// Makes sure a directory exists, creating it when missing.
zr_errstack_t *ensure_directory(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                const std::string &path) {
    // The check avoids a needless create call. If the directory appears between the check and the
    // creation, make_directory still reports success.
    uint32_t exists = 0;
    zr_errstack_t *error = vd_wrapper_directory_exists(tree->stats, log, path.c_str(), &exists);
    if (error == nullptr && exists == 0)
        error = make_directory(tree, log, path);
    return error;
}

// The whole chain of cluster n, from the pool directory down; the caller holds the tree mutex.
zr_errstack_t *recreate_chain(vd_cluster_body_tree_t *tree, zr_log_t *log, uint32_t n) {
    // Works from the top down because a directory can be made only inside one that exists. The
    // first failure ends the work, and levels already made stay in place.
    zr_errstack_t *error = ensure_directory(tree, log, zr_file_path_string(&tree->pool_directory));
    if (error == nullptr)
        error = ensure_directory(tree, log, body_directory(tree));
    std::string path = body_directory(tree);
    for (uint32_t level = tree->depth - 1; level >= 1 && error == nullptr; --level) {
        path += "/" + level_name(level, vd_cluster_body_tree_digit(n - 1, level, tree->furcation));
        error = ensure_directory(tree, log, path);
        if (error != nullptr) {
            zr_errstack_add(error, "Internal reference #3F0CC7B7.");
            zr_errstack_add(error, "Error re-creating directory \"%s\".", path.c_str());
        } else {
            // The parent is synced even when the directory was already there, since its entry may
            // not have reached the disk yet.
            error = sync_directory(tree, log, parent_of(path));
        }
    }
    return error;
}

// The directories of cluster n, made when n is the first of its leaf directory; the caller holds
// the tree mutex.
zr_errstack_t *create_directories(vd_cluster_body_tree_t *tree, zr_log_t *log, uint32_t n) {
    const uint32_t f = tree->furcation;
    // A leaf directory holds f consecutive clusters, so only the first of them can need new
    // directories. With furcation 100 those are clusters 1, 101, 201 and so on; the rest return at
    // once.
    if (n != 1 && (n - 1) % f != 0)
        return nullptr;
    std::string path = body_directory(tree);
    zr_errstack_t *error = nullptr;
    for (uint32_t level = tree->depth - 1; level >= 1; --level) {
        uint32_t digit = vd_cluster_body_tree_digit(n - 1, level, f);
        path += "/" + level_name(level, digit);
        // A level needs a directory only where its digit differs from that of the cluster before,
        // whose index is n - 2. With furcation 100 and depth 3, cluster 201 changes level 1 alone,
        // from 1 to 2, while cluster 10001 changes level 2 from 0 to 1 and level 1 from 99 to 0,
        // so both are made. Cluster 1 has no predecessor and n - 2 would wrap, so it skips the
        // comparison.
        if (n != 1 && vd_cluster_body_tree_digit(n - 2, level, f) == digit)
            continue;
        error = make_directory(tree, log, path);
        if (error != nullptr) {
            // Skipping unchanged levels relies on the earlier directories still being there. If
            // the parent has vanished, the whole chain is rebuilt from the pool directory down
            // instead of reporting the error.
            if (missing(parent_of(path))) {
                zr_errstack_destroy(error);
                return recreate_chain(tree, log, n);
            }
            zr_errstack_add(error, "Error creating cluster directory.");
            return error;
        }
        // The new entry is put on disk in its parent before anything is made one level deeper.
        if ((error = sync_directory(tree, log, parent_of(path))) != nullptr)
            return error;
    }
    return nullptr;
}

// A directory entry's value when its name is a level-L name with a value below F.
bool parse_level(const std::string &name, uint32_t level, uint32_t f, uint32_t *value) {
    // The size test comes first so that the fixed positions read below exist. Seven characters
    // hold a four-digit value and eight a five-digit one.
    if ((name.size() != 7 && name.size() != 8) || name[2] != '_')
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (i != 2 && (name[i] < '0' || name[i] > '9'))
            return false;
    if (static_cast<uint32_t>((name[0] - '0') * 10 + (name[1] - '0')) != level)
        return false;
    // At most five checked decimal digits remain, so the conversion cannot throw. A value must be
    // below the furcation to be a digit: with furcation 100, "01_0099" is accepted at level 1 and
    // "01_0100" is foreign.
    uint64_t v = std::stoull(name.substr(3));
    if (v >= f)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// A ".tmp" counts like a ".dat", so a cluster whose body exists only as a temporary file still
// raises the highest number found. When both are present the value is listed twice, which does no
// harm because walk takes the maximum.
bool parse_file(const std::string &name, uint32_t f, uint32_t *value) {
    if (name.size() != 8)
        return false;
    size_t digits;
    // The place of the dot decides how many digits to read: four for "0012.dat", five for
    // "12345.da". Five digits are tried only when the furcation allows values above 9999.
    if (name.compare(4, 4, ".dat") == 0 || name.compare(4, 4, ".tmp") == 0)
        digits = 4;
    else if (f > 9999 && name.compare(5, 3, ".da") == 0)
        digits = 5;
    else
        return false;
    for (size_t i = 0; i < digits; ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    uint64_t v = std::stoull(name.substr(0, digits));
    if (v >= f)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// One listing of a directory: the values of the entries that parse (directories at a level above
// 0, files at level 0); foreign entries are logged.
zr_errstack_t *list_directory(vd_cluster_body_tree_t *tree, zr_log_t *log, const std::string &dir,
                              uint32_t level, std::vector<uint32_t> *values) {
    values->clear();
    zr_dirread_t *reader = zr_dirread_create();
    std::string text = dir + "/";
    zr_errstack_t *error = vd_wrapper_open_directory(log, true, reader, text.c_str(),
                                                     static_cast<uint32_t>(text.size()));
    if (error != nullptr) {
        zr_dirread_destroy(reader);
        return error;
    }
    zr_rope_t name;
    // One rope serves the whole listing. Its length is set back to zero before each read so that
    // an entry does not carry text from the one before.
    zr_rope_initialise(&name, nullptr);
    for (;;) {
        uint32_t end = 0, kind = 0;
        zr_rope_set_length(&name, 0);
        if ((error = vd_wrapper_read_directory(log, true, reader, &name, &end, &kind)) != nullptr ||
            end != 0)
            break;
        std::string entry(zr_rope_text(&name), zr_rope_length(&name));
        uint32_t value = 0;
        // Both name and kind must fit. A plain file named like a level directory, or a directory
        // named like a body, is logged as foreign and skipped, so it cannot distort the highest
        // number.
        bool ours = level == 0 ? kind == ZR_FT_FILE && parse_file(entry, tree->furcation, &value)
                               : kind == ZR_FT_DIRECTORY &&
                                     parse_level(entry, level, tree->furcation, &value);
        if (ours)
            values->push_back(value);
        else
            VD_LOG(log, ZR_LOG_WARNING, "Found foreign file \"%s\" in repository. Ignored.",
                   (dir + "/" + entry).c_str());
    }
    zr_rope_finalise(&name);
    // The directory is closed even after a failed read, and the earlier error wins. After an error
    // the values may be a partial list, so callers must not use them.
    error = zr_errstack_keep_first(error, vd_wrapper_close_directory(log, true, reader));
    zr_dirread_destroy(reader);
    return error;
}

// The weight of a digit at level k, computed in 64 bits because it can pass 32 bits: 2048 to the
// power 3 is 8589934592. Level 0 has weight 1.
uint64_t power(uint32_t f, uint32_t k) {
    uint64_t p = 1;
    for (uint32_t i = 0; i < k; ++i)
        p *= f;
    return p;
}

// The highest body below dir (at level L, values accumulated so far), 0 when none.
zr_errstack_t *walk(vd_cluster_body_tree_t *tree, zr_log_t *log, const std::string &dir,
                    uint32_t level, uint64_t accumulated, uint64_t *result) {
    *result = 0;
    std::vector<uint32_t> values;
    if (level == 0) {
        zr_errstack_t *error = list_directory(tree, log, dir, 0, &values);
        // The highest file value completes the zero-based index and the added 1 turns it into a
        // cluster number, so zero is left free to mean that nothing was found. An accumulated
        // 20300 with highest file 50 gives 20351.
        if (error == nullptr && !values.empty()) {
            uint32_t highest = 0;
            for (uint32_t v : values)
                highest = std::max(highest, v);
            *result = accumulated + highest + 1;
        }
        return error;
    }
    ZR_ASSERT(level < tree->depth, "Depth too high.");
    zr_errstack_t *error = list_directory(tree, log, dir, level, &values);
    // Values at or above the limit have been searched already. Each pass takes the largest value
    // still below it, so subtrees are visited from the highest down without sorting the list.
    uint64_t limit = UINT64_MAX; // exclusive
    while (error == nullptr) {
        uint32_t best = 0, candidates = 0;
        for (uint32_t v : values)
            if (v < limit) {
                best = candidates == 0 ? v : std::max(best, v);
                ++candidates;
            }
        if (candidates == 0)
            break;
        // The chosen value is weighted by its level and passed down. With furcation 100, value 2
        // at level 2 adds 20000 and value 3 at level 1 adds 300. A higher digit outweighs
        // everything below it, so the first subtree with a body holds the answer and lower
        // siblings need no listing.
        error = walk(tree, log, dir + "/" + level_name(level, best), level - 1,
                     accumulated + best * power(tree->furcation, level), result);
        // Zero without an error means the subtree holds no bodies, so the search goes on with the
        // next lower sibling. With a single candidate there is none left, and the result stays
        // zero for the caller one level up to handle in the same way.
        if (error != nullptr || *result != 0 || candidates == 1)
            break;
        limit = best;
    }
    return error;
}

// The save common to writing and preserving: the body to the ".dat" or the ".tmp" file, its data
// synced. A ".tmp" is written from empty.
zr_errstack_t *save_body(vd_cluster_body_tree_t *tree, zr_log_t *log, uint32_t n,
                         const vd_cluster_body_t *body, bool temporary, int64_t *written) {
    *written = 0;
    // Call this without the tree mutex: the recovery below takes it. The number of bytes the
    // wrapper reports comes back through written, and is zero when no save was reached.
    const std::string path = body_path(tree, n, temporary);
    const uint32_t size = vd_cluster_body_get_size(body);
    const uint8_t *data = vd_cluster_body_get_buffer(body);
    uint32_t flags = FILE_BINARY;
    // An empty body also has a remainder of zero, so it is excluded by name. A body of 12288 bytes
    // in an aligned buffer qualifies; one of 12300 bytes uses normal I/O.
    if (tree->direct_io != 0 && size != 0 && size % DIRECT_UNIT == 0 &&
        reinterpret_cast<uintptr_t>(data) % DIRECT_UNIT == 0)
        flags |= FILE_DIRECT;
    // Kept as one step because it may run twice, and each run builds its mode afresh from flags.
    // After a reservation the truncate flag is left out, since emptying the file could give the
    // reserved space back. A ".dat" is overwritten in place with neither; the caller cuts off any
    // old tail.
    auto attempt = [&]() -> zr_errstack_t * {
        uint32_t mode = flags;
        if (temporary && tree->preallocation != 0) {
            // Created empty with the body's space reserved; the write then fills it.
            if (zr_errstack_t *error =
                    vd_wrapper_allocate_file(tree->stats, log, true, path.c_str(), size, false))
                return error;
        } else if (temporary) {
            mode |= FILE_TRUNC;
        }
        return vd_wrapper_save_file(tree->stats, log, true, path.c_str(), mode, data, size,
                                    written);
    };
    // Read before the attempt on purpose. A later reading could already include a directory made
    // during the attempt, and the failure would then look unrelated to directories.
    const uint64_t made = directories_made(tree);
    zr_errstack_t *error = attempt();
    if (error != nullptr) {
        // The directory may be missing, or have been missing at the attempt and made since by
        // another writer: directories are made under the mutex, so under it the count tells.
        bool lacking = false, made_since = false;
        {
            zr_mutex_hold hold(tree->mutex);
            lacking = missing(parent_of(path));
            made_since = directories_made(tree) != made;
        }
        // A failure with neither sign has another cause and is returned without a second try.
        if (lacking || made_since) {
            zr_errstack_destroy(error);
            if (lacking)
                VD_LOG(log, ZR_LOG_WARNING,
                       "Cluster directory \"%s\" is missing. Internal reference #%s. "
                       "Recreating...",
                       parent_of(path).c_str(), "50FF6D26");
            {
                // The mutex was released in between, so another writer may have rebuilt the chain
                // first. That is fine, because recreate_chain accepts directories that exist.
                zr_mutex_hold hold(tree->mutex);
                error = recreate_chain(tree, log, n);
            }
            // The save is repeated once. A second failure is final, so a directory that keeps
            // vanishing cannot hold the caller in a loop.
            if (error == nullptr)
                error = attempt();
        }
    }
    if (error != nullptr && temporary) {
        // A ".tmp" that did not reach the disk whole is never promoted later.
        zr_errstack_t *undo = vd_wrapper_delete_path(
            tree->stats, log, true, path.c_str(), static_cast<uint32_t>(path.size()), ZR_FT_FILE);
        // The caller needs the reason for the failed save, so a failure of the cleanup is dropped.
        if (undo != nullptr)
            zr_errstack_destroy(undo);
    }
    return error;
}

// The data of a file by name on disk.
zr_errstack_t *sync_file(const std::string &path) {
    zr_file_t *file = nullptr;
    zr_errstack_t *error = file_open(&file, path.c_str(), FILE_READ_WRITE | FILE_BINARY);
    if (error != nullptr)
        return vd_wrapper_map_error(error, true);
    error = file_sync(file);
    // The file is closed even when the sync failed, and the sync error takes precedence over one
    // from closing.
    error = zr_errstack_keep_first(error, file_close(file));
    return vd_wrapper_map_error(error, true);
}

} // namespace

// Digit k of m in base f, with digit 0 the lowest. For m = 20350 and f = 100, one division leaves
// 203 for k = 1, and 203 % 100 gives 3. Directory and file names are built from it, so a change
// here moves existing bodies to other paths.
uint32_t vd_cluster_body_tree_digit(uint32_t m, uint32_t k, uint32_t f) {
    ZR_ASSERT(k <= 100, "Digit arg.");
    ZR_ASSERT(f != 0 && f <= 65536, "Base arg.");
    if (f == 0)
        return 0;
    // Once m is zero the higher digits are zero too, so the loop can stop early.
    for (uint32_t i = 0; i < k && m != 0; ++i)
        m /= f;
    return m % f;
}

// The guard strength looks at the two guards alone and is cheap enough for the start of each
// operation. Any other strength also requires statistics and a body directory.
void vd_cluster_body_tree_check(const vd_cluster_body_tree_t *tree, uint32_t strength) {
    ZR_ASSERT(tree != nullptr, "Cluster body tree is NULL.");
    if (tree == nullptr)
        return;
    ZR_ASSERT(tree->head_guard == HEAD, "Mag1.");
    ZR_ASSERT(tree->tail_guard == TAIL, "Mag2.");
    if (strength == ZR_CHECK_GUARDS)
        return;
    ZR_ASSERT(tree->stats != nullptr, "Stats is NULL.");
    ZR_ASSERT(zr_file_path_length(&tree->body_directory) != 0, "Cluster bodies directory.");
}

// Makes the body directory without needing a tree. Unlike make_directory, it returns an error when
// the directory already exists. The name must stay equal to the one appended in
// vd_cluster_body_tree_create, or the tree would look elsewhere.
zr_errstack_t *vd_cluster_body_tree_create_directory(vd_statistics_t *stats, zr_log_t *log,
                                                     const zr_rope_t *pool_directory) {
    zr_file_path_t path;
    zr_file_path_initialise(&path, zr_rope_text(pool_directory));
    zr_file_path_append(&path, "cluster_bodies");
    zr_errstack_t *error = vd_wrapper_create_directory(stats, log, true, zr_file_path_string(&path),
                                                       zr_file_path_length(&path), ZR_FT_DIRECTORY);
    if (error != nullptr) {
        zr_errstack_add(error, "Internal reference #34BF8409.");
        zr_errstack_add(error, "Error creating directory \"%s\".", zr_file_path_string(&path));
    }
    zr_file_path_finalise(&path);
    return error;
}

zr_errstack_t *vd_cluster_body_tree_create(vd_cluster_body_tree_t **out, zr_log_t *log,
                                           vd_statistics_t *stats, const zr_rope_t *pool_directory,
                                           const vd_settings_t *settings) {
    *out = nullptr;
    ZR_ASSERT(pool_directory != nullptr && !zr_rope_is_empty(pool_directory),
              "Directory is empty.");
    auto *tree =
        static_cast<vd_cluster_body_tree_t *>(zr_mem_alloc(sizeof(vd_cluster_body_tree_t)));
    // Zeroed memory leaves both mutex pointers null until they are created, which is how
    // destruction knows what to skip after a creation that failed halfway.
    memset(static_cast<void *>(tree), 0, sizeof *tree);
    tree->head_guard = HEAD;
    tree->tail_guard = TAIL;
    zr_file_path_initialise(&tree->pool_directory, zr_rope_text(pool_directory));
    zr_file_path_initialise(&tree->body_directory, zr_rope_text(pool_directory));
    zr_file_path_append(&tree->body_directory, "cluster_bodies");
    zr_file_path_initialise(&tree->pending, "");
    // Pool type 1 turns on analysis mode, in which reads, writes, truncations and shrinks keep
    // their statistics or simply succeed without touching body files.
    tree->analysis = vd_settings_get(settings, VD_SETTING_POOL_TYPE) == 1 ? 1 : 0;
    tree->furcation =
        static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_CLUSTER_TREE_FURCATION));
    tree->depth = static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_CLUSTER_TREE_DEPTH));
    tree->direct_io = vd_settings_get(settings, VD_SETTING_DIRECT_IO) == 1 ? 1 : 0;
    tree->transfer_size =
        static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE));
    tree->preallocation =
        vd_settings_get(settings, VD_SETTING_CLUSTER_ALLOCATE_HIGH_THRESHOLD) != 0 ? 1 : 0;
    tree->maximum_body = vd_cluster_body_max_size(settings);
    // Statistics and settings are held by pointer, so both must outlive the tree.
    tree->stats = stats;
    tree->settings = settings;
    // Used as a set: the keys are cluster numbers and the values are null. It is guarded by the
    // tree mutex.
    tree->preallocated = zr_hash_table_create(1024, 4, 0);
    zr_errstack_t *error =
        vd_wrapper_create_mutex(log, &tree->mutex, RANK, "cluster body tree mutex");
    if (error == nullptr)
        error = vd_wrapper_create_mutex(log, &tree->preserve_mutex, PRESERVE_RANK,
                                        "cluster body tree preserve copy mutex");
    // The pool directory comes first because the body directory lies inside it. No mutex is needed
    // yet, since nobody else has the tree.
    for (const zr_file_path_t *dir : {&tree->pool_directory, &tree->body_directory}) {
        if (error != nullptr)
            break;
        uint32_t exists = 0;
        error = vd_wrapper_directory_exists(stats, log, zr_file_path_string(dir), &exists);
        if (error == nullptr && exists == 0) {
            VD_LOG(log, ZR_LOG_WARNING,
                   "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
                   zr_file_path_string(dir), "CFC22D9F");
            error = make_directory(tree, log, zr_file_path_string(dir));
        }
    }
    // Bodies found on disk set the starting mark, so later calls make directories only for
    // clusters above it.
    if (error == nullptr)
        error = vd_cluster_body_tree_find_highest(tree, log, &tree->directory_mark);
    // The half-built tree is torn down without a flush, as nothing has been written. An error from
    // the teardown is dropped in favour of the first one, and the output pointer stays null.
    if (error != nullptr) {
        zr_errstack_t *ignored = vd_cluster_body_tree_destroy(tree, log, false);
        if (ignored != nullptr)
            zr_errstack_destroy(ignored);
        return error;
    }
    *out = tree;
    return nullptr;
}

zr_errstack_t *vd_cluster_body_tree_destroy(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                            bool flush) {
    vd_cluster_body_tree_check(tree, ZR_CHECK_GUARDS);
    // The flush must come first, because it uses the mutex and the pending path that are released
    // below. Its failure is returned, but the tree is freed all the same and must not be used
    // again. No other thread may still be in the tree.
    zr_errstack_t *error = flush ? vd_cluster_body_tree_flush(tree, log) : nullptr;
    zr_file_path_finalise(&tree->pool_directory);
    zr_file_path_finalise(&tree->body_directory);
    zr_file_path_finalise(&tree->pending);
    if (tree->mutex != nullptr)
        zr_mutex_destroy(tree->mutex);
    if (tree->preserve_mutex != nullptr)
        zr_mutex_destroy(tree->preserve_mutex);
    zr_hash_table_destroy(tree->preallocated);
    tree->head_guard = HEAD_DEAD;
    tree->tail_guard = TAIL_DEAD;
    zr_mem_free(tree);
    return error;
}

zr_errstack_t *vd_cluster_body_tree_find_highest(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                                 uint32_t *number) {
    *number = 0;
    ZR_ASSERT(tree->depth != 0, "Depth too low.");
    if (tree->depth == 0)
        return nullptr;
    uint64_t result = 0;
    // The walk starts at the top level, just below the body directory, with nothing accumulated.
    // It takes no lock; creation calls it before the tree is shared.
    zr_errstack_t *error = walk(tree, log, body_directory(tree), tree->depth - 1, 0, &result);
    // Numbers past 32 bits are no cluster of ours.
    *number = result > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(result);
    return error;
}

zr_errstack_t *vd_cluster_body_tree_ensure_directories(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                                       uint32_t number) {
    vd_cluster_body_tree_check(tree, ZR_CHECK_GUARDS);
    zr_mutex_hold hold(tree->mutex);
    // The mark moves one cluster at a time and only after that cluster's directories exist. If one
    // fails, the mark stays just below it and the next call resumes there. A number at or below
    // the mark costs nothing more than the lock.
    while (tree->directory_mark < number) {
        uint32_t n = tree->directory_mark + 1;
        if (zr_errstack_t *error = create_directories(tree, log, n))
            return error;
        tree->directory_mark = n;
    }
    return nullptr;
}

// The mark covers clusters whose directories were made ready as well as bodies found at creation,
// so a body file need not exist for the number returned. It can change as soon as the mutex is
// released.
uint32_t vd_cluster_body_tree_get_highest(vd_cluster_body_tree_t *tree) {
    zr_mutex_hold hold(tree->mutex);
    return tree->directory_mark;
}

void vd_cluster_body_tree_lower_highest(vd_cluster_body_tree_t *tree, uint32_t count) {
    zr_mutex_hold hold(tree->mutex);
    ZR_ASSERT(count <= tree->directory_mark, "Too large of an adjustment.");
    // Clamped so that the unsigned mark cannot wrap below zero. Directories stay on disk; when the
    // mark climbs again, make_directory accepts them as they are.
    tree->directory_mark -= std::min(count, tree->directory_mark);
}

void vd_cluster_body_tree_path(const vd_cluster_body_tree_t *tree, uint32_t number, bool temporary,
                               zr_file_path_t *path) {
    ZR_ASSERT(path != nullptr, "NULL file path object.");
    zr_file_path_append_text(path, body_path(tree, number, temporary).c_str());
}

// The rope is newly created, and the caller has to destroy it.
zr_rope_t *vd_cluster_body_tree_path_text(const vd_cluster_body_tree_t *tree, uint32_t number) {
    ZR_ASSERT(number != 0, "Invalid cluster number.");
    return zr_rope_create(body_path(tree, number, false).c_str());
}

zr_errstack_t *vd_cluster_body_tree_read(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                         uint32_t number, vd_cluster_body_t *body) {
    vd_cluster_body_tree_check(tree, ZR_CHECK_GUARDS);
    ZR_ASSERT(vd_cluster_body_get_size(body) == 0, "Cluster body should be empty.");
    // The buffer is made large enough for the largest body before its real length is known. The
    // size is set to the bytes loaded at the end, or to zero on an error. In analysis mode the
    // body keeps the full size and nothing is loaded into it.
    zr_errstack_t *error = vd_cluster_body_resize(body, log, "6A0E3D51", tree->maximum_body);
    if (error != nullptr)
        return error;
    vd_statistics_add(tree->stats, log, VD_STAT_CLUSTER_BODY_READ_COUNT, 1);
    if (tree->analysis != 0)
        return nullptr;
    const std::string path = body_path(tree, number, false);
    uint32_t length = 0;
    bool gone = false;
    error = vd_wrapper_load_file(tree->stats, log, true, path.c_str(), tree->maximum_body, 0, &gone,
                                 vd_cluster_body_get_buffer(body), &length);
    // Only a missing file leads to the fallback; other load errors go straight to the caller. A
    // write can stop after the ".tmp" is complete but before it is renamed, so the ".tmp" is moved
    // into place and the load tried again.
    if (error != nullptr && gone) {
        zr_errstack_destroy(error);
        VD_LOG(log, ZR_LOG_WARNING, "Cluster body \"%s\" is missing. Checking temporary cluster.",
               path.c_str());
        const std::string temporary = body_path(tree, number, true);
        zr_errstack_t *renamed =
            vd_wrapper_rename_file(tree->stats, log, true, temporary.c_str(), path.c_str());
        // The rename result is not needed: if there was no ".tmp", the second load finds the body
        // missing and settles the matter.
        if (renamed != nullptr)
            zr_errstack_destroy(renamed);
        error = vd_wrapper_load_file(tree->stats, log, true, path.c_str(), tree->maximum_body, 0,
                                     &gone, vd_cluster_body_get_buffer(body), &length);
        // With neither file present the read succeeds with an empty body and a warning. Callers
        // that must tell a missing body from a stored one have to look at its size.
        if (error != nullptr && gone) {
            zr_errstack_destroy(error);
            error = nullptr;
            VD_LOG(log, ZR_LOG_WARNING, "Cluster file \"%s\" is missing.", path.c_str());
            length = 0;
        }
    }
    vd_cluster_body_set_size(body, error == nullptr ? length : 0);
    return error;
}

zr_errstack_t *vd_cluster_body_tree_read_range(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                               uint32_t number, uint32_t offset, uint32_t length,
                                               void *buffer, uint32_t *bytes_read) {
    vd_cluster_body_tree_check(tree, ZR_CHECK_GUARDS);
    *bytes_read = 0;
    vd_statistics_add(tree->stats, log, VD_STAT_CLUSTER_BODY_RANDOM_READ_COUNT, 1);
    zr_errstack_t *error = nullptr;
    if (tree->analysis == 0) {
        uint32_t flags = 0;
        // Offset, length and buffer address must all be multiples of the unit. Offset 8192 with
        // length 4096 qualifies if the buffer is aligned; offset 8200 does not.
        if (tree->direct_io != 0 && length % DIRECT_UNIT == 0 && offset % DIRECT_UNIT == 0 &&
            reinterpret_cast<uintptr_t>(buffer) % DIRECT_UNIT == 0)
            flags = FILE_DIRECT;
        error = vd_wrapper_read_file_range(tree->stats, log, true,
                                           body_path(tree, number, false).c_str(), offset, length,
                                           flags, buffer, bytes_read);
    }
    // A success leaves no byte of the buffer undefined: a request for 4096 bytes that finds 1000
    // has the other 3096 filled. In analysis mode nothing is read and the whole buffer is filled.
    // The caller learns from bytes_read how much came from the file.
    if (error == nullptr && *bytes_read < length)
        memset(static_cast<uint8_t *>(buffer) + *bytes_read, FILL, length - *bytes_read);
    return error;
}

zr_errstack_t *vd_cluster_body_tree_write(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                          uint32_t number, const vd_cluster_body_t *body,
                                          bool temporary, int64_t *adjustment) {
    vd_cluster_body_tree_check(tree, ZR_CHECK_GUARDS);
    ZR_ASSERT(number != 0, "Cluster is zero.");
    {
        // The number leaves the preallocated set before the file is touched, so it is no longer
        // listed there even if the write fails.
        zr_mutex_hold hold(tree->mutex);
        zr_hash_table_remove(tree->preallocated, &number);
    }
    // On entry this is the caller's change in disk use, reckoned from the body's size. On return
    // it holds the difference between that size and the bytes written.
    const int64_t a = *adjustment;
    if (tree->analysis != 0) {
        vd_statistics_add(tree->stats, log, VD_STAT_CLUSTER_BODY_WRITE_COUNT, 1);
        vd_statistics_add(tree->stats, log, VD_STAT_DISK, a);
        return nullptr;
    }
    const std::string path = body_path(tree, number, temporary);
    const int64_t s = vd_cluster_body_get_size(body);
    int64_t w = 0;
    zr_errstack_t *error = save_body(tree, log, number, body, temporary, &w);
    // A negative change means the body shrank, so the ".dat" overwritten in place still has an old
    // tail. A temporary body starts from empty and has none.
    if (error == nullptr && a < 0 && !temporary) {
        // Cut the old file to the body; the cut is on disk before the write counts as done.
        error = vd_wrapper_truncate_file(tree->stats, log, true, path.c_str(),
                                         static_cast<uint64_t>(w));
        if (error == nullptr)
            error = sync_file(path);
    }
    // The caller's change corrected by what was really written. With size and written both 5000
    // and a change of -1000, the result is -1000 and the caller gets back 0. If 8192 bytes were
    // written instead, it is 2192 and the caller gets back -3192.
    const int64_t d = w - s + a;
    vd_statistics_add(tree->stats, log, VD_STAT_CLUSTER_BODY_WRITE_COUNT, 1);
    // After a failure, a negative result mostly reflects bytes that were not written, so it is not
    // booked: size 5000, nothing written and a change of 300 would give -4700. The caller's value
    // then stays untouched.
    if (error == nullptr || d >= 0) {
        *adjustment = s - w;
        vd_statistics_add(tree->stats, log, VD_STAT_DISK, d);
    }
    if (error != nullptr)
        return error;
    const std::string dat = body_path(tree, number, false);
    if (temporary) {
        if (missing(dat))
            VD_LOG(log, ZR_LOG_WARNING, "Cluster body file %s is missing. Ignored.", dat.c_str());
        // One rename over the old body: a crash finds the old body or the new one, whole.
        zr_errstack_t *renamed =
            vd_wrapper_rename_file(tree->stats, log, true, path.c_str(), dat.c_str());
        if (renamed != nullptr) {
            if (log != nullptr)
                zr_log_write_with_errstack(log, ZR_LOG_WARNING, renamed, __FILE__, __func__,
                                           __LINE__, "%s", "Error renaming a cluster body.");
            zr_errstack_destroy(renamed);
        }
    }
    const std::string directory = parent_of(dat);
    // The directory sync is put off until a write moves to another directory or a flush comes, so
    // a run of writes in one leaf shares a single sync. With furcation 100, clusters 1 to 100
    // share one, and writing 101 syncs it first. If that sync fails, the old directory stays
    // pending and can be tried again.
    zr_mutex_hold hold(tree->mutex);
    if (zr_file_path_length(&tree->pending) != 0 &&
        directory != zr_file_path_string(&tree->pending)) {
        if ((error = sync_directory(tree, log, zr_file_path_string(&tree->pending))) != nullptr)
            return error;
        zr_file_path_clear(&tree->pending);
    }
    zr_file_path_set(&tree->pending, directory.c_str());
    return nullptr;
}

// Needed after the last write, since that write's directory is still waiting for its sync. The
// pending path is cleared only on success, so a failed flush can be repeated.
zr_errstack_t *vd_cluster_body_tree_flush(vd_cluster_body_tree_t *tree, zr_log_t *log) {
    vd_cluster_body_tree_check(tree, ZR_CHECK_GUARDS);
    zr_mutex_hold hold(tree->mutex);
    if (zr_file_path_length(&tree->pending) == 0 || tree->analysis != 0)
        return nullptr;
    zr_errstack_t *error = sync_directory(tree, log, zr_file_path_string(&tree->pending));
    if (error == nullptr)
        zr_file_path_clear(&tree->pending);
    return error;
}

zr_errstack_t *vd_cluster_body_tree_truncate(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                             uint32_t number, uint64_t size, int64_t disk_change) {
    vd_cluster_body_tree_check(tree, ZR_CHECK_GUARDS);
    vd_statistics_add(tree->stats, log, VD_STAT_CLUSTER_BODY_TRUNCATE_COUNT, 1);
    // The change is booked before the cut and booked back with the opposite sign if the cut fails,
    // including when the body turns out to be missing.
    vd_statistics_add(tree->stats, log, VD_STAT_DISK, disk_change);
    if (tree->analysis != 0)
        return nullptr;
    const std::string path = body_path(tree, number, false);
    zr_errstack_t *error = vd_wrapper_truncate_file(tree->stats, log, true, path.c_str(), size);
    if (error == nullptr)
        return nullptr;
    vd_statistics_add(tree->stats, log, VD_STAT_DISK, -disk_change);
    // A missing body has nothing to cut, so this counts as success with a warning. Other failures
    // are returned.
    if (missing(path)) {
        zr_errstack_destroy(error);
        VD_LOG(log, ZR_LOG_WARNING, "Cluster body %u not found for truncation. Ignored.", number);
        return nullptr;
    }
    return error;
}

zr_errstack_t *vd_cluster_body_tree_shrink(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                           uint32_t number) {
    vd_cluster_body_tree_check(tree, ZR_CHECK_GUARDS);
    if (tree->analysis != 0)
        return nullptr;
    const std::string path = body_path(tree, number, false);
    uint64_t released = 0;
    // Starts as true so that a failure which says nothing about existence is reported, not
    // mistaken for a missing file.
    bool exists = true;
    zr_errstack_t *error = vd_wrapper_release_unused_allocation(tree->stats, log, true,
                                                                path.c_str(), &released, &exists);
    if (error != nullptr && !exists) {
        zr_errstack_destroy(error);
        VD_LOG(log, ZR_LOG_WARNING, "Attempt to shrink missing cluster at \"%s\".", path.c_str());
        return nullptr;
    }
    return error;
}

zr_errstack_t *vd_cluster_body_tree_delete_temp(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                                uint32_t number) {
    vd_cluster_body_tree_check(tree, ZR_CHECK_GUARDS);
    if (tree->analysis != 0)
        return nullptr;
    const std::string path = body_path(tree, number, true);
    zr_errstack_t *error = vd_wrapper_delete_path(tree->stats, log, true, path.c_str(),
                                                  static_cast<uint32_t>(path.size()), ZR_FT_FILE);
    // The aim is that no temporary body remains, so one that is already gone is a success. Looking
    // after the failure also covers a file that vanishes just before the deletion.
    if (error != nullptr && missing(path)) {
        zr_errstack_destroy(error);
        return nullptr;
    }
    return error;
}

// With strict set, any file at the path counts. Otherwise an empty file with at least maximum_body
// bytes reserved is reported as absent, while an empty file with less space reserved still counts
// as a body.
zr_errstack_t *vd_cluster_body_tree_body_exists(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                                uint32_t number, bool strict, bool *exists) {
    vd_cluster_body_tree_check(tree, ZR_CHECK_GUARDS);
    *exists = false;
    uint64_t size = 0, allocated = 0;
    bool there = false;
    zr_errstack_t *error = vd_wrapper_get_file_size(
        log, true, body_path(tree, number, false).c_str(), &size, &allocated, &there);
    if (!there) {
        if (error != nullptr)
            zr_errstack_destroy(error);
        return nullptr;
    }
    if (error != nullptr)
        return error;
    // A preallocated body never written: empty, with at least a full body's space reserved.
    *exists = strict || size != 0 || allocated < tree->maximum_body;
    return nullptr;
}

zr_errstack_t *vd_cluster_body_tree_preserve(vd_cluster_body_tree_t *tree,
                                             zr_quarantine_event_t *event, zr_log_t *log,
                                             uint32_t number) {
    vd_cluster_body_tree_check(tree, ZR_CHECK_GUARDS);
    zr_errstack_t *error = nullptr;
    {
        // Copies are made one at a time, so at most one full-size buffer is in use for this. The
        // mutex is released before the quarantine step.
        zr_mutex_hold hold(tree->preserve_mutex);
        vd_cluster_body_t *copy = vd_cluster_body_create();
        // A complete copy must be on disk as the ".tmp" before the original is handed over; only
        // then is the copy renamed to the ".dat" path. If the process stops with the ".dat" gone,
        // vd_cluster_body_tree_read can still promote the copy.
        error = vd_cluster_body_tree_read(tree, log, number, copy);
        int64_t written = 0;
        if (error == nullptr)
            error = save_body(tree, log, number, copy, true, &written);
        vd_cluster_body_destroy(copy);
    }
    if (error == nullptr) {
        vd_statistics_add(tree->stats, log, VD_STAT_CLUSTER_BODY_WRITE_COUNT, 1);
        char description[64];
        snprintf(description, sizeof description, "original cluster body %u", number);
        const std::string dat = body_path(tree, number, false);
        error = zr_quarantine_event_preserve(event, log, nullptr, description, dat.c_str());
        if (error == nullptr)
            error = vd_wrapper_rename_file(tree->stats, log, true,
                                           body_path(tree, number, true).c_str(), dat.c_str());
    }
    if (error != nullptr)
        zr_errstack_add(error, "Error preserving cluster body %u.", number);
    return error;
}

zr_errstack_t *vd_cluster_body_tree_release_preallocated(vd_cluster_body_tree_t *tree,
                                                         zr_log_t *log, uint32_t number) {
    vd_cluster_body_tree_check(tree, ZR_CHECK_GUARDS);
    {
        // The number is forgotten first, whatever the file work below brings.
        zr_mutex_hold hold(tree->mutex);
        zr_hash_table_remove(tree->preallocated, &number);
    }
    const std::string path = body_path(tree, number, false);
    uint64_t size = 0, allocated = 0;
    bool there = false;
    zr_errstack_t *error =
        vd_wrapper_get_file_size(log, true, path.c_str(), &size, &allocated, &there);
    if (!there) {
        if (error != nullptr)
            zr_errstack_destroy(error);
        VD_LOG(log, ZR_LOG_DEBUG, "Pre-allocated cluster body file %s is missing.", path.c_str());
        return nullptr;
    }
    if (error != nullptr)
        return error;
    // A file with content has been written since it was reserved, so deleting it would lose a
    // body. It is left alone and the call succeeds.
    if (size != 0) {
        VD_LOG(log, ZR_LOG_DEBUG, "Pre-allocated cluster body file %s is unexpectedly not empty.",
               path.c_str());
        return nullptr;
    }
    error = vd_wrapper_delete_path(tree->stats, log, true, path.c_str(),
                                   static_cast<uint32_t>(path.size()), ZR_FT_FILE);
    // The file can disappear between the size check and the deletion. The space is gone either
    // way, so this is a success too.
    if (error != nullptr && missing(path)) {
        zr_errstack_destroy(error);
        VD_LOG(log, ZR_LOG_DEBUG,
               "Pre-allocated cluster body file %s is missing. It was here a moment ago!",
               path.c_str());
        return nullptr;
    }
    return error;
}

zr_errstack_t *vd_cluster_body_tree_preallocate(vd_cluster_body_tree_t *tree, zr_log_t *log,
                                                uint32_t first, uint32_t count, uint64_t size) {
    vd_cluster_body_tree_check(tree, ZR_CHECK_GUARDS);
    ZR_ASSERT(first != 0, "Cluster is zero.");
    if (count == 0)
        return nullptr;
    // Computed in 64 bits so that the sum cannot wrap: first 4294967295 with count 2 gives
    // 4294967296, which the assertion catches, where 32 bits would give 0.
    const uint64_t last = static_cast<uint64_t>(first) + count - 1;
    ZR_ASSERT(last <= UINT32_MAX, "Invalid cluster range %u-%u.", first, count);
    // The directories for the whole range are made before any file. This raises the mark to last,
    // and a failure further down does not lower it again.
    zr_errstack_t *error =
        vd_cluster_body_tree_ensure_directories(tree, log, static_cast<uint32_t>(last));
    std::vector<uint32_t> done;
    // Also 64 bits wide: when last is the largest 32-bit number, next must be able to pass it or
    // the loop would not end.
    uint64_t next = first;
    while (error == nullptr && next <= last) {
        // One batch per leaf directory.
        const uint64_t leaf = (next - 1) / tree->furcation;
        std::vector<uint32_t> batch;
        // With furcation 100, first 95 and count 10, the batches are 95 to 100 and 101 to 104.
        // Keeping to one leaf means that a single missing-directory check and a single rebuilt
        // chain cover the whole batch.
        for (uint64_t n = next; n <= last && (n - 1) / tree->furcation == leaf; ++n)
            batch.push_back(static_cast<uint32_t>(n));
        // The items point at these ropes, so they must live until the possible second attempt is
        // over and are destroyed after it on success and failure alike.
        std::vector<zr_rope_t *> names;
        std::vector<zr_file_bulk_entry_t> items;
        for (uint32_t n : batch) {
            names.push_back(zr_rope_create(body_path(tree, n, false).c_str()));
            items.push_back({names.back(), size, ZR_FT_FILE});
        }
        auto attempt = [&]() {
            return vd_wrapper_allocate_files(tree->stats, log, true, items.data(),
                                             static_cast<uint32_t>(items.size()), false);
        };
        error = attempt();
        const std::string directory = leaf_directory(tree, batch.front());
        // Only a missing leaf directory is worth a retry, and it gets one. Any other error ends
        // the loop with the batch unrecorded.
        if (error != nullptr && missing(directory)) {
            zr_errstack_destroy(error);
            VD_LOG(log, ZR_LOG_WARNING,
                   "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
                   directory.c_str(), "54E57CAC");
            {
                zr_mutex_hold hold(tree->mutex);
                error = recreate_chain(tree, log, batch.front());
            }
            if (error == nullptr)
                error = attempt();
        }
        for (zr_rope_t *name : names)
            zr_rope_destroy(name);
        if (error == nullptr) {
            // Numbers enter the set only after their whole batch was allocated. The done list
            // remembers them so that a later batch's failure can undo them.
            zr_mutex_hold hold(tree->mutex);
            for (uint32_t n : batch)
                zr_hash_table_insert(tree->preallocated, &n, nullptr);
            done.insert(done.end(), batch.begin(), batch.end());
        }
        next += batch.size();
    }
    if (error != nullptr) {
        // Finished batches are undone from the newest back. Each release drops the number from the
        // set and deletes its file if it is still empty. Errors here are dropped so that the
        // caller sees why the allocation failed.
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            zr_errstack_t *ignored = vd_cluster_body_tree_release_preallocated(tree, log, *it);
            if (ignored != nullptr)
                zr_errstack_destroy(ignored);
        }
    }
    return error;
}

// A snapshot taken under the mutex; the set may change as soon as it returns. The numbers come in
// the table's own order, so a caller that needs them sorted must sort them. The array belongs to
// the caller.
zr_array_t *vd_cluster_body_tree_get_preallocated(vd_cluster_body_tree_t *tree) {
    zr_mutex_hold hold(tree->mutex);
    zr_array_t *numbers = zr_array_create(4);
    uint32_t position = 0;
    zr_hash_table_iterator_start(tree->preallocated, &position);
    void *value = nullptr;
    while (const void *key = zr_hash_table_iterator_next(tree->preallocated, &position, &value))
        zr_array_append(numbers, key);
    return numbers;
}
