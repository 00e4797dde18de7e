// zulsim's data-mover listener: the appliance's data mover on port 3095 of its address, keeping
// the image files where the OST server finds them (zulsim_image_path).
#include "appliance/zulsim.h"
#include "appliance/zulsim_store.h"

#include "appliance/dm_server.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

void *dm_start(zulsim_context_t *context, std::string *error) {
    dm_server_options o;
    o.root = zulsim_dm_root(context->store);
    o.address = context->config->address;
    if (::mkdir(o.root.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = o.root + ": " + std::strerror(errno);
        return nullptr;
    }
    int rc = 0;
    dm_server_t *server = dm_server_start(o, &rc);
    if (!server)
        *error = "cannot serve the data mover on " + o.address + ":" + std::to_string(o.port) +
                 " (" + std::to_string(rc) + ")";
    return server;
}

void dm_stop(void *state) {
    dm_server_stop(static_cast<dm_server_t *>(state));
}

} // namespace

const zulsim_module_t zulsim_dm_module = {"dm", dm_start, dm_stop};
