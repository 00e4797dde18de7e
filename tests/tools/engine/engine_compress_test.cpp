// korvane-engine compress and decompress run as programs on files made here.
#include "tests/filters/compress/compress_test_support.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

using compress_test::bytes;

// Sends files through compress and then decompress and compares the bytes that come back. put()
// and get() move whole files between memory and the temporary directory, and engine() runs the
// program on them. The second test damages a good compressed file at places reckoned from its own
// header, then runs lines that must be refused.
korvane_test::ProcessResult engine(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {KORVANE_ENGINE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return korvane_test::run_process(argv);
}

// The temporary stream closes at the end of the statement, so the file is complete before the next
// program opens it. A file already there is replaced, which lets the cases reuse one name.
void put(const std::string &path, const bytes &b) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Stream buffer iterators pass every byte, white space included. A file that cannot be opened
// reads as empty, so callers check the program's exit status first.
bytes get(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(EngineCompress, FilesRoundTripThroughEveryMethod) {
    korvane_test::TempDir dir("korvane-engine");
    bytes data = compress_test::text(300000);
    bytes noise = compress_test::random_bytes(100001);
    data.insert(data.end(), noise.begin(), noise.end());
    data.resize(data.size() + 70000, 0);
    put(dir.file("in"), data);
    struct Case {
        std::vector<std::string> options;
    } cases[] = {
        {{"LZJB"}},
        {{"gzip", "--level", "9", "--header", "3"}},
        {{"BZip2", "--level=1", "--block", "200000"}},
        {{"Playback LZJB", "--block", "65536"}},
        {{"Viridiz", "--header=3", "--block", "4096"}},
        {{"RLC"}},
        {{"None", "--block", "100000"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options[0]);
        std::vector<std::string> args = {"compress"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dir.file("in"));
        args.push_back(dir.file("z"));
        auto r = engine(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        // Decompress is told neither the method nor the header version, so it has to learn them
        // from the file.
        r = engine({"decompress", dir.file("z"), dir.file("back")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(get(dir.file("back")), data);
    }
    // Standard input and output, and the empty input.
    auto r = korvane_test::run_process(
        {"/bin/sh", "-c",
         std::string(KORVANE_ENGINE_PATH) + " compress fastgzip - - <" + dir.file("in") + " | " +
             KORVANE_ENGINE_PATH + " decompress >" + dir.file("piped")});
    // The shell gives the status of the pipeline's last program, decompress; a failure of compress
    // has to show in the comparison of the bytes.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(get(dir.file("piped")), data);
    put(dir.file("empty"), bytes());
    ASSERT_EQ(engine({"compress", "LZJB", dir.file("empty"), dir.file("ez")}).status, 0);
    // An empty input makes an empty file without any block header, and decompress has to accept
    // that.
    EXPECT_EQ(get(dir.file("ez")).size(), 0u);
    ASSERT_EQ(engine({"decompress", dir.file("ez"), dir.file("eback")}).status, 0);
    EXPECT_EQ(get(dir.file("eback")).size(), 0u);
}

TEST(EngineCompress, DamageAndRefusalsExitNonZero) {
    korvane_test::TempDir dir("korvane-engine");
    bytes data = compress_test::runs(10000);
    put(dir.file("in"), data);
    ASSERT_EQ(engine({"compress", "LZJB", "--block", "4096", dir.file("in"), dir.file("z")}).status,
              0);
    bytes z = get(dir.file("z"));
    // A block has a 32-byte header, with its body's length as four big-endian bytes at offset 5.
    // With a length of 1000 the next block starts at 1032, so this is where the second block
    // begins; the small --block makes sure there is one.
    uint32_t first = 32 + compress_test::be32(&z[5]);
    struct Damage {
        std::string what;
        bytes file;
        std::string message;
    };
    bytes flipped = z, truncated = z, foreign = z, huge = z;
    // Byte 40 of the block is the ninth of its body, so the header stays whole and the body's CRC
    // has to catch the changed bit.
    flipped[first + 40] ^= 1;
    truncated.resize(z.size() - 3);
    foreign[first] = 'x';
    compress_test::put_be32(&huge[first + 13], 0x7FFFFFFF);
    // The stated body is 2147483632 bytes, far beyond the file's end; the expected message is
    // about size, not about the file ending early.
    compress_test::put_be32(&huge[first + 5], 0x7FFFFFF0);
    Damage cases[] = {
        {"body", flipped,
         "block at offset " + std::to_string(first) +
             ": code 1: Compressed body CRC check failed."},
        {"truncated", truncated, ": code 1: the file ends inside the block"},
        {"foreign", foreign,
         "block at offset " + std::to_string(first) +
             ": code 4: Header is corrupt or of an unrecognized version."},
        {"huge", huge, "more than this tool takes"},
    };
    for (const Damage &c : cases) {
        put(dir.file("bad"), c.file);
        auto r = engine({"decompress", dir.file("bad"), dir.file("out")});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    }
    struct Refusal {
        std::vector<std::string> args;
        int status;
        std::string message;
    } refusals[] = {
        {{"compress", "zstd", dir.file("in")}, 1, "unknown compression method 'zstd'"},
        {{"compress", "LZJB", "--level", "3", dir.file("in")}, 2, "LZJB takes no level 3"},
        {{"compress", "LZJB", "--header", "4", dir.file("in")},
         2,
         "--header 4: not a number from 2 to 3"},
        {{"compress", "LZJB", "--block", "0", dir.file("in")}, 2, "--block 0"},
        {{"compress", "LZJB", dir.file("missing")}, 1, "cannot read"},
        {{"decompress", dir.file("in"), dir.path() + "/no/such/dir/out"}, 1, "cannot write"},
        {{"compress"}, 2, "'compress' takes METHOD [IN|-] [OUT|-]"},
    };
    // The decompress row reads a file that was never compressed, yet expects the complaint about
    // writing, so the output has to be tried before the input's format is judged.
    for (const Refusal &c : refusals) {
        auto r = engine(c.args);
        EXPECT_EQ(r.status, c.status) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

} // namespace
