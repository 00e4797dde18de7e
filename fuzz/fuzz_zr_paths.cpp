// The utility library's decoders of path texts and tuple texts on outside input: path splits
// and their joins, directory-path checks and canonical forms, file-path splitting, and the
// text form of diagnostic tuples. The first byte picks the decoder; no input may reach an
// assertion (the default handler aborts), and every split joins back to its input.
#include "utility/core/zr_file_path.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_pathname.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void pathname(const std::string &text, uint8_t kind) {
    zr_pathname_parts_t parts;
    zr_pathname_parts_initialise(&parts);
    zr_pathname_parse(&parts, text.data(), static_cast<uint32_t>(text.size()), kind);
    zr_rope_t joined;
    zr_rope_initialise(&joined, nullptr);
    zr_pathname_join(&parts, &joined);
    if (zr_rope_length(&joined) != text.size() ||
        memcmp(zr_rope_text(&joined), text.data(), text.size()) != 0)
        abort();
    zr_rope_finalise(&joined);
    zr_pathname_parts_finalise(&parts);
}

void directory(const std::string &text) {
    zr_rope_t out;
    zr_rope_initialise(&out, nullptr);
    const char *reason =
        zr_dirpath_normalise(text.data(), static_cast<uint32_t>(text.size()), &out);
    if (reason == nullptr &&
        zr_dirpath_check_absolute(zr_rope_text(&out), zr_rope_length(&out)) != nullptr)
        abort();
    zr_rope_finalise(&out);
}

void file_path(const std::string &text) {
    zr_file_path_t path, last;
    zr_file_path_initialise(&path, text.c_str());
    zr_file_path_initialise(&last, nullptr);
    zr_file_path_append(&path, "x");
    zr_file_path_append_directory(&path, text.c_str());
    while (zr_file_path_length(&path) > 0)
        zr_file_path_split_last(&path, &last);
    zr_file_path_is_printable_name(text.c_str());
    zr_file_path_check(&last, ZR_CHECK_FULL);
    zr_file_path_finalise(&path);
    zr_file_path_finalise(&last);
}

void tuple(const std::string &text) {
    zr_diag_tuple_t parsed;
    if (!zr_diag_tuple_parse(&parsed, text.c_str()))
        return;
    char formatted[ZR_DIAG_TUPLE_TEXT_SIZE];
    zr_diag_tuple_t again;
    if (!zr_diag_tuple_parse(&again, dg_tup(&parsed, formatted)) ||
        memcmp(&parsed, &again, sizeof parsed) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string c_text = text.substr(0, text.find('\0'));
    switch (data[0] % 5) {
    case 0:
        pathname(text, ZR_PNIP_DIRECTORY);
        break;
    case 1:
        pathname(text, ZR_PNIP_NAME);
        break;
    case 2:
        directory(text);
        break;
    case 3:
        file_path(c_text);
        break;
    default:
        tuple(c_text);
        break;
    }
    return 0;
}
