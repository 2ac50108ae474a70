// Interleaved rounds of the registered Google Benchmark benchmarks.
//
//   PROGRAM --rounds=N --rounds_out=FILE [Google Benchmark flags]
//
// One round runs every registered benchmark once, in an order shuffled
// afresh for each round (--benchmark_enable_random_interleaving), so our
// figure and its peers' alternate and share whatever else the machine does
// at the time: a ratio of two figures of the same round is far steadier
// than a ratio of two medians taken minutes apart.  FILE receives one line
// per benchmark and round:
//
//   ROUND NAME BYTES_PER_SECOND ITEMS_PER_SECOND
//
// with 0 for a rate the benchmark does not count.  bench/run_bench.py
// reads it and takes, for each ratio, the median and the spread of the
// per-round ratios.  Without --rounds the program runs as a plain Google
// Benchmark program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Initializes Google Benchmark from argc/argv (after taking the two flags
// above out of them).  Returns 0 when the caller may go on, 2 on a usage
// error.
int bench_init(int *argc, char **argv);

// Runs the rounds (or the plain Google Benchmark run) over every benchmark
// registered since bench_init.  Returns 0, or 1 when a benchmark reported an
// error or FILE cannot be written.
int bench_run(void);

// Takes every FLAGVALUE argument (flag such as "--photo=") out of argv,
// then the words of the environment variable env, separated by spaces:
// the values in their order.
std::vector<std::string> bench_take_words(int *argc, char **argv, const char *flag, const char *env);

// One NAME=FILE word of those: the name into *name and the file's bytes
// into *bytes.  false, said on standard error after program's name, when
// the word is no NAME=FILE or the file cannot be read or is empty.
bool bench_read_word(const char *program, const std::string &word, std::string *name, std::vector<uint8_t> *bytes);
