#include "native/engine/report/gallery_reader.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <exception>
#include <system_error>
#include <utility>

namespace velquist::native::engine {

namespace {

// Pairs taken from the queue at a time, and the pairs that wake a waiting thread.
constexpr std::size_t batch = 32;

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

std::shared_ptr<Gallery_reader> Gallery_reader::start() {
    if (!worth_a_thread()) return nullptr;
    std::shared_ptr<Gallery_reader> reader{new Gallery_reader};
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

void Gallery_reader::read(std::size_t index, const Copied_pair& pair) {
    bool wake = false;
    {
        const std::lock_guard lock{mutex_};
        if (finishing_) return;
        handed_.push_back({index, {0, 0, {}, {}, pair.image, pair.annotation}});
        wake = waiting_ && handed_.size() == batch;
    }
    if (wake) handed_signal_.notify_one();
}

void Gallery_reader::work() noexcept {
    try {
        Pair_inspector inspector;
        std::vector<Handed> taken;
        taken.reserve(batch);
        for (;;) {
            taken.clear();
            {
                std::unique_lock lock{mutex_};
                busy_ = false;
                if (handed_.empty()) read_signal_.notify_all();
                waiting_ = true;
                handed_signal_.wait(lock, [this] {
                    return finishing_ || handed_.size() >= batch || (draining_ && !handed_.empty());
                });
                waiting_ = false;
                if (finishing_) return;
                busy_ = true;
                while (!handed_.empty() && taken.size() < batch) {
                    taken.push_back(std::move(handed_.front()));
                    handed_.pop_front();
                }
            }
            for (const Handed& pair : taken) {
                // The pairs not read by the end are read by finish's caller.
                if (given_up_) return;
                Inspected_pair inspected = inspector.inspect(pair.files);
                // What a run short of descriptors made unreadable is read again after it.
                if (!inspector.short_of_descriptors()) {
                    read_.push_back({pair.index, std::move(inspected)});
                }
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

std::vector<Gallery_reader::Read> Gallery_reader::finish(const Stop_request* stop) {
    if (!thread_.joinable()) return {};
    const bool stopped = stop != nullptr && stop->requested();
    given_up_ = true;
    {
        const std::lock_guard lock{mutex_};
        finishing_ = true;
    }
    handed_signal_.notify_one();
    thread_.join();
    if (stopped) return {};
    return std::move(read_);
}

}  // namespace velquist::native::engine
