// ARJ methods 1 to 3 encoder; see m1enc.h for the format.  The small codes
// (code-length and distance code) give their lengths as a 5-bit count, then
// per symbol 3 bits for 0-6, or 111, one more 1 per step above 7 and a 0;
// in the code-length code a 2-bit run of zero lengths follows the third.
// The literal/length lengths are a 9-bit count and code-length symbols.
//
// The input is parsed by lzparse in rounds of up to max_block_symbols
// items.  Each round is then cut into blocks: a range is split in two
// (at a quarter, half or three quarters) when the two blocks, headers
// included, come out smaller than the one, and the halves are tried again
// in turn, down to MIN_SPLIT items.  The price of a block is exact: the
// header is written into a counting bit writer and the items are priced
// from their frequencies and code lengths.  Code lengths are Huffman
// lengths; when a code would be deeper than 16 bits the deepest leaves are
// moved up and shallower ones down until the Kraft sum is 1 again.
#include "tools/m1enc.h"

#include <algorithm>
#include <array>

#include "tools/bitwrite.h"
#include "tools/lzparse.h"

namespace {

constexpr unsigned BLOCK_COUNT_BITS = 16;
constexpr unsigned SMALL_COUNT_BITS = 5;     // count and value of the small codes
constexpr unsigned LITERAL_COUNT_BITS = 9;   // count and value of the literal/length code
constexpr unsigned SMALL_LENGTH_BITS = 3;    // a small code length 0-6 as is; 7 = longer
constexpr unsigned SMALL_LENGTH_DIRECT = 7;  // first length written 111, 1s, 0
constexpr int LENGTH_CODE_RUN_POSITION = 3;  // 2-bit zero run after this many lengths
constexpr int NO_RUN_POSITION = -1;
constexpr unsigned RUN_FIELD_BITS = 2;
constexpr unsigned RUN_FIELD_MAX = 3;
constexpr unsigned CL_ONE_ZERO = 0;          // code-length symbols
constexpr unsigned CL_SHORT_RUN = 1;         //   and 4 bits: 3..18 zeros
constexpr unsigned CL_LONG_RUN = 2;          //   and 9 bits: 20..531 zeros
constexpr unsigned CL_LENGTH_BASE = 2;       // symbol = length + 2
constexpr unsigned SHORT_RUN_MIN = 3;
constexpr unsigned SHORT_RUN_MAX = 18;
constexpr unsigned SHORT_RUN_BITS = 4;
constexpr unsigned LONG_RUN_MIN = 20;
constexpr unsigned LONG_RUN_MAX = 531;
constexpr unsigned LONG_RUN_BITS = 9;
constexpr unsigned LENGTH_SYMBOL_BASE = 253;  // symbol = match length + 253
constexpr uint32_t MIN_SPLIT = 1024;          // smallest block the splitter makes

// Parser settings: a deeper search than gzip's default level, since the
// window is smaller and every length has a symbol of its own.
constexpr uint32_t CHAIN = 192;
constexpr uint32_t GOOD = 16;
constexpr uint32_t NICE = 192;
constexpr uint32_t LAZY = 32;
constexpr uint32_t FAR_LEN3 = 4096;  // a 3-byte match further back rarely pays

// One code: lengths and canonical code words, or the single-value form.
struct code_set {
    unsigned n = 0;        // alphabet size
    bool single = false;   // fewer than two symbols used
    unsigned value = 0;    // the value of the single-value form
    std::array<uint8_t, M1ENC_LITERAL_SYMBOLS> len{};
    std::array<uint16_t, M1ENC_LITERAL_SYMBOLS> code{};
};

// One code-length symbol with its extra bits.
struct cl_item {
    uint8_t sym;
    uint8_t extra_bits;
    uint16_t extra;
};

// Everything a block header needs.
struct block_plan {
    uint32_t count = 0;  // literal/length symbols in the block
    code_set lit;
    code_set dist;
    code_set cl;
    unsigned lit_n = 0;  // literal/length lengths written (last used + 1)
    std::vector<cl_item> cl_seq;
    std::array<uint32_t, M1ENC_LITERAL_SYMBOLS> lit_freq{};
    std::array<uint32_t, M1ENC_DISTANCE_SYMBOLS> dist_freq{};
};

unsigned bit_length(uint32_t v) {
    unsigned k = 0;
    while (v != 0) {
        k++;
        v >>= 1;
    }
    return k;
}

void build_code(const uint32_t *freq, unsigned n, code_set &cs) {
    cs.n = n;
    cs.len.fill(0);
    cs.code.fill(0);
    unsigned used = 0;
    unsigned last = 0;
    for (unsigned i = 0; i < n; i++) {
        if (freq[i] != 0) {
            used++;
            last = i;
        }
    }
    cs.single = used < 2;
    cs.value = used == 1 ? last : 0;
    if (cs.single)
        return;
    m1enc_code_lengths(freq, n, M1ENC_MAX_CODE_LENGTH, cs.len.data());
    std::array<uint32_t, M1ENC_MAX_CODE_LENGTH + 2> count{};
    for (unsigned i = 0; i < n; i++)
        count[cs.len[i]]++;
    count[0] = 0;
    std::array<uint32_t, M1ENC_MAX_CODE_LENGTH + 2> next{};
    for (unsigned l = 1; l <= M1ENC_MAX_CODE_LENGTH; l++)
        next[l + 1] = (next[l] + count[l]) << 1;
    for (unsigned i = 0; i < n; i++) {
        if (cs.len[i] != 0)
            cs.code[i] = static_cast<uint16_t>(next[cs.len[i]]++ & 0xFFFFu);
    }
}

// The code-length symbols that write lit.len[0..lit_n).
void make_cl_sequence(block_plan &bp) {
    bp.cl_seq.clear();
    unsigned i = 0;
    while (i < bp.lit_n) {
        unsigned l = bp.lit.len[i];
        if (l != 0) {
            bp.cl_seq.push_back(cl_item{static_cast<uint8_t>(l + CL_LENGTH_BASE), 0, 0});
            i++;
            continue;
        }
        unsigned run = 0;
        while (i + run < bp.lit_n && bp.lit.len[i + run] == 0)
            run++;
        i += run;
        while (run > 0) {
            if (run < SHORT_RUN_MIN) {
                bp.cl_seq.push_back(cl_item{CL_ONE_ZERO, 0, 0});
                run--;
            } else if (run <= SHORT_RUN_MAX) {
                bp.cl_seq.push_back(cl_item{CL_SHORT_RUN, SHORT_RUN_BITS,
                                            static_cast<uint16_t>(run - SHORT_RUN_MIN)});
                run = 0;
            } else if (run < LONG_RUN_MIN) {  // 19: 18 and one more
                bp.cl_seq.push_back(cl_item{CL_SHORT_RUN, SHORT_RUN_BITS,
                                            static_cast<uint16_t>(SHORT_RUN_MAX - SHORT_RUN_MIN)});
                run -= SHORT_RUN_MAX;
            } else {
                unsigned take = std::min(run, LONG_RUN_MAX);
                bp.cl_seq.push_back(cl_item{CL_LONG_RUN, LONG_RUN_BITS,
                                            static_cast<uint16_t>(take - LONG_RUN_MIN)});
                run -= take;
            }
        }
    }
}

void plan_block(const lzp_item *items, size_t count, block_plan &bp) {
    bp.count = static_cast<uint32_t>(count);
    bp.lit_freq.fill(0);
    bp.dist_freq.fill(0);
    for (size_t i = 0; i < count; i++) {
        const lzp_item &it = items[i];
        if (it.len == 0) {
            bp.lit_freq[it.val]++;
        } else {
            bp.lit_freq[m1enc_length_symbol(it.len)]++;
            bp.dist_freq[m1enc_distance_symbol(it.val)]++;
        }
    }
    build_code(bp.lit_freq.data(), M1ENC_LITERAL_SYMBOLS, bp.lit);
    build_code(bp.dist_freq.data(), M1ENC_DISTANCE_SYMBOLS, bp.dist);
    bp.lit_n = 0;
    bp.cl_seq.clear();
    std::array<uint32_t, M1ENC_LENGTH_CODE_SYMBOLS> cl_freq{};
    if (!bp.lit.single) {
        for (unsigned i = 0; i < M1ENC_LITERAL_SYMBOLS; i++) {
            if (bp.lit.len[i] != 0)
                bp.lit_n = i + 1;
        }
        make_cl_sequence(bp);
        for (const cl_item &c : bp.cl_seq)
            cl_freq[c.sym]++;
    }
    build_code(cl_freq.data(), M1ENC_LENGTH_CODE_SYMBOLS, bp.cl);
}

void put_symbol(bitw_state &bw, const code_set &cs, unsigned sym) {
    if (!cs.single)
        bitw_put(bw, cs.code[sym], cs.len[sym]);
}

// Lengths of a small code (code-length or distance code).
void write_small_lengths(bitw_state &bw, const code_set &cs, int run_position) {
    if (cs.single) {
        bitw_put(bw, 0, SMALL_COUNT_BITS);
        bitw_put(bw, cs.value, SMALL_COUNT_BITS);
        return;
    }
    unsigned n = 0;
    for (unsigned i = 0; i < cs.n; i++) {
        if (cs.len[i] != 0)
            n = i + 1;
    }
    bitw_put(bw, n, SMALL_COUNT_BITS);
    unsigned i = 0;
    while (i < n) {
        unsigned l = cs.len[i];
        if (l < SMALL_LENGTH_DIRECT) {
            bitw_put(bw, l, SMALL_LENGTH_BITS);
        } else {
            // 111, then one 1 per step above 7, then 0: l - 3 bits in all.
            unsigned extra_ones = l - SMALL_LENGTH_DIRECT;
            uint32_t ones = (1u << (SMALL_LENGTH_BITS + extra_ones)) - 1;
            bitw_put(bw, ones << 1, SMALL_LENGTH_BITS + extra_ones + 1);
        }
        i++;
        if (static_cast<int>(i) == run_position) {
            unsigned z = 0;
            while (z < RUN_FIELD_MAX && i + z < n && cs.len[i + z] == 0)
                z++;
            bitw_put(bw, z, RUN_FIELD_BITS);
            i += z;
        }
    }
}

void write_header(bitw_state &bw, const block_plan &bp) {
    bitw_put(bw, bp.count, BLOCK_COUNT_BITS);
    write_small_lengths(bw, bp.cl, LENGTH_CODE_RUN_POSITION);
    if (bp.lit.single) {
        bitw_put(bw, 0, LITERAL_COUNT_BITS);
        bitw_put(bw, bp.lit.value, LITERAL_COUNT_BITS);
    } else {
        bitw_put(bw, bp.lit_n, LITERAL_COUNT_BITS);
        for (const cl_item &c : bp.cl_seq) {
            put_symbol(bw, bp.cl, c.sym);
            bitw_put(bw, c.extra, c.extra_bits);
        }
    }
    write_small_lengths(bw, bp.dist, NO_RUN_POSITION);
}

// Exact size of the block in bits.
uint64_t block_bits(const block_plan &bp) {
    bitw_state counter;
    bitw_init(counter, nullptr);
    write_header(counter, bp);
    uint64_t bits = counter.total_bits;
    for (unsigned i = 0; i < M1ENC_LITERAL_SYMBOLS; i++)
        bits += static_cast<uint64_t>(bp.lit_freq[i]) * bp.lit.len[i];
    for (unsigned k = 0; k < M1ENC_DISTANCE_SYMBOLS; k++) {
        uint64_t per = bp.dist.len[k] + (k >= 2 ? k - 1 : 0);
        bits += bp.dist_freq[k] * per;
    }
    return bits;
}

uint64_t range_bits(const lzp_item *items, size_t count, block_plan &scratch) {
    plan_block(items, count, scratch);
    return block_bits(scratch);
}

void write_block(bitw_state &bw, const lzp_item *items, size_t count, const block_plan &bp) {
    write_header(bw, bp);
    for (size_t i = 0; i < count; i++) {
        const lzp_item &it = items[i];
        if (it.len == 0) {
            put_symbol(bw, bp.lit, it.val);
            continue;
        }
        put_symbol(bw, bp.lit, m1enc_length_symbol(it.len));
        unsigned k = m1enc_distance_symbol(it.val);
        put_symbol(bw, bp.dist, k);
        if (k >= 2)
            bitw_put(bw, it.val, k - 1);  // the bits below the top bit
    }
}

// Writes items[0..count) as one block or, where that is smaller, as several.
void emit_range(bitw_state &bw, const lzp_item *items, size_t count, block_plan &bp) {
    uint64_t whole = range_bits(items, count, bp);
    if (count >= 2 * MIN_SPLIT) {
        uint64_t best = whole;
        size_t best_cut = 0;
        for (size_t q = 1; q <= 3; q++) {
            size_t cut = count * q / 4;
            if (cut < MIN_SPLIT || count - cut < MIN_SPLIT)
                continue;
            uint64_t two = range_bits(items, cut, bp) + range_bits(items + cut, count - cut, bp);
            if (two < best) {
                best = two;
                best_cut = cut;
            }
        }
        if (best_cut != 0) {
            emit_range(bw, items, best_cut, bp);
            emit_range(bw, items + best_cut, count - best_cut, bp);
            return;
        }
        plan_block(items, count, bp);
    }
    write_block(bw, items, count, bp);
}

struct weighted {
    uint64_t w;
    unsigned sym;
};

}  // namespace

unsigned m1enc_length_symbol(uint32_t len) { return len + LENGTH_SYMBOL_BASE; }

unsigned m1enc_distance_symbol(uint32_t value) { return bit_length(value); }

void m1enc_code_lengths(const uint32_t *freq, size_t n, unsigned max_len, uint8_t *lengths) {
    std::vector<weighted> leaves;
    for (size_t i = 0; i < n; i++) {
        lengths[i] = 0;
        if (freq[i] != 0)
            leaves.push_back(weighted{freq[i], static_cast<unsigned>(i)});
    }
    size_t m = leaves.size();
    if (m == 0)
        return;
    if (m == 1) {
        lengths[leaves[0].sym] = 1;
        return;
    }
    std::stable_sort(leaves.begin(), leaves.end(),
                     [](const weighted &a, const weighted &b) { return a.w < b.w; });

    // Two queues: the sorted leaves, and the inner nodes, which are made in
    // order of weight.  Nodes 0..m-1 are the leaves, m..2m-2 the inner nodes.
    size_t total = 2 * m - 1;
    std::vector<uint64_t> w(total);
    std::vector<size_t> parent(total, 0);
    for (size_t i = 0; i < m; i++)
        w[i] = leaves[i].w;
    size_t next_leaf = 0;
    size_t next_inner = m;
    for (size_t k = m; k < total; k++) {
        size_t pick[2];
        for (size_t &p : pick) {
            if (next_leaf < m && (next_inner >= k || w[next_leaf] <= w[next_inner]))
                p = next_leaf++;
            else
                p = next_inner++;
        }
        w[k] = w[pick[0]] + w[pick[1]];
        parent[pick[0]] = k;
        parent[pick[1]] = k;
    }
    std::vector<unsigned> depth(total, 0);
    for (size_t k = total - 1; k-- > 0;)
        depth[k] = depth[parent[k]] + 1;

    std::vector<uint32_t> count(max_len + 1, 0);
    bool deep = false;
    for (size_t i = 0; i < m; i++) {
        if (depth[i] > max_len) {
            deep = true;
            count[max_len]++;
        } else {
            count[depth[i]]++;
        }
    }
    if (deep) {
        // Clipping made the code over-full.  Each step takes one leaf off
        // the deepest level and splits a shallower leaf into two one level
        // down: the leaf count stays, the Kraft sum drops by 2^-max_len.
        uint64_t kraft = 0;
        for (unsigned l = 1; l <= max_len; l++)
            kraft += static_cast<uint64_t>(count[l]) << (max_len - l);
        const uint64_t full = uint64_t{1} << max_len;
        while (kraft > full) {
            count[max_len]--;
            for (unsigned l = max_len - 1; l > 0; l--) {
                if (count[l] != 0) {
                    count[l]--;
                    count[l + 1] += 2;
                    break;
                }
            }
            kraft--;
        }
    }
    // The rarest symbols get the longest codes.
    size_t idx = 0;
    for (unsigned l = max_len; l > 0; l--) {
        for (uint32_t c = 0; c < count[l]; c++)
            lengths[leaves[idx++].sym] = static_cast<uint8_t>(l);
    }
}

std::vector<uint8_t> m1enc_compress(const uint8_t *data, size_t size, const m1enc_options *opt) {
    m1enc_options o;
    if (opt != nullptr)
        o = *opt;
    if (o.max_block_symbols == 0)
        o.max_block_symbols = 1;
    if (o.max_block_symbols > M1ENC_BLOCK_SYMBOLS_MAX)
        o.max_block_symbols = M1ENC_BLOCK_SYMBOLS_MAX;
    if (o.max_distance > M1ENC_DISTANCE_LIMIT)
        o.max_distance = M1ENC_DISTANCE_LIMIT;

    std::vector<uint8_t> out;
    out.reserve(size / 2 + 16);
    bitw_state bw;
    bitw_init(bw, &out);

    lzp_params par;
    par.max_distance = o.max_distance;
    par.max_chain = CHAIN;
    par.good_len = GOOD;
    par.nice_len = NICE;
    par.max_lazy = LAZY;
    par.far_len3 = FAR_LEN3;
    lzp_state lz;
    lzp_init(lz, data, size, par);

    std::vector<lzp_item> items;
    items.reserve(o.max_block_symbols);
    block_plan bp;
    for (;;) {
        items.clear();
        if (lzp_next(lz, &items, o.max_block_symbols) == 0)
            break;
        emit_range(bw, items.data(), items.size(), bp);
    }
    bitw_flush(bw);
    return out;
}
