/*
 * Joins the two roots from the command line with the dataset's directory names, and creates the
 * destination directories that are absent, either through the calls passed in or through the
 * system's own.
 */
#include "native/engine/destination/dataset.hpp"

#include "native/mirror/os.hpp"
#include "native/mirror/posixpath.hpp"
#include "texts/printed.hpp"

namespace velquist::native::engine {

Dataset_paths dataset_paths(const Job_arguments& arguments) {
    return Dataset_paths{
        {mirror::join(arguments.source, texts::jpeg_images),
         mirror::join(arguments.source, texts::annotations)},
        mirror::join(arguments.dest, texts::jpeg_images),
        mirror::join(arguments.dest, texts::annotations),
    };
}

void make_destination_directories(const Dataset_paths& dataset, mirror::Makedirs_calls& calls) {
    for (const std::string* directory : {&dataset.to_jpg_dir, &dataset.to_xml_dir}) {
        // Asked for each directory in turn, so one already there is skipped while the other is
        // still made.
        if (!calls.exists(*directory)) {
            mirror::makedirs(*directory, calls);
        }
    }
}

void make_destination_directories(const Dataset_paths& dataset) {
    mirror::System_makedirs_calls system;
    make_destination_directories(dataset, system);
}

}  // namespace velquist::native::engine
