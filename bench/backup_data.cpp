// The data set of bench/backup on standard output: BYTES bytes from SEED, half incompressible
// and half text-like, in 64 KiB pieces of each kind by turns, nothing repeating. With --changed
// the same data set about 1% changed, as a second backup of a file system finds it: 64 runs
// overwritten and 8 short runs inserted, at places the seed chooses.
//     backup_data SEED BYTES [--changed]
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t PIECE = 64 * 1024;
constexpr int OVERWRITTEN = 64;
constexpr int INSERTED = 8;
constexpr uint64_t INSERT_BYTES = 300;

uint64_t splitmix(uint64_t *state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void random_fill(uint64_t state, uint8_t *out, uint64_t n) {
    for (uint64_t i = 0; i < n; i += 8) {
        const uint64_t w = splitmix(&state);
        std::memcpy(out + i, &w, std::min<uint64_t>(8, n - i));
    }
}

const char *const words[] = {
    "backup",  "restore", "volume", "archive", "the",     "of",       "and",    "server",
    "client",  "policy",  "image",  "catalog", "storage", "schedule", "weekly", "daily",
    "full",    "index",   "media",  "retain",  "expire",  "job",      "status", "error",
    "warning", "network", "disk",   "tape",    "copy",    "verify",   "host",   "file",
};

// Words and numbers in lines: compressible, yet no two pieces alike.
void text_fill(uint64_t state, uint8_t *out, uint64_t n) {
    constexpr uint64_t count = sizeof words / sizeof words[0];
    uint64_t i = 0;
    while (i < n) {
        const uint64_t r = splitmix(&state);
        char word[24];
        size_t len = 0;
        if ((r >> 8) % 5 == 0) {
            len = size_t(std::snprintf(word, sizeof word, "%u", unsigned((r >> 16) % 100000)));
        } else {
            const char *w = words[r % count];
            len = std::strlen(w);
            std::memcpy(word, w, len);
        }
        word[len++] = (r >> 40) % 11 == 0 ? '\n' : ' ';
        const uint64_t take = std::min<uint64_t>(len, n - i);
        std::memcpy(out + i, word, take);
        i += take;
    }
}

// The piece of the data set that starts at piece * PIECE.
void piece_fill(uint64_t seed, uint64_t piece, uint8_t *out, uint64_t n) {
    const uint64_t state = seed * 0x100000001B3ull ^ (piece + 1) * 0xD6E8FEB86659FD93ull;
    if (piece % 2 == 0)
        random_fill(state, out, n);
    else
        text_fill(state, out, n);
}

struct edit {
    uint64_t at;     // offset in the original data set
    uint64_t length; // bytes overwritten there, or inserted before it
    bool insert;
};

std::vector<edit> edits_of(uint64_t seed, uint64_t bytes) {
    std::vector<edit> out;
    uint64_t state = seed ^ 0xC0FFEE;
    // 1% overwritten in 64 runs.
    const uint64_t run = std::max<uint64_t>(1, bytes / 100 / OVERWRITTEN);
    for (int i = 0; i < OVERWRITTEN && bytes > run; i++)
        out.push_back({splitmix(&state) % (bytes - run), run, false});
    for (int i = 0; i < INSERTED && bytes > 0; i++)
        out.push_back({splitmix(&state) % bytes, INSERT_BYTES, true});
    std::sort(out.begin(), out.end(), [](const edit &a, const edit &b) { return a.at < b.at; });
    return out;
}

bool write_all(const uint8_t *p, uint64_t n) {
    while (n > 0) {
        const ssize_t w = ::write(1, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= uint64_t(w);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--changed") != 0)) {
        std::fprintf(stderr, "usage: backup_data SEED BYTES [--changed]\n");
        return 2;
    }
    char *end = nullptr;
    const uint64_t seed = std::strtoull(argv[1], &end, 10);
    const uint64_t bytes = std::strtoull(argv[2], &end, 10);
    if (*end != '\0') {
        std::fprintf(stderr, "backup_data: BYTES must be a number\n");
        return 2;
    }
    const std::vector<edit> edits = argc == 4 ? edits_of(seed, bytes) : std::vector<edit>{};
    std::vector<uint8_t> buffer(PIECE), extra(INSERT_BYTES);
    size_t next = 0;
    uint64_t edit_state = seed ^ 0xFACADE;
    for (uint64_t piece = 0; piece * PIECE < bytes; piece++) {
        const uint64_t start = piece * PIECE;
        const uint64_t n = std::min<uint64_t>(PIECE, bytes - start);
        piece_fill(seed, piece, buffer.data(), n);
        uint64_t done = 0; // bytes of this piece already written
        // Overwrites may reach past the piece: the run goes on in the following ones.
        for (size_t e = 0; e < edits.size(); e++) {
            const edit &x = edits[e];
            if (x.insert || x.at + x.length <= start || x.at >= start + n)
                continue;
            const uint64_t from = std::max(x.at, start), to = std::min(x.at + x.length, start + n);
            uint64_t state = seed ^ (x.at * 0x9E3779B97F4A7C15ull);
            std::vector<uint8_t> run(x.length);
            random_fill(state, run.data(), x.length);
            std::memcpy(buffer.data() + (from - start), run.data() + (from - x.at), to - from);
        }
        while (next < edits.size() && edits[next].at < start + n) {
            const edit &x = edits[next++];
            if (!x.insert)
                continue;
            if (!write_all(buffer.data() + done, x.at - start - done))
                return 1;
            done = x.at - start;
            random_fill(splitmix(&edit_state), extra.data(), x.length);
            if (!write_all(extra.data(), x.length))
                return 1;
        }
        if (!write_all(buffer.data() + done, n - done))
            return 1;
    }
    return 0;
}
