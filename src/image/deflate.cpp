// zlib/deflate encoder: fast single-probe matcher with a precomputed code,
// hash-chain matcher with an exact-cost choice of code, and the length-limited
// canonical Huffman builder.

#include "image/deflate.h"
#include "image/image_internal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include "common/assert.h"
#include "common/bytes.h"
#include "common/memory.h"
#include "image/crc32_internal.h"

namespace image {

// _put_bits copies whole words to the output, and deflate wants the lowest bits first;
// _match_length also relies on this byte order.
static_assert(std::endian::native == std::endian::little, "the encoder stores and compares words little-endian");

// ---------------------------------------------------------------------------
// Byte_Buffer

static std::pmr::memory_resource* _buffer_resource(const Byte_Buffer* b) {
    return b->allocator ? b->allocator : std::pmr::get_default_resource();
}

// Grows to exactly `capacity` bytes and never shrinks. A failed allocation leaves contents, size
// and capacity as they were.
static bool _byte_buffer_grow_to(Byte_Buffer* b, size_t capacity) {
    if (capacity <= b->capacity) return true;
    std::pmr::memory_resource* res = _buffer_resource(b);
    void* p = nullptr;
    try {
        p = res->allocate(capacity, 16);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        return false;
    }
    if (!p) return false;
    if (b->size) std::memcpy(p, b->data, b->size);
    // The resource must get back the size and alignment it was asked for, so `capacity` has to
    // stay the allocated size.
    if (b->data) res->deallocate(b->data, b->capacity, 16);
    b->data = static_cast<uint8_t*>(p);
    b->capacity = capacity;
    return true;
}

bool byte_buffer_reserve(Byte_Buffer* buffer, size_t capacity) { return _byte_buffer_grow_to(buffer, capacity); }

bool byte_buffer_reserve_extra(Byte_Buffer* buffer, size_t extra) {
    if (extra > SIZE_MAX - buffer->size) return false;
    return _byte_buffer_grow_to(buffer, buffer->size + extra);
}

// `bytes` must not point into this buffer: growing frees the old storage before the copy reads. On
// failure nothing has been appended.
bool byte_buffer_append(Byte_Buffer* buffer, const void* bytes, size_t count) {
    if (count == 0) return true;
    if (count > SIZE_MAX - buffer->size) return false;
    size_t needed = buffer->size + count;
    if (needed > buffer->capacity) {
        // Doubling keeps repeated small appends cheap: 60 bytes held in 64, plus 10, asks for 128.
        // If that cannot be had, the exact 70 is tried.
        size_t grown = buffer->capacity > SIZE_MAX / 2 ? needed : std::max(needed, buffer->capacity * 2);
        if (grown < 64) grown = 64;
        if (!_byte_buffer_grow_to(buffer, grown) && !_byte_buffer_grow_to(buffer, needed)) return false;
    }
    std::memcpy(buffer->data + buffer->size, bytes, count);
    buffer->size += count;
    return true;
}

void byte_buffer_free(Byte_Buffer* buffer) {
    if (buffer->data) _buffer_resource(buffer)->deallocate(buffer->data, buffer->capacity, 16);
    buffer->data = nullptr;
    buffer->size = 0;
    buffer->capacity = 0;
}

// ---------------------------------------------------------------------------
// The precomputed "image" code. Filtered image rows are dominated by bytes near
// 0 and 255 (small positive and negative differences), so those get the
// shortest literal codes. Both codes are complete (Kraft sum exactly 1).

static constexpr int LIT_SYMBOLS = 286;
static constexpr int DIST_SYMBOLS = 30;

// In units of 1/512 the literals and the end symbol claim 451 and the length symbols 61, together
// 512. The prebuilt header bytes spell out these lengths, so both must change together.
static constexpr std::array<uint8_t, LIT_SYMBOLS> _make_image_lit_lengths() {
    std::array<uint8_t, LIT_SYMBOLS> l{};
    for (int s = 0; s < LIT_SYMBOLS; ++s) {
        uint8_t v = 9;
        if (s == 0) v = 3;
        else if (s == 1) v = 5;
        else if (s <= 3) v = 6;
        else if (s <= 11) v = 7;
        else if (s <= 23) v = 8;
        else if (s <= 232) v = 9;
        else if (s <= 244) v = 8;
        else if (s <= 252) v = 7;
        else if (s <= 254) v = 6;
        else if (s == 255) v = 5;
        else if (s == 256) v = 8;
        else if (s <= 264) v = 7;
        else if (s <= 272) v = 8;
        else v = 9;
        l[s] = v;
    }
    return l;
}

static constexpr std::array<uint8_t, DIST_SYMBOLS> _make_image_dist_lengths() {
    std::array<uint8_t, DIST_SYMBOLS> l{};
    for (int s = 0; s < DIST_SYMBOLS; ++s) l[s] = s <= 3 ? 4 : (s <= 25 ? 5 : 6);
    return l;
}

// Deflate sends a Huffman code from its highest bit but the writer fills from the lowest, so 110
// is stored as 011.
static constexpr uint32_t _reverse_bits(uint32_t code, int length) {
    uint32_t r = 0;
    for (int k = 0; k < length; ++k) {
        r = (r << 1) | (code & 1u);
        code >>= 1;
    }
    return r;
}

// Canonical codes of RFC 1951 section 3.2.2, packed as (length << 16) | reversed code.
template <size_t N>
static constexpr std::array<uint32_t, N> _canonical_packed(const std::array<uint8_t, N>& lengths) {
    uint32_t bl_count[16] = {};
    for (uint8_t l : lengths) bl_count[l]++;
    bl_count[0] = 0;
    uint32_t next_code[16] = {};
    uint32_t code = 0;
    for (int bits = 1; bits < 16; ++bits) {
        // The first code of a length follows the last one a bit shorter, with a zero added. In the
        // image code byte 0 takes 000, so 5-bit codes start at 4: byte 1 gets 00100 and byte 255
        // gets 00101, stored as 10100.
        code = (code + bl_count[bits - 1]) << 1;
        next_code[bits] = code;
    }
    std::array<uint32_t, N> packed{};
    for (size_t s = 0; s < N; ++s) {
        int l = lengths[s];
        if (l) packed[s] = ((uint32_t)l << 16) | _reverse_bits(next_code[l]++, l);
    }
    return packed;
}

static constexpr std::array<uint8_t, LIT_SYMBOLS> IMAGE_LIT_LENGTHS = _make_image_lit_lengths();
static constexpr std::array<uint8_t, DIST_SYMBOLS> IMAGE_DIST_LENGTHS = _make_image_dist_lengths();
static constexpr std::array<uint32_t, LIT_SYMBOLS> lit_packed = _canonical_packed(IMAGE_LIT_LENGTHS);
static constexpr std::array<uint32_t, DIST_SYMBOLS> dist_packed = _canonical_packed(IMAGE_DIST_LENGTHS);

// The dynamic block header declaring the image code: 398 bits, i.e. these 49
// bytes followed by 6 pending bits of value 15 (BFINAL 1, BTYPE 2, HLIT 29,
// HDIST 29, HCLEN 15, then the code-length code and the 316 lengths).
static constexpr uint8_t dyn_hdr_bytes[52] = {
    0xed, 0xfd, 0x07, 0x60, 0xdb, 0x30, 0x0c, 0x03, 0x00, 0x40, 0x76, 0x7e, 0xfa, 0xef, 0xfe, 0xff,  //
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  //
    0xff, 0xff, 0xff, 0x7f, 0xfd, 0x37, 0x3f, 0xb6, 0x9a, 0x9f, 0xfe, 0xee, 0x7f, 0x1e, 0xfd, 0xff,  //
    0x8f, 0x00, 0x00, 0x00};
static constexpr int DYN_HDR_BYTE_COUNT = 49;
static constexpr uint32_t DYN_HDR_PENDING_BITS = 15;
static constexpr uint32_t DYN_HDR_PENDING_COUNT = 6;
static constexpr uint64_t DYN_HDR_BITS = 398;
// A custom header: 3 + 5 + 5 + 4 header bits, 19 code-length lengths of 3 bits
// and 316 code lengths of 4 bits each.
static constexpr uint64_t CUSTOM_HDR_BITS = 1338;

// Four-bit values with their bits reversed. A custom header gives the lengths 0..15 a 4-bit code
// each, so the canonical code of a length is its own value.
static constexpr uint8_t rev4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
static constexpr uint8_t _Z_CODELEN_ORDER_W[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Length code (0..28, i.e. symbol - 257) by length - 3.
static constexpr std::array<uint8_t, 256> _make_len_codes() {
    std::array<uint8_t, 256> t{};
    for (uint32_t v = 0; v < 256; ++v) {
        uint32_t L = v + 3;
        uint32_t c;
        if (L <= 10) c = L - 3;
        else if (L == 258) c = 28;
        else {
            // The top set bit of v picks a group of four codes, the next two bits the code in it.
            // Length 20: v = 17, b = 4, c = 8 + 0 + 4 = 12. Length 258 is handled above because
            // this would give 27.
            uint32_t b = 31 - (uint32_t)std::countl_zero(v);
            c = 4 * (b - 2) + ((v >> (b - 2)) & 3) + 4;
        }
        t[v] = (uint8_t)c;
    }
    return t;
}
static constexpr std::array<uint8_t, 256> LEN_CODE = _make_len_codes();

// `d` must be at least 1. Above 4, the top bit of d - 1 picks a pair of codes and the next bit one
// of the two: 100 gives b = 6 and 10 + 1 + 2 = 13.
static inline uint32_t _dist_code(uint32_t d) {
    if (d <= 4) return d - 1;
    uint32_t v = d - 1;
    uint32_t b = 31 - (uint32_t)std::countl_zero(v);
    return 2 * (b - 1) + ((v >> (b - 1)) & 1) + 2;
}

// ---------------------------------------------------------------------------
// Bit writer: 64-bit accumulator filled from the least significant bit, 32 bits
// stored at a time. The caller has reserved enough output.

struct _Bit_Writer {
    uint64_t acc = 0;
    uint32_t count = 0;
    uint8_t* p = nullptr;
};

// `bits` must have nothing set at or above `count`, or it would be ORed into the next field.
static inline void _put_bits(_Bit_Writer& w, uint32_t bits, uint32_t count) {
    w.acc |= (uint64_t)bits << w.count;
    w.count += count;
    if (w.count >= 32) {
        uint32_t lo = (uint32_t)w.acc;
        std::memcpy(w.p, &lo, 4);
        w.p += 4;
        w.acc >>= 32;
        w.count -= 32;
    }
}

static inline void _put_code(_Bit_Writer& w, uint32_t packed) { _put_bits(w, packed & 0xFFFFu, packed >> 16); }

static inline void _flush_bits(_Bit_Writer& w) {
    while (w.count > 0) {
        *w.p++ = (uint8_t)w.acc;
        w.acc >>= 8;
        w.count = w.count > 8 ? w.count - 8 : 0;
    }
    w.acc = 0;
}

static inline void _put_match(_Bit_Writer& w, const uint32_t* lit, const uint32_t* dist, uint32_t length,
                              uint32_t distance) {
    // A decoder reads the parts in this order. Length 20 at distance 100 is length code 12 with
    // extra 20 - 19 = 1, then distance code 13 with extra 100 - 97 = 3.
    uint32_t lc = LEN_CODE[length - 3];
    _put_code(w, lit[257 + lc]);
    if (_Z_LEN_EXTRA[lc]) _put_bits(w, length - _Z_LEN_BASE[lc], _Z_LEN_EXTRA[lc]);
    uint32_t dc = _dist_code(distance);
    _put_code(w, dist[dc]);
    if (_Z_DIST_EXTRA[dc]) _put_bits(w, distance - _Z_DIST_BASE[dc], _Z_DIST_EXTRA[dc]);
}

// Overwrites the accumulator, so it must come first, on a fresh writer at a byte boundary.
static inline void _put_image_header(_Bit_Writer& w) {
    std::memcpy(w.p, dyn_hdr_bytes, DYN_HDR_BYTE_COUNT);
    w.p += DYN_HDR_BYTE_COUNT;
    w.acc = DYN_HDR_PENDING_BITS;
    w.count = DYN_HDR_PENDING_COUNT;
}

// Length of the common prefix of a and b from `start` up to `limit`, 8 bytes at a time.
static inline size_t _match_length(const uint8_t* a, const uint8_t* b, size_t start, size_t limit) {
    size_t k = start;
    while (k + 8 <= limit) {
        uint64_t x = common::load_le64(a + k) ^ common::load_le64(b + k);
        // The lowest set bit lies in the first byte that differs: bit 19 means bytes 0 and 1
        // agree.
        if (x) return k + ((size_t)std::countr_zero(x) >> 3);
        k += 8;
    }
    while (k < limit && a[k] == b[k]) ++k;
    return k;
}

// ---------------------------------------------------------------------------
// Fast matcher (levels 0 and 1): one probe per position into a 16,384-slot
// table of 4-byte hashes, one hash insertion per match, growing literal steps
// after long runs without a match, everything coded with the image code.

static uint8_t* _compress_fast(const uint8_t* data, size_t length, uint8_t* dst) {
    constexpr int HASH_BITS = 14;
    int32_t table[1 << HASH_BITS];
    std::fill_n(table, 1 << HASH_BITS, -1);

    _Bit_Writer w;
    w.p = dst;
    _put_image_header(w);

    size_t p = 0;
    uint32_t misses = 0;
    if (length > 8) {
        // Stopping 8 bytes short keeps the 4-byte loads and the literal steps of up to 4 inside
        // the data.
        const size_t end = length - 8;
        while (p < end) {
            uint32_t v = common::load_le32(data + p);
            uint32_t slot = (v * 0x1E35A7BDu) >> (32 - HASH_BITS);
            int32_t c = table[slot];
            table[slot] = (int32_t)p;
            // Different words can share a slot, so the four bytes are compared too. A match may
            // overlap itself: in a run of equal bytes, position 1 matches position 0 at distance
            // 1.
            if (c >= 0 && p - (size_t)c <= 32768 && common::load_le32(data + c) == v) {
                size_t limit = std::min<size_t>(length - p, 258);
                size_t len = _match_length(data + p, data + c, 4, limit);
                _put_match(w, lit_packed.data(), dist_packed.data(), (uint32_t)len, (uint32_t)(p - (size_t)c));
                p += len;
                // Of the positions a match covers, the first is already in the table and the last
                // is added here; those between are left out.
                if (p < end) {
                    uint32_t v1 = common::load_le32(data + p - 1);
                    table[(v1 * 0x1E35A7BDu) >> (32 - HASH_BITS)] = (int32_t)(p - 1);
                }
                misses = 0;
            } else {
                ++misses;
                // Misses 1 to 7 code one literal per probe, 8 to 23 two, later ones four, so data
                // without matches costs fewer probes.
                size_t step = misses < 8 ? 1 : (misses < 24 ? 2 : 4);
                for (size_t k = 0; k < step; ++k) _put_code(w, lit_packed[data[p + k]]);
                p += step;
            }
        }
    }
    for (; p < length; ++p) _put_code(w, lit_packed[data[p]]);
    _put_code(w, lit_packed[256]);
    _flush_bits(w);
    return w.p;
}

// ---------------------------------------------------------------------------
// Chained matcher (levels 2 and up).

static constexpr uint32_t WINDOW = 32768;
static constexpr uint32_t WINDOW_MASK = WINDOW - 1;
static constexpr int CHAIN_HASH_BITS = 15;

static inline uint32_t _hash3(const uint8_t* p) {
    uint32_t v = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16);
    return (v * 0x1E35A7BDu) >> (32 - CHAIN_HASH_BITS);
}

// Walks the chain from `cand` for the longest match at position i. `best` holds
// the length to beat (2 means none yet).
static inline void _walk_chain(const uint8_t* data, size_t length, size_t i, int32_t cand, const int32_t* chain,
                               uint32_t max_candidates, uint32_t nice, uint32_t* best, uint32_t* best_dist) {
    const size_t limit = std::min<size_t>(length - i, 258);
    const uint8_t* s = data + i;
    for (uint32_t n = 0; cand >= 0 && n < max_candidates; ++n) {
        size_t dist = i - (size_t)cand;
        if (dist < 1 || dist > WINDOW) break;
        const uint8_t* c = data + cand;
        // Byte `*best` is tested first, as a candidate that differs there cannot beat the current
        // match; the `limit` test keeps that index inside the data. Hashes collide, so the first
        // three bytes are compared as well.
        if (*best < limit && c[*best] == s[*best] && c[0] == s[0] && c[1] == s[1] && c[2] == s[2]) {
            size_t len = _match_length(s, c, 3, limit);
            // Three bytes from more than 4096 back are refused: such a distance carries 11 or more
            // extra bits besides its codes.
            if (len > *best && (dist <= 4096 || len >= 4)) {
                *best = (uint32_t)len;
                *best_dist = (uint32_t)dist;
                if (len >= nice || i + len == length) break;
            }
        }
        cand = chain[(size_t)cand & WINDOW_MASK];
    }
}

// Marks a match token: length - 3 sits in bits 16..23 and distance - 1 in the low bits, so length
// 20 at distance 100 is 0x80110063. A literal token is the byte value.
static constexpr uint32_t TOKEN_MATCH = 0x80000000u;

// Returns the end of the written block, or null when the working memory could
// not be obtained.
static uint8_t* _png_zlib_compress_optimal_into(const uint8_t* data, size_t length, int level, uint8_t* dst) {
    const uint32_t max_chain = level >= 5 ? 32 : 16;
    const uint32_t nice = level >= 5 ? 128 : 64;
    const bool lazy = level >= 5;

    common::Temp_Scope scope;
    std::pmr::memory_resource* temp = scope.allocator();
    int32_t* head = nullptr;
    int32_t* chain = nullptr;
    uint32_t* tokens = nullptr;
    try {
        head = static_cast<int32_t*>(temp->allocate(sizeof(int32_t) << CHAIN_HASH_BITS, 64));
        chain = static_cast<int32_t*>(temp->allocate(sizeof(int32_t) * WINDOW, 64));
        // A token covers at least one byte, so `length` tokens are enough.
        tokens = static_cast<uint32_t*>(temp->allocate(sizeof(uint32_t) * (length + 4), 64));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!head || !chain || !tokens) return nullptr;
    // `head` gives the newest position of a hash and `chain` the one before it, indexed by
    // position within the window; -1 ends a chain.
    std::fill_n(head, 1 << CHAIN_HASH_BITS, -1);
    std::fill_n(chain, WINDOW, -1);

    uint32_t lit_count[LIT_SYMBOLS] = {};
    uint32_t dist_count[DIST_SYMBOLS] = {};
    lit_count[256] = 1;
    size_t ntok = 0;

    size_t i = 0;
    if (length >= 4) {
        const size_t end = length - 3;
        while (i < end) {
            uint32_t h = _hash3(data + i);
            // The old head is saved before i replaces it; a walk from the new head would meet i
            // itself at distance 0.
            int32_t old = head[h];
            chain[i & WINDOW_MASK] = old;
            head[h] = (int32_t)i;

            uint32_t best = 2, best_dist = 0;
            if (old >= 0) _walk_chain(data, length, i, old, chain, max_chain, nice, &best, &best_dist);

            // Looks one byte ahead before accepting a match. With 5 bytes at i, 7 at i + 1 make
            // byte i a literal; 6 would not, as the gain must be two or more. Position i + 1 is
            // entered in the chains later, by the next pass or the loop below.
            if (lazy && best >= 3 && best < nice && i + 1 < end) {
                uint32_t next_best = 2, next_dist = 0;
                int32_t c1 = head[_hash3(data + i + 1)];
                if (c1 >= 0) _walk_chain(data, length, i + 1, c1, chain, 16, nice, &next_best, &next_dist);
                if (next_best >= best + 2) {
                    tokens[ntok++] = data[i];
                    lit_count[data[i]]++;
                    ++i;
                    continue;
                }
            }

            if (best >= 3) {
                tokens[ntok++] = TOKEN_MATCH | ((best - 3) << 16) | (best_dist - 1);
                lit_count[257 + LEN_CODE[best - 3]]++;
                dist_count[_dist_code(best_dist)]++;
                size_t stop = std::min<size_t>(i + best, end);
                for (size_t j = i + 1; j < stop; ++j) {
                    uint32_t hj = _hash3(data + j);
                    chain[j & WINDOW_MASK] = head[hj];
                    head[hj] = (int32_t)j;
                }
                i += best;
            } else {
                tokens[ntok++] = data[i];
                lit_count[data[i]]++;
                ++i;
            }
        }
    }
    for (; i < length; ++i) {
        tokens[ntok++] = data[i];
        lit_count[data[i]]++;
    }

    uint8_t custom_lit_len[LIT_SYMBOLS];
    uint32_t custom_lit[LIT_SYMBOLS];
    uint8_t custom_dist_len[DIST_SYMBOLS];
    uint32_t custom_dist[DIST_SYMBOLS];
    // The codes need the final counts, which is why tokens are kept until now. Without matches the
    // builder still returns two 1-bit distance codes.
    _png_build_canonical_huffman_codes(lit_count, LIT_SYMBOLS, custom_lit_len, custom_lit);
    _png_build_canonical_huffman_codes(dist_count, DIST_SYMBOLS, custom_dist_len, custom_dist);

    // Extra bits are the same under both codes, so they are left out of the comparison.
    uint64_t custom_cost = CUSTOM_HDR_BITS, image_cost = DYN_HDR_BITS;
    // The custom code must win back its longer header, 1338 - 398 = 940 bits, before it is chosen;
    // on a tie the image code is used.
    for (int s = 0; s < LIT_SYMBOLS; ++s) {
        custom_cost += (uint64_t)lit_count[s] * custom_lit_len[s];
        image_cost += (uint64_t)lit_count[s] * IMAGE_LIT_LENGTHS[s];
    }
    for (int s = 0; s < DIST_SYMBOLS; ++s) {
        custom_cost += (uint64_t)dist_count[s] * custom_dist_len[s];
        image_cost += (uint64_t)dist_count[s] * IMAGE_DIST_LENGTHS[s];
    }

    _Bit_Writer w;
    w.p = dst;
    const uint32_t* lit;
    const uint32_t* dist;
    if (custom_cost < image_cost) {
        lit = custom_lit;
        dist = custom_dist;
        _put_bits(w, 1, 1);   // BFINAL
        _put_bits(w, 2, 2);   // BTYPE dynamic
        _put_bits(w, 29, 5);  // HLIT: 286 codes
        _put_bits(w, 29, 5);  // HDIST: 30 codes
        _put_bits(w, 15, 4);  // HCLEN: 19 code-length codes
        // Code-length code: 4 bits for the lengths 0..15, nothing for the run codes.
        for (uint8_t sym : _Z_CODELEN_ORDER_W) _put_bits(w, sym <= 15 ? 4 : 0, 3);
        // Lengths are at most 15, so four bits hold one. Equal lengths are written out in full,
        // 316 x 4 = 1264 bits, as CUSTOM_HDR_BITS counts them.
        for (int s = 0; s < LIT_SYMBOLS; ++s) _put_bits(w, rev4[custom_lit_len[s]], 4);
        for (int s = 0; s < DIST_SYMBOLS; ++s) _put_bits(w, rev4[custom_dist_len[s]], 4);
    } else {
        lit = lit_packed.data();
        dist = dist_packed.data();
        _put_image_header(w);
    }
    for (size_t t = 0; t < ntok; ++t) {
        uint32_t tok = tokens[t];
        if (tok & TOKEN_MATCH) _put_match(w, lit, dist, ((tok >> 16) & 0xFF) + 3, (tok & 0xFFFF) + 1);
        else _put_code(w, lit[tok]);
    }
    _put_code(w, lit[256]);
    _flush_bits(w);
    return w.p;
}

// Stored blocks hold at most 65,535 bytes each, behind a byte-aligned 5-byte
// header (BFINAL/BTYPE, LEN, NLEN).
static constexpr size_t STORED_BLOCK_MAX = 65535;

// The division rounds up: 100,000 bytes need two blocks, 100,010 bytes in all.
static size_t _stored_stream_size(size_t length) {
    return length + 5 * ((length + STORED_BLOCK_MAX - 1) / STORED_BLOCK_MAX);
}

static uint8_t* _write_stored_blocks(const uint8_t* data, size_t length, uint8_t* dst) {
    size_t pos = 0;
    while (pos < length) {
        const size_t count = std::min(length - pos, STORED_BLOCK_MAX);
        const bool last = pos + count == length;
        dst[0] = last ? 1 : 0;  // BFINAL, BTYPE 00, padding to the byte
        dst[1] = (uint8_t)count;
        dst[2] = (uint8_t)(count >> 8);
        dst[3] = (uint8_t)~count;
        dst[4] = (uint8_t)(~count >> 8);
        std::memcpy(dst + 5, data + pos, count);
        dst += 5 + count;
        pos += count;
    }
    return dst;
}

static bool _zlib_compress_into(std::span<const uint8_t> data, Byte_Buffer* out, int level, bool allow_stored) {
    const size_t n = data.size();
    // Output goes after what the buffer already holds, and `size` moves only on success, so a
    // failed call leaves the earlier content standing.
    const size_t start = out->size;
    // Worst case of either coder: 9 bits per literal byte plus headers; the
    // margins below cover both with room to spare.
    const size_t margin = level <= 1 ? 256 : 512;
    if (n > (SIZE_MAX - margin - 16) / 2) return false;
    // Reserved once up front, because the coders store through a bare pointer and do not check for
    // room.
    if (!byte_buffer_reserve_extra(out, 2 + n + n / 4 + margin + 4)) return false;

    uint8_t* dst = out->data + start;
    *dst++ = 0x78;
    *dst++ = 0x5E;
    if (n == 0) {
        // A final stored block of length 0, then the Adler-32 of no bytes, which is 1.
        static constexpr uint8_t EMPTY[9] = {0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01};
        std::memcpy(dst, EMPTY, sizeof EMPTY);
        out->size = start + 2 + sizeof EMPTY;
        return true;
    }
    uint8_t* end = level <= 1 ? _compress_fast(data.data(), n, dst)
                              : _png_zlib_compress_optimal_into(data.data(), n, level, dst);
    if (!end) return false;
    // Data that does not compress (noise, already compressed bytes) would come
    // out larger than it went in: store it instead, a few bytes per 64 KiB.
    if (allow_stored && (size_t)(end - dst) > _stored_stream_size(n)) end = _write_stored_blocks(data.data(), n, dst);
    // The checksum covers the uncompressed bytes and goes out highest byte first, unlike LEN and
    // NLEN.
    uint32_t a = adler32(data.data(), n, 1);
    end[0] = (uint8_t)(a >> 24);
    end[1] = (uint8_t)(a >> 16);
    end[2] = (uint8_t)(a >> 8);
    end[3] = (uint8_t)a;
    out->size = (size_t)(end + 4 - out->data);
    return true;
}

bool _png_zlib_compress_into(std::span<const uint8_t> data, Byte_Buffer* out, int level) {
    return _zlib_compress_into(data, out, level, true);
}

// Keeps the coded block even when it is larger than the input, so the stream holds exactly one
// deflate block.
bool _png_zlib_compress_single_block_into(std::span<const uint8_t> data, Byte_Buffer* out, int level) {
    return _zlib_compress_into(data, out, level, false);
}

// ---------------------------------------------------------------------------
// Huffman builder.

namespace {
struct _Huff_Node {
    uint64_t weight;
    uint32_t depth;
    int32_t parent;
};
}  // namespace

// Heap order: lighter first, then shallower, then created earlier.
static inline bool _node_before(const _Huff_Node* nodes, int a, int b) {
    // Indices differ, so no two nodes tie and the same counts give the same tree. Taking the
    // shallower node first favours a flatter tree.
    if (nodes[a].weight != nodes[b].weight) return nodes[a].weight < nodes[b].weight;
    if (nodes[a].depth != nodes[b].depth) return nodes[a].depth < nodes[b].depth;
    return a < b;
}

static void _heap_push(int* heap, int* size, const _Huff_Node* nodes, int node) {
    int i = (*size)++;
    heap[i] = node;
    while (i > 0) {
        int parent = (i - 1) / 2;
        if (!_node_before(nodes, heap[i], heap[parent])) break;
        std::swap(heap[i], heap[parent]);
        i = parent;
    }
}

// The heap must not be empty. The last entry moves to the top and sinks below whichever child
// comes first.
static int _heap_pop(int* heap, int* size, const _Huff_Node* nodes) {
    int top = heap[0];
    heap[0] = heap[--*size];
    int i = 0;
    for (;;) {
        int l = 2 * i + 1, r = l + 1, m = i;
        if (l < *size && _node_before(nodes, heap[l], heap[m])) m = l;
        if (r < *size && _node_before(nodes, heap[r], heap[m])) m = r;
        if (m == i) break;
        std::swap(heap[i], heap[m]);
        i = m;
    }
    return top;
}

// A Huffman tree gives depths, the depths become a number of codes per length, those are adjusted
// to a full code of at most 15 bits, and lengths and codes are then handed out. Unused symbols
// keep length 0 and code 0, apart from the partners added below.
void _png_build_canonical_huffman_codes(const uint32_t* counts, int n, uint8_t* lengths, uint32_t* codes) {
    constexpr int MAX_SYMBOLS = 288;
    constexpr int MAX_BITS = 15;
    LMK_ASSERT(n >= 2 && n <= MAX_SYMBOLS, "Huffman symbol count must be 2..288");

    std::fill_n(lengths, n, 0);
    std::fill_n(codes, n, 0);

    int symbols[MAX_SYMBOLS];
    uint64_t weight[MAX_SYMBOLS];
    int m = 0;
    for (int s = 0; s < n; ++s) {
        if (counts[s]) {
            symbols[m] = s;
            weight[s] = counts[s];
            ++m;
        }
    }
    // Fewer than two used symbols cannot fill the code space, so unused ones join: with symbol 65
    // alone, symbol 0 is added and both get 1 bit.
    if (m == 0) {
        symbols[0] = 0;
        symbols[1] = 1;
        weight[0] = weight[1] = 1;
        m = 2;
    } else if (m == 1) {
        int partner = symbols[0] == 0 ? 1 : 0;
        weight[partner] = 1;
        symbols[1] = partner;
        m = 2;
    }
    // The same order serves at the end, where the shortest lengths go to the front of the list.
    std::sort(symbols, symbols + m, [&](int a, int b) {
        if (weight[a] != weight[b]) return weight[a] > weight[b];
        return a < b;
    });

    // Merge the two smallest live nodes until one remains. Leaves are created
    // in sorted order, internal nodes after them.
    _Huff_Node nodes[2 * MAX_SYMBOLS];
    int heap[2 * MAX_SYMBOLS];
    int heap_size = 0;
    for (int k = 0; k < m; ++k) {
        nodes[k] = {weight[symbols[k]], 0, -1};
        _heap_push(heap, &heap_size, nodes, k);
    }
    int next = m;
    // Counts 5, 2, 1, 1: the ones make 2, that and the leaf 2 make 4, and 4 + 5 makes the root,
    // with leaves at depths 1, 2, 3, 3. m leaves give 2m - 1 nodes, which the arrays hold.
    while (heap_size > 1) {
        int a = _heap_pop(heap, &heap_size, nodes);
        int b = _heap_pop(heap, &heap_size, nodes);
        nodes[next] = {nodes[a].weight + nodes[b].weight, std::max(nodes[a].depth, nodes[b].depth) + 1, -1};
        nodes[a].parent = next;
        nodes[b].parent = next;
        _heap_push(heap, &heap_size, nodes, next);
        ++next;
    }

    // Depth of every node: parents are always created after their children.
    uint32_t level[2 * MAX_SYMBOLS];
    const int root = next - 1;
    // Going down from the root, the highest index, a parent's depth is known before its children
    // need it.
    for (int k = root; k >= 0; --k) level[k] = k == root ? 0 : level[nodes[k].parent] + 1;

    uint32_t bl_count[MAX_BITS + 2] = {};
    for (int k = 0; k < m; ++k) {
        // Deflate allows 15 bits at most. Cutting deeper leaves to 15 makes the lengths claim too
        // much code space, which the loops below repair.
        uint32_t d = std::clamp<uint32_t>(level[k], 1, MAX_BITS);
        bl_count[d]++;
    }

    // Bring the Kraft sum (in units of 2^-15) to exactly 1.
    int64_t kraft = 0;
    // A code of l bits claims 2^(15 - l) units: lengths 1, 2, 3, 3 give 16384 + 8192 + 4096 + 4096
    // = 32768.
    for (int l = 1; l <= MAX_BITS; ++l) kraft += (int64_t)bl_count[l] << (MAX_BITS - l);
    while (kraft > 32768) {
        // Lengthens the deepest code still under 15 bits, which frees half its space: 14 to 15
        // frees 1 unit, 13 to 14 frees 2. That can overshoot, leaving slack for the next loop.
        int L = MAX_BITS - 1;
        while (L >= 1 && bl_count[L] == 0) --L;
        if (L < 1) break;
        bl_count[L]--;
        bl_count[L + 1]++;
        kraft -= (int64_t)1 << (MAX_BITS - 1 - L);
    }
    while (kraft < 32768) {
        int64_t slack = 32768 - kraft;
        // Going from L to L - 1 bits doubles a code's space, so the shortest code whose space fits
        // the slack is taken; with slack 1 that is a 15-bit one. Both loops move codes between
        // lengths, so their number stays m.
        int L = 2;
        while (L <= MAX_BITS - 1 && !(bl_count[L] > 0 && slack >= ((int64_t)1 << (MAX_BITS - L)))) ++L;
        if (L <= MAX_BITS - 1) {
            bl_count[L]--;
            bl_count[L - 1]++;
            kraft += (int64_t)1 << (MAX_BITS - L);
        } else {
            if (bl_count[MAX_BITS] == 0) break;
            bl_count[MAX_BITS]--;
            bl_count[MAX_BITS - 1]++;
            kraft += 1;
        }
    }

    // Shortest lengths to the most frequent symbols.
    int k = 0;
    for (int l = 1; l <= MAX_BITS; ++l) {
        for (uint32_t c = 0; c < bl_count[l]; ++c) lengths[symbols[k++]] = (uint8_t)l;
    }

    uint32_t next_code[MAX_BITS + 1] = {};
    uint32_t code = 0;
    bl_count[0] = 0;
    for (int bits = 1; bits <= MAX_BITS; ++bits) {
        code = (code + bl_count[bits - 1]) << 1;
        next_code[bits] = code;
    }
    // Codes of one length go out in symbol order, as a decoder rebuilds them from the lengths
    // alone: 1, 2, 3, 3 give 0, 10, 110, 111 before reversal.
    for (int s = 0; s < n; ++s) {
        int l = lengths[s];
        if (l) codes[s] = ((uint32_t)l << 16) | _reverse_bits(next_code[l]++, l);
    }
}

}  // namespace image
