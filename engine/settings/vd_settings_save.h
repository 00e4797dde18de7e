// Saving predefined settings as commented files a user edits and hands back: a settings set
// ("default", "empty") as its header and its text form, or, for the name "server", the built-in
// server configuration as a template.
#pragma once

#include "engine/settings/vd_config.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_rope.h"

// The output must be empty.
zr_errstack_t *vd_settings_save_predefined(const char *name, zr_log_t *log, zr_rope_t *output);
zr_errstack_t *vd_settings_save_server_config(const char *name, zr_log_t *log,
                                              const vd_config_t *config, zr_rope_t *output);
// The current directory and "vollerand_config.txt" for "server" (any case), else
// "vollerand_settings.txt". The path must be empty.
void vd_settings_predefined_file_name(const char *name, zr_rope_t *path);
