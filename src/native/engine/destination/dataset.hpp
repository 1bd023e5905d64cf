// The four directories of the source and destination datasets.
#pragma once

#include <string>

#include "native/engine/base/options.hpp"
#include "native/mirror/os.hpp"

namespace velquist::native::engine {

// The source dataset's two directories. Its files are read by these paths, as the
// module reads them.
struct Source_dataset {
    std::string jpg_dir;
    std::string xml_dir;
};

// The command line's datasets, joined once. DEST's paths serve the edge alone (the
// guard, makedirs, the pin): past it the stages reach DEST through its Destination, and
// name its paths only in their texts.
struct Dataset_paths {
    Source_dataset source;
    std::string to_jpg_dir;
    std::string to_xml_dir;
};

// Each root joined with "JPEGImages" and "Annotations", as posixpath.join joins them.
Dataset_paths dataset_paths(const Job_arguments& arguments);

// os.makedirs of each destination directory that does not exist, images first, with
// the file system's calls answered by calls: the system's own in a run, a model that
// makes nothing in a dry run (check_making_destination_directories).
void make_destination_directories(const Dataset_paths& dataset, mirror::Makedirs_calls& calls);

// The same, on the file system itself.
void make_destination_directories(const Dataset_paths& dataset);

}  // namespace velquist::native::engine
