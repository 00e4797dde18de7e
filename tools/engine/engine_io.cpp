// Reading and writing the files of a command.
#include "tools/engine/engine_io.h"

#include "utility/core/zr_errstack.h"

#include <cerrno>
#include <cstring>
#include <vector>

// Wraps stdio streams for the commands and turns failures into messages on err_. An engine_file is
// opened once, read or written, and an output is then closed explicitly, because this destructor
// closes a leftover file without reporting an error. standard_ marks a stream that belongs to the
// caller and is never closed here. engine_read_input builds a piecewise reader on top, and two
// helpers make text of error stacks and bytes.
engine_file::~engine_file() {
    if (f_ != nullptr && !standard_)
        fclose(f_);
}

bool engine_file::open_input(const std::string &path) {
    standard_ = path.empty() || path == "-";
    shown_ = standard_ ? "standard input" : path;
    f_ = standard_ ? stdin : fopen(path.c_str(), "rb");
    if (f_ == nullptr)
        fprintf(err_, "korvane-engine: cannot read %s: %s\n", shown_.c_str(), strerror(errno));
    return f_ != nullptr;
}

bool engine_file::open_output(const std::string &path, FILE *standard_output) {
    standard_ = path.empty() || path == "-";
    shown_ = standard_ ? "standard output" : path;
    f_ = standard_ ? standard_output : fopen(path.c_str(), "wb");
    if (f_ == nullptr)
        fprintf(err_, "korvane-engine: cannot write %s: %s\n", shown_.c_str(), strerror(errno));
    return f_ != nullptr;
}

// A count below n means the end of the input, which callers use to stop. After an error the bytes
// already read in this call are given up for -1.
int64_t engine_file::read(uint8_t *buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        size_t r = fread(buffer + got, 1, n - got, f_);
        got += r;
        if (r == 0) {
            if (ferror(f_)) {
                fprintf(err_, "korvane-engine: cannot read %s: %s\n", shown_.c_str(),
                        strerror(errno));
                return -1;
            }
            break;
        }
    }
    return static_cast<int64_t>(got);
}

// Success means only that stdio took the bytes; a full disk may show up first in close.
bool engine_file::write(const uint8_t *data, size_t n) {
    if (n == 0 || fwrite(data, 1, n, f_) == n)
        return true;
    fprintf(err_, "korvane-engine: cannot write %s: %s\n", shown_.c_str(), strerror(errno));
    return false;
}

bool engine_file::close() {
    if (f_ == nullptr)
        return true;
    bool ok = fflush(f_) == 0;
    // fclose stands left of the && so that the file is closed even when the flush failed.
    if (!standard_)
        ok = fclose(f_) == 0 && ok;
    // Keeps the destructor from closing the file again and makes a second close a harmless true.
    f_ = nullptr;
    if (!ok)
        fprintf(err_, "korvane-engine: cannot write %s: %s\n", shown_.c_str(), strerror(errno));
    return ok;
}

// The buffer is reused, so piece must copy what it wants to keep. An empty input succeeds without
// a call to piece, and a read error may follow pieces already handed over.
bool engine_read_input(const std::string &path, FILE *err,
                       const std::function<void(const uint8_t *data, uint32_t length)> &piece) {
    engine_file in(err);
    if (!in.open_input(path))
        return false;
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
        int64_t n = in.read(buffer.data(), buffer.size());
        if (n < 0)
            return false;
        if (n > 0)
            piece(buffer.data(), static_cast<uint32_t>(n));
        if (static_cast<size_t>(n) < buffer.size())
            return true;
    }
}

std::string engine_stack_text(const zr_errstack_t *stack) {
    std::string s;
    for (uint32_t i = 0; i < zr_errstack_get_depth(stack); ++i)
        s += (i ? " " : "") + std::string(zr_errstack_get_line(stack, i));
    return s;
}

std::string engine_hex(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        // High four bits first: the byte 0x3f gives 3 and 15, hence "3f".
        s[2 * i] = digits[bytes[i] >> 4];
        s[2 * i + 1] = digits[bytes[i] & 15];
    }
    return s;
}
