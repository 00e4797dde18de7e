// MD5 of many separate buffers at once: on processors with AVX-512 up to 32 digests side by side
// (two vectors of sixteen 32-bit lanes), with AVX2 up to 24 (three vectors of eight), elsewhere
// one after another. Every digest equals the one
// korvane_md5_update and korvane_md5_final give over the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// digest[i] receives the MD5 of length[i] bytes at data[i]. The buffers begin in order, each in
// the first lane free (a lane whose buffer ends takes the next), so lanes wait for one another
// only at the end: callers with lengths far apart gain most when they pass the longest first.
void korvane_md5_many(const uint8_t *const *data, const size_t *length, uint8_t (*digest)[16],
                      size_t n);

// Whether korvane_md5_many runs side by side on this processor.
bool korvane_md5_many_vectorised();

// The ways korvane_md5_many can run, narrower first; it takes the widest the processor has.
enum class korvane_md5_path { one_by_one, avx2, avx512 };
korvane_md5_path korvane_md5_many_widest();
// korvane_md5_many on that path, or on the widest the processor has where it lacks that one (so
// that each path can be checked on a processor that would take a wider one).
void korvane_md5_many_on(korvane_md5_path path, const uint8_t *const *data, const size_t *length,
                         uint8_t (*digest)[16], size_t n);
