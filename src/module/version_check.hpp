// The start-up comparison of the interpreter version the module was built for
// with the one that loads it.
#pragma once

#include <optional>
#include <string>

namespace velquist {

// The warning text when the first and third characters of "major.minor" and of
// the host's version string differ; nothing when they agree.
std::optional<std::string> version_mismatch_warning(int major, int minor,
                                                    const char* host_version,
                                                    const char* module_name);

}  // namespace velquist
