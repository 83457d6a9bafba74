#pragma once

// Google Benchmark programs print the row format of bench/README.md beside their console output: one row per
// benchmark run and one per user counter, the contender and the point taken from the program's own table.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../peers/peer_common.h"

namespace bench {

struct Contender {
    const char* function;   // the benchmark function, as registered
    const char* point;      // what the row measures, shared by the contenders of one comparison
    const char* contender;  // "tavrin" for the framework's side
    const char* engine;     // "-" when there is none
};

class RowReporter : public benchmark::ConsoleReporter {
public:
    // `reference` names the contender the framework's rows are compared with.
    RowReporter(const char* scenario, std::vector<Contender> table, const char* reference)
        : m_scenario(scenario), m_table(std::move(table)), m_reference(reference) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            const Contender c = Find(r.run_name.function_name);
            std::string point = c.point;
            if (!r.run_name.args.empty()) point += "/" + r.run_name.args;
            if (!r.run_name.threads.empty()) point += "/" + r.run_name.threads;
            Emit(point, c, r);
        }
    }

private:
    Contender Find(const std::string& function) const {
        for (const Contender& c : m_table)
            if (function == c.function) return c;
        return {"", function.c_str(), "tavrin", "-"};
    }

    void Emit(const std::string& point, const Contender& c, const Run& r) const {
        const char* target = "reported";
        // A rate when the program counts items or bytes, else the time of one iteration.
        const auto items = r.counters.find("items_per_second");
        const auto bytes = r.counters.find("bytes_per_second");
        if (items != r.counters.end()) {
            peer::EmitRow(m_scenario, point, c.contender, c.engine, "items/s", "higher", items->second.value,
                          "-", m_reference, target);
        } else if (bytes != r.counters.end()) {
            peer::EmitRow(m_scenario, point, c.contender, c.engine, "B/s", "higher", bytes->second.value, "-",
                          m_reference, target);
        } else {
            const double ns = r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
            peer::EmitRow(m_scenario, point, c.contender, c.engine, "ns", "lower", ns, "-", m_reference,
                          target);
        }
        for (const auto& [name, counter] : r.counters) {
            if (name == "items_per_second" || name == "bytes_per_second") continue;
            peer::EmitRow(m_scenario, point + " " + name, c.contender, c.engine, name.c_str(), "lower",
                          counter.value, "-", m_reference, target);
        }
    }

    const char* m_scenario;
    std::vector<Contender> m_table;
    const char* m_reference;
};

// BENCHMARK_MAIN with the row reporter.
inline int RunWithRows(int argc, char** argv, RowReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
