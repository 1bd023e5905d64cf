// MD5 of up to sixteen messages at once, each one fed in pieces as it is read: their
// blocks go through the rounds side by side, a message in each 32-bit lane of two
// 256-bit AVX2 registers, five times OpenSSL's speed on one core. Only for a CPU with
// AVX2; elsewhere files are hashed one at a time through OpenSSL, which stays the
// reference the lanes are tested against.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velquist::native::engine {

inline constexpr unsigned md5_lane_count = 16;
using Md5_digest = std::array<unsigned char, 16>;

// Whether the lanes may be used here: the CPU has AVX2 and the environment does not
// ask for VELQUIST_MD5=openssl (which runs the OpenSSL path on any CPU, for its
// tests). Reads the environment: called once per scan, not per file.
bool md5_lanes_here();

// Each lane goes idle -> start -> (hungry -> feed -> run ...) -> end -> run ... -> done
// -> digest -> idle. Not shared between threads.
class Md5_lanes {
public:
    // Only where md5_lanes_here().
    Md5_lanes();
    ~Md5_lanes();
    Md5_lanes(const Md5_lanes&) = delete;
    Md5_lanes& operator=(const Md5_lanes&) = delete;

    // A new message on a lane, given up by any it held (whose bytes it no longer
    // reads); the lane is then hungry.
    void start(unsigned lane);
    // The next size bytes of a hungry lane's message. They are hashed by the next calls
    // of run and must stay in place until the lane is hungry again.
    void feed(unsigned lane, const unsigned char* data, std::size_t size);
    // Gives up the lane's message, whose bytes it no longer reads: the lane is idle.
    void drop(unsigned lane);
    // Ends a hungry lane's message: it is done once run has hashed its last block.
    void end(unsigned lane);
    // Hashes the blocks fed, every lane alongside the others, until a lane has taken all
    // it was fed (hungry again) or its last block (done); returns at once when no lane
    // has anything to hash.
    void run();

    bool hungry(unsigned lane) const;
    bool done(unsigned lane) const;
    // The digest of a done lane's message; the lane is idle after it.
    Md5_digest digest(unsigned lane);
    // The digest of all a hungry lane has been fed so far; the lane goes on as it was.
    Md5_digest digest_so_far(unsigned lane) const;

private:
    struct Lanes;

    std::unique_ptr<Lanes> lanes_;
};

}  // namespace velquist::native::engine
