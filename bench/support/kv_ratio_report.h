// A console reporter that keeps each benchmark's times and counters, so that a benchmark program can
// print the ratios of its runs against their floors side by side at the end.
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

namespace kvbench {

// What a ratio compares: the real or the processor time per iteration, or the time per item (from the
// run's items per second, for runs that move several items an iteration).
enum class Measure { RealTime, CpuTime, PerItem };

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.error_occurred || r.iterations == 0) continue;
            const std::string &name = r.benchmark_name();
            times_[Key(name, Measure::RealTime)] = r.GetAdjustedRealTime();
            times_[Key(name, Measure::CpuTime)] = r.GetAdjustedCPUTime();
            auto items = r.counters.find("items_per_second");
            if (items != r.counters.end() && items->second.value > 0) {
                times_[Key(name, Measure::PerItem)] = 1e9 / items->second.value;
            }
            for (const auto &c : r.counters) counter_[name + ":" + c.first] = c.second;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints "what  a / b" of the two runs, when both ran.
    void PrintRatio(const char *what, const std::string &a, const std::string &b,
                    Measure measure = Measure::RealTime) const {
        auto run = times_.find(Key(a, measure)), floor = times_.find(Key(b, measure));
        if (run == times_.end() || floor == times_.end() || floor->second <= 0) return;
        printf("  %-66s %8.2fx\n", what, run->second / floor->second);
    }

    // A pair of runs: the run and its floor.
    struct Pair {
        const char *run, *floor;
    };
    // Prints a heading, then "run / floor  ratio" for each pair whose two runs both ran.
    void PrintRatios(const char *heading, const std::vector<Pair> &pairs, Measure measure) const {
        printf("%s\n", heading);
        for (const Pair &p : pairs) {
            std::string what = std::string(p.run) + " / " + p.floor;
            PrintRatio(what.c_str(), p.run, p.floor, measure);
        }
    }

    bool Counter(const std::string &run, const std::string &name, double *value) const {
        auto it = counter_.find(run + ":" + name);
        if (it == counter_.end()) return false;
        *value = it->second;
        return true;
    }

private:
    static std::string Key(const std::string &name, Measure m) { return name + "#" + std::to_string(int(m)); }

    std::map<std::string, double> times_, counter_;
};

// Runs the benchmarks the command line selects, then hands the reporter to summary for the ratios.
template <class Summary>
int RunAndSummarize(int argc, char **argv, Summary summary) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    summary(reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace kvbench
