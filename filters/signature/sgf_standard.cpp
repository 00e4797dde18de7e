// The inputs of the standard tests that every signature function answers.
#include "filters/signature/signature.h"

#include "utility/core/zr_assert.h"

#include <cstring>
#include <vector>

namespace {

struct text_input {
    uint32_t test;
    const char *text;
};

const text_input texts[] = {
    {0, ""},
    {1, "1"},
    {2, "12"},
    {3, "123"},
    {4, "1234"},
    {5, "12345"},
    {6, "123456"},
    {7, "1234567"},
    {8, "12345678"},
    {9, "123456789"},
    {10, "a"},
    {11, "abc"},
    {12, "abcdefghijklmnopqrstuvwxyz"},
    {13, "message digest"},
    {14, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
    {15, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
    {16, "1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0"},
};

// Test 100: 1,048,576 bytes, each the top byte of the next value of the linear congruential
// sequence x = x * 1664525 + 1013904223 (mod 2^32) that starts from x = 100.
const std::vector<uint8_t> &fixed_block() {
    static const std::vector<uint8_t> block = [] {
        std::vector<uint8_t> v(1048576);
        uint32_t x = 100;
        for (auto &b : v) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(x >> 24);
        }
        return v;
    }();
    return block;
}

const std::vector<uint8_t> &million_a() {
    static const std::vector<uint8_t> v(1000000, 'a');
    return v;
}

// Test 200: 200,003 bytes counting 0 to 255 over and over, so that no block boundary of any
// member falls at its end.
const std::vector<uint8_t> &counting() {
    static const std::vector<uint8_t> block = [] {
        std::vector<uint8_t> v(200003);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<uint8_t>(i);
        return v;
    }();
    return block;
}

} // namespace

const uint8_t *sgf_standard_input(uint32_t test, uint32_t *length) {
    const std::vector<uint8_t> *v = nullptr;
    if (test == 100)
        v = &fixed_block();
    else if (test == 101)
        v = &million_a();
    else if (test == 200)
        v = &counting();
    if (v != nullptr) {
        *length = static_cast<uint32_t>(v->size());
        return v->data();
    }
    for (const text_input &t : texts) {
        if (t.test == test) {
            *length = static_cast<uint32_t>(strlen(t.text));
            return reinterpret_cast<const uint8_t *>(t.text);
        }
    }
    *length = 0;
    return nullptr;
}

const char *sgf_standard_answer(const sgf_standard_answer_t *answers, uint32_t count,
                                uint32_t test) {
    for (uint32_t i = 0; i < count; ++i) {
        if (answers[i].test == test)
            return answers[i].digest;
    }
    ZR_ASSERT_FAIL("Unknown standard test %u.", test);
    return nullptr;
}
