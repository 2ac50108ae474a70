// CRC-32 throughput of each path of crc32_update, in bytes per second.
//
//   crc32/table/BYTES   the tables alone, eight bytes a step
//   crc32/fold/BYTES    the fastest kernel of this processor (arj/crc32.h)
//                       with the tables for each block's last bytes
//
// BYTES is 2048 (a chunk of the stored copy), 26624 (one decoder window,
// one sink write) or 4 MiB (a whole image, fed as the extractor can:
// blocks of at most 65535 bytes).  The
// data is random, and the result is checked against the table path, so a
// kernel that goes wrong stops with an error rather than reporting a speed.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "arj/arjhdr.h"
#include "arj/crc32.h"
#include "arj/sink.h"
#include "bench/rounds.h"

namespace {

constexpr size_t WINDOW = 26624;
constexpr size_t IMAGE = size_t{4} << 20;
constexpr size_t MAX_BLOCK = 65535;  // the largest count crc32_update takes

std::vector<uint8_t> data;

uint32_t crc_of(size_t n) {
    crc = CRC_PRESET;
    for (size_t done = 0; done < n;) {
        size_t block = n - done < MAX_BLOCK ? n - done : MAX_BLOCK;
        crc32_update(data.data() + done, static_cast<uint16_t>(block));
        done += block;
    }
    return crc;
}

// Times path; the table path gives the CRC every run must match.
void bm_path(benchmark::State &state, int path) {
    size_t n = static_cast<size_t>(state.range(0));
    crcfold_select(CRCFOLD_TABLE);
    uint32_t want = crc_of(n);
    if (crcfold_select(path) != 0) {
        state.SkipWithError("path not on this processor");
        return;
    }
    for (auto _ : state) {
        uint32_t got = crc_of(n);
        benchmark::DoNotOptimize(got);
        if (got != want) {
            state.SkipWithError("wrong CRC");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void bm_table(benchmark::State &state) {
    bm_path(state, CRCFOLD_TABLE);
}

void bm_fold(benchmark::State &state) {
    int best = crcfold_best();
    if (best == CRCFOLD_TABLE) {
        state.SkipWithError("no kernel on this processor");
        return;
    }
    bm_path(state, best);
}

}  // namespace

BENCHMARK(bm_table)->Name("crc32/table")->Arg(ARJ_COPY_CHUNK)->Arg(WINDOW)->Arg(IMAGE);
BENCHMARK(bm_fold)->Name("crc32/fold")->Arg(ARJ_COPY_CHUNK)->Arg(WINDOW)->Arg(IMAGE);

int main(int argc, char **argv) {
    if (bench_init(&argc, argv) != 0) return 2;
    if (!arj_alloc_arrays()) return 1;
    arj_make_crctable();
    std::mt19937 gen(1);
    data.resize(IMAGE);
    for (auto &v : data) v = static_cast<uint8_t>(gen() & 0xFFu);
    int status = bench_run();
    arj_free_arrays();
    return status;
}
