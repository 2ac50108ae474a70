// Benchmark data sets: see benchdata.h.
//
// Pictures are painted in integer arithmetic only (a shade is 0-15 inside
// a ramp of 16 entries), so a 64 MiB picture takes well under a second and
// the same seed gives the same bytes everywhere.  Regions are discs and
// rectangles with their own ramp and shading, laid over a shaded
// background; a grain pass then moves one pixel in eight a shade up or
// down, which keeps the matches short as in a dithered scan.
#include "bench/benchdata.h"

#include <algorithm>
#include <string>

namespace {

constexpr unsigned SHADES = 16;            // entries of one ramp
constexpr unsigned RAMPS = 16;             // ramps of the palette
constexpr unsigned SHADE_MASK = SHADES - 1;
constexpr unsigned REGION_AREA = 128 * 128;  // about one region per this many pixels
constexpr int REGION_MIN = 16;             // half-size range of a region
constexpr int REGION_SPAN = 112;
constexpr unsigned GRAIN_BITS = 4;         // one nibble of randomness per pixel
constexpr unsigned STRIPE_FLAT_SHARE = 2;  // one stripe half is flat, one edges
constexpr unsigned EDGE_PERIOD = 5;        // diagonal edge of the two-colour blocks

constexpr size_t VOCABULARY = 3000;
constexpr size_t LINE_WIDTH = 72;
constexpr unsigned SENTENCE_MIN = 4;
constexpr unsigned SENTENCE_SPAN = 14;

uint8_t colour(unsigned ramp, int shade) {
    const int s = std::clamp(shade, 0, static_cast<int>(SHADE_MASK));
    return static_cast<uint8_t>((ramp * SHADES + static_cast<unsigned>(s)) & 0xFFu);
}

int rand_range(bd_rng &r, int lo, int span) { return lo + static_cast<int>(bd_next(r) % static_cast<uint32_t>(span)); }

// Paints the image-like content with ramps first_ramp .. first_ramp +
// ramps - 1 over the whole picture.
void paint_regions(d8enc_picture &p, unsigned first_ramp, unsigned ramps, bd_rng &r) {
    const int w = p.width;
    const int h = p.height;
    // Background: one ramp per quarter of the height, shaded downwards with
    // a slow ripple.
    for (int y = 0; y < h; y++) {
        const unsigned ramp = first_ramp + static_cast<unsigned>(4 * y / h) % ramps;
        const int base = static_cast<int>(SHADES) * (y % std::max(1, h / 4)) / std::max(1, h / 4);
        uint8_t *row = p.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
        for (int x = 0; x < w; x++) {
            const int ripple = ((x / 8 + y / 16) & 7) < 4 ? 0 : 1;
            row[x] = colour(ramp, base + ripple);
        }
    }
    const size_t regions = std::max<size_t>(8, static_cast<size_t>(w) * static_cast<size_t>(h) / REGION_AREA);
    for (size_t k = 0; k < regions; k++) {
        const int cx = rand_range(r, 0, w);
        const int cy = rand_range(r, 0, h);
        const int half = rand_range(r, REGION_MIN, REGION_SPAN);
        const unsigned ramp = first_ramp + bd_next(r) % ramps;
        const bool disc = (bd_next(r) & 1u) != 0;
        const int x0 = std::max(0, cx - half), x1 = std::min(w, cx + half);
        const int y0 = std::max(0, cy - half), y1 = std::min(h, cy + half);
        for (int y = y0; y < y1; y++) {
            uint8_t *row = p.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
            for (int x = x0; x < x1; x++) {
                const int dx = x - cx, dy = y - cy;
                int shade;
                if (disc) {
                    const int d2 = dx * dx + dy * dy;
                    if (d2 > half * half) continue;
                    shade = static_cast<int>(SHADE_MASK) - static_cast<int>(SHADES) * d2 / (half * half + 1);
                } else {
                    shade = static_cast<int>(SHADES) * (dx + half) / (2 * half);
                }
                row[x] = colour(ramp, shade);
            }
        }
    }
    // Grain: a pixel whose nibble is 0 goes a shade up, 1 a shade down.
    uint32_t bits = 0;
    unsigned left = 0;
    for (uint8_t &px : p.pixels) {
        if (left == 0) {
            bits = bd_next(r);
            left = 32 / GRAIN_BITS;
        }
        const unsigned nib = bits & ((1u << GRAIN_BITS) - 1u);
        bits >>= GRAIN_BITS;
        left--;
        if (nib > 1) continue;
        const unsigned ramp = px / SHADES;
        const int shade = static_cast<int>(px & SHADE_MASK) + (nib == 0 ? 1 : -1);
        px = colour(ramp, shade);
    }
}

d8enc_picture blank(uint16_t width, uint16_t height) {
    d8enc_picture p;
    p.width = width;
    p.height = height;
    p.pixels.assign(static_cast<size_t>(width) * height, 0);
    p.palette = d8enc_palette_gradient(RAMPS, SHADES);
    return p;
}

std::string make_word(bd_rng &r) {
    static const char CONSONANTS[] = "bcdfghjklmnprstvwz";
    static const char VOWELS[] = "aeiouy";
    static const char TAILS[] = "nrstl";
    std::string w;
    const unsigned syllables = 1 + bd_next(r) % 4 / 2 + bd_next(r) % 2;  // 1 to 3, mostly 1-2
    for (unsigned s = 0; s < syllables; s++) {
        w += CONSONANTS[bd_next(r) % (sizeof CONSONANTS - 1)];
        w += VOWELS[bd_next(r) % (sizeof VOWELS - 1)];
        if (bd_next(r) % 3 == 0) w += TAILS[bd_next(r) % (sizeof TAILS - 1)];
    }
    return w;
}

}  // namespace

uint32_t bd_next(bd_rng &r) {
    uint64_t x = r.state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    r.state = x;
    return static_cast<uint32_t>((x * 0x2545F4914F6CDD1DULL) >> 32);
}

d8enc_picture bd_image_picture(uint16_t width, uint16_t height, uint64_t seed) {
    d8enc_picture p = blank(width, height);
    bd_rng r{seed | 1u};
    paint_regions(p, 0, RAMPS, r);
    return p;
}

d8enc_picture bd_block_picture(uint16_t width, uint16_t height, uint64_t seed) {
    d8enc_picture p = blank(width, height);
    bd_rng r{seed | 1u};
    // Ramps 8-15 are entries 128-255: the texture is raw blocks throughout.
    paint_regions(p, RAMPS / 2, RAMPS / 2, r);

    const unsigned blocks = width / BD_BLOCK_WIDTH;
    const unsigned bands = (height + BD_BAND_ROWS - 1u) / BD_BAND_ROWS;
    if (blocks == 0 || bands == 0) return p;
    // Per band: the raw runs (one more, as the stripe cuts a run in two)
    // and two code bytes per stripe block must fit the budget's share.
    const unsigned per_band = BD_CODE_BUDGET / bands;
    const unsigned runs = (blocks + BD_RUN_MAX - 1u) / BD_RUN_MAX + 1u;
    unsigned stripe = per_band > runs ? (per_band - runs) / 2u : 0u;
    stripe = std::min(stripe, blocks);
    if (stripe == 0) return p;

    for (unsigned band = 0; band < bands; band++) {
        const unsigned start = (band * 3u) % (blocks - stripe + 1u);
        const unsigned group = (band / 8u) % (RAMPS / 2);
        for (unsigned j = 0; j < stripe; j++) {
            const bool flat = (j * STRIPE_FLAT_SHARE / stripe + band / 16u) % 2u == 0;
            const unsigned shade = (j / 2u + band / 4u) % SHADES;
            for (unsigned y = 0; y < BD_BAND_ROWS; y++) {
                const unsigned row = band * BD_BAND_ROWS + y;
                if (row >= height) break;
                for (unsigned x = 0; x < BD_BLOCK_WIDTH; x++) {
                    const unsigned col = (start + j) * BD_BLOCK_WIDTH + x;
                    unsigned s = shade;
                    // Edge blocks: a diagonal between two shades of the ramp.
                    if (!flat && (x + y + j + band) % EDGE_PERIOD < 2u) s = (shade + SHADES / 2u) % SHADES;
                    p.pixels[static_cast<size_t>(row) * width + col] = colour(group, static_cast<int>(s));
                }
            }
        }
    }
    return p;
}

std::vector<uint8_t> bd_text(size_t size, uint64_t seed) {
    bd_rng r{seed | 1u};
    std::vector<std::string> words;
    words.reserve(VOCABULARY);
    for (size_t i = 0; i < VOCABULARY; i++) words.push_back(make_word(r));
    std::string out;
    out.reserve(size + LINE_WIDTH * 2);
    size_t line = 0;
    while (out.size() < size) {
        const unsigned n = SENTENCE_MIN + bd_next(r) % SENTENCE_SPAN;
        for (unsigned k = 0; k < n; k++) {
            // Skewed choice: u^3 puts most picks on the first words.
            const double u = bd_next(r) / 4294967296.0;
            std::string w = words[static_cast<size_t>(u * u * u * VOCABULARY)];
            if (k == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
            if (k + 1 == n) w += '.';
            else if (bd_next(r) % 9 == 0) w += ',';
            if (line + w.size() + 1 > LINE_WIDTH) {
                out += '\n';
                line = 0;
            } else if (line > 0) {
                out += ' ';
                line++;
            }
            out += w;
            line += w.size();
        }
        if (bd_next(r) % 6 == 0) {
            out += "\n\n";
            line = 0;
        }
    }
    out.resize(size);
    return std::vector<uint8_t>(out.begin(), out.end());
}

std::vector<uint8_t> bd_noise(size_t size, uint64_t seed) {
    bd_rng r{seed | 1u};
    std::vector<uint8_t> out(size);
    for (uint8_t &b : out) {
        const uint32_t v = bd_next(r);
        b = static_cast<uint8_t>(((v & 0xFFu) + ((v >> 8) & 0xFFu)) >> 1);
    }
    return out;
}
