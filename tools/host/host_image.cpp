// korvane-host image put|get|list|props|delete and lsu list|props|label: the host's image and
// LSU calls on one storage server. put and get move the bytes in host-sized pieces (the file's
// side on a second thread), show a progress bar when standard error is a terminal, and end with
// one line of bytes, seconds and MB/s.
#include "tools/host/host_commands.h"
#include "tools/host/host_pipe.h"
#include "tools/host/host_session.h"
#include "tools/host/host_transfer.h"
#include "transport/ost_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The help text of --piece repeats this value as 1048576, so they have to change together.
constexpr uint64_t DEFAULT_PIECE = 1 << 20;
constexpr uint64_t MAX_PIECE = uint64_t(1) << 30;

// A progress bar on standard error, redrawn at most ten times a second; silent when standard
// error is no terminal.
class progress_bar {
public:
    // Whether to draw is decided once, here, and the clock for the speed starts here as well.
    // Callers therefore construct the bar just before the bytes start to move.
    progress_bar(const std::string &what, uint64_t total)
        : what_(what), total_(total), on_(isatty(STDERR_FILENO) == 1), start_(host_now_seconds()) {}
    void update(uint64_t done, bool last = false) {
        if (!on_)
            return;
        double now = host_now_seconds();
        // A last update is drawn however recent the one before, so the line ends on the final
        // figures.
        if (!last && now - drawn_ < 0.1)
            return;
        drawn_ = now;
        // The speed is the average since the bar was constructed, not that of the latest piece.
        double mbs = now > start_ ? double(done) / 1e6 / (now - start_) : 0;
        // snprintf cuts the line to this size, so a long image name shortens what is shown and
        // cannot overrun the buffer.
        char line[160];
        // A total of 0 means that the size is not known, as with a pipe; bytes and speed are then
        // shown without a bar or percentage.
        if (total_ > 0) {
            const int width = 30;
            // Capping the count keeps the bar within its width when more bytes arrive than the
            // total announced.
            uint64_t shown = done > total_ ? total_ : done;
            // The fill is rounded down: 50 of 200 bytes is 7.5 of 30 places, so 7 marks are drawn,
            // then 23 dots, beside 25%.
            int fill = int(double(shown) / double(total_) * width);
            std::string bar(size_t(fill), '#');
            bar.resize(width, '.');
            snprintf(line, sizeof line, "\r%s [%s] %3d%% %.1f MB %.1f MB/s", what_.c_str(),
                     bar.c_str(), int(double(shown) * 100 / double(total_)), double(done) / 1e6,
                     mbs);
        } else {
            snprintf(line, sizeof line, "\r%s %.1f MB %.1f MB/s", what_.c_str(), double(done) / 1e6,
                     mbs);
        }
        fputs(line, stderr);
        if (last)
            fputs("\n", stderr);
        fflush(stderr);
    }

private:
    std::string what_;
    uint64_t total_;
    bool on_;
    double start_;
    double drawn_ = 0;
};

// put, get, props and delete all take their date from here, so an image stored without --date is
// found again without it.
host_image_name_t image_name(const host_args_t &args, const std::string &basename) {
    return {basename, host_option_text(args, "date", "0")};
}

// The pieces of --piece bytes that put and get move the image through; 0, or the exit code after
// printing why not.
int piece_buffers(const host_args_t &args, host_piece_pipe *pipe) {
    uint64_t piece = 0;
    if (!host_option_u64(args, "piece", DEFAULT_PIECE, &piece))
        return 2;
    // The bounds are checked before the allocation, which takes several pieces of this size at
    // once. A size out of range is a bad command line, code 2, while a failed allocation is code
    // 1.
    if (piece == 0 || piece > MAX_PIECE) {
        fprintf(stderr, "korvane-host: --piece must be from 1 to %llu bytes\n",
                static_cast<unsigned long long>(MAX_PIECE));
        return 2;
    }
    if (!pipe->allocate(size_t(piece))) {
        fprintf(stderr, "korvane-host: cannot allocate %d pieces of %llu bytes\n",
                host_piece_pipe::PIECES, static_cast<unsigned long long>(piece));
        return 1;
    }
    return 0;
}

// The summary line of a transfer: on standard output, or on standard error when the bytes went
// to standard output.
void summary(FILE *to, const char *verb, const std::string &what, uint64_t bytes, double seconds) {
    // A megabyte is 1000000 bytes here: 5000000 bytes in 2 seconds print as 2.5 MB/s. A time of 0
    // prints a rate of 0.0 instead of dividing by it.
    fprintf(to, "%s %s: %llu bytes in %.3f seconds, %.1f MB/s\n", verb, what.c_str(),
            static_cast<unsigned long long>(bytes), seconds,
            seconds > 0 ? double(bytes) / 1e6 / seconds : 0.0);
    fflush(to);
}

// Gets the buffers and the input file ready before opening a session, so a local mistake creates
// no image. The session part then creates the image, pumps the file through the pipe and closes
// the image with a mark saying whether it is whole.
int run_put(const host_args_t &args) {
    const std::string lsu_name = args.positional[0], file = args.positional[2];
    const host_image_name_t name = image_name(args, args.positional[1]);
    host_piece_pipe pipe;
    if (int code = piece_buffers(args, &pipe); code != 0)
        return code;
    int fd = file == "-" ? STDIN_FILENO : open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "korvane-host: cannot open %s: %s\n", file.c_str(), strerror(errno));
        return 1;
    }
    struct stat st {};
    // Only a regular file has a size worth announcing. For a pipe or a device the total stays 0,
    // and the bar shows plain byte counts.
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    uint64_t total = regular ? uint64_t(st.st_size) : 0;

    int code = host_with_session(args, [&](host_session_t &s) {
        const std::string what = lsu_name + "/" + name.basename;
        stspi_lsu_t lsu = host_lsu_ref(&s, lsu_name);
        stspi_image_t *image = nullptr;
        const double start = host_now_seconds();
        // A failed create returns at once, as there is no image to close. From here on there is no
        // early return, so the image reaches the close below.
        if (int failed = host_try("create_image " + what,
                                  [&] { return host_create_image(&s, &lsu, name, &image); }))
            return failed;
        progress_bar bar("put " + what, total);
        const std::string call = "write_image " + what;
        // The pipe reads the file and hands each piece with its offset to the first callback,
        // which writes it to the image; the second one only redraws the bar.
        const host_moved_t moved = host_pieces_from_file(
            pipe, fd, regular,
            [&](uint8_t *data, uint64_t size, uint64_t offset, uint64_t *count) {
                return host_try(call, [&] {
                    sts_t rc = host_write_image(&s, image, data, size, offset, count);
                    // A short count: the rest did not reach the image.
                    return rc == STS_OK && *count != size ? STS_ERR_NO_SPACE : rc;
                });
            },
            [&](uint64_t done) { bar.update(done); });
        // moved reports the two sides apart: code is the exit code of the image calls and
        // file_error the errno of the file. The file's error is looked at only when the image side
        // succeeded.
        int code = moved.code;
        const uint64_t offset = moved.bytes;
        // The close passes this on, so an image cut short by a failed read or write is not closed
        // as complete.
        int32_t complete = code == 0 ? 1 : 0;
        if (code == 0 && moved.file_error != 0) {
            fprintf(stderr, "korvane-host: cannot read %s: %s\n", file.c_str(),
                    strerror(moved.file_error));
            code = 1;
            complete = 0;
        }
        // The close can fail after every write succeeded, so its result counts and the summary
        // waits for it.
        size_t mark = host_message_count();
        sts_t rc = host_close_image(&s, image, complete);
        if (rc != STS_OK)
            code = host_call_failed("close_image " + what, rc, mark);
        if (code == 0) {
            bar.update(offset, true);
            summary(stdout, "put", what, offset, host_now_seconds() - start);
        }
        return code;
    });
    // Standard input was not opened here and is left open. This comes after the session, so the
    // file is closed whatever the session returned.
    if (fd != STDIN_FILENO)
        close(fd);
    return code;
}

// Opens the image before touching the output file, so a wrong image name does not empty an
// existing file. Later failures set code and fall through, so the file and the image are both
// closed on the way out.
int run_get(const host_args_t &args) {
    const std::string lsu_name = args.positional[0], file = args.positional[2];
    const host_image_name_t name = image_name(args, args.positional[1]);
    host_piece_pipe pipe;
    if (int code = piece_buffers(args, &pipe); code != 0)
        return code;
    return host_with_session(args, [&](host_session_t &s) {
        const std::string what = lsu_name + "/" + name.basename;
        stspi_lsu_t lsu = host_lsu_ref(&s, lsu_name);
        stspi_image_t *image = nullptr;
        const double start = host_now_seconds();
        if (int failed = host_try("open_image " + what, [&] {
                return host_open_image(&s, &lsu, name, STS_O_READ, &image);
            }))
            return failed;
        int code = 0;
        host_image_info_t info;
        // A failed property call does not stop the restore: progress then shows no percentage and
        // the size comparison at the end is left out.
        const bool sized = host_image_prop(&s, image, &info) == STS_OK;
        uint64_t total = sized ? info.value1 : 0;
        const bool to_stdout = file == "-";
        // In place: the file's own pages are written over (none given back first, none taken
        // anew), and what lies past the image's end is cut off at the end.
        const bool in_place = args.flags.count("in-place") != 0;
        // Without --in-place an existing file is emptied by the open itself. The mode 0600 applies
        // only to a file created here, which its owner alone may read; an existing file keeps its
        // own.
        int fd = to_stdout ? STDOUT_FILENO
                           : open(file.c_str(),
                                  O_WRONLY | O_CREAT | (in_place ? 0 : O_TRUNC) | O_CLOEXEC, 0600);
        // The failure is recorded rather than returned because the image is already open and still
        // has to be closed.
        if (fd < 0) {
            fprintf(stderr, "korvane-host: cannot create %s: %s\n", file.c_str(), strerror(errno));
            code = 1;
        }
        // The pieces are written out on a thread of their own while the plugin reads the next.
        progress_bar bar("get " + what, total);
        uint64_t offset = 0;
        if (code == 0) {
            const std::string call = "read_image " + what;
            const host_moved_t moved = host_pieces_to_file(
                pipe, fd,
                [&](uint8_t *data, uint64_t size, uint64_t at, uint64_t *count) {
                    return host_try(
                        call, [&] { return host_read_image(&s, image, data, size, at, count); });
                },
                [&](uint64_t done) { bar.update(done); });
            code = moved.code;
            offset = moved.bytes;
            if (moved.file_error != 0 && code == 0) {
                fprintf(stderr, "korvane-host: cannot write %s: %s\n", file.c_str(),
                        strerror(moved.file_error));
                code = 1;
            }
        }
        struct stat st {};
        // The cut waits for a successful transfer and applies only to a regular file that is
        // longer than the image: 10 MB written over with 4 MB is cut to 4 MB. A shorter file has
        // already grown through the writes.
        if (code == 0 && in_place && !to_stdout && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            uint64_t(st.st_size) > offset && ftruncate(fd, off_t(offset)) != 0) {
            fprintf(stderr, "korvane-host: cannot cut %s to %llu bytes: %s\n", file.c_str(),
                    static_cast<unsigned long long>(offset), strerror(errno));
            code = 1;
        }
        if (code == 0 && sized && offset != total) {
            // A restore that brought another number of bytes than the image holds is no restore.
            fprintf(stderr, "korvane-host: get %s: read %llu bytes of an image of %llu bytes\n",
                    what.c_str(), static_cast<unsigned long long>(offset),
                    static_cast<unsigned long long>(total));
            code = 1;
        }
        // close can report a write error that the earlier writes did not, so its failure fails the
        // restore. It stands before the test of code so that the file is closed even when
        // something failed earlier.
        if (fd >= 0 && !to_stdout && close(fd) != 0 && code == 0) {
            fprintf(stderr, "korvane-host: cannot write %s: %s\n", file.c_str(), strerror(errno));
            code = 1;
        }
        size_t mark = host_message_count();
        // The image was only read, so it is closed with 1 even when the restore failed.
        sts_t rc = host_close_image(&s, image, 1);
        if (rc != STS_OK && code == 0)
            code = host_call_failed("close_image " + what, rc, mark);
        if (code == 0) {
            bar.update(offset, true);
            summary(to_stdout ? stderr : stdout, "get", what, offset, host_now_seconds() - start);
        }
        return code;
    });
}

// A callback for host_each_image; the user pointer is not needed, and run_image_list passes null
// for it.
void print_image(void *, const host_image_name_t &n) {
    printf("%s %s\n", n.basename.c_str(), n.date.c_str());
}

int run_image_list(const host_args_t &args) {
    return host_with_session(args, [&](host_session_t &s) {
        stspi_lsu_t lsu = host_lsu_ref(&s, args.positional[0]);
        // Images are printed as the walk reaches them, so a walk that fails partway leaves the
        // names printed so far along with a nonzero exit code.
        return host_try("list_image " + args.positional[0],
                        [&] { return host_each_image(&s, &lsu, print_image, nullptr); });
    });
}

int run_image_props(const host_args_t &args) {
    return host_with_session(args, [&](host_session_t &s) {
        const host_image_name_t name = image_name(args, args.positional[1]);
        stspi_lsu_t lsu = host_lsu_ref(&s, args.positional[0]);
        host_image_info_t info;
        // The lookup goes by name, so no image is opened and none has to be closed.
        int code = host_try("get_image_prop_byname " + args.positional[0] + "/" + name.basename,
                            [&] { return host_image_prop_byname(&s, &lsu, name, &info); });
        if (code == 0) {
            printf("basename: %s\n", info.basename.c_str());
            printf("date: %s\n", info.date.c_str());
            printf("server: %s\n", info.server_name.c_str());
            printf("size: %llu\n", static_cast<unsigned long long>(info.value1));
            // Completeness is one bit of the flags; the whole word follows in hexadecimal for the
            // bits not named here.
            printf("complete: %s\n", (info.flags & OST_IMG_INFO_COMPLETE) ? "yes" : "no");
            printf("flags: 0x%08X\n", info.flags);
        }
        return code;
    });
}

int run_image_delete(const host_args_t &args) {
    return host_with_session(args, [&](host_session_t &s) {
        const host_image_name_t name = image_name(args, args.positional[1]);
        stspi_lsu_t lsu = host_lsu_ref(&s, args.positional[0]);
        int code = host_try("delete_image " + args.positional[0] + "/" + name.basename,
                            [&] { return host_delete_image(&s, &lsu, name); });
        if (code == 0)
            printf("deleted %s/%s\n", args.positional[0].c_str(), name.basename.c_str());
        return code;
    });
}

// The user pointer must be the vector of strings that run_lsu_list passes. push_back copies the
// name, so the text need not outlive the callback.
void collect_lsu(void *user, const char *name) {
    static_cast<std::vector<std::string> *>(user)->push_back(name);
}

int run_lsu_list(const host_args_t &args) {
    return host_with_session(args, [&](host_session_t &s) {
        std::vector<std::string> names;
        // The names are gathered first and their properties asked for afterwards, which keeps
        // other calls out of the middle of the walk. If the walk fails, the names gathered so far
        // are still printed and the failure is the exit code.
        int code = host_try("list_lsu", [&] { return host_each_lsu(&s, collect_lsu, &names); });
        for (const auto &name : names) {
            stspi_lsu_t lsu = host_lsu_ref(&s, name);
            host_lsu_info_t info;
            // An LSU whose properties cannot be read is listed by name alone and does not change
            // the exit code. In run_lsu_props the same failure is the command's result.
            if (host_lsu_prop(&s, &lsu, &info) == STS_OK)
                printf("%s capacity=%llu used=%llu\n", name.c_str(),
                       static_cast<unsigned long long>(info.capacity),
                       static_cast<unsigned long long>(info.used));
            else
                printf("%s\n", name.c_str());
        }
        return code;
    });
}

int run_lsu_props(const host_args_t &args) {
    return host_with_session(args, [&](host_session_t &s) {
        stspi_lsu_t lsu = host_lsu_ref(&s, args.positional[0]);
        host_lsu_info_t info;
        int code = host_try("get_lsu_prop_byname " + args.positional[0],
                            [&] { return host_lsu_prop(&s, &lsu, &info); });
        if (code == 0) {
            printf("name: %s\n", info.name.c_str());
            printf("server: %s\n", info.server_name.c_str());
            printf("label: %s\n", info.label.c_str());
            printf("capacity: %llu\n", static_cast<unsigned long long>(info.capacity));
            printf("used: %llu\n", static_cast<unsigned long long>(info.used));
        }
        return code;
    });
}

int run_lsu_label(const host_args_t &args) {
    return host_with_session(args, [&](host_session_t &s) {
        stspi_lsu_t lsu = host_lsu_ref(&s, args.positional[0]);
        int code = host_try("label_lsu " + args.positional[0],
                            [&] { return host_label_lsu(&s, &lsu, args.positional[1]); });
        if (code == 0)
            printf("labelled %s\n", args.positional[0].c_str());
        return code;
    });
}

// Puts a command's own options after the session options; with({}) gives the session options
// alone.
std::vector<host_option_t> with(std::vector<host_option_t> extra) {
    std::vector<host_option_t> o = host_session_options();
    o.insert(o.end(), extra.begin(), extra.end());
    return o;
}

} // namespace

// The two numbers in an entry are the least and the most positional arguments, and the run
// functions index them without checking. run_put and run_get read three, hence 3 and 3; a function
// that comes to read another needs its numbers raised.
std::vector<host_command_t> host_image_commands() {
    // The shared options are defined once, so commands that take the same option show the same
    // help text.
    const host_option_t date{"date", true, "the image's date text (default 0)"};
    const host_option_t piece{"piece", true, "bytes per write or read call (default 1048576)"};
    const host_option_t in_place{"in-place", false,
                                 "write over FILE's bytes instead of emptying it first; cut it to "
                                 "the image's size at the end"};
    return {
        {{"lsu", "list"},
         "list the LSUs of a storage server, one a line",
         with({}),
         0,
         0,
         "",
         run_lsu_list},
        {{"lsu", "props"}, "print the properties of an LSU", with({}), 1, 1, "LSU", run_lsu_props},
        {{"lsu", "label"}, "set the label of an LSU", with({}), 2, 2, "LSU LABEL", run_lsu_label},
        {{"image", "put"},
         "back up a file (or standard input) as an image",
         with({date, piece}),
         3,
         3,
         "LSU IMAGE FILE|-",
         run_put},
        {{"image", "get"},
         "restore an image into a file (or standard output)",
         with({date, piece, in_place}),
         3,
         3,
         "LSU IMAGE FILE|-",
         run_get},
        {{"image", "list"}, "list the images of an LSU", with({}), 1, 1, "LSU", run_image_list},
        {{"image", "props"},
         "print the properties of an image",
         with({date}),
         2,
         2,
         "LSU IMAGE",
         run_image_props},
        {{"image", "delete"}, "delete an image", with({date}), 2, 2, "LSU IMAGE", run_image_delete},
    };
}
