// Decoder throughput against its peers, on the same content in one run.
//
//   decode/KIND       methods 1-3 decoder on the method-1 stream
//   lhasa_lh7/KIND    liblhasa on the identical stream, wrapped as -lh7-
//                     (where the build found liblhasa)
//   zlib_inflate/KIND zlib's inflate on the content packed at level 6
//   libdeflate/KIND   libdeflate on the same zlib stream
//   decode_fast/KIND  method 4 decoder on the method-4 stream
//
// KIND is image (a type-16 D8 file), text or noise (benchdata.h), and one
// more KIND for every --photo=KIND=FILE on the command line (or every
// KIND=FILE word of the environment variable D8_BENCH_PHOTOS): the bytes of
// that file, a type-16 D8 file made from photographs by bench/photos.sh,
// packed here by the encoders that arjpack uses, so that the method-1 and
// method-4 streams are those of the archives photos.sh writes.  Every figure is bytes of output per
// second.  The decoders run as the
// extractor runs them: compressed bytes from a stdio stream (here one over
// memory), output through the sink, which keeps the CRC-32; the hooks
// below only count what arrives.  Each iteration checks length and CRC, so
// a decoder that goes wrong stops its benchmark with an error rather than
// reporting a speed.  The peers decode from memory: inflate in one call
// into a buffer of the whole size, libdeflate likewise (both check the
// stream's Adler-32, as ours keeps the CRC-32), liblhasa through its
// archive reader, which also checks the member's CRC-16.  Run with
// --rounds (bench/rounds.h) for interleaved rounds.
#include <benchmark/benchmark.h>
#if D8_BENCH_LHASA
#include <lhasa.h>
#endif
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arj/arjhdr.h"
#include "arj/arjhook.h"
#include "arj/crc32.h"
#include "arj/decode.h"
#include "arj/decodefast.h"
#include "bench/benchdata.h"
#include "bench/lzhwrap.h"
#include "bench/rounds.h"
#include "tools/arjwrite.h"
#include "tools/d8enc.h"
#include "tools/m1enc.h"
#include "tools/m4enc.h"

namespace {

constexpr uint16_t IMAGE_SIDE = 2048;     // 4 MiB of pixels
constexpr size_t STREAM_SIZE = 4u << 20;  // text and noise
constexpr int ZLIB_LEVEL = 6;
#if D8_BENCH_LHASA
constexpr size_t LHASA_CHUNK = 65536;     // output buffer of the liblhasa check
#endif

struct dataset {
    std::string kind;
    std::vector<uint8_t> original;
    uint32_t crc;                  // CRC-32 of original
    std::vector<uint8_t> m1;       // method 1-3 stream
    std::vector<uint8_t> m4;       // method 4 stream
    std::vector<uint8_t> zlib6;    // zlib stream, level 6
    std::vector<uint8_t> lzh;      // m1 wrapped as an -lh7- archive
};

std::vector<dataset> sets;
uint64_t sink_bytes = 0;

#if D8_BENCH_LHASA
// Reads an in-memory archive for liblhasa.
struct memory_source {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

int source_read(void *handle, void *buf, size_t len) {
    memory_source *s = static_cast<memory_source *>(handle);
    size_t n = s->size - s->pos < len ? s->size - s->pos : len;
    std::memcpy(buf, s->data + s->pos, n);
    s->pos += n;
    return static_cast<int>(n);
}

void source_close(void *handle) { (void)handle; }

const LHAInputStreamType SOURCE_TYPE = {source_read, nullptr, source_close};
#endif

dataset make_set(const std::string &kind, std::vector<uint8_t> original) {
    dataset d;
    d.kind = kind;
    d.original = std::move(original);
    d.crc = arjw_crc32(d.original.data(), d.original.size());
    d.m1 = arjw_pack(d.original, 1);
    d.m4 = arjw_pack(d.original, 4);
    uLongf bound = compressBound(static_cast<uLong>(d.original.size()));
    d.zlib6.resize(bound);
    if (compress2(d.zlib6.data(), &bound, d.original.data(), static_cast<uLong>(d.original.size()), ZLIB_LEVEL) == Z_OK) {
        d.zlib6.resize(bound);
    } else {
        d.zlib6.clear();
    }
#if D8_BENCH_LHASA
    d.lzh = lzh_lh7_archive(d.m1, d.original, "PICTURE.D8");
#endif
    return d;
}

void set_counters(benchmark::State &state, const dataset &d, size_t packed) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.original.size()));
    state.counters["original"] = static_cast<double>(d.original.size());
    state.counters["packed"] = static_cast<double>(packed);
}

// The extractor's view of one member: arcfile on the stream, sizes and
// CRC register as arj_extract leaves them before it calls a decoder.
void run_ours(benchmark::State &state, const dataset &d, const std::vector<uint8_t> &packed, int16_t (*decoder)(void)) {
    std::vector<uint8_t> copy(packed);
    FILE *f = fmemopen(copy.data(), copy.size(), "rb");
    if (f == nullptr) {
        state.SkipWithError("fmemopen failed");
        return;
    }
    arcfile = f;
    for (auto _ : state) {
        std::fseek(f, 0, SEEK_SET);
        compsize = static_cast<int32_t>(packed.size());
        origsize = static_cast<int32_t>(d.original.size());
        crc = CRC_PRESET;
        sink_bytes = 0;
        int16_t status = decoder();
        if (status != ARJ_OK || sink_bytes != d.original.size() || (crc ^ CRC_PRESET) != d.crc) {
            state.SkipWithError("decoded bytes differ from the original");
            break;
        }
    }
    arcfile = nullptr;
    std::fclose(f);
    set_counters(state, d, packed.size());
}

void bm_decode(benchmark::State &state, const dataset *d) { run_ours(state, *d, d->m1, decode); }
void bm_decode_fast(benchmark::State &state, const dataset *d) { run_ours(state, *d, d->m4, decode_fast); }

void bm_zlib(benchmark::State &state, const dataset *d) {
    std::vector<uint8_t> out(d->original.size());
    std::memset(out.data(), 0, out.size());  // fault the pages in before timing
    for (auto _ : state) {
        z_stream zs;
        std::memset(&zs, 0, sizeof zs);
        inflateInit(&zs);
        zs.next_in = const_cast<Bytef *>(d->zlib6.data());
        zs.avail_in = static_cast<uInt>(d->zlib6.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        int rc = inflate(&zs, Z_FINISH);
        uLong total = zs.total_out;
        inflateEnd(&zs);
        if (rc != Z_STREAM_END || total != d->original.size()) {
            state.SkipWithError("inflate failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state, *d, d->zlib6.size());
}

void bm_libdeflate(benchmark::State &state, const dataset *d) {
    std::vector<uint8_t> out(d->original.size());
    std::memset(out.data(), 0, out.size());  // fault the pages in before timing
    for (auto _ : state) {
        libdeflate_decompressor *dec = libdeflate_alloc_decompressor();
        size_t total = 0;
        libdeflate_result rc = dec == nullptr ? LIBDEFLATE_BAD_DATA
                                              : libdeflate_zlib_decompress(dec, d->zlib6.data(), d->zlib6.size(),
                                                                           out.data(), out.size(), &total);
        if (dec != nullptr) libdeflate_free_decompressor(dec);
        if (rc != LIBDEFLATE_SUCCESS || total != d->original.size()) {
            state.SkipWithError("libdeflate failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state, *d, d->zlib6.size());
}

#if D8_BENCH_LHASA
// Decodes the archive's member with liblhasa; with out, collects the bytes,
// else lets the reader check the CRC-16.  Returns 1 on success.
int lhasa_decode(const dataset &d, std::vector<uint8_t> *out) {
    memory_source src{d.lzh.data(), d.lzh.size(), 0};
    LHAInputStream *in = lha_input_stream_new(&SOURCE_TYPE, &src);
    if (in == nullptr) return 0;
    LHAReader *reader = lha_reader_new(in);
    int ok = 0;
    if (reader != nullptr && lha_reader_next_file(reader) != nullptr) {
        if (out == nullptr) {
            ok = lha_reader_check(reader, nullptr, nullptr) != 0;
        } else {
            std::vector<uint8_t> chunk(LHASA_CHUNK);
            size_t n;
            while ((n = lha_reader_read(reader, chunk.data(), chunk.size())) > 0) {
                out->insert(out->end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            }
            ok = 1;
        }
    }
    if (reader != nullptr) lha_reader_free(reader);
    lha_input_stream_free(in);
    return ok;
}

void bm_lhasa(benchmark::State &state, const dataset *d) {
    std::vector<uint8_t> got;
    if (!lhasa_decode(*d, &got) || got != d->original) {
        state.SkipWithError("liblhasa does not give the original bytes for the -lh7- member");
        return;
    }
    for (auto _ : state) {
        if (!lhasa_decode(*d, nullptr)) {
            state.SkipWithError("liblhasa reports a CRC mismatch");
            break;
        }
    }
    set_counters(state, *d, d->m1.size());
}
#endif

// Adds the data set of one KIND=FILE word; false on a bad word or file.
bool add_photo(const std::string &word) {
    std::string kind;
    std::vector<uint8_t> bytes;
    if (!bench_read_word("decode_bench", word, &kind, &bytes)) return false;
    sets.push_back(make_set(kind, std::move(bytes)));
    return true;
}


// The extractor's output hooks: the bytes are counted (into the counter
// the user pointer names) and dropped.
int count_open(void *user, const char *name, const char *mode) {
    (void)user;
    (void)name;
    (void)mode;
    return 1;
}

uint16_t count_write(void *user, const void *data, uint16_t size, uint16_t count, int handle) {
    (void)data;
    (void)handle;
    *static_cast<uint64_t *>(user) += static_cast<uint64_t>(size) * count;
    return count;
}

int count_close(void *user, int handle) {
    (void)user;
    (void)handle;
    return 0;
}

const arj_hooks COUNTING_HOOKS = {count_open, count_write, count_close, nullptr};

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> photos = bench_take_words(&argc, argv, "--photo=", "D8_BENCH_PHOTOS");
    if (bench_init(&argc, argv) != 0) return 2;
    if (!arj_alloc_arrays()) return 1;
    arj_use_hooks(&COUNTING_HOOKS, &sink_bytes);  // the decoders run without arj_unpack_first
    arj_make_crctable();

    sets.reserve(3 + photos.size());  // the benchmarks keep pointers into it
    sets.push_back(make_set("image", d8enc_type16(bd_image_picture(IMAGE_SIDE, IMAGE_SIDE, 1))));
    sets.push_back(make_set("text", bd_text(STREAM_SIZE, 2)));
    sets.push_back(make_set("noise", bd_noise(STREAM_SIZE, 3)));
    for (const std::string &w : photos) {
        if (!add_photo(w)) {
            arj_free_arrays();
            return 2;
        }
    }

    for (const dataset &d : sets) {
        benchmark::RegisterBenchmark(("decode/" + d.kind).c_str(), bm_decode, &d)->UseRealTime();
#if D8_BENCH_LHASA
        benchmark::RegisterBenchmark(("lhasa_lh7/" + d.kind).c_str(), bm_lhasa, &d)->UseRealTime();
#endif
        benchmark::RegisterBenchmark(("zlib_inflate/" + d.kind).c_str(), bm_zlib, &d)->UseRealTime();
        benchmark::RegisterBenchmark(("libdeflate/" + d.kind).c_str(), bm_libdeflate, &d)->UseRealTime();
        benchmark::RegisterBenchmark(("decode_fast/" + d.kind).c_str(), bm_decode_fast, &d)->UseRealTime();
    }
    int status = bench_run();
    arj_free_arrays();
    return status;
}
