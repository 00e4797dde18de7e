// A storage server opened for one korvane-host command, and the entry calls of the LSU and
// image commands in the record forms of the negotiated interface version.
#include "tools/host/host_session.h"

#include "platform/private_file.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The slots the commands use lie at the same places in the tables of every version; only the
// record forms behind them differ.
const stspi_entry_table_v9_t *t9(const host_session_t *s) {
    return static_cast<const stspi_entry_table_v9_t *>(s->plugin.info.entry_table);
}
// For versions 10 and 11 only; behind a version 9 table the same slots expect the smaller records.
const stspi_entry_table_v10_t *t10(const host_session_t *s) {
    return static_cast<const stspi_entry_table_v10_t *>(s->plugin.info.entry_table);
}
// For version 11 only, where the LSU calls take records of their own.
const stspi_entry_table_v11_t *t11(const host_session_t *s) {
    return host_table_v11(*s);
}

// Cuts the text to N - 1 bytes and ends it with a terminator: "abcdefgh" into a field of 4 becomes
// "abc".
template <size_t N> void put_text(char (&dst)[N], const std::string &src) {
    snprintf(dst, N, "%s", src.c_str());
}

stspi_image_def_t def_v9(const host_image_name_t &n) {
    stspi_image_def_t d;
    memset(&d, 0, sizeof d);
    put_text(d.basename, n.basename);
    put_text(d.img_date, n.date);
    return d;
}

// The version-9 parts of the records of every version.
const stspi_image_def_t &def_of(const stspi_image_def_t &d) {
    return d;
}
// Version 10 wraps the version 9 definition in its def member. With these overloads one template
// can read either form.
const stspi_image_def_t &def_of(const stspi_image_def_v10_t &d) {
    return d.def;
}
const stspi_lsu_def_t &def_of(const stspi_lsu_def_t &d) {
    return d;
}
const stspi_lsu_def_t &def_of(const stspi_lsu_def_v11_t &d) {
    return d.def;
}

// The way back from def_v9: name and date out of a record the plugin filled.
host_image_name_t name_of(const stspi_image_def_t &d) {
    return {host_field_text(d.basename), host_field_text(d.img_date)};
}

// Serves both image info records, which share these field names and differ in the type of def;
// def_of settles that. The type of out chooses between this template and the LSU one below.
template <typename Info> void take(const Info &src, host_image_info_t *out) {
    const host_image_name_t n = name_of(def_of(src.def));
    out->basename = n.basename;
    out->date = n.date;
    out->server_name = host_field_text(src.server_name);
    out->value1 = src.value1;
    out->value2 = src.value2;
    out->flags = src.flags;
}

template <typename Prop> void take(const Prop &src, host_lsu_info_t *out) {
    out->server_name = host_field_text(src.server_name);
    out->name = host_field_text(def_of(src.def).lsu_name);
    out->label = host_field_text(def_of(src.def).short_text);
    out->capacity = src.capacity;
    out->used = src.used;
}

// One property call into a cleared record of its own (they are large for the stack), taken into
// out when it succeeds.
template <typename Record, typename Out, typename Call> sts_t fetch(Out *out, Call call) {
    // make_unique value-initializes the record, which is what clears it. A call that needs a field
    // set beforehand does so inside its lambda, after this point.
    auto record = std::make_unique<Record>();
    sts_t rc = call(record.get());
    // On failure out keeps what it held before.
    if (rc == STS_OK)
        take(*record, out);
    return rc;
}

} // namespace

// The cast checks nothing: the caller must have seen that the session's version is 11.
const stspi_entry_table_v11_t *host_table_v11(const host_session_t &s) {
    return static_cast<const stspi_entry_table_v11_t *>(s.plugin.info.entry_table);
}

stspi_image_def_v10_t host_image_def_v10(const host_image_name_t &n) {
    stspi_image_def_v10_t d;
    memset(&d, 0, sizeof d);
    d.version = 7;
    // The version 9 definition goes in whole, so both forms get name and date from the same place.
    d.def = def_v9(n);
    return d;
}

// Only the difference between two readings means anything; the monotonic clock does not jump when
// the system time is set.
double host_now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::vector<host_option_t> host_session_options() {
    return {
        {"server", true, "the server name Korvane:SERVER:ADDRESS"},
        {"user", true, "the appliance user (default: KORVANE_USER)"},
        {"password", true, "the user's secret (default: KORVANE_PASSWORD)"},
        {"password-file", true, "a file whose first line is the user's secret"},
    };
}

std::string host_value_or_env(const host_args_t &args, const char *option, const char *env) {
    auto it = args.values.find(option);
    // An option that was given wins even when its value is empty; the environment counts only when
    // the option is absent.
    if (it != args.values.end())
        return it->second;
    const char *v = getenv(env);
    return v ? v : "";
}

bool host_make_credential(const std::string &user, const std::string &secret,
                          stspi_credential_t *cred, std::string *error) {
    *cred = stspi_credential_t{};
    // The 2 stands for the two terminators. User "bob" with secret "xyz" needs 3 + 3 + 2 = 8
    // bytes.
    if (user.size() + secret.size() + 2 > sizeof cred->data) {
        *error = "the user name and the password do not fit the credential record";
        return false;
    }
    // Each copy takes its terminator along, so the record holds "bob", a zero byte, "xyz", a zero
    // byte, and length is 8. The first zero byte is what separates the two texts.
    memcpy(cred->data, user.c_str(), user.size() + 1);
    memcpy(cred->data + user.size() + 1, secret.c_str(), secret.size() + 1);
    cred->length = static_cast<uint32_t>(user.size() + secret.size() + 2);
    cred->kind = 0;
    return true;
}

// Returns 0, or 2 after printing what is wrong with the arguments, which callers pass on as the
// exit code.
int host_credential(const host_args_t &args, stspi_credential_t *cred) {
    std::string error, secret;
    auto file = args.values.find("password-file");
    if (file != args.values.end() && args.values.count("password")) {
        fprintf(stderr, "korvane-host: give --password or --password-file, not both\n");
        return 2;
    }
    if (file != args.values.end()) {
        if (!korvane_read_secret_file(file->second, &secret, &error)) {
            fprintf(stderr, "korvane-host: --password-file: %s\n", error.c_str());
            return 2;
        }
    } else {
        secret = host_value_or_env(args, "password", "KORVANE_PASSWORD");
    }
    const bool made =
        host_make_credential(host_value_or_env(args, "user", "KORVANE_USER"), secret, cred, &error);
    // Done before the result is looked at, so that both outcomes pass through it. explicit_bzero
    // is used because a compiler may drop a plain memset of memory that is not read again.
    explicit_bzero(secret.data(), secret.size());
    if (!made) {
        fprintf(stderr, "korvane-host: %s\n", error.c_str());
        return 2;
    }
    return 0;
}

void host_print_plugin_errors(size_t mark) {
    for (const auto &m : host_messages_since(mark)) {
        // Passes on only WARN (2) and ERROR (4).
        if (m.severity != 2 && m.severity != 4)
            continue;
        std::string text = m.text;
        // The format below ends the line itself; newlines left on the text would print empty
        // lines.
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        fprintf(stderr, "korvane-host: plugin %s: %s\n", host_severity_name(m.severity),
                text.c_str());
    }
}

int host_call_failed(const std::string &what, sts_t rc, size_t mark) {
    // Standard output is flushed first, so that where both streams go to one place the results
    // printed so far come before the error.
    fflush(stdout);
    host_print_plugin_errors(mark);
    fprintf(stderr, "korvane-host: %s failed: %s\n", what.c_str(), host_sts_describe(rc).c_str());
    return 1;
}

// On 0 the server is open and the plugin is running, and host_session_close must follow. On any
// other code there is nothing for the caller to close: each failure after the plugin has started
// stops it here. 2 means bad arguments, 1 a failed start, negotiation or call.
int host_session_open(const host_args_t &args, host_session_t *s) {
    auto it = args.values.find("server");
    if (it == args.values.end() || it->second.empty()) {
        fprintf(stderr, "korvane-host: --server Korvane:SERVER:ADDRESS is required\n");
        return 2;
    }
    s->server_name = it->second;
    stspi_credential_t cred;
    // Made before the plugin starts, so a mistake in the arguments needs nothing undone.
    if (int code = host_credential(args, &cred); code != 0)
        return code;
    if (!host_start_plugin(args, &s->plugin))
        return 1;
    s->version = s->plugin.info.operating_version;
    // The table casts and the version tests in the calls below rest on this check; it must come
    // before the first use of t9.
    if (!s->plugin.info.entry_table || s->version < 9 || s->version > 11) {
        fprintf(stderr, "korvane-host: the plugin negotiated no usable entry table\n");
        host_stop_plugin(&s->plugin);
        return 1;
    }
    // Taken before claim, so the messages of both claim and open_server are printed if either
    // fails.
    size_t mark = host_message_count();
    sts_t rc = t9(s)->claim(s->server_name.c_str());
    if (rc == STS_OK)
        rc = t9(s)->open_server(host_context(), s->server_name.c_str(), &cred, nullptr, &s->sh);
    // open_server has returned by now, or was not reached because claim failed; the credential has
    // no further use.
    explicit_bzero(&cred, sizeof cred);
    if (rc != STS_OK) {
        host_call_failed("open_server " + s->server_name, rc, mark);
        host_stop_plugin(&s->plugin);
        return 1;
    }
    return 0;
}

// code is the command's own result. It is returned unchanged when closing goes well, so 2 stays 2;
// a failed close_server or terminate turns it into 1, even if the command itself returned 0.
int host_session_close(host_session_t *s, int code) {
    fflush(stdout);
    if (s->sh) {
        size_t mark = host_message_count();
        sts_t rc = t9(s)->close_server(s->sh);
        // Cleared whatever close_server returned, so the handle is not closed twice.
        s->sh = nullptr;
        if (rc != STS_OK)
            code = host_call_failed("close_server " + s->server_name, rc, mark);
    }
    // The plugin is stopped even when closing the server failed.
    if (!host_stop_plugin(&s->plugin))
        code = 1;
    return code;
}

int host_with_session(const host_args_t &args, const std::function<int(host_session_t &)> &body) {
    host_session_t s;
    if (int code = host_session_open(args, &s); code != 0)
        return code;
    // body runs first, as an argument of the close, and its result becomes the code the close
    // starts from. If the open failed, neither runs.
    return host_session_close(&s, body(s));
}

int host_try(const std::string &what, const std::function<sts_t()> &call) {
    // The mark limits the printed messages to those that came since this call began.
    size_t mark = host_message_count();
    sts_t rc = call();
    return rc == STS_OK ? 0 : host_call_failed(what, rc, mark);
}

// The result borrows the session's server handle, so it must not be used after host_session_close.
stspi_lsu_t host_lsu_ref(const host_session_t *s, const std::string &name) {
    stspi_lsu_t lsu;
    memset(&lsu, 0, sizeof lsu);
    lsu.sh = s->sh;
    put_text(lsu.lsu_name, name);
    return lsu;
}

sts_t host_create_image(host_session_t *s, const stspi_lsu_t *lsu, const host_image_name_t &n,
                        stspi_image_t **image) {
    // Versions 10 and 11 share the version 10 image records, so one test covers both. The
    // definition is a local that the plugin reads during the call.
    if (s->version >= 10) {
        stspi_image_def_v10_t d = host_image_def_v10(n);
        return t10(s)->create_image(lsu, &d, 0, image);
    }
    stspi_image_def_t d = def_v9(n);
    return t9(s)->create_image(lsu, &d, 0, image);
}

sts_t host_open_image(host_session_t *s, const stspi_lsu_t *lsu, const host_image_name_t &n,
                      int32_t mode, stspi_image_t **image) {
    if (s->version >= 10) {
        stspi_image_def_v10_t d = host_image_def_v10(n);
        return t10(s)->open_image(lsu, &d, mode, image);
    }
    stspi_image_def_t d = def_v9(n);
    return t9(s)->open_image(lsu, &d, mode, image);
}

sts_t host_delete_image(host_session_t *s, const stspi_lsu_t *lsu, const host_image_name_t &n) {
    if (s->version >= 10) {
        stspi_image_def_v10_t d = host_image_def_v10(n);
        return t10(s)->delete_image(lsu, &d);
    }
    stspi_image_def_t d = def_v9(n);
    return t9(s)->delete_image(lsu, &d);
}

// No versioned record is passed here, so the version 9 view of the table serves all three
// versions; the same holds for reading and closing.
sts_t host_write_image(host_session_t *s, stspi_image_t *image, const void *buf, uint64_t length,
                       uint64_t offset, uint64_t *count) {
    return t9(s)->write_image(image, nullptr, buf, length, offset, count);
}

sts_t host_read_image(host_session_t *s, stspi_image_t *image, void *buf, uint64_t length,
                      uint64_t offset, uint64_t *count) {
    return t9(s)->read_image(image, buf, length, offset, count);
}

sts_t host_close_image(host_session_t *s, stspi_image_t *image, int32_t complete) {
    return t9(s)->close_image(image, complete);
}

sts_t host_image_prop_byname(host_session_t *s, const stspi_lsu_t *lsu, const host_image_name_t &n,
                             host_image_info_t *info) {
    if (s->version >= 10) {
        stspi_image_def_v10_t d = host_image_def_v10(n);
        // The lambda holds d by reference, which is sound because fetch calls it before returning.
        return fetch<stspi_image_info_v10_t>(info, [&](stspi_image_info_v10_t *i) {
            return t10(s)->get_image_prop_byname(lsu, &d, i);
        });
    }
    stspi_image_def_t d = def_v9(n);
    return fetch<stspi_image_info_t>(
        info, [&](stspi_image_info_t *i) { return t9(s)->get_image_prop_byname(lsu, &d, i); });
}

// Asks by open handle instead of by name, so no definition is built and only the info record
// depends on the version.
sts_t host_image_prop(host_session_t *s, stspi_image_t *image, host_image_info_t *info) {
    if (s->version >= 10)
        return fetch<stspi_image_info_v10_t>(
            info, [&](stspi_image_info_v10_t *i) { return t10(s)->get_image_prop(image, i); });
    return fetch<stspi_image_info_t>(
        info, [&](stspi_image_info_t *i) { return t9(s)->get_image_prop(image, i); });
}

sts_t host_lsu_prop(host_session_t *s, const stspi_lsu_t *lsu, host_lsu_info_t *info) {
    // LSU properties change form at version 11, not at 10 as the image records do, so version 10
    // takes the version 9 path below.
    if (s->version >= 11)
        return fetch<stspi_lsu_prop_v11_t>(info, [&](stspi_lsu_prop_v11_t *p) {
            // Has to be set here: fetch has just cleared the record, and the plugin is called on
            // the next line.
            p->version = 11;
            return t11(s)->get_lsu_prop_byname(lsu, p);
        });
    return fetch<stspi_lsu_prop_t>(
        info, [&](stspi_lsu_prop_t *p) { return t9(s)->get_lsu_prop_byname(lsu, p); });
}

// Calls fn once for each LSU, in the order the plugin lists them. The name lies in a buffer that
// the next round overwrites, so fn must copy what it wants to keep.
sts_t host_each_lsu(host_session_t *s, void (*fn)(void *user, const char *name), void *user) {
    stspi_lsu_list_t *list = nullptr;
    sts_t rc = s->version >= 11 ? t11(s)->open_lsu_list(s->sh, nullptr, &list)
                                : t9(s)->open_lsu_list(s->sh, nullptr, &list);
    if (rc != STS_OK)
        return rc;
    char name[1024];
    while ((rc = t9(s)->list_lsu(list, name)) == STS_OK)
        fn(user, name);
    // Running out of entries is the normal end of the loop; any other status is an error to
    // report.
    if (rc == STS_ERR_NO_MORE)
        rc = STS_OK;
    // The list is closed after a listing error too. That error is then the one returned; the
    // result of the close shows only when the listing went well.
    sts_t closed = t9(s)->close_lsu_list(list);
    return rc != STS_OK ? rc : closed;
}

sts_t host_each_image(host_session_t *s, const stspi_lsu_t *lsu,
                      void (*fn)(void *user, const host_image_name_t &n), void *user) {
    stspi_image_list_t *list = nullptr;
    sts_t rc = t9(s)->open_image_list(lsu, 0, &list);
    if (rc != STS_OK)
        return rc;
    for (;;) {
        host_image_name_t n;
        // Each round starts from a fresh, cleared record, so nothing of the previous image can
        // remain in it.
        if (s->version >= 10) {
            auto d = std::make_unique<stspi_image_def_v10_t>();
            rc = t10(s)->list_image(list, d.get());
            // Read before the status is checked, which is harmless: the record was cleared, and n
            // is not used when the call failed.
            n = name_of(d->def);
        } else {
            auto d = std::make_unique<stspi_image_def_t>();
            rc = t9(s)->list_image(list, d.get());
            n = name_of(*d);
        }
        if (rc != STS_OK)
            break;
        // n lasts only for this round, so fn must copy what it keeps.
        fn(user, n);
    }
    if (rc == STS_ERR_NO_MORE)
        rc = STS_OK;
    sts_t closed = t9(s)->close_image_list(list);
    return rc != STS_OK ? rc : closed;
}

sts_t host_label_lsu(host_session_t *s, const stspi_lsu_t *lsu, const std::string &label) {
    // An empty label reaches the plugin as an empty string, not as null.
    return t9(s)->label_lsu(lsu, label.c_str());
}
