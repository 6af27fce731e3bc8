// Fuzz target for the PNG inflater.
//
// PNG input: the image data is inflated in place (hopping IDAT chunks) and,
// for comparison, from one piece holding the same IDAT payloads joined
// together; both roads must agree byte for byte. Other input: byte 0 chooses
// partial output, bytes 1-2 the expected size, byte 3 how the rest (a zlib
// stream) is cut into pieces; one piece and many pieces must agree.
// Output buffers have their exact size, so any write past the slack is caught.
// Every stream is also inflated by zlib, the reference: a stream that zlib
// decodes to its end with exactly the expected size (the Adler-32 trailer
// aside, which the image decoder never reads) must decode to the same bytes,
// a stream the decoder accepts must give zlib's bytes, and wherever both
// produced output the bytes agree.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <zlib.h>

#include "image/inflate_internal.h"

using namespace image;

namespace {

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

struct Run {
    std::vector<uint8_t> out;
    Inflate_Result r;
};

Run run_pieces(const std::vector<std::vector<uint8_t>>& pieces, int64_t expected, bool partial) {
    std::vector<std::span<const uint8_t>> rest;
    for (size_t i = 1; i < pieces.size(); i++) rest.emplace_back(pieces[i].data(), pieces[i].size());
    Run run;
    run.out.assign((size_t)(expected + INFLATE_OUTPUT_SLACK), 0);
    const uint8_t* first = pieces.empty() ? nullptr : pieces[0].data();
    int64_t first_len = pieces.empty() ? 0 : (int64_t)pieces[0].size();
    run.r = _fast_png_inflate_stream({}, first, first_len, 0, rest.data(), (int64_t)rest.size(), run.out.data(),
                                     (int64_t)run.out.size(), expected, partial);
    return run;
}

void check_same(const Run& a, const Run& b, int64_t expected) {
    if (a.r.produced < 0 || a.r.produced > expected) __builtin_trap();
    if (a.r.ok != b.r.ok || a.r.produced != b.r.produced) __builtin_trap();
    if (std::memcmp(a.out.data(), b.out.data(), (size_t)a.r.produced) != 0) __builtin_trap();
}

// Compares one decode of `stream` with zlib's.
void check_against_zlib(const std::vector<uint8_t>& stream, int64_t expected, bool partial, const Run& ours) {
    std::vector<uint8_t> ref((size_t)expected + 1);
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) return;
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = (uInt)stream.size();
    z.next_out = ref.data();
    z.avail_out = (uInt)expected;  // one byte of room is kept to see overlong streams
    int ret = inflate(&z, Z_FINISH);
    if (ret != Z_STREAM_END && z.avail_out == 0 && z.avail_in > 0) {
        z.avail_out = 1;
        ret = inflate(&z, Z_FINISH);
    }
    const int64_t total = (int64_t)z.total_out;
    const bool bad_check = ret == Z_DATA_ERROR && z.msg && std::strcmp(z.msg, "incorrect data check") == 0;
    // zlib refuses incomplete Huffman codes; the decoder takes them and fails only on an unused code word, so
    // a stream whose incomplete code is never read past is zlib's error alone.
    const bool incomplete_code = ret == Z_DATA_ERROR && z.msg &&
                                 (std::strcmp(z.msg, "invalid distances set") == 0 ||
                                  std::strcmp(z.msg, "invalid literal/lengths set") == 0);
    inflateEnd(&z);
    const int64_t common = total < ours.r.produced ? total : ours.r.produced;
    if (std::memcmp(ref.data(), ours.out.data(), (size_t)common) != 0) __builtin_trap();
    if (partial) return;
    const bool zlib_exact = (ret == Z_STREAM_END || bad_check) && total == expected;
    if (zlib_exact && !ours.r.ok) __builtin_trap();
    if (ours.r.ok && total < expected && !incomplete_code) __builtin_trap();
}

const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

void fuzz_png(const uint8_t* data, size_t size) {
    // Expected size from IHDR (bounded), else a fixed guess.
    int64_t expected = 4096;
    bool partial = false;
    if (size >= 33 && std::memcmp(data + 12, "IHDR", 4) == 0) {
        uint64_t w = be32(data + 16), h = be32(data + 20);
        uint64_t bits = (uint64_t)data[24] * 4;
        partial = data[28] == 1;
        if (w && h && w < (1u << 20) && h < (1u << 20)) {
            uint64_t e = h * (1 + (w * bits + 7) / 8);
            expected = (int64_t)(e < (4u << 20) ? e : (4u << 20));
        }
    }
    size_t off = 8;
    while (off + 8 <= size && std::memcmp(data + off + 4, "IDAT", 4) != 0) {
        uint64_t next = off + 12 + (uint64_t)be32(data + off);
        if (next > size) return;
        off = (size_t)next;
    }
    if (off + 8 > size) return;

    // In place.
    uint32_t len = be32(data + off);
    int64_t avail = (int64_t)size - (int64_t)off - 8;
    int64_t first_len = len < avail ? len : avail;
    Run in_place;
    in_place.out.assign((size_t)(expected + INFLATE_OUTPUT_SLACK), 0);
    in_place.r = _fast_png_inflate_stream(std::span<const uint8_t>(data, size), data + off + 8, first_len,
                                          (int64_t)off + 12 + len, nullptr, 0, in_place.out.data(),
                                          (int64_t)in_place.out.size(), expected, partial);

    // Joined: the consecutive IDAT payloads as one piece.
    std::vector<uint8_t> joined;
    while (off + 8 <= size && std::memcmp(data + off + 4, "IDAT", 4) == 0) {
        uint64_t n = be32(data + off);
        uint64_t have = size - off - 8;
        joined.insert(joined.end(), data + off + 8, data + off + 8 + (n < have ? n : have));
        off += 12 + n;
        if (n > have || off > size) break;
    }
    Run from_joined = run_pieces({joined}, expected, partial);
    check_same(in_place, from_joined, expected);
    check_against_zlib(joined, expected, partial, from_joined);
}

void fuzz_stream(const uint8_t* data, size_t size) {
    if (size < 4) return;
    const bool partial = data[0] & 1;
    const int64_t expected = (int64_t)(data[1] | data[2] << 8) * 16 + (data[0] >> 1);
    const uint8_t cut = data[3];
    std::vector<uint8_t> stream(data + 4, data + size);

    Run whole = run_pieces({stream}, expected, partial);
    check_against_zlib(stream, expected, partial, whole);
    std::vector<std::vector<uint8_t>> pieces;
    size_t at = 0, step = 1 + (cut & 31);
    while (at < stream.size()) {
        size_t n = step < stream.size() - at ? step : stream.size() - at;
        pieces.emplace_back(stream.begin() + at, stream.begin() + at + n);
        if (cut & 0x80) pieces.emplace_back();  // empty pieces between
        at += n;
        step = 1 + ((step * 7 + cut) & 63);
    }
    check_same(whole, run_pieces(pieces, expected, partial), expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 8 && std::memcmp(data, kSignature, 8) == 0)
        fuzz_png(data, size);
    else
        fuzz_stream(data, size);
    return 0;
}
