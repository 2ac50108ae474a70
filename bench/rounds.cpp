// Interleaved rounds of Google Benchmark runs: see rounds.h.
#include "bench/rounds.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char ROUNDS_FLAG[] = "--rounds=";
constexpr char OUT_FLAG[] = "--rounds_out=";
constexpr char INTERLEAVE_FLAG[] = "--benchmark_enable_random_interleaving=true";

// One line of the output file. Results stay in memory until the last round has run, and only then
// does bench_run write them out.
struct result {
    int round;
    std::string name;
    double bytes_per_second;
    double items_per_second;
};

int rounds = 0;             // 0: a plain Google Benchmark run
std::string out_path;
std::vector<result> results;
// Shared state: the loop in bench_run advances it, and the collector reads it to tag each result
// with its round.
int current_round = 0;
int errors = 0;

// A counter the benchmark never set is missing from the map and reads as 0.0, so a line of the
// output keeps its four fields.
double counter(const benchmark::BenchmarkReporter::Run &run, const char *name) {
    auto it = run.counters.find(name);
    return it == run.counters.end() ? 0.0 : it->second.value;
}

// Collects the runs of one round; prints only errors.
class collector : public benchmark::BenchmarkReporter {
public:
    // Google Benchmark runs nothing when this returns false.
    bool ReportContext(const Context &context) override {
        (void)context;
        return true;
    }

    void ReportRuns(const std::vector<Run> &report) override {
        for (const Run &run : report) {
            // With repetitions the report also carries aggregate rows such as mean and median;
            // keeping them would mix summaries with measurements.
            if (run.run_type != Run::RT_Iteration) continue;
            if (run.error_occurred) {
                std::fprintf(stderr, "%s: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
                // A failed run leaves no result line, but makes bench_run return 1 after the file
                // is written.
                errors++;
                continue;
            }
            results.push_back({current_round, run.benchmark_name(), counter(run, "bytes_per_second"),
                               counter(run, "items_per_second")});
        }
    }
};

// Takes the flag with the given prefix out of argv; returns its value or
// null.
const char *take_flag(int *argc, char **argv, const char *prefix) {
    const size_t len = std::strlen(prefix);
    for (int i = 1; i < *argc; i++) {
        if (std::strncmp(argv[i], prefix, len) != 0) continue;
        const char *value = argv[i] + len;
        // Closes the gap by moving pointers only, so value still points at intact text. With *argc
        // 4 and a match at 1, entries 2 and 3 move to 1 and 2, and *argc becomes 3.
        for (int k = i; k + 1 < *argc; k++) argv[k] = argv[k + 1];
        (*argc)--;
        return value;
    }
    return nullptr;
}

}  // namespace

int bench_init(int *argc, char **argv) {
    // Both flags must go before benchmark::Initialize, which does not know them: left in, they
    // would be reported as unrecognized.
    const char *n = take_flag(argc, argv, ROUNDS_FLAG);
    const char *out = take_flag(argc, argv, OUT_FLAG);
    if (n != nullptr) {
        // atoi gives 0 for text that is no number, so "--rounds=abc" ends in the usage error too.
        rounds = std::atoi(n);
        if (rounds <= 0 || out == nullptr) {
            std::fprintf(stderr, "usage: %s --rounds=N --rounds_out=FILE [benchmark flags]\n", argv[0]);
            return 2;
        }
        out_path = out;
    }
    // The shuffle within each round; the caller's flags come after and win.
    std::vector<char *> args(argv, argv + *argc);
    // The argument list holds char *, so the constant needs a writable copy; static keeps it alive
    // after the return.
    static char interleave[sizeof INTERLEAVE_FLAG];
    std::memcpy(interleave, INTERLEAVE_FLAG, sizeof INTERLEAVE_FLAG);
    if (rounds > 0) args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    // The terminating null comes after count is taken, so it is not counted as an argument.
    args.push_back(nullptr);
    // Initialize strips the flags it knows from args and lowers count; whatever remains is
    // unrecognized. The caller's argv keeps those flags.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
    return 0;
}

int bench_run(void) {
    if (rounds == 0) {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
    collector c;
    for (current_round = 0; current_round < rounds; current_round++) {
        std::fprintf(stderr, "  round %d of %d\n", current_round + 1, rounds);
        // Passing the collector replaces the usual console report.
        benchmark::RunSpecifiedBenchmarks(&c);
    }
    benchmark::Shutdown();
    FILE *f = std::fopen(out_path.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", out_path.c_str());
        return 1;
    }
    for (const result &r : results) {
        std::fprintf(f, "%d %s %.6g %.6g\n", r.round, r.name.c_str(), r.bytes_per_second, r.items_per_second);
    }
    // Buffered output may reach the disk only here, so a write error can first show in fclose.
    if (std::fclose(f) != 0) return 1;
    return errors == 0 ? 0 : 1;
}

std::vector<std::string> bench_take_words(int *argc, char **argv, const char *flag, const char *env) {
    const size_t flag_len = std::strlen(flag);
    std::vector<std::string> words;
    int kept = 1;
    for (int i = 1; i < *argc; i++) {
        if (std::strncmp(argv[i], flag, flag_len) == 0) {
            words.emplace_back(argv[i] + flag_len);
        } else {
            // kept never exceeds i, so compacting in place overwrites no argument still to be
            // read.
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    argv[kept] = nullptr;
    if (const char *value = std::getenv(env)) {
        std::string all(value);
        size_t pos = 0;
        while (pos < all.size()) {
            size_t end = all.find(' ', pos);
            if (end == std::string::npos) end = all.size();
            // Skips the empty words that repeated spaces make: "a=1  b=2" gives "a=1", nothing at
            // position 4, then "b=2".
            if (end > pos) words.push_back(all.substr(pos, end - pos));
            pos = end + 1;
        }
    }
    return words;
}

bool bench_read_word(const char *program, const std::string &word, std::string *name, std::vector<uint8_t> *bytes) {
    // Splits at the first '=', so a path may contain more of them: "x=a=b" is name "x" and path
    // "a=b".
    size_t eq = word.find('=');
    if (eq == 0 || eq == std::string::npos || eq + 1 == word.size()) {
        std::fprintf(stderr, "%s: '%s' is not NAME=FILE\n", program, word.c_str());
        return false;
    }
    const std::string path = word.substr(eq + 1);
    FILE *f = std::fopen(path.c_str(), "rb");
    bool ok = f != nullptr;
    if (ok) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes->insert(bytes->end(), buf, buf + n);
        // The bytes are appended and the whole vector is tested, so *bytes must come in empty for
        // an empty file to be noticed.
        ok = std::ferror(f) == 0 && !bytes->empty();
        std::fclose(f);
    }
    if (!ok) {
        std::fprintf(stderr, "%s: cannot read %s\n", program, path.c_str());
        return false;
    }
    *name = word.substr(0, eq);
    return true;
}
