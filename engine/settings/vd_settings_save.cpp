// Saving predefined settings and the server configuration template.
#include "engine/settings/vd_settings_save.h"

#include "engine/settings/vd_settings.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_pathname.h"

#include <strings.h>

namespace {

// Produces the text behind a predefined name. The name "server", in any case, takes a path of its
// own: a default vd_config_t is written straight to the output and destroyed again. Every other
// name goes through a settings record: vd_settings_apply_predefined fills a header and the record,
// and the output receives that header followed by the record's text form. Errors pass to the
// caller unchanged.
bool is_server(const char *name) {
    return strcasecmp(name, "server") == 0;
}

} // namespace

zr_errstack_t *vd_settings_save_server_config(const char *, zr_log_t *, const vd_config_t *config,
                                              zr_rope_t *output) {
    vd_config_write(config, output);
    return nullptr;
}

zr_errstack_t *vd_settings_save_predefined(const char *name, zr_log_t *log, zr_rope_t *output) {
    ZR_ASSERT(zr_rope_is_empty(output), "Not empty.");
    if (is_server(name)) {
        vd_config_t *config = vd_config_create_default();
        zr_errstack_t *e = vd_settings_save_server_config(name, log, config, output);
        vd_config_destroy(config);
        return e;
    }
    vd_settings_t *settings = vd_settings_create();
    zr_rope_t *header = zr_rope_create(nullptr);
    zr_errstack_t *e = vd_settings_apply_predefined(name, header, settings);
    // On an error nothing is appended, so the output stays empty; the header and the record are
    // freed on both paths.
    if (e == nullptr) {
        zr_rope_append_rope(output, header);
        zr_rope_t *text = vd_settings_save_text(settings);
        zr_rope_append_rope(output, text);
        zr_rope_destroy(text);
    }
    zr_rope_destroy(header);
    vd_settings_destroy(settings);
    return e;
}

void vd_settings_predefined_file_name(const char *name, zr_rope_t *path) {
    ZR_ASSERT(zr_rope_is_empty(path), "Not empty.");
    zr_pathname_current_directory(path);
    zr_rope_append(path, is_server(name) ? "vollerand_config.txt" : "vollerand_settings.txt");
}
