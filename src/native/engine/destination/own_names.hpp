// Every name velquist makes in a destination directory, made and recognised here
// alone: a pair's final names, the temporary names its copies are written under, and
// the staging directories the workers write copies ahead in. The made names all begin
// ".velquist-", then the run's token (16 lower-case hex digits, chosen once per run),
// then "-", and end in ".tmp"; a final name ends in ".jpg" or ".xml", so it is never
// one of them. A run recognises another's names only by that grammar: whatever else
// stands in DEST is the user's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velquist::native::engine::own_names {

// A new run's token.
std::string new_run_token();

// The final name of a copy: the reference stem and the suffix (".jpg" or ".xml").
std::string final_name(std::string_view stem, const char* suffix);

// The name a copy is written under before it is renamed onto its final name:
// ".velquist-TOKEN-POSITION.jpg.tmp", position counting the source listing from 0. The
// module names its temporaries so as well.
std::string temporary(const std::string& run_token, std::size_t position, const char* suffix);

// Worker number worker's staging directory for the copies of that suffix:
// ".velquist-TOKEN-workerN.jpg.tmp", beside the temporaries' own names.
std::string staging_directory(const std::string& run_token, unsigned worker, const char* suffix);

// Whether name is one that temporary() makes for suffix, with any token and position.
bool is_temporary(std::string_view name, std::string_view suffix);

// Whether name is one that staging_directory() makes for suffix, with any token and
// worker.
bool is_staging_directory(std::string_view name, std::string_view suffix);

}  // namespace velquist::native::engine::own_names
