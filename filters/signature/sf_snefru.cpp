// Snefru: the sixteen block words in locals through every sweep of every pass.
#include "filters/signature/sf_snefru.h"

#include "utility/core/zr_assert.h"

#include <cstring>

namespace {

// Hashes a byte stream with Snefru in four variants that share one code path and differ only in
// the pass count and output width that init stores. Update gathers bytes in a buffer, loads each
// full one as big-endian words behind the chaining value, and runs the transform, which folds its
// result back into that chaining value. Final works on a copy of the context: it pads with zeros
// from this table, then compresses one last block that carries the message length in bits. The
// descriptors at the end bind each variant's init, answers and width to the shared update and
// final.
const uint8_t pad_table[48] = {};

// The shift s must lie between 1 and 31, since s = 0 would shift left by 32, which is undefined.
// The transform passes only 8, 16 and 24.
inline uint32_t rotr(uint32_t x, int s) {
    return (x >> s) | (x << (32 - s));
}

// The block always holds 16 words, so a wider output leaves less room for data: 4 output words
// leave 12 input words (48 bytes), 8 leave 8 (32 bytes). The chaining value starts as zeros. The
// buffer needs no clearing, because pending is 0 and bytes are written there before they are read.
void init(void *context, uint8_t passes, uint8_t output_words) {
    auto *c = static_cast<sf_snefru_context_t *>(context);
    c->passes = passes;
    c->output_words = output_words;
    c->input_words = static_cast<uint8_t>(16 - output_words);
    c->pending = 0;
    c->bits_low = 0;
    c->bits_high = 0;
    memset(c->block, 0, sizeof c->block);
}

// Joins the two halves into one 64-bit sum so that the carry reaches bits_high. With bits_low
// 0xFFFFFF00 and bits_high 0, adding 256 gives low 0 and high 1.
void add_bits(sf_snefru_context_t *c, uint64_t bits) {
    const uint64_t total = (static_cast<uint64_t>(c->bits_high) << 32 | c->bits_low) + bits;
    c->bits_low = static_cast<uint32_t>(total);
    c->bits_high = static_cast<uint32_t>(total >> 32);
}

// The standard answers, computed with this file's own functions.
const sgf_standard_answer_t snefru44_answers[] = {
    {0, "C22A5255C0310CA2FB86286C70FB4434"},   {1, "2AF82C12A822C2AF3EDFCBD04709F249"},
    {2, "2EDE4C683693D64E9D159174E3986914"},   {3, "0BB2FF2F6CCCDD3BC34A001DE91643E7"},
    {4, "ED4796718711D3B67776866793FEBD3A"},   {5, "399784B70D25A5F2E6807563ED9FABC0"},
    {6, "D2810EF0397D8D8FE8DFAC964740FBA3"},   {7, "FFC6F2F58C9EA828F2B369989C5B2DE0"},
    {8, "B9439B436F4797F5011A7A11329F5824"},   {9, "8331F8FDA6D572F83CEFE4C934BCBC40"},
    {10, "5E805ED80354E9691A1B2EFDE15E912F"},  {11, "B6029A546373F33217BE9515800C5E15"},
    {12, "E493246749D851ED3D9732A4DBEB922A"},  {13, "429C78E780F150F6251B16CB9E4D72D4"},
    {14, "7E813C28C8A9247A9EC99DC7FD9A5139"},  {15, "5D36752FD9DD25F20F0315AD24B80882"},
    {16, "2DE70CDFEF784BC811FD3A92B69CEC50"},  {100, "7EC50BBDD27E852EF9008879BABDF655"},
    {101, "21681999E05688F21C4053AA517A8EF5"},
};
const sgf_standard_answer_t snefru48_answers[] = {
    {0, "F1B1BCE4285633DBBDCDB34710A469008F958063235CC893D0E281451DB67131"},
    {1, "29EA6BF9780D89E765C59FDDE323B7EDBEE11ECFA4A4FD16A9917217C512D753"},
    {2, "E36726B356F89752E2170FFC77AB194CF84CFA65FF238531C1A6E64421B048CB"},
    {3, "83AC8349C26293A88F4347BB9BEF60179FD23F1B046684410C7EE30CD49D2C05"},
    {4, "7ADD7D7872B22D0248E56324541604AE7AE8F847C7AB186A8205B5958CCC1564"},
    {5, "0A05DCCFFFABD2BB66411229ACC708C803F241A583F31DE912263C764B9BC86A"},
    {6, "C71742488837588E9320C2C73A99278E40E9CEA1B9DB1AC1BF5A3D9797EE14D7"},
    {7, "AF9A49F8E21E1392622D4F9695EDE471299A8EFE83349701881E03CBA047EE57"},
    {8, "07ACA0FD7A6A8E359BF0A5ACB3EAAE88A33B4F7B7B55F4E859FAD4B19ADE83B6"},
    {9, "DD3B24DA0F145BA0703054FBA0069DA6D30337D93A541243454284F60B452F8E"},
    {10, "96240E570BB4677118588156980C1122131C6592ACA33A141293348669C9999D"},
    {11, "BDA1E7EF98134710FDC3A1BFA714993EF35B22D81B1608D09FCA2BE479DF338C"},
    {12, "58C2BBF6D8FE0560D512C99B75BADB01A3A6E7E61E28FEBCCBB4A836C5F6ED56"},
    {13, "9FB95337D1F7799F02F8E2B405C17DC2D50F73CFBE54527249F0B2C6FA1F2E9E"},
    {14, "85B9F73AF64F7FFC5C9E2FEEAA7EAAA97769A344376F53165C3DDA6277413534"},
    {15, "6E9F0717947C5F2D8F90F72AC9E86114DB53DB6F1BC57AB6F6335821F79C4A26"},
    {16, "33FCD1F9D8ECC6E8A7F08EC8DD87950AF415454CEDFB30278EE1476DAC87F022"},
    {100, "C5C776197E4A131548EB3D1801A16B4F1A4176BB2EFF6A1A62034108829D0E00"},
    {101, "547F596759436A78FAE15038BFAEAF07B57E94DA109A1BC937EED930447BB734"},
};
const sgf_standard_answer_t snefru84_answers[] = {
    {0, "AA2532A1422095F6E8DBFF85FD6EF2BC"},   {1, "3816ED894A498B50EC07BC122448993C"},
    {2, "4F91363E0D4FC5F6ACB3F456D1CBECD8"},   {3, "ED592424402DBDC9190D700A696EEB6A"},
    {4, "44AACBF82A8D4E8E1AC07A0C6CFD2EB3"},   {5, "F358809E3D5F2D4F28B8F13069A85D20"},
    {6, "4D22CD16481D5437135AB078186B0DB9"},   {7, "FD2E6D55105A539FBD2D0A39B68CC5E8"},
    {8, "CC1CB8D3E3D86B3458FFB941D8F2167B"},   {9, "486D27B1F5F4A20DEE14CC466EDA9069"},
    {10, "BF5CE540AE51BC50399F96746C5A15BD"},  {11, "553D0648928299A0F22A275A02C83B10"},
    {12, "7840148A66B91C219C36F127A0929606"},  {13, "96D6F2F4112C4BAF29F653F1594E2D5D"},
    {14, "96A885F1323C8A94C0413D06A8995EB2"},  {15, "0EFD7F93A549F023B79781090458923E"},
    {16, "D9204ED80BB8430C0B9C244FE485814A"},  {100, "44EE391A599EE758DF7F6F8C64D17CCA"},
    {101, "5071F647BC51CFD48F9A8F2D2ED84829"},
};
const sgf_standard_answer_t snefru88_answers[] = {
    {0, "A4DF4C0A4AF3DAD3B7E9F4200144F74D6F44F875AB32715F5664119D676F8D19"},
    {1, "2F9C342624A2574411CBEF831287E210F1DA98223F30A5E34CDAA61430F659FA"},
    {2, "8D9855DCD9AF52E0CB69ADACEE58159E28DE93DAFF3F801700FF857901E25583"},
    {3, "9A26D1977B322678918E6C3EF1D8291A5A1DCF1AF2FC363DA1666D5422D0A1DE"},
    {4, "1DFB64BFF8A4503D2AE9E8E9B010DCCECA214B1369BAC203D1FD87D78C64A613"},
    {5, "468F11F7F926CDFCDE5287D3DB51442BA4F80A247C4DB002219FEDEC7DC19686"},
    {6, "3321DCAF8911D3842E14A7A415BE2FB1A337F4306A4FB8290FD7FE33BE269DF7"},
    {7, "907B64413393664B7231E78D9AF75E23D48C6928917E5DA328DAD4BBAEFF736C"},
    {8, "1ED0CEC97DED725D24334779672D86814329DA93F5C627A41647187474AE1A8A"},
    {9, "1C7DEDC33125AF7517970B97B635777FFBA8905D7A0B359776E3E683B115F992"},
    {10, "45161589AC317BE0CEBA70DB2573DDDA6E668A31984B39BF65E4B664B584C63D"},
    {11, "7D033205647A2AF3DC8339F6CB25643C33EBC622D32979C4B612B02C4903031B"},
    {12, "9304BB2F876D9C4F54546CF7EC59E0A006BEAD745F08C642F25A7C808E0BF86E"},
    {13, "C5D4CE38DAA043BDD59ED15DB577500C071B917C1A46CD7B4D30B44A44C86DF8"},
    {14, "5DE75BB0304EB6C1291F567A9E0DD3C537094EE44CEADF16D41CA5D4B16C67D4"},
    {15, "83AA9193B62FFD269FAA43D31E6AC2678B340E2A85849470328BE9773A9E5728"},
    {16, "D5FCE38A152A2D9B83AB44C29306EE45AB0AED0E38C957EC431DAB6ED6BB71B8"},
    {100, "522ED12F8D91B88A160D1EEE7132ADFEC9B1E47F3580A7CDA3F38B3CBD206DCE"},
    {101, "78A46B5726A27F5E53BC5A3E4AD5DD4681DF09EC1B78FF74ECFD0B456E0CA2A6"},
};

} // namespace

// Mixes a copy of the block and leaves the block itself alone until the end, because the old
// chaining value is still needed for the final XOR. It neither counts bits nor touches pending;
// the callers do that.
void sf_snefru_transform(sf_snefru_context_t *c) {
    // The four rotations add up to 64, so after a full round of sweeps each word is back in its
    // first alignment. Starting from the lowest byte as 0, the sweeps index the S-boxes with bytes
    // 0, 2, 3 and 1, so each byte of a word position takes its turn.
    static constexpr int rotations[4] = {16, 8, 16, 24};
    uint32_t w[16];
    memcpy(w, c->block, sizeof w);
    for (uint32_t p = 0; p < c->passes; ++p) {
        // Each pass has its own pair of S-boxes: pass 0 uses tables 0 and 1, pass 3 uses 6 and 7.
        // Eight passes therefore need all 16 tables, four passes the first 8.
        const uint32_t *boxes[2] = {sf_snefru_sboxes[2 * p], sf_snefru_sboxes[2 * p + 1]};
        for (int r = 0; r < 4; ++r) {
#pragma GCC unroll 16
            for (int i = 0; i < 16; ++i) {
                // The two boxes alternate every two words: i = 0 and 1 use the first, 2 and 3 the
                // second, 4 and 5 the first again.
                const uint32_t s = boxes[(i / 2) % 2][w[i] & 0xFF];
                // Both neighbours change, with the ring closing at the ends: i = 0 alters words 1
                // and 15, i = 15 alters words 0 and 14. Word i + 1 is altered before its own turn,
                // so the steps depend on each other and must run in this order.
                w[(i + 1) & 15] ^= s;
                w[(i + 15) & 15] ^= s;
            }
#pragma GCC unroll 16
            for (uint32_t &x : w)
                x = rotr(x, rotations[r]);
        }
    }
    // The output is taken from the end of the mixed words in reverse: with 4 output words, block
    // words 0 to 3 take in w[15], w[14], w[13] and w[12].
    for (uint32_t i = 0; i < c->output_words; ++i)
        c->block[i] ^= w[15 - i];
}

// Splitting the input over several calls gives the same result as one call, since a partial block
// waits in buffer. A full block is compressed at once, so between calls pending stays below
// block_bytes.
void sf_snefru_update(void *context, const void *data, uint32_t length) {
    auto *c = static_cast<sf_snefru_context_t *>(context);
    const auto *p = static_cast<const uint8_t *>(data);
    const uint32_t block_bytes = 4u * c->input_words;
    for (uint32_t i = 0; i < length; ++i) {
        c->buffer[c->pending++] = p[i];
        if (c->pending < block_bytes)
            continue;
        for (uint32_t k = 0; k < c->input_words; ++k) {
            const uint8_t *b = c->buffer + 4 * k;
            // The bytes are combined by shifts, so the word value does not depend on the machine's
            // byte order. Words below output_words hold the chaining value and must not be
            // overwritten.
            c->block[c->output_words + k] = static_cast<uint32_t>(b[0]) << 24 |
                                            static_cast<uint32_t>(b[1]) << 16 |
                                            static_cast<uint32_t>(b[2]) << 8 | b[3];
        }
        sf_snefru_transform(c);
        // Here pending equals block_bytes, so this adds 384 bits for 4 output words or 256 for 8.
        // It has to come before pending is reset.
        add_bits(c, 8 * static_cast<uint64_t>(c->pending));
        c->pending = 0;
    }
}

// The context passed in is never changed, so more data can be added afterwards and another digest
// taken.
void sf_snefru_final(const void *context, uint8_t *digest) {
    sf_snefru_context_t copy = *static_cast<const sf_snefru_context_t *>(context);
    // Counts the waiting bytes and saves the total before padding, because the padding goes
    // through update, which adds a whole block to the count. For a 3-byte message with 4 output
    // words the saved length is 24, while the copy's counter then grows by 384.
    add_bits(&copy, 8 * static_cast<uint64_t>(copy.pending));
    const uint32_t low = copy.bits_low, high = copy.bits_high;
    // Always a pad: with nothing pending a whole zero block is compressed.
    sf_snefru_update(&copy, pad_table, 4u * copy.input_words - copy.pending);
    // Clears the padded data that the previous compression left behind the chaining value, so the
    // last block holds only the chaining value, zeros and the length.
    for (uint32_t i = copy.output_words; i < 14; ++i)
        copy.block[i] = 0;
    copy.block[14] = high;
    copy.block[15] = low;
    sf_snefru_transform(&copy);
    // The digest is the chaining value in big-endian order, 16 or 32 bytes, which must agree with
    // the width in the descriptor.
    for (uint32_t i = 0; i < copy.output_words; ++i) {
        const uint32_t v = copy.block[i];
        digest[4 * i] = static_cast<uint8_t>(v >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(v >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(v >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(v);
    }
}

void sf_snefru44_init(void *context) {
    init(context, 4, 4);
}
void sf_snefru48_init(void *context) {
    init(context, 4, 8);
}
void sf_snefru84_init(void *context) {
    init(context, 8, 4);
}
void sf_snefru88_init(void *context) {
    init(context, 8, 8);
}

// The table must be passed as the array itself: sizeof on a pointer would yield a wrong row count.
#define SF_ANSWER(function, table)                                                                 \
    const char *function(uint32_t test) {                                                          \
        return sgf_standard_answer(table, sizeof table / sizeof table[0], test);                   \
    }
SF_ANSWER(sf_snefru44_answer, snefru44_answers)
SF_ANSWER(sf_snefru48_answer, snefru48_answers)
SF_ANSWER(sf_snefru84_answer, snefru84_answers)
SF_ANSWER(sf_snefru88_answer, snefru88_answers)
#undef SF_ANSWER

void sf_snefru_self_test() {
    // 4096 is the number of entries over all boxes, 16 x 256, each 4 bytes wide.
    sgf_table_checksum(sf_snefru_sboxes, 4, 4096, 59925, "sf_sn*: sboxes table is corrupt.");
    sgf_table_checksum(pad_table, 1, sizeof pad_table, 0xFFFF, "sf_sn*: padding table is corrupt.");
}

const sgf_implementation_t *sf_snefru_implementation(int32_t id) {
    switch (id) {
    case SGF_SNEFRU44:
        return &sf_snefru44_descriptor;
    case SGF_SNEFRU48:
        return &sf_snefru48_descriptor;
    case SGF_SNEFRU84:
        return &sf_snefru84_descriptor;
    case SGF_SNEFRU88:
        return &sf_snefru88_descriptor;
    default:
        ZR_ASSERT_FAIL("Invalid case %d.", id);
        return nullptr;
    }
}

// The number n is pasted into the names of the init and answer functions, so both must exist for
// each variant. The copy slot is null because the context holds no pointers and its bytes can
// simply be copied.
#define SF_SNEFRU_DESCRIPTOR(n, width, text)                                                       \
    const sgf_implementation_t sf_snefru##n##_descriptor = {SGF_IMPLEMENTATION_MAG1,               \
                                                            width,                                 \
                                                            sizeof(sf_snefru_context_t),           \
                                                            "snefru" #n,                           \
                                                            text,                                  \
                                                            sf_snefru##n##_init,                   \
                                                            nullptr,                               \
                                                            sf_snefru_update,                      \
                                                            sf_snefru_final,                       \
                                                            sf_snefru##n##_answer,                 \
                                                            sf_snefru_self_test,                   \
                                                            nullptr,                               \
                                                            nullptr,                               \
                                                            SGF_IMPLEMENTATION_MAG2};
// The first digit is the pass count and the second the output words, so the width is 4 times the
// second digit: 16 for 44, 32 for 48.
SF_SNEFRU_DESCRIPTOR(44, 16, "snefru44: Xerox Secure Hash Function (SNEFRU) with SL=4, OS=4.")
SF_SNEFRU_DESCRIPTOR(48, 32, "snefru48: Xerox Secure Hash Function (SNEFRU) with SL=4, OS=8.")
SF_SNEFRU_DESCRIPTOR(84, 16, "snefru84: Xerox Secure Hash Function (SNEFRU) with SL=8, OS=4.")
SF_SNEFRU_DESCRIPTOR(88, 32, "snefru88: Xerox Secure Hash Function (SNEFRU) with SL=8, OS=8.")
#undef SF_SNEFRU_DESCRIPTOR
