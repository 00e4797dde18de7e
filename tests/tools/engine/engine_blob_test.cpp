// korvane-engine blob run as a program: a file whose second half repeats its first gives the
// same blocklets twice, each line naming the bytes it hashes; and refusals exit non-zero.
#include "tests/support/process.h"
#include "tests/support/rig.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace {

// Starts the built engine program with the given arguments and keeps its exit status, output and
// error text for the tests. The first test reads the listing line by line, carrying the end of the
// last blocklet as the next expected offset, and holds the totals line against what it counted.
// The same file then goes in through standard input and is hashed again with SHA-1. The second
// test runs a table of refused command lines.
korvane_test::ProcessResult engine(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {KORVANE_ENGINE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return korvane_test::run_process(argv);
}

// Gives 32 lower-case digits, the high half of each byte first: 0x4f becomes 4f. The listing is
// compared as text, so the case of the letters matters.
std::string md5_hex(const uint8_t *data, size_t n) {
    unsigned char d[16];
    unsigned int len = 0;
    EVP_Digest(data, n, d, &len, EVP_md5(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(EngineBlob, AFileWhoseSecondHalfRepeatsItsFirst) {
    korvane_test::TempDir dir("korvane-engine");
    std::vector<uint8_t> half(700000);
    std::mt19937 rng(4040);
    for (auto &b : half)
        b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> data = half;
    data.insert(data.end(), half.begin(), half.end());
    const std::string file = dir.file("twice.bin");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()),
               static_cast<std::streamsize>(data.size()));

    korvane_test::ProcessResult r = engine({"blob", file});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    uint64_t expected = 0, count = 0;
    std::set<std::string> hashes;
    std::string totals;
    while (std::getline(lines, line)) {
        // rfind from position 0 is a prefix test; the totals line has no offset to parse and must
        // not reach the extraction below.
        if (line.rfind("bytes ", 0) == 0) {
            totals = line;
            continue;
        }
        std::istringstream in(line);
        uint64_t offset = 0, length = 0;
        std::string hash;
        ASSERT_TRUE(in >> offset >> length >> hash) << line;
        EXPECT_EQ(offset, expected);
        EXPECT_EQ(hash, md5_hex(data.data() + offset, length));
        expected = offset + length;
        // The set keeps a repeated hash once while count takes each line: 80 lines may hold at
        // most 43 distinct hashes in the check below.
        hashes.insert(hash);
        ++count;
    }
    EXPECT_EQ(expected, data.size());
    // The second half resynchronises after its first blocklet or two.
    EXPECT_LE(hashes.size(), count / 2 + 3);
    EXPECT_EQ(totals, "bytes " + std::to_string(data.size()) + " blocklets " +
                          std::to_string(count) + " distinct " + std::to_string(hashes.size()));

    korvane_test::ProcessResult piped = korvane_test::run_process(
        {"/bin/sh", "-c", std::string(KORVANE_ENGINE_PATH) + " blob - <'" + file + "'"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, r.out);
    korvane_test::ProcessResult sha1 = engine({"blob", "--set", "HashFunction=sha1", file});
    ASSERT_EQ(sha1.status, 0) << sha1.err;
    // The hash begins after the second space and SHA-1 takes 40 digits, so the newline stands 41
    // past that space. For a line beginning 0 9000, the second space is at 6 and the newline at
    // 47.
    EXPECT_EQ(sha1.out.find(' ', sha1.out.find(' ') + 1) + 41, sha1.out.find('\n'));
}

TEST(EngineBlob, RefusalsExitNonZeroWithAMessage) {
    korvane_test::TempDir dir("korvane-engine");
    struct row {
        std::vector<std::string> args;
        int status;
        const char *said;
    } rows[] = {
        {{"blob", dir.file("missing")}, 1, "missing"},
        {{"blob", "--set", "NoSuchSetting=1"}, 1, "NoSuchSetting"},
        {{"blob", "--set", "MaximumBlockletLength"}, 2, "NAME=VALUE"},
        {{"blob", "--set", "MinimumBlockletLength=64K"}, 1, "refused"},
        {{"blob", "a", "b"}, 2, ""},
    };
    // Status 2 goes with a badly formed line, such as a setting without its value; status 1 with
    // one that reads well but cannot be carried out.
    for (const row &w : rows) {
        SCOPED_TRACE(w.args.back());
        korvane_test::ProcessResult r = engine(w.args);
        EXPECT_EQ(r.status, w.status);
        EXPECT_NE(r.err.find(w.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
