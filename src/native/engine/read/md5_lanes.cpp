#include "native/engine/read/md5_lanes.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELQUIST_MD5_AVX2 1
#endif

namespace velquist::native::engine {

namespace {

constexpr std::size_t block_size = 64;

// Whole blocks of a lane's message, in place, still to be hashed.
struct Blocks {
    const unsigned char* data = nullptr;
    std::size_t count = 0;
};

struct Lane {
    bool started = false;
    bool ended = false;
    std::uint64_t length = 0;  // the bytes fed so far
    Blocks now;                // hashed first
    Blocks then;               // hashed once now is
    // The start of a block the pieces fed so far have not made whole.
    unsigned char carry[block_size]{};
    std::size_t carried = 0;
    // A block made whole from carry and the next piece, or the last one or two blocks
    // with the padding: what now points at, when it is not the caller's bytes.
    unsigned char staged[2 * block_size]{};
    Md5_digest result{};
};

// RFC 1321's padding after the length bytes of a message that ends with the carried
// ones: 0x80, zeros, then the length in bits, little-endian, ending a block. One block
// or two; returns how many.
std::size_t pad(const unsigned char* carry, std::size_t carried, std::uint64_t length,
                unsigned char (&out)[2 * block_size]) {
    const std::size_t blocks = carried + 1 + 8 <= block_size ? 1 : 2;
    const std::size_t total = blocks * block_size;
    std::memcpy(out, carry, carried);
    out[carried] = 0x80;
    std::memset(out + carried + 1, 0, total - carried - 1 - 8);
    const std::uint64_t bits = length * 8;
    for (std::size_t k = 0; k < 8; ++k) {
        out[total - 8 + k] = static_cast<unsigned char>(bits >> (8 * k));
    }
    return blocks;
}

#ifdef VELQUIST_MD5_AVX2

// Sixteen 32-bit words, one in each lane; +, ^, &, |, ~ and shifts act lane by lane.
// AVX2 holds them in two registers, whose two runs of the rounds depend on nothing of
// each other: the CPU runs them alongside, where one alone would wait at each step for
// the one before.
using Word16 = std::uint32_t __attribute__((vector_size(64)));
// One register of them.
using Word8 = std::uint32_t __attribute__((vector_size(32)));

// Helpers take and give the words by reference: a 64-byte vector passed by value is
// passed differently with AVX-512 than without, which GCC warns of.

// x as it is, computed before what follows: without it, the compiler reorders a
// step's additions so that the one that waits for the previous step comes first,
// and each step waits longer for the one before it.
__attribute__((target("avx2"), always_inline)) inline void settle(Word16& x) {
    Word8 low;
    Word8 high;
    std::memcpy(&low, &x, sizeof low);
    std::memcpy(&high, reinterpret_cast<const unsigned char*>(&x) + sizeof low, sizeof high);
    __asm__("" : "+x"(low), "+x"(high));
    std::memcpy(&x, &low, sizeof low);
    std::memcpy(reinterpret_cast<unsigned char*>(&x) + sizeof low, &high, sizeof high);
}

// a = b + ((a + x + t + early + late) <<< bits), where early does not wait for b and
// late does.
__attribute__((target("avx2"), always_inline)) inline void step(Word16& a, const Word16& b,
                                                                 const Word16& x, std::uint32_t t,
                                                                 const Word16& early,
                                                                 const Word16& late, int bits) {
    Word16 sum = a + x + t + early;
    settle(sum);
    sum += late;
    a = b + ((sum << bits) | (sum >> (32 - bits)));
}

// The four steps of RFC 1321, 3.4, with F and I written with fewer operations that
// give the same bits, and G's two halves, which share no bit, added apart: the one
// that does not wait for b before the one that does.
__attribute__((target("avx2"), always_inline)) inline void ff(Word16& a, const Word16& b,
                                                               const Word16& c, const Word16& d,
                                                               const Word16& x, std::uint32_t t,
                                                               int s) {
    step(a, b, x, t, Word16{}, d ^ (b & (c ^ d)), s);
}
__attribute__((target("avx2"), always_inline)) inline void gg(Word16& a, const Word16& b,
                                                               const Word16& c, const Word16& d,
                                                               const Word16& x, std::uint32_t t,
                                                               int s) {
    step(a, b, x, t, c & ~d, b & d, s);
}
__attribute__((target("avx2"), always_inline)) inline void hh(Word16& a, const Word16& b,
                                                               const Word16& c, const Word16& d,
                                                               const Word16& x, std::uint32_t t,
                                                               int s) {
    step(a, b, x, t, Word16{}, b ^ c ^ d, s);
}
__attribute__((target("avx2"), always_inline)) inline void ii(Word16& a, const Word16& b,
                                                               const Word16& c, const Word16& d,
                                                               const Word16& x, std::uint32_t t,
                                                               int s) {
    step(a, b, x, t, Word16{}, c ^ (b | ~d), s);
}

// One block of each lane's message into its state: the four rounds of sixteen steps,
// with RFC 1321's table T[i] (the integer part of 2^32 * abs(sin(i)), i in radians).
__attribute__((target("avx2"), always_inline)) inline void rounds(Word16 (&state)[4],
                                                                  const Word16 (&x)[16]) {
    Word16 a = state[0];
    Word16 b = state[1];
    Word16 c = state[2];
    Word16 d = state[3];

    ff(a, b, c, d, x[0], 0xd76aa478, 7);
    ff(d, a, b, c, x[1], 0xe8c7b756, 12);
    ff(c, d, a, b, x[2], 0x242070db, 17);
    ff(b, c, d, a, x[3], 0xc1bdceee, 22);
    ff(a, b, c, d, x[4], 0xf57c0faf, 7);
    ff(d, a, b, c, x[5], 0x4787c62a, 12);
    ff(c, d, a, b, x[6], 0xa8304613, 17);
    ff(b, c, d, a, x[7], 0xfd469501, 22);
    ff(a, b, c, d, x[8], 0x698098d8, 7);
    ff(d, a, b, c, x[9], 0x8b44f7af, 12);
    ff(c, d, a, b, x[10], 0xffff5bb1, 17);
    ff(b, c, d, a, x[11], 0x895cd7be, 22);
    ff(a, b, c, d, x[12], 0x6b901122, 7);
    ff(d, a, b, c, x[13], 0xfd987193, 12);
    ff(c, d, a, b, x[14], 0xa679438e, 17);
    ff(b, c, d, a, x[15], 0x49b40821, 22);

    gg(a, b, c, d, x[1], 0xf61e2562, 5);
    gg(d, a, b, c, x[6], 0xc040b340, 9);
    gg(c, d, a, b, x[11], 0x265e5a51, 14);
    gg(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    gg(a, b, c, d, x[5], 0xd62f105d, 5);
    gg(d, a, b, c, x[10], 0x02441453, 9);
    gg(c, d, a, b, x[15], 0xd8a1e681, 14);
    gg(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    gg(a, b, c, d, x[9], 0x21e1cde6, 5);
    gg(d, a, b, c, x[14], 0xc33707d6, 9);
    gg(c, d, a, b, x[3], 0xf4d50d87, 14);
    gg(b, c, d, a, x[8], 0x455a14ed, 20);
    gg(a, b, c, d, x[13], 0xa9e3e905, 5);
    gg(d, a, b, c, x[2], 0xfcefa3f8, 9);
    gg(c, d, a, b, x[7], 0x676f02d9, 14);
    gg(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    hh(a, b, c, d, x[5], 0xfffa3942, 4);
    hh(d, a, b, c, x[8], 0x8771f681, 11);
    hh(c, d, a, b, x[11], 0x6d9d6122, 16);
    hh(b, c, d, a, x[14], 0xfde5380c, 23);
    hh(a, b, c, d, x[1], 0xa4beea44, 4);
    hh(d, a, b, c, x[4], 0x4bdecfa9, 11);
    hh(c, d, a, b, x[7], 0xf6bb4b60, 16);
    hh(b, c, d, a, x[10], 0xbebfbc70, 23);
    hh(a, b, c, d, x[13], 0x289b7ec6, 4);
    hh(d, a, b, c, x[0], 0xeaa127fa, 11);
    hh(c, d, a, b, x[3], 0xd4ef3085, 16);
    hh(b, c, d, a, x[6], 0x04881d05, 23);
    hh(a, b, c, d, x[9], 0xd9d4d039, 4);
    hh(d, a, b, c, x[12], 0xe6db99e5, 11);
    hh(c, d, a, b, x[15], 0x1fa27cf8, 16);
    hh(b, c, d, a, x[2], 0xc4ac5665, 23);

    ii(a, b, c, d, x[0], 0xf4292244, 6);
    ii(d, a, b, c, x[7], 0x432aff97, 10);
    ii(c, d, a, b, x[14], 0xab9423a7, 15);
    ii(b, c, d, a, x[5], 0xfc93a039, 21);
    ii(a, b, c, d, x[12], 0x655b59c3, 6);
    ii(d, a, b, c, x[3], 0x8f0ccc92, 10);
    ii(c, d, a, b, x[10], 0xffeff47d, 15);
    ii(b, c, d, a, x[1], 0x85845dd1, 21);
    ii(a, b, c, d, x[8], 0x6fa87e4f, 6);
    ii(d, a, b, c, x[15], 0xfe2ce6e0, 10);
    ii(c, d, a, b, x[6], 0xa3014314, 15);
    ii(b, c, d, a, x[13], 0x4e0811a1, 21);
    ii(a, b, c, d, x[4], 0xf7537e82, 6);
    ii(d, a, b, c, x[11], 0xbd3af235, 10);
    ii(c, d, a, b, x[2], 0x2ad7d2bb, 15);
    ii(b, c, d, a, x[9], 0xeb86d391, 21);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// The sixteen words of one block from each of eight lanes (from[0] to from[7]), word
// k of every lane in x[k]: each lane's block is two rows of eight words, and each half
// of x an 8 x 8 transpose of them. Words are little-endian, as on x86.
__attribute__((target("avx2"), always_inline)) inline void gather_words(
    const unsigned char* const* from, Word8 (&x)[16]) {
    for (std::size_t half = 0; half < 2; ++half) {
        __m256i row[8];
        for (int lane = 0; lane < 8; ++lane) {
            row[lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from[lane]) + half);
        }
        // Pairs of lanes, then quadruples, within each 128-bit half...
        const __m256i t0 = _mm256_unpacklo_epi32(row[0], row[1]);
        const __m256i t1 = _mm256_unpackhi_epi32(row[0], row[1]);
        const __m256i t2 = _mm256_unpacklo_epi32(row[2], row[3]);
        const __m256i t3 = _mm256_unpackhi_epi32(row[2], row[3]);
        const __m256i t4 = _mm256_unpacklo_epi32(row[4], row[5]);
        const __m256i t5 = _mm256_unpackhi_epi32(row[4], row[5]);
        const __m256i t6 = _mm256_unpacklo_epi32(row[6], row[7]);
        const __m256i t7 = _mm256_unpackhi_epi32(row[6], row[7]);
        const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);  // words 0 | 4 of lanes 0-3
        const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);  // words 1 | 5
        const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);  // words 2 | 6
        const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);  // words 3 | 7
        const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);  // the same of lanes 4-7
        const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
        const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
        const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
        // ...then the halves of lanes 0-3 and 4-7 joined.
        Word8* const words = x + 8 * half;
        words[0] = reinterpret_cast<Word8>(_mm256_permute2x128_si256(u0, u4, 0x20));
        words[1] = reinterpret_cast<Word8>(_mm256_permute2x128_si256(u1, u5, 0x20));
        words[2] = reinterpret_cast<Word8>(_mm256_permute2x128_si256(u2, u6, 0x20));
        words[3] = reinterpret_cast<Word8>(_mm256_permute2x128_si256(u3, u7, 0x20));
        words[4] = reinterpret_cast<Word8>(_mm256_permute2x128_si256(u0, u4, 0x31));
        words[5] = reinterpret_cast<Word8>(_mm256_permute2x128_si256(u1, u5, 0x31));
        words[6] = reinterpret_cast<Word8>(_mm256_permute2x128_si256(u2, u6, 0x31));
        words[7] = reinterpret_cast<Word8>(_mm256_permute2x128_si256(u3, u7, 0x31));
    }
}

// What an inactive lane reads: its state is kept as it was whatever the rounds make.
alignas(32) constexpr unsigned char unused_block[block_size]{};

// Hashes count blocks of every lane whose bit is in active, lane k's from data[k] on,
// into state (word j of lane k in state[j][k]); the other lanes' state is left as it is.
__attribute__((target("avx2"))) void hash_blocks(std::uint32_t (&state)[4][md5_lane_count],
                                                 const unsigned char* const (&data)[md5_lane_count],
                                                 unsigned active, std::size_t count) {
    const unsigned char* from[md5_lane_count];
    std::size_t step[md5_lane_count];
    Word16 keep{};
    for (unsigned lane = 0; lane < md5_lane_count; ++lane) {
        const bool on = (active >> lane & 1U) != 0;
        from[lane] = on ? data[lane] : unused_block;
        step[lane] = on ? block_size : 0;
        keep[lane] = on ? 0U : ~0U;
    }
    Word16 words[4];
    std::memcpy(words, state, sizeof words);
    Word16 before[4];
    std::memcpy(before, state, sizeof before);
    Word8 low[16];
    Word8 high[16];
    Word16 x[16];
    for (std::size_t block = 0; block < count; ++block) {
        gather_words(from, low);
        gather_words(from + 8, high);
        for (std::size_t k = 0; k < 16; ++k) {
            std::memcpy(&x[k], &low[k], sizeof low[k]);
            std::memcpy(reinterpret_cast<unsigned char*>(&x[k]) + sizeof low[k], &high[k],
                        sizeof high[k]);
        }
        rounds(words, x);
        for (unsigned lane = 0; lane < md5_lane_count; ++lane) {
            from[lane] += step[lane];
        }
    }
    for (std::size_t k = 0; k < 4; ++k) {
        words[k] = (words[k] & ~keep) | (before[k] & keep);
    }
    std::memcpy(state, words, sizeof words);
}

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2") != 0; }

#else

void hash_blocks(std::uint32_t (&)[4][md5_lane_count], const unsigned char* const (&)[md5_lane_count],
                 unsigned, std::size_t) {
    std::abort();  // never chosen without AVX2
}

bool cpu_has_avx2() { return false; }

#endif

// RFC 1321, 3.3.
constexpr std::uint32_t initial_state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

Md5_digest digest_of(const std::uint32_t (&state)[4][md5_lane_count], unsigned lane) {
    Md5_digest digest{};
    for (std::size_t word = 0; word < 4; ++word) {
        for (std::size_t k = 0; k < 4; ++k) {
            digest[4 * word + k] = static_cast<unsigned char>(state[word][lane] >> (8 * k));
        }
    }
    return digest;
}

}  // namespace

bool md5_lanes_here() {
    const char* const asked = std::getenv("VELQUIST_MD5");
    return cpu_has_avx2() && (asked == nullptr || std::string_view{asked} != "openssl");
}

struct Md5_lanes::Lanes {
    Lane lane[md5_lane_count];
    // Word j of lane k's state.
    alignas(32) std::uint32_t state[4][md5_lane_count]{};
};

Md5_lanes::Md5_lanes() : lanes_{std::make_unique<Lanes>()} {}

Md5_lanes::~Md5_lanes() = default;

void Md5_lanes::start(unsigned lane) {
    Lane& own = lanes_->lane[lane];
    own = Lane{};
    own.started = true;
    for (std::size_t word = 0; word < 4; ++word) {
        lanes_->state[word][lane] = initial_state[word];
    }
}

void Md5_lanes::feed(unsigned lane, const unsigned char* data, std::size_t size) {
    Lane& own = lanes_->lane[lane];
    own.length += size;
    if (own.carried > 0) {
        const std::size_t taken = std::min(block_size - own.carried, size);
        std::memcpy(own.carry + own.carried, data, taken);
        own.carried += taken;
        data += taken;
        size -= taken;
        if (own.carried < block_size) {
            return;
        }
        std::memcpy(own.staged, own.carry, block_size);
        own.carried = 0;
        own.now = Blocks{own.staged, 1};
    }
    const Blocks whole{data, size / block_size};
    (own.now.count == 0 ? own.now : own.then) = whole;
    own.carried = size % block_size;
    std::memcpy(own.carry, data + whole.count * block_size, own.carried);
}

void Md5_lanes::drop(unsigned lane) { lanes_->lane[lane] = Lane{}; }

void Md5_lanes::end(unsigned lane) {
    Lane& own = lanes_->lane[lane];
    own.ended = true;
    own.now = Blocks{own.staged, pad(own.carry, own.carried, own.length, own.staged)};
}

void Md5_lanes::run() {
    for (;;) {
        unsigned active = 0;
        std::size_t count = std::numeric_limits<std::size_t>::max();
        const unsigned char* data[md5_lane_count]{};
        for (unsigned k = 0; k < md5_lane_count; ++k) {
            const Lane& own = lanes_->lane[k];
            if (own.now.count > 0) {
                active |= 1U << k;
                count = std::min(count, own.now.count);
                data[k] = own.now.data;
            }
        }
        if (active == 0) {
            return;
        }
        hash_blocks(lanes_->state, data, active, count);
        bool ready = false;
        for (unsigned k = 0; k < md5_lane_count; ++k) {
            Lane& own = lanes_->lane[k];
            if ((active >> k & 1U) == 0) {
                continue;
            }
            own.now.data += count * block_size;
            own.now.count -= count;
            if (own.now.count > 0) {
                continue;
            }
            own.now = own.then;
            own.then = Blocks{};
            if (own.now.count == 0) {
                ready = true;
                if (own.ended) {
                    own.result = digest_of(lanes_->state, k);
                }
            }
        }
        if (ready) {
            return;
        }
    }
}

bool Md5_lanes::hungry(unsigned lane) const {
    const Lane& own = lanes_->lane[lane];
    return own.started && !own.ended && own.now.count == 0;
}

bool Md5_lanes::done(unsigned lane) const {
    const Lane& own = lanes_->lane[lane];
    return own.started && own.ended && own.now.count == 0;
}

Md5_digest Md5_lanes::digest(unsigned lane) {
    Lane& own = lanes_->lane[lane];
    own.started = false;
    return own.result;
}

Md5_digest Md5_lanes::digest_so_far(unsigned lane) const {
    const Lane& own = lanes_->lane[lane];
    unsigned char last[2 * block_size];
    const std::size_t blocks = pad(own.carry, own.carried, own.length, last);
    alignas(32) std::uint32_t state[4][md5_lane_count];
    std::memcpy(state, lanes_->state, sizeof state);
    const unsigned char* data[md5_lane_count]{};
    data[lane] = last;
    hash_blocks(state, data, 1U << lane, blocks);
    return digest_of(state, lane);
}

}  // namespace velquist::native::engine
