// korvane-engine's pool commands driven as a backup script drives them: store, retrieve, verify
// and statistics on a pool made by create, a pool another command holds, and what each refuses.
#include "tests/tools/engine/engine_run.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <map>
#include <random>
#include <sys/stat.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using korvane_test::engine;
using korvane_test::ProcessResult;

// Runs the built program as a child process for each command and judges it by exit status,
// standard output and standard error. The fixture creates a fresh pool before each of its tests
// and keeps a second directory for inputs and restored files, so what a test leaves behind can be
// listed apart from the pool. The helpers turn output and disk contents into values to compare:
// counters by name, directory entries, whole files. Order matters within a test, as later commands
// work on what earlier ones left in the pool.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names starting with a dot are left out, "." and ".." among them. A directory that cannot be
// opened gives an empty list, just as an empty one does, and the order is whatever readdir yields.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Every line "NAME VALUE": the counters by name.
std::map<std::string, int64_t> parse_stats(const std::string &out, bool *well_formed) {
    std::map<std::string, int64_t> counters;
    std::istringstream lines(out);
    std::string line;
    *well_formed = true;
    // Output without any line leaves well_formed true, so a caller that must have counters has to
    // check their number as well.
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, rest;
        int64_t value = 0;
        // A line passes only with one word, one integer and nothing after them: "VD_STAT_X 5" is
        // fine, "VD_STAT_X 5 more" is not, because reading rest succeeds. A name seen before also
        // fails, which the map alone would hide by overwriting the first value.
        if (!(fields >> name >> value) || (fields >> rest) || name.rfind("VD_STAT_", 0) != 0 ||
            counters.count(name) != 0)
            *well_formed = false;
        counters[name] = value;
    }
    return counters;
}

class EnginePoolCommands : public ::testing::Test {
protected:
    // A failed ASSERT here keeps googletest from running the test body, so no test works on a pool
    // that was not made.
    void SetUp() override {
        ProcessResult made = engine(korvane_test::create_args(pool.path()));
        ASSERT_EQ(made.status, 0) << made.err;
    }
    // As wide as the tag check demands, so a retrieve with it gets past the format and fails at
    // the lookup instead.
    std::string tag_of_zeros() const { return std::string(32, '0'); }

    // Both directories exist before SetUp runs, which create needs: it refuses a directory that is
    // missing.
    korvane_test::TempDir pool{"korvane-engine"};
    korvane_test::TempDir files{"korvane-engine-files"};
};

TEST_F(EnginePoolCommands, StatsAndVerifyOnAnEmptyPool) {
    ProcessResult stats = engine({"stats", pool.path()});
    ASSERT_EQ(stats.status, 0) << stats.err;
    bool well_formed = false;
    std::map<std::string, int64_t> counters = parse_stats(stats.out, &well_formed);
    EXPECT_TRUE(well_formed) << stats.out;
    // An exact count, so adding or dropping a counter means changing this number too.
    EXPECT_EQ(counters.size(), 482u);
    EXPECT_EQ(counters.at("VD_STAT_DATA_BYTES"), 0);
    EXPECT_EQ(counters.count("VD_STAT_FRAGMENTATION[21][9]"), 1u);
    EXPECT_EQ(counters.count("VD_STAT_BLOB_STITCH_COUNT"), 1u);

    ProcessResult verify = engine({"verify", pool.path()});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_NE(verify.out.find("nothing found"), std::string::npos) << verify.out;
    // The verify counts itself in the pool's statistics, written at the close.
    stats = engine({"stats", pool.path()});
    ASSERT_EQ(stats.status, 0) << stats.err;
    // The flag is filled in again but not checked here; only the counter matters in this second
    // reading.
    EXPECT_GT(parse_stats(stats.out, &well_formed).at("VD_STAT_OP_VERIFY_COUNT"), 0);
}

// The commands run one after another on the same pool, and the files they could have touched are
// checked once after the loop, so those checks cover all the rows.
TEST_F(EnginePoolCommands, RefusalsNameTheirCauseAndLeaveNoRestoredFile) {
    const std::string kept = files.file("kept");
    std::ofstream(kept) << "what was here";
    korvane_test::TempDir foreign("korvane-engine");
    struct row {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string err_part;
    };
    // Rows that lack an argument expect status 2. The others are complete command lines that fail
    // when carried out, and expect status 1.
    const row rows[] = {
        {"an unknown tag, named",
         {"retrieve", pool.path(), tag_of_zeros(), "-"},
         1,
         "korvane-engine: 5 Internal reference #0896D5CD. BLOB " + tag_of_zeros() +
             " is not in the vollerand."},
        {"an unknown tag over a file",
         {"retrieve", pool.path(), tag_of_zeros(), kept},
         1,
         "korvane-engine: 5 "},
        {"a tag of another width",
         {"retrieve", pool.path(), "00", "-"},
         1,
         "is not 32 hexadecimal digits"},
        {"a tag that is not hexadecimal",
         {"retrieve", pool.path(), std::string(31, '0') + "g", "-"},
         1,
         "is not 32 hexadecimal digits"},
        {"a directory that is no pool", {"stats", foreign.path()}, 1, "korvane-engine: 10"},
        {"a missing directory", {"verify", pool.file("missing")}, 1, "korvane-engine: 10"},
        {"no file to write", {"retrieve", pool.path(), tag_of_zeros()}, 2, ""},
        {"no file to read", {"store", pool.path()}, 2, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ProcessResult refused = engine(r.args);
        EXPECT_EQ(refused.status, r.status) << refused.err;
        // The part is looked for anywhere in the text. "korvane-engine: 5 " ends in a blank and so
        // matches the number 5 alone, while "korvane-engine: 10" would also match a longer number
        // such as 10003.
        EXPECT_NE(refused.err.find(r.err_part), std::string::npos) << refused.err;
    }
    EXPECT_EQ(read_file(kept), "what was here");
    // Comparing with a one-name list needs no sorting, and it fails both when a file was added and
    // when the kept one is gone.
    EXPECT_EQ(entries(files.path()), std::vector<std::string>{"kept"}) << "no scratch file left";
    EXPECT_TRUE(entries(foreign.path()).empty()) << "nothing laid out where no pool was";
}

// The shell's own open of the FIFO waits until the holder has it open for reading. The 4194304
// bytes are far more than a pipe buffers, so head returns only after the holder has read most of
// them. Descriptor 3 is opened after the holder was started, so the holder has no copy of the
// write end; closing it in the shell therefore ends the holder's input, and wait can return.
TEST_F(EnginePoolCommands, APoolHeldByAnotherKorvaneEngineIsRefusedWithItsHolder) {
    // The holder stores from a pipe and reads it only once it holds the pool: when more than a
    // pipe's worth has gone in, it holds it. The second command runs then; the holder's store
    // ends after it.
    const char *script = R"(E=$1; D=$2; W=$3
mkfifo "$W/in" || exit 9
"$E" store "$D" - < "$W/in" > "$W/tag" 2> "$W/holder.err" &
holder=$!
exec 3> "$W/in"
head -c 4194304 /dev/zero >&3
echo "holder $holder"
"$E" stats "$D"
echo "second $?"
exec 3>&-
wait $holder
echo "held $?")";
    // With sh -c the word after the script becomes $0, so the program, the pool and the work
    // directory arrive as $1, $2 and $3. Passing them as arguments spares quoting them inside the
    // script.
    ProcessResult run = korvane_test::run_process(
        {"/bin/sh", "-c", script, "sh", KORVANE_ENGINE_PATH, pool.path(), files.path()});
    // This is the status of the script's last echo, not of either engine command. Those two are
    // read from the "second" and "held" lines.
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::string word, pid;
    // The first line is "holder" and the process id from $!, which the refusal of the second
    // command must name further down.
    ASSERT_TRUE(lines >> word >> pid) << run.out;
    EXPECT_NE(run.out.find("second 1\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("held 0\n"), std::string::npos)
        << run.out << read_file(files.file("holder.err"));
    EXPECT_NE(run.err.find("korvane-engine: 10002 "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("currently opened by a process with a process ID of " + pid + "."),
              std::string::npos)
        << run.err;
    // 32 hexadecimal digits and the newline.
    EXPECT_EQ(read_file(files.file("tag")).size(), 33u) << "the holder stored what it was given";
    EXPECT_EQ(engine({"stats", pool.path()}).status, 0) << "free again once the holder closed";
}

// Bytes of a made-up backup: random runs with a repeated stretch, so that the pool finds
// duplicates inside it too.
std::string backup_bytes(size_t n, uint32_t seed) {
    // The standard fixes the sequence mt19937 gives for a seed, so each run of the tests stores
    // the same bytes.
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char &c : bytes)
        c = char(random());
    // The first quarter is copied over the quarter that starts at the middle, and the length stays
    // the same. For n = 3145728, bytes 0 to 786431 also appear at 1572864 to 2359295.
    bytes.replace(n / 2, n / 4, bytes.substr(0, n / 4));
    return bytes;
}

// The largest cluster body file of the pool, where most of its blocklets' data lies.
std::string largest_body(const std::string &pool) {
    std::string largest;
    // Starting below zero lets even a file of no bytes be chosen, so the result is empty only when
    // no regular file was found.
    off_t size = -1;
    // Directories still to be read; subdirectories are added as they turn up, so the depth of the
    // layout does not matter.
    std::vector<std::string> pending = {pool + "/clusters/cluster_bodies"};
    while (!pending.empty()) {
        const std::string dir = pending.back();
        pending.pop_back();
        for (const std::string &name : entries(dir)) {
            const std::string path = dir + "/" + name;
            struct stat st;
            if (stat(path.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode))
                pending.push_back(path);
            else if (st.st_size > size) {
                size = st.st_size;
                largest = path;
            }
        }
    }
    return largest;
}

TEST_F(EnginePoolCommands, ABackupStoredTwiceRestoresByteForByteAndDamageIsFound) {
    const std::string input = files.file("backup");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the store below opens it.
    std::ofstream(input, std::ios::binary) << backup_bytes(3 << 20, 73);

    ProcessResult first = engine({"store", pool.path(), input});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(first.out.size(), 33u) << first.out; // the tag in hexadecimal and a new line
    EXPECT_NE(first.err.find(std::to_string(3 << 20) + " bytes in"), std::string::npos)
        << first.err;
    const std::string tag = first.out.substr(0, 32);
    bool well_formed = false;
    const int64_t data_bytes =
        parse_stats(engine({"stats", pool.path()}).out, &well_formed).at("VD_STAT_DATA_BYTES");
    EXPECT_GT(data_bytes, 0);
    // The comma and blank in front pin the whole number: with 500 expected, "1500 unique bytes"
    // does not match.
    EXPECT_NE(first.err.find(", " + std::to_string(data_bytes) + " unique bytes, "),
              std::string::npos)
        << "the new data is what the pool counts as its data: " << first.err;

    // The same bytes again, from standard input as a pipe gives them: the same tag, nothing new.
    ProcessResult second = korvane_test::engine_reading(input, {"store", pool.path(), "-"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    // The leading blank keeps a count such as "10 unique bytes" from matching.
    EXPECT_NE(second.err.find(" 0 unique bytes"), std::string::npos) << second.err;
    // The summary of the second store is not taken at its word: the pool's own counter must not
    // have moved either.
    EXPECT_EQ(
        parse_stats(engine({"stats", pool.path()}).out, &well_formed).at("VD_STAT_DATA_BYTES"),
        data_bytes);

    const std::string restored = files.file("restored");
    ProcessResult back = engine({"retrieve", pool.path(), tag, restored});
    ASSERT_EQ(back.status, 0) << back.err;
    // cmp exits with 0 only when both files have the same bytes and the same length.
    EXPECT_EQ(korvane_test::run_process({"/usr/bin/cmp", input, restored}).status, 0);
    ProcessResult piped = engine({"retrieve", pool.path(), tag, "-"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB strings on a mismatch.
    EXPECT_TRUE(piped.out == read_file(input)) << "standard output holds the BLOB alone";
    // Verifying before the damage shows that the corruption reported below comes from the flipped
    // byte.
    ProcessResult clean = engine({"verify", pool.path()});
    EXPECT_EQ(clean.status, 0) << clean.err;

    // One byte of blocklet data flipped on the disk.
    const std::string body = largest_body(pool.path());
    // An empty path would leave no bytes to index below, so the test has to stop here.
    ASSERT_FALSE(body.empty());
    std::string bytes = read_file(body);
    // XOR with a nonzero mask changes the byte whatever its value was.
    bytes[bytes.size() / 2] ^= 0x20;
    // Adding in to the mode opens the existing file without truncating it. All the bytes are
    // written back from the start, so the length stays and only the middle byte differs.
    std::ofstream(body, std::ios::binary | std::ios::in) << bytes;
    ProcessResult found = engine({"verify", pool.path()});
    EXPECT_EQ(found.status, 1) << found.err;
    EXPECT_NE(found.err.find("corrupt"), std::string::npos) << found.err;
    // A fresh name, since the good restore from above still lies at the first one and would hide
    // whether this command left a file.
    ProcessResult refused = engine({"retrieve", pool.path(), tag, restored + "2"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("korvane-engine: 6 "), std::string::npos) << refused.err;
    EXPECT_FALSE(std::ifstream(restored + "2").good()) << "no damaged restore left in place";
}

// Each BLOB tag algorithm stores and restores: the Hash tag is taken on a hash worker, which
// reaches the signature functions through the engine library's start alone.
TEST(EnginePoolCommandsTags, EveryTagAlgorithmStoresAndRestores) {
    // The tag algorithm is set when the pool is created, so each one needs a pool of its own.
    for (const char *algorithm : {"Hash", "HashOfHashes", "Sequence"}) {
        SCOPED_TRACE(algorithm);
        korvane_test::TempDir pool{"korvane-engine-tag"};
        korvane_test::TempDir files{"korvane-engine-tag-files"};
        // The extra --set follows those of the small pool in the argument list.
        ProcessResult made = engine(
            korvane_test::create_args(pool.path(), {"--set", std::string("BLOBTag=") + algorithm}));
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string input = files.file("backup");
        std::ofstream(input, std::ios::binary) << backup_bytes(1 << 20, 11);
        ProcessResult stored = engine({"store", pool.path(), input});
        ASSERT_EQ(stored.status, 0) << stored.err;
        // Only the trailing newline is cut off, so no tag width is assumed for the three
        // algorithms.
        const std::string tag = stored.out.substr(0, stored.out.size() - 1);
        const std::string restored = files.file("restored");
        ProcessResult back = engine({"retrieve", pool.path(), tag, restored});
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(korvane_test::run_process({"/usr/bin/cmp", input, restored}).status, 0);
    }
}

} // namespace
