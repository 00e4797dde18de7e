// The memory package ("usebanks"). Main and static bank are both the root bank "Base".
#include "utility/core/zr_usebanks.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_mem_huge.h"

#include <unistd.h>

namespace {

// Keeps one process-wide state between the root memory bank and the rest of the program: the
// budget, a reserve block, an optional user handler and the details of the last refused request.
// Initialising installs the memory handler on the bank, and the settings and queries assert when
// used before that. A reclaim call records why memory was refused, logs it and passes it to the
// user handler. An exhausted call runs the final reporter, which frees the reserve and then logs a
// report built from what the reclaim call recorded.
struct package_state {
    bool initialised = false;
    uint32_t reserve_size = 0;
    // Null while the reserve is released or could not be allocated; reserve_size is kept meanwhile
    // so that it can be allocated again.
    void *reserve = nullptr;
    uint64_t budget = ZR_MEM_NO_BUDGET;
    zr_mem_handler_t user_handler = nullptr;
    // Called by the memory handler when memory is exhausted; set on initialise to
    // zr_usebanks_report_out_of_memory.
    void (*final_reporter)() = nullptr;
    std::atomic<uint32_t> refused_state{ZR_MEM_STATE_GRANTED};
    std::atomic<uint64_t> refused_request{0};
    zr_mem_bank_t *main_bank = nullptr;
    zr_mem_bank_t *static_bank = nullptr;
};

package_state package;

// Returns the flag besides asserting, so that callers can leave with a neutral result if the
// assertion comes back.
bool started(const char *message) {
    if (!package.initialised)
        ZR_ASSERT_FAIL("%s", message);
    return package.initialised;
}

// sysconf gives -1 for a value it cannot tell, and the result is then 0. Otherwise 1000 free pages
// of 4096 bytes give 4096000.
uint64_t available_memory() {
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

void setup_banks() {
    package.main_bank = zr_mem_base_bank();
    package.static_bank = package.main_bank;
    // The budget is handed over before the reserve is requested, so the bank already knows the
    // limit at that point.
    zr_mem_set_budget(package.budget);
    package.reserve = zr_mem_bank_try_alloc(package.main_bank, package.reserve_size);
    zr_mem_set_bank(package.main_bank);
    // Installed last, when the bank and the reserve that the handler's report relies on are in
    // place.
    zr_mem_set_emergency_handler(package.main_bank, zr_usebanks_memory_handler);
}

} // namespace

bool zr_usebanks_initialise(uint32_t reserve_size, uint64_t budget) {
    // A second start is refused before anything is stored, so the running settings survive it.
    if (package.initialised) {
        ZR_ASSERT_FAIL("This package is already initialised.");
        return false;
    }
    package.reserve_size = reserve_size;
    package.budget = budget;
    package.final_reporter = zr_usebanks_report_out_of_memory;
    package.user_handler = nullptr;
    setup_banks();
    package.refused_state.store(ZR_MEM_STATE_GRANTED);
    package.initialised = true;
    // The package already counts as initialised here, so a false from this call still calls for
    // zr_usebanks_finalise, unlike the false for a second start.
    return zr_mem_huge_page_initialise();
}

void zr_usebanks_finalise() {
    if (!started("Usebanks package is not initialized."))
        return;
    // Huge pages and the reserve are given back before the total is read, so that the package's
    // own memory is not reported as a leak.
    zr_mem_huge_page_finalise();
    // Has to run while initialised is still true, because the release tests that flag itself.
    zr_usebanks_reserve_release();
    uint64_t allocated = zr_mem_bank_get_allocated(package.main_bank);
    if (allocated != 0) {
        // The front end keeps no list of blocks, so the object-table dump of them is empty.
        zr_hooks_event_log(ZR_EVENT_LEVEL_WARNING, zr_hooks_program_text(ZR_PROGRAM_SHORT_NAME),
                           "%s\nA memory leak was detected just before termination.\nThe memory "
                           "bank still contains %llu block(s).",
                           "", static_cast<unsigned long long>(allocated));
    }
    // "Base" lives on: blocks freed after the stop are still taken off its total.
    zr_mem_set_emergency_handler(package.main_bank, nullptr);
    package.initialised = false;
}

bool zr_usebanks_is_initialised() {
    return package.initialised;
}

void zr_usebanks_set_budget(uint64_t budget) {
    if (!started("Usebanks package is not initialized."))
        return;
    package.budget = budget;
    // The limit is held both here and in the front end; the two are written together because
    // zr_usebanks_get_budget asserts when they differ.
    zr_mem_set_budget(budget);
}

uint64_t zr_usebanks_get_budget() {
    if (!started("Usebanks package is not initialized."))
        return 0;
    // Notices a budget that was changed directly in the front end without going through
    // zr_usebanks_set_budget.
    if (zr_mem_get_budget() != package.budget)
        ZR_ASSERT_FAIL("Memory limit mismatch between usebanks and mem_thin.");
    return package.budget;
}

bool zr_usebanks_set_reserve_size(uint32_t size) {
    if (!started("Usebanks package is not initialised."))
        return false;
    // An unchanged size does nothing at all; it does not bring back a reserve that was released,
    // which is the task of zr_usebanks_reserve_allocate.
    if (size == package.reserve_size)
        return true;
    // The old block goes first so that the new one need not fit beside it. If the new one fails
    // there is no reserve, but the new size is remembered.
    zr_mem_free(package.reserve);
    package.reserve_size = size;
    package.reserve = zr_mem_bank_try_alloc(package.main_bank, size);
    return package.reserve != nullptr;
}

// Gets the reserve back after a release or an out-of-memory report, at the size last set.
bool zr_usebanks_reserve_allocate() {
    if (!started("Not init."))
        return false;
    if (package.reserve != nullptr) {
        ZR_ASSERT_FAIL("Reserve block is present.");
        return true;
    }
    package.reserve = zr_mem_bank_try_alloc(package.main_bank, package.reserve_size);
    return package.reserve != nullptr;
}

void zr_usebanks_reserve_release() {
    if (!started("Usebanks package is not initialized."))
        return;
    zr_mem_free(package.reserve);
    package.reserve = nullptr;
}

void zr_usebanks_set_handler(zr_mem_handler_t handler) {
    if (!started("Usebanks package is not initialized."))
        return;
    package.user_handler = handler;
}

uint64_t zr_usebanks_get_allocated() {
    if (!started("Usebanks package is not initialized."))
        return 0;
    return zr_mem_bank_get_allocated(package.main_bank);
}

// Tells the state of the latest reclaim call; it stays as it was until the next reclaim or
// initialise.
uint32_t zr_usebanks_get_state() {
    if (!started("Usebanks package is not initialized."))
        return 0;
    return package.refused_state.load();
}

const char *zr_usebanks_state_text() {
    if (!started("Usebanks package is not initialized."))
        return nullptr;
    switch (package.refused_state.load()) {
    case ZR_MEM_STATE_OVER_BUDGET:
        return "The application ran into its self-imposed memory limit.";
    // Reached when no reclaim has recorded a refusal, so there is no known cause to name.
    case ZR_MEM_STATE_GRANTED:
        return "The application ran into an unknown memory limit. Internal reference #7D4703D9.";
    case ZR_MEM_STATE_REFUSED:
        return "The machine ran out of memory. The application is within its memory budget.";
    default:
        return nullptr;
    }
}

int32_t zr_usebanks_memory_handler(uint32_t code, zr_mem_bank_t *bank, uint32_t size,
                                   uint64_t request) {
    switch (code) {
    case ZR_MEM_RECLAIM: {
        // Recorded before the user handler runs, so that the final report can still name the cause
        // and the request if reclaiming does not help.
        uint32_t state = zr_mem_bank_get_state(bank);
        package.refused_state.store(state);
        package.refused_request.store(request);
        const char *reason = state == ZR_MEM_STATE_OVER_BUDGET ? "soft"
                             : state == ZR_MEM_STATE_REFUSED   ? "hard"
                                                               : "unknown";
        zr_hooks_event_log(ZR_EVENT_LEVEL_WARNING, zr_hooks_program_text(ZR_PROGRAM_SHORT_NAME),
                           "Memory handler reclaiming memory. Reason: %s. Requested: %u bytes.",
                           reason, size);
        // Copied to a local so that the pointer tested is the pointer called.
        zr_mem_handler_t user = package.user_handler;
        return user != nullptr ? user(code, bank, size, request) : 0;
    }
    case ZR_MEM_EXHAUSTED:
        if (package.final_reporter != nullptr)
            package.final_reporter();
        return 0;
    default:
        ZR_ASSERT_FAIL("Switch defaulted.");
        return 0;
    }
}

void zr_usebanks_report_out_of_memory() {
    // Giving up the reserve makes room for whatever the event log needs to write the report.
    if (package.reserve != nullptr) {
        zr_mem_free(package.reserve);
        package.reserve = nullptr;
    }
    // Asked only when initialised, as the query would otherwise raise an assertion in the middle
    // of the report.
    const char *state_text = package.initialised ? zr_usebanks_state_text() : nullptr;
    // Before the first initialise no main bank is stored, so the total is taken from the root bank
    // directly.
    zr_mem_bank_t *bank = package.main_bank != nullptr ? package.main_bank : zr_mem_base_bank();
    zr_hooks_event_log(ZR_EVENT_LEVEL_ERROR, zr_hooks_program_text(ZR_PROGRAM_SHORT_NAME),
                       "Out of memory.\n%s\nBytes allocated (malloc)  = %llu.\nBytes available "
                       "from OS   = %llu.\nBytes in failed request   = %llu.\n",
                       state_text != nullptr ? state_text : "",
                       static_cast<unsigned long long>(zr_mem_bank_get_allocated(bank)),
                       static_cast<unsigned long long>(available_memory()),
                       static_cast<unsigned long long>(package.refused_request.load()));
}
