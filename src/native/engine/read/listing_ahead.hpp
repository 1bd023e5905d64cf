// The source images' listing, made on a thread of its own while the references are
// scanned, and taken at the step where the module lists them. Listing a large
// directory is tens of milliseconds that the run otherwise spends before its first
// source entry, with the cores idle; a listing ahead changes nothing the run prints
// or writes: it counts only if the directory is still the one listed, unchanged
// since (its stamp, see stamp.hpp), and is listed again at the step otherwise, so
// that names added or removed meanwhile, or a directory renamed away, are seen
// where the module sees them; its failure is thrown where the module's listdir
// fails. A listing that is never taken (the scan failed, the run was stopped) is
// left to end alone.
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "native/engine/read/stamp.hpp"
#include "native/mirror/os.hpp"

namespace velquist::native::engine {

class Listing_ahead {
public:
    // Starts listing path; where no thread can start, take() lists it.
    explicit Listing_ahead(std::string path);
    ~Listing_ahead();
    Listing_ahead(const Listing_ahead&) = delete;
    Listing_ahead& operator=(const Listing_ahead&) = delete;

    // os.listdir(path), waiting for it: its names, or its failure thrown. Once only.
    mirror::Names take();

private:
    // Shared with the listing thread, which may outlive this.
    struct State {
        std::mutex mutex;
        std::condition_variable done_signal;
        bool done = false;
        std::optional<mirror::Names> names;
        std::exception_ptr failure;
        // The directory as it was before it was listed, and when the listing began.
        std::optional<Stamp> stamp;
        timespec began{};
    };

    std::string path_;
    std::shared_ptr<State> state_;
    bool started_ = false;
};

}  // namespace velquist::native::engine
