// The console report, keeping each benchmark's median (or its one run when
// it is not repeated) in milliseconds for the ratios a benchmark prints at
// the end.
#pragma once
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tabrix::bench {

class TimesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            if (median || single) ms[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> ms;
};

}  // namespace tabrix::bench
