// korvane-host image copy: copies an image on the appliance without its bytes passing through
// the host, the ways a backup host does it: by copy extents (optimized duplication, to another
// storage server with --to-server), by include-in-image calls (a synthetic copy on the same
// server), or as one asynchronous copy that the appliance runs on its own.
#include "tools/host/host_commands.h"
#include "tools/host/host_session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The help text of --extent in host_copy_commands spells this value out as 1048576, so the two
// have to change together.
constexpr uint64_t DEFAULT_EXTENT = 1 << 20;
// The shift is done in 64 bits because shifting a plain int by 40 is undefined.
constexpr uint64_t MAX_EXTENT = uint64_t(1) << 40;

// One line of progress on standard error when it is a terminal, redrawn at most ten times a
// second.
void progress(const std::string &what, uint64_t done, uint64_t total, bool last) {
    // The time of the last redraw is shared by all calls in the process, which suits a program
    // that runs one copy at a time.
    static double drawn = 0;
    if (isatty(STDERR_FILENO) != 1)
        return;
    double now = host_now_seconds();
    // The last call skips the time limit, so the final figures and the newline appear even right
    // after another redraw.
    if (!last && now - drawn < 0.1)
        return;
    drawn = now;
    // The byte count is capped at the total, so the percentage cannot pass 100, and a total of 0
    // gives 0 instead of a division by zero. The cast cuts the fraction off: 1572864 of 4194304
    // bytes is 37.5 and prints as 37.
    int percent = total ? int(double(done > total ? total : done) * 100 / double(total)) : 0;
    fprintf(stderr, "\r%s %3d%% %.1f MB", what.c_str(), percent, double(done) / 1e6);
    if (last)
        fputs("\n", stderr);
    fflush(stderr);
}

// The state that the steps of one copy share. run_copy fills in the names before there is a
// session; s is set inside the session callback and target_sh by open_target, so neither may be
// used earlier.
struct copy_job {
    host_session_t *s = nullptr;
    stspi_server_t *target_sh = nullptr; // the session's own server unless --to-server
    std::string target_name;
    host_image_name_t from, to;
    std::string from_lsu, to_lsu, what;
};

// Opens the target server of --to-server with the session's credential; 0 or the exit code.
int open_target(const host_args_t &args, copy_job *j) {
    // Starting from the session's own handle lets the copy routines use target_sh without asking
    // which case applies, and lets close_target tell a borrowed handle from one opened here.
    j->target_sh = j->s->sh;
    auto it = args.values.find("to-server");
    // Naming the session's own server counts as giving no --to-server at all. The comparison is on
    // the exact text.
    if (it == args.values.end() || it->second == j->s->server_name)
        return 0;
    j->target_name = it->second;
    stspi_credential_t cred;
    if (int code = host_credential(args, &cred); code != 0)
        return code;
    size_t mark = host_message_count();
    const auto *t = host_table_v11(*j->s);
    // The claim has to succeed before the open is tried. Both results land in rc, so one failure
    // path below serves the two calls.
    sts_t rc = t->claim(j->target_name.c_str());
    if (rc == STS_OK)
        rc = t->open_target_server(j->s->sh, j->target_name.c_str(), &cred, nullptr, &j->target_sh);
    // The credential is wiped before the result is looked at, so the failure return below leaves
    // no copy on the stack. Unlike memset, explicit_bzero is not optimized away.
    explicit_bzero(&cred, sizeof cred);
    if (rc != STS_OK) {
        // run_copy calls close_target after a failed open too; the null handle makes it skip the
        // close.
        j->target_sh = nullptr;
        return host_call_failed("open_target_server " + j->target_name, rc, mark);
    }
    return 0;
}

// Closes the target server if open_target opened a separate one, and leaves the session's own
// handle alone. The code passed in comes back unchanged unless the close itself fails.
int close_target(copy_job *j, int code) {
    if (j->target_sh && j->target_sh != j->s->sh) {
        size_t mark = host_message_count();
        sts_t rc = host_table_v11(*j->s)->close_server(j->target_sh);
        if (rc != STS_OK)
            code = host_call_failed("close_server " + j->target_name, rc, mark);
    }
    j->target_sh = nullptr;
    return code;
}

// Copy extents or includes of extent bytes each, from the start of the source to its end.
int copy_by_extents(copy_job *j, bool include, uint64_t extent) {
    const auto *t = host_table_v11(*j->s);
    host_session_t *s = j->s;
    stspi_lsu_t from_lsu = host_lsu_ref(s, j->from_lsu), to_lsu = host_lsu_ref(s, j->to_lsu);
    // Both references are built from the session; swapping the handle alone points the second one
    // at the target server.
    to_lsu.sh = j->target_sh;
    stspi_image_t *src = nullptr, *dst = nullptr;
    size_t mark = host_message_count();
    // The source is opened and its size read before the target is created, so a missing or
    // unreadable source leaves no new image behind.
    sts_t rc = host_open_image(s, &from_lsu, j->from, STS_O_READ, &src);
    if (rc != STS_OK)
        return host_call_failed("open_image " + j->from_lsu + "/" + j->from.basename, rc, mark);
    host_image_info_t info;
    mark = host_message_count();
    rc = host_image_prop(s, src, &info);
    int code = 0;
    if (rc != STS_OK) {
        code = host_call_failed("get_image_prop " + j->from.basename, rc, mark);
    } else if ((rc = host_create_image(s, &to_lsu, j->to, &dst)) != STS_OK) {
        code = host_call_failed("create_image " + j->to_lsu + "/" + j->to.basename, rc, mark);
    }
    // The clock starts after the opens and the create but is read after both closes, so the rate
    // includes the time the closes take.
    const double start = host_now_seconds();
    uint64_t done = 0;
    int32_t complete = 1;
    // The code is tested first because the size in info is meaningful only when the property call
    // succeeded. An empty source runs no pass, and its target is closed as complete with 0 bytes.
    while (code == 0 && done < info.value1) {
        // The last piece is cut to what remains: 2500000 bytes with the default extent go as
        // 1048576, 1048576 and 402848.
        const uint64_t n = std::min(extent, info.value1 - done);
        uint64_t moved = 0;
        mark = host_message_count();
        // Source and target use the same offset, so every piece lands where it stood in the
        // source.
        rc = include ? t->include_in_image(dst, done, src, done, n, &moved)
                     : t->copy_extent(dst, done, src, done, n, 0, &moved);
        // A call that reports success but moved fewer bytes is made a failure, because done
        // advances by n and the bytes not moved would otherwise be skipped.
        if (rc == STS_OK && moved != n)
            rc = STS_ERR_SOFTWARE;
        if (rc != STS_OK) {
            code = host_call_failed(
                std::string(include ? "include_in_image " : "copy_extent ") + j->what, rc, mark);
            complete = 0;
            break;
        }
        done += n;
        progress("copy " + j->what, done, info.value1, false);
    }
    if (dst) {
        // The close sends what is still accumulated.
        mark = host_message_count();
        rc = host_close_image(s, dst, complete);
        if (rc != STS_OK && code == 0)
            code = host_call_failed("close_image " + j->to_lsu + "/" + j->to.basename, rc, mark);
    }
    // The source is known to be open here, since a failed open returned early. It is closed after
    // failures as well, and an earlier error keeps its exit code.
    mark = host_message_count();
    rc = host_close_image(s, src, 1);
    if (rc != STS_OK && code == 0)
        code = host_call_failed("close_image " + j->from_lsu + "/" + j->from.basename, rc, mark);
    // The closing line waits for both closes, so printing it means that they succeeded too.
    if (code == 0) {
        progress("copy " + j->what, done, info.value1, true);
        const double seconds = host_now_seconds() - start;
        printf("copy %s: %llu bytes in %.3f seconds, %.1f MB/s\n", j->what.c_str(),
               static_cast<unsigned long long>(done), seconds,
               seconds > 0 ? double(done) / 1e6 / seconds : 0.0);
    }
    return code;
}

// One asynchronous copy, asked after every fifth of a second until it ends.
int copy_async(const host_args_t &args, copy_job *j) {
    // The version is known only once the session is open, so this cannot be checked with the other
    // options in run_copy.
    if (j->s->version < 11) {
        fprintf(stderr, "korvane-host: asynchronous copies need interface version 11\n");
        return 2;
    }
    uint64_t flags = 0;
    // The option is read as 64 bits but the call takes 32; without the bound 4294967296 would be
    // cast to 0.
    if (!host_option_u64(args, "event-flags", 0, &flags) || flags > UINT32_MAX)
        return 2;
    const auto *t = host_table_v11(*j->s);
    stspi_lsu_t from_lsu = host_lsu_ref(j->s, j->from_lsu), to_lsu = host_lsu_ref(j->s, j->to_lsu);
    to_lsu.sh = j->target_sh;
    stspi_image_def_v10_t from = host_image_def_v10(j->from), to = host_image_def_v10(j->to);
    stspi_imageset_t set;
    std::memset(&set, 0, sizeof set);
    snprintf(set.text, sizeof set.text, "%s", host_option_text(args, "image-set", "").c_str());
    stspi_async_op_t *op = nullptr;
    size_t mark = host_message_count();
    const double start = host_now_seconds();
    // The target's LSU and image come before the source's in this call; swapping the pairs would
    // copy the wrong way.
    sts_t rc = t->async_copy_image(&to_lsu, &to, &from_lsu, &from, &op, set, uint32_t(flags));
    if (rc != STS_OK)
        return host_call_failed("async_copy_image " + j->what, rc, mark);
    stspi_async_result_t result;
    for (;;) {
        // Clearing the result before each poll keeps the figures of the previous one from being
        // read again.
        std::memset(&result, 0, sizeof result);
        mark = host_message_count();
        // Two results need checking: rc tells whether the poll worked, result.error how the copy
        // stands. STS_ERR_BUSY there means that it is still running; any other value ends the
        // loop.
        rc = t->async_wait(host_context(), op, 0, &result);
        if (rc != STS_OK)
            return host_call_failed("async_wait " + j->what, rc, mark);
        if (result.error != STS_ERR_BUSY)
            break;
        progress("copy " + j->what, result.bytes_transferred, 0, false);
        usleep(200000);
    }
    if (result.error != STS_OK)
        return host_call_failed("asynchronous copy " + j->what, result.error, mark);
    progress("copy " + j->what, result.bytes_transferred, 0, true);
    const double seconds = host_now_seconds() - start;
    printf("copy %s: %llu bytes in %.3f seconds, %.1f MB/s\n", j->what.c_str(),
           static_cast<unsigned long long>(result.bytes_transferred), seconds,
           seconds > 0 ? double(result.bytes_transferred) / 1e6 / seconds : 0.0);
    return 0;
}

// Checks whatever the command line alone can decide before opening a session, so a mistyped option
// needs no server. Then it opens the target, runs the chosen kind of copy and closes the target
// within the session.
int run_copy(const host_args_t &args) {
    const std::string mode = host_option_text(args, "mode", "extent");
    if (mode != "extent" && mode != "include" && mode != "async") {
        fprintf(stderr, "korvane-host: --mode %s: extent, include or async\n", mode.c_str());
        return 2;
    }
    if (mode == "include" && args.values.count("to-server")) {
        fprintf(stderr, "korvane-host: an include copies within one storage server\n");
        return 2;
    }
    uint64_t extent = 0;
    if (!host_option_u64(args, "extent", DEFAULT_EXTENT, &extent))
        return 2;
    // An extent of 0 would make copy_by_extents ask for 0 bytes each time and never advance.
    if (extent == 0 || extent > MAX_EXTENT) {
        fprintf(stderr, "korvane-host: --extent must be from 1 to %llu bytes\n",
                static_cast<unsigned long long>(MAX_EXTENT));
        return 2;
    }
    copy_job j;
    j.from_lsu = args.positional[0];
    j.to_lsu = args.positional[2];
    j.from = {args.positional[1], host_option_text(args, "date", "0")};
    // The target's date defaults to the source's, so j.from must be filled in first.
    j.to = {args.positional[3], host_option_text(args, "to-date", j.from.date)};
    j.what = j.from_lsu + "/" + j.from.basename + " -> " + j.to_lsu + "/" + j.to.basename;
    return host_with_session(args, [&](host_session_t &s) {
        j.s = &s;
        if (mode == "include" && s.version < 10) {
            fprintf(stderr, "korvane-host: includes need interface version 10 or 11\n");
            return 2;
        }
        int code = open_target(args, &j);
        if (code == 0)
            code = mode == "async" ? copy_async(args, &j)
                                   : copy_by_extents(&j, mode == "include", extent);
        // This runs whether the open or the copy failed or not, so a separately opened target is
        // closed while the session still exists.
        return close_target(&j, code);
    });
}

} // namespace

std::vector<host_command_t> host_copy_commands() {
    std::vector<host_option_t> options = host_session_options();
    options.insert(
        options.end(),
        {
            {"date", true, "the source image's date text (default 0)"},
            {"to-date", true, "the target image's date text (default: the source's)"},
            {"to-server", true, "the target's server name Korvane:SERVER:ADDRESS (extent, async)"},
            {"mode", true, "extent (optimized duplication), include (synthetic) or async"},
            {"extent", true, "bytes per copy-extent or include call (default 1048576)"},
            {"image-set", true, "the image-set text of an asynchronous copy"},
            {"event-flags", true, "the event flags of an asynchronous copy (default 0)"},
        });
    return {{{"image", "copy"},
             "copy an image on the appliance without moving its bytes through the host",
             options,
             4,
             4,
             "LSU IMAGE TO_LSU TO_IMAGE",
             run_copy}};
}
