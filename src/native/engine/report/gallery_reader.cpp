#include "native/engine/report/gallery_reader.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "native/engine/report/gallery_card.hpp"

namespace velquist::native::engine {

namespace {

// How often the thread looks for pairs handed over: at this pace it reads a few dozen
// at a time, and the last of the run's are few.
constexpr std::chrono::milliseconds look_every{1};

// The descriptors the reader holds at most (two directories and a file) are a small
// share of a limit this large, which the run's own use stays far below.
constexpr rlim_t open_files_needed = 1024;

bool worth_a_thread() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) < 2) return false;
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
           (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= open_files_needed);
}

}  // namespace

std::shared_ptr<Gallery_reader> Gallery_reader::start(std::optional<Card_place> place) {
    if (!worth_a_thread()) return nullptr;
    std::shared_ptr<Gallery_reader> reader{new Gallery_reader};
    reader->reading_.place = std::move(place);
    try {
        reader->thread_ = std::thread{[raw = reader.get()] { raw->work(); }};
    } catch (const std::system_error&) {
        return nullptr;  // the pairs are all read after the run
    }
    return reader;
}

Gallery_reader::~Gallery_reader() {
    if (!thread_.joinable()) return;
    given_up_ = true;
    {
        const std::lock_guard lock{mutex_};
        finishing_ = true;
    }
    handed_signal_.notify_one();
    thread_.join();
}

void Gallery_reader::read(const Copied_pair& pair) {
    const std::lock_guard lock{mutex_};
    if (!finishing_) handed_.push_back(&pair);
}

void Gallery_reader::work() noexcept {
    try {
        Pair_inspector inspector;
        std::optional<Card_maker> cards;
        if (reading_.place) cards.emplace(*reading_.place);
        std::vector<const Copied_pair*> taken;
        for (;;) {
            taken.clear();
            {
                std::unique_lock lock{mutex_};
                busy_ = false;
                if (handed_.empty()) read_signal_.notify_all();
                // Woken by finish and wait_until_read only; the pairs are looked for
                // at each timeout.
                handed_signal_.wait_for(lock, look_every, [this] {
                    return finishing_ || (draining_ && !handed_.empty());
                });
                if (finishing_) return;
                busy_ = !handed_.empty();
                taken.swap(handed_);
            }
            for (const Copied_pair* pair : taken) {
                // The pairs not read by the end are read by finish's caller.
                if (given_up_) return;
                Inspected_pair inspected = inspector.inspect(*pair);
                // What a run short of descriptors made unreadable is read again after it.
                const bool unread = inspector.short_of_descriptors();
                if (unread) {
                    reading_.unread.push_back(reading_.inspected.size());
                    inspected = {};
                }
                if (cards) reading_.cards.push_back(unread ? std::string{} : cards->card(*pair, inspected));
                reading_.inspected.push_back(std::move(inspected));
                reading_.later.add(*pair);
            }
        }
    } catch (...) {
        // Out of memory: what is not read yet is read after the run, where the same
        // failure is told.
        const std::lock_guard lock{mutex_};
        finishing_ = true;
        read_signal_.notify_all();
    }
}

void Gallery_reader::wait_until_read() {
    std::unique_lock lock{mutex_};
    draining_ = true;
    handed_signal_.notify_one();
    read_signal_.wait(lock, [this] { return finishing_ || (handed_.empty() && !busy_); });
    draining_ = false;
}

Gallery_reading& Gallery_reader::finish(const Stop_request* stop) {
    if (!thread_.joinable()) return reading_;
    const bool stopped = stop != nullptr && stop->requested();
    given_up_ = true;
    {
        const std::lock_guard lock{mutex_};
        finishing_ = true;
    }
    handed_signal_.notify_one();
    thread_.join();
    if (stopped) reading_ = {};
    return reading_;
}

}  // namespace velquist::native::engine
