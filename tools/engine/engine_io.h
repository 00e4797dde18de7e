// Input and output of the korvane-engine commands: files, or standard input and output for "-".
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// One open input or output; complaints go to err as "korvane-engine: cannot read PATH: REASON"
// (or "write").
class engine_file {
public:
    engine_file(FILE *err) : err_(err) {}
    ~engine_file();
    engine_file(const engine_file &) = delete;
    engine_file &operator=(const engine_file &) = delete;

    // An empty path or "-" is standard input, or the standard output given.
    bool open_input(const std::string &path);
    bool open_output(const std::string &path, FILE *standard_output);
    // Reads until n bytes or the end; answers the count, or -1 after a read error.
    int64_t read(uint8_t *buffer, size_t n);
    bool write(const uint8_t *data, size_t n);
    // Flushes and closes an output; false after a write error.
    bool close();
    const std::string &name() const { return shown_; }

private:
    FILE *err_;
    FILE *f_ = nullptr;
    bool standard_ = false;
    std::string shown_;
};

// Reads the whole input in pieces of at most 1 MiB and hands each to piece.
bool engine_read_input(const std::string &path, FILE *err,
                       const std::function<void(const uint8_t *data, uint32_t length)> &piece);

struct zr_errstack_t;
// The lines of an error stack on one line, separated by blanks.
std::string engine_stack_text(const zr_errstack_t *stack);

// Lowercase hexadecimal text of the bytes.
std::string engine_hex(const uint8_t *bytes, size_t n);
