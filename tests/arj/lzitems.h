// Hand-built members for the decoders' tests: LZ77 items and their plain
// expansion, a writer of methods 1 to 3 (canonical codes from lengths,
// block headers and items) and one of method 4, and sample data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "arj/decode.h"
#include "tools/bitwrite.h"

using bytes = std::vector<uint8_t>;
using lengths_t = std::vector<uint8_t>;

// The sink calls of a hook sequence (hookrec_sequence), without the
// progress calls.
std::string writes(const std::string &sequence);

// The writer's bytes, flushed.
bytes flushed(bitw_state &b, bytes &out);

struct item {
    int symbol;         // 0-255 literal byte; else match length + 253 (methods 1-3)
    uint32_t distance;  // match: the source lies distance + 1 bytes back
};

item lit(int byte);
item match(uint32_t len, uint32_t distance);

// The bytes of the items; bytes before the member's first byte read as 0
// (the window starts zeroed).
bytes expand(const std::vector<item> &items);
std::vector<item> random_literals(size_t n, uint32_t seed);

// Methods 1 to 3.  Canonical code words (Deflate's assignment) of a set of
// lengths; a symbol's code; a small code's length field; a small code
// (count, then each length, after the third a zero run for the code-length
// code); a single-value form; the literal/length lengths written with the
// code-length code cl, zero runs as symbols 1 and 2 where cl has them.
std::vector<uint32_t> canonical(const lengths_t &len);
void put_code(bitw_state &b, const lengths_t &len, const std::vector<uint32_t> &codes, size_t symbol);
void put_code(bitw_state &b, const lengths_t &len, size_t symbol);
void put_small_length(bitw_state &b, unsigned l);
void put_small(bitw_state &b, const lengths_t &len, int run_position);
void put_single(bitw_state &b, unsigned value, unsigned width);
void put_literal_lengths(bitw_state &b, const lengths_t &len, const lengths_t &cl);

// Codes over every symbol, so any item can be written: code-length code
// 13 x 4 bits + 6 x 5 bits; literals and lengths 9 bits but the last two
// lengths 8; distances 15 x 4 bits + 2 x 5 bits.
lengths_t full_cl();
lengths_t full_lit();
lengths_t full_dist();

void put_items(bitw_state &b, const std::vector<item> &items, const lengths_t &lit_len, const lengths_t &dist_len);

struct block {
    std::vector<item> items;
    lengths_t cl = full_cl();
    lengths_t lit = full_lit();
    lengths_t dist = full_dist();
};

void put_block(bitw_state &b, const block &blk);
bytes pack_blocks(const std::vector<block> &blocks);

// Method 4.
void put_m4(bitw_state &b, const std::vector<item> &items);
bytes pack_m4(const std::vector<item> &items);

// Sample data of a kind: "random" bytes, "text" of a few words, or "runs"
// and a picture-like ramp (long overlapping matches).
bytes sample(const std::string &kind, size_t n);
