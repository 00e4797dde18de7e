// korvane-engine stats: every counter of a pool's statistics, one "NAME VALUE" line each.
#include "tools/engine/engine_commands.h"
#include "tools/engine/engine_session.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_statistics.h"

#include <cinttypes>
#include <string>

int engine_stats(const engine_args_t &args, FILE *out, FILE *err) {
    engine_pool_session pool(err);
    if (zr_errstack_t *error = pool.open(args.positional[0]))
        return engine_report(err, error);
    vd_statistics_t *statistics = vd_vollerand_get_statistics(pool.pool());
    std::string lines;
    for (uint32_t id = 0; id < vd_statistics_count(statistics); ++id) {
        char name[VD_STAT_NAME_SIZE];
        char value[24];
        vd_statistics_get_name(id, name);
        snprintf(value, sizeof value, " %" PRId64 "\n", vd_statistics_get(statistics, id));
        lines += name;
        lines += value;
    }
    // Printed only from a pool that closed as it should.
    if (zr_errstack_t *error = pool.close())
        return engine_report(err, error);
    fputs(lines.c_str(), out);
    return ENGINE_EXIT_OK;
}
