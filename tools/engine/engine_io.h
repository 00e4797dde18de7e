// Input of the korvane-engine commands: a file, or standard input for "-".
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// Reads the whole input in pieces of at most 1 MiB and hands each to piece. Answers false
// after writing "korvane-engine: cannot read PATH: REASON" to err.
bool engine_read_input(const std::string &path, FILE *err,
                       const std::function<void(const uint8_t *data, uint32_t length)> &piece);

// Lowercase hexadecimal text of the bytes.
std::string engine_hex(const uint8_t *bytes, size_t n);
