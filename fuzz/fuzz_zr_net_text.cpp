// The networking layer's text decoders on outside input: address filter lists (configuration
// files), certificate credential texts, the SML configuration texts, and the command lines of an
// unauthenticated Telnet client. The first byte picks the decoder; no input may reach an assertion
// or grow without bound.
#include "engine/session/vd_credential.h"
#include "utility/core/zr_i_stream.h"
#include "utility/net/zr_net_addr.h"
#include "utility/net/zr_net_misc.h"
#include "utility/net/zr_sml_config.h"

#include <cstdint>
#include <string>

namespace {

void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        static const char *const addresses[] = {"10.1.2.3", "fe80::5", "::ffff:192.168.1.77", "::"};
        if (text.find('\0') != std::string::npos)
            return 0;
        zr_net_addr_t *a = nullptr;
        drop(zr_net_addr_resolve(addresses[(data[0] / 4) % 4], 0, false, &a));
        uint32_t matched = 0;
        drop(zr_net_addr_match(a, text.c_str(), &matched));
        zr_net_addr_destroy(a);
        break;
    }
    case 1: {
        if (text.find('\0') != std::string::npos)
            return 0;
        vd_credential_t *c = nullptr;
        drop(vd_credential_create_by_name((data[0] & 4) ? "TLS-SHA256-AES256" : "SHA-AES",
                                          text.c_str(), &c));
        vd_credential_destroy(c);
        break;
    }
    case 3: {
        // The SML configuration texts, as the server configuration checks them.
        if (text.find('\0') != std::string::npos)
            return 0;
        drop(zr_sml_parse_config(nullptr, nullptr, text.c_str(), text.c_str()));
        break;
    }
    default: {
        zr_rope_t *in = zr_rope_create_bytes(text.data(), static_cast<uint32_t>(text.size()));
        zr_i_stream_t *stream = zr_i_stream_create();
        zr_i_stream_attach_rope(stream, in);
        zr_rope_t *line = zr_rope_create("");
        while (zr_telnet_read_line(stream, line) == 1)
            if (zr_rope_length(line) > ZR_TELNET_LINE_MAX)
                __builtin_trap();
        zr_rope_destroy(line);
        zr_i_stream_detach(stream);
        zr_i_stream_destroy(stream);
        zr_rope_destroy(in);
        break;
    }
    }
    return 0;
}
