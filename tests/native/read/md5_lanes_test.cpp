#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "native/engine/read/md5.hpp"
#include "native/engine/read/md5_lanes.hpp"

namespace velquist::native::engine {
namespace {

Md5_digest openssl_md5(const std::vector<unsigned char>& message) {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), bytes, &length, EVP_md5(), nullptr), 1);
    Md5_digest digest{};
    std::copy_n(bytes, digest.size(), digest.begin());
    return digest;
}

std::vector<unsigned char> random_message(std::mt19937_64& random, std::size_t size) {
    std::vector<unsigned char> message(size);
    for (unsigned char& byte : message) {
        byte = static_cast<unsigned char>(random());
    }
    return message;
}

std::string hex(const Md5_digest& digest) { return lower_hex(digest.data(), digest.size()); }

// Hashes the messages through the lanes as a reader would: each lane takes the next
// message as soon as its last one is done, and each message comes in pieces of sizes
// drawn from pieces (a piece of 0 bytes among them), so lanes of different lengths end
// at different times, pieces end inside blocks and carry over into the next ones.
// Returns the digests in the messages' order.
std::vector<Md5_digest> hash_through_lanes(const std::vector<std::vector<unsigned char>>& messages,
                                           const std::vector<std::size_t>& pieces,
                                           std::mt19937_64& random) {
    Md5_lanes lanes;
    std::vector<Md5_digest> digests(messages.size());
    struct Held {
        std::size_t message;
        std::size_t fed;
    };
    std::vector<Held> held(md5_lane_count, Held{messages.size(), 0});
    std::size_t next = 0;
    std::size_t finished = 0;
    while (finished < messages.size()) {
        for (unsigned lane = 0; lane < md5_lane_count; ++lane) {
            Held& own = held[lane];
            if (own.message < messages.size() && lanes.done(lane)) {
                digests[own.message] = lanes.digest(lane);
                own.message = messages.size();
                ++finished;
            }
            if (own.message == messages.size() && next < messages.size()) {
                own = Held{next++, 0};
                lanes.start(lane);
            }
            if (own.message == messages.size() || !lanes.hungry(lane)) {
                continue;
            }
            const std::vector<unsigned char>& message = messages[own.message];
            if (own.fed == message.size()) {
                lanes.end(lane);
                continue;
            }
            const std::size_t piece = std::min(pieces[random() % pieces.size()],
                                               message.size() - own.fed);
            lanes.feed(lane, message.data() + own.fed, piece);
            own.fed += piece;
        }
        lanes.run();
    }
    return digests;
}

struct Batch {
    const char* what;
    std::vector<std::size_t> lengths;
    std::vector<std::size_t> pieces;
};

std::vector<Batch> batches() {
    std::mt19937_64 random{20270102};
    std::vector<Batch> made;
    Batch every{"every length from 0 to 300", {}, {1, 7, 55, 64, 65, 128, 4096}};
    for (std::size_t length = 0; length <= 300; ++length) {
        every.lengths.push_back(length);
    }
    made.push_back(every);
    // Around the ends of the padding's one or two blocks.
    made.push_back({"lengths at the padding's edges",
                    {55, 56, 63, 64, 119, 120, 127, 128, 0, 1, 55, 56, 63, 64, 119, 120},
                    {0, 3, 56, 64, 1000}});
    Batch large{"random lengths up to 3 MB", {}, {0, 1, 63, 4096, 65536, 262144}};
    for (int k = 0; k < 40; ++k) {
        large.lengths.push_back(random() % (k % 4 == 0 ? 3'000'000 : 200'000));
    }
    made.push_back(large);
    // One long message beside short ones that come and go in the other lanes.
    Batch mixed{"one long message among many short ones", {2'500'000}, {4096, 32768}};
    for (int k = 0; k < 300; ++k) {
        mixed.lengths.push_back(random() % 5000);
    }
    made.push_back(mixed);
    return made;
}

void skip_without_avx2() {
    if (!__builtin_cpu_supports("avx2")) {
        GTEST_SKIP() << "this CPU has no AVX2: the lanes are not used here";
    }
}

// The lanes give OpenSSL's digest of every message, however the messages share the
// lanes and come in pieces.
TEST(EngineMd5Lanes, DigestsAreOpenSslsInMixedBatches) {
    skip_without_avx2();
    std::mt19937_64 random{7};
    for (const Batch& batch : batches()) {
        std::vector<std::vector<unsigned char>> messages;
        for (const std::size_t length : batch.lengths) {
            messages.push_back(random_message(random, length));
        }
        const std::vector<Md5_digest> digests = hash_through_lanes(messages, batch.pieces, random);
        for (std::size_t k = 0; k < messages.size(); ++k) {
            EXPECT_EQ(hex(digests[k]), hex(openssl_md5(messages[k])))
                << batch.what << ": message " << k << " of " << messages[k].size() << " bytes";
        }
    }
}

// The digest of what a lane took so far is that of its bytes up to there, and the
// lane goes on to the digest of the whole message.
TEST(EngineMd5Lanes, DigestSoFarLeavesTheLaneAsItWas) {
    skip_without_avx2();
    std::mt19937_64 random{11};
    const std::vector<unsigned char> message = random_message(random, 10000);
    Md5_lanes lanes;
    // A lane of each of the two registers.
    for (const unsigned watched : {3U, 11U}) {
        for (const std::size_t cut : {std::size_t{0}, std::size_t{55}, std::size_t{4096},
                                      std::size_t{4097}, std::size_t{10000}}) {
            const std::string what = "lane " + std::to_string(watched) + ", cut at " +
                                     std::to_string(cut);
            // The other lanes busy meanwhile with other lengths, so that their state
            // must not leak into the watched one's.
            for (unsigned lane = 0; lane < md5_lane_count; ++lane) {
                lanes.start(lane);
                lanes.feed(lane, message.data(), lane == watched ? cut : 600 * lane + 13);
            }
            while (!lanes.hungry(watched)) {
                lanes.run();
            }
            const std::vector<unsigned char> head(message.begin(), message.begin() + cut);
            EXPECT_EQ(hex(lanes.digest_so_far(watched)), hex(openssl_md5(head))) << what;
            lanes.feed(watched, message.data() + cut, message.size() - cut);
            while (!lanes.hungry(watched)) {
                lanes.run();
            }
            lanes.end(watched);
            while (!lanes.done(watched)) {
                lanes.run();
            }
            EXPECT_EQ(hex(lanes.digest(watched)), hex(openssl_md5(message))) << what;
        }
    }
}

// The lanes are used where the CPU has AVX2, unless the environment asks for OpenSSL,
// so that its path runs where AVX2 is.
TEST(EngineMd5Lanes, UsedWithAvx2UnlessTheEnvironmentAsksForOpenSsl) {
    ASSERT_EQ(setenv("VELQUIST_MD5", "openssl", 1), 0);
    EXPECT_FALSE(md5_lanes_here());
    ASSERT_EQ(unsetenv("VELQUIST_MD5"), 0);
    EXPECT_EQ(md5_lanes_here(), __builtin_cpu_supports("avx2") != 0);
}

}  // namespace
}  // namespace velquist::native::engine
