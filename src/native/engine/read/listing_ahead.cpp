#include "native/engine/read/listing_ahead.hpp"

#include <system_error>
#include <thread>
#include <utility>

namespace velquist::native::engine {

Listing_ahead::Listing_ahead(std::string path)
    : path_{std::move(path)}, state_{std::make_shared<State>()} {
    try {
        std::thread{[state = state_, path = path_] {
            std::optional<mirror::Names> names;
            std::exception_ptr failure;
            const timespec began = read_begins();
            const std::optional<Stamp> stamp = stamp_at(path);
            try {
                names.emplace(mirror::listdir(path));
            } catch (...) {
                failure = std::current_exception();
            }
            const std::lock_guard lock{state->mutex};
            state->names = std::move(names);
            state->failure = failure;
            state->stamp = stamp;
            state->began = began;
            state->done = true;
            state->done_signal.notify_one();
        }}.detach();
        started_ = true;
    } catch (const std::exception&) {
        // No thread (or no memory for its copy of the path): listed when taken.
    }
}

// A listing not taken goes on alone and frees what it made when it ends.
Listing_ahead::~Listing_ahead() = default;

mirror::Names Listing_ahead::take() {
    if (!started_) {
        return mirror::listdir(path_);
    }
    std::unique_lock lock{state_->mutex};
    state_->done_signal.wait(lock, [this] { return state_->done; });
    if (state_->failure || !state_->stamp ||
        !still_as_read(*state_->stamp, state_->began, stamp_at(path_))) {
        // Failed, or not what the module would list now: listed again, as the module does.
        return mirror::listdir(path_);
    }
    return std::move(*state_->names);
}

}  // namespace velquist::native::engine
