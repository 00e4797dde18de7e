// Image throughput through the plugin's entry table, as a backup host drives it: image put of
// 512 MiB from the host's memory and image get of it into memory, on the DM, DM-NAS and NAS
// paths against two zulsims on loopback (their share and data files, and the plugin's own local
// files, kept in memory where /dev/shm allows). Each is paired with what moves the same bytes
// without the plugin. A put copies the host's buffer into its cache pages and sends them; its
// reference, plain TCP sending the same bytes from their file, copies the file into its buffer
// and sends it: the same work but for the plugin's. A get is paired with plain TCP sending from
// memory into a reader that drops the bytes, the NAS path with a plain copy of the file, and
// the DM get with checksums on with the same get with them off. The DM path once more with the
// plugin's sockets left to the system's buffer sizes, paired with its defaults. Beside the DM
// put, what the appliance must do with its bytes at the least: write them into a new file,
// where the file system has to find a page for every one of them (writing over pages the file
// holds already, as bench_dm's write does, costs less). Last, the DM and NAS put and get as
// korvane-host and the demo make them (korvane-host's own piece loops: the put read from the
// source file on a second thread, the get written on a second thread over a file laid out
// beforehand), each beside the same transfer from or into memory: what the demo's figures
// compare with. And those compared in the same seconds: one transfer as scripts/demo makes it
// (korvane-host run as a process with the demo's command line) beside the like-for-like
// transfer above, alternately, aimed at a ratio between 0.8 and 1.2 (a "figure-aim:" line after
// the figures gives both bounds to bench/run). KORVANE_BENCH_IMAGE_MIB sets another size for
// every transfer (2048 for the demo's 2 GiB), and the figures' names then say it.
#include "bench/figures.h"
#include "bench/loopback.h"
#include "tests/support/page_bytes.h"
#include "tests/support/process.h"
#include "lib/stspiKorvane/host_interface.h"
#include "tools/host/host_plugin.h"
#include "tools/host/host_transfer.h"
#include "transport/dm.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

// The bytes of every transfer: 512 MiB, or KORVANE_BENCH_IMAGE_MIB (set in main).
size_t total = size_t(512) << 20;
// TMPDIR as the program found it, before the rig points it at its own folder (set in main):
// "TMPDIR=value", or "TMPDIR=" where it was not set, for a korvane-host run as the demo runs it.
std::string tmpdir_as_found = "TMPDIR=";
constexpr size_t piece = size_t(1) << 20; // the host's write and read size

// One zulsim of its own on a fresh loopback address, stopped with the program.
struct appliance {
    korvane_test::ZulsimProcess zulsim;
    std::string address;
    appliance(const std::string &root, const std::string &share, const char *protocol)
        : zulsim([&] {
              ::mkdir(root.c_str(), 0700);
              korvane_test::ZulsimProcess::Options o;
              o.root = root;
              o.args = {"--share-root", share,   "--user",     "bench",
                        "--password",   "bench", "--protocol", protocol};
              return o;
          }()),
          address(zulsim.address()) {}
};

struct rig {
    std::string base, sys, share;
    korvane_test::page_bytes data;
    appliance *dm = nullptr;  // protocol 6: the DM path
    appliance *nas = nullptr; // protocol 0: the DM-NAS and NAS paths
    host_plugin_t plugin;
    bool loaded = false;

    rig() {
        std::string where = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string templ = where + "/korvane-bench-image-XXXXXX";
        base = ::mkdtemp(templ.data()) != nullptr ? templ : where;
        sys = base + "/system";
        share = base + "/share";
        ::mkdir(sys.c_str(), 0700);
        ::mkdir(share.c_str(), 0700);
        data.resize(total);
        std::mt19937_64 gen(5);
        for (size_t i = 0; i < total; i += 8) {
            uint64_t w = gen();
            std::memcpy(data.data() + i, &w, 8);
        }
        {
            std::ofstream f(base + "/source", std::ios::binary);
            f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(total));
        }
        dm = new appliance(base + "/dm", share, "6");
        nas = new appliance(base + "/nas", share, "0");
        setenv("KORVANE_SYSTEM_DIR", sys.c_str(), 1);
        setenv("KORVANE_SHARE_ROOT", share.c_str(), 1);
        // The data mover's shadow files and their directories, made at every image's open and
        // removed at its close, go beside the rest in memory: on a disk that frees blocks as
        // it removes them, a close waited up to 200 ms for that (not the transfer's cost).
        setenv("TMPDIR", base.c_str(), 1);
        std::string error;
        loaded = host_plugin_load(KORVANE_PLUGIN_PATH, &plugin, &error);
        if (!loaded)
            std::fprintf(stderr, "bench_image: %s\n", error.c_str());
    }
    ~rig() {
        if (loaded)
            host_plugin_unload(&plugin);
        delete dm;
        delete nas;
        std::string rm = "rm -rf '" + base + "'";
        if (std::system(rm.c_str()) != 0)
            std::fprintf(stderr, "bench_image: %s failed\n", rm.c_str());
    }
};

rig &the_rig() {
    static rig r;
    return r;
}

// The plugin started with the I/O path and one storage server open, for one benchmark run.
struct session {
    rig &r;
    const stspi_entry_table_v11_t *t = nullptr;
    stspi_server_t *sh = nullptr;
    stspi_lsu_t lsu{};
    bool ok = false;

    // With os_buffers the plugin's sockets keep the system's buffer sizes (its autotuning)
    // instead of the plugin's fixed defaults.
    session(rig &rr, int io_path, const appliance &a, bool checksums = false,
            bool os_buffers = false)
        : r(rr) {
        std::ofstream(r.sys + "/libstspiKorvane.ini")
            << "LEGACY_BACKUP_OPT=0\nIO_PATH=" << io_path << "\n"
            << (checksums ? "COMP_DATA_CHECKSUMS=1\n" : "")
            << (os_buffers ? "TCP_RCVBUF=0\nTCP_SNDBUF=0\n"
                           : "TCP_RCVBUF=5242880\nTCP_SNDBUF=2097152\n");
        // The setting is process-wide and outlives a session: every session sets it.
        if (r.loaded) {
            auto set =
                reinterpret_cast<int (*)(int)>(::dlsym(r.plugin.dl, "set_comp_data_chksums"));
            if (set != nullptr)
                set(checksums ? 1 : 0);
        }
        if (!r.loaded || host_plugin_init(&r.plugin, 11) != STS_OK)
            return;
        t = static_cast<const stspi_entry_table_v11_t *>(r.plugin.info.entry_table);
        stspi_credential_t cred{};
        std::memcpy(cred.data, "bench\0bench", 12);
        cred.length = 12;
        std::string name = "Korvane:store1:" + a.address;
        if (t->open_server(host_context(), name.c_str(), &cred, nullptr, &sh) != STS_OK)
            return;
        lsu.sh = sh;
        std::snprintf(lsu.lsu_name, sizeof lsu.lsu_name, "lsu1");
        ok = true;
    }
    ~session() {
        if (sh)
            t->close_server(sh);
        if (t)
            t->terminate();
    }
    static stspi_image_def_v10_t def(const char *basename) {
        stspi_image_def_v10_t d;
        std::memset(&d, 0, sizeof d);
        d.version = 7;
        std::snprintf(d.def.basename, sizeof d.def.basename, "%s", basename);
        std::snprintf(d.def.img_date, sizeof d.def.img_date, "1");
        return d;
    }
    bool put(const char *basename) {
        stspi_image_def_v10_t d = def(basename);
        stspi_image_t *im = nullptr;
        if (t->create_image(&lsu, &d, 0, &im) != STS_OK)
            return false;
        bool good = true;
        for (size_t off = 0; good && off < total; off += piece) {
            uint64_t count = 0;
            good = t->write_image(im, nullptr, r.data.data() + off, piece, off, &count) == STS_OK &&
                   count == piece;
        }
        return t->close_image(im, good ? 1 : 0) == STS_OK && good;
    }
    bool get(const char *basename, korvane_test::page_bytes *buf) {
        stspi_image_def_v10_t d = def(basename);
        stspi_image_t *im = nullptr;
        if (t->open_image(&lsu, &d, STS_O_READ, &im) != STS_OK)
            return false;
        bool good = true;
        for (size_t off = 0; good && off < total; off += piece) {
            uint64_t count = 0;
            good = t->read_image(im, buf->data(), piece, off, &count) == STS_OK && count == piece;
        }
        return t->close_image(im, 1) == STS_OK && good;
    }
    // The put as korvane-host backs up a file: the rig's source file read ahead on a second
    // thread into its pieces, each handed to the plugin.
    bool put_from_file(const char *basename) {
        stspi_image_def_v10_t d = def(basename);
        stspi_image_t *im = nullptr;
        if (t->create_image(&lsu, &d, 0, &im) != STS_OK)
            return false;
        host_piece_pipe pipe;
        int fd = ::open((r.base + "/source").c_str(), O_RDONLY | O_CLOEXEC);
        host_moved_t m;
        if (fd >= 0 && pipe.allocate(piece))
            m = host_pieces_from_file(
                pipe, fd, true,
                [&](uint8_t *data, uint64_t size, uint64_t offset, uint64_t *count) {
                    return t->write_image(im, nullptr, data, size, offset, count) == STS_OK &&
                                   *count == size
                               ? 0
                               : 1;
                },
                nullptr);
        if (fd >= 0)
            ::close(fd);
        const bool good = m.code == 0 && m.file_error == 0 && m.bytes == total;
        return t->close_image(im, good ? 1 : 0) == STS_OK && good;
    }
    // The get as korvane-host restores into a file in place: its pieces written out on a second
    // thread over the pages of a file laid out at the image's size.
    bool get_into_file(const char *basename, const std::string &file) {
        stspi_image_def_v10_t d = def(basename);
        stspi_image_t *im = nullptr;
        if (t->open_image(&lsu, &d, STS_O_READ, &im) != STS_OK)
            return false;
        host_piece_pipe pipe;
        int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        host_moved_t m;
        if (fd >= 0 && pipe.allocate(piece))
            m = host_pieces_to_file(
                pipe, fd,
                [&](uint8_t *data, uint64_t size, uint64_t offset, uint64_t *count) {
                    return t->read_image(im, data, size, offset, count) == STS_OK ? 0 : 1;
                },
                nullptr);
        const bool closed = fd >= 0 && ::close(fd) == 0;
        const bool good = closed && m.code == 0 && m.file_error == 0 && m.bytes == total;
        return t->close_image(im, 1) == STS_OK && good;
    }
    void remove(const char *basename) {
        stspi_image_def_v10_t d = def(basename);
        t->delete_image(&lsu, &d);
    }
};

// from_file: the put as korvane-host makes it (below), else from the rig's bytes in memory.
void image_put(benchmark::State &state, int io_path, bool dm_appliance, bool os_buffers = false,
               bool from_file = false) {
    rig &r = the_rig();
    session s(r, io_path, dm_appliance ? *r.dm : *r.nas, false, os_buffers);
    if (!s.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        if (!(from_file ? s.put_from_file("bench-put") : s.put("bench-put"))) {
            state.SkipWithError("put failed");
            break;
        }
        state.PauseTiming();
        s.remove("bench-put");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void image_get(benchmark::State &state, int io_path, bool dm_appliance, bool checksums = false,
               bool os_buffers = false) {
    rig &r = the_rig();
    session s(r, io_path, dm_appliance ? *r.dm : *r.nas, checksums, os_buffers);
    korvane_test::page_bytes buf(piece);
    if (!s.ok || (!s.get("bench-get", &buf) && !s.put("bench-get"))) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state)
        if (!s.get("bench-get", &buf)) {
            state.SkipWithError("get failed");
            break;
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

// Whether the file holds exactly these bytes, read back through buf.
bool holds_the_data(const std::string &file, const korvane_test::page_bytes &data,
                    korvane_test::page_bytes &buf) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    size_t done = 0;
    bool same = fd >= 0;
    while (same && done < data.size()) {
        const ssize_t n =
            ::pread(fd, buf.data(), std::min(buf.size(), data.size() - done), off_t(done));
        same = n > 0 && std::memcmp(buf.data(), data.data() + done, size_t(n)) == 0;
        done += same ? size_t(n) : 0;
    }
    struct stat st {};
    same = same && ::fstat(fd, &st) == 0 && uint64_t(st.st_size) == data.size();
    if (fd >= 0)
        ::close(fd);
    return same;
}

// The get of korvane-host: into a restore file laid out before each run (outside the time) as
// the demo lays out its own, and read back after it (outside the time) to check that it holds
// the image's bytes, as the demo compares each restore. The restore stays until the next run
// lays out its own, as the demo's does: pages given back a second before they are taken again
// (here, the reference's run between) measured slower to write (2.1-3.7 GB/s against 3.1-3.7
// for 2 GiB) and the first thing a restore does is write them.
void image_get_into_file(benchmark::State &state, int io_path, bool dm_appliance) {
    rig &r = the_rig();
    session s(r, io_path, dm_appliance ? *r.dm : *r.nas);
    korvane_test::page_bytes buf(piece);
    if (!s.ok || (!s.get("bench-get", &buf) && !s.put("bench-get"))) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::string target = r.base + "/restored";
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(target.c_str());
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const bool laid_out = fd >= 0 && ::posix_fallocate(fd, 0, off_t(total)) == 0;
        if (fd >= 0)
            ::close(fd);
        state.ResumeTiming();
        if (!laid_out || !s.get_into_file("bench-get", target)) {
            state.SkipWithError("get failed");
            break;
        }
        state.PauseTiming();
        const bool same = holds_the_data(target, r.data, buf);
        state.ResumeTiming();
        if (!same) {
            state.SkipWithError("the restored bytes differ from the image's");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

// One transfer as scripts/demo makes it: korvane-host run as a process, with the demo's
// settings file, its environment (the rig's folder as the plugin's system folder and share, the
// user and password from the environment, TMPDIR as this program found it, as the demo leaves
// it) and its command line: `image delete lsu1 IMAGE --server S` and then `image put lsu1 IMAGE
// FILE --server S` of the rig's source file, and `image get lsu1 IMAGE FILE --in-place --server
// S` into a restore file laid out beforehand and compared with the data after it (outside the
// time). The rate is the one korvane-host prints, which the demo shows: it times the image's
// create or open to its close, as the like-for-like transfers above time theirs, so neither
// holds the process's start, the plugin's load or the server's open. What they do not share:
// korvane-host is a new process at every transfer, and its data mover's cache pages, fresh from
// the system, are faulted in while the first replies land in them (a get's first 64 MiB took
// ~50 ms against ~23 ms here at 512 MiB), where this program's come from memory it used before.
// Each put's image is deleted again after it (outside the time), as the put it is paired with
// removes its own: so each put of a pair follows the other's delete, as the demo's backups after
// the first follow the delete of the one before, and neither runs beside the other's image: with
// the demo's image left until its next put, only the other put ran beside an image of its size,
// and at the demo's 2 GiB the demo's NAS put measured 1.1-1.4 times the other (0.9-1.1 deleted
// after it). The get reads the image the paired get reads (--date names it), so the rig holds no
// other copy of the data.
struct demo_host {
    rig &r;
    const appliance &a;
    int io_path;

    demo_host(rig &rr, const appliance &aa, int path) : r(rr), a(aa), io_path(path) {}

    // korvane-host with these arguments and --server; what it printed on failure.
    korvane_test::ProcessResult run(std::vector<std::string> args) const {
        std::ofstream(r.sys + "/libstspiKorvane.ini")
            << "LEGACY_BACKUP_OPT=0\nIO_PATH=" << io_path << "\n";
        args.insert(args.begin(), KORVANE_HOST_PATH);
        args.insert(args.end(), {"--server", "Korvane:store1:" + a.address});
        return korvane_test::run_process(
            args, {"KORVANE_USER=bench", "KORVANE_PASSWORD=bench", tmpdir_as_found});
    }
    // The MB/s of a put or get's summary line, or 0 unless it moved every byte.
    static double rate(const korvane_test::ProcessResult &p) {
        const size_t at = p.out.find(": ");
        unsigned long long bytes = 0;
        double seconds = 0, mbps = 0;
        if (p.status != 0 || at == std::string::npos ||
            std::sscanf(p.out.c_str() + at, ": %llu bytes in %lf seconds, %lf MB/s", &bytes,
                        &seconds, &mbps) != 3 ||
            bytes != total)
            return 0;
        return mbps;
    }
    void fail(benchmark::State &state, const char *what, const korvane_test::ProcessResult &p) {
        const std::string why = std::string(what) + ": " + p.out + p.err;
        state.SkipWithError(why.c_str());
    }
    // Each run's time is korvane-host's, through its rate.
    static void count(benchmark::State &state, double mbps) {
        state.SetIterationTime(double(total) / (mbps * 1e6));
    }

    void put(benchmark::State &state) {
        const std::string source = r.base + "/source";
        for (auto _ : state) {
            run({"image", "delete", "lsu1", "demo-put"}); // none there but after a failure
            const korvane_test::ProcessResult p = run({"image", "put", "lsu1", "demo-put", source});
            run({"image", "delete", "lsu1", "demo-put"});
            if (rate(p) <= 0) {
                fail(state, "put", p);
                break;
            }
            count(state, rate(p));
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
    }
    void get(benchmark::State &state) {
        const std::vector<std::string> image = {"lsu1", "bench-get"}, date = {"--date", "1"};
        auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
            head.insert(head.end(), image.begin(), image.end());
            head.insert(head.end(), tail.begin(), tail.end());
            head.insert(head.end(), date.begin(), date.end());
            return head;
        };
        const korvane_test::ProcessResult there = run(with({"image", "props"}, {}));
        if (there.status != 0 ||
            there.out.find("size: " + std::to_string(total) + "\n") == std::string::npos) {
            run(with({"image", "delete"}, {}));
            const korvane_test::ProcessResult p = run(with({"image", "put"}, {r.base + "/source"}));
            if (rate(p) <= 0) {
                fail(state, "set-up put", p);
                return;
            }
        }
        korvane_test::page_bytes buf(piece);
        const std::string target = r.base + "/restored"; // the one the bench's own get uses
        for (auto _ : state) {
            ::unlink(target.c_str());
            int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            const bool laid_out = fd >= 0 && ::posix_fallocate(fd, 0, off_t(total)) == 0;
            if (fd >= 0)
                ::close(fd);
            const korvane_test::ProcessResult p =
                run(with({"image", "get"}, {target, "--in-place"}));
            if (!laid_out || rate(p) <= 0) {
                fail(state, "get", p);
                break;
            }
            if (!holds_the_data(target, r.data, buf)) {
                state.SkipWithError("the restored bytes differ from the image's");
                break;
            }
            count(state, rate(p));
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
    }
};

void demo_put_dm(benchmark::State &s) {
    demo_host(the_rig(), *the_rig().dm, 1).put(s);
}
void demo_get_dm(benchmark::State &s) {
    demo_host(the_rig(), *the_rig().dm, 1).get(s);
}
void demo_put_nas(benchmark::State &s) {
    demo_host(the_rig(), *the_rig().nas, 2).put(s);
}
void demo_get_nas(benchmark::State &s) {
    demo_host(the_rig(), *the_rig().nas, 2).get(s);
}
BENCHMARK(demo_put_dm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(demo_get_dm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(demo_put_nas)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(demo_get_nas)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void put_dm(benchmark::State &s) {
    image_put(s, 1, true);
}
void get_dm(benchmark::State &s) {
    image_get(s, 1, true);
}
void get_dm_checksums(benchmark::State &s) {
    image_get(s, 1, true, true);
}
void put_dm_os_buffers(benchmark::State &s) {
    image_put(s, 1, true, true);
}
void get_dm_os_buffers(benchmark::State &s) {
    image_get(s, 1, true, false, true);
}
void put_dm_nas(benchmark::State &s) {
    image_put(s, 3, false);
}
void get_dm_nas(benchmark::State &s) {
    image_get(s, 3, false);
}
void put_nas(benchmark::State &s) {
    image_put(s, 2, false);
}
void get_nas(benchmark::State &s) {
    image_get(s, 2, false);
}
void put_dm_from_file(benchmark::State &s) {
    image_put(s, 1, true, false, true);
}
void get_dm_into_file(benchmark::State &s) {
    image_get_into_file(s, 1, true);
}
void put_nas_from_file(benchmark::State &s) {
    image_put(s, 2, false, false, true);
}
void get_nas_into_file(benchmark::State &s) {
    image_get_into_file(s, 2, false);
}
BENCHMARK(put_dm)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(get_dm)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(get_dm_checksums)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(put_dm_os_buffers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(get_dm_os_buffers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(put_dm_nas)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(get_dm_nas)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(put_nas)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(get_nas)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(put_dm_from_file)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(get_dm_into_file)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(put_nas_from_file)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(get_nas_into_file)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes over one plain TCP connection on loopback, into a reader that drops them.
void tcp_transfer(benchmark::State &state) {
    rig &r = the_rig();
    korvane_bench::tcp_transfer(state, r.dm->address, r.data, total);
}
BENCHMARK(tcp_transfer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The source file read piece by piece and sent over one plain TCP connection, as a program
// sending the file would.
void tcp_transfer_file(benchmark::State &state) {
    rig &r = the_rig();
    std::string source = r.base + "/source";
    korvane_bench::tcp_transfer(state, r.dm->address, r.data, total, source.c_str());
}
BENCHMARK(tcp_transfer_file)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes written from memory into a new file beside zulsim's files, one data-mover
// page per write as the appliance writes a put's requests, synced at the end as the close
// syncs the image; the file removed between runs as the put's image is. No plugin and no
// network: what storing the bytes costs by itself.
void new_file_write(benchmark::State &state) {
    rig &r = the_rig();
    const std::string target = r.base + "/new-file";
    for (auto _ : state) {
        int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        size_t done = 0;
        while (out >= 0 && done < total) {
            ssize_t n = ::pwrite(out, r.data.data() + done,
                                 std::min<size_t>(DM_PAGE_SIZE, total - done), off_t(done));
            if (n <= 0)
                break;
            done += size_t(n);
        }
        if (out >= 0)
            ::fsync(out);
        ::close(out);
        if (done != total)
            state.SkipWithError("write failed");
        state.PauseTiming();
        ::unlink(target.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}
BENCHMARK(new_file_write)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes copied from one file to another beside the share, synced at the end as the
// NAS close syncs its file.
void file_copy(benchmark::State &state) {
    rig &r = the_rig();
    korvane_test::page_bytes buf(piece);
    const std::string target = r.base + "/copy";
    for (auto _ : state) {
        int in = ::open((r.base + "/source").c_str(), O_RDONLY);
        int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        size_t done = 0;
        while (in >= 0 && out >= 0) {
            ssize_t n = ::read(in, buf.data(), buf.size());
            if (n <= 0 || ::write(out, buf.data(), size_t(n)) != n)
                break;
            done += size_t(n);
        }
        if (out >= 0)
            ::fsync(out);
        ::close(in);
        ::close(out);
        if (done != total)
            state.SkipWithError("copy failed");
        state.PauseTiming();
        ::unlink(target.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}
BENCHMARK(file_copy)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The figures' names at a size other than 512 MiB: "512MiB" in a name becomes that size, and a
// name without a size ends with it, so that no name says 512 MiB of another transfer.
std::vector<korvane_bench::figure> named_for_size(std::vector<korvane_bench::figure> figures,
                                                  size_t mib) {
    if (mib == 512)
        return figures;
    const std::string size =
        mib % 1024 == 0 ? std::to_string(mib / 1024) + "GiB" : std::to_string(mib) + "MiB";
    for (korvane_bench::figure &f : figures) {
        const size_t at = f.name.find("512MiB");
        if (at != std::string::npos)
            f.name.replace(at, 6, size);
        else
            f.name += "-at-" + size;
    }
    return figures;
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    // KORVANE_BENCH_IMAGE_MIB: the size of every transfer in MiB, for figures of the same
    // transfer as a larger one (the demo's 2 GiB is 2048).
    size_t mib = 512;
    if (const char *v = std::getenv("KORVANE_BENCH_IMAGE_MIB"); v != nullptr && *v != 0) {
        const std::string text = v;
        const bool digits =
            text.size() <= 7 && text.find_first_not_of("0123456789") == std::string::npos;
        mib = digits ? size_t(std::stoul(text)) : 0;
        if (mib == 0) {
            std::fprintf(stderr,
                         "bench_image: KORVANE_BENCH_IMAGE_MIB must be a whole number of MiB "
                         "above 0, not '%s'\n",
                         v);
            return 2;
        }
    }
    total = mib << 20;
    if (const char *t = std::getenv("TMPDIR"); t != nullptr)
        tmpdir_as_found += t;
    // The demo's transfers beside bench_image's own, in the same seconds: within 20 % either way.
    const std::vector<korvane_bench::figure> demo_figures =
        named_for_size({{"demo-put-DM-512MiB-vs-image-put-DM-from-file", "demo_put_dm",
                         "put_dm_from_file", 1e6, "MB/s", 0.8},
                        {"demo-get-DM-512MiB-vs-image-get-DM-into-laid-out-file", "demo_get_dm",
                         "get_dm_into_file", 1e6, "MB/s", 0.8},
                        {"demo-put-NAS-512MiB-vs-image-put-NAS-from-file", "demo_put_nas",
                         "put_nas_from_file", 1e6, "MB/s", 0.8},
                        {"demo-get-NAS-512MiB-vs-image-get-NAS-into-laid-out-file", "demo_get_nas",
                         "get_nas_into_file", 1e6, "MB/s", 0.8}},
                       mib);
    std::string only;
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], "--figures=", 10) == 0)
            only = argv[i] + 10;
    std::vector<korvane_bench::figure> figures = named_for_size(
        {{"image-put-DM-512MiB-vs-tcp-file", "put_dm", "tcp_transfer_file", 1e6, "MB/s", 0.8},
         {"image-put-DM-512MiB-vs-new-file-write", "put_dm", "new_file_write", 1e6, "MB/s"},
         {"new-file-write-512MiB-vs-tcp-file", "new_file_write", "tcp_transfer_file", 1e6, "MB/s"},
         {"image-get-DM-512MiB-vs-tcp", "get_dm", "tcp_transfer", 1e6, "MB/s", 0.8},
         {"image-get-DM-checksums-vs-off", "get_dm_checksums", "get_dm", 1e6, "MB/s", 0.5},
         {"image-put-DM-os-buffers-vs-defaults", "put_dm_os_buffers", "put_dm", 1e6, "MB/s"},
         {"image-get-DM-os-buffers-vs-defaults", "get_dm_os_buffers", "get_dm", 1e6, "MB/s"},
         {"image-put-DM-NAS-512MiB-vs-tcp-file", "put_dm_nas", "tcp_transfer_file", 1e6, "MB/s"},
         {"image-get-DM-NAS-512MiB-vs-tcp", "get_dm_nas", "tcp_transfer", 1e6, "MB/s"},
         {"image-put-NAS-512MiB-vs-file-copy", "put_nas", "file_copy", 1e6, "MB/s", 0.8},
         {"image-get-NAS-512MiB-vs-file-copy", "get_nas", "file_copy", 1e6, "MB/s"},
         // What korvane-host and the demo do, beside the same transfer from or into memory.
         {"image-put-DM-512MiB-from-file-vs-from-memory", "put_dm_from_file", "put_dm", 1e6,
          "MB/s"},
         {"image-get-DM-512MiB-into-laid-out-file-vs-into-memory", "get_dm_into_file", "get_dm",
          1e6, "MB/s"},
         {"image-put-NAS-512MiB-from-file-vs-from-memory", "put_nas_from_file", "put_nas", 1e6,
          "MB/s"},
         {"image-get-NAS-512MiB-into-laid-out-file-vs-into-memory", "get_nas_into_file", "get_nas",
          1e6, "MB/s"}},
        mib);
    figures.insert(figures.end(), demo_figures.begin(), demo_figures.end());
    const int code =
        korvane_bench::run_and_print(argc, argv, figures, korvane_bench::TRANSFER_PAIRING);
    // The figure line holds one aim, the lowest ratio; this line gives bench/run both bounds.
    for (const korvane_bench::figure &f : demo_figures)
        if (only.empty() || std::regex_search(f.name, std::regex(only)))
            std::printf("figure-aim: %s 0.80 1.20\n", f.name.c_str());
    return code;
}
