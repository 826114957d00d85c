#pragma once
// The real-audio benches measure every case on a private PulseAudio server and on a private PipeWire
// session (tests/support/PulseServer): the last benchmark argument "server" is 0 for PulseAudio and
// 1 for PipeWire, and KX_BENCH_SERVERS=pulseaudio or =pipewire keeps one of them. After the usual
// rows comes a table of each case's main figures with the PipeWire column beside the PulseAudio one.
// Header only, like the other bench helpers; the reporter runs on the benchmark's one thread.

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kxbench {

// What KX_TEST_AUDIO_SERVER is set to for a case with this "server" argument.
inline const char* audioServerOf(int64_t serverArg) {
    return serverArg == 1 ? "pipewire" : "pulseaudio";
}

// The values of the "server" argument to run.
inline std::vector<int64_t> serverArgs() {
    const char* only = std::getenv("KX_BENCH_SERVERS");
    if (only && std::string(only) == "pulseaudio") {
        return {0};
    }
    if (only && std::string(only) == "pipewire") {
        return {1};
    }
    return {0, 1};
}

class ServerColumnsReporter : public benchmark::ConsoleReporter {
public:
    ServerColumnsReporter(OutputOptions options, std::vector<std::string> figures)
        : ConsoleReporter(options), figures_(std::move(figures)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            std::string name = run.benchmark_name();
            const auto at = name.find("/server:");
            if (at == std::string::npos || at + 9 > name.size()) {
                continue;
            }
            const int server = name[at + 8] == '1' ? 1 : 0;
            name.erase(at, 9);
            if (const auto extra = name.find("/iterations:"); extra != std::string::npos) {
                name.erase(extra); // the same for every case
            }
            Row& row = rowOf(name);
            if (run.error_occurred) {
                row.error[server] = run.error_message;
            }
            for (const auto& figure : figures_) {
                const auto it = run.counters.find(figure);
                if (it != run.counters.end()) {
                    row.values[figure][server] = it->second.value;
                }
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        if (rows_.empty()) {
            return;
        }
        std::FILE* out = stdout;
        std::fprintf(out, "\n%-56s %-24s %12s %12s\n", "case", "figure", "PulseAudio", "PipeWire");
        for (const auto& [name, row] : rows_) {
            for (int server = 0; server < 2; ++server) {
                if (!row.error[server].empty()) {
                    std::fprintf(out, "%-56s %s: %s\n", name.c_str(), server ? "PipeWire" : "PulseAudio",
                                 row.error[server].c_str());
                }
            }
            for (const auto& figure : figures_) {
                const auto it = row.values.find(figure);
                if (it == row.values.end()) {
                    continue;
                }
                std::fprintf(out, "%-56s %-24s %12s %12s\n", name.c_str(), figure.c_str(),
                             cell(it->second, 0).c_str(), cell(it->second, 1).c_str());
            }
        }
    }

private:
    struct Row {
        std::map<std::string, std::map<int, double>> values; // figure → server → value
        std::string error[2];
    };

    Row& rowOf(const std::string& name) {
        for (auto& [n, row] : rows_) {
            if (n == name) {
                return row;
            }
        }
        rows_.emplace_back(name, Row{});
        return rows_.back().second;
    }

    static std::string cell(const std::map<int, double>& values, int server) {
        const auto it = values.find(server);
        if (it == values.end()) {
            return "-";
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.3g", it->second);
        return text;
    }

    std::vector<std::string> figures_;
    std::vector<std::pair<std::string, Row>> rows_; // in the order the cases ran
};

// A bench's main: Google Benchmark's, with the server columns printed at the end.
inline int runWithServerColumns(int argc, char** argv, std::vector<std::string> figures) {
    bool tabular = false;
    for (int i = 1; i < argc; ++i) {
        tabular = tabular || std::strcmp(argv[i], "--benchmark_counters_tabular=true") == 0 ||
                  std::strcmp(argv[i], "--benchmark_counters_tabular") == 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    int options =
        ::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color : benchmark::ConsoleReporter::OO_None;
    if (tabular) {
        options |= benchmark::ConsoleReporter::OO_Tabular;
    }
    ServerColumnsReporter reporter(static_cast<benchmark::ConsoleReporter::OutputOptions>(options),
                                   std::move(figures));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace kxbench
