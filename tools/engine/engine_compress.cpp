// korvane-engine compress and decompress: a file as a run of compressed blocks, each its compress
// header and body, and back.
#include "tools/engine/engine_commands.h"
#include "tools/engine/engine_io.h"

#include "filters/compress/compress.h"

#include <memory>
#include <vector>

namespace {

// The largest block either command takes: a block read from a file cannot ask for more.
constexpr int64_t BLOCK_MAX = 64 << 20;

// Lets unique_ptr release a compressor through compress_destroy, which covers the many early
// returns of both commands.
struct compressor_deleter {
    void operator()(compress_t *c) const { compress_destroy(c); }
};
using compressor_ptr = std::unique_ptr<compress_t, compressor_deleter>;

// Answers "-" for an argument that was left out, which engine_file opens as standard input or
// output. The fallback is static because a reference to it is returned. Indexes differ by command:
// IN is 1 for compress, after METHOD, but 0 for decompress.
const std::string &positional(const engine_args_t &args, size_t i) {
    static const std::string standard = "-";
    return args.positional.size() > i ? args.positional[i] : standard;
}

} // namespace

// Cuts the input into pieces of the block size and writes each as a block of its own, so no more
// than one piece is held in memory. An empty input gives an empty output and success.
int engine_compress(const engine_args_t &args, FILE *out, FILE *err) {
    uint32_t method = compress_algorithm_from_name(args.positional[0].c_str());
    if (method == COMPRESS_UNKNOWN) {
        fprintf(err, "korvane-engine: unknown compression method '%s'\n",
                args.positional[0].c_str());
        return ENGINE_EXIT_FAILED;
    }
    int64_t version = 2, block = 1 << 20, level = 0;
    // The level range here is the widest of the methods; the narrower limits of one method are
    // left to compress_set_level below.
    if (!engine_option_number(args, "header", 2, 3, 2, &version, err) ||
        !engine_option_number(args, "block", 1, BLOCK_MAX, 1 << 20, &block, err) ||
        !engine_option_number(args, "level", -1, 9, 0, &level, err))
        return ENGINE_EXIT_USAGE;
    compressor_ptr c(compress_create(method, static_cast<uint32_t>(version)));
    // The fallback 0 is no request for level 0: unless the option was given, the level is never
    // passed on and the compressor keeps its own.
    if (args.values.count("level") != 0 &&
        !compress_set_level(c.get(), static_cast<int32_t>(level))) {
        fprintf(err,
                "korvane-engine: %s takes no level %lld (GZip and FastGZip take -1 to 9, "
                "BZip2 1 to 9)\n",
                compress_algorithm_name(method), static_cast<long long>(level));
        return ENGINE_EXIT_USAGE;
    }
    engine_file in(err), to(err);
    // The input is opened first, so a missing input ends the command before opening the output
    // truncates an existing file.
    if (!in.open_input(positional(args, 1)) || !to.open_output(positional(args, 2), out))
        return ENGINE_EXIT_FAILED;
    std::vector<uint8_t> data(static_cast<size_t>(block));
    // Room for the header and a body as long as a full input block; compress_run is told this
    // capacity.
    std::vector<uint8_t> packed(data.size() + COMPRESS_HEADER_SIZE);
    for (;;) {
        // read stops short only at the end of the input, so each block but the last is full. The
        // casts to 32 bits below hold because a block is at most 67108864 bytes.
        int64_t n = in.read(data.data(), data.size());
        if (n < 0)
            return ENGINE_EXIT_FAILED;
        if (n == 0)
            break;
        uint32_t length = 0;
        zr_errstack_t *e = compress_run(c.get(), static_cast<uint32_t>(version), data.data(),
                                        static_cast<uint32_t>(n), packed.data(),
                                        static_cast<uint32_t>(packed.size()), &length, 0, nullptr);
        if (e != nullptr) {
            fprintf(err, "korvane-engine: compress: code %u: %s\n", zr_errstack_get_code(e),
                    engine_stack_text(e).c_str());
            zr_errstack_destroy(e);
            return ENGINE_EXIT_FAILED;
        }
        if (!to.write(packed.data(), length))
            return ENGINE_EXIT_FAILED;
        // A short block was the last one. With 1048576-byte blocks, 1500000 bytes end here after a
        // second block of 451424; 2097152 bytes make two full blocks, and a third read answering 0
        // ends the loop.
        if (static_cast<size_t>(n) < data.size())
            break;
    }
    // Buffered bytes may fail to reach the disk only now, so the result of close decides the exit
    // code.
    return to.close() ? ENGINE_EXIT_OK : ENGINE_EXIT_FAILED;
}

// Walks the blocks in order: the header tells how long the block is, the rest is read, and the
// data is written before the next block. Blocks ahead of a damaged one have therefore already gone
// to the output when the command fails.
int engine_decompress(const engine_args_t &args, FILE *out, FILE *err) {
    engine_file in(err), to(err);
    if (!in.open_input(positional(args, 0)) || !to.open_output(positional(args, 1), out))
        return ENGINE_EXIT_FAILED;
    compressor_ptr d(compress_create_decompressor());
    std::vector<uint8_t> block, data;
    // Start of the current block in the compressed input, moved on only after the block is
    // written, so a message names where the damaged block begins.
    uint64_t offset = 0;
    auto damaged = [&](uint32_t code, const std::string &text) {
        fprintf(err, "korvane-engine: block at offset %llu: code %u: %s\n",
                static_cast<unsigned long long>(offset), code, text.c_str());
        return ENGINE_EXIT_FAILED;
    };
    // Takes code and text out of the stack before destroying it, then reports them as damage at
    // the current offset.
    auto refused = [&](zr_errstack_t *e) {
        uint32_t code = zr_errstack_get_code(e);
        std::string text = engine_stack_text(e);
        zr_errstack_destroy(e);
        return damaged(code, text);
    };
    for (;;) {
        // A header and at least one body byte: less is no block.
        block.resize(COMPRESS_HEADER_SIZE + 1);
        int64_t n = in.read(block.data(), block.size());
        if (n < 0)
            return ENGINE_EXIT_FAILED;
        if (n == 0)
            break;
        uint32_t uncompressed = 0, whole = 0;
        zr_errstack_t *e = compress_header_get_block_lengths(block.data(), static_cast<uint32_t>(n),
                                                             &uncompressed, &whole);
        if (e != nullptr)
            return refused(e);
        // Checked before the buffers grow, so a damaged length field cannot demand gigabytes of
        // memory.
        if (uncompressed > BLOCK_MAX || whole > BLOCK_MAX + COMPRESS_HEADER_SIZE)
            return damaged(1, "the block states " + std::to_string(uncompressed) +
                                  " bytes, more than this tool takes (" +
                                  std::to_string(BLOCK_MAX) + ")");
        // Growing the vector keeps the bytes already read, and the next read continues behind
        // them: a body of 5000 bytes has 1 in hand and 4999 to come.
        block.resize(whole);
        int64_t rest = in.read(block.data() + n, whole - static_cast<size_t>(n));
        if (rest < 0)
            return ENGINE_EXIT_FAILED;
        if (rest != static_cast<int64_t>(whole) - n)
            return damaged(1, "the file ends inside the block");
        // At least one byte, so that data.data() points at real storage even for a block that
        // states no data.
        data.resize(uncompressed > 0 ? uncompressed : 1);
        uint32_t length = 0;
        e = compress_run(d.get(), 0, block.data(), whole, data.data(),
                         static_cast<uint32_t>(data.size()), &length, 0, nullptr);
        if (e != nullptr)
            return refused(e);
        if (!to.write(data.data(), length))
            return ENGINE_EXIT_FAILED;
        // Blocks of 700 and 900 bytes put the second at offset 700 and the third at 1600.
        offset += whole;
    }
    return to.close() ? ENGINE_EXIT_OK : ENGINE_EXIT_FAILED;
}
