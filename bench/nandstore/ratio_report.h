// A console reporter that keeps each benchmark's time per iteration and its counters, so that a
// benchmark program can print the ratios of its runs side by side at the end.
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

namespace nandbench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            time_[r.benchmark_name()] = r.GetAdjustedRealTime();
            for (const auto &c : r.counters) counter_[r.benchmark_name() + ":" + c.first] = c.second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // "what  a / b" of the two runs' times, when both ran.
    void PrintRatio(const char *what, const std::string &a, const std::string &b) {
        if (time_.count(a) && time_.count(b) && time_[b] > 0) {
            printf("%-40s %.2fx\n", what, time_[a] / time_[b]);
        }
    }
    bool Counter(const std::string &run, const std::string &name, double *value) {
        auto it = counter_.find(run + ":" + name);
        if (it == counter_.end()) return false;
        *value = it->second;
        return true;
    }

private:
    std::map<std::string, double> time_, counter_;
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

}  // namespace nandbench
