// VFST retrieve contexts: the asynchronous requests are not offered; each call answers so
// after the frame, whatever it is given.
#include "vfst/vfst2.h"
#include "vfst/vfst2_frame.h"

namespace {

vfst2_status_t not_offered(const char *name, char **message) {
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        vfst2_report_error(message, "%s() failed: Asynchronous retrieve not supported.", name);
        return VFST2_FEATURE_UNSUPPORTED;
    });
}

} // namespace

extern "C" {

vfst2_status_t vfst2_retrieve_request_issue_list(vfst2_retrieve_t *, void *, uint32_t, uint32_t,
                                                 uint32_t, char **message) {
    return not_offered("vfst2_retrieve_request_issue_list", message);
}

vfst2_status_t vfst2_retrieve_request_next(vfst2_retrieve_t *, int64_t, void **, uint32_t, uint32_t,
                                           char **message) {
    return not_offered("vfst2_retrieve_request_next", message);
}

vfst2_status_t vfst2_retrieve_request_cancel(vfst2_retrieve_t *, uint64_t, uint32_t, uint32_t,
                                             char **message) {
    return not_offered("vfst2_retrieve_request_cancel", message);
}

} // extern "C"
