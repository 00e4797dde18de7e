// User records over the password database (getpwnam_r) and logons through PAM.
#include "utility/core/zr_user.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_string.h"

#include "platform/clock.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>
#include <vector>

namespace {

// The logon kept process-wide: the PAM session of the last success and its user id.
std::mutex logon_lock;
// Owned here from a successful logon until close_logon ends it; guarded by logon_lock together
// with the user id.
pam_handle_t *logon_token = nullptr;
// -1 means that nobody is logged on.
int64_t logon_user_id = -1;

// PAM asks for the password; every prompt that hides its input gets it.
int answer_password(int count, const struct pam_message **messages, struct pam_response **responses,
                    void *data) {
    // Zeroed, so messages that are not hidden prompts keep a null response. On success PAM takes
    // over the array and its strings and frees them with free, hence calloc and strdup.
    auto *answers =
        static_cast<pam_response *>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (answers == nullptr)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
            answers[i].resp = strdup(static_cast<const char *>(data));
            if (answers[i].resp == nullptr) {
                // Entries before i hold either a copy or null, and free accepts both.
                for (int k = 0; k < i; ++k)
                    free(answers[k].resp);
                free(answers);
                return PAM_BUF_ERR;
            }
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

// The delay the system asks for after a failed logon is kept, through the product's long-wait
// sleep (so tests can shorten it).
void failure_delay(int result, unsigned microseconds, void *) {
    // PAM gives microseconds and the sleep takes milliseconds, so 2000000 becomes 2000.
    if (result != PAM_SUCCESS)
        korvane_sleep_ms(microseconds / 1000);
}

// The caller must hold logon_lock. Without a logon it just leaves the empty state in place.
void close_logon() {
    if (logon_token != nullptr)
        pam_end(logon_token, PAM_SUCCESS);
    logon_token = nullptr;
    logon_user_id = -1;
}

// The strings in record point into storage, so storage must live, and keep its size, as long as
// the record is used.
bool find_account(const char *name, struct passwd *record, std::vector<char> *storage) {
    struct passwd *found = nullptr;
    // ERANGE means the buffer was too small, so it grows fourfold from 1024 bytes up to 1048576,
    // six tries at most.
    for (size_t size = 1024; size <= (1u << 20); size *= 4) {
        storage->resize(size);
        int rc = getpwnam_r(name, record, storage->data(), storage->size(), &found);
        if (rc == ERANGE)
            continue;
        // getpwnam_r also returns 0 for an unknown name, and then only the null found pointer
        // tells.
        return rc == 0 && found != nullptr;
    }
    return false;
}

} // namespace

zr_user_t *zr_user_lookup(const char *name) {
    struct passwd account;
    std::vector<char> storage;
    if (name == nullptr || !find_account(name, &account, &storage))
        return nullptr;
    // Accepts the record only if its name matches the one asked for, ignoring case.
    if (!zr_string_equal(account.pw_name, name, ZR_CASE_INSENSITIVE))
        return nullptr;
    auto *user = static_cast<zr_user_t *>(zr_mem_alloc(sizeof(zr_user_t)));
    user->head_guard = ZR_USER_HEAD;
    zr_rope_initialise(&user->name, account.pw_name);
    user->user_id = account.pw_uid;
    user->group_id = account.pw_gid;
    zr_rope_initialise(&user->group_name, nullptr);
    // The group is named by its number and not looked up, so group id 100 gives "#100".
    zr_rope_printf(&user->group_name, "#%u", account.pw_gid);
    zr_rope_initialise(&user->home_directory, account.pw_dir);
    zr_rope_initialise(&user->shell, account.pw_shell);
    zr_rope_initialise(&user->password, account.pw_passwd);
    user->tail_guard = ZR_USER_TAIL;
    return user;
}

void us_check(const zr_user_t *user) {
    if (user == nullptr) {
        ZR_ASSERT_FAIL("us_check: NULL!");
        return;
    }
    if (user->head_guard != ZR_USER_HEAD)
        ZR_ASSERT_FAIL("us_check: Mag1.");
    if (user->tail_guard != ZR_USER_TAIL)
        ZR_ASSERT_FAIL("us_check: Mag2.");
}

const char *zr_user_group_name(const zr_user_t *user) {
    us_check(user);
    return zr_rope_text(&user->group_name);
}

const char *zr_user_home_directory(const zr_user_t *user) {
    us_check(user);
    return zr_rope_text(&user->home_directory);
}

bool zr_user_has_password(const zr_user_t *user) {
    us_check(user);
    // Looks only at the password field of the record, where "x" is the usual mark for a password
    // kept in the shadow file.
    return !zr_rope_equal_text(&user->password, "*") && !zr_rope_equal_text(&user->password, "x");
}

bool zr_user_logon(const zr_user_t *user, const char *password) {
    us_check(user);
    // Held for the whole logon, including any failure delay, so zr_user_logon_id waits until the
    // outcome is known.
    std::lock_guard<std::mutex> lock(logon_lock);
    // The previous logon ends before the new one is tried, so a failed attempt leaves nobody
    // logged on, and a null password works as a plain logoff.
    close_logon();
    if (password == nullptr)
        return false;
    struct pam_conv conversation = {answer_password,
                                    const_cast<void *>(static_cast<const void *>(password))};
    pam_handle_t *handle = nullptr;
    if (pam_start("login", zr_rope_text(&user->name), &conversation, &handle) != PAM_SUCCESS)
        return false;
    // With this callback set, PAM leaves the waiting after a failure to failure_delay.
    pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void *>(failure_delay));
    int rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // A right password is not enough: the account check can still refuse, for instance when the
    // account has expired.
    if (rc == PAM_SUCCESS)
        rc = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc != PAM_SUCCESS) {
        pam_end(handle, rc);
        return false;
    }
    // The handle stays open on success and passes to logon_token; on the failure path above it is
    // ended at once.
    logon_token = handle;
    logon_user_id = user->user_id;
    return true;
}

int64_t zr_user_logon_id() {
    std::lock_guard<std::mutex> lock(logon_lock);
    return logon_user_id;
}

void zr_user_destroy(zr_user_t *user) {
    if (user == nullptr)
        return;
    us_check(user);
    // Cleared before the memory is freed, so that a stale pointer fails us_check as long as the
    // memory has not been reused.
    user->head_guard = 0;
    user->tail_guard = 0;
    for (zr_rope_t *rope :
         {&user->name, &user->group_name, &user->home_directory, &user->shell, &user->password})
        zr_rope_finalise(rope);
    zr_mem_free(user);
}

// The buffer must hold 256 bytes; a longer name is cut to 255 characters, and on failure the
// buffer holds an empty string. The name is that of the effective user.
bool zr_user_current_name(char *buffer) {
    buffer[0] = '\0';
    struct passwd account, *found = nullptr;
    std::vector<char> storage(16384);
    if (getpwuid_r(geteuid(), &account, storage.data(), storage.size(), &found) != 0 ||
        found == nullptr)
        return false;
    snprintf(buffer, 256, "%s", account.pw_name);
    return true;
}

bool zr_user_exists(const char *name) {
    zr_user_t *user = zr_user_lookup(name);
    // Accepts the null that a failed lookup gives.
    zr_user_destroy(user);
    return user != nullptr;
}

zr_rope_t *zr_user_parse_group_name(const char *text) {
    size_t n = strlen(text);
    // Seven characters is the shortest form, "group()", and this bound also keeps n - 7 from
    // wrapping below zero.
    if (n < 7 || strncmp(text, "group(", 6) != 0 || text[n - 1] != ')')
        return nullptr;
    // Skips the 6 characters of "group(" and drops the closing bracket: "group(staff)" has 12
    // characters, so 5 are taken from offset 6.
    return zr_rope_create_bytes(text + 6, static_cast<uint32_t>(n - 7));
}
