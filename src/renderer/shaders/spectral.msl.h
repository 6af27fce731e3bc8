// ============================================================================
// Sampler and spectral core.
//
// The lowest layer of the shading code: the integer hash and the small
// per-thread random generator, the quasi-random Sampler every kernel step draws
// from, the four-wavelength ("hero wavelength") representation of light with
// the density the wavelengths are drawn from, the colour-matching functions and
// the way back to linear sRGB, dispersion, and the uplift of linear-sRGB colours
// to spectra at a path's wavelengths. The material library carries this section
// unchanged, so material functions compiled on their own can call the uplift.
// ============================================================================

#ifdef __METAL_VERSION__
#include <metal_raytracing>
#endif
using namespace metal::raytracing;

// Support of the wavelength density (nm).
constant constexpr float LAMBDA_MIN = 360.0f;
constant constexpr float LAMBDA_MAX = 830.0f;
// Integral of the luminance matching function: divides every spectral-to-XYZ
// estimate.
// (Read only by the film resolve; marked so that texts without it stay
// free of warnings.)
[[maybe_unused]] constant constexpr float CIE_Y_INTEGRAL = 106.856895f;

// ---------------------------------------------------------------------------
// Hash and small generator: the PCG family's LCG step with the RXS-M-XS output
// permutation (O'Neill 2014), all arithmetic modulo 2^32.

constexpr inline uint pcg_hash(uint x) {
    uint state = x * 747796405u + 2891336453u;
    uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
    return (word >> 22u) ^ word;
}

// The output permutation of the current state, then the state advances. The
// division happens in single precision, so words at or above 2^32 - 128 give
// exactly 1.0. Address spaces are one here, so this one form serves states in
// thread and in device memory alike.
inline float rand_float(thread uint& state) {
    uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
    word = (word >> 22u) ^ word;
    state = state * 747796405u + 2891336453u;
    return float(word) / 4294967296.0f;
}

inline float2 rand_float2(device uint& state) {
    float a = rand_float(state);
    float b = rand_float(state);
    return float2(a, b);
}

inline float3 rand_float3(device uint& state) {
    float a = rand_float(state);
    float b = rand_float(state);
    float c = rand_float(state);
    return float3(a, b, c);
}

// The point at angle 2 pi u on the unit circle, (cos, sin), without a call:
// 4u splits exactly into a whole number of quarter turns q and a remainder f
// in [-1/2, 1/2]; the sine and cosine of pi f / 2 are their Taylor series (to
// f^9 and f^10, remainders below 4e-9), turned by q quarters. Within 1e-7 of
// the exact values for any u of the sampler (closer than cos and sin of the
// angle 2 pi u rounded to a float).
__attribute__((always_inline)) inline float2 unit_circle_point(float u) {
    float a = 4.0f * u;
    float q = rint(a);
    float f = a - q;
    float f2 = f * f;
    float s = 1.6044118478735975e-4f;
    s = s * f2 - 4.681754135318687e-3f;
    s = s * f2 + 7.969262624616703e-2f;
    s = s * f2 - 0.6459640975062462f;
    s = s * f2 + 1.5707963267948966f;
    s = s * f;
    float c = -2.5202042373060596e-5f;
    c = c * f2 + 9.192602748394263e-4f;
    c = c * f2 - 2.0863480763352957e-2f;
    c = c * f2 + 0.253669507901048f;
    c = c * f2 - 1.2337005501361697f;
    c = c * f2 + 1.0f;
    int k = int(q) & 3;
    float x = (k & 1) != 0 ? s : c, y = (k & 1) != 0 ? c : s;
    return float2(((k + 1) & 2) != 0 ? -x : x, (k & 2) != 0 ? -y : y);
}

inline float3 uniformSampleSphere(float2 u) {
    float z = 1.0f - 2.0f * u.x;
    float r = sqrt(max(0.0f, 1.0f - z * z));
    float2 e = unit_circle_point(u.y);
    return float3(r * e.x, r * e.y, z);
}

// ---------------------------------------------------------------------------
// Quasi-random sampler. Every draw of a path is a point of the first one or
// two dimensions of Sobol's sequence over the sample index, a (0,2)-sequence
// in base 2, randomised per pixel and per dimension from one hash of both:
// - the sample index is shuffled by a nested uniform scramble: bit k of the
//   index is flipped by a hash of the bits above it. The first 2^k samples of
//   every dimension are then one aligned run of 2^k points of the sequence,
//   so a 2-D draw meets each cell of every grid of 2^k cells of equal shape
//   once (a 1-D draw each of 2^k equal intervals), as the unshuffled
//   sequence does;
// - the point is shifted digitally (bitwise exclusive or), which keeps that.
// Dimensions shuffle the index each in their own way, so the draws of one
// path pair up at random across dimensions: together they fill the whole
// space of paths, and the estimate of every pixel converges to the pixel's
// value. (Sequences that differ between dimensions only by a rotation keep a
// path's numbers on a low-dimensional torus, whose integral a pixel then
// converges to instead.) Draws are integer arithmetic, exact at any sample
// index; any dimension can be drawn in O(1) and out of order; the only state
// besides the position is the path's seed, which no draw uses.
//
// Dimension layout per path: 1-2 sub-pixel jitter and 3 a discarded draw in
// the camera ray; bounce b resumes at 4 + 32b, so its first draw is 5 + 32b
// (cut-out tests, the light choice), then light position, lobe choice and
// direction, and Russian roulette in program order. A bounce draws at most 27
// numbers (16 cut-out steps and 11 draws), so no two draws of one path ever
// share a dimension.

constant constexpr uint SAMPLER_BOUNCE_DIMENSIONS = 32u;

// The hash of every dimension a path of up to 16 bounces draws, made when the
// text is compiled: a draw then hashes only its pixel.
constant constexpr uint SAMPLER_HASHED_DIMENSIONS = 512u;

struct Sampler_Dimension_Hashes {
    uint value[SAMPLER_HASHED_DIMENSIONS];
};

constexpr inline Sampler_Dimension_Hashes sampler_dimension_hashes() {
    Sampler_Dimension_Hashes t = {};
    for (uint d = 0u; d < SAMPLER_HASHED_DIMENSIONS; ++d) t.value[d] = pcg_hash(d);
    return t;
}

constant constexpr Sampler_Dimension_Hashes SAMPLER_DIMENSION_HASHES = sampler_dimension_hashes();

// A bijection of 32-bit words in which every bit is changed by a hash of the
// bits below it (an add and multiplications by even numbers carry only
// upwards). Applied to a bit-reversed index it is the nested uniform scramble
// above. Constants from B. Burley, "Practical Hash-based Owen Scrambling",
// Journal of Computer Graphics Techniques 9(4), 2020.
__attribute__((always_inline)) inline uint sampler_scramble_upwards(uint x, uint seed) {
    x += seed;
    x ^= x * 0x6c50b47cu;
    x ^= x * 0xb82f1e52u;
    x ^= x * 0xc7afe638u;
    x ^= x * 0x8d22f6e6u;
    return x;
}

// Sobol's second dimension from its first, both as 32-bit binary fractions
// (the top bit is worth 1/2). In the first, the bit worth 2^-(k+1) is bit k
// of the index; in the second it is the exclusive or of the index bits j
// whose binary digits contain those of k (the Pascal matrix modulo 2, by
// Lucas's theorem): five butterflies over the bit positions.
__attribute__((always_inline)) inline uint sobol_second_from_first(uint x) {
    x ^= (x << 1u) & 0xAAAAAAAAu;
    x ^= (x << 2u) & 0xCCCCCCCCu;
    x ^= (x << 4u) & 0xF0F0F0F0u;
    x ^= (x << 8u) & 0xFF00FF00u;
    x ^= (x << 16u) & 0xFFFF0000u;
    return x;
}

// A 32-bit binary fraction as a float in [0, 1): its top 24 bits, exactly.
__attribute__((always_inline)) inline float sampler_unit_float(uint x) { return float(x >> 8u) * 0x1p-24f; }

// The golden-ratio sequence (n / phi modulo 1) in fixed point: exact at any
// sample number.
__attribute__((always_inline)) inline float golden_ratio_sequence(uint n) {
    return sampler_unit_float(n * 0x9E3779B9u);
}

struct Sampler {
    uint sample_idx;  // progressive sample number of the accumulation
    uint pixel_idx;   // y * width + x
    uint dimension;   // last dimension consumed
    uint rng_state;   // per-path seed, carried in Ray.rng_state

    static Sampler create(uint2 pixel, uint width, uint sample_index) {
        Sampler s;
        s.sample_idx = sample_index;
        s.pixel_idx = pixel.y * width + pixel.x;
        s.dimension = 0u;
        s.rng_state = pcg_hash(s.pixel_idx ^ pcg_hash(sample_index));
        return s;
    }

    static Sampler resume(uint2 pixel, uint width, uint sample_index, uint bounce, uint rng_state) {
        Sampler s;
        s.sample_idx = sample_index;
        s.pixel_idx = pixel.y * width + pixel.x;
        s.dimension = 4u + bounce * SAMPLER_BOUNCE_DIMENSIONS;
        s.rng_state = rng_state;
        return s;
    }

    // The draws are a handful of integer operations each: always inlined, so
    // that they cost no call in the shading kernels.

    // The randomisation of dimension d for this pixel.
    __attribute__((always_inline)) uint seed(uint d) const thread {
        uint hd = d < SAMPLER_HASHED_DIMENSIONS ? SAMPLER_DIMENSION_HASHES.value[d] : pcg_hash(d);
        return pcg_hash(pixel_idx ^ hd);
    }

    // Sobol's first dimension at the shuffled index: the index's bits in
    // reverse order (the bit worth 2^-(k+1) is index bit k), each flipped by
    // a hash of the index bits above it.
    __attribute__((always_inline)) uint first_sobol_dimension(uint seed) const thread {
        return sampler_scramble_upwards(reverse_bits(sample_idx), seed);
    }

    __attribute__((always_inline)) float next_1d() thread {
        dimension += 1u;
        uint s = seed(dimension);
        return sampler_unit_float(first_sobol_dimension(s) ^ (s * 0x9E3779B9u));
    }

    // A pair is one dimension of the layout per coordinate; the second
    // names the pair.
    __attribute__((always_inline)) float2 next_2d() thread {
        dimension += 2u;
        uint s = seed(dimension);
        uint x = first_sobol_dimension(s);
        return float2(sampler_unit_float(x ^ (s * 0x9E3779B9u)),
                      sampler_unit_float(sobol_second_from_first(x) ^ (s * 0x85EBCA6Bu)));
    }
};

// ---------------------------------------------------------------------------
// Visible-wavelength distribution (Radziszewski, Boryczko and Alda 2009): a
// sech^2 density centred at 538 nm, sampled by inverting its CDF. atanh(x) is
// taken as log((1 + x) / (1 - x)) / 2 and sech^2(a) as 4e / (1 + e)^2 with
// e = exp(-2|a|).

// log(a / b) for positive normal a and b, with one division and no call:
// a = 2^i m and b = 2^j n with m, n in [sqrt(1/2), sqrt(2)), so that
// log(a / b) = (i - j) ln 2 + 2 atanh(s) with s = (m - n) / (m + n), |s| < 1/3,
// the series taken to s^13 (the rest is below 1e-8). Within 1e-7 of the exact
// value plus its own rounding: far below what moves a wavelength near 500 nm.
__attribute__((always_inline)) inline float wavelength_log_ratio(float a, float b) {
    int bits_a = as_type<int>(a), bits_b = as_type<int>(b);
    int i = (bits_a - 0x3f3504f3) >> 23;  // 0x3f3504f3: the bits of sqrt(1/2)
    int j = (bits_b - 0x3f3504f3) >> 23;
    float m = as_type<float>(bits_a - (i << 23));
    float n = as_type<float>(bits_b - (j << 23));
    float s = (m - n) / (m + n);
    float s2 = s * s;
    float series = 0.1538461538f;
    series = series * s2 + 0.1818181818f;
    series = series * s2 + 0.2222222222f;
    series = series * s2 + 0.2857142857f;
    series = series * s2 + 0.4f;
    series = series * s2 + 0.6666666667f;
    float k = float(i - j);
    // ln 2 in two parts, the first exact in 24 bits times any exponent here.
    return k * 0.693145751953125f + (2.0f * s + (s * s2 * series + k * 1.428606765330187e-6f));
}

inline float visible_wavelengths_x(float u) { return clamp(0.85691062f - 1.82750197f * u, -0.99999f, 0.99999f); }

inline float visible_wavelength_of_x(float x) { return 538.0f - 69.4444445f * wavelength_log_ratio(1.0f + x, 1.0f - x); }

inline float sample_visible_wavelengths(float u) { return visible_wavelength_of_x(visible_wavelengths_x(u)); }

inline float visible_wavelengths_pdf(float lambda) {
    if (!(lambda >= LAMBDA_MIN && lambda <= LAMBDA_MAX)) return 0.0f;
    float e = exp(-0.0144f * abs(lambda - 538.0f));
    float s = 1.0f + e;
    return 0.0157592168f * e / (s * s);
}

// A wavelength drawn from u (x) and its density (y), equal to
// visible_wavelengths_pdf of it. The density needs no further transcendental:
// the wavelength is 538 - atanh(x) / 0.0072, and sech^2(atanh(x)) = 1 - x^2.
inline float2 sample_visible_wavelength_and_pdf(float u) {
    float x = visible_wavelengths_x(u);
    float lambda = visible_wavelength_of_x(x);
    bool inside = lambda >= LAMBDA_MIN && lambda <= LAMBDA_MAX;
    return float2(lambda, inside ? 0.0039398042f * (1.0f - x) * (1.0f + x) : 0.0f);
}

// ---------------------------------------------------------------------------
// CIE 1931 2-degree colour-matching functions: the multi-lobe piecewise
// Gaussian fit of Wyman, Sloan and Shirley, "Simple Analytic Approximations to
// the CIE XYZ Color Matching Functions", JCGT 2(2), 2013, with its published
// centres, widths and weights.

inline float cie_lobe(float lambda, float mu, float sigma_below, float sigma_above) {
    float t = (lambda - mu) / (lambda < mu ? sigma_below : sigma_above);
    return exp(-0.5f * t * t);
}

inline float cie_x(float lambda) {
    return 1.056f * cie_lobe(lambda, 599.8f, 37.9f, 31.0f) + 0.362f * cie_lobe(lambda, 442.0f, 16.0f, 26.7f) -
           0.065f * cie_lobe(lambda, 501.1f, 20.4f, 26.2f);
}

inline float cie_y(float lambda) {
    return 0.821f * cie_lobe(lambda, 568.8f, 46.9f, 40.5f) + 0.286f * cie_lobe(lambda, 530.9f, 16.3f, 31.1f);
}

inline float cie_z(float lambda) {
    return 1.217f * cie_lobe(lambda, 437.0f, 11.8f, 36.0f) + 0.681f * cie_lobe(lambda, 459.0f, 26.0f, 13.8f);
}

inline float3 cie_xyz(float lambda) {
    return max(float3(cie_x(lambda), cie_y(lambda), cie_z(lambda)), float3(0.0f));
}

// XYZ to linear sRGB primaries, balanced for the equal-energy white E: each row
// sums to 1, so (1, 1, 1) stays (1, 1, 1).
inline float3 xyz_to_linear_srgb(float3 xyz) {
    return float3(2.6896552f * xyz.x - 1.2758621f * xyz.y - 0.4137931f * xyz.z,
                  -1.0221082f * xyz.x + 1.9782866f * xyz.y + 0.0438216f * xyz.z,
                  0.0612245f * xyz.x - 0.2244898f * xyz.y + 1.1632653f * xyz.z);
}

// ---------------------------------------------------------------------------
// Dispersion.

// Cauchy's two-term law fitted through n_d at the helium d line with the given
// Abbe number (F and C hydrogen lines). V_d <= 0 means no dispersion.
inline float cauchy_dispersion(float n_d, float abbe, float lambda) {
    if (abbe <= 0.0f) return n_d;
    const float lambda_f = 486.1f;
    const float lambda_c = 656.3f;
    const float lambda_d = 587.6f;
    float b = (n_d - 1.0f) / (abbe * (1.0f / (lambda_f * lambda_f) - 1.0f / (lambda_c * lambda_c)));
    float a = n_d - b / (lambda_d * lambda_d);
    return a + b / (lambda * lambda);
}

// Three-term Sellmeier equation for N-BK7 with the coefficients of the Schott
// optical glass data sheet (wavelength in micrometres).
inline float sellmeier_bk7(float lambda) {
    float l = lambda * 0.001f;
    float l2 = l * l;
    float n2 = 1.0f + 1.03961212f * l2 / (l2 - 0.00600069867f) + 0.231792344f * l2 / (l2 - 0.0200179144f) +
               1.01046945f * l2 / (l2 - 103.560653f);
    return sqrt(max(n2, 1.0f));
}

// After a dispersive refraction only the hero wavelength can follow the path:
// the secondary lanes end, and the hero lane takes their share (x4) so that the
// resolve's division by four stays unbiased. Already-terminated paths are left
// alone, so a second call changes nothing.
inline void terminate_secondary_wavelengths(device Ray* ray_buffer, uint index) {
    device Ray& r = ray_buffer[index];
    float4 t = r.throughput;
    if (t.y > 0.0f || t.z > 0.0f || t.w > 0.0f) {
        r.throughput = float4(t.x * 4.0f, 0.0f, 0.0f, 0.0f);
    }
}

// ---------------------------------------------------------------------------
// Sigmoid-polynomial reflectance spectra (Jakob and Hanika 2019).

inline float evaluate_sigmoid_polynomial(float3 c, float lambda) {
    float x = (c.x * lambda + c.y) * lambda + c.z;
    return 0.5f + 0.5f * x / sqrt(1.0f + x * x);
}

inline float4 sample_sigmoid_polynomial(float3 c, float4 lambda) {
    float4 x = (c.x * lambda + c.y) * lambda + c.z;
    return 0.5f + 0.5f * x / sqrt(1.0f + x * x);
}

// ---------------------------------------------------------------------------
// RGB to spectrum uplift after Smits, "An RGB-to-Spectrum Conversion for
// Reflectances", Journal of Graphics Tools 4(4), 1999: the seven basis spectra
// of that paper, sampled at 32 points from 380 nm to 720 nm (entry k at
// 380 + k * 340/31 nm).

constant constexpr float smits_white[32] = {
    1.061895857f, 1.061502f, 1.0614335f, 1.0622712f, 1.0622036f, 1.062506f, 1.0623938f, 1.0624707f,
    1.0625048f, 1.0624366f, 1.0620694f, 1.0613167f, 1.0610334f, 1.0613868f, 1.0614215f, 1.0620336f,
    1.0625497f, 1.0624317f, 1.0625249f, 1.0624278f, 1.062475f, 1.0625539f, 1.0625327f, 1.0623922f,
    1.0623651f, 1.0625256f, 1.0612278f, 1.0594263f, 1.0599811f, 1.0602547f, 1.0601263f, 1.0606565f};
constant constexpr float smits_cyan[32] = {
    1.0414628f, 1.0328662f, 1.0126146f, 1.0350461f, 1.0078661f, 1.042228f, 1.0442597f, 1.0535238f,
    1.0180776f, 1.044273f, 1.0529363f, 1.0537034f, 1.0533902f, 1.0537783f, 1.0527094f, 1.0530449f,
    1.0550555f, 1.0553674f, 1.0454307f, 0.6234895f, 0.1803807f, 0.0f, 0.0f, 0.0f,
    0.0f, 0.0f, 0.0122788f, 0.0f, 0.0171198f, 0.0049211f, 0.0058763f, 0.0252594f};
constant constexpr float smits_magenta[32] = {
    0.9942214f, 0.9898694f, 0.9829366f, 0.9962787f, 1.0198955f, 1.0166396f, 1.0220913f, 0.9965167f,
    1.0097766f, 1.0215422f, 0.6403195f, 0.0025012f, 0.006534f, 0.0028334f, 0.0f, 0.0f,
    0.0033937f, 0.0f, 0.2220394f, 0.6314114f, 0.9748099f, 0.9720956f, 1.017377f, 0.9987519f,
    0.9470173f, 0.8525862f, 0.948978f, 0.9475188f, 0.9959894f, 0.8630135f, 0.8915099f, 0.8486649f};
constant constexpr float smits_yellow[32] = {
    0.0055741f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0167811f, 0.0960964f,
    0.2121736f, 0.3616913f, 0.5396101f, 0.7440881f, 0.9220957f, 1.0460304f, 1.0513825f, 1.0511992f,
    1.0510531f, 1.0517397f, 1.0516043f, 1.0511944f, 1.051159f, 1.0516612f, 1.0514039f, 1.0515941f,
    1.051146f, 1.0515124f, 1.0508871f, 1.0508924f, 1.0477493f, 1.0493272f, 1.0435963f, 1.0392281f};
constant constexpr float smits_red[32] = {
    0.165756f, 0.1184644f, 0.1240829f, 0.1137127f, 0.0789924f, 0.0322056f, 0.0f, 0.018052f,
    0.0053407f, 0.0136549f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
    0.0f, 0.00702f, 0.0f, 0.6077287f, 0.9883156f, 0.9939169f, 1.0039339f, 0.992345f,
    0.9992653f, 1.0084622f, 0.983583f, 1.0085024f, 0.9745114f, 0.9854327f, 0.9349576f, 0.9871391f};
constant constexpr float smits_green[32] = {
    0.0026494f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
    0.0654686f, 0.3957288f, 0.7524402f, 0.9637648f, 0.9985443f, 0.9999298f, 0.9993909f, 0.9999437f,
    0.9993912f, 0.9991124f, 0.9601958f, 0.6318628f, 0.257974f, 0.0094015f, 0.0f, 0.0f,
    0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0054301f, 0.0f};
constant constexpr float smits_blue[32] = {
    0.9920977f, 0.9887643f, 0.9953904f, 0.9952932f, 0.9918145f, 1.0002584f, 0.9996848f, 0.9998812f,
    0.9850401f, 0.7902985f, 0.560822f, 0.3313346f, 0.1369241f, 0.0189149f, 0.0f, 0.0f,
    0.0f, 0.0017473f, 0.0037999f, 0.0f, 0.0f, 0.0075875f, 0.0257957f, 0.0381684f,
    0.0494896f, 0.049596f, 0.0498148f, 0.0398409f, 0.030501f, 0.0212431f, 0.0069597f, 0.0041734f};

// Linear interpolation in one basis table; the end entries hold outside
// 380-720 nm. The position is limited before it becomes an integer, so a
// wavelength far outside the range still reads an end entry.
inline int smits_position(float lambda, thread float& frac) {
    float t = (lambda - 380.0f) * 0.091176471f;  // 31 / 340 entries per nm
    int idx = int(clamp(t, 0.0f, 30.0f));
    frac = clamp(t - float(idx), 0.0f, 1.0f);
    return idx;
}

inline float smits_eval(constant const float* table, float lambda) {
    float frac;
    int idx = smits_position(lambda, frac);
    return mix(table[idx], table[idx + 1], frac);
}

// Each basis table as pairs of neighbouring entries (k, k + 1), made when the
// text compiles: one read per table and wavelength in the uplift.
struct Smits_Pair {
    float lo, hi;
};

struct Smits_Pair_Tables {
    Smits_Pair white[31], cyan[31], magenta[31], yellow[31], red[31], green[31], blue[31];
};

constexpr inline void smits_fill_pairs(Smits_Pair* pairs, constant const float* table) {
    for (int k = 0; k < 31; ++k) pairs[k] = Smits_Pair{table[k], table[k + 1]};
}

constexpr inline Smits_Pair_Tables smits_pair_tables() {
    Smits_Pair_Tables t = {};
    smits_fill_pairs(t.white, smits_white);
    smits_fill_pairs(t.cyan, smits_cyan);
    smits_fill_pairs(t.magenta, smits_magenta);
    smits_fill_pairs(t.yellow, smits_yellow);
    smits_fill_pairs(t.red, smits_red);
    smits_fill_pairs(t.green, smits_green);
    smits_fill_pairs(t.blue, smits_blue);
    return t;
}

constant constexpr Smits_Pair_Tables SMITS_PAIRS = smits_pair_tables();

// Linear sRGB to a spectrum at the path's four wavelengths: white plus one
// secondary and one primary basis spectrum, scaled by 0.94 (the basis white
// slightly exceeds 1). Colours brighter than 1 are normalised first and scaled
// back afterwards; greys take a fast path that returns their value exactly.
inline float4 uplift_rgb_to_spectrum_general(float3 rgb, float4 wavelengths) {
    float3 clamped = max(rgb, float3(0.0f));
    float scale = max(clamped.x, max(clamped.y, clamped.z));
    if (!(scale > 1e-6f)) return float4(0.0f);
    float3 c = clamped;
    float mult = 1.0f;
    if (scale > 1.0f) {
        c = clamped / scale;
        mult = scale;
    }
    if (abs(c.x - c.y) < 1e-4f && abs(c.y - c.z) < 1e-4f) return float4(clamped.x);

    float r = c.x, g = c.y, b = c.z;
    float w_white;
    float w_secondary;
    float w_primary;
    constant const Smits_Pair* secondary;
    constant const Smits_Pair* primary;
    if (r <= g && r <= b) {
        w_white = r;
        if (g <= b) {
            secondary = SMITS_PAIRS.cyan;
            w_secondary = g - r;
            primary = SMITS_PAIRS.blue;
            w_primary = b - g;
        } else {
            secondary = SMITS_PAIRS.cyan;
            w_secondary = b - r;
            primary = SMITS_PAIRS.green;
            w_primary = g - b;
        }
    } else if (g <= r && g <= b) {
        w_white = g;
        if (r <= b) {
            secondary = SMITS_PAIRS.magenta;
            w_secondary = r - g;
            primary = SMITS_PAIRS.blue;
            w_primary = b - r;
        } else {
            secondary = SMITS_PAIRS.magenta;
            w_secondary = b - g;
            primary = SMITS_PAIRS.red;
            w_primary = r - b;
        }
    } else {
        w_white = b;
        if (r <= g) {
            secondary = SMITS_PAIRS.yellow;
            w_secondary = r - b;
            primary = SMITS_PAIRS.green;
            w_primary = g - r;
        } else {
            secondary = SMITS_PAIRS.yellow;
            w_secondary = g - b;
            primary = SMITS_PAIRS.red;
            w_primary = r - g;
        }
    }

    float4 result;
    for (int i = 0; i < 4; ++i) {
        float frac;
        int idx = smits_position(wavelengths[i], frac);
        Smits_Pair w = SMITS_PAIRS.white[idx], sec = secondary[idx], pri = primary[idx];
        float s = 0.94f * (w_white * mix(w.lo, w.hi, frac) + w_secondary * mix(sec.lo, sec.hi, frac) +
                           w_primary * mix(pri.lo, pri.hi, frac));
        result[i] = max(0.0f, s) * mult;
    }
    return result;
}

// The uplift, with the commonest colours - exact greys such as white lights
// and grey materials - answered where it is called: the value itself, or 0 at
// or below the general form's threshold (what that form returns for them).
__attribute__((always_inline)) inline float4 uplift_rgb_to_spectrum(float3 rgb, float4 wavelengths) {
    if (rgb.x == rgb.y && rgb.y == rgb.z && rgb.x < 3.0e38f) return float4(rgb.x > 1e-6f ? rgb.x : 0.0f);
    return uplift_rgb_to_spectrum_general(rgb, wavelengths);
}
