/*
 * Builds the names a run gives its temporaries and staging directories, and recognises such names
 * again from their text alone. Both recognisers first strip the prefix and token through
 * after_token, then hand the number and ending to is_number_then. The token's value is not
 * compared with any run's, so names left by other runs match too, which the removal of stale
 * directories relies on.
 */
#include "native/engine/destination/own_names.hpp"

#include <cctype>
#include <optional>

#include "native/mirror/os.hpp"
#include "native/mirror/str.hpp"
#include "texts/printed.hpp"

namespace velquist::native::engine::own_names {

namespace {

constexpr std::string_view prefix = ".velquist-";
constexpr std::string_view made_suffix = ".tmp";
constexpr std::string_view worker_word = "worker";
// is_staging_directory takes this layout apart by hand: change one without the other and stale
// directories are no longer recognised.
constexpr const char* staging_format = ".velquist-{}-worker{}{}.tmp";

static_assert(std::string_view{texts::temporary_name}.substr(0, prefix.size()) == prefix,
              "the temporaries begin as every other name made in DEST");

// What follows ".velquist-TOKEN-" in name, when name begins so.
std::optional<std::string_view> after_token(std::string_view name) {
    constexpr std::size_t token_size = std::size_t{2} * texts::run_token_bytes;
    // The token has two hex digits a byte; the extra 1 is the dash after it, which keeps the index
    // used for that dash below in range.
    if (name.substr(0, prefix.size()) != prefix || name.size() < prefix.size() + token_size + 1) {
        return std::nullopt;
    }
    for (const char digit : name.substr(prefix.size(), token_size)) {
        if (std::isdigit(static_cast<unsigned char>(digit)) == 0 && (digit < 'a' || digit > 'f')) {
            return std::nullopt;
        }
    }
    if (name[prefix.size() + token_size] != '-') {
        return std::nullopt;
    }
    return name.substr(prefix.size() + token_size + 1);
}

// "<digits><suffix>.tmp", nothing else.
bool is_number_then(std::string_view rest, std::string_view suffix) {
    const std::size_t tail = suffix.size() + made_suffix.size();
    // The size test comes first so that the subtractions cannot wrap, and it demands at least one
    // digit. With suffix ".jpg" tail is 8: "12.jpg.tmp" leaves "12" to check, while ".jpg.tmp" is
    // refused.
    if (rest.size() <= tail || rest.substr(rest.size() - made_suffix.size()) != made_suffix ||
        rest.substr(rest.size() - tail, suffix.size()) != suffix) {
        return false;
    }
    for (const char digit : rest.substr(0, rest.size() - tail)) {
        if (std::isdigit(static_cast<unsigned char>(digit)) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string new_run_token() { return mirror::urandom_hex(texts::run_token_bytes); }

std::string final_name(std::string_view stem, const char* suffix) {
    return std::string{stem}.append(suffix);
}

std::string temporary(const std::string& run_token, std::size_t position, const char* suffix) {
    return mirror::format(texts::temporary_name,
                          {run_token, mirror::str(static_cast<long long>(position)), suffix});
}

std::string staging_directory(const std::string& run_token, unsigned worker, const char* suffix) {
    return mirror::format(staging_format,
                          {run_token, mirror::str(static_cast<long long>(worker)), suffix});
}

bool is_temporary(std::string_view name, std::string_view suffix) {
    const std::optional<std::string_view> rest = after_token(name);
    return rest && is_number_then(*rest, suffix);
}

bool is_staging_directory(std::string_view name, std::string_view suffix) {
    const std::optional<std::string_view> rest = after_token(name);
    // is_temporary wants a digit straight after the token's dash, so this word keeps the two kinds
    // of name apart.
    return rest && rest->substr(0, worker_word.size()) == worker_word &&
           is_number_then(rest->substr(worker_word.size()), suffix);
}

}  // namespace velquist::native::engine::own_names
