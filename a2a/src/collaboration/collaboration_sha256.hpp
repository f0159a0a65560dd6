/*
 * Hashes a byte string into the "sha256:" digest text and compares two such texts. A caller hands
 * bytes to sha256, which takes the block function from sha256_selected_compress and passes both to
 * sha256_with. sha256_with feeds every whole 64-byte block to that function, then pads the
 * remaining bytes into one or two more blocks, and then writes the eight state words out as hex.
 * The function pointer is the only shared state; it is set once and only read after that.
 * constant_time_equals takes two finished digest texts and needs nothing else from the file.
 */
#pragma once
// SHA-256 (FIPS 180-4) for the collaboration digests, written out as "sha256:" and 64 lower-case
// hex digits. The block function uses the CPU's SHA instructions (x86 SHA-NI, Arm SHA2) when the
// processor has them and the portable rounds otherwise; the choice is made once, at first use.
//
// Everything here is local to the file that includes it. Nothing allocates except the result.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ZELVATRO_SHA256_X86 1
#elif defined(__aarch64__) && defined(__linux__)
#include <arm_neon.h>
#include <sys/auxv.h>
#ifndef HWCAP_SHA2
#define HWCAP_SHA2 (1 << 6)
#endif
#define ZELVATRO_SHA256_ARM 1
#endif

namespace zelvatro::a2a {
namespace {

// Round constants, one per round. The 64-byte alignment matters because the SHA-NI path reads them
// four at a time with _mm_load_si128, which needs a 16-byte-aligned address.
alignas(64) constexpr std::uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Starting hash words; sha256_with copies them into a fresh state for every digest.
constexpr std::uint32_t sha256_initial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Compresses `blocks` consecutive 64-byte blocks into `state`.
using Sha256Compress = void (*)(std::uint32_t* state, const unsigned char* data, std::size_t blocks);

// n must be in 1..31, because a shift by 32 is undefined; every call here uses a fixed amount from
// 2 to 25.
inline std::uint32_t sha256_rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Reference block function, used when no accelerated one is available. With blocks == 0 it leaves
// state unchanged.
inline void sha256_compress_portable(std::uint32_t* state, const unsigned char* data, std::size_t blocks) {
    std::uint32_t w[64];
    for (; blocks > 0; --blocks, data += 64) {
        // Reads the 16 message words big-endian, most significant byte first, whatever the host
        // byte order.
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t(data[4 * i]) << 24) | (std::uint32_t(data[4 * i + 1]) << 16) |
                   (std::uint32_t(data[4 * i + 2]) << 8) | std::uint32_t(data[4 * i + 3]);
        // Expands the schedule so that each word from 16 on mixes four earlier words.
        for (int i = 16; i < 64; ++i) {
            std::uint32_t s0 = sha256_rotr(w[i - 15], 7) ^ sha256_rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            std::uint32_t s1 = sha256_rotr(w[i - 2], 17) ^ sha256_rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        // Runs the 64 rounds on working copies, so the state keeps its values from before the
        // block for the feed-forward below.
        for (int i = 0; i < 64; ++i) {
            std::uint32_t S1 = sha256_rotr(e, 6) ^ sha256_rotr(e, 11) ^ sha256_rotr(e, 25);
            std::uint32_t ch = (e & f) ^ (~e & g);
            std::uint32_t t1 = h + S1 + ch + sha256_k[i] + w[i];
            std::uint32_t S0 = sha256_rotr(a, 2) ^ sha256_rotr(a, 13) ^ sha256_rotr(a, 22);
            std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            std::uint32_t t2 = S0 + maj;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Feed-forward: adds the block's result into the running state, wrapping modulo 2^32.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if defined(ZELVATRO_SHA256_X86)

// Four rounds with the message words in `msg`: the SHA-NI instructions keep the state as the two
// halves ABEF and CDGH.
#define ZELVATRO_SHA_ROUNDS4(k, msg)                                                           \
    do {                                                                                       \
        __m128i wk = _mm_add_epi32(msg, _mm_load_si128(reinterpret_cast<const __m128i*>(&sha256_k[k]))); \
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);                                          \
        wk = _mm_shuffle_epi32(wk, 0x0E);                                                      \
        abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);                                          \
    } while (0)
// W[t..t+3] from W[t-16..], W[t-12..], W[t-8..], W[t-4..]; the result replaces m0.
#define ZELVATRO_SHA_SCHEDULE(m0, m1, m2, m3)                                                  \
    m0 = _mm_sha256msg2_epu32(                                                                 \
        _mm_add_epi32(_mm_sha256msg1_epu32(m0, m1), _mm_alignr_epi8(m3, m2, 4)), m3)

// Takes the same state layout as the portable function and returns it in that layout, so either
// one can sit behind Sha256Compress. The target attribute lets this compile without global flags,
// but it must only run after sha256_cpu_has_extensions has returned true.
__attribute__((target("sha,sse4.1,ssse3"))) inline void sha256_compress_shani(
    std::uint32_t* state, const unsigned char* data, std::size_t blocks) {
    // Shuffle mask named byte_swap. Applied to each loaded 16 bytes, it gives big-endian message
    // words, as the portable loader does.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    // Repacks state[0..7] into the ABEF and CDGH halves the instructions expect. The reverse
    // shuffle after the loop undoes this before the store.
    tmp = _mm_shuffle_epi32(tmp, 0xB1);
    cdgh = _mm_shuffle_epi32(cdgh, 0x1B);
    __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);

    for (; blocks > 0; --blocks, data += 64) {
        // Values saved for the feed-forward at the end of the block.
        const __m128i abef_saved = abef;
        const __m128i cdgh_saved = cdgh;
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), byte_swap);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), byte_swap);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), byte_swap);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), byte_swap);
        ZELVATRO_SHA_ROUNDS4(0, m0);
        ZELVATRO_SHA_ROUNDS4(4, m1);
        ZELVATRO_SHA_ROUNDS4(8, m2);
        ZELVATRO_SHA_ROUNDS4(12, m3);
        // Three passes cover rounds 16 to 63. Each pass builds the next four words into the oldest
        // of m0..m3 and rotates the roles, so only 16 words are ever live.
        for (int k = 16; k < 64; k += 16) {
            ZELVATRO_SHA_SCHEDULE(m0, m1, m2, m3);
            ZELVATRO_SHA_ROUNDS4(k, m0);
            ZELVATRO_SHA_SCHEDULE(m1, m2, m3, m0);
            ZELVATRO_SHA_ROUNDS4(k + 4, m1);
            ZELVATRO_SHA_SCHEDULE(m2, m3, m0, m1);
            ZELVATRO_SHA_ROUNDS4(k + 8, m2);
            ZELVATRO_SHA_SCHEDULE(m3, m0, m1, m2);
            ZELVATRO_SHA_ROUNDS4(k + 12, m3);
        }
        abef = _mm_add_epi32(abef, abef_saved);
        cdgh = _mm_add_epi32(cdgh, cdgh_saved);
    }

    tmp = _mm_shuffle_epi32(abef, 0x1B);
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
    abef = _mm_blend_epi16(tmp, cdgh, 0xF0);
    cdgh = _mm_alignr_epi8(cdgh, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), abef);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), cdgh);
}
#undef ZELVATRO_SHA_ROUNDS4
#undef ZELVATRO_SHA_SCHEDULE

// __get_cpuid returns 0 when a leaf is not supported, so a CPU without leaf 1 or leaf 7 reports no
// extensions rather than reading garbage registers.
inline bool sha256_cpu_has_extensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & (1u << 9)) != 0;
    const bool sse41 = (c & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = (b & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

// A null result means "use the portable rounds"; sha256_selected_compress handles that fallback.
inline Sha256Compress sha256_accelerated_compress() {
    return sha256_cpu_has_extensions() ? &sha256_compress_shani : nullptr;
}

#elif defined(ZELVATRO_SHA256_ARM)

#if defined(__clang__)
#define ZELVATRO_SHA2_TARGET __attribute__((target("sha2")))
#else
#define ZELVATRO_SHA2_TARGET __attribute__((target("+sha2")))
#endif

// Same contract as the portable function. It is only reached when the kernel reports the SHA2
// hardware capability.
ZELVATRO_SHA2_TARGET inline void sha256_compress_armv8(std::uint32_t* state, const unsigned char* data,
                                                       std::size_t blocks) {
    uint32x4_t abcd = vld1q_u32(&state[0]);
    uint32x4_t efgh = vld1q_u32(&state[4]);
    for (; blocks > 0; --blocks, data += 64) {
        const uint32x4_t abcd_saved = abcd;
        const uint32x4_t efgh_saved = efgh;
        uint32x4_t m[4];
        for (int i = 0; i < 4; ++i) m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));
        for (int k = 0; k < 64; k += 4) {
            // i cycles 0,1,2,3 over the four message registers. From round 16 on, m[i] holds the
            // oldest four words, and the two schedule instructions replace them with the next
            // four.
            const int i = (k / 4) % 4;
            if (k >= 16)
                m[i] = vsha256su1q_u32(vsha256su0q_u32(m[i], m[(i + 1) % 4]), m[(i + 2) % 4], m[(i + 3) % 4]);
            const uint32x4_t wk = vaddq_u32(m[i], vld1q_u32(&sha256_k[k]));
            // vsha256h2q needs ABCD from before this step's update, so the old value is kept;
            // passing the new abcd would give wrong digests.
            const uint32x4_t abcd_before = abcd;
            abcd = vsha256hq_u32(abcd, efgh, wk);
            efgh = vsha256h2q_u32(efgh, abcd_before, wk);
        }
        abcd = vaddq_u32(abcd, abcd_saved);
        efgh = vaddq_u32(efgh, efgh_saved);
    }
    vst1q_u32(&state[0], abcd);
    vst1q_u32(&state[4], efgh);
}
#undef ZELVATRO_SHA2_TARGET

inline Sha256Compress sha256_accelerated_compress() {
    return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0 ? &sha256_compress_armv8 : nullptr;
}

#else

// Platforms with neither path always use the portable rounds.
inline Sha256Compress sha256_accelerated_compress() { return nullptr; }

#endif

// The function-local static runs the detection once; C++ makes that first initialization
// thread-safe, and later calls only read the pointer.
inline Sha256Compress sha256_selected_compress() {
    static const Sha256Compress chosen = [] {
        Sha256Compress accelerated = sha256_accelerated_compress();
        return accelerated != nullptr ? accelerated : &sha256_compress_portable;
    }();
    return chosen;
}

// The digest text of `bytes` with the given block function.
inline std::string sha256_with(std::string_view bytes, Sha256Compress compress) {
    std::uint32_t state[8];
    std::memcpy(state, sha256_initial, sizeof state);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const std::size_t whole = n / 64;
    // Whole blocks are hashed straight from the caller's buffer, so only the tail is copied.
    if (whole > 0) compress(state, data, whole);

    // Zeroed so that padding bytes need no separate writes. Example: n = 0 gives rest = 0, a
    // single block of 0x80, zeros and a zero length.
    unsigned char tail[128] = {};
    const std::size_t rest = n % 64;
    if (rest > 0) std::memcpy(tail, data + whole * 64, rest);
    tail[rest] = 0x80;
    // The 0x80 byte and the 8-byte length need rest + 9 <= 64 bytes. Example: rest = 55 fits in
    // one block, while rest = 56 spills into a second block and the length goes into bytes
    // 120..127.
    const std::size_t tail_blocks = rest <= 55 ? 1 : 2;
    const std::uint64_t bits = static_cast<std::uint64_t>(n) * 8;
    // Writes the bit count big-endian into the last 8 bytes of the final tail block: i = 0 puts
    // the low byte last.
    for (int i = 0; i < 8; ++i) tail[tail_blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    compress(state, tail, tail_blocks);

    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Seven prefix characters plus 64 hex digits.
    out.reserve(71);
    out.append("sha256:");
    // Each state word gives 8 hex digits, most significant nibble first, and the words appear in
    // order 0..7.
    for (std::uint32_t word : state)
        for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(word >> shift) & 0xF]);
    return out;
}

// Entry point for callers: hashes with the block function chosen for this CPU.
inline std::string sha256(std::string_view bytes) { return sha256_with(bytes, sha256_selected_compress()); }

// Equal digest texts, in time that depends only on the lengths (a digest's length is public).
inline bool constant_time_equals(std::string_view a, std::string_view b) {
    // Returning early on a length mismatch shows only the lengths, which the comment above treats
    // as public.
    if (a.size() != b.size()) return false;
    // volatile makes every byte's difference get read and written, so the compiler cannot stop the
    // loop at the first mismatch.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace
}  // namespace zelvatro::a2a
