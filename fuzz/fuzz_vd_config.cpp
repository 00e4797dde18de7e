// The server configuration loader on outside text, with every argument supplied (no console):
// each input must load or fail with an error stack, never an assertion, a crash or unbounded
// memory. Inputs naming the TLS method are skipped: its certificate files would be read from
// whatever paths the input names.
#include "engine/settings/vd_config.h"
#include "fuzz/vd_fuzz.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vd_fuzz::start_parameters();
    if (size > (1 << 16))
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string folded = text;
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (text.find('\0') != std::string::npos || folded.find("tls") != std::string::npos)
        return 0;
    zr_linemac_t *macros = zr_linemac_create();
    for (char m = '1'; m <= '9'; m++)
        zr_linemac_set(macros, m, "argument");
    vd_config_t *config = nullptr;
    zr_errstack_t *e = vd_config_load_text(text.c_str(), "fuzz.cfg", macros, &config);
    if (e != nullptr)
        zr_errstack_destroy(e);
    if (config != nullptr) {
        zr_rope_t *written = zr_rope_create(nullptr);
        vd_config_write(config, written);
        zr_rope_destroy(written);
        vd_config_destroy(config);
    }
    zr_linemac_destroy(macros);
    return 0;
}
