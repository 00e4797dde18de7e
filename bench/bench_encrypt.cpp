// Cipher objects over 64 KiB parcels (AES-128-CBC, AES-256-CBC, DES3-CBC) beside the same EVP
// calls made directly, in the same run.
#include "bench/figures.h"
#include "filters/encrypt/encrypt.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

// 65536 bytes is a whole number of both 16-byte AES blocks and 8-byte DES blocks, so the output is
// as long as the input and needs no padding.
constexpr uint32_t PARCEL = 64 << 10;

const std::vector<uint8_t> &parcel() {
    static const std::vector<uint8_t> p = [] {
        std::vector<uint8_t> v(PARCEL);
        // Reduced to a byte this gives 7, 138, 13 and so on. As 131 is odd, all 256 values appear
        // before the pattern repeats.
        for (uint32_t i = 0; i < PARCEL; ++i)
            v[i] = static_cast<uint8_t>(i * 131 + 7);
        return v;
    }();
    return p;
}

// Long enough for AES-256. The ciphers with shorter keys use its front: 16 bytes for AES-128, 24
// for triple DES.
const uint8_t key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void object(benchmark::State &state, encrypt_function_t *entry) {
    // Asked of the cipher's entry, so one function serves all three key sizes.
    uint32_t key_length = encrypt_number(entry, ENCRYPT_OP_KEY_LENGTH);
    encrypt_t *c = encrypt_create(entry, ENCRYPT_DIRECTION_ENCRYPT, key, key_length);
    std::vector<uint8_t> out(PARCEL);
    for (auto _ : state) {
        uint32_t n = 0;
        zr_errstack_t *e = encrypt_process(c, parcel().data(), PARCEL, out.data(), PARCEL, &n);
        if (e != nullptr) {
            // The caller owns a returned error and must destroy it.
            zr_errstack_destroy(e);
            state.SkipWithError("cipher failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    encrypt_destroy(c);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PARCEL);
}

void evp(benchmark::State &state, const EVP_CIPHER *cipher) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The key is set up once, outside the loop, and each update then carries on the CBC chain
    // where the last one ended.
    EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, 1);
    // No final call follows the updates; whole blocks leave nothing held back in the context.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> out(PARCEL);
    for (auto _ : state) {
        int n = 0;
        EVP_CipherUpdate(ctx, out.data(), &n, parcel().data(), PARCEL);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PARCEL);
}

} // namespace

int main(int argc, char **argv) {
    struct Row {
        const char *name;
        encrypt_function_t *entry;
        const EVP_CIPHER *cipher;
    } rows[] = {
        {"aes128cbc", ef_aes128cbc, EVP_aes_128_cbc()},
        {"aes256cbc", ef_aes256cbc, EVP_aes_256_cbc()},
        {"des3cbc", ef_des3cbc, EVP_des_ede3_cbc()},
    };
    std::vector<korvane_bench::figure> figures;
    // The row "aes128cbc" registers encrypt_aes128cbc and evp_aes128cbc, and pairs them in the
    // figure aes128cbc-64KiB-vs-evp.
    for (const Row &r : rows) {
        std::string name = r.name;
        benchmark::RegisterBenchmark(("encrypt_" + name).c_str(), object, r.entry);
        benchmark::RegisterBenchmark(("evp_" + name).c_str(), evp, r.cipher);
        figures.push_back({name + "-64KiB-vs-evp", "encrypt_" + name, "evp_" + name, 1e6, "MB/s"});
    }
    return korvane_bench::run_and_print(argc, argv, figures);
}
