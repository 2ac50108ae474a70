// mksamples: writes the bundled sample pictures into a directory.
//
//   mksamples DIR
//
// plain16.d8  type 16, 320x200, 256 colours: ramps, a disc and bars.
// sunset.d8   type 32, 320x200: banded sky and sea in ramps of similar
//             colours, so the decoder's dither softens the band edges; a
//             sun and hills give two-colour edges, stars and a boat raw
//             blocks.
// tiles.d8    type 32, 302x96 (rows padded in a BMP): patterned tiles of
//             two colours and bands of noise long enough to need a second
//             raw run (151 blocks per band, a run holds 128).
// odd.d8      type 32, 101x75, 16 colours (palette_bits 4): odd width, a
//             height that leaves a short last band.
// *.arj       D8 samples as the only member of an ARJ archive, one per
//             packing method: stored.arj (plain16, method 0), method1.arj
//             (sunset), method2.arj (tiles), method3.arj (odd), method4.arj
//             (sunset).
//
// Pictures are drawn top row first and stored bottom row first, the order
// in which the converter writes the rows of a BMP file.  Exit status 0, 2
// on a usage error, 1 when a file cannot be written or packed.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/arjwrite.h"
#include "tools/d8enc.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// A deterministic pseudo-random sequence (32-bit LCG), so the samples come
// out the same on every run.
struct lcg {
    uint32_t state = 12345u;
};

uint32_t lcg_next(lcg &r) {
    r.state = r.state * 1664525u + 1013904223u;
    return r.state >> 8;
}

d8enc_picture blank(uint16_t w, uint16_t h) {
    d8enc_picture p;
    p.width = w;
    p.height = h;
    p.pixels.assign(static_cast<size_t>(w) * h, 0);
    return p;
}

// Sets the pixel at column x of row y counted from the top of the picture.
void plot(d8enc_picture &p, int x, int y, unsigned colour) {
    if (x < 0 || y < 0 || x >= p.width || y >= p.height) return;
    const size_t row = static_cast<size_t>(p.height - 1 - y);
    p.pixels[row * p.width + static_cast<size_t>(x)] = static_cast<uint8_t>(colour & 0xFFu);
}

unsigned get(const d8enc_picture &p, int x, int y) {
    const size_t row = static_cast<size_t>(p.height - 1 - y);
    return p.pixels[row * p.width + static_cast<size_t>(x)];
}

int inside_disc(int x, int y, int cx, int cy, int r) {
    const int dx = x - cx;
    const int dy = y - cy;
    return dx * dx + dy * dy <= r * r;
}

// 16 ramps of 16 shades each: colour = 16 * ramp + shade.
d8enc_picture make_plain16(void) {
    d8enc_picture p = blank(320, 200);
    p.palette = d8enc_palette_gradient(16, 16);
    for (int y = 0; y < 200; y++) {
        for (int x = 0; x < 320; x++) {
            unsigned ramp = static_cast<unsigned>(x / 20);
            unsigned shade = static_cast<unsigned>((y * 16) / 200);
            if (inside_disc(x, y, 160, 100, 60)) {
                ramp = 2;
                shade = 15u - static_cast<unsigned>(((x - 100) * 16) / 121);
            }
            if (y >= 170 && y < 185 && (x / 40) % 2 == 0) {
                ramp = 9;
                shade = static_cast<unsigned>((x % 40) * 16 / 40);
            }
            plot(p, x, y, ramp * 16 + (shade & 15u));
        }
    }
    return p;
}

// Palette of the sunset: entries below 128 for the areas, above for detail.
constexpr unsigned SKY = 0;      // 30 shades, top (violet) to horizon (orange)
constexpr unsigned SKY_N = 30;
constexpr unsigned SEA = 32;     // 20 shades, horizon to foreground
constexpr unsigned SEA_N = 20;
constexpr unsigned SUN = 64;     // 8 shades, rim to centre
constexpr unsigned SUN_N = 8;
constexpr unsigned GLITTER = 80; // 12 shades of the sun's path on the water
constexpr unsigned GLITTER_N = 12;
constexpr unsigned HILL = 96;    // 2 dark greens
constexpr unsigned STAR = 200;   // white, only in raw blocks
constexpr unsigned BOAT = 201;   // 4 detail colours, only in raw blocks

d8enc_picture make_sunset(void) {
    constexpr int W = 320;
    constexpr int H = 200;
    constexpr int HORIZON = 120;
    d8enc_picture p = blank(W, H);
    p.palette.assign(D8ENC_PALETTE_MAX, 0);
    d8enc_palette_ramp(p.palette, SKY, SKY_N / 2, {40, 20, 90}, {200, 70, 120});
    d8enc_palette_ramp(p.palette, SKY + SKY_N / 2, SKY_N / 2, {210, 80, 110}, {255, 170, 60});
    d8enc_palette_ramp(p.palette, SEA, SEA_N, {120, 70, 90}, {10, 30, 80});
    d8enc_palette_ramp(p.palette, SUN, SUN_N, {255, 190, 60}, {255, 250, 200});
    d8enc_palette_ramp(p.palette, GLITTER, GLITTER_N, {150, 90, 80}, {255, 200, 110});
    d8enc_palette_ramp(p.palette, HILL, 2, {20, 40, 30}, {30, 60, 35});
    d8enc_palette_ramp(p.palette, STAR, 1, {255, 255, 255}, {255, 255, 255});
    d8enc_palette_ramp(p.palette, BOAT, 4, {60, 30, 20}, {230, 220, 200});

    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            unsigned c;
            if (y < HORIZON) {
                c = SKY + static_cast<unsigned>(y / 4) % SKY_N;  // one shade per band
            } else {
                const int depth = y - HORIZON;
                c = SEA + static_cast<unsigned>(depth / 4) % SEA_N;
                // The sun's path: shades step every 8 columns from the middle.
                const int off = x > 200 ? x - 200 : 200 - x;
                const int half = 8 + depth / 2;
                if (off < half) {
                    const int s = (half - off) * static_cast<int>(GLITTER_N) / (half + 1);
                    c = GLITTER + static_cast<unsigned>(((s / 2) * 2 + (depth / 8) % 2) % static_cast<int>(GLITTER_N));
                }
            }
            plot(p, x, y, c);
        }
    }
    // The sun, half set: shades by distance from its centre.
    for (int y = HORIZON - 40; y < HORIZON; y++) {
        for (int x = 160; x < 240; x++) {
            const int dx = x - 200;
            const int dy = y - HORIZON;
            const int d2 = dx * dx + dy * dy;
            if (d2 <= 38 * 38) plot(p, x, y, SUN + SUN_N - 1 - static_cast<unsigned>(d2 * static_cast<int>(SUN_N) / (38 * 38 + 1)));
        }
    }
    // Hills on the left, over sky and sea.
    for (int x = 0; x < 150; x++) {
        const int top = HORIZON - 30 + (x * x) / 800 + (x % 37 < 18 ? x % 37 : 37 - x % 37) / 3;
        for (int y = top; y < HORIZON + 6 - x / 30; y++) plot(p, x, y, HILL + (y > HORIZON ? 1u : 0u));
    }
    // Stars high in the sky.
    lcg r;
    for (int i = 0; i < 40; i++) {
        const int x = static_cast<int>(lcg_next(r) % W);
        const int y = static_cast<int>(lcg_next(r) % 40);
        if (get(p, x, y) < HILL) plot(p, x, y, STAR);
    }
    // A small boat: hull, mast and sail in detail colours.
    for (int y = 150; y < 156; y++) {
        for (int x = 250 + (y - 150); x < 290 - (y - 150); x++) plot(p, x, y, BOAT + (x % 3 == 0 ? 1u : 0u));
    }
    for (int y = 126; y < 150; y++) {
        plot(p, 269, y, BOAT);
        for (int x = 270; x < 270 + (y - 124) / 2 + 4; x++) plot(p, x, y, BOAT + 2 + static_cast<unsigned>((x + y) % 2));
    }
    return p;
}

// Tiles of 16x16 pixels in ramps 0..7 (two colours each, many patterns),
// with bands of noise in entries 128 and above.
d8enc_picture make_tiles(void) {
    constexpr int W = 302;
    constexpr int H = 96;
    d8enc_picture p = blank(W, H);
    p.palette = d8enc_palette_gradient(16, 16);
    lcg r;
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            const int tx = x / 16;
            const int ty = y / 16;
            const unsigned ramp = static_cast<unsigned>((tx + 3 * ty) % 8);
            unsigned c;
            switch ((tx + ty) % 4) {
            case 0: c = ((x + y) / 3) % 2 ? 14u : 3u; break;     // diagonal stripes
            case 1: c = (x % 2) ^ ((y / 2) % 2) ? 12u : 5u; break;  // checks
            case 2: c = (x % 16 < y % 16) ? 10u : 1u; break;     // triangles
            default: c = static_cast<unsigned>((x + y) % 16);   // a slanted ramp: raw blocks
            }
            plot(p, x, y, ramp * 16 + c);
        }
    }
    // Two bands of noise across the whole width, one of them band-aligned.
    for (int y = 32; y < 40; y++) {
        for (int x = 0; x < W; x++) plot(p, x, y, 128 + lcg_next(r) % 128);
    }
    for (int y = 70; y < 77; y++) {
        for (int x = 20; x < W - 20; x++) plot(p, x, y, 128 + lcg_next(r) % 128);
    }
    return p;
}

// Rings in 16 colours.
d8enc_picture make_odd(void) {
    constexpr int W = 101;
    constexpr int H = 75;
    d8enc_picture p = blank(W, H);
    p.palette_bits = 4;
    p.palette.clear();
    d8enc_palette_ramp(p.palette, 0, 8, {10, 40, 20}, {120, 230, 140});
    d8enc_palette_ramp(p.palette, 8, 8, {60, 20, 10}, {250, 160, 90});
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            const int dx = x - 50;
            const int dy = y - 37;
            const int ring = (dx * dx + dy * dy) / 60;
            plot(p, x, y, static_cast<unsigned>(ring % 16));
        }
    }
    return p;
}

int write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    if (bytes.empty()) {
        std::fprintf(stderr, "mksamples: %s: nothing to write\n", path.c_str());
        return 1;  // the encoder refused the picture
    }
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "mksamples: %s: cannot create\n", path.c_str());
        return 1;  // cannot create
    }
    const size_t put = std::fwrite(bytes.data(), 1, bytes.size(), f);
    const int closed = std::fclose(f);
    f = nullptr;
    if (put != bytes.size() || closed != 0) {
        std::fprintf(stderr, "mksamples: %s: cannot write\n", path.c_str());
        return 1;  // short write
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mksamples DIR\n");
        return EXIT_USAGE;
    }
    const std::string dir = std::string(argv[1]) + "/";
    const std::vector<uint8_t> plain16 = d8enc_type16(make_plain16());
    const std::vector<uint8_t> sunset = d8enc_type32(make_sunset());
    const std::vector<uint8_t> tiles = d8enc_type32(make_tiles());
    const std::vector<uint8_t> odd = d8enc_type32(make_odd());

    int failed = 0;
    failed |= write_file(dir + "plain16.d8", plain16);
    failed |= write_file(dir + "sunset.d8", sunset);
    failed |= write_file(dir + "tiles.d8", tiles);
    failed |= write_file(dir + "odd.d8", odd);
    failed |= write_file(dir + "stored.arj", arjw_archive(plain16, 0));
    failed |= write_file(dir + "method1.arj", arjw_archive(sunset, 1));
    failed |= write_file(dir + "method2.arj", arjw_archive(tiles, 2));
    failed |= write_file(dir + "method3.arj", arjw_archive(odd, 3));
    failed |= write_file(dir + "method4.arj", arjw_archive(sunset, 4));
    return failed ? EXIT_FAILED : EXIT_OK;
}
