// The md5 member: its descriptor row and its standard answers.
#include "filters/signature/sf_md5.h"

#include "filters/signature/md5_sse.h"

namespace {

// Fits MD5 to the common signature interface: the three adapters cast the untyped context to
// sf_md5_context_t and forward to sf_md5_init, sf_md5_update and sf_md5_final. The descriptor
// lists them together with the answer lookup and two routines from md5_sse.h.
void md5_initializer(void *context) {
    sf_md5_init(static_cast<sf_md5_context_t *>(context));
}

void md5_block(void *context, const void *data, uint32_t length) {
    sf_md5_update(static_cast<sf_md5_context_t *>(context), data, length);
}

void md5_retrieval(const void *context, uint8_t *digest) {
    sf_md5_final(static_cast<const sf_md5_context_t *>(context), digest);
}

// The first field is the test number, not the position: the numbers jump from 16 to 100, so test
// 100 sits at index 17.
const sgf_standard_answer_t answers[] = {
    {0, "d41d8cd98f00b204e9800998ecf8427e"},   {1, "c4ca4238a0b923820dcc509a6f75849b"},
    {2, "c20ad4d76fe97759aa27a0c99bff6710"},   {3, "202cb962ac59075b964b07152d234b70"},
    {4, "81dc9bdb52d04dc20036dbd8313ed055"},   {5, "827ccb0eea8a706c4c34a16891f84e7b"},
    {6, "e10adc3949ba59abbe56e057f20f883e"},   {7, "fcea920f7412b5da7be0cf42b8c93759"},
    {8, "25d55ad283aa400af464c76d713c07ad"},   {9, "25f9e794323b453885f5181f1b624d0b"},
    {10, "0cc175b9c0f1b6a831c399e269772661"},  {11, "900150983cd24fb0d6963f7d28e17f72"},
    {12, "c3fcd3d76192e4007dfb496cca67e13b"},  {13, "f96b697d7cb7938d525a2f31aaf161d0"},
    {14, "8215ef0796a20bcaaae116d3876c664a"},  {15, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {16, "57edf4a22be3c955ac49da2e2107b67a"},  {100, "8ab123b21096f906832dda9353d7ba04"},
    {101, "7707d6ae4e027c70eea2a935c2296f21"}, {200, "089124f62bfd7d66577ac2cc5d67132e"},
};

} // namespace

// The row count comes from the array itself, so a new row needs no other change.
const char *sf_md5_answer(uint32_t test) {
    return sgf_standard_answer(answers, sizeof answers / sizeof answers[0], test);
}

// Positional entries. The slot after the self-test, null in the md2, md4, sha0 and sha1
// descriptors, holds md5_sse_hash_many here.
const sgf_implementation_t sf_md5_implementation = {
    SGF_IMPLEMENTATION_MAG1,
    16,
    sizeof(sf_md5_context_t),
    "md5",
    "md5: RSA Data Security, Inc. MD5 Message Digest Algorithm",
    md5_initializer,
    nullptr,
    md5_block,
    md5_retrieval,
    sf_md5_answer,
    md5_sse_self_test,
    md5_sse_hash_many,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};
