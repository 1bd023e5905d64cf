/*
 * Reads back the destination annotation and image of a copied pair and turns what disagrees into
 * short phrases, with a failure to open or read a file kept as text in the result. inspect opens
 * each file through a directory held from earlier calls, parses the annotation out of buffer_,
 * then reuses that buffer for the image's head and lets find_problems compare the two. Which pairs
 * were copied over is worked out separately, from paths alone: add must see the pairs in run
 * order, and mark_replaced_pairs appends to the results by the same index.
 */
#include "native/engine/report/pair_review.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "native/mirror/posixpath.hpp"

namespace velquist::native::engine {

namespace {

std::string reason(int error) { return std::error_code{error, std::generic_category()}.message(); }

std::string number(std::size_t value) { return std::to_string(value); }

// Up to length bytes of the file at fd read at offset into data: the count read, or
// -1 with errno set.
ssize_t read_at(int fd, char* data, std::size_t length, std::size_t offset) {
    for (;;) {
        const ssize_t count = ::pread(fd, data, length, static_cast<off_t>(offset));
        if (count >= 0 || errno != EINTR) return count;
    }
}

// name in directory opened, and its first head bytes (at most) read into bytes. A read
// that stops short of them has met the end of a regular file (pread refuses FIFOs
// and terminals), and then fstat is not needed; otherwise it tells the kind and size.
Opened_file open_regular(int directory, const std::string& name, std::string& bytes,
                         std::size_t head) {
    Opened_file opened;
    // Non-blocking, so that a FIFO put at the name does not hold the gallery up. Without
    // its access time written where the file is ours (a fresh copy's first read would
    // write it, a journal update beside the run's own); another user's is read as it is.
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    opened.file = Descriptor{::openat(directory, name.c_str(), flags | O_NOATIME)};
    // The kernel refuses O_NOATIME with EPERM to a caller that neither owns the file nor has the
    // privilege, so only that error earns a second open without the flag.
    if (opened.file.get() < 0 && errno == EPERM) {
        opened.file = Descriptor{::openat(directory, name.c_str(), flags)};
    }
    if (opened.file.get() < 0) {
        const int error = errno;
        opened.error = reason(error);
        opened.short_of_descriptors = error == EMFILE || error == ENFILE;
        return opened;
    }
    // The buffer only grows, so bytes past the count just read may be left from an earlier file;
    // callers must cut their view at opened.read.
    if (bytes.size() < head) bytes.resize(head);
    const ssize_t count = read_at(opened.file.get(), bytes.data(), head, 0);
    // Kept because fstat may overwrite errno. The kind is judged before this error is reported, so
    // a directory or FIFO, where pread fails, is told as "not a regular file".
    const int read_error = errno;
    // With a head of 65536, a file of 3000 bytes gives size and read 3000. A count of 0 goes on to
    // fstat, since it does not prove a regular file.
    if (count > 0 && static_cast<std::size_t>(count) < head) {
        opened.size = opened.read = static_cast<std::uint64_t>(count);
        return opened;
    }
    struct stat status {};
    if (::fstat(opened.file.get(), &status) != 0) {
        opened.error = reason(errno);
        return opened;
    }
    if (!S_ISREG(status.st_mode)) {
        opened.error = "not a regular file";
        return opened;
    }
    if (count < 0) {
        opened.error = reason(read_error);
        return opened;
    }
    opened.size = static_cast<std::uint64_t>(status.st_size);
    opened.read = static_cast<std::uint64_t>(count);
    return opened;
}

// The annotation in the opened file, of which opened.read bytes are in bytes: the size
// that fstat gave, or when the file grew since, up to one byte past the limit.
Annotation read_annotation(const Opened_file& opened, std::string& unreadable, std::string& bytes,
                           Annotation_parser& parser) {
    if (opened.size > annotation_size_limit) {
        Annotation annotation;
        annotation.status = Annotation::Status::too_large;
        return annotation;
    }
    // For a file of 200000 bytes with 65536 read into a buffer just as long, the buffer grows to
    // max(131072, 200001) and the next read can bring got to 200000: equal to the size with one
    // byte to spare, so the loop ends. Had the file grown, that spare byte would fill and reading
    // would go on, up to annotation_size_limit + 1 bytes. A file that shrank ends at a read of 0.
    std::size_t got = static_cast<std::size_t>(opened.read);
    // All that fstat told of is read: no further read to meet the end.
    while (got != opened.size || got == bytes.size()) {
        if (got == bytes.size()) {
            if (got > annotation_size_limit) break;
            bytes.resize(std::min(
                std::max(bytes.size() * 2, static_cast<std::size_t>(opened.size) + 1),
                annotation_size_limit + 1));
        }
        const ssize_t count =
            read_at(opened.file.get(), bytes.data() + got, bytes.size() - got, got);
        if (count < 0) {
            unreadable = reason(errno);
            return {};
        }
        if (count == 0) break;
        got += static_cast<std::size_t>(count);
    }
    return parser.parse(std::string_view{bytes}.substr(0, got));
}

// "what: a, b, c" with at most a few names, the rest counted.
std::string naming(std::string what, const std::vector<std::string>& names) {
    // Seven names give the first five, then " and 2 more".
    constexpr std::size_t named = 5;
    what += ": ";
    for (std::size_t i = 0; i < names.size() && i < named; ++i) {
        if (i > 0) what += ", ";
        what += names[i].empty() ? "(no name)" : names[i];
    }
    if (names.size() > named) what += " and " + number(names.size() - named) + " more";
    return what;
}

void find_problems(Inspected_pair& pair) {
    std::vector<std::string>& problems = pair.problems;
    const Annotation& annotation = pair.annotation;
    if (!pair.annotation_unreadable.empty()) {
        problems.push_back("annotation unreadable: " + pair.annotation_unreadable);
    } else {
        switch (annotation.status) {
            case Annotation::Status::too_large:
                problems.push_back("annotation larger than " +
                                   number(annotation_size_limit / 1024 / 1024) +
                                   " MiB: not read");
                break;
            case Annotation::Status::malformed:
                problems.push_back("annotation not well-formed XML: " + annotation.error);
                break;
            case Annotation::Status::refused_doctype:
                problems.push_back("annotation declares a document type: not read");
                break;
            case Annotation::Status::read:
                if (annotation.objects.empty()) problems.emplace_back("annotation has no objects");
                if (!annotation.width || !annotation.height) {
                    problems.emplace_back("annotation has no <size>");
                }
                break;
        }
    }
    if (!pair.image_unreadable.empty()) {
        problems.push_back("image unreadable: " + pair.image_unreadable);
    } else {
        switch (pair.image.kind) {
            case Jpeg_header::Kind::jpeg:
                // Compared only when the annotation gave both numbers; one that was read without
                // them has its own phrase above.
                if (annotation.width && annotation.height &&
                    (*annotation.width != pair.image.width ||
                     *annotation.height != pair.image.height)) {
                    problems.push_back("image is " + number(pair.image.width) + "\u00d7" +
                                       number(pair.image.height) + ", its <size> says " +
                                       number(*annotation.width) + "\u00d7" +
                                       number(*annotation.height));
                }
                break;
            case Jpeg_header::Kind::not_jpeg:
                problems.emplace_back("image is not a JPEG");
                break;
            case Jpeg_header::Kind::truncated:
                problems.emplace_back("image is truncated");
                break;
            case Jpeg_header::Kind::damaged:
                problems.emplace_back("image's JPEG markers are damaged");
                break;
            case Jpeg_header::Kind::unreadable:
                problems.push_back("image unreadable: " + reason(pair.image.error));
                break;
        }
    }
    const std::optional<Frame> frame = frame_of(pair);
    std::vector<std::string> without_box;
    std::vector<std::string> empty;
    std::vector<std::string> outside;
    for (const Annotated_object& object : annotation.objects) {
        // The chain puts an object in at most one list. Edges may touch the frame: at width 500 an
        // xmax of 500 fits and 501 is outside. Empty boxes must be sorted out before the frame
        // test: after that a negative xmax or ymax implies a negative minimum, which is caught
        // before the comparison with the unsigned frame. Without a frame nothing counts as
        // outside.
        if (!object.box) {
            without_box.push_back(object.name);
        } else if (object.box->xmin >= object.box->xmax || object.box->ymin >= object.box->ymax) {
            empty.push_back(object.name);
        } else if (frame && (object.box->xmin < 0 || object.box->ymin < 0 ||
                             object.box->xmax > frame->width || object.box->ymax > frame->height)) {
            outside.push_back(object.name);
        }
    }
    if (!without_box.empty()) problems.push_back(naming("no complete <bndbox>", without_box));
    if (!empty.empty()) problems.push_back(naming("box with xmin \u2265 xmax or ymin \u2265 ymax", empty));
    if (!outside.empty()) problems.push_back(naming("box outside the image", outside));
}

}  // namespace


// The image's own size wins even where <size> disagrees. A <size> with a zero side gives no frame,
// because any box with an extent would stick out of it.
std::optional<Frame> frame_of(const Inspected_pair& pair) {
    if (pair.image.kind == Jpeg_header::Kind::jpeg) {
        return Frame{pair.image.width, pair.image.height};
    }
    if (pair.annotation.width && pair.annotation.height && *pair.annotation.width > 0 &&
        *pair.annotation.height > 0) {
        return Frame{*pair.annotation.width, *pair.annotation.height};
    }
    return std::nullopt;
}

// Directories are keyed by the path's exact text, and a failed open is remembered too, so a
// missing directory is not tried again for its other files. Map entries stay put when others are
// added, but a reference to unheld_ shows the next shortage once it is overwritten.
const Pair_inspector::Held& Pair_inspector::held(const std::string& directory) {
    const auto found = held_.find(directory);
    if (found != held_.end()) return found->second;
    // O_PATH is enough for a descriptor that only serves as the base of openat, and needs no read
    // permission on the directory. A path without a directory part is opened in the current one.
    Descriptor fd{::open(directory.empty() ? "." : directory.c_str(),
                         O_PATH | O_DIRECTORY | O_CLOEXEC)};
    const int error = fd.get() < 0 ? errno : 0;
    if (error == EMFILE || error == ENFILE) {
        // Not kept: the next pair tries again.
        short_of_descriptors_ = true;
        unheld_ = Held{Descriptor{-1}, error};
        return unheld_;
    }
    return held_.emplace(directory, Held{std::move(fd), error}).first->second;
}

Opened_file Pair_inspector::open(const std::string& path, std::size_t head) {
    const auto [directory, name] = mirror::split(path);
    const Held& at = held(directory);
    if (at.error != 0) {
        Opened_file failed;
        failed.error = reason(at.error);
        return failed;
    }
    Opened_file opened = open_regular(at.directory.get(), name, buffer_, head);
    short_of_descriptors_ = short_of_descriptors_ || opened.short_of_descriptors;
    return opened;
}

Inspected_pair Pair_inspector::inspect(const Copied_pair& pair) {
    Inspected_pair seen;
    short_of_descriptors_ = false;
    {
        // The annotation must be parsed before the image is opened, since open overwrites buffer_.
        // The block also ends the annotation's Descriptor before the image needs one.
        const Opened_file annotation = open(pair.annotation, first_annotation_read);
        if (annotation.error.empty()) {
            seen.annotation =
                read_annotation(annotation, seen.annotation_unreadable, buffer_, parser_);
        } else {
            seen.annotation_unreadable = annotation.error;
        }
    }
    const Opened_file image = open(pair.image, jpeg_window_size);
    if (image.error.empty()) {
        seen.image = read_jpeg_header(image.file.get(), image.size,
                                      std::string_view{buffer_}.substr(0, image.read));
    } else {
        seen.image_unreadable = image.error;
    }
    find_problems(seen);
    return seen;
}

void Later_pairs::add(const Copied_pair& pair) {
    for (const std::string* path : {&pair.image, &pair.annotation}) {
        // If pairs 0 and 2 share an image path, adding pair 2 finds 0 there, records 0 as replaced
        // and stores 2. An index equal to added_ means the pair's own image and annotation paths
        // coincide, which is no replacement.
        const auto [at, added] = last_.try_emplace(*path, added_);
        if (!added && at->second != added_) {
            replaced_.push_back(at->second);
            at->second = added_;
        }
    }
    ++added_;
}

std::vector<std::size_t> Later_pairs::replaced() const {
    // replaced_ follows the order of the replacing pairs: 2 over 1, then 3 over 0, gives 1, 0. A
    // pair that lost both files is in it twice.
    std::vector<std::size_t> pairs = replaced_;
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return pairs;
}

void mark_replaced_pairs(const Copied_pairs& pairs, const Later_pairs& later,
                         std::vector<Inspected_pair>& inspected) {
    for (const std::size_t i : later.replaced()) {
        // later must have been fed these same pairs, or last_at throws or gives an index that does
        // not fit. With one image path shared by pairs 0, 2 and 5, both 0 and 2 name pair 5. A
        // pair that lost only its annotation finds itself here and gets no phrase.
        const std::size_t last = later.last_at(pairs[i].image);
        if (last != i) {
            inspected[i].problems.push_back("replaced by the pair of line " +
                                            number(pairs[last].position));
        }
    }
}

}  // namespace velquist::native::engine
