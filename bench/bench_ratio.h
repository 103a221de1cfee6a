#pragma once

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Benchmarks are registered in pairs "<case>/quorcore" and "<case>/<reference>"; after the
// usual table every pair is printed again, one line per case ending in the reference's time
// over ours (above 1: we are faster). Machines are noisy: run with --benchmark_repetitions=N to compare medians.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the case.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            times_[run.run_name.str()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const {
        std::printf("\n%-44s %14s %14s %-12s %8s\n", "case", "quorcore", "reference", "against", "ratio");
        for (const auto& [name, ours] : times_) {
            const auto cut = name.find("/quorcore");
            if (cut == std::string::npos) continue;
            const std::string base = name.substr(0, cut);
            const std::string rest = name.substr(cut + 9);
            for (const auto& [other, theirs] : times_) {
                if (other == name || other.rfind(base + "/", 0) != 0 || other.find("/quorcore") != std::string::npos) continue;
                if (other.size() < rest.size() || other.compare(other.size() - rest.size(), rest.size(), rest) != 0) continue;
                std::printf("%-44s %11.1f ns %11.1f ns %-12s %8.2f\n", (base + rest).c_str(), ours, theirs,
                            other.substr(base.size() + 1, other.size() - base.size() - 1 - rest.size()).c_str(), theirs / ours);
            }
        }
    }

private:
    std::map<std::string, double> times_;
};

// Pins the calling thread to one processor; normal priority.
inline void pinToCpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

inline int runWithRatios(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
