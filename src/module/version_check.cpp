/*
 * Cuts the built-for and host versions to three characters and builds a warning only when their
 * first or third characters differ, so 2.7.3 against 2.7.18 passes.
 */
#include "module/version_check.hpp"

#include <cstdio>

namespace velquist {

std::optional<std::string> version_mismatch_warning(int major, int minor,
                                                    const char* host_version,
                                                    const char* module_name) {
    // Both versions are cut to three characters, "2.7" against "2.7.18 (default...".
    char built_for[4];
    char host[4];
    std::snprintf(built_for, sizeof built_for, "%d.%d", major, minor);
    std::snprintf(host, sizeof host, "%s", host_version);
    if (built_for[0] == host[0] && built_for[2] == host[2]) {
        return std::nullopt;
    }
    // With the name capped at 100 bytes and each version at three, the text fits uncut.
    char message[200];
    std::snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  built_for, module_name, host);
    return std::string{message};
}

}  // namespace velquist
