// SHA-256 (FIPS 180-4): the digest that names compiled shader libraries and
// checks cache entries.
#include <cstring>

#include "rhi/shader_compiler.h"

namespace rhi {

// Hashes bytes in 64-byte blocks. A Sha256_State carries the chaining words, the total byte count
// and the tail of an unfinished block from call to call, so a message may arrive in pieces of any
// size. sha256_init must come first, then any number of updates, then one sha256_final, which
// sends its padding through the same update path. The state must be initialised again before it
// hashes another message.
static const uint32_t _K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must stay within 1 to 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
static inline uint32_t _rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static void _compress(uint32_t h[8], const u8* p) {
    uint32_t w[64];
    // Words are assembled byte by byte, most significant first, so the result depends on neither
    // the host's byte order nor the alignment of p.
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t(p[4 * i]) << 24) | (uint32_t(p[4 * i + 1]) << 16) | (uint32_t(p[4 * i + 2]) << 8) |
               uint32_t(p[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = _rotr(w[i - 15], 7) ^ _rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = _rotr(w[i - 2], 17) ^ _rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = k + (_rotr(e, 6) ^ _rotr(e, 11) ^ _rotr(e, 25)) + ((e & f) ^ (~e & g)) + _K[i] + w[i];
        uint32_t t2 = (_rotr(a, 2) ^ _rotr(a, 13) ^ _rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

void sha256_init(Sha256_State* s) {
    static const uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(s->h, init, sizeof(init));
    s->length = 0;
    s->used = 0;
}

void sha256_update(Sha256_State* s, const void* data, size_t size) {
    const u8* p = static_cast<const u8*>(data);
    s->length += size;
    if (s->used) {
        // With 60 bytes held and 10 arriving, take is 4: the block fills and is compressed, and
        // the other 6 end up at the start of block.
        size_t take = 64 - s->used < size ? 64 - s->used : size;
        memcpy(s->block + s->used, p, take);
        s->used += u32(take);
        p += take;
        size -= take;
        if (s->used < 64) return;
        _compress(s->h, s->block);
        s->used = 0;
    }
    for (; size >= 64; p += 64, size -= 64) _compress(s->h, p);
    if (size) {
        memcpy(s->block, p, size);
        s->used = u32(size);
    }
}

Sha256 sha256_final(Sha256_State* s) {
    // Read before padding, because sha256_update adds the padding to length as well.
    u64 bits = s->length * 8;
    u8 pad[72] = {0x80};
    // Padding ends on a block boundary with the 8 length bytes last. With used 3, 53 + 8 bytes
    // complete one block; with used 56 the length no longer fits, so 64 + 8 bytes run into a
    // second, the most pad must hold.
    size_t pad_len = (s->used < 56 ? 56 - s->used : 120 - s->used);
    for (int i = 0; i < 8; ++i) pad[pad_len + i] = u8(bits >> (56 - 8 * i));
    u64 length = s->length;
    sha256_update(s, pad, pad_len + 8);
    s->length = length;
    Sha256 out;
    for (int i = 0; i < 8; ++i) {
        out.bytes[4 * i] = u8(s->h[i] >> 24);
        out.bytes[4 * i + 1] = u8(s->h[i] >> 16);
        out.bytes[4 * i + 2] = u8(s->h[i] >> 8);
        out.bytes[4 * i + 3] = u8(s->h[i]);
    }
    return out;
}

Sha256 sha256(std::string_view data) {
    Sha256_State s;
    sha256_init(&s);
    sha256_update(&s, data.data(), data.size());
    return sha256_final(&s);
}

std::string sha256_hex(const Sha256& digest) {
    static const char hex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (int i = 0; i < 32; ++i) {
        // High nibble first: byte 0xa5 becomes "a5".
        out[2 * i] = hex[digest.bytes[i] >> 4];
        out[2 * i + 1] = hex[digest.bytes[i] & 15];
    }
    return out;
}

}  // namespace rhi
