#include "native/engine/staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "native/mirror/posixpath.hpp"
#include "native/mirror/str.hpp"
#include "texts/printed.hpp"

namespace velquist::native::engine {

namespace {

// Beside the temporaries' own names (".velquist-TOKEN-POSITION.jpg.tmp") and never
// equal to a final name, which ends in ".jpg" or ".xml".
constexpr const char* staging_name = ".velquist-{}-worker{}{}.tmp";

std::string staging_path(const std::string& directory, const std::string& run_token, unsigned worker,
                         const char* suffix) {
    return mirror::join(
        directory,
        mirror::format(staging_name,
                       {run_token, mirror::str(static_cast<long long>(worker)), suffix}));
}

// Only the owner may look in while copies are written there.
constexpr mode_t staging_mode = 0700;

}  // namespace

Staging::Staging(const Dataset_paths& dataset, const std::string& run_token, unsigned workers)
    : dataset_{dataset}, run_token_{run_token}, workers_(workers) {}

std::optional<Pair_paths> Staging::staged(unsigned worker, const Pair_paths& pair) {
    if (worker >= workers_.size()) {
        return std::nullopt;
    }
    Directories& own = workers_[worker];
    if (own.state == State::not_made) {
        own.state = State::unusable;
        const std::string jpg = staging_path(dataset_.to_jpg_dir, run_token_, worker, texts::jpg);
        const std::string xml = staging_path(dataset_.to_xml_dir, run_token_, worker, texts::xml);
        // A fresh directory or none: one found there could be anyone's, or a link.
        if (::mkdir(jpg.c_str(), staging_mode) != 0) {
            return std::nullopt;
        }
        if (::mkdir(xml.c_str(), staging_mode) != 0) {
            ::rmdir(jpg.c_str());
            return std::nullopt;
        }
        own = Directories{State::made, jpg, xml};
    }
    if (own.state != State::made) {
        return std::nullopt;
    }
    Pair_paths moved = pair;
    moved.tmp_jpg = mirror::join(own.jpg, mirror::basename(pair.tmp_jpg));
    moved.tmp_xml = mirror::join(own.xml, mirror::basename(pair.tmp_xml));
    return moved;
}

void Staging::remove() noexcept {
    for (Directories& own : workers_) {
        if (own.state == State::made) {
            ::rmdir(own.xml.c_str());
            ::rmdir(own.jpg.c_str());
        }
        own.state = State::unusable;
    }
}

}  // namespace velquist::native::engine
