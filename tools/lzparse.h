// LZ77 parser shared by the method 1-3 and method 4 encoders.
//
// The input is cut into items: a literal byte, or a match that repeats
// 3 to 256 bytes starting a number of bytes back.  ARJ writes that number
// minus one as the match's distance value, so a value of 0 repeats the
// previous byte; the parser hands out distance values in that form.
// Candidates come from hash chains over the last max_distance + 1 bytes
// (three-byte hashes, most recent first), and the parse is lazy: before a
// match is taken, the match one byte further on is looked up, and when it
// is better the current byte goes out as a literal instead.  A match never
// reaches past the end of the input, since the extractor stops only between
// items.  "Better" is either the longer match (the nearer on a tie), or,
// with a price function, the match that saves more bits over literals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t LZP_MIN_MATCH = 3;
constexpr uint32_t LZP_MAX_MATCH = 256;
constexpr unsigned LZP_HASH_BITS = 16;
constexpr size_t LZP_CHAIN_SIZE = 32768;  // chain ring; must exceed every window

// One parsed item.
struct lzp_item {
    uint16_t len;  // 0 for a literal, else the match length, 3 to 256
    uint16_t val;  // the literal byte, or the distance value (bytes back - 1)
};

// Price of a match in bits, for the bit-saving comparison.
typedef uint32_t (*lzp_price_fn)(uint32_t len, uint32_t dist_value);

struct lzp_params {
    uint32_t max_distance = 0;   // largest distance value; below LZP_CHAIN_SIZE
    uint32_t max_chain = 128;    // candidates examined per position
    uint32_t good_len = 8;       // at this current length the lazy look-up
                                 //   examines a quarter of the chain
    uint32_t nice_len = 128;     // a match this long ends the search
    uint32_t max_lazy = 16;      // no lazy look-up for matches this long
    uint32_t far_len3 = 0;       // length-3 matches with a larger distance
                                 //   value are dropped (0: keep all); only
                                 //   without a price function
    lzp_price_fn price = nullptr;  // null: compare by length
    uint32_t literal_bits = 9;   // price of a literal, with a price function
};

// Parser state; holds the input by pointer.
struct lzp_state {
    const uint8_t *data = nullptr;
    size_t size = 0;
    lzp_params par;
    size_t pos = 0;              // first byte not yet covered by an item
    size_t inserted = 0;         // first position not yet in the chains
    bool have_cur = false;       // cur_* hold the match found at pos
    uint32_t cur_len = 0;
    uint32_t cur_dist = 0;
    std::vector<size_t> head;    // newest position per hash, or LZP_NIL
    std::vector<size_t> prev;    // older position with the same hash, by pos mod ring
};

constexpr size_t LZP_NIL = ~size_t{0};

// Starts parsing data[0..size).
void lzp_init(lzp_state &s, const uint8_t *data, size_t size, const lzp_params &par);

// Appends up to max_items items to *out; returns the number appended, 0 once
// the whole input is covered.
size_t lzp_next(lzp_state &s, std::vector<lzp_item> *out, size_t max_items);
