// korvane-engine retrieve: a BLOB of a pool, found by its tag, written back byte for byte and
// checked whole against its tag before it counts as restored.
#include "tools/engine/engine_commands.h"
#include "tools/engine/engine_session.h"

#include "engine/session/vd_session_handle.h"
#include "engine/streams/vd_handle_file.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t TRANSFER = 1u << 20;

// The restored file is written beside its name and renamed over it once the whole BLOB has
// been written and checked: a failed restore leaves no file that looks restored, and a file of
// that name that was there before stays as it was.
class restore_output {
public:
    restore_output(FILE *err) : err_(err) {}
    ~restore_output() {
        if (!scratch_.empty())
            unlink(scratch_.c_str());
    }
    restore_output(const restore_output &) = delete;
    restore_output &operator=(const restore_output &) = delete;

    bool open(const std::string &path) {
        path_ = path;
        if (path.empty() || path == "-") {
            path_ = "-";
            return true;
        }
        std::string scratch = path + ".restoring-XXXXXX";
        const int fd = mkstemp(scratch.data());
        if (fd < 0)
            return fail();
        scratch_ = scratch;
        // The mode an ordinary create would give, not the scratch file's private one.
        const mode_t mask = umask(0);
        umask(mask);
        const bool moded = fchmod(fd, 0666 & ~mask) == 0;
        return ::close(fd) == 0 && moded ? true : fail();
    }
    // Where the retrieve writes.
    const char *target() const { return scratch_.empty() ? path_.c_str() : scratch_.c_str(); }
    // The written file under its name, the rename on the disk.
    bool commit() {
        if (scratch_.empty())
            return true;
        if (rename(scratch_.c_str(), path_.c_str()) != 0)
            return fail();
        scratch_.clear();
        const size_t slash = path_.rfind('/');
        const std::string directory = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
        const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
        const bool synced = fd >= 0 && fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        return synced || fail();
    }

private:
    bool fail() {
        fprintf(err_, "korvane-engine: cannot write %s: %s\n", path_.c_str(), strerror(errno));
        return false;
    }

    FILE *err_;
    std::string path_, scratch_;
};

// The tag's bytes from its hexadecimal text; false when it is not width bytes of it.
bool tag_from_text(const std::string &text, uint32_t width, std::vector<uint8_t> *tag) {
    if (text.size() != 2 * size_t(width))
        return false;
    tag->assign(width, 0);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return false;
        (*tag)[i / 2] = uint8_t((*tag)[i / 2] << 4 | digit);
    }
    return true;
}

} // namespace

int engine_retrieve(const engine_args_t &args, FILE *out, FILE *err) {
    engine_pool_session pool(err);
    if (zr_errstack_t *error = pool.open(args.positional[0]))
        return engine_report(err, error);
    std::vector<uint8_t> tag;
    const uint32_t width = vd_session_handle_get_blob_tag_size(pool.session());
    if (!tag_from_text(args.positional[1], width, &tag)) {
        fprintf(err,
                "korvane-engine: the tag '%s' is not %u hexadecimal digits, as the tags of "
                "this pool are\n",
                args.positional[1].c_str(), 2 * width);
        return ENGINE_EXIT_FAILED;
    }
    restore_output output(err);
    if (!output.open(args.positional[2]))
        return ENGINE_EXIT_FAILED;
    // Checked whole against the tag on the way: the digest of the bytes under a Hash tag, the
    // hashes of the blocklets read under HashOfHashes; a Sequence tag is no digest, and the
    // blocklets' own checks stand alone.
    const vd_retrieve_file_request_t request{output.target(), 0, TRANSFER, 0, 0, 1};
    fflush(out);
    zr_errstack_t *error =
        vd_handle_retrieve_to_file(pool.session(), pool.log(), nullptr, tag.data(),
                                   uint32_t(tag.size()), &request, true, nullptr);
    error = zr_errstack_keep_first(error, pool.close());
    if (error != nullptr)
        return engine_report(err, error);
    return output.commit() ? ENGINE_EXIT_OK : ENGINE_EXIT_FAILED;
}
