// The decoder of compressed ARJ members of methods 1 to 3, one format:
// blocks of LZ77 items written with canonical Huffman codes.  A block is
// its 16-bit symbol count, the code-length code (19 symbols, lengths in a
// 3-bit/unary form, a run of zero lengths after the third), the
// literal/length code (510 symbols: 0-255 literal bytes, 256-509 match
// lengths 3-256; lengths written with the code-length code, zero runs
// included) and the distance code (17 classes; class k above 1 is
// followed by k - 1 plain bits).  No code is longer than 16 bits.  Bits
// come from the bit input (arj/bitin.h), most significant bit first; the
// output goes through the window of arj/window.h.
#pragma once

#include <cstdint>

constexpr int LITERAL_SYMBOLS = 510;      // 0-255 literal bytes, 256-509 match lengths 3-256
constexpr int LENGTH_CODE_SYMBOLS = 19;   // 0-2 runs of zero lengths, 3-18 lengths 1-16
constexpr int DISTANCE_SYMBOLS = 17;      // distance classes 0-16
constexpr int SMALL_TABLE_BITS = 8;       // index bits of the code-length / distance table
constexpr int LITERAL_TABLE_BITS = 12;    // index bits of the literal/length table
constexpr int SMALL_TABLE_SIZE = 1 << SMALL_TABLE_BITS;
constexpr int LITERAL_TABLE_SIZE = 1 << LITERAL_TABLE_BITS;
// A complete code of n symbols has n - 1 inner nodes; the nodes of the
// literal/length code are numbered 510 to 1018, so 2 * 510 - 1 entries.
constexpr int TREE_NODES = 2 * LITERAL_SYMBOLS - 1;
constexpr int MAX_CODE_LENGTH = 16;       // longest code: always visible in bitbuf
constexpr int BLOCK_COUNT_BITS = 16;      // symbols per block; 0 stands for 65536
constexpr int SMALL_COUNT_BITS = 5;       // count and single value of a small code
constexpr int LITERAL_COUNT_BITS = 9;     // count and single value of the literal/length code
constexpr int LENGTH_RUN_POSITION = 3;    // code-length code: a zero run follows its third length
constexpr int NO_RUN_POSITION = -1;       // distance code: no zero run
constexpr int LITERAL_LIMIT = 256;        // symbols below are literal bytes
constexpr int MATCH_SYMBOL_BIAS = 253;    // match length = symbol - 253

// Status of the last decode_symbol (and decode_distance): 0, or a code or
// table refused: ARJ_ERR_TABLE, or ARJ_ERR_DATA_END where the bits consumed
// so far already reach past the member's data (the refusal is then the
// stream's missing end: a member cut short gets that verdict wherever the
// cut falls).
extern int16_t decode_status;
// Literal/length symbols left in the current block; 0: a block header is next.
extern uint16_t block_symbols_left;

// Decodes the current member (methods 1 to 3) until origsize bytes were
// produced.  ARJ_OK, ARJ_ERR_TABLE (a code refused within the data),
// ARJ_ERR_MEMORY, ARJ_ERR_DATA_END (the stream used more bits past its data
// than ZERO_BYTES_DECODE allows: found at a refused code, the next sink
// write or the end, and that window is not passed on) or ARJ_ERR_WRITE
// (the sink refused a window; the decoder stops).
int16_t decode(void);

// Starts a member: no block read yet, bit input started.
void decode_init(void);
// Next literal/length symbol, reading a block header first when the block
// is used up.  decode_status tells whether the result means anything.
uint16_t decode_symbol(void);
// Distance value (0 to 65535) of a match; sets decode_status.
uint16_t decode_distance(void);

// Code lengths of the code-length or the distance code into the shared
// small table; of the literal/length code into its table.  0 or ARJ_ERR_TABLE.
int16_t read_small_lengths(int16_t alphabet_size, int16_t count_width, int16_t run_position);
int16_t read_literal_lengths(void);

// Canonical Huffman code of the lengths: fills table (2^index_bits entries)
// and the tree arrays for codes longer than index_bits.  0, or ARJ_ERR_TABLE
// when a length is above 16 or the set is neither complete nor empty; an
// empty set (all lengths 0) changes nothing.
int16_t build_code_table(int16_t alphabet_size, const uint8_t *lengths, int16_t index_bits,
                         uint16_t *table);
