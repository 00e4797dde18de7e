// Repository verification: the checks every verify pass shares.
#include "engine/maintenance/vd_verify.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_settings.h"

zr_errstack_t *vd_verify_check_pool_type(vd_vollerand_t *pool) {
    if (vd_settings_get(pool->settings, VD_SETTING_POOL_TYPE) != 1)
        return nullptr;
    zr_errstack_t *error = zr_errstack_create(7, "Internal reference #E06C2124.");
    zr_errstack_add(error, "%s is unsupported on an analysis Vollerand.", "Verify");
    return error;
}
