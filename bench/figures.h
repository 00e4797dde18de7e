// Shared by the bench programs: runs each figure's benchmark beside its reference and prints,
// after Google Benchmark's own lines, one line per figure for bench/run.
//
// How a program pairs a figure with its reference: register both as ordinary Google Benchmark
// functions that report bytes or items per second (a long transfer typically as
// ->Iterations(1)->UseRealTime()), then hand run_and_print one `figure` per measure:
//   {"name-vs-reference", "subject_function", "reference_function", 1e6, "MB/s", 0.8}
// (the last field, the ratio aimed at, may be left out). Each figure runs as pairs: the subject
// once, then its reference once, again and again (A B A B ...; --pairs=N, default 5 or what
// the program asks for), so that both see the same moment of a shared machine; --warm-up=N
// pairs run first and count for nothing (default none, or what the program asks for). The
// ratio is taken per pair, and the line gives its median and its spread, never a best-of-n
// divided by a best-of-n:
//   figure: NAME VALUE UNIT REFERENCE RATIO MIN MAX AIM
// VALUE and REFERENCE are the medians of their rates; "-" where a figure has no reference or
// no aim. --figures=REGEX runs only the figures whose names match; --subjects-only leaves the
// references out (for profiling a subject; no ratios then).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace korvane_bench {

struct figure {
    std::string name;      // printed name
    std::string benchmark; // function name of the measured benchmark
    std::string reference; // function name of the reference benchmark, or empty
    double scale;          // divides the rate (1e6 for MB/s)
    std::string unit;
    double aim = 0; // the ratio the figure should reach; 0: none
};

// The rate of the last run, taken from what Google Benchmark reports.
class last_rate : public benchmark::ConsoleReporter {
public:
    double rate = NAN;
    bool context_shown = false;

    // Plain text, so that bench/run can pick the figure lines out of the output.
    last_rate() : ConsoleReporter(OO_None) {}

    bool ReportContext(const Context &context) override {
        if (context_shown)
            return true;
        context_shown = true;
        return ConsoleReporter::ReportContext(context);
    }

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            for (const char *key : {"bytes_per_second", "items_per_second"}) {
                auto it = r.counters.find(key);
                if (it != r.counters.end())
                    rate = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

inline double median_of(std::vector<double> v) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One run of the benchmark with that function name; NaN when it failed or does not exist.
inline double run_once(last_rate &reporter, const std::string &function) {
    std::string spec = "^";
    for (char c : function) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            spec += '\\';
        spec += c;
    }
    spec += "(/|$)";
    reporter.rate = NAN;
    if (benchmark::RunSpecifiedBenchmarks(&reporter, spec) == 0)
        return NAN;
    return reporter.rate;
}

inline std::string number_or_dash(double v, const char *format) {
    if (std::isnan(v))
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// How many pairs a figure runs, and how many before them that count for nothing.
struct pairing {
    int pairs = 5;
    int warm_up = 0;
};

// The pairing of the transfer programs (the data mover, the images, the transport's round
// trips). On a shared virtual machine one pair's ratio moves more than a transfer's aim leaves
// room for: in one run of 41 pairs of an image get against plain TCP the pairs ranged from 0.58
// to 1.53, the median of five pairs in a row from 0.68 to 1.12 (standard deviation 0.12), of
// eleven from 0.79 to 1.00 (0.065). And a figure's first transfer follows the figure before
// it, not its own reference: at 2 GiB the first put of a figure, the first to take new memory
// after the last figure's, ran at 300 and 520 MB/s in two runs where the rest ran at 660-1400.
inline constexpr pairing TRANSFER_PAIRING{11, 1};

inline int run_and_print(int argc, char **argv, const std::vector<figure> &figures,
                         pairing defaults = {}) {
    int pairs = defaults.pairs, warm_up = defaults.warm_up;
    std::string only;
    bool subjects_only = false;
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--pairs=", 0) == 0)
            pairs = std::max(1, std::atoi(a.c_str() + 8));
        else if (a.rfind("--warm-up=", 0) == 0)
            warm_up = std::max(0, std::atoi(a.c_str() + 10));
        else if (a.rfind("--figures=", 0) == 0)
            only = a.substr(10);
        else if (a == "--subjects-only")
            subjects_only = true;
        else
            args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    last_rate reporter;
    std::vector<std::string> lines;
    for (const figure &f : figures) {
        if (!only.empty() && !std::regex_search(f.name, std::regex(only)))
            continue;
        for (int w = 0; w < warm_up; w++) {
            run_once(reporter, f.benchmark);
            if (!f.reference.empty() && !subjects_only)
                run_once(reporter, f.reference);
        }
        std::vector<double> subject, reference, ratios;
        for (int p = 0; p < pairs; p++) {
            double s = run_once(reporter, f.benchmark);
            if (f.reference.empty() || subjects_only) {
                if (!std::isnan(s))
                    subject.push_back(s / f.scale);
                continue;
            }
            double r = run_once(reporter, f.reference);
            if (std::isnan(s) || std::isnan(r) || r <= 0)
                continue; // a failed run spoils its pair only
            subject.push_back(s / f.scale);
            reference.push_back(r / f.scale);
            ratios.push_back(s / r);
        }
        if (subject.empty())
            continue;
        double lo = NAN, hi = NAN;
        if (!ratios.empty()) {
            lo = *std::min_element(ratios.begin(), ratios.end());
            hi = *std::max_element(ratios.begin(), ratios.end());
        }
        lines.push_back("figure: " + f.name + " " + number_or_dash(median_of(subject), "%.1f") +
                        " " + f.unit + " " + number_or_dash(median_of(reference), "%.1f") + " " +
                        number_or_dash(median_of(ratios), "%.3f") + " " +
                        number_or_dash(lo, "%.3f") + " " + number_or_dash(hi, "%.3f") + " " +
                        (f.aim > 0 ? number_or_dash(f.aim, "%.2f") : "-"));
    }
    benchmark::Shutdown();
    for (const std::string &l : lines)
        std::printf("%s\n", l.c_str());
    return 0;
}

} // namespace korvane_bench
