// Feeds arbitrary bytes to the configuration readers as the text of libstspiKorvane.ini: the
// KEY=value line parser and the profile-section reader. Whatever the file holds, every setting
// must stay inside its bounds.
#include "lib/stspiKorvane/ost_conf.h"
#include "lib/stspiKorvane/pgnlog.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = memfd_create("korvane-ini", 0);
    if (fd < 0)
        return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    ost_read_config(path.c_str());
    const ost_settings_t &s = ost_settings;
    if (ostIOPath < 1 || ostIOPath > 4 || s.log_limit < 32768 || s.log_file_limit < 1 ||
        s.opdup_mbytes < 1 || s.opdup_mbytes > 4095 || s.legacy_backup_opt < 0 ||
        s.dmc_read_ahead_size_mb < 0 || s.dmc_read_ahead_size_mb > 32 ||
        s.parvel_write_cache_size > 31457280u || s.parvel_read_cache_size > 31457280u ||
        pgn_debug_level < -1 || pgn_debug_level > 8)
        abort();
    int32_t v = sys_profile_int(path, "connection", "MNT_TIMEOUT", 60000);
    if (v < 0)
        abort();
    return 0;
}
