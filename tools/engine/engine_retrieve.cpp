// korvane-engine retrieve: a BLOB of a pool, found by its tag, written back byte for byte and
// checked whole against its tag before it counts as restored.
#include "tools/engine/engine_commands.h"
#include "tools/engine/engine_io.h"
#include "tools/engine/engine_session.h"

#include "engine/session/vd_session_handle.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_handle_stream.h"
#include "engine/streams/vd_retrieve_stream.h"
#include "filters/signature/signature.h"
#include "utility/core/zr_errstack.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t TRANSFER = 1u << 20;

// The restored file is written beside its name and renamed over it once the whole BLOB has
// been read and checked: a failed restore leaves no file that looks restored, and a file of
// that name that was there before stays as it was.
class restore_output {
public:
    restore_output(FILE *err) : err_(err) {}
    ~restore_output() {
        if (file_ != nullptr && file_ != standard_)
            fclose(file_);
        if (!scratch_.empty())
            unlink(scratch_.c_str());
    }
    restore_output(const restore_output &) = delete;
    restore_output &operator=(const restore_output &) = delete;

    bool open(const std::string &path, FILE *standard_output) {
        if (path.empty() || path == "-") {
            file_ = standard_ = standard_output;
            shown_ = "standard output";
            return true;
        }
        path_ = shown_ = path;
        std::string scratch = path + ".restoring-XXXXXX";
        const int fd = mkstemp(scratch.data());
        if (fd < 0)
            return fail("cannot write");
        scratch_ = scratch;
        // The mode an ordinary create would give, not the scratch file's private one.
        const mode_t mask = umask(0);
        umask(mask);
        file_ = fchmod(fd, 0666 & ~mask) == 0 ? fdopen(fd, "wb") : nullptr;
        if (file_ == nullptr) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return fail("cannot write");
        }
        return true;
    }
    bool write(const uint8_t *data, size_t n) {
        return n == 0 || fwrite(data, 1, n, file_) == n || fail("cannot write");
    }
    // The data on the disk under its name.
    bool commit() {
        if (file_ == standard_)
            return fflush(file_) == 0 || fail("cannot write");
        const bool written = fflush(file_) == 0 && fsync(fileno(file_)) == 0;
        const bool closed = fclose(file_) == 0;
        file_ = nullptr;
        if (!written || !closed || rename(scratch_.c_str(), path_.c_str()) != 0)
            return fail("cannot write");
        scratch_.clear();
        const size_t slash = path_.rfind('/');
        const std::string directory = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
        const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
        const bool synced = fd >= 0 && fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        return synced || fail("cannot write");
    }

private:
    bool fail(const char *what) {
        fprintf(err_, "korvane-engine: %s %s: %s\n", what, shown_.c_str(), strerror(errno));
        return false;
    }

    FILE *err_;
    FILE *file_ = nullptr;
    FILE *standard_ = nullptr;
    std::string path_, scratch_, shown_;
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

struct sgf_deleter {
    void operator()(sgf_t *sgf) const { sgf_destroy(sgf); }
};

// Reads the whole BLOB into the output and checks it against its tag: under a Hash tag the
// digest of the bytes read is the tag, under HashOfHashes the stream checks the hashes of the
// blocklets it read; a Sequence tag is no digest, and the blocklets' own checks stand alone.
zr_errstack_t *retrieve(engine_pool_session &pool, const std::vector<uint8_t> &tag,
                        restore_output &output, bool *written) {
    *written = true;
    vd_session_handle_t *session = pool.session();
    const vd_settings_t *settings = vd_session_handle_get_settings(session);
    const int64_t tag_type = vd_settings_get(settings, VD_SETTING_BLOB_TAG);
    std::unique_ptr<sgf_t, sgf_deleter> digest(
        tag_type == VD_BLOB_TAG_HASH
            ? sgf_create(int32_t(vd_settings_get_signature_function(settings)))
            : nullptr);
    vd_handle_retrieve_stream_t *stream = nullptr;
    zr_errstack_t *error = vd_handle_retrieve_stream_create(
        session, pool.log(), tag.data(), uint32_t(tag.size()), false, false, nullptr, &stream);
    if (error != nullptr)
        return error;
    std::vector<uint8_t> buffer(TRANSFER);
    while (error == nullptr && *written && !vd_handle_retrieve_stream_at_end(stream)) {
        uint32_t got = 0;
        error = vd_handle_retrieve_stream_read(stream, pool.log(), buffer.data(), TRANSFER, &got);
        if (error != nullptr || got == 0)
            break;
        if (digest)
            sgf_add(digest.get(), buffer.data(), got);
        *written = output.write(buffer.data(), got);
    }
    const uint64_t length = vd_handle_retrieve_stream_get_length(stream);
    const uint64_t read = vd_handle_retrieve_stream_tell(stream);
    if (error == nullptr && *written && read != length)
        error = zr_errstack_create(6, "The BLOB ended after %llu of its %llu bytes.",
                                   static_cast<unsigned long long>(read),
                                   static_cast<unsigned long long>(length));
    if (error == nullptr && *written && tag_type != VD_BLOB_TAG_SEQUENCE) {
        std::vector<uint8_t> unused(tag.size());
        const uint8_t *answer = digest ? sgf_answer(digest.get()) : unused.data();
        error = vd_handle_retrieve_stream_check_hash(stream, pool.log(), answer, tag.data(),
                                                     uint32_t(tag.size()));
    }
    return zr_errstack_keep_first(error, vd_handle_retrieve_stream_destroy(stream, pool.log()));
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
    if (!output.open(args.positional[2], out))
        return ENGINE_EXIT_FAILED;
    bool written = true;
    zr_errstack_t *error = retrieve(pool, tag, output, &written);
    error = zr_errstack_keep_first(error, pool.close());
    if (error != nullptr)
        return engine_report(err, error);
    return written && output.commit() ? ENGINE_EXIT_OK : ENGINE_EXIT_FAILED;
}
