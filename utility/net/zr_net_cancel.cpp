// Cancel requests as the networking layer sees them.
#include "utility/net/zr_net_cancel.h"

#include "utility/core/zr_miscsys.h"

#include <atomic>

namespace {

// Answers whether networking should stop for a cancel request, asking the installed probe if there
// is one and the process-wide cancel state otherwise.
std::atomic<zr_net_cancel_probe_t> installed{nullptr};

} // namespace

void zr_net_set_cancel_probe(zr_net_cancel_probe_t probe) {
    installed = probe;
}

bool zr_net_cancel_requested() {
    // Loaded once, so the pointer tested is the pointer called.
    zr_net_cancel_probe_t probe = installed.load();
    if (probe != nullptr)
        return probe();
    return zr_miscsys_hard_cancel_requested() || zr_miscsys_soft_cancel_requested();
}

bool zr_net_poll_cancel() {
    zr_net_cancel_probe_t probe = installed.load();
    return probe != nullptr ? probe() : zr_miscsys_poll_cancel();
}
