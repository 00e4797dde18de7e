// sha256 through OpenSSL's EVP digest. The context owns one EVP digest context; every digest is
// taken on a copy of it, so the running state stays usable. An EVP failure breaks an invariant
// of ours (a fetched method, memory) and asserts with OpenSSL's own error text.
#include "filters/signature/sf_sha.h"

#include "utility/core/zr_assert.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace {

// Computes SHA-256 by handing all hashing to OpenSSL and wrapping the result in the signature
// descriptor at the end. A context is one pointer: init allocates the EVP context behind it on
// first use, update feeds it, final finishes a duplicate, and release frees it. Init reads the
// pointer before setting it, so a new context must arrive zeroed. Every OpenSSL failure goes
// through one helper, and the code after each call still copes if that helper returns.
struct context_t {
    EVP_MD_CTX *md; // null only in a context that was never initialised
};

void fail(const char *what) {
    // This text stands in the message when OpenSSL has queued no error.
    char text[256] = "no error text";
    const unsigned long code = ERR_get_error();
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    // ERR_get_error took only the oldest entry. The rest are dropped so that a later failure does
    // not report a stale cause.
    ERR_clear_error();
    ZR_ASSERT_FAIL("%s failed: %s", what, text);
}

// Fetched once for the whole process.
const EVP_MD *method() {
    // The initialiser of a function-local static runs once even when threads race here. The
    // fetched method is kept, which spares each init a new lookup by name.
    static EVP_MD *const md = [] {
        EVP_MD *m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (m == nullptr)
            fail("EVP_MD_fetch(SHA256)");
        return m;
    }();
    return md;
}

EVP_MD_CTX *new_context() {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (md == nullptr)
        fail("EVP_MD_CTX_new");
    return md;
}

// Rows are keyed by test number, not by position: the numbers jump from 16 to 100.
const sgf_standard_answer_t answers[] = {
    {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {1, "6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b"},
    {2, "6b51d431df5d7f141cbececcf79edf3dd861c3b4069f0b11661a3eefacbba918"},
    {3, "a665a45920422f9d417e4867efdc4fb8a04a1f3fff1fa07e998e86f7f7a27ae3"},
    {4, "03ac674216f3e15c761ee1a5e255f067953623c8b388b4459e13f978d7c846f4"},
    {5, "5994471abb01112afcc18159f6cc74b4f511b99806da59b3caf5a9c173cacfc5"},
    {6, "8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca12020c923adc6c92"},
    {7, "8bb0cf6eb9b17d0f7d22b456f121257dc1254e1f01665370476383ea776df414"},
    {8, "ef797c8118f02dfb649607dd5d3f8c7623048c9c063d532cc95c5ed7a898a64f"},
    {9, "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225"},
    {10, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
    {11, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {12, "71c480df93d6ae2f1efad1447c66c9525e316218cf51fc8d9ed832f2daf18b73"},
    {13, "f7846f55cf23e14eebeab5b4e1550cad5b509e3348fbc4efa3a1413d393cb650"},
    {14, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {15, "db4bfcbd4da0cd85a60c3c37d3fbd8805c77f15fc6b1fdfe614ee0a7c8fdb4c0"},
    {16, "f371bc4a311f2b009eef952dd83ca80e2b60026c8e935592d0f9c308453c813e"},
    {100, "705262ba9fb39e223d16b985cec6b3f847c8d1f52b3a10d00f2f78b53a1c49c8"},
    {101, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

} // namespace

void sf_sha256_init(void *context) {
    auto *c = static_cast<context_t *>(context);
    // A context that is initialised again keeps its EVP context and only restarts the digest, so
    // nothing leaks.
    if (c->md == nullptr)
        c->md = new_context();
    if (c->md != nullptr && EVP_DigestInit_ex2(c->md, method(), nullptr) != 1)
        fail("EVP_DigestInit_ex2");
}

void sf_sha256_update(void *context, const void *data, uint32_t length) {
    auto *c = static_cast<context_t *>(context);
    // A zero length never reaches OpenSSL, so data may be null then.
    if (length != 0 && EVP_DigestUpdate(c->md, data, length) != 1)
        fail("EVP_DigestUpdate");
}

void sf_sha256_final(const void *context, uint8_t *digest) {
    const auto *c = static_cast<const context_t *>(context);
    // EVP_DigestFinal_ex ends the context it is given, so it gets the duplicate and the caller can
    // go on updating.
    EVP_MD_CTX *copy = new_context();
    unsigned int n = 0;
    if (copy == nullptr)
        return;
    if (EVP_MD_CTX_copy_ex(copy, c->md) != 1)
        fail("EVP_MD_CTX_copy_ex");
    else if (EVP_DigestFinal_ex(copy, digest, &n) != 1 || n != 32)
        fail("EVP_DigestFinal_ex");
    EVP_MD_CTX_free(copy);
}

void sf_sha256_copy(const void *source, void *destination) {
    const auto *from = static_cast<const context_t *>(source);
    auto *to = static_cast<context_t *>(destination);
    // The destination's old pointer is overwritten unread, so it must not own an EVP context.
    to->md = new_context();
    if (to->md != nullptr && EVP_MD_CTX_copy_ex(to->md, from->md) != 1)
        fail("EVP_MD_CTX_copy_ex");
}

void sf_sha256_release(void *context) {
    auto *c = static_cast<context_t *>(context);
    EVP_MD_CTX_free(c->md);
    // With the pointer null, a second release does nothing and a later init allocates afresh.
    c->md = nullptr;
}

const char *sf_sha256_answer(uint32_t test) {
    return sgf_standard_answer(answers, sizeof answers / sizeof answers[0], test);
}

// The copy function is required: a bytewise copy would leave two contexts freeing one EVP context.
const sgf_implementation_t sf_sha256_implementation = {
    SGF_IMPLEMENTATION_MAG1,
    32,
    sizeof(context_t),
    "sha256",
    "sha256: NIST's Secure Hash Algorithm V2 (SHA-256).",
    sf_sha256_init,
    sf_sha256_copy,
    sf_sha256_update,
    sf_sha256_final,
    sf_sha256_answer,
    nullptr,
    nullptr,
    sf_sha256_release,
    SGF_IMPLEMENTATION_MAG2,
};
