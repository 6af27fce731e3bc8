// zlib/DEFLATE decoder reading PNG image data in place.
//
// Bit input: a 64-bit buffer filled from the least significant bit. The fast
// refill ORs one unaligned 8-byte load in above the valid bits and advances the
// input by whole bytes only, so the bits above the count always hold the very
// next input bytes of the current piece; OR-ing them in again is harmless. The
// slow refill, which adds single bytes and may hop to another piece or chunk,
// starts from exact bits (look-ahead cleared), and a stored block that copies
// straight from the input drops the bit buffer altogether.

#include "image/inflate_internal.h"

#include "common/bytes.h"
#include "common/cpu.h"
#include "common/memory.h"
#include "common/thread_exit.h"

#include <atomic>
#include <cstring>
#include <new>

#include "image/crc32_internal.h"
#include "image/deflate.h"  // RFC 1951 length and distance tables, shared with the encoder

#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif

namespace image {

namespace {

typedef uint8_t _U8x16 __attribute__((vector_size(16)));

enum class _Block_End : uint8_t {
    End_Of_Block,  // symbol 256 read
    Done,          // the output was filled by the first literal of a pair; the stream ends here
    Input_Ended,
    Corrupt,
};

}  // namespace

static inline uint64_t _low_bits(uint32_t count) { return count >= 64 ? ~0ull : ((1ull << count) - 1); }

// Moves to the next non-empty input piece: first the piece list, then the IDAT
// chunks from the tracked file offset. False when the input has ended.
static bool _next_piece(_Inflate_State* s) {
    while (s->piece_next < s->piece_count) {
        const std::span<const uint8_t>& p = s->pieces[s->piece_next++];
        if (!p.empty()) {
            s->in = p.data();
            s->in_left = (int64_t)p.size();
            return true;
        }
    }
    if (!s->png) return false;
    while (s->chunk_offset >= 0 && s->chunk_offset <= s->png_len - 8) {
        const uint8_t* h = s->png + s->chunk_offset;
        if (std::memcmp(h + 4, "IDAT", 4) != 0) return false;
        int64_t len = (int64_t)common::load_be32(h);
        int64_t payload = s->chunk_offset + 8;
        if (len == 0) {
            s->chunk_offset += 12;
            continue;
        }
        int64_t avail = s->png_len - payload;
        if (len > avail) {
            // A length field running past the data contributes what is there.
            s->chunk_offset = s->png_len;
            if (avail <= 0) return false;
            len = avail;
        } else {
            s->chunk_offset = payload + len + 4;
        }
        s->in = s->png + payload;
        s->in_left = len;
        return true;
    }
    return false;
}

void _fast_zlib_refill_slow(_Inflate_State* s) {
    if (s->bitcount > 55) return;
    if (s->in_left >= 8) {
        s->bitbuf |= common::load_le64(s->in) << s->bitcount;
        int64_t adv = (63 - s->bitcount) >> 3;
        s->in += adv;
        s->in_left -= adv;
        s->bitcount |= 56;
        return;
    }
    s->bitbuf &= _low_bits(s->bitcount);
    while (s->bitcount <= 55) {
        if (s->in_left == 0 && !_next_piece(s)) {
            s->exhausted = true;
            return;
        }
        s->bitbuf |= (uint64_t)*s->in++ << s->bitcount;
        s->in_left--;
        s->bitcount += 8;
    }
}

// Makes at least `n` bits (n <= 56) available; false when the input ended first.
static inline bool _need_bits(_Inflate_State* s, uint32_t n) {
    if (s->bitcount < n) _fast_zlib_refill_slow(s);
    return s->bitcount >= n;
}

static inline uint32_t _take_bits(_Inflate_State* s, uint32_t n) {
    uint32_t v = (uint32_t)(s->bitbuf & _low_bits(n));
    s->bitbuf >>= n;
    s->bitcount -= n;
    return v;
}

static inline uint32_t _reverse_bits(uint32_t code, uint32_t len) {
    uint32_t r = 0;
    for (uint32_t i = 0; i < len; i++) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

bool _fast_build_huffman(uint32_t* table, std::span<const uint8_t> lengths, int symbol_count, bool litlen_table,
                         bool distance_table) {
    if (!table || symbol_count < 0 || (size_t)symbol_count > lengths.size()) return false;
    uint32_t count[16] = {};
    uint32_t max_len = 0;
    for (int i = 0; i < symbol_count; i++) {
        if (lengths[i] > 15) return false;
        count[lengths[i]]++;
        if (lengths[i] > max_len) max_len = lengths[i];
    }
    count[0] = 0;
    uint32_t next_code[16] = {};
    uint32_t code = 0;
    int64_t left = 1;
    for (int len = 1; len <= 15; len++) {
        code = (code + count[len - 1]) << 1;
        next_code[len] = code;
        left = left * 2 - count[len];
        if (left < 0) return false;  // over-subscribed
    }

    // The primary entries repeat with the period of the longest code (with its
    // folded extra bits) when that is shorter than 11 bits: one period is
    // filled and then copied up, instead of every entry being written through
    // strided stores. Short codes are the rule for the code-length code and
    // common for distances.
    uint32_t period_bits = max_len < 11 ? max_len : 11;
    if (period_bits < 11 && (litlen_table || distance_table)) {
        const int first = litlen_table ? 257 : 0;
        const int last = litlen_table ? 285 : 29;
        for (int sym = first; sym <= last && sym < symbol_count; sym++) {
            const uint32_t len = lengths[sym];
            const uint32_t extra = litlen_table ? _Z_LEN_EXTRA[sym - 257] : _Z_DIST_EXTRA[sym];
            if (len > 0 && extra > 0 && len + extra <= 11 && len + extra > period_bits) period_bits = len + extra;
        }
    }
    const uint32_t period = 1u << period_bits;

    const uint32_t invalid = litlen_table ? INFLATE_ENTRY_NONLITERAL : 0;
    for (uint32_t i = 0; i < period; i++) table[i] = invalid;
    int subtables = 0;
    uint32_t shortest_literal = 16;
    uint16_t literal_code[256];  // bit-reversed code of each literal

    for (int sym = 0; sym < symbol_count; sym++) {
        uint32_t len = lengths[sym];
        if (len == 0) continue;
        uint32_t rev = _reverse_bits(next_code[len]++, len);
        uint32_t value = 0;
        bool is_invalid = false;
        bool expandable = false;
        uint32_t base = 0, extra = 0;
        if (litlen_table) {
            if (sym < 256) {
                value = (1u << 8) | ((uint32_t)sym << 16);
                literal_code[sym] = (uint16_t)rev;
                if (len < shortest_literal) shortest_literal = len;
            } else if (sym == 256) {
                value = INFLATE_ENTRY_NONLITERAL;
            } else if (sym <= 285) {
                base = _Z_LEN_BASE[sym - 257];
                extra = _Z_LEN_EXTRA[sym - 257];
                value = INFLATE_ENTRY_NONLITERAL | (extra << 8) | (base << 16);
                expandable = true;
            } else {
                is_invalid = true;  // 286 and 287 have codes in the fixed code but no meaning
                value = INFLATE_ENTRY_NONLITERAL;
            }
        } else if (distance_table) {
            if (sym < 30) {
                base = _Z_DIST_BASE[sym];
                extra = _Z_DIST_EXTRA[sym];
                value = (extra << 8) | (base << 16);
                expandable = true;
            } else {
                is_invalid = true;  // distance symbols 30 and 31
                value = 0;
            }
        } else {
            value = (uint32_t)sym << 16;
        }

        if (len > 11) {
            uint32_t p = rev & (INFLATE_TABLE_PRIMARY - 1);
            if (!(table[p] & INFLATE_ENTRY_SUBTABLE)) {
                if (subtables == INFLATE_TABLE_MAX_SUBTABLES) return false;
                uint32_t start = (uint32_t)(INFLATE_TABLE_PRIMARY + 16 * subtables++);
                for (int j = 0; j < 16; j++) table[start + j] = invalid;
                table[p] = INFLATE_ENTRY_SUBTABLE | (start << 16);
            }
            uint32_t start = table[p] >> 16;
            uint32_t e = is_invalid ? value : (value | len);
            for (uint32_t j = rev >> 11; j < 16; j += 1u << (len - 11)) table[start + j] = e;
        } else if (expandable && extra > 0 && len + extra <= 11) {
            // Fold the extra bits in: one entry per extra value carries the final
            // length or distance and consumes code and extra bits together.
            uint32_t total = len + extra;
            uint32_t flags = litlen_table ? INFLATE_ENTRY_NONLITERAL : 0;
            for (uint32_t ev = 0; ev < (1u << extra); ev++) {
                uint32_t e = flags | ((base + ev) << 16) | total;
                for (uint32_t j = rev | (ev << len); j < period; j += 1u << total) table[j] = e;
            }
        } else {
            uint32_t e = is_invalid ? value : (value | len);
            for (uint32_t j = rev; j < period; j += 1u << len) table[j] = e;
        }
    }
    for (uint32_t filled = period; filled < (uint32_t)INFLATE_TABLE_PRIMARY; filled *= 2)
        std::memcpy(table + filled, table, filled * sizeof(uint32_t));

    // Literal pairing: an entry whose single literal leaves room for another
    // whole literal code within 11 bits decodes both. The first literal's
    // entries are its code followed by every value k of the bits above it; the
    // second literal is the single entry at k, taken from the table before any
    // pair is written (as `second`: its literal in bits 24-31 and its length,
    // or 63 where k is no single literal). Only literals short enough to pair
    // are visited, and each of their entries is written without a branch.
    if (litlen_table && shortest_literal <= 5) {
        const uint32_t longest_first = 11 - shortest_literal;
        uint32_t second[1u << 10];
        for (uint32_t k = 0; k < 1u << longest_first; k++) {
            const uint32_t e = table[k];
            const bool single = !(e & 0xC0) && ((e >> 8) & 0xFF) == 1;
            second[k] = single ? (((e >> 16) & 0xFF) << 24) | (e & 63) : 63;
        }
        const int literals = symbol_count < 256 ? symbol_count : 256;
        for (int sym = 0; sym < literals; sym++) {
            const uint32_t l1 = lengths[sym];
            if (l1 == 0 || l1 > longest_first) continue;
            const uint32_t alone = (1u << 8) | ((uint32_t)sym << 16) | l1;
            const uint32_t paired = (2u << 8) | ((uint32_t)sym << 16);
            const uint32_t code1 = literal_code[sym];
            const uint32_t room = 11 - l1;
            for (uint32_t k = 0; k < 1u << room; k++) {
                const uint32_t s2 = second[k];
                table[code1 | (k << l1)] = (s2 & 63) <= room ? (paired | s2) + l1 : alone;
            }
        }
    }
    return true;
}

// Copies a match of `len` bytes from `dist` bytes back. May write up to 31
// bytes past the end of the match (and read up to 15 bytes past `dst`).
__attribute__((always_inline)) static inline void _copy_match_fast(uint8_t* dst, uint32_t dist, uint32_t len) {
    const uint8_t* src = dst - dist;
    if (dist >= 16) {
        // Most matches are short: two blocks unconditionally, then the rest.
        _U8x16 v0, v1;
        std::memcpy(&v0, src, 16);
        std::memcpy(dst, &v0, 16);
        std::memcpy(&v1, src + 16, 16);
        std::memcpy(dst + 16, &v1, 16);
        for (uint32_t i = 32; i < len; i += 16) {
            _U8x16 v;
            std::memcpy(&v, src + i, 16);
            std::memcpy(dst + i, &v, 16);
        }
        return;
    }
    _U8x16 pattern;
#if defined(__SSSE3__)
    _U8x16 v, shuffle;
    std::memcpy(&v, src, 16);
    std::memcpy(&shuffle, _LZ77_REPEAT_SHUFFLE.rows[dist], 16);
    pattern = (_U8x16)_mm_shuffle_epi8((__m128i)v, (__m128i)shuffle);
#else
    for (int i = 0; i < 16; i++) pattern[i] = src[_LZ77_REPEAT_SHUFFLE.rows[dist][i]];
#endif
    const uint32_t step = (uint32_t)_LZ77_REPEAT_STEP[dist];
    std::memcpy(dst, &pattern, 16);
    for (uint32_t i = step; i < len; i += step) std::memcpy(dst + i, &pattern, 16);
}

namespace {

struct _Block_Tables {
    uint32_t litlen[INFLATE_TABLE_ENTRIES];
    uint32_t dist[INFLATE_TABLE_ENTRIES];
    uint32_t codelen[INFLATE_TABLE_ENTRIES];
    uint8_t lit_lengths[288];  // code lengths of the current literal/length code
};

// Result of one run of the fast loop.
enum class _Fast_Stop : uint8_t { Leave, End_Of_Block, Corrupt };

}  // namespace

// The fast loop: runs while at least 24 input bytes remain in the current piece
// and the output position is at most `fast_end`, so that refills are single
// unaligned loads and stores may overrun into the slack without checks.
//
// The next table entry is always looked up before the refill that precedes its
// use: the bits above the count are the very next input bytes, so the lookup
// sees the right bits as long as fewer than 53 have been consumed since the last
// refill (at most 48 here), and its latency overlaps the refill and the match copy.
__attribute__((always_inline)) static inline _Fast_Stop _decode_fast(_Inflate_State* s, const uint32_t* lt,
                                                                     const uint32_t* dt, uint8_t* out,
                                                                     int64_t expected, int64_t fast_end,
                                                                     int64_t* pos_io) {
    uint64_t bb = s->bitbuf;
    // Only the low 6 bits of `bc` are the bit count: whole entries are
    // subtracted from it (their low 6 bits are the bits they consume), which
    // keeps the mask off the symbol chain.
    uint32_t bc = s->bitcount;
    const uint8_t* const in_start = s->in;
    const uint8_t* in = s->in;
    const uint8_t* const in_fast_end = s->in + (s->in_left - 24);  // caller checked in_left >= 24
    uint8_t* op = out + *pos_io;
    uint8_t* const op_fast_end = out + fast_end;  // caller checked pos <= fast_end
    uint8_t* const op_expected = out + expected;
    _Fast_Stop stop = _Fast_Stop::Leave;
#define LMK_REFILL_FAST()                       \
    do {                                        \
        bb |= common::load_le64(in) << (bc & 63);      \
        in += (~bc & 63) >> 3;                  \
        bc |= 56;                               \
    } while (0)
#define LMK_STORE_LITERALS(entry)                  \
    do {                                           \
        uint16_t two_ = (uint16_t)((entry) >> 16); \
        std::memcpy(op, &two_, 2);                 \
        op += ((entry) >> 8) & 0xFF;               \
        bb >>= (entry) & 63;                       \
        bc -= (entry);                             \
    } while (0)
    LMK_REFILL_FAST();
    uint32_t e = lt[bb & 2047];
    do {
        // Here at least 56 bits are in the buffer and `e` is the next entry.
        if (!(e & 0xC0)) {
            // Up to three literal entries (each one or two bytes, at most 11
            // bits) per refill, each looked up while the previous is stored.
            LMK_STORE_LITERALS(e);
            e = lt[bb & 2047];
            if (!(e & 0xC0)) {
                LMK_STORE_LITERALS(e);
                e = lt[bb & 2047];
                if (!(e & 0xC0)) {
                    LMK_STORE_LITERALS(e);
                    e = lt[bb & 2047];
                    LMK_REFILL_FAST();
                    continue;
                }
            }
            LMK_REFILL_FAST();
        }
        if (__builtin_expect((e & INFLATE_ENTRY_SUBTABLE) != 0, 0)) {
            e = lt[(e >> 16) + ((bb >> 11) & 15)];
            if (!(e & INFLATE_ENTRY_NONLITERAL)) {
                *op++ = (uint8_t)(e >> 16);
                bb >>= e & 63;
                bc -= e;
                e = lt[bb & 2047];
                LMK_REFILL_FAST();
                continue;
            }
        }
        // A length, the end of block or an invalid entry (both of the latter have
        // nothing in bits 16 to 31); 56 bits cover a length code with its extra
        // bits (20) and a distance code with its extra bits (28).
        const uint32_t base = e >> 16;
        if (__builtin_expect(base == 0, 0)) {
            const uint32_t n = e & 63;
            if (n == 0) {
                stop = _Fast_Stop::Corrupt;
            } else {
                bb >>= n;
                bc -= n;
                stop = _Fast_Stop::End_Of_Block;
            }
            break;
        }
        // Extra bits are at most 13: the masks below never shift by 64. The code
        // and its extra bits are dropped by two shifts, which is one step
        // shorter than adding the counts first.
        const uint32_t extra = (e >> 8) & 0xFF;
        uint64_t after_code = bb >> (e & 63);
        const uint32_t len = base + (uint32_t)(after_code & ((1ull << extra) - 1));
        bb = after_code >> extra;
        bc -= e;
        bc -= extra;
        uint32_t d = dt[bb & 2047];
        if (__builtin_expect((d & INFLATE_ENTRY_SUBTABLE) != 0, 0)) d = dt[(d >> 16) + ((bb >> 11) & 15)];
        if (__builtin_expect(d == 0, 0)) {
            stop = _Fast_Stop::Corrupt;
            break;
        }
        const uint32_t dextra = (d >> 8) & 0xFF;
        after_code = bb >> (d & 63);
        const uint32_t dist = (d >> 16) + (uint32_t)(after_code & ((1ull << dextra) - 1));
        bb = after_code >> dextra;
        bc -= d;
        bc -= dextra;
        // dist - 1 wraps for a distance of 0, so one comparison refuses both a
        // zero distance and one reaching before the start of the output.
        if (__builtin_expect((uint64_t)(dist - 1) >= (uint64_t)(op - out) || (int64_t)len > op_expected - op, 0)) {
            stop = _Fast_Stop::Corrupt;
            break;
        }
        e = lt[bb & 2047];
        LMK_REFILL_FAST();
        _copy_match_fast(op, dist, len);
        op += len;
    } while (in <= in_fast_end && op <= op_fast_end);
#undef LMK_REFILL_FAST
#undef LMK_STORE_LITERALS
    // The entry looked up last is dropped; the careful loop reads it again.
    s->bitbuf = bb;
    s->bitcount = bc & 63;
    s->in_left -= in - in_start;
    s->in = in;
    *pos_io = op - out;
    return stop;
}

typedef _Fast_Stop (*_Fast_Loop_Fn)(_Inflate_State*, const uint32_t*, const uint32_t*, uint8_t*, int64_t, int64_t,
                                     int64_t*);

// The fast loop is a function of its own so that the careful loop's state
// takes no registers from it.
__attribute__((noinline)) static _Fast_Stop _decode_fast_generic(_Inflate_State* s, const uint32_t* lt,
                                                                 const uint32_t* dt, uint8_t* out, int64_t expected,
                                                                 int64_t fast_end, int64_t* pos_io) {
    return _decode_fast(s, lt, dt, out, expected, fast_end, pos_io);
}

#if defined(__x86_64__)
// The same loop compiled for BMI2: variable shifts and the extra-bit masks
// become single instructions (shrx, bzhi) on the symbol chain.
__attribute__((target("bmi2"), noinline)) static _Fast_Stop _decode_fast_bmi2(_Inflate_State* s, const uint32_t* lt,
                                                                              const uint32_t* dt, uint8_t* out,
                                                                              int64_t expected, int64_t fast_end,
                                                                              int64_t* pos_io) {
    return _decode_fast(s, lt, dt, out, expected, fast_end, pos_io);
}
#endif

static _Fast_Loop_Fn _select_fast_loop() {
#if defined(__x86_64__)
    if (common::cpu_features().bmi2) return _decode_fast_bmi2;
#endif
    return _decode_fast_generic;
}

// Decodes symbols until the end of the block. `pos` is the output position.
static _Block_End _decode_block(_Inflate_State* s, const _Block_Tables* t, uint8_t* out, int64_t out_cap,
                                int64_t expected, int64_t* pos_io) {
    static const _Fast_Loop_Fn fast = _select_fast_loop();
    const uint32_t* lt = t->litlen;
    const uint32_t* dt = t->dist;
    int64_t pos = *pos_io;
    // A fast round starts at most here: it stores at most 6 literal bytes and
    // one match of up to 258 bytes plus 29 bytes of copy overrun.
    const int64_t fast_end = (out_cap - INFLATE_OUTPUT_SLACK < expected ? out_cap - INFLATE_OUTPUT_SLACK : expected) - 260;

    for (;;) {
        if (s->in_left >= 24 && pos <= fast_end) {
            _Fast_Stop stop = fast(s, lt, dt, out, expected, fast_end, &pos);
            if (stop != _Fast_Stop::Leave) {
                *pos_io = pos;
                return stop == _Fast_Stop::End_Of_Block ? _Block_End::End_Of_Block : _Block_End::Corrupt;
            }
            continue;
        }
        // Careful loop: one symbol at a time, every step checked.
        if (s->bitcount < 48) _fast_zlib_refill_slow(s);
        uint32_t bc = s->bitcount;
        uint32_t e = lt[s->bitbuf & 2047];
        if (e & INFLATE_ENTRY_SUBTABLE) e = lt[(e >> 16) + ((s->bitbuf >> 11) & 15)];
        uint32_t n = e & 63;
        if (!(e & INFLATE_ENTRY_NONLITERAL)) {
            uint32_t count = (e >> 8) & 0xFF;
            uint8_t lit1 = (uint8_t)(e >> 16);
            if (n > bc) {
                // Too few bits for the pair: the first literal alone may still fit.
                if (count == 2 && t->lit_lengths[lit1] <= bc) {
                    if (pos + 1 > expected) {
                        *pos_io = pos;
                        return _Block_End::Corrupt;
                    }
                    out[pos++] = lit1;
                    _take_bits(s, t->lit_lengths[lit1]);
                    continue;
                }
                *pos_io = pos;
                return _Block_End::Input_Ended;
            }
            if (pos + count > expected) {
                if (count == 2 && pos + 1 == expected) {
                    out[pos++] = lit1;
                    _take_bits(s, t->lit_lengths[lit1]);
                    *pos_io = pos;
                    return _Block_End::Done;
                }
                *pos_io = pos;
                return _Block_End::Corrupt;
            }
            out[pos] = lit1;
            if (count == 2) out[pos + 1] = (uint8_t)(e >> 24);
            pos += count;
            _take_bits(s, n);
            continue;
        }
        if (n == 0 || n > bc) {
            *pos_io = pos;
            // Zero bits past the end of the input may look like an unused code.
            return (n > bc || (s->exhausted && bc < 15)) ? _Block_End::Input_Ended : _Block_End::Corrupt;
        }
        if ((e >> 16) == 0) {
            _take_bits(s, n);
            *pos_io = pos;
            return _Block_End::End_Of_Block;
        }
        _take_bits(s, n);
        uint32_t extra = (e >> 8) & 0xFF;
        if (s->bitcount < extra) {
            *pos_io = pos;
            return _Block_End::Input_Ended;
        }
        uint32_t len = (e >> 16) + _take_bits(s, extra);
        uint32_t d = dt[s->bitbuf & 2047];
        if (d & INFLATE_ENTRY_SUBTABLE) d = dt[(d >> 16) + ((s->bitbuf >> 11) & 15)];
        uint32_t dn = d & 63;
        if (d == 0 || dn > s->bitcount) {
            *pos_io = pos;
            return (dn > s->bitcount || (s->exhausted && s->bitcount < 15)) ? _Block_End::Input_Ended
                                                                           : _Block_End::Corrupt;
        }
        _take_bits(s, dn);
        uint32_t dextra = (d >> 8) & 0xFF;
        if (s->bitcount < dextra) {
            *pos_io = pos;
            return _Block_End::Input_Ended;
        }
        uint32_t dist = (d >> 16) + _take_bits(s, dextra);
        if (dist == 0 || (int64_t)dist > pos || pos + len > expected) {
            *pos_io = pos;
            return _Block_End::Corrupt;
        }
        if (pos + len + 32 <= out_cap) {
            _copy_match_fast(out + pos, dist, len);
        } else {
            for (uint32_t i = 0; i < len; i++) out[pos + i] = out[pos + i - dist];
        }
        pos += len;
    }
}

static void _build_fixed_tables(_Block_Tables* t) {
    uint8_t lens[288 + 32];
    for (int i = 0; i < 144; i++) lens[i] = 8;
    for (int i = 144; i < 256; i++) lens[i] = 9;
    for (int i = 256; i < 280; i++) lens[i] = 7;
    for (int i = 280; i < 288; i++) lens[i] = 8;
    for (int i = 288; i < 320; i++) lens[i] = 5;
    std::memcpy(t->lit_lengths, lens, 288);
    _fast_build_huffman(t->litlen, std::span<const uint8_t>(lens, 288), 288, true, false);
    _fast_build_huffman(t->dist, std::span<const uint8_t>(lens + 288, 32), 32, false, true);
}

// Reads a dynamic block header and builds its tables.
static _Block_End _read_dynamic_header(_Inflate_State* s, _Block_Tables* t) {
    if (!_need_bits(s, 14)) return _Block_End::Input_Ended;
    uint32_t hlit = _take_bits(s, 5);
    uint32_t hdist = _take_bits(s, 5);
    uint32_t hclen = _take_bits(s, 4);
    if (hlit > 29 || hdist > 29) return _Block_End::Corrupt;
    const uint32_t nlit = hlit + 257, ndist = hdist + 1, nclen = hclen + 4;
    uint8_t clens[19] = {};
    for (uint32_t i = 0; i < nclen; i++) {
        if (!_need_bits(s, 3)) return _Block_End::Input_Ended;
        clens[_Z_CODELEN_ORDER[i]] = (uint8_t)_take_bits(s, 3);
    }
    if (!_fast_build_huffman(t->codelen, std::span<const uint8_t>(clens, 19), 19, false, false))
        return _Block_End::Corrupt;

    uint8_t lens[286 + 30];
    const uint32_t total = nlit + ndist;
    uint32_t i = 0;
    while (i < total) {
        if (s->bitcount < 14) _fast_zlib_refill_slow(s);
        uint32_t e = t->codelen[s->bitbuf & 2047];
        uint32_t n = e & 63;
        if (e == 0) return s->exhausted && s->bitcount < 7 ? _Block_End::Input_Ended : _Block_End::Corrupt;
        if (n > s->bitcount) return _Block_End::Input_Ended;
        _take_bits(s, n);
        uint32_t sym = e >> 16;
        if (sym < 16) {
            lens[i++] = (uint8_t)sym;
            continue;
        }
        uint32_t repeat = 0;
        uint8_t value = 0;
        if (sym == 16) {
            if (i == 0) return _Block_End::Corrupt;
            if (s->bitcount < 2) return _Block_End::Input_Ended;
            repeat = 3 + _take_bits(s, 2);
            value = lens[i - 1];
        } else if (sym == 17) {
            if (s->bitcount < 3) return _Block_End::Input_Ended;
            repeat = 3 + _take_bits(s, 3);
        } else {
            if (s->bitcount < 7) return _Block_End::Input_Ended;
            repeat = 11 + _take_bits(s, 7);
        }
        if (i + repeat > total) return _Block_End::Corrupt;
        std::memset(lens + i, value, repeat);
        i += repeat;
    }
    // A block whose code has no end-of-block symbol can never end: what it
    // gives is an unterminated stream, refused as zlib refuses it.
    if (lens[256] == 0) return _Block_End::Corrupt;
    std::memset(t->lit_lengths, 0, sizeof(t->lit_lengths));
    std::memcpy(t->lit_lengths, lens, nlit);
    if (!_fast_build_huffman(t->litlen, std::span<const uint8_t>(lens, nlit), (int)nlit, true, false))
        return _Block_End::Corrupt;
    if (!_fast_build_huffman(t->dist, std::span<const uint8_t>(lens + nlit, ndist), (int)ndist, false, true))
        return _Block_End::Corrupt;
    return _Block_End::End_Of_Block;
}

// Copies a stored block: first the bytes left in the bit buffer, then straight
// from the input pieces.
static _Block_End _copy_stored(_Inflate_State* s, uint8_t* out, int64_t expected, int64_t* pos_io) {
    _take_bits(s, s->bitcount & 7);
    if (!_need_bits(s, 32)) return _Block_End::Input_Ended;
    uint32_t len = _take_bits(s, 16);
    uint32_t nlen = _take_bits(s, 16);
    if (nlen != (~len & 0xFFFF)) return _Block_End::Corrupt;
    int64_t pos = *pos_io;
    if (pos + len > expected) return _Block_End::Corrupt;
    while (len > 0 && s->bitcount >= 8) {
        out[pos++] = (uint8_t)_take_bits(s, 8);
        len--;
    }
    if (len > 0) {
        s->bitbuf = 0;  // drop the look-ahead bits: the input pointer is exact now
        s->bitcount = 0;
        while (len > 0) {
            if (s->in_left == 0 && !_next_piece(s)) {
                s->exhausted = true;
                *pos_io = pos;
                return _Block_End::Input_Ended;
            }
            int64_t take = s->in_left < (int64_t)len ? s->in_left : (int64_t)len;
            std::memcpy(out + pos, s->in, (size_t)take);
            s->in += take;
            s->in_left -= take;
            pos += take;
            len -= (uint32_t)take;
        }
    }
    *pos_io = pos;
    return _Block_End::End_Of_Block;
}

// After the final block: the stream's Adler-32 (big-endian, from the next
// byte boundary) against the one summed, then whatever input is left.
static void _read_adler_trailer(_Inflate_State* s, uint32_t adler, Inflate_Result* r) {
    _take_bits(s, s->bitcount & 7);
    if (!_need_bits(s, 32)) {
        r->check = Inflate_Check::Missing;
        return;
    }
    const uint32_t stored = __builtin_bswap32(_take_bits(s, 32));
    r->check = stored == adler ? Inflate_Check::Passed : Inflate_Check::Failed;
    // Whole bytes still in the bit buffer were read from the input already.
    int64_t left = s->bitcount / 8 + s->in_left;
    s->in_left = 0;
    while (_next_piece(s)) {
        left += s->in_left;
        s->in_left = 0;
    }
    r->trailing = left;
}

Inflate_Result _fast_png_inflate_stream(std::span<const uint8_t> png, const uint8_t* first, int64_t first_len,
                                        int64_t next_chunk_offset, const std::span<const uint8_t>* pieces,
                                        int64_t piece_count, uint8_t* out, int64_t out_cap, int64_t expected,
                                        bool allow_partial) {
    Inflate_Result r;
    if (expected < 0 || out_cap < expected || (!out && out_cap > 0)) return r;

    _Inflate_State s;
    s.png = png.empty() ? nullptr : png.data();
    s.png_len = (int64_t)png.size();
    s.in = first;
    s.in_left = first && first_len > 0 ? first_len : 0;
    s.pieces = pieces;
    s.piece_count = pieces && piece_count > 0 ? piece_count : 0;
    s.chunk_offset = next_chunk_offset;

    _fast_zlib_refill_slow(&s);
    if (s.bitcount < 16) return r;
    uint32_t cmf = _take_bits(&s, 8);
    uint32_t flg = _take_bits(&s, 8);
    if ((cmf & 15) != 8 || (cmf >> 4) > 7 || (flg & 0x20) || ((cmf << 8) | flg) % 31 != 0) return r;

    _Block_Tables t;  // the decoding tables live in this frame (about 72 KiB)
    bool fixed_ready = false;
    int64_t pos = 0;
    bool final_block = false;
    _Block_End end = _Block_End::End_Of_Block;
    // The Adler-32 of the output, summed after every block while its bytes
    // are still in the cache.
    uint32_t adler = 1;
    int64_t summed = 0;
    while (!final_block) {
        if (summed < pos) {
            adler = adler32(out + summed, (size_t)(pos - summed), adler);
            summed = pos;
        }
        if (!_need_bits(&s, 3)) {
            end = _Block_End::Input_Ended;
            break;
        }
        final_block = _take_bits(&s, 1) != 0;
        uint32_t type = _take_bits(&s, 2);
        if (type == 0) {
            end = _copy_stored(&s, out, expected, &pos);
            if (end != _Block_End::End_Of_Block) break;
            continue;
        }
        if (type == 1) {
            if (!fixed_ready) _build_fixed_tables(&t);
            fixed_ready = true;
        } else if (type == 2) {
            fixed_ready = false;
            end = _read_dynamic_header(&s, &t);
            if (end != _Block_End::End_Of_Block) break;
        } else {
            end = _Block_End::Corrupt;
            break;
        }
        end = _decode_block(&s, &t, out, out_cap, expected, &pos);
        if (end != _Block_End::End_Of_Block) break;
    }

    r.produced = pos;
    switch (end) {
    case _Block_End::End_Of_Block: r.ok = pos == expected || (allow_partial && pos >= 1); break;
    case _Block_End::Done: r.ok = true; break;
    case _Block_End::Input_Ended: r.ok = allow_partial && pos >= 1; break;
    case _Block_End::Corrupt: r.ok = false; break;
    }
    if (!r.ok) return r;
    if (end == _Block_End::Done) {
        r.check = Inflate_Check::Overlong;
    } else if (end == _Block_End::End_Of_Block) {
        adler = adler32(out + summed, (size_t)(pos - summed), adler);
        _read_adler_trailer(&s, adler, &r);
    }
    return r;
}

// ---------------------------------------------------------------------------
// Per-thread inflate buffer. Batch decoding starts new worker threads for every
// batch, so the buffer is released when its thread ends instead of being kept.
// The holder is plain thread storage whose release is registered when the
// first buffer is made (a thread_local with a destructor would stop the
// process when the runtime cannot register it).

namespace {

std::atomic<int64_t> _tls_live_buffers{0};

struct _Tls_Inflate_Buffer {
    uint8_t* _tls_inflate_ptr;
    int64_t _tls_inflate_cap;
    bool release_registered;

    void release() {
        if (_tls_inflate_ptr) {
            ::operator delete(_tls_inflate_ptr, std::align_val_t(64));
            _tls_live_buffers.fetch_sub(1, std::memory_order_relaxed);
        }
        _tls_inflate_ptr = nullptr;
        _tls_inflate_cap = 0;
    }
};

thread_local _Tls_Inflate_Buffer _tls_inflate = {};

void _release_tls_inflate(void*) {
    _tls_inflate.release();
    _tls_inflate.release_registered = false;
}

constexpr int64_t _TLS_INFLATE_MIN_BYTES = 67108928;  // 64 MiB + 64 bytes
constexpr int64_t _TLS_INFLATE_GRANULE = 65536;
constexpr int64_t _TLS_INFLATE_MAX_BYTES = (int64_t)1 << 40;

}  // namespace

uint8_t* _acquire_tls_inflate_slice(int64_t needed) {
    _Tls_Inflate_Buffer& b = _tls_inflate;
    if (needed < 0) return nullptr;
    if (b._tls_inflate_ptr && b._tls_inflate_cap >= needed) return b._tls_inflate_ptr;
    b.release();
    if (needed > _TLS_INFLATE_MAX_BYTES) return nullptr;
    if (!b.release_registered) {
        if (!common::call_at_thread_exit(_release_tls_inflate, nullptr)) {
            common::note_allocation_failure();
            return nullptr;
        }
        b.release_registered = true;
    }
    int64_t size = needed > _TLS_INFLATE_MIN_BYTES ? needed : _TLS_INFLATE_MIN_BYTES;
    size = (size + _TLS_INFLATE_GRANULE - 1) / _TLS_INFLATE_GRANULE * _TLS_INFLATE_GRANULE;
    void* p = ::operator new((size_t)size, std::align_val_t(64), std::nothrow);
    if (!p) {
        common::note_allocation_failure();
        return nullptr;
    }
    _tls_live_buffers.fetch_add(1, std::memory_order_relaxed);
    b._tls_inflate_ptr = (uint8_t*)p;
    b._tls_inflate_cap = size;
    return b._tls_inflate_ptr;
}

int64_t _tls_inflate_capacity() { return _tls_inflate._tls_inflate_cap; }

int64_t _tls_inflate_live_buffers() { return _tls_live_buffers.load(std::memory_order_relaxed); }

}  // namespace image
