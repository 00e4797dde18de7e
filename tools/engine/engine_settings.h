// Engine settings as korvane-engine's commands take them: the defaults, the settings a command
// names itself, then each --set NAME=VALUE in its text form, verified as the engine verifies
// them before it builds anything from them.
#pragma once

#include "tools/engine/engine_cli.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct vd_settings_t;
struct blocklet_parser_t;

struct engine_settings_deleter {
    void operator()(vd_settings_t *settings) const;
};
struct engine_parser_deleter {
    void operator()(blocklet_parser_t *parser) const;
};
using engine_settings_ptr = std::unique_ptr<vd_settings_t, engine_settings_deleter>;
using engine_parser_ptr = std::unique_ptr<blocklet_parser_t, engine_parser_deleter>;

// ENGINE_EXIT_OK and the settings (the caller destroys them), or the exit code after saying why.
int engine_settings_from_args(const engine_args_t &args,
                              const std::vector<std::pair<std::string, std::string>> &named,
                              FILE *err, vd_settings_t **out);
