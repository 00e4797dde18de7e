// System services over POSIX.
#include "utility/core/zr_miscsys.h"

#include "utility/core/md5/md5.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_log.h"
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/sysinfo.h>
#include <termios.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

constexpr uint32_t PROMPT_LIMIT = 100;

std::atomic<bool> soft_cancel{false};
std::atomic<bool> hard_cancel{false};

// The parent as the process started with it: on this platform an orphan is handed to another
// parent at once, so the parent's end shows as a changed parent id. A forked child starts
// again with its own parent.
std::atomic<pid_t> parent_at_start{getppid()};
const int parent_tracking =
    pthread_atfork(nullptr, nullptr, [] { parent_at_start.store(getppid()); });
// Long operations poll for cancel thousands of times a second: the account is taken once (the
// product never changes its effective user, and a forked child keeps it).
const bool privileged_at_start = geteuid() == 0;

void copy_text(char *field, const char *text) {
    snprintf(field, ZR_USER_TEXT_SIZE, "%s", text);
}

void end_with_separator(char *field) {
    size_t length = strlen(field);
    if (length == 0 || field[length - 1] != '/') {
        if (length + 1 < ZR_USER_TEXT_SIZE) {
            field[length] = '/';
            field[length + 1] = '\0';
        }
    }
}

} // namespace

zr_errstack_t *zr_miscsys_crypt_random64(uint64_t *value) {
    *value = 0;
    uint8_t bytes[8];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return zr_errstack_create_last_error("Unable to read the system's random source.");
        got += static_cast<size_t>(n);
    }
    memcpy(value, bytes, sizeof bytes);
    return nullptr;
}

uint64_t zr_miscsys_random_seed() {
    uint64_t random = 0;
    zr_errstack_t *error = zr_miscsys_crypt_random64(&random);
    if (error != nullptr) {
        // The seed still differs between runs, through the time and the process id.
        zr_low_log_event(ZR_LOG_WARNING, zr_hooks_program_text(ZR_PROGRAM_PRODUCT_NAME),
                         "Random seed made without the system's random source: %s",
                         zr_errstack_get_text(error, ZR_ERRSTACK_LAYOUT_LOG));
        zr_errstack_destroy(error);
    }
    zr_time_tv_t now;
    zr_time_now_tv(&now);
    uint64_t date_time = static_cast<uint64_t>(now.seconds) * 1000000u + now.microseconds;
    clock_t ticks = clock();
    if (ticks == static_cast<clock_t>(-1))
        ZR_ASSERT_FAIL("No clock.");
    auto clock_word = static_cast<uint32_t>(ticks);
    uint32_t process = zr_miscsys_process_id();
    korvane_md5_ctx md5;
    korvane_md5_init(&md5);
    korvane_md5_update(&md5, &random, 8);
    korvane_md5_update(&md5, &date_time, 8);
    korvane_md5_update(&md5, &clock_word, 4);
    korvane_md5_update(&md5, &process, 4);
    uint8_t digest[16];
    korvane_md5_final(&md5, digest);
    uint64_t seed = 0;
    for (int i = 7; i >= 0; --i)
        seed = seed << 8 | digest[i];
    return seed;
}

bool zr_miscsys_getenv(const char *name, zr_rope_t *value) {
    if (!zr_rope_is_empty(value))
        ZR_ASSERT_FAIL("Argument rope is non-empty.");
    const char *text = getenv(name);
    if (text == nullptr)
        return false;
    zr_rope_set(value, text);
    return true;
}

void zr_miscsys_prompt(const char *prompt, zr_rope_t *answer, uint32_t option) {
    if (!zr_rope_is_empty(answer))
        ZR_ASSERT_FAIL("Rope.");
    if (option != ZR_ECHO_ON && option != ZR_ECHO_OFF) {
        ZR_ASSERT_FAIL("Echo option.");
        return;
    }
    // Both forms take one line of at most PROMPT_LIMIT characters; a longer line is read to its
    // end, dropped, and the question asked again, so that nothing of it is left for the next.
    while (true) {
        // The echo goes off before the question shows, so that an answer typed at once is
        // never echoed.
        struct termios saved;
        bool terminal = option == ZR_ECHO_OFF && tcgetattr(STDIN_FILENO, &saved) == 0;
        if (terminal) {
            struct termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        }
        fputs(prompt, stdout);
        fflush(stdout);
        char line[PROMPT_LIMIT + 1] = {};
        uint32_t length = 0;
        bool too_long = false;
        for (int c = getchar(); c != EOF && c != '\n'; c = getchar()) {
            if (length < PROMPT_LIMIT)
                line[length++] = static_cast<char>(c);
            else
                too_long = true;
        }
        if (terminal)
            tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        if (option == ZR_ECHO_OFF) {
            fputs("\n", stdout);
            fflush(stdout);
        }
        if (!too_long) {
            zr_rope_set(answer, line);
            explicit_bzero(line, sizeof line);
            return;
        }
        explicit_bzero(line, sizeof line);
        fprintf(stdout, "The answer may hold at most %u characters.\n", PROMPT_LIMIT);
        fflush(stdout);
    }
}

void zr_miscsys_sleep(uint32_t milliseconds) {
    if (milliseconds != 0)
        korvane_sleep_ms(milliseconds);
}

void zr_sleep_microseconds(uint32_t microseconds) {
    if (microseconds == 0)
        return;
    struct timespec left = {static_cast<time_t>(microseconds / 1000000),
                            static_cast<long>(microseconds % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int32_t zr_miscsys_socket_startup() {
    return 0;
}

void zr_miscsys_socket_cleanup() {}

bool zr_miscsys_is_windows_nt5() {
    return true;
}

uint32_t zr_miscsys_process_id() {
    return static_cast<uint32_t>(getpid());
}

uint32_t zr_miscsys_parent_process_id() {
    return static_cast<uint32_t>(getppid());
}

bool zr_miscsys_process_is_running(uint32_t process_id) {
    if (process_id == 0)
        return false;
    return kill(static_cast<pid_t>(process_id), 0) == 0 || errno == EPERM;
}

bool zr_miscsys_has_tcb_privilege() {
    return geteuid() == 0;
}

uint64_t zr_miscsys_available_memory() {
    // The kernel's own estimate counts the page cache it can give back; older kernels lack it.
    if (FILE *meminfo = fopen("/proc/meminfo", "re")) {
        char line[128];
        unsigned long long kib = 0;
        bool found = false;
        while (!found && fgets(line, sizeof line, meminfo) != nullptr)
            found = sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
        fclose(meminfo);
        if (found)
            return static_cast<uint64_t>(kib) * 1024u;
    }
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return UINT64_MAX;
    return static_cast<uint64_t>(info.freeram + info.bufferram) * info.mem_unit;
}

int32_t zr_parse_numeric_id(const char *text) {
    if (text[0] != '#')
        return 0;
    const char *p = text + 1;
    if (*p == '\0')
        return -1;
    uint32_t value = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        if (value >= 0x10000)
            return -1;
    }
    return static_cast<int32_t>(value);
}

zr_user_account_t *zr_user_account_lookup(const char *name, zr_user_account_t *record) {
    memset(record, 0, sizeof *record);
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> storage(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd account, *found = nullptr;
    int rc;
    while ((rc = getpwnam_r(name, &account, storage.data(), storage.size(), &found)) == ERANGE &&
           storage.size() < (1u << 20))
        storage.resize(storage.size() * 2);
    if (rc == 0 && found != nullptr) {
        copy_text(record->name, account.pw_name);
        record->user_id = account.pw_uid;
        record->group_id = account.pw_gid;
        // The full name is the first field of the comment.
        std::string gecos = account.pw_gecos != nullptr ? account.pw_gecos : "";
        copy_text(record->full_name, gecos.substr(0, gecos.find(',')).c_str());
        copy_text(record->home_directory,
                  account.pw_dir != nullptr && account.pw_dir[0] != '\0' ? account.pw_dir : "/");
        end_with_separator(record->home_directory);
        return record;
    }
    // The system's own account answers only to its own name, and only to a process that runs
    // as it: no unknown name may come back as the all-powerful account.
    if (strcasecmp(name, "SYSTEM") == 0 && zr_miscsys_has_tcb_privilege()) {
        copy_text(record->name, "SYSTEM");
        copy_text(record->full_name, "Windows SYSTEM User");
        copy_text(record->home_directory, "/");
        return record;
    }
    return nullptr;
}

int32_t zr_user_get_id(const char *name) {
    zr_user_account_t record;
    if (zr_user_account_lookup(name, &record) == nullptr)
        return -1;
    return static_cast<int32_t>(record.user_id);
}

bool zr_miscsys_poll_cancel() {
    // No cancel events exist on this platform; the end of the parent of a process that runs as
    // the system's account is a hard cancel. An unchanged parent id is a living parent (its end
    // hands this process to another before anything else sees it gone), so one system call
    // answers; only an id of 0 (a parent outside this process's view) is never a living one.
    if (!hard_cancel.load() && privileged_at_start) {
        pid_t parent = getppid();
        if (parent != parent_at_start.load() || parent == 0)
            hard_cancel.store(true);
    }
    return soft_cancel.load() || hard_cancel.load();
}

bool zr_miscsys_soft_cancel_requested() {
    return soft_cancel.load();
}

bool zr_miscsys_hard_cancel_requested() {
    return hard_cancel.load();
}

zr_errstack_t *zr_miscsys_cancel_error() {
    if (hard_cancel.load()) {
        zr_errstack_t *error =
            zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Internal reference #E398BDE2.");
        zr_errstack_add(error, "Hard terminating, operation cancelled.");
        return error;
    }
    if (soft_cancel.load()) {
        zr_errstack_t *error =
            zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Internal reference #92D222CC.");
        zr_errstack_add(error, "Soft terminating, operation cancelled.");
        return error;
    }
    return nullptr;
}

void zr_miscsys_set_cancel_for_test(bool soft, bool hard) {
    soft_cancel.store(soft);
    hard_cancel.store(hard);
}

zr_errstack_t *zr_wrapper_check_cancel(void *, void *) {
    return zr_miscsys_cancel_error();
}
