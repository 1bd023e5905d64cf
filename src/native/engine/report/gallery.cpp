/*
 * Builds the static pages that show a run's copied pairs and puts them in place together.
 * write_gallery takes what the record's reader gathered during the run, has in_turns inspect the
 * remaining pairs on several threads, then has page_of build the pages, which Page_writer stores
 * under temporary names until commit renames them. Layout is worked out once from the path and the
 * number of pairs, so a page can link to others that do not exist yet and pages can be made in
 * whatever order. The first page's summary goes through the whole of inspected, so inspection and
 * the marking of replaced pairs must be over before page making starts.
 */
#include "native/engine/report/gallery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "native/engine/report/gallery_card.hpp"
#include "native/engine/report/gallery_reader.hpp"
#include "native/engine/report/html.hpp"
#include "native/mirror/os.hpp"
#include "native/mirror/posixpath.hpp"

namespace velquist::native::engine {

namespace {

std::string reason(int error) { return std::error_code{error, std::generic_category()}.message(); }

std::string number(std::size_t value) { return std::to_string(value); }

// The flagged card's thicker border is made up for by less padding (2 + 5 = 1 + 6 pixels), so
// flagged and plain cards have the same outer width. The picture's bottom margin leaves room for
// labels, which hang below their boxes at top:100%.
constexpr std::string_view style = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:1rem;background:#f3f3f3;color:#222}
h1{font-size:1.4rem;margin:0 0 .5rem}h2{font-size:1.1rem;margin:1.2rem 0 .4rem}
.failed{color:#b00;font-weight:bold}
table{border-collapse:collapse}td,th{padding:1px 8px;text-align:left}td.n{text-align:right}
nav{margin:.8rem 0}nav a{margin-right:.6rem}
.cards{display:flex;flex-wrap:wrap;gap:12px;align-items:flex-start}
.card{width:256px;background:#fff;border:1px solid #bbb;padding:6px}
.card.flagged{border:2px solid #c00;padding:5px}
.pic{position:relative;line-height:0;margin-bottom:22px}
.pic img{display:block;width:100%;height:auto;background:#ddd}
.box{position:absolute;box-sizing:border-box;border:2px solid #f0f}
.box.difficult{border-style:dashed}
.label{position:absolute;left:-2px;top:100%;font:11px/14px sans-serif;background:#f0f;color:#fff;padding:0 2px;white-space:nowrap;max-width:240px;overflow:hidden}
.card p{margin:2px 0;overflow-wrap:anywhere}
.problems{color:#b00;margin:4px 0 0;padding-left:1.1em}
.raw{color:#a00;font-family:monospace}
)";

// Names and count of the pages, fixed before the first is made; the name of a page follows from
// its index alone.
struct Layout {
    std::string directory;  // the pages' directory, absolute
    std::string stem;       // of the first page's name
    std::string extension;
    std::string first;  // the first page's name
    // At least 1, even for a run without pairs.
    std::size_t pages;
};

// Page indexes start at 0, the numbers in names at 1. With a first page gallery.html, index 1
// gives gallery-2.html, the same number that navigation shows.
std::string page_name(const Layout& layout, std::size_t page) {
    if (page == 0) return layout.first;
    return layout.stem + "-" + number(page + 1) + layout.extension;
}

std::string page_link(const Layout& layout, std::size_t page) {
    return url_path(page_name(layout, page));
}

// The title goes in as it is, without escaping, so a caller must pass text that is already fit for
// HTML; page_of passes fixed words and a number.
void open_page(std::string& html, const std::string& title) {
    html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing on these pages runs: no script, no form, no frame; only the images.
    html +=
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "script-src 'none'; object-src 'none'; img-src 'self' file:; "
        "style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'\">\n";
    html += "<meta name=\"referrer\" content=\"no-referrer\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width\">\n<title>";
    html += title;
    // The policy above forbids outside styles but lets inline ones through: this element needs
    // that, and so do the style attributes that place the boxes on the cards.
    html += "</title>\n<style>";
    html += style;
    html += "</style>\n</head>\n<body>\n";
}

// The first page has no way back and the last none forward; a lone page just says "page 1 of 1".
void navigation(std::string& html, const Layout& layout, std::size_t page) {
    html += "<nav>";
    if (page > 0) {
        html += "<a href=\"" + page_link(layout, 0) + "\">summary</a>";
        html += "<a href=\"" + page_link(layout, page - 1) + "\" rel=\"prev\">previous</a>";
    }
    html += "page " + number(page + 1) + " of " + number(layout.pages);
    if (page + 1 < layout.pages) {
        html += " <a href=\"" + page_link(layout, page + 1) + "\" rel=\"next\">next</a>";
    }
    html += "</nav>\n";
}

// Expects inspected to run parallel to record.pairs: index i means the same pair in both.
void summary(std::string& html, const Gallery_run& run, const Layout& layout,
             const std::vector<Inspected_pair>& inspected) {
    const Gallery_record& record = run.record;
    html += "<header>\n<h1>velquist gallery</h1>\n";
    if (run.exit_status == 0) {
        html += "<p class=\"outcome\">The run succeeded.</p>\n";
    } else {
        html += "<p class=\"outcome failed\">The run failed";
        if (record.failure && !record.failure->empty()) {
            html += ": <code>" + html_text(*record.failure) + "</code>";
        }
        html += "</p>\n";
    }
    html += "<p><b>" + number(record.pairs.size()) + "</b> pair" +
            (record.pairs.size() == 1 ? "" : "s") + " copied, of " +
            number(record.source_entries) + " source entr" +
            (record.source_entries == 1 ? "y" : "ies") + " gone through.</p>\n";

    struct Counts {
        std::size_t objects = 0;
        std::size_t difficult = 0;
        std::size_t truncated = 0;
    };
    std::map<std::string, Counts> classes;
    for (const Inspected_pair& pair : inspected) {
        for (const Annotated_object& object : pair.annotation.objects) {
            Counts& counts = classes[object.name];
            ++counts.objects;
            counts.difficult += object.difficult ? 1 : 0;
            counts.truncated += object.truncated ? 1 : 0;
        }
    }
    // Points at the map's keys instead of copying them; classes does not change from here on and
    // outlives this vector.
    std::vector<std::pair<const std::string*, Counts>> by_count;
    by_count.reserve(classes.size());
    for (const auto& [name, counts] : classes) by_count.emplace_back(&name, counts);
    // The map hands the classes over in name order and a stable sort keeps that order among equal
    // counts: cat 3, dog 5, ant 3 come out as dog, ant, cat.
    std::stable_sort(by_count.begin(), by_count.end(), [](const auto& a, const auto& b) {
        return a.second.objects > b.second.objects;
    });
    html += "<h2>Objects per class</h2>\n";
    if (by_count.empty()) {
        html += "<p>No objects.</p>\n";
    } else {
        html += "<table><tr><th>class</th><th>objects</th><th>difficult</th><th>truncated</th></tr>\n";
        // With 1203 classes, 1000 rows are written and the line after the table tells of 203 more.
        for (std::size_t i = 0; i < by_count.size() && i < summary_rows; ++i) {
            const auto& [name, counts] = by_count[i];
            html += "<tr><td>" + (name->empty() ? std::string{"(no name)"} : html_text(*name)) +
                    "</td><td class=\"n\">" + number(counts.objects) + "</td><td class=\"n\">" +
                    number(counts.difficult) + "</td><td class=\"n\">" + number(counts.truncated) +
                    "</td></tr>\n";
        }
        html += "</table>\n";
        if (by_count.size() > summary_rows) {
            html += "<p>and " + number(by_count.size() - summary_rows) + " more classes.</p>\n";
        }
    }

    html += "<h2>Duplicate references</h2>\n";
    if (record.duplicates.empty()) {
        html += "<p>None.</p>\n";
    } else {
        html += "<ul class=\"duplicates\">\n";
        for (std::size_t i = 0; i < record.duplicates.size() && i < summary_rows; ++i) {
            const Duplicate_reference& duplicate = record.duplicates[i];
            html += "<li>[WARN] found duplicated files in filter dir " +
                    html_text(duplicate.directory) + ": " + html_text(duplicate.first_stem) +
                    ", " + html_text(duplicate.stem) + "</li>\n";
        }
        html += "</ul>\n";
        if (record.duplicates.size() > summary_rows) {
            html += "<p>and " + number(record.duplicates.size() - summary_rows) + " more.</p>\n";
        }
    }

    std::size_t flagged = 0;
    // Counted ahead of the list, because the heading states the total while the list stops at
    // summary_rows.
    for (const Inspected_pair& pair : inspected) flagged += pair.problems.empty() ? 0 : 1;
    html += "<h2>Pairs that need a look: " + number(flagged) + "</h2>\n";
    if (flagged > 0) {
        html += "<ul class=\"flagged\">\n";
        std::size_t listed = 0;
        // The link of the page of the last pair listed, made again at the next page.
        std::size_t linked_page = layout.pages;
        std::string page_url;
        for (std::size_t i = 0; i < inspected.size() && listed < summary_rows; ++i) {
            if (inspected[i].problems.empty()) continue;
            ++listed;
            const Copied_pair& pair = record.pairs[i];
            // linked_page starts at layout.pages, which is no page's index, so the first pair
            // listed makes its link. Pair index 612 falls on page index 612 / 250 = 2.
            if (i / cards_per_page != linked_page) {
                linked_page = i / cards_per_page;
                page_url = page_link(layout, linked_page);
            }
            // Its card's link, then its line and stems.
            html += "<li><a href=\"";
            html += page_url;
            // This fragment must stay equal to the id that Card_maker::card gives the article, "p"
            // and the pair's position.
            html += "#p";
            append_number(html, pair.position);
            html += "\">";
            append_pair_names(html, pair, " ", " \u2192 ", "</a>: ");
            for (std::size_t p = 0; p < inspected[i].problems.size(); ++p) {
                if (p > 0) html += "; ";
                append_html_text(html, inspected[i].problems[p]);
            }
            html += "</li>\n";
        }
        html += "</ul>\n";
        if (flagged > listed) {
            html += "<p>and " + number(flagged - listed) +
                    " more, each marked on its page.</p>\n";
        }
    }
    if (layout.pages > 1) {
        html += "<h2>Pages</h2>\n<p class=\"pages\">";
        for (std::size_t page = 0; page < layout.pages; ++page) {
            const std::size_t first = page * cards_per_page;
            // The last page may be short: with 612 pairs, page index 2 starts at 500 and ends at
            // min(750, 612) - 1 = 611. More than one page implies there are pairs, so the
            // subtraction cannot wrap.
            const std::size_t last = std::min(first + cards_per_page, record.pairs.size()) - 1;
            html += "<a href=\"" + page_link(layout, page) + "\">" +
                    number(record.pairs[first].position) + "\u2013" +
                    number(record.pairs[last].position) + "</a> ";
        }
        html += "</p>\n";
    }
    html += "</header>\n";
}

// The names come from run.path as given, while the directory is made absolute through
// gallery_card_place, so cards and pages agree on where links start.
Layout layout_of(const Gallery_run& run) {
    const auto [directory, first] = mirror::split(run.path);
    const auto [stem, extension] = mirror::splitext(first);
    const std::size_t pairs = run.record.pairs.size();
    // Rounds up: 250 pairs give 499 / 250 = 1 page and 251 give 500 / 250 = 2. No pairs give 0,
    // raised to 1 so that the summary still has a page.
    return Layout{gallery_card_place(run.path, run.cwd).directory, stem, extension, first,
                  std::max<std::size_t>(1, (pairs + cards_per_page - 1) / cards_per_page)};
}

// A page written ahead under a temporary name in the pages' directory.
struct Written {
    // Empty while there is no file to remove: before the page is written and after it is renamed.
    std::string temporary;
    std::string name;
};

// Holds the pages back until they are all written. Construct it with the number of pages, call
// write for each index, then commit once; if it is destroyed earlier, by an exception for
// instance, the temporaries still recorded are removed.
class Page_writer {
public:
    // written_ gets its full size here and is not resized later, so threads writing different
    // pages touch different elements and need no lock.
    Page_writer(const Gallery_run& run, std::size_t pages) : path_{run.path}, written_(pages) {
        const std::string directory = mirror::split(run.path).first;
        // The directory stays open and later calls go through its descriptor, so the pages land in
        // the same directory even if its path changes meanwhile. An O_PATH descriptor is enough
        // for the calls ending in "at".
        directory_ = Descriptor{::open(directory.empty() ? "." : directory.c_str(),
                                       O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (directory_.get() < 0) fail(errno);
    }
    // The members outlive this body, so directory_ is still open for the removals.
    ~Page_writer() {
        for (const Written& page : written_) {
            if (!page.temporary.empty()) ::unlinkat(directory_.get(), page.temporary.c_str(), 0);
        }
    }
    // A copy would share the temporary names, and its destructor would remove files that the other
    // still has to rename.
    Page_writer(const Page_writer&) = delete;
    Page_writer& operator=(const Page_writer&) = delete;

    // The page of that index: any thread may write any page, each page once.
    void write(std::size_t index, const Gallery_page& page) {
        // The temporary lies in the pages' own directory, so the later rename stays within one
        // file system.
        Written written{"." + page.name + "." + mirror::urandom_hex(8) + ".tmp", page.name};
        // O_EXCL makes the call fail if the name is already taken, so an existing file is not
        // overwritten. The mode of 0666 is narrowed by the process's umask.
        const Descriptor file{::openat(directory_.get(), written.temporary.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
        if (file.get() < 0) fail(errno);
        // Only a file this writer made is ever removed.
        written_[index] = std::move(written);
        std::string_view rest = page.html;
        // One call may take only part of the page, so the rest is offered again until nothing is
        // left; a call interrupted by a signal is simply repeated. A failure here comes after the
        // temporary was recorded, so the destructor removes it.
        while (!rest.empty()) {
            const ssize_t count = ::write(file.get(), rest.data(), rest.size());
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) fail(errno);
            rest.remove_prefix(static_cast<std::size_t>(count));
        }
    }

    // Every page at its name, the first one last so that its links find the others.
    void commit() {
        // Testing before decrementing lets the unsigned index reach 0 without wrapping: three
        // pages are renamed as 2, 1, 0. A rename replaces a file already at that name.
        for (std::size_t i = written_.size(); i-- > 0;) {
            if (::renameat(directory_.get(), written_[i].temporary.c_str(), directory_.get(),
                           written_[i].name.c_str()) != 0) {
                fail(errno);
            }
            // The temporary name no longer exists, so the destructor must not try to remove it.
            written_[i].temporary.clear();
        }
    }

private:
    // Takes errno as an argument so that it is read before the strings built here can change it.
    // The message names run.path, whichever page failed.
    [[noreturn]] void fail(int error) const {
        throw Gallery_failure{path_ + ": " + reason(error)};
    }

    std::string path_;
    Descriptor directory_{-1};
    // Indexed by page.
    std::vector<Written> written_;
};

// work(i, thread) for every i below count, on up to threads threads (numbered from 0,
// this one first) that each take the next `turn` indexes in turn: the time goes mostly
// to system calls, one at a time on each thread. The first failure, or a stop
// requested, ends every thread at its next turn; the failure is then thrown here.
void in_turns(std::size_t count, std::size_t turn, unsigned threads, const Stop_request* stop,
              const std::function<void(std::size_t, std::size_t)>& work) {
    // Start of the next turn to hand out; it runs past count once the work is used up.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> given_up{false};
    std::mutex failure_lock;
    std::exception_ptr failure;
    // Catches what work throws, since an exception leaving a std::thread's function would end the
    // process.
    const auto take_turns = [&](std::size_t thread) noexcept {
        try {
            for (;;) {
                // The atomic addition gives each caller a range of its own: with a turn of 64,
                // they start at 0, 64, 128 and so on. The last range is cut at count below.
                const std::size_t first = next.fetch_add(turn);
                if (first >= count || given_up.load() || (stop != nullptr && stop->requested())) {
                    return;
                }
                for (std::size_t i = first; i < std::min(count, first + turn); ++i) work(i, thread);
            }
        } catch (...) {
            const std::lock_guard lock{failure_lock};
            // Later failures are dropped; the lock keeps two threads from storing theirs at once.
            if (!failure) failure = std::current_exception();
            given_up = true;
        }
    };
    // No more helpers than there are turns beyond this thread's own. With count 130, turn 64 and 8
    // threads there are 193 / 64 = 3 turns, so min(7, 2) = 2 helpers; a count of 0 gives none.
    const std::size_t helpers =
        std::min<std::size_t>(std::max(threads, 1U) - 1, (count + turn - 1) / turn - (count > 0));
    std::vector<std::thread> started;
    // Room is made first, so that the vector does not have to grow while it holds running threads.
    started.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            // Helpers are numbered from 1 because the calling thread is 0; callers use the number
            // to index what they keep for each thread.
            started.emplace_back(take_turns, i + 1);
        } catch (const std::system_error&) {
            break;  // the threads started, and this one, do it all
        }
    }
    take_turns(0);
    // The helpers use this function's locals by reference, so they must end before it returns or
    // throws. After the joins, failure can be read without the lock.
    for (std::thread& thread : started) thread.join();
    // A requested stop is not thrown: the function returns with work left undone, and the caller
    // has to check for the stop itself.
    if (failure) std::rethrow_exception(failure);
}

// The pairs that the record's reader did not read while the run went on, given what it
// did read, whose pairs it leaves in inspected and later: those it did not get to or
// could not open, and those whose files a later pair replaced since (they are read as
// they are now, as the later pair's card shows them).
std::vector<std::size_t> left_to_read(const Copied_pairs& pairs, Gallery_reading& reading) {
    std::vector<std::size_t> left = std::move(reading.unread);
    // The reader stores a pair's inspection before adding it to later, so running out of memory in
    // between leaves one list longer. With 7 inspected and 6 added, pair index 6 counts as unread.
    const std::size_t first_unread = std::min(reading.inspected.size(), reading.later.added());
    // Gives the unread pairs empty entries, so that inspected can be indexed like pairs and filled
    // in whatever order.
    reading.inspected.resize(pairs.size());
    reading.cards.resize(std::min(reading.cards.size(), first_unread));
    // later must know the whole run before it is asked which pairs were replaced.
    for (std::size_t i = reading.later.added(); i < pairs.size(); ++i) reading.later.add(pairs[i]);
    for (std::size_t i = first_unread; i < pairs.size(); ++i) left.push_back(i);
    const std::vector<std::size_t> replaced = reading.later.replaced();
    left.insert(left.end(), replaced.begin(), replaced.end());
    std::sort(left.begin(), left.end());
    // A pair can be both unread and replaced. Listed twice, it could be inspected by two threads
    // at once, both writing the same element.
    left.erase(std::unique(left.begin(), left.end()), left.end());
    // Their cards are made again with the pages.
    for (const std::size_t i : left) {
        if (i < reading.cards.size()) reading.cards[i].clear();
    }
    return left;
}

// The page's cards are those in cards where one is made, the others made by maker.
Gallery_page page_of(const Gallery_run& run, const Layout& layout,
                     const std::vector<Inspected_pair>& inspected,
                     const std::vector<std::string>& cards, Card_maker& maker, std::size_t page) {
    const Copied_pairs& pairs = run.record.pairs;
    Gallery_page made{page_name(layout, page), {}};
    std::string& html = made.html;
    open_page(html, page == 0 ? std::string{"velquist gallery"}
                              : "velquist gallery, page " + number(page + 1));
    // The summary reads the whole of inspected, so this page too needs the inspections finished,
    // not just those of its own pairs.
    if (page == 0) summary(html, run, layout, inspected);
    navigation(html, layout, page);
    html += "<main class=\"cards\">\n";
    const std::size_t end = std::min(pairs.size(), (page + 1) * cards_per_page);
    for (std::size_t i = page * cards_per_page; i < end; ++i) {
        // cards may be shorter than pairs, or empty altogether, and an empty string stands for a
        // card still to be made.
        if (i < cards.size() && !cards[i].empty()) {
            html += cards[i];
        } else {
            maker.card(html, pairs[i], inspected[i]);
        }
    }
    html += "</main>\n";
    navigation(html, layout, page);
    html += "</body>\n</html>\n";
    return made;
}

}  // namespace

Card_place gallery_card_place(const std::string& path, const std::string& cwd) {
    const std::string from = cwd.empty() ? mirror::abspath(".") : cwd;
    return Card_place{absolute_path(mirror::split(path).first, from), from};
}

// Runs on the calling thread and makes each card itself, having none from a reader. The page
// handed to take lives only for that call, so take must copy what it wants to keep. inspected
// needs an entry for each pair.
void make_gallery_pages(const Gallery_run& run, const std::vector<Inspected_pair>& inspected,
                        const std::function<void(const Gallery_page&)>& take) {
    const Layout layout = layout_of(run);
    Card_maker maker{gallery_card_place(run.path, run.cwd)};
    for (std::size_t page = 0; page < layout.pages; ++page) {
        take(page_of(run, layout, inspected, {}, maker, page));
    }
}

void write_gallery(const Gallery_run& given) {
    // Copied because an empty cwd is filled in below; the record is held by reference and is not
    // copied.
    Gallery_run run = given;
    // What was read while the run went on; nothing once a stop is requested. Kept by the
    // record's reader, it lives as long as the record.
    Gallery_reading read_here;
    // finish joins the reader's thread, so from here on its results can be used and changed
    // without a lock.
    Gallery_reading& reading =
        run.record.reader ? run.record.reader->finish(run.stop) : read_here;
    // A signal ends the process a few seconds after it asked the run to stop: what is
    // not written by then is not begun.
    const auto stop_if_requested = [&run] {
        if (run.stop != nullptr && run.stop->requested()) {
            throw Gallery_failure{run.path + ": stopped by a signal"};
        }
    };
    stop_if_requested();
    const std::string name = mirror::split(run.path).second;
    // A path such as "out/" names a directory and leaves no file name to build page names from.
    if (name.empty() || name == "." || name == "..") {
        throw Gallery_failure{run.path + ": " + reason(EISDIR)};
    }
    // Settled once, so that the layout and the cards made on different threads start from the same
    // directory.
    if (run.cwd.empty()) run.cwd = mirror::abspath(".");
    const Copied_pairs& pairs = run.record.pairs;
    const Card_place place = gallery_card_place(run.path, run.cwd);
    // Cards made for another place (the working directory moved) are made again.
    if (!(reading.place && *reading.place == place)) reading.cards.clear();
    const std::vector<std::size_t> left = left_to_read(pairs, reading);
    std::vector<Inspected_pair>& inspected = reading.inspected;
    constexpr std::size_t pairs_a_turn = 64;
    // Each thread its own inspector, with its own held directories.
    std::vector<Pair_inspector> inspectors(std::max(run.threads, 1U));
    // left holds no index twice and inspected keeps its size, so each call writes an element of
    // its own.
    in_turns(left.size(), pairs_a_turn, run.threads, run.stop,
             [&](std::size_t k, std::size_t thread) {
                 inspected[left[k]] = inspectors[thread].inspect(pairs[left[k]]);
             });
    // in_turns returns normally on a stop, perhaps with pairs not inspected, so this check must
    // come before their results are used.
    stop_if_requested();
    // Has to precede page making, since summary and cards read inspected. left_to_read cleared the
    // early cards of the replaced pairs, so those are made after this step.
    mark_replaced_pairs(pairs, reading.later, inspected);
    const Layout layout = layout_of(run);
    Page_writer writer{run, layout.pages};
    // One maker for each thread, because a Card_maker remembers the last image directory without a
    // lock.
    std::vector<Card_maker> makers(std::max(run.threads, 1U), Card_maker{place});
    in_turns(layout.pages, 1, run.threads, run.stop, [&](std::size_t page, std::size_t thread) {
        writer.write(page, page_of(run, layout, inspected, reading.cards, makers[thread], page));
    });
    // After a stop some pages may have no temporary file; the exception skips commit and the
    // writer's destructor removes those that were written.
    stop_if_requested();
    writer.commit();
}

void write_gallery_or_tell(const Gallery_run& run, std::FILE* err) noexcept {
    try {
        write_gallery(run);
        return;
    } catch (const Gallery_failure& failure) {
        // This failure's message already starts with the path; the handlers below add it
        // themselves. The specific types must stay ahead of std::exception, which they derive
        // from.
        std::fprintf(err, "velquist: gallery not written: %s\n", failure.what());
    } catch (const std::bad_alloc&) {
        std::fprintf(err, "velquist: gallery not written: %s: out of memory\n", run.path.c_str());
    } catch (const std::exception& failure) {
        std::fprintf(err, "velquist: gallery not written: %s: %s\n", run.path.c_str(),
                     failure.what());
    }
    // Reached only after a failure, since success returns from inside the try block.
    std::fflush(err);
}

}  // namespace velquist::native::engine
