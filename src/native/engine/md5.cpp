/*
 * Feeds what a reader gives, one buffer at a time, into an OpenSSL MD5 context and spells the
 * resulting bytes as hex. The context is held by a unique_ptr, so it is freed on return and when a
 * read, an OpenSSL call or a stop request throws.
 */
#include "native/engine/md5.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <new>

#include "native/engine/stop.hpp"

namespace velquist::native::engine {

namespace {

struct Context_release {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, Context_release>;

// OpenSSL fails these calls only when it cannot allocate.
void check(int openssl_result) {
    if (openssl_result != 1) {
        throw std::bad_alloc{};
    }
}

std::string lower_hex(const unsigned char* bytes, unsigned int length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * std::size_t{length});
    // The high nibble goes first: the byte 0x0a gives "0a", not "a", so the 16 bytes of an MD5
    // always give 32 characters.
    for (unsigned int k = 0; k < length; ++k) {
        text.push_back(digits[bytes[k] >> 4U]);
        text.push_back(digits[bytes[k] & 0x0fU]);
    }
    return text;
}

}  // namespace

std::string md5_hexdigest(mirror::Whole_read& contents, std::vector<char>& buffer) {
    Context context{EVP_MD_CTX_new()};
    if (!context) {
        throw std::bad_alloc{};
    }
    check(EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr));
    for (;;) {
        // A long file is given up between chunks once the job is asked to stop.
        engine::stop_if_requested();
        const std::size_t got = contents.next(buffer.data(), buffer.size());
        // An empty file ends here on the first pass, and its digest is that of no bytes.
        if (got == 0) {
            break;
        }
        check(EVP_DigestUpdate(context.get(), buffer.data(), got));
    }
    // Room for the longest digest OpenSSL makes; length then tells how many bytes were filled, 16
    // for MD5.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(context.get(), digest.data(), &length));
    return lower_hex(digest.data(), length);
}

}  // namespace velquist::native::engine
