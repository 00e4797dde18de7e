// Loading the plugin, its start and stop, and the host context's message callback.
#include "tools/host/host_plugin.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/private_file.h"
#include "platform/sysdir.h"

namespace {

// Maps the plugin's shared object, gets an entry table from its stspi_init and later ends it
// through that table's terminate slot. host_start_plugin runs load, then init; host_stop_plugin
// only terminates. The plugin talks back through the one context that host_context hands out: its
// callback appends each message to a list, and messages_lock guards that list and the print flag,
// so messages may arrive on any thread. A caller takes host_message_count as a mark before a call
// and reads what the call said with host_messages_since.
std::mutex messages_lock;
std::vector<host_message_t> messages;
bool print_messages = false;

// Runs on whatever thread the plugin calls from. A null text is kept as an empty message. Printing
// stays under the lock, so the printed order is the order of the list. A newline is added only
// where the text has none: "ready" gets one, "ready\n" is printed as it is.
void on_message(uint32_t, const char *text, int32_t severity) {
    std::lock_guard<std::mutex> g(messages_lock);
    messages.push_back({severity, text ? text : ""});
    if (print_messages)
        fprintf(stderr, "plugin %s: %s%s", host_severity_name(severity), text ? text : "",
                (text && *text && text[strlen(text) - 1] == '\n') ? "" : "\n");
}

stspi_host_context_t make_context() {
    stspi_host_context_t c;
    memset(&c, 0, sizeof c);
    snprintf(c.host_private, sizeof c.host_private, "korvane-host");
    c.user_data = 1;
    c.callback = on_message;
    return c;
}

// One context for the life of the process, so the pointer from host_context stays valid however
// long it is kept.
const stspi_host_context_t context = make_context();

// "a/b.so" gives "a", "/b.so" gives "/" and a bare "b.so" gives ".".
std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::string host_default_plugin_path() {
    char self[PATH_MAX];
    // readlink writes no terminator; the byte held back here leaves room for the one added below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "libstspiKorvane.so";
    self[n] = '\0';
    return folder_of(self) + "/libstspiKorvane.so";
}

bool host_plugin_load(const std::string &path, host_plugin_t *p, std::string *error) {
    p->path = path;
    // A path without a slash would make dlopen search the library path; the host names a file.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a later call;
    // RTLD_LOCAL keeps the plugin's symbols out of the lookup for other libraries.
    p->dl = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!p->dl) {
        // dlerror clears the error as it returns it, so it is read once and kept.
        const char *e = dlerror();
        *error = "cannot load the plugin " + path + ": " + (e ? e : "unknown error");
        return false;
    }
    p->ismt = static_cast<const uint64_t *>(dlsym(p->dl, "stspi_ismt"));
    void *init = dlsym(p->dl, "stspi_init");
    if (!p->ismt || !init) {
        *error = "the plugin " + path + " lacks " + (p->ismt ? "stspi_init" : "stspi_ismt");
        dlclose(p->dl);
        // Cleared so that a later host_plugin_unload does not close the handle a second time.
        p->dl = nullptr;
        return false;
    }
    p->init = reinterpret_cast<stspi_init_fn>(init);
    return true;
}

sts_t host_plugin_init(host_plugin_t *p, uint64_t master_version) {
    // Cleared first, so a field that stspi_init leaves alone reads as zero or null in the checks
    // on the table and version.
    memset(&p->info, 0, sizeof p->info);
    std::string install = folder_of(p->path);
    sts_t rc = p->init(master_version, install.c_str(), &p->info);
    p->initialized = rc == STS_OK;
    return rc;
}

sts_t host_plugin_terminate(host_plugin_t *p) {
    // A plugin that never started, or has already ended, counts as stopped; calling this twice
    // does no harm.
    if (!p->initialized)
        return STS_OK;
    stspi_terminate_fn terminate = nullptr;
    // The plugin chose the version in stspi_init, and it decides the type the table is read as. An
    // unknown version leaves terminate null, as an empty slot does, and both give
    // STS_ERR_NOT_SUPPORTED.
    switch (p->info.operating_version) {
    case 9:
        terminate = static_cast<const stspi_entry_table_v9_t *>(p->info.entry_table)->terminate;
        break;
    case 10:
        terminate = static_cast<const stspi_entry_table_v10_t *>(p->info.entry_table)->terminate;
        break;
    case 11:
        terminate = static_cast<const stspi_entry_table_v11_t *>(p->info.entry_table)->terminate;
        break;
    default:
        break;
    }
    if (!terminate)
        return STS_ERR_NOT_SUPPORTED;
    sts_t rc = terminate();
    // After a failure the plugin still counts as started, so the call can be made again.
    if (rc == STS_OK)
        p->initialized = false;
    return rc;
}

// p->init and p->ismt point into the mapped object and must not be used after this.
void host_plugin_unload(host_plugin_t *p) {
    if (p->dl)
        dlclose(p->dl);
    p->dl = nullptr;
}

size_t host_table_slots(uint64_t version) {
    switch (version) {
    case 9:
        return STSPI_SLOTS_V9;
    case 10:
        return STSPI_SLOTS_V10;
    case 11:
        return STSPI_SLOTS_V11;
    default:
        return 0;
    }
}

size_t host_table_slots_in_use(const stspi_plugin_info_t &info) {
    // An unknown version gives 0 slots, so the loop below does not touch the table.
    size_t slots = host_table_slots(info.operating_version);
    if (!info.entry_table)
        return 0;
    size_t used = 0;
    const auto *bytes = static_cast<const unsigned char *>(info.entry_table);
    for (size_t i = 0; i < slots; i++) {
        stspi_empty_slot_t fn;
        // The table is read as a plain run of function pointers, copied out bytewise because its
        // struct type differs by version.
        memcpy(&fn, bytes + i * sizeof fn, sizeof fn);
        if (fn)
            used++;
    }
    return used;
}

std::string host_sts_describe(sts_t sts) {
    return std::to_string(sts) + " (" + host_sts_text(sts) + ")";
}

const stspi_host_context_t *host_context() {
    return &context;
}

void host_set_verbose(bool verbose) {
    std::lock_guard<std::mutex> g(messages_lock);
    print_messages = verbose;
}

std::vector<host_message_t> host_messages() {
    std::lock_guard<std::mutex> g(messages_lock);
    return messages;
}

size_t host_message_count() {
    std::lock_guard<std::mutex> g(messages_lock);
    return messages.size();
}

std::vector<host_message_t> host_messages_since(size_t mark) {
    std::lock_guard<std::mutex> g(messages_lock);
    // The list only grows, so a mark stays good. With 5 messages a mark of 3 gives the last two; a
    // mark of 5 gives none.
    if (mark >= messages.size())
        return {};
    return {messages.begin() + std::ptrdiff_t(mark), messages.end()};
}

const char *host_severity_name(int32_t severity) {
    switch (severity) {
    case 1:
        return "INFO";
    case 2:
        return "WARN";
    case 3:
        return "DEBUG";
    case 4:
        return "ERROR";
    default:
        return "MESSAGE";
    }
}

namespace {

void fail(const std::string &what) {
    fprintf(stderr, "korvane-host: %s\n", what.c_str());
}

// A failed start often means the plugin's system directory cannot be used; say which and why.
void hint_system_dir() {
    const std::string dir = korvane_system_dir();
    int err = 0;
    const std::string problem = korvane_system_dir_problem(dir, &err);
    // Only a missing directory gets the advice to create it; any other problem is printed as
    // reported, and an empty one prints nothing.
    if (err == ENOENT)
        fail("the plugin's system directory " + dir + " " + problem +
             " (create it or set KORVANE_SYSTEM_DIR)");
    else if (!problem.empty())
        fail("the plugin's system directory " + dir + " " + problem);
}

} // namespace

bool host_start_plugin(const host_args_t &args, host_plugin_t *p) {
    // Set before the load, so that messages sent during stspi_init are printed too.
    host_set_verbose(args.verbose);
    std::string path = args.plugin.empty() ? host_default_plugin_path() : args.plugin;
    std::string error;
    if (!host_plugin_load(path, p, &error)) {
        fail(error);
        return false;
    }
    sts_t rc = host_plugin_init(p, args.master_version);
    if (rc != STS_OK) {
        fail("stspi_init failed: " + host_sts_describe(rc));
        hint_system_dir();
        // No terminate is needed first: a failed init left initialized false.
        host_plugin_unload(p);
        return false;
    }
    return true;
}

bool host_stop_plugin(host_plugin_t *p) {
    // The plugin stays mapped until the process ends, which follows: the engine inside it keeps
    // a few caches for the life of the process (its settings' texts, fetched digest methods),
    // which an unload would only lose.
    sts_t rc = host_plugin_terminate(p);
    if (rc != STS_OK) {
        fail("terminate failed: " + host_sts_describe(rc));
        return false;
    }
    return true;
}
