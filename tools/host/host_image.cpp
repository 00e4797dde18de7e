// korvane-host image put|get|list|props|delete and lsu list|props|label: the host's image and
// LSU calls on one storage server. put and get move the bytes in host-sized pieces, show a
// progress bar when standard error is a terminal, and end with one line of bytes, seconds and
// MB/s.
#include "tools/host/host_commands.h"
#include "tools/host/host_session.h"
#include "platform/io.h"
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

constexpr uint64_t DEFAULT_PIECE = 1 << 20;
constexpr uint64_t MAX_PIECE = uint64_t(1) << 30;

// A progress bar on standard error, redrawn at most ten times a second; silent when standard
// error is no terminal.
class progress_bar {
public:
    progress_bar(const std::string &what, uint64_t total)
        : what_(what), total_(total), on_(isatty(STDERR_FILENO) == 1), start_(host_now_seconds()) {}
    void update(uint64_t done, bool last = false) {
        if (!on_)
            return;
        double now = host_now_seconds();
        if (!last && now - drawn_ < 0.1)
            return;
        drawn_ = now;
        double mbs = now > start_ ? double(done) / 1e6 / (now - start_) : 0;
        char line[160];
        if (total_ > 0) {
            const int width = 30;
            uint64_t shown = done > total_ ? total_ : done;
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

host_image_name_t image_name(const host_args_t &args, const std::string &basename) {
    return {basename, host_option_text(args, "date", "0")};
}

// The buffer of --piece bytes that put and get move the image through; 0, or the exit code after
// printing why not.
int piece_buffer(const host_args_t &args, std::vector<uint8_t> *buf) {
    uint64_t piece = 0;
    if (!host_option_u64(args, "piece", DEFAULT_PIECE, &piece))
        return 2;
    if (piece == 0 || piece > MAX_PIECE) {
        fprintf(stderr, "korvane-host: --piece must be from 1 to %llu bytes\n",
                static_cast<unsigned long long>(MAX_PIECE));
        return 2;
    }
    try {
        buf->resize(piece);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "korvane-host: cannot allocate a piece of %llu bytes\n",
                static_cast<unsigned long long>(piece));
        return 1;
    }
    return 0;
}

// The summary line of a transfer: on standard output, or on standard error when the bytes went
// to standard output.
void summary(FILE *to, const char *verb, const std::string &what, uint64_t bytes, double seconds) {
    fprintf(to, "%s %s: %llu bytes in %.3f seconds, %.1f MB/s\n", verb, what.c_str(),
            static_cast<unsigned long long>(bytes), seconds,
            seconds > 0 ? double(bytes) / 1e6 / seconds : 0.0);
    fflush(to);
}

// Fills the buffer from the descriptor: the bytes read (fewer only at the end), or -1.
ssize_t read_full(int fd, uint8_t *buf, size_t size) {
    korvane_io_t r = korvane_read_all(fd, buf, size);
    if (r.error != 0) {
        errno = r.error;
        return -1;
    }
    return ssize_t(r.moved);
}

bool write_full(int fd, const uint8_t *buf, size_t size) {
    korvane_io_t r = korvane_write_all(fd, buf, size);
    errno = r.error;
    return r.error == 0;
}

int run_put(const host_args_t &args) {
    const std::string lsu_name = args.positional[0], file = args.positional[2];
    const host_image_name_t name = image_name(args, args.positional[1]);
    std::vector<uint8_t> buf;
    if (int code = piece_buffer(args, &buf); code != 0)
        return code;
    int fd = file == "-" ? STDIN_FILENO : open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "korvane-host: cannot open %s: %s\n", file.c_str(), strerror(errno));
        return 1;
    }
    struct stat st {};
    uint64_t total = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;

    int code = host_with_session(args, [&](host_session_t &s) {
        const std::string what = lsu_name + "/" + name.basename;
        stspi_lsu_t lsu = host_lsu_ref(&s, lsu_name);
        stspi_image_t *image = nullptr;
        const double start = host_now_seconds();
        if (int failed = host_try("create_image " + what,
                                  [&] { return host_create_image(&s, &lsu, name, &image); }))
            return failed;
        int code = 0;
        progress_bar bar("put " + what, total);
        uint64_t offset = 0;
        int32_t complete = 1;
        for (;;) {
            ssize_t n = read_full(fd, buf.data(), buf.size());
            if (n < 0) {
                fprintf(stderr, "korvane-host: cannot read %s: %s\n", file.c_str(),
                        strerror(errno));
                code = 1;
                complete = 0;
                break;
            }
            if (n == 0)
                break;
            uint64_t count = 0;
            code = host_try("write_image " + what, [&] {
                sts_t rc = host_write_image(&s, image, buf.data(), uint64_t(n), offset, &count);
                // A short count: the rest did not reach the image.
                return rc == STS_OK && count != uint64_t(n) ? STS_ERR_NO_SPACE : rc;
            });
            if (code != 0) {
                complete = 0;
                break;
            }
            offset += count;
            bar.update(offset);
        }
        size_t mark = host_messages().size();
        sts_t rc = host_close_image(&s, image, complete);
        if (rc != STS_OK)
            code = host_call_failed("close_image " + what, rc, mark);
        if (code == 0) {
            bar.update(offset, true);
            summary(stdout, "put", what, offset, host_now_seconds() - start);
        }
        return code;
    });
    if (fd != STDIN_FILENO)
        close(fd);
    return code;
}

int run_get(const host_args_t &args) {
    const std::string lsu_name = args.positional[0], file = args.positional[2];
    const host_image_name_t name = image_name(args, args.positional[1]);
    std::vector<uint8_t> buf;
    if (int code = piece_buffer(args, &buf); code != 0)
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
        const bool sized = host_image_prop(&s, image, &info) == STS_OK;
        uint64_t total = sized ? info.value1 : 0;
        const bool to_stdout = file == "-";
        int fd = to_stdout ? STDOUT_FILENO
                           : open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            fprintf(stderr, "korvane-host: cannot create %s: %s\n", file.c_str(), strerror(errno));
            code = 1;
        }
        progress_bar bar("get " + what, total);
        uint64_t offset = 0;
        while (code == 0) {
            uint64_t count = 0;
            code = host_try("read_image " + what, [&] {
                return host_read_image(&s, image, buf.data(), buf.size(), offset, &count);
            });
            if (code != 0 || count == 0)
                break;
            if (!write_full(fd, buf.data(), size_t(count))) {
                fprintf(stderr, "korvane-host: cannot write %s: %s\n", file.c_str(),
                        strerror(errno));
                code = 1;
                break;
            }
            offset += count;
            bar.update(offset);
            if (count < buf.size())
                break; // the end of the image
        }
        if (code == 0 && sized && offset != total) {
            // A restore that brought another number of bytes than the image holds is no restore.
            fprintf(stderr, "korvane-host: get %s: read %llu bytes of an image of %llu bytes\n",
                    what.c_str(), static_cast<unsigned long long>(offset),
                    static_cast<unsigned long long>(total));
            code = 1;
        }
        if (fd >= 0 && !to_stdout && close(fd) != 0 && code == 0) {
            fprintf(stderr, "korvane-host: cannot write %s: %s\n", file.c_str(), strerror(errno));
            code = 1;
        }
        size_t mark = host_messages().size();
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

void print_image(void *, const host_image_name_t &n) {
    printf("%s %s\n", n.basename.c_str(), n.date.c_str());
}

int run_image_list(const host_args_t &args) {
    return host_with_session(args, [&](host_session_t &s) {
        stspi_lsu_t lsu = host_lsu_ref(&s, args.positional[0]);
        return host_try("list_image " + args.positional[0],
                        [&] { return host_each_image(&s, &lsu, print_image, nullptr); });
    });
}

int run_image_props(const host_args_t &args) {
    return host_with_session(args, [&](host_session_t &s) {
        const host_image_name_t name = image_name(args, args.positional[1]);
        stspi_lsu_t lsu = host_lsu_ref(&s, args.positional[0]);
        host_image_info_t info;
        int code = host_try("get_image_prop_byname " + args.positional[0] + "/" + name.basename,
                            [&] { return host_image_prop_byname(&s, &lsu, name, &info); });
        if (code == 0) {
            printf("basename: %s\n", info.basename.c_str());
            printf("date: %s\n", info.date.c_str());
            printf("server: %s\n", info.server_name.c_str());
            printf("size: %llu\n", static_cast<unsigned long long>(info.value1));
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

void collect_lsu(void *user, const char *name) {
    static_cast<std::vector<std::string> *>(user)->push_back(name);
}

int run_lsu_list(const host_args_t &args) {
    return host_with_session(args, [&](host_session_t &s) {
        std::vector<std::string> names;
        int code = host_try("list_lsu", [&] { return host_each_lsu(&s, collect_lsu, &names); });
        for (const auto &name : names) {
            stspi_lsu_t lsu = host_lsu_ref(&s, name);
            host_lsu_info_t info;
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

std::vector<host_option_t> with(std::vector<host_option_t> extra) {
    std::vector<host_option_t> o = host_session_options();
    o.insert(o.end(), extra.begin(), extra.end());
    return o;
}

} // namespace

std::vector<host_command_t> host_image_commands() {
    const host_option_t date{"date", true, "the image's date text (default 0)"};
    const host_option_t piece{"piece", true, "bytes per write or read call (default 1048576)"};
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
         with({date, piece}),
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
