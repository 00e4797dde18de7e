// Many digests at once against OpenSSL's MD5 of each buffer alone.
#include "utility/core/md5/md5_many.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> openssl_md5(const uint8_t *data, size_t length) {
    std::vector<uint8_t> d(16);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data, length, d.data(), &n, EVP_md5(), nullptr), 1);
    return d;
}

// Batches of every size from 1 to 40 (one vector, two, several groups and partial ones) and
// larger ones whose lanes take new buffers as theirs end, each buffer at its own random length
// and place; lengths by the padding's edges come often, lengths far apart (a lane ends while
// others are in their whole blocks or their tails), and batches whose last blocks are padding
// alone, of one length or two. On every path this processor has.
TEST(Md5Many, EachDigestEqualsOpenSsl) {
    for (korvane_md5_path path :
         {korvane_md5_path::one_by_one, korvane_md5_path::avx2, korvane_md5_path::avx512}) {
        if (path > korvane_md5_many_widest())
            continue;
        SCOPED_TRACE("path " + std::to_string(int(path)));
        std::mt19937_64 rng(1321);
        std::vector<uint8_t> pool(1 << 16);
        std::vector<size_t> sizes;
        for (size_t n = 1; n <= 40; ++n)
            sizes.push_back(n);
        sizes.insert(sizes.end(), {57, 64, 97, 150});
        for (auto &b : pool)
            b = static_cast<uint8_t>(rng());
        const size_t edges[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000};
        for (size_t n : sizes) {
            for (int round = 0; round < 10; ++round) {
                std::vector<const uint8_t *> data(n);
                std::vector<size_t> length(n);
                for (size_t i = 0; i < n; ++i) {
                    length[i] = rng() % 3 == 0 ? edges[rng() % std::size(edges)] : rng() % 700;
                    if (round == 5)
                        length[i] = 56; // all alike, as index records are
                    if (round == 6) // all alike, their last block padding alone, after whole blocks
                        length[i] = size_t{57} + 64 * (n % 3) + (n % 7);
                    if (round == 7) // as many blocks, padding alone last, but two lengths
                        length[i] = size_t{56} + 64 * (n % 3) + (i % 2);
                    if (round == 8) // far apart, edges of the padding among them
                        length[i] = (rng() % 3 == 0 ? edges[rng() % std::size(edges)] : 0) +
                                    64 * (rng() % 64);
                    if (round == 9) // longest first, as the signature's dispatcher orders them
                        length[i] = 64 * (n - i) + edges[i % std::size(edges)];
                    data[i] = pool.data() + rng() % (pool.size() - length[i]);
                }
                std::vector<uint8_t> digests(16 * n);
                korvane_md5_many_on(path, data.data(), length.data(),
                                    reinterpret_cast<uint8_t(*)[16]>(digests.data()), n);
                for (size_t i = 0; i < n; ++i)
                    ASSERT_EQ(std::vector<uint8_t>(digests.begin() + 16 * i,
                                                   digests.begin() + 16 * (i + 1)),
                              openssl_md5(data[i], length[i]))
                        << "batch of " << n << ", buffer " << i << " of " << length[i] << " bytes";
            }
        }
    }
}

} // namespace
