#include "native/engine/match/reference_scan.hpp"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "native/engine/base/address_space.hpp"
#include "native/engine/base/descriptor_budget.hpp"
#include "native/engine/base/pipeline.hpp"
#include "native/engine/read/md5.hpp"
#include "native/engine/read/md5_lanes.hpp"
#include "native/engine/read/read_ahead.hpp"
#include "native/engine/read/stamp.hpp"
#include "native/engine/read/true_size.hpp"
#include "native/mirror/file.hpp"
#include "native/mirror/os.hpp"
#include "native/mirror/posixpath.hpp"
#include "native/mirror/str.hpp"
#include "texts/printed.hpp"

namespace velquist::native::engine {

namespace {

struct Hashed_file {
    std::string digest;
    off_t size = 0;                       // the length of the content hashed
    std::optional<Prefix_digest> prefix;  // when longer than prefix_size
    // The key of the bytes its prefix covers, or with none, of all its bytes.
    Head_key head_key = 0;
    std::optional<Reference_copy> copy;  // with a prefix, when it can stand for its digest
    // Hashed by a worker: the file as it was when opened, confirmed at its turn.
    std::optional<Read_mark> read;
    std::string stem;
    // Its report line as a new digest's, made by whoever hashed it; a duplicate's is
    // made at its turn, when the index tells.
    std::string line;
};

// What the scan knows of its directory while the workers hash.
struct Scan_context {
    const std::string& directory;
    const mirror::Names& names;
    const Report& report;
    const True_size& true_size;
    int directory_fd;         // the directory held, or -1
    const Turn_thread& turn;  // the consumer's
};

// A hashed file's entry: its report line and what the index keeps of it.
Hashed_file hashed_entry(const Scan_context& context, std::size_t position,
                         const mirror::Input_file& open, std::uint64_t length, std::string digest,
                         const std::optional<Prefix_digest>& prefix, Head_key head_key) {
    Hashed_file hashed;
    const std::string_view name = context.names[position];
    hashed.digest = std::move(digest);
    hashed.size = static_cast<off_t>(length);
    hashed.prefix = prefix;
    hashed.head_key = head_key;
    if (hashed.prefix) {
        hashed.copy = Reference_copy::of(context.directory_fd, name, open,
                                         context.true_size.holds_for(open), length, hashed.digest);
    }
    hashed.stem = mirror::splitext(name).first;
    hashed.line =
        context.report.reference_line({context.directory, position + 1, context.names.size(), name,
                                       hashed.stem, hashed.digest, nullptr});
    return hashed;
}

// How a file is read: on a worker, ahead, it is judged again at its turn (the scan's
// confirm), and a file that grew after its read fails there; on the consumer's thread,
// at its turn, it is read on to the end as the module reads it.
mirror::Short_at_size short_at_size_for(const Scan_context& context,
                                        const mirror::Input_file& file) {
    return context.turn.short_at_size(context.true_size.holds_for(file));
}

Hashed_file hash_file(const Scan_context& context, std::size_t position, mirror::Input_file&& file,
                      Buffer& buffer) {
    mirror::Input_file open{std::move(file)};
    mirror::Whole_read contents{open, short_at_size_for(context, open)};
    std::optional<Prefix_digest> prefix;
    Head_key head_key = 0;
    std::string digest = md5_hexdigest(contents, buffer, &prefix, &head_key);
    return hashed_entry(context, position, open, contents.bytes_read(), std::move(digest), prefix,
                        head_key);
}

// The file a worker opened ahead, when it may be opened ahead, and when its read began:
// looked up in the directory held, not by its path, which the stat at its turn then
// shows to lead to the same file.
struct Opened_ahead {
    std::optional<mirror::Input_file> file;
    Read_mark read{};
};

Opened_ahead open_ahead(const Scan_context& context, const Read_ahead& read_ahead,
                        std::size_t position) {
    Opened_ahead opened;
    const timespec began = read_begins();
    opened.file = read_ahead.open_entry(context.directory_fd, context.directory,
                                        context.names[position], context.names.type(position));
    if (opened.file) {
        opened.read = Read_mark{stamp_of(opened.file->status()), began};
    }
    return opened;
}

// A file longer than this is hashed whole through OpenSSL rather than in a lane: a
// file that the other lanes leave alone, as the others drain while the consumer waits
// for it, goes at a sixteenth of the lanes' speed, a third of OpenSSL's.
constexpr off_t lane_file_limit = off_t{1} << 20;
// What each lane reads its file in: the worker's buffer shared among its lanes.
constexpr std::size_t lane_chunk_size = hash_chunk_size / md5_lane_count;

using Claims = Ordered_pipeline<Hashed_file>::Claims;

// One worker's files hashed side by side, one in each MD5 lane, each lane taking the
// next position as soon as its file is hashed. A file that must wait for its turn is
// left to it, a failure is its file's alone, and a long file is hashed whole once the
// lanes have taken the bytes fed to them.
class Lane_hasher {
public:
    Lane_hasher(const Scan_context& context, const Read_ahead& read_ahead, Claims& claims,
                Worker& worker)
        : context_{context}, read_ahead_{read_ahead}, claims_{claims}, worker_{worker} {}

    void run() {
        for (;;) {
            fill_idle_lanes();
            if (busy_ == 0) {
                return;
            }
            // A long file is given up between chunks once the job is asked to stop.
            engine::stop_if_requested();
            for (unsigned lane = 0; lane < md5_lane_count; ++lane) {
                if (files_[lane].busy && lanes_.hungry(lane)) {
                    guarded(lane, [&] { feed(lane); });
                }
            }
            lanes_.run();
            for (unsigned lane = 0; lane < md5_lane_count; ++lane) {
                if (files_[lane].busy && lanes_.done(lane)) {
                    guarded(lane, [&] { finish(lane); });
                }
            }
        }
    }

private:
    struct Laned_file {
        bool busy = false;
        std::size_t position = 0;
        std::optional<mirror::Input_file> file;
        std::optional<mirror::Whole_read> contents;
        Read_mark read{};
        std::optional<Prefix_digest> prefix;
        // Kept for the key of the first prefix_size bytes, or of the whole content where
        // it is no longer.
        Head_bytes head;
        // The chunk that passed prefix_size was fed up to it: the rest, fed once the
        // prefix's digest is taken.
        bool prefix_due = false;
        const unsigned char* rest = nullptr;
        std::size_t rest_size = 0;
    };

    // Claims positions for the idle lanes, waiting for one only when no lane is busy.
    void fill_idle_lanes() {
        for (unsigned lane = 0; lane < md5_lane_count; ++lane) {
            while (!files_[lane].busy) {
                const std::optional<std::size_t> position = claims_.claim(busy_ == 0);
                if (!position) {
                    return;
                }
                start(lane, *position);
            }
        }
    }

    void start(unsigned lane, std::size_t position) {
        Laned_file& laned = files_[lane];
        std::exception_ptr failure;
        try {
            Opened_ahead opened = open_ahead(context_, read_ahead_, position);
            if (!opened.file) {
                claims_.made(position, std::nullopt);
                return;
            }
            if (opened.file->status().st_size > lane_file_limit) {
                settle();
                Hashed_file hashed =
                    hash_file(context_, position, std::move(*opened.file), worker_.buffer);
                hashed.read = opened.read;
                claims_.made(position, std::move(hashed));
                return;
            }
            laned.position = position;
            laned.read = opened.read;
            laned.file.emplace(std::move(*opened.file));
            laned.contents.emplace(*laned.file, short_at_size_for(context_, *laned.file));
            laned.prefix.reset();
            laned.prefix_due = false;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            release(lane);
            claims_.failed(position, std::move(failure));
            return;
        }
        laned.busy = true;
        ++busy_;
        lanes_.start(lane);
    }

    // Runs what is done for a busy lane; what it throws is the lane's file's failure.
    template <typename Step>
    void guarded(unsigned lane, Step step) {
        std::exception_ptr failure;
        try {
            step();
        } catch (const Stop_requested&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const std::size_t position = files_[lane].position;
            lanes_.drop(lane);
            release(lane);
            claims_.failed(position, std::move(failure));
        }
    }

    unsigned char* chunk_of(unsigned lane) {
        return reinterpret_cast<unsigned char*>(worker_.buffer.data()) + lane * lane_chunk_size;
    }

    // The next bytes of a hungry lane's file, or its end.
    void feed(unsigned lane) {
        Laned_file& laned = files_[lane];
        if (laned.prefix_due) {
            laned.prefix = lanes_.digest_so_far(lane);
            laned.prefix_due = false;
            lanes_.feed(lane, laned.rest, laned.rest_size);
            return;
        }
        unsigned char* const chunk = chunk_of(lane);
        const std::size_t got =
            laned.contents->next(reinterpret_cast<char*>(chunk), lane_chunk_size);
        if (got == 0) {
            lanes_.end(lane);
            return;
        }
        const std::uint64_t read = laned.contents->bytes_read();
        laned.head.take(reinterpret_cast<const char*>(chunk), got, read - got);
        if (read > prefix_size && read - got <= prefix_size) {
            const std::size_t head = static_cast<std::size_t>(prefix_size - (read - got));
            lanes_.feed(lane, chunk, head);
            laned.prefix_due = true;
            laned.rest = chunk + head;
            laned.rest_size = got - head;
            return;
        }
        lanes_.feed(lane, chunk, got);
    }

    void finish(unsigned lane) {
        Laned_file& laned = files_[lane];
        const Md5_digest digest = lanes_.digest(lane);
        const std::uint64_t length = laned.contents->bytes_read();
        Hashed_file hashed = hashed_entry(context_, laned.position, *laned.file, length,
                                          lower_hex(digest.data(), digest.size()), laned.prefix,
                                          laned.head.key(length));
        hashed.read = laned.read;
        const std::size_t position = laned.position;
        release(lane);
        claims_.made(position, std::move(hashed));
    }

    // The lane's file closed, the lane free for the next.
    void release(unsigned lane) {
        Laned_file& laned = files_[lane];
        laned.contents.reset();
        laned.file.reset();
        if (laned.busy) {
            laned.busy = false;
            --busy_;
        }
    }

    // Hashes until no lane holds bytes of the worker's buffer not yet taken, so that
    // the buffer may be read into whole.
    void settle() {
        for (;;) {
            bool holding = false;
            for (unsigned lane = 0; lane < md5_lane_count; ++lane) {
                Laned_file& laned = files_[lane];
                if (!laned.busy || lanes_.done(lane)) {
                    continue;
                }
                if (lanes_.hungry(lane) && laned.prefix_due) {
                    feed(lane);
                }
                holding = holding || !lanes_.hungry(lane);
            }
            if (!holding) {
                return;
            }
            lanes_.run();
        }
    }

    const Scan_context& context_;
    const Read_ahead& read_ahead_;
    Claims& claims_;
    Worker& worker_;
    Md5_lanes lanes_;
    Laned_file files_[md5_lane_count];
    unsigned busy_ = 0;
};

// The directory held for reading its files again later; -1 in it when it cannot be.
Descriptor open_directory(const std::string& path) {
    return Descriptor{::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
}

mirror::Names jpg_names(const mirror::Names& names) {
    mirror::Names kept;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (mirror::endswith(names[i], texts::jpg)) {
            kept.push_back(names[i], names.type(i));
        }
    }
    return kept;
}

}  // namespace

// One step a line, as the module's scan reads.
void scan_reference(const std::string& directory, Reference_index& index, Report& report,
                    const Job_options& options, Progress::Phase phase) {
    report.reference_directory(directory);
    const mirror::Names names = jpg_names(mirror::listdir(directory));
    const Listing_progress listing{options.progress, phase, names.size()};

    // Room for every file at once, so that the consumer never rehashes as it goes.
    index.stem_by_digest.reserve(index.stem_by_digest.size() + names.size());
    index.sizes.reserve(index.sizes.size() + names.size());
    index.whole_keys.reserve(index.whole_keys.size() + names.size());
    // Nothing is renamed while the references are read: only what is not a regular
    // file waits for its turn.
    const Read_ahead read_ahead;
    const True_size true_size{directory};
    const int held = index.directories.emplace_back(open_directory(directory)).get();
    const Turn_thread turn;
    const Scan_context context{directory, names, report, true_size, held, turn};
    // A worker holds the file it hashes, or one in each of its lanes. Left over: one for
    // the consumer's file at its turn, one for the listing of the source images going on
    // meanwhile, and one for what the hashing opens once (OpenSSL reads its configuration
    // at the first digest).
    const unsigned workers = std::min(workers_within_descriptors(options.jobs, 1, 3),
                                      workers_within_address_space(options.jobs, hash_chunk_size));
    // The lanes where their files cost no worker.
    const bool in_lanes =
        md5_lanes_here() && workers_within_descriptors(options.jobs, md5_lane_count, 3) >= workers;
    const auto open_and_hash = [&](std::size_t position,
                                   Worker& worker) -> std::optional<Hashed_file> {
        Opened_ahead opened = open_ahead(context, read_ahead, position);
        if (!opened.file) {
            return std::nullopt;
        }
        Hashed_file hashed = hash_file(context, position, std::move(*opened.file), worker.buffer);
        hashed.read = opened.read;
        return hashed;
    };
    Ordered_pipeline<Hashed_file>::Many many;
    if (in_lanes) {
        many = {[&](Claims& claims, Worker& worker) {
                    Lane_hasher{context, read_ahead, claims, worker}.run();
                },
                md5_lane_count};
    }
    Ordered_pipeline<Hashed_file> hashing{
        0, names.size(), workers, hash_chunk_size, open_and_hash,
        [&](std::size_t position, Worker& consumer) {
            return hash_file(context, position,
                             mirror::Input_file{mirror::join(directory, names[position])},
                             consumer.buffer);
        },
        // Changed since the worker read it: hashed again, as the module reads it now.
        [&](const Hashed_file& hashed, std::size_t position) {
            return hashed.read &&
                   still_as_read_at(*hashed.read, mirror::join(directory, names[position]));
        },
        std::move(many)};
    for (std::size_t i = 0; i < names.size(); ++i) {
        stop_if_requested(options);
        Hashed_file hashed = hashing.take();
        index.sizes.insert(hashed.size);
        if (hashed.prefix) {
            index.head_keys.insert(hashed.head_key);
            index.prefixes.emplace(
                Sized_prefix{static_cast<std::uint64_t>(hashed.size), *hashed.prefix},
                std::move(hashed.copy));
        } else {
            index.whole_keys.push_back(Reference_index::whole_key_of(hashed.head_key));
        }

        const auto recorded = index.stem_by_digest.find(hashed.digest);
        if (recorded != index.stem_by_digest.end()) {
            report.reference_file(
                report.reference_line({directory, i + 1, names.size(), names[i], hashed.stem,
                                       hashed.digest, &recorded->second}));
            listing.entry_done(true);
            continue;
        }
        index.stem_by_digest.emplace(std::move(hashed.digest), std::move(hashed.stem));
        report.reference_file(hashed.line);
        listing.entry_done(false);
    }
    std::sort(index.whole_keys.begin(), index.whole_keys.end());
    index.whole_keys.erase(std::unique(index.whole_keys.begin(), index.whole_keys.end()),
                           index.whole_keys.end());
    index.whole_keys.shrink_to_fit();
}

}  // namespace velquist::native::engine
