// Engine settings from a command's arguments.
#include "tools/engine/engine_settings.h"

#include "engine/settings/vd_settings.h"
#include "filters/parser/blocklet_parser.h"
#include "tools/engine/engine_io.h"
#include "utility/core/zr_errstack.h"

namespace {

// One setting in its text form; false after saying why.
bool apply(vd_settings_t *settings, const std::string &name, const std::string &text, FILE *err) {
    uint32_t id = 0;
    int64_t value = 0;
    bool ignored = false;
    zr_errstack_t *e = vd_settings_parse_value(name.c_str(), text.c_str(), &id, &value, &ignored);
    if (e != nullptr) {
        fprintf(err, "korvane-engine: %s=%s: %s\n", name.c_str(), text.c_str(),
                engine_stack_text(e).c_str());
        zr_errstack_destroy(e);
        return false;
    }
    // An ignored setting counts as success but leaves the settings object untouched.
    if (!ignored)
        vd_settings_set(settings, id, value);
    return true;
}

} // namespace

// Lets engine_settings_ptr hold a type that is only declared in the header; unique_ptr does not
// call this for a null pointer.
void engine_settings_deleter::operator()(vd_settings_t *settings) const {
    vd_settings_destroy(settings);
}

void engine_parser_deleter::operator()(blocklet_parser_t *parser) const {
    blocklet_parser_destroy(parser);
}

int engine_settings_from_args(const engine_args_t &args,
                              const std::vector<std::pair<std::string, std::string>> &named,
                              FILE *err, vd_settings_t **out) {
    *out = nullptr;
    // Created before anything is checked, so each failure below only sets status and leaves the
    // release to the single destroy near the end.
    vd_settings_t *settings = vd_settings_create();
    int status = ENGINE_EXIT_OK;
    // The command's own settings go in before the --set ones. The status test makes the loop pass
    // over the remaining entries after a failure, so one message is printed and not several.
    for (const auto &[name, text] : named)
        if (status == ENGINE_EXIT_OK && !apply(settings, name, text, err))
            status = ENGINE_EXIT_FAILED;
    auto sets = args.lists.find("set");
    if (status == ENGINE_EXIT_OK && sets != args.lists.end()) {
        for (const std::string &pair : sets->second) {
            // The first '=' divides the pair: "a=b=c" gives the name "a" and the text "b=c", and
            // "a=" passes an empty text on to the parser. "=b" is refused because it has no name.
            const size_t eq = pair.find('=');
            if (eq == std::string::npos || eq == 0) {
                fprintf(err, "korvane-engine: --set takes NAME=VALUE, not '%s'\n", pair.c_str());
                // A malformed pair is a usage error, while a well-formed one that the engine
                // rejects answers ENGINE_EXIT_FAILED.
                status = ENGINE_EXIT_USAGE;
                break;
            }
            if (!apply(settings, pair.substr(0, eq), pair.substr(eq + 1), err)) {
                status = ENGINE_EXIT_FAILED;
                break;
            }
        }
    }
    // What is built from settings treats its limits as invariants: settings it cannot work
    // with are refused here, as the engine refuses them first.
    uint32_t failed = 0;
    // Runs once all settings are applied, so the final values are judged and not a half-filled
    // set.
    if (status == ENGINE_EXIT_OK) {
        if (zr_errstack_t *e = vd_settings_verify_all(settings, &failed)) {
            fprintf(err, "korvane-engine: the settings are refused: %s\n",
                    engine_stack_text(e).c_str());
            zr_errstack_destroy(e);
            status = ENGINE_EXIT_FAILED;
        }
    }
    // On failure the settings are released here and *out keeps the null it was given at the start;
    // on success ownership passes to the caller.
    if (status != ENGINE_EXIT_OK) {
        vd_settings_destroy(settings);
        return status;
    }
    *out = settings;
    return ENGINE_EXIT_OK;
}
