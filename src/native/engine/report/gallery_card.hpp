// One card of the gallery: a pair's destination image, its annotation's boxes drawn over
// it, its line and stems, and what needs a look. Cards are made as the pairs are read,
// while the run goes on, and put on their pages after it.
#pragma once

#include <string>
#include <string_view>

#include "native/engine/report/gallery_record.hpp"
#include "native/engine/report/pair_review.hpp"

namespace velquist::native::engine {

// Boxes drawn on one card at most; the rest are counted.
inline constexpr std::size_t boxes_per_card = 200;

// value's decimal digits appended to html.
void append_number(std::string& html, std::size_t value);

// The pair's "position/count", then its source and reference stems as text, each after
// the markup given.
void append_pair_names(std::string& html, const Copied_pair& pair, std::string_view before_source,
                       std::string_view between, std::string_view after);

// Makes the cards of one place, on one thread.
class Card_maker {
public:
    explicit Card_maker(Card_place place) : place_{std::move(place)} {}

    const Card_place& place() const noexcept { return place_; }

    // The card of pair, as seen, appended to html.
    void card(std::string& html, const Copied_pair& pair, const Inspected_pair& seen);

    std::string card(const Copied_pair& pair, const Inspected_pair& seen) {
        std::string html;
        card(html, pair, seen);
        return html;
    }

private:
    // The image's URL relative to the pages, percent-encoded.
    void append_image_url(std::string& html, const std::string& image);

    Card_place place_;
    // The directory of the last image, as the pair names it, and its images' URL up to
    // their names: the images of a run are mostly in one directory.
    std::string last_directory_;
    std::string last_prefix_;
    bool have_last_ = false;
};

}  // namespace velquist::native::engine
