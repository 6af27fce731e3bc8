#pragma once
// The PNG reader's zlib/DEFLATE decoder (RFC 1950/1951).
//
// It reads compressed image data where it lies: for a still image straight out
// of the PNG file, hopping from one IDAT chunk to the next without copying them
// together (chunk headers and CRCs are skipped on the fly, never verified); for
// an APNG frame from a list of data pieces. Output goes into a caller buffer,
// normally the calling thread's inflate buffer (`_acquire_tls_inflate_slice`).
//
// Decoding uses an 11-bit primary table with 16-entry sub-tables for longer
// codes, two literals per lookup when literal codes are short, length and
// distance extra bits folded into table entries where they fit, branch-free
// 8-byte refills, and short-distance matches expanded with one byte shuffle per
// 16 output bytes. Fast copies may write up to 15 bytes past the end of a
// match, so the output capacity must be the expected size plus
// `INFLATE_OUTPUT_SLACK`.

#include <cstddef>
#include <cstdint>
#include <span>

namespace image {

// Bytes that the output buffer must hold beyond the expected size.
inline constexpr int64_t INFLATE_OUTPUT_SLACK = 32;

// Order in which the code-length code lengths are stored (RFC 1951 3.2.7).
inline constexpr uint8_t _Z_CODELEN_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Row d (1 to 15) holds i mod d for i = 0..15, row 0 holds 0..15: shuffling the
// 16 bytes that start d bytes back with row d gives the 16-byte continuation of
// a match of distance d.
struct _Lz77_Repeat_Shuffle_Table {
    uint8_t rows[16][16];
};
inline constexpr _Lz77_Repeat_Shuffle_Table _make_lz77_repeat_shuffle() {
    _Lz77_Repeat_Shuffle_Table t{};
    for (int d = 0; d < 16; d++)
        for (int i = 0; i < 16; i++) t.rows[d][i] = (uint8_t)(d == 0 ? i : i % d);
    return t;
}
inline constexpr _Lz77_Repeat_Shuffle_Table _LZ77_REPEAT_SHUFFLE = _make_lz77_repeat_shuffle();

// How far the output advances per 16-byte store of a repeated pattern of
// distance d: the largest multiple of d not above 16 for d up to 8, d itself
// from 9 on.
inline constexpr uint64_t _LZ77_REPEAT_STEP[16] = {16, 16, 16, 15, 16, 15, 12, 14, 16, 9, 10, 11, 12, 13, 14, 15};

// Decoding tables: 2048 primary entries indexed by the next 11 input bits
// (least significant bit first), then up to 256 sub-tables of 16 entries.
inline constexpr int INFLATE_TABLE_PRIMARY = 2048;
inline constexpr int INFLATE_TABLE_MAX_SUBTABLES = 256;
inline constexpr int INFLATE_TABLE_ENTRIES = INFLATE_TABLE_PRIMARY + 16 * INFLATE_TABLE_MAX_SUBTABLES;  // 6144

// Table entry layout.
//   bits 0-5   input bits the entry consumes (for a sub-table entry the full code length)
//   bit 6      sub-table pointer: first index in bits 16-31, indexed by input bits 11-14
//   bit 7      not a literal: a length (base in 16-31, extra bits in 8-15), the end
//              of block (non-zero bit count, nothing in 16-31), or invalid (bit count 0)
//   literals   count (1 or 2) in bits 8-15, first literal in 16-23, second in 24-31
//   distances  base in bits 16-31, extra bits in 8-15; all zero is invalid
//   code-length alphabet: the symbol in bits 16-31; all zero is invalid
inline constexpr uint32_t INFLATE_ENTRY_SUBTABLE = 0x40;
inline constexpr uint32_t INFLATE_ENTRY_NONLITERAL = 0x80;

// Decoder state of one call.
struct _Inflate_State {
    const uint8_t* png = nullptr;  // the whole PNG (empty for APNG frame pieces)
    int64_t png_len = 0;
    const uint8_t* in = nullptr;   // current input piece
    int64_t in_left = 0;
    const std::span<const uint8_t>* pieces = nullptr;
    int64_t piece_count = 0;
    int64_t piece_next = 0;
    int64_t chunk_offset = 0;  // file offset of the next chunk to try
    uint64_t bitbuf = 0;       // filled from the least significant bit
    uint32_t bitcount = 0;
    bool exhausted = false;
};

// What a stream's own end says about the bytes it gave, read after a decode
// that succeeded; a decode's success never depends on it.
enum class Inflate_Check : uint8_t {
    Not_Reached = 0,  // the stream ended before its final block was complete (partial output)
    Passed = 1,       // the Adler-32 after the final block matches the bytes produced
    Failed = 2,       // it does not: some bytes produced are not those compressed
    Missing = 3,      // the input ends after the final block, before its four Adler-32 bytes
    Overlong = 4,     // the expected size was reached inside a block that goes on (more data than expected)
};

struct Inflate_Result {
    int64_t produced = 0;  // bytes written (returned on failure as well)
    bool ok = false;
    Inflate_Check check = Inflate_Check::Not_Reached;
    int64_t trailing = 0;  // with Passed or Failed: input bytes after the Adler-32 (never read)
};

// Inflates one zlib stream.
//   png               the whole PNG file (empty for APNG frame data)
//   first, first_len  the first input piece (a still image's first IDAT payload)
//   next_chunk_offset offset of the chunk after the first piece (just past its CRC)
//   pieces, count     further pieces, read before any chunk is tried
//   out, out_cap      output; `out_cap` must be at least expected + INFLATE_OUTPUT_SLACK
//                     for the fast paths to run (a smaller capacity is decoded
//                     carefully and never overrun)
//   expected          the exact number of bytes the image needs
//   allow_partial     a stream that ends early still succeeds when it produced
//                     at least one byte (interlaced images)
// The zlib header is checked. The Adler-32 of the bytes produced is summed
// block by block as they are written and compared with the stream's own after
// the final block (`check`); any input after it is counted (`trailing`).
// Neither changes `ok`: the caller says what the check found.
Inflate_Result _fast_png_inflate_stream(std::span<const uint8_t> png, const uint8_t* first, int64_t first_len,
                                        int64_t next_chunk_offset, const std::span<const uint8_t>* pieces,
                                        int64_t piece_count, uint8_t* out, int64_t out_cap, int64_t expected,
                                        bool allow_partial);

// Builds a decoding table (INFLATE_TABLE_ENTRIES entries) from `symbol_count`
// code lengths. False for a length above 15, an over-subscribed code, or more
// than 256 sub-tables. Incomplete codes are accepted; unreached entries are invalid.
bool _fast_build_huffman(uint32_t* table, std::span<const uint8_t> lengths, int symbol_count, bool litlen_table,
                         bool distance_table);

// Tops up the bit buffer across piece and chunk boundaries (more than 55 bits,
// or everything left). Sets `exhausted` when no input remains.
void _fast_zlib_refill_slow(_Inflate_State* s);

// The calling thread's inflate buffer, holding at least `needed` bytes (callers
// ask for expected + INFLATE_OUTPUT_SLACK). Grown when too small, never shrunk,
// and released when the thread ends. Null when the allocation fails (the thread
// then holds no buffer).
uint8_t* _acquire_tls_inflate_slice(int64_t needed);
// Capacity of the calling thread's inflate buffer (0 when it has none).
int64_t _tls_inflate_capacity();
// Inflate buffers currently held by all threads together.
int64_t _tls_inflate_live_buffers();

}  // namespace image
