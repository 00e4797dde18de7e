// Shared by the bench programs: runs the registered benchmarks and prints, after Google
// Benchmark's own table, one line per figure for bench/run:
//   figure: NAME VALUE UNIT REFERENCE
// VALUE is the best of the repetitions of one benchmark, REFERENCE that of the benchmark
// measured beside it in the same run ("-" when there is none).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace korvane_bench {

class best_rates : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> best; // benchmark name -> best rate

    // Plain text, so that bench/run can pick the figure lines out of the output.
    best_rates() : ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            for (const char *key : {"bytes_per_second", "items_per_second"}) {
                auto it = r.counters.find(key);
                if (it == r.counters.end())
                    continue;
                double &b = best[r.run_name.function_name];
                if (it->second.value > b)
                    b = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

struct figure {
    std::string name;      // printed name
    std::string benchmark; // function name of the measured benchmark
    std::string reference; // function name of the reference benchmark, or empty
    double scale;          // divides the rate (1e6 for MB/s)
    std::string unit;
};

// Runs everything with repetitions interleaved at random, then prints the figures.
inline int run_and_print(int argc, char **argv, const std::vector<figure> &figures) {
    std::vector<char *> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=5";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.push_back(reps.data());
    args.push_back(interleave.data());
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    best_rates reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const figure &f : figures) {
        auto m = reporter.best.find(f.benchmark);
        if (m == reporter.best.end())
            continue;
        auto r = f.reference.empty() ? reporter.best.end() : reporter.best.find(f.reference);
        if (r == reporter.best.end())
            std::printf("figure: %s %.1f %s -\n", f.name.c_str(), m->second / f.scale,
                        f.unit.c_str());
        else
            std::printf("figure: %s %.1f %s %.1f\n", f.name.c_str(), m->second / f.scale,
                        f.unit.c_str(), r->second / f.scale);
    }
    return 0;
}

} // namespace korvane_bench
