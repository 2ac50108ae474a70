// The bit input of compressed members.  See bitin.h for the stream.
//
// The input block is filled from arcfile INPUT_BLOCK_SIZE bytes at a time,
// never past the member's compsize bytes; what the file lacks of them
// comes as 0xFF, and INPUT_SLACK zero bytes follow the member's end, so an
// 8-byte load near the end stays inside the block.  fillbuf takes its
// bytes one at a time from the block; arj_bit_reader loads 8 at a time and
// keeps in settled the bytes it has counted off, which its bit position
// alone determines: with P bits consumed bitbuf shows bits P to P + 15, so
// fillbuf has taken ceil((P + 16) / 8) bytes.  When a decoder ends,
// arcfile is moved back to just after the last byte taken.
#include "arj/bitin.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "arj/arjhook.h"

uint16_t bitbuf = 0;
uint8_t subbitbuf = 0;
int16_t bitcount = 0;
uint16_t input_countdown = 0;
uint16_t input_zero_bytes = 0;
uint16_t input_missing_bytes = 0;
uint64_t input_file_end = 0;

uint8_t input_block[INPUT_BLOCK_SIZE + INPUT_SLACK];
const uint8_t *input_next = input_block;
const uint8_t *input_end = input_block;
uint32_t input_unread = 0;
uint64_t input_base = 0;
uint64_t input_data_end = 0;

namespace {

constexpr uint8_t MISSING_BYTE = 0xFF;  // a member byte past the end of the file

// Real bytes read from arcfile into the block since init_getbits: where
// the file stands, counted from the member's first byte.
uint64_t input_file_got = 0;

}  // namespace

void arj_input_period_end(void) {
    arj_call_input4k();
    input_countdown = INPUT_HOOK_PERIOD;
}

void init_getbits(void) {
    bitbuf = 0;
    subbitbuf = 0;
    bitcount = 0;
    input_zero_bytes = 0;
    input_missing_bytes = 0;
    input_next = input_block;
    input_end = input_block;
    input_unread = static_cast<uint32_t>(compsize);
    input_base = 0;
    input_data_end = input_unread;
    input_file_end = input_data_end;
    input_file_got = 0;
    std::memset(input_block, 0, INPUT_SLACK);  // the zeros after an empty member
    fillbuf(BITBUF_BITS);
    input_countdown = INPUT_HOOK_PERIOD;
}

namespace {

// Appends up to room bytes of the member to the block at input_end, the
// bytes the file does not have as MISSING_BYTE, and the zero bytes after
// the member's end once it is all read.
void read_more(uint32_t room) {
    uint32_t n = input_unread < room ? input_unread : room;
    uint8_t *at = input_block + (input_end - input_block);
    size_t got = arj_read_bytes(at, n, arcfile);
    input_file_got += got;
    if (got < n) {
        uint64_t file_end = input_base + static_cast<uint64_t>(at - input_block) + got;
        if (file_end < input_file_end) input_file_end = file_end;
        std::memset(at + got, MISSING_BYTE, n - got);
    }
    input_end = at + n;
    input_unread -= n;
    if (input_unread == 0) std::memset(at + n, 0, INPUT_SLACK);
}

// fillbuf's taken bytes for the position of r, back bits of reg not yet
// the bit input's: bitbuf shows the 16 bits from the position P on, so
// fillbuf has taken ceil((P + 16) / 8) bytes.
uint64_t taken_at(const arj_bit_reader &r, int back) {
    uint64_t loaded = input_base + static_cast<uint64_t>(r.next - input_block);
    uint64_t p = loaded * BYTE_BITS - static_cast<uint64_t>(r.avail - back);
    return (p + BITBUF_BITS + BYTE_BITS - 1) / BYTE_BITS;
}

}  // namespace

void arj_input_fill(void) {
    input_base += static_cast<uint64_t>(input_end - input_block);
    input_next = input_block;
    input_end = input_block;
    read_more(INPUT_BLOCK_SIZE);
}

void arj_input_done(void) {
    uint64_t taken = compsize != 0 ? input_data_end - static_cast<uint32_t>(compsize) : input_data_end;
    if (taken < input_file_got) {
        // Back to just after the last byte taken, as if read one at a time.
        std::fseek(arcfile, -static_cast<long>(input_file_got - taken), SEEK_CUR);
    }
    input_file_got = taken < input_file_got ? taken : input_file_got;
}

void arj_bits_set_limit(arj_bit_reader &r) {
    const uint8_t *readable_end = input_unread > 0 ? input_end : input_end + INPUT_SLACK;
    r.limit = readable_end - input_block > static_cast<std::ptrdiff_t>(sizeof(uint64_t)) - 1
                  ? readable_end - (sizeof(uint64_t) - 1)
                  : input_block;
}

void arj_bits_refill_slow(arj_bit_reader &r) {
    if (input_unread > 0) {
        // Keep the block's last bytes from 8 before next on (fillbuf's
        // taken count never lags the loaded bytes by more) and read on.
        const uint8_t *keep = r.next - input_block >= static_cast<std::ptrdiff_t>(sizeof(uint64_t))
                                  ? r.next - sizeof(uint64_t)
                                  : input_block;
        size_t shift = static_cast<size_t>(keep - input_block);
        size_t tail = static_cast<size_t>(input_end - keep);
        std::memmove(input_block, keep, tail);
        input_base += shift;
        r.next -= shift;
        input_end = input_block + tail;
        input_next = input_block;  // set again when the state is stored
        read_more(static_cast<uint32_t>(INPUT_BLOCK_SIZE - tail));
    } else if (r.next + sizeof(uint64_t) > input_end + INPUT_SLACK) {
        // Far past the member's end, where every byte is 0: stay among
        // the zeros and count the block as moved on.
        constexpr size_t SLIDE = INPUT_SLACK / 2;
        r.next -= SLIDE;
        input_base += SLIDE;
    }
    arj_bits_set_limit(r);
    arj_bits_refill(r);
}

void arj_bits_settle(arj_bit_reader &r, int consumed_back) {
    uint64_t taken = taken_at(r, consumed_back);
    if (taken <= r.settled) return;
    uint64_t end = input_data_end;
    uint64_t real = (taken < end ? taken : end) - (r.settled < end ? r.settled : end);
    r.settled = taken;
    compsize = static_cast<int32_t>(static_cast<uint32_t>(compsize) - static_cast<uint32_t>(real));
    // The countdown as fillbuf runs it byte by byte: a hook call each time
    // it reaches 0 (from 0 it first wraps to 65535).
    while (real > 0) {
        uint64_t to_hook = input_countdown == 0 ? 65536u : input_countdown;
        if (real < to_hook) {
            input_countdown = static_cast<uint16_t>(to_hook - real);
            break;
        }
        real -= to_hook;
        input_countdown = 0;
        arj_input_period_end();
    }
    if (taken > end) input_zero_bytes = taken - end < UINT16_MAX ? static_cast<uint16_t>(taken - end) : UINT16_MAX;
    uint64_t real_end = taken < end ? taken : end;
    if (real_end > input_file_end) {
        uint64_t missing = real_end - input_file_end;
        input_missing_bytes = missing < UINT16_MAX ? static_cast<uint16_t>(missing) : UINT16_MAX;
    }
}

void arj_bits_load(arj_bit_reader &r) {
    int count = bitcount;
    uint32_t sub_bits = static_cast<uint32_t>(subbitbuf) & ((1u << count) - 1u);
    r.reg = (static_cast<uint64_t>(bitbuf) << (BIT_READER_BITS - BITBUF_BITS)) |
            (static_cast<uint64_t>(sub_bits) << (BIT_READER_BITS - BITBUF_BITS - count));
    r.avail = BITBUF_BITS + count;
    if (compsize != 0) {
        r.next = input_next;
        r.settled = input_base + static_cast<uint64_t>(input_next - input_block);
    } else {
        // Past the member's end: the taken zero bytes lie after input_end.
        r.settled = input_data_end + input_zero_bytes;
        size_t zeros = input_zero_bytes < INPUT_SLACK / 4 ? input_zero_bytes : INPUT_SLACK / 4;
        r.next = input_end + zeros;
        input_base = r.settled - static_cast<uint64_t>(r.next - input_block);
    }
    arj_bits_set_limit(r);
}

void arj_bits_store(arj_bit_reader &r, int back) {
    if (r.avail - back < BITBUF_BITS + BYTE_BITS) arj_bits_refill(r);
    arj_bits_settle(r, back);
    uint64_t taken = r.settled;
    uint64_t reg = r.reg << back;
    int avail = r.avail - back;
    uint64_t loaded = input_base + static_cast<uint64_t>(r.next - input_block);
    int count = static_cast<int>(taken * BYTE_BITS - (loaded * BYTE_BITS - static_cast<uint64_t>(avail))) - BITBUF_BITS;
    bitbuf = static_cast<uint16_t>(reg >> (BIT_READER_BITS - BITBUF_BITS));
    bitcount = static_cast<int16_t>(count);
    // The byte last taken ends with the last valid bit; its first bits are
    // bitbuf's last ones.
    subbitbuf = static_cast<uint8_t>((reg >> (BIT_READER_BITS - BITBUF_BITS - count)) & 0xFFu);
    input_next = taken < input_data_end ? input_block + (taken - input_base) : input_end;
}

uint16_t getbits(int16_t n) {
    uint16_t x = shr16(bitbuf, BITBUF_BITS - n);
    fillbuf(n);
    return x;
}
