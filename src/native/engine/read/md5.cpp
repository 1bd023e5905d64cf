#include "native/engine/read/md5.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "native/engine/base/stop.hpp"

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

// Fetched once for the process: EVP_md5() given to each init makes OpenSSL look the
// algorithm up again under a lock that every hashing thread contends on.
const EVP_MD* md5_algorithm() {
    static const EVP_MD* const algorithm = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        if (fetched == nullptr) {
            throw std::bad_alloc{};
        }
        return fetched;
    }();
    return algorithm;
}

Context new_context() {
    Context context{EVP_MD_CTX_new()};
    if (!context) {
        throw std::bad_alloc{};
    }
    return context;
}

// The calling thread's two contexts, made at its first file: one for the whole
// content, one the prefix's state is copied into to be finished apart.
struct Thread_contexts {
    Context whole = new_context();
    Context prefix = new_context();
};

Thread_contexts& thread_contexts() {
    thread_local Thread_contexts contexts;
    return contexts;
}

std::string finish(EVP_MD_CTX* context) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(context, digest.data(), &length));
    return lower_hex(digest.data(), length);
}

// The digest of what the whole context has taken so far, the context left as it is.
Prefix_digest digest_so_far(Thread_contexts& contexts) {
    check(EVP_MD_CTX_copy_ex(contexts.prefix.get(), contexts.whole.get()));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(contexts.prefix.get(), digest.data(), &length));
    Prefix_digest prefix{};
    std::copy_n(digest.begin(), prefix.size(), prefix.begin());
    return prefix;
}

// Hashes the rest of contents into the whole context.
void hash_rest(mirror::Whole_read& contents, Buffer& buffer, EVP_MD_CTX* context) {
    for (;;) {
        // A long file is given up between chunks once the job is asked to stop.
        engine::stop_if_requested();
        const std::size_t got = contents.next(buffer.data(), buffer.size());
        if (got == 0) {
            return;
        }
        check(EVP_DigestUpdate(context, buffer.data(), got));
    }
}

}  // namespace

void prepare_md5() { md5_algorithm(); }

Head_key head_key_of(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

void Head_bytes::take(const char* chunk, std::size_t size, std::uint64_t offset) {
    if (offset < prefix_size) {
        std::copy_n(chunk, std::min<std::uint64_t>(size, prefix_size - offset),
                    bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    }
}

Head_key Head_bytes::key(std::uint64_t length) const {
    return head_key_of(
        {bytes_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(length, prefix_size))});
}

std::string lower_hex(const unsigned char* bytes, std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (std::size_t k = 0; k < length; ++k) {
        text.push_back(digits[bytes[k] >> 4U]);
        text.push_back(digits[bytes[k] & 0x0fU]);
    }
    return text;
}

std::string md5_hexdigest(mirror::Whole_read& contents, Buffer& buffer,
                          std::optional<Prefix_digest>* prefix, Head_key* head_key) {
    Thread_contexts& contexts = thread_contexts();
    EVP_MD_CTX* const context = contexts.whole.get();
    check(EVP_DigestInit_ex(context, md5_algorithm(), nullptr));
    if (prefix != nullptr) {
        prefix->reset();
        // Kept for their key whatever chunks bring them.
        Head_bytes first;
        // Up to the first prefix_size bytes in the caller's chunks, then the rest.
        for (;;) {
            engine::stop_if_requested();
            const std::size_t got = contents.next(buffer.data(), buffer.size());
            if (got == 0) {
                if (head_key != nullptr) {
                    *head_key = first.key(contents.bytes_read());
                }
                return finish(context);
            }
            const std::uint64_t before = contents.bytes_read() - got;
            first.take(buffer.data(), got, before);
            if (contents.bytes_read() <= prefix_size) {
                check(EVP_DigestUpdate(context, buffer.data(), got));
                continue;
            }
            const std::size_t head = static_cast<std::size_t>(prefix_size - before);
            check(EVP_DigestUpdate(context, buffer.data(), head));
            prefix->emplace(digest_so_far(contexts));
            if (head_key != nullptr) {
                *head_key = first.key(prefix_size);
            }
            check(EVP_DigestUpdate(context, buffer.data() + head, got - head));
            break;
        }
    }
    hash_rest(contents, buffer, context);
    return finish(context);
}

std::optional<std::string> md5_hexdigest_unless_prefix(
    mirror::Whole_read& contents, Buffer& buffer,
    const std::function<Prefix_verdict(std::uint64_t, const Prefix_digest&, std::string_view)>&
        read_on,
    const std::function<std::unique_ptr<Known_content>(const Prefix_digest&)>& read_long_on,
    const std::function<bool(std::string_view, Bytes_of)>& rules_out) {
    Thread_contexts& contexts = thread_contexts();
    EVP_MD_CTX* const context = contexts.whole.get();
    check(EVP_DigestInit_ex(context, md5_algorithm(), nullptr));
    // Once known, the first prefix_size bytes are hashed, and no more.
    std::optional<Prefix_digest> prefix;
    const auto take_prefix = [&]() -> const Prefix_digest& {
        if (!prefix) {
            check(EVP_DigestUpdate(context, buffer.data(), prefix_size));
            prefix.emplace(digest_so_far(contexts));
        }
        return *prefix;
    };
    std::size_t held = 0;
    if (rules_out && buffer.size() > prefix_size) {
        // Just past the prefix first: a prefix no reference has rules the content out,
        // however long it turns out.
        while (held <= prefix_size) {
            engine::stop_if_requested();
            const std::size_t got = contents.next(buffer.data() + held, prefix_size + 1 - held);
            if (got == 0) {
                break;
            }
            held += got;
        }
        // Short of that, the content has ended: all of it is here.
        if (held > prefix_size ? rules_out({buffer.data(), prefix_size}, Bytes_of::head)
                               : rules_out({buffer.data(), held}, Bytes_of::whole)) {
            return std::nullopt;
        }
    }
    // Otherwise read whole before the rest is hashed: only its true length and its
    // prefix together can rule it out, whatever read() ends on.
    while (held < buffer.size()) {
        engine::stop_if_requested();
        const std::size_t got = contents.next(buffer.data() + held, buffer.size() - held);
        if (got == 0) {
            if (held > prefix_size) {
                Prefix_verdict verdict = read_on(held, take_prefix(), {buffer.data(), held});
                if (!verdict.may_match) {
                    return std::nullopt;
                }
                if (!verdict.digest.empty()) {
                    return std::move(verdict.digest);
                }
                check(EVP_DigestUpdate(context, buffer.data() + prefix_size, held - prefix_size));
            } else {
                check(EVP_DigestUpdate(context, buffer.data(), held));
            }
            return finish(context);
        }
        held += got;
    }
    if (!read_long_on || held <= prefix_size) {
        const std::size_t hashed = prefix ? prefix_size : 0;
        check(EVP_DigestUpdate(context, buffer.data() + hashed, held - hashed));
        hash_rest(contents, buffer, context);
        return finish(context);
    }
    const std::unique_ptr<Known_content> known = read_long_on(take_prefix());
    if (!known || !known->agrees({buffer.data(), held})) {
        check(EVP_DigestUpdate(context, buffer.data() + prefix_size, held - prefix_size));
        hash_rest(contents, buffer, context);
        return finish(context);
    }
    // What agrees goes unhashed. Once a piece differs, or the content ends before the
    // known bytes, what agreed past the prefix is hashed from the known bytes, then the
    // rest from the content.
    std::uint64_t agreed = held;
    for (;;) {
        engine::stop_if_requested();
        const std::size_t got = contents.next(buffer.data(), buffer.size());
        if (got == 0 && known->ends()) {
            return known->digest();
        }
        if (got == 0 || !known->agrees({buffer.data(), got})) {
            if (!known->read_back(prefix_size, agreed, [context](std::string_view piece) {
                    check(EVP_DigestUpdate(context, piece.data(), piece.size()));
                })) {
                throw Read_again{};
            }
            if (got == 0) {
                return finish(context);
            }
            check(EVP_DigestUpdate(context, buffer.data(), got));
            hash_rest(contents, buffer, context);
            return finish(context);
        }
        agreed += got;
    }
}

}  // namespace velquist::native::engine
