// The loader's roads and the block decoder against the memory operations
// that bound them, in one run.
//
//   load_plain/t16        d8_read + d8_decompress of a type-16 file (plain
//                         road: 8192-byte reads pushed into the loader)
//   load_stored/t16       the same file as the stored member of an archive
//                         (the ARJ road's chunked copy into the loader)
//   memcpy/t16            memcpy of the file's size
//   unblock/KIND          the block decoder over every band of a type-32
//                         image, its streams in memory (taken from the file
//                         as the loader finds them: the loader itself
//                         never holds the pixel stream)
//   memset/KIND, memcpy/KIND   the same image size
//   unblock/photo_NAME/BUILD   the block decoder's build BUILD (plain, avx2,
//                         avx512: each the processor can run) on a
//                         type-32 file of a photograph
//   memcpy/photo_NAME     memcpy of its image size
//
// Load figures are bytes of the file per second; block-decoder figures
// are output pixels per second (items).  The files live in memory files,
// so the loader's reads are real read calls on the page cache.  KIND is
// mixed (a small picture, about half its blocks two-colour) or raw (a
// large one, nearly all raw blocks, as the 16-bit code size forces); the
// unblock rows of these two run the build the product chooses.  Every
// --photo32=NAME=FILE on the command line (or NAME=FILE word of the
// environment variable D8_BENCH_PHOTOS32) adds a set photo_NAME: a type-32
// D8 file made from a photograph by bench/photos.sh, where two-colour
// stretches and raw runs of a few blocks each alternate.  Every build must
// give the product's own decode of it.  Run with --rounds
// (bench/rounds.h) for interleaved rounds.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/benchdata.h"
#include "bench/rounds.h"
#include "d8/d8band.h"
#include "d8/decomp8.h"
#include "platform/heap.h"
#include "tools/arjwrite.h"
#include "tools/d8enc.h"

namespace {

constexpr uint16_t LOAD_SIDE = 4096;  // 16 MiB type-16 file
constexpr int BAND_ROWS = 4;

// A file held in a memory file; each open gets its own stream.
struct memfile {
    int fd = -1;
    size_t size = 0;
};

memfile make_memfile(const std::vector<uint8_t> &bytes) {
    memfile m;
    m.fd = memfd_create("d8bench", 0);
    if (m.fd < 0) return m;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(m.fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            close(m.fd);
            m.fd = -1;
            return m;
        }
        done += static_cast<size_t>(n);
    }
    m.size = bytes.size();
    return m;
}

// A stream at the start of the file; d8_read closes it.
FILE *open_memfile(const memfile &m) {
    int fd = dup(m.fd);
    if (fd < 0) return nullptr;
    lseek(fd, 0, SEEK_SET);
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr) close(fd);
    return f;
}

memfile plain_file, stored_file;

void bm_load(benchmark::State &state, const memfile *m) {
    for (auto _ : state) {
        d8_image img;
        std::memset(&img, 0, sizeof img);
        FILE *f = open_memfile(*m);
        if (f == nullptr || d8_read(&img, f, nullptr) != D8_OK || d8_decompress(&img) != D8_OK) {
            state.SkipWithError("the file does not load");
            break;
        }
        benchmark::DoNotOptimize(img.image);
        d8_free(&img);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain_file.size));
}

void bm_memcpy_bytes(benchmark::State &state, size_t n) {
    std::vector<uint8_t> src(n, 1), dst(n, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// A type-32 image with its streams loaded, and the output the block
// decoder's bands are written to.
struct unblock_set {
    std::string kind;
    d8_image img;
    size_t pixels = 0;
};

std::vector<unblock_set *> unblock_sets;

// A heap copy of n bytes of the file from at, or null for none.
uint8_t *heap_copy(const std::vector<uint8_t> &file, size_t at, size_t n) {
    if (n == 0) return nullptr;
    uint8_t *p = static_cast<uint8_t *>(heap_alloc(n));
    if (p != nullptr) std::memcpy(p, file.data() + at, n);
    return p;
}

// The record of a complete plain file with its two streams in heap
// buffers, header and palette as the file has them: what the band loop
// reads.
int load_streams(const std::vector<uint8_t> &file, d8_image *img) {
    std::memset(img, 0, sizeof *img);
    if (file.size() < D8_HEADER_SIZE) return 0;
    std::memcpy(&img->hdr, file.data(), D8_HEADER_SIZE);
    size_t palette = img->hdr.palette_size;
    size_t codes = D8_HEADER_SIZE + palette;
    size_t pixels = codes + img->hdr.code_size;
    if (d8_check_header(img) != D8_OK || pixels + img->hdr.pixel_size != file.size()) return 0;
    std::memcpy(img->palette, file.data() + D8_HEADER_SIZE, palette);
    img->code_stream = heap_copy(file, codes, img->hdr.code_size);
    img->pixel_stream = heap_copy(file, pixels, img->hdr.pixel_size);
    if ((img->hdr.code_size != 0 && img->code_stream == nullptr) ||
        (img->hdr.pixel_size != 0 && img->pixel_stream == nullptr)) {
        d8_free(img);
        return 0;
    }
    return 1;
}

// The product's own decode of the file: d8_read and d8_decompress.
int decode_file(const std::vector<uint8_t> &file, d8_image *img) {
    memfile m = make_memfile(file);
    if (m.fd < 0) return 0;
    std::memset(img, 0, sizeof *img);
    FILE *f = open_memfile(m);
    int ok = f != nullptr && d8_read(img, f, nullptr) == D8_OK && d8_decompress(img) == D8_OK;
    close(m.fd);
    return ok;
}

// The band loop of the block decoder, as the streamed decode runs it, into a
// buffer of the image's size.
int unblock_all(const d8_image *img, std::vector<d8_column> &columns, uint8_t *out) {
    const int w = static_cast<int16_t>(img->hdr.width);
    const int h = static_cast<int16_t>(img->hdr.height);
    std::memset(columns.data(), 0, columns.size() * sizeof(d8_column));
    d8_similar_bits similar;
    d8_similar_table(img, &similar);
    d8_cursor cur;
    cur.codes = img->code_stream;
    cur.codes_end = img->code_stream + img->hdr.code_size;
    cur.pixels = img->pixel_stream;
    cur.pixels_end = img->pixel_stream + img->hdr.pixel_size;
    for (int row = 0; row < h; row += BAND_ROWS) {
        int rows = h - row < BAND_ROWS ? h - row : BAND_ROWS;
        if (d8_unblock_band(img, &similar, columns.data(), &cur, out + static_cast<ptrdiff_t>(row) * w, rows) != D8_OK) {
            return 0;
        }
    }
    return 1;
}

// The builds of the band loop, by the names of the photographs' rows.
struct band_build_name {
    int code;
    const char *name;
};
constexpr band_build_name BAND_BUILDS[] = {
    {D8_BAND_CODE_PLAIN, "plain"}, {D8_BAND_CODE_AVX2, "avx2"}, {D8_BAND_CODE_AVX512, "avx512"}};

// The set of a type-32 file; null when it does not load or when a build the
// processor runs decodes it otherwise than the product's own decode.
unblock_set *unblock_set_of(const std::string &kind, const std::vector<uint8_t> &file) {
    unblock_set *s = new unblock_set;
    s->kind = kind;
    if (file.empty() || !load_streams(file, &s->img)) {
        delete s;
        return nullptr;
    }
    const int w = static_cast<int16_t>(s->img.hdr.width);
    const int h = static_cast<int16_t>(s->img.hdr.height);
    s->pixels = static_cast<size_t>(w > 0 ? w : 0) * static_cast<size_t>(h > 0 ? h : 0);
    d8_image other;
    std::memset(&other, 0, sizeof other);
    d8_set_blend_positions(0, 0);
    int ok = decode_file(file, &other);
    std::vector<d8_column> columns(w / 2 > 0 ? w / 2 : 1);
    std::vector<uint8_t> mine(s->pixels, 0);
    for (const band_build_name &b : BAND_BUILDS) {
        if (!ok || !d8_band_code_available(b.code)) continue;
        d8_band_code = b.code;
        d8_set_blend_positions(0, 0);
        ok = unblock_all(&s->img, columns, mine.data()) && std::memcmp(other.image, mine.data(), s->pixels) == 0;
    }
    d8_band_code = D8_BAND_CODE_AUTO;
    d8_free(&other);
    if (!ok) {
        d8_free(&s->img);
        delete s;
        return nullptr;
    }
    return s;
}

unblock_set *make_unblock_set(const std::string &kind, uint16_t w, uint16_t h) {
    return unblock_set_of(kind, d8enc_type32(bd_block_picture(w, h, 4)));
}

// The set of one NAME=FILE word, photo_NAME; null (said) on a bad word or
// file.
unblock_set *photo_set(const std::string &word) {
    std::string name;
    std::vector<uint8_t> bytes;
    if (!bench_read_word("load_bench", word, &name, &bytes)) return nullptr;
    unblock_set *s = unblock_set_of("photo_" + name, bytes);
    if (s == nullptr) std::fprintf(stderr, "load_bench: %s does not decode alike in every build\n", word.c_str());
    return s;
}


// A set decoded by one build (a code of D8_BAND_CODE_*).
struct unblock_run {
    const unblock_set *set;
    int code;
};

void bm_unblock_build(benchmark::State &state, unblock_run run) {
    const unblock_set *s = run.set;
    std::vector<d8_column> columns(s->img.hdr.width / 2 > 0 ? s->img.hdr.width / 2 : 1);
    std::vector<uint8_t> out(s->pixels, 0);
    d8_band_code = run.code;
    for (auto _ : state) {
        if (!unblock_all(&s->img, columns, out.data())) {
            state.SkipWithError("a stream is too short");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s->pixels));
    state.counters["blocks"] = static_cast<double>(s->pixels / 8);
    state.counters["code_size"] = s->img.hdr.code_size;
    state.counters["pixel_size"] = s->img.hdr.pixel_size;
    d8_band_code = D8_BAND_CODE_AUTO;
}

void bm_unblock(benchmark::State &state, const unblock_set *s) { bm_unblock_build(state, {s, D8_BAND_CODE_AUTO}); }

void bm_memset_pixels(benchmark::State &state, size_t n) {
    std::vector<uint8_t> dst(n, 1);
    for (auto _ : state) {
        std::memset(dst.data(), 0, n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void bm_memcpy_pixels(benchmark::State &state, size_t n) {
    std::vector<uint8_t> src(n, 1), dst(n, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> photos = bench_take_words(&argc, argv, "--photo32=", "D8_BENCH_PHOTOS32");
    if (bench_init(&argc, argv) != 0) return 2;

    std::vector<uint8_t> t16 = d8enc_type16(bd_image_picture(LOAD_SIDE, LOAD_SIDE, 5));
    plain_file = make_memfile(t16);
    stored_file = make_memfile(arjw_archive(t16, 0));
    if (plain_file.fd < 0 || stored_file.fd < 0) {
        std::fprintf(stderr, "load_bench: cannot make the memory files\n");
        return 1;
    }
    benchmark::RegisterBenchmark("load_plain/t16", bm_load, &plain_file)->UseRealTime();
    benchmark::RegisterBenchmark("load_stored/t16", bm_load, &stored_file)->UseRealTime();
    benchmark::RegisterBenchmark("memcpy/t16", bm_memcpy_bytes, plain_file.size)->UseRealTime();

    unblock_set *mixed = make_unblock_set("mixed", 1024, 512);
    unblock_set *raw = make_unblock_set("raw", 4096, 2048);
    if (mixed == nullptr || raw == nullptr) {
        std::fprintf(stderr, "load_bench: a type-32 picture does not decode as the product decodes it\n");
        return 1;
    }
    for (unblock_set *s : {mixed, raw}) {
        benchmark::RegisterBenchmark(("unblock/" + s->kind).c_str(), bm_unblock, s)->UseRealTime();
        benchmark::RegisterBenchmark(("memset/" + s->kind).c_str(), bm_memset_pixels, s->pixels)->UseRealTime();
        benchmark::RegisterBenchmark(("memcpy/" + s->kind).c_str(), bm_memcpy_pixels, s->pixels)->UseRealTime();
    }
    std::vector<unblock_set *> photo_sets;
    for (const std::string &word : photos) {
        unblock_set *s = photo_set(word);
        if (s == nullptr) return 1;
        photo_sets.push_back(s);
        for (const band_build_name &b : BAND_BUILDS) {
            if (!d8_band_code_available(b.code)) continue;
            benchmark::RegisterBenchmark(("unblock/" + s->kind + "/" + b.name).c_str(), bm_unblock_build,
                                         unblock_run{s, b.code})
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark(("memcpy/" + s->kind).c_str(), bm_memcpy_pixels, s->pixels)->UseRealTime();
    }
    int status = bench_run();
    photo_sets.push_back(mixed);
    photo_sets.push_back(raw);
    for (unblock_set *s : photo_sets) {
        d8_free(&s->img);
        delete s;
    }
    close(plain_file.fd);
    close(stored_file.fd);
    return status;
}
