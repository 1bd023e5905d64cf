// Strings and numbers fixed at start-up: made once and reused at every use.
#pragma once

#include "host/ops.hpp"
#include "host/ref.hpp"
#include "texts/printed.hpp"

namespace velquist {

// Names of module attributes, run variables, host modules, methods and locals.
#define VELQUIST_NAMES(X)                                                                     \
    X(sys, "sys") X(os, "os") X(md5, "md5") X(shutil, "shutil") X(argv, "argv")             \
    X(path, "path") X(join, "join") X(exists, "exists") X(makedirs, "makedirs")             \
    X(realpath, "realpath") X(sep, "sep") X(listdir, "listdir") X(splitext, "splitext")     \
    X(copy, "copy") X(new_, "new") X(hexdigest, "hexdigest") X(read, "read")                \
    X(close, "close") X(format, "format") X(endswith, "endswith")                           \
    X(startswith, "startswith") X(has_key, "has_key") X(md5_filter_dir, "md5_filter_dir")   \
    X(velquist, "velquist") X(dunder_test, "__test__") X(dunder_builtins, "__builtins__")   \
    X(dunder_import, "__import__") X(range, "range") X(open, "open")                        \
    X(from_dir, "from_dir") X(to_dir, "to_dir") X(test_dir, "test_dir")                     \
    X(train_dir, "train_dir") X(from_jpg_dir, "from_jpg_dir") X(from_xml_dir, "from_xml_dir") \
    X(to_jpg_dir, "to_jpg_dir") X(to_xml_dir, "to_xml_dir") X(filter_md5, "filter_md5")     \
    X(filter_dir, "filter_dir") X(filter_names, "filter_names") X(from_names, "from_names")  \
    X(num, "num") X(rename_count, "rename_count") X(i, "i") X(name, "name")                 \
    X(basename, "basename") X(ext, "ext") X(from_jpg_file, "from_jpg_file") X(f, "f")       \
    X(data, "data") X(m, "m") X(n, "n") X(to_jpg_file, "to_jpg_file")                       \
    X(from_xml_file, "from_xml_file") X(to_xml_file, "to_xml_file") X(urandom, "urandom")       \
    X(remove, "remove") X(rename, "rename") X(lexists, "lexists") X(isdir, "isdir")         \
    X(islink, "islink") X(dirname, "dirname") X(stat, "stat") X(st_dev, "st_dev")           \
    X(st_ino, "st_ino") X(st_mode, "st_mode") X(fstat, "fstat") X(fileno, "fileno")          \
    X(fdopen, "fdopen") X(fchmod, "fchmod") X(flush, "flush") X(link, "link")               \
    X(copyfileobj, "copyfileobj") X(special_file_error, "SpecialFileError")

// Directory and suffix literals, the open mode and the texts of the printed lines.
#define VELQUIST_TEXTS(X)                                                                     \
    X(jpeg_images, texts::jpeg_images) X(annotations, texts::annotations) X(jpg, texts::jpg) \
    X(xml, texts::xml) X(mode_rb, "rb") X(empty, "") X(scan_header, texts::scan_header)      \
    X(duplicate_line, texts::duplicate_line) X(progress_line, texts::progress_line)          \
    X(filter_total, texts::filter_total) X(run_header, texts::run_header)                    \
    X(rename_line, texts::rename_line) X(rename_total, texts::rename_total)                  \
    X(inside_source, texts::inside_source) X(inside_reference, texts::inside_reference)      \
    X(temporary_name, texts::temporary_name) X(mode_wb, "wb")                                \
    X(named_pipe, texts::named_pipe) X(destination_replaced, texts::destination_replaced)    \
    X(kept_xml, texts::kept_xml) X(through_descriptor, "/proc/self/fd/{}/{}")

struct Fixed {
    Fixed();

#define VELQUIST_MEMBER(member, text) host::Ref member;
    VELQUIST_NAMES(VELQUIST_MEMBER)
    VELQUIST_TEXTS(VELQUIST_MEMBER)
#undef VELQUIST_MEMBER

    host::Ref zero;
    host::Ref one;
    host::Ref minus_one;
    host::Ref run_token_bytes;
    // os.open's flags and mode for a temporary: a new name of this run's own, never
    // reached through a link, private until its mode is set from the source's.
    host::Ref create_flags;
    host::Ref create_mode;
    // os.open's flags for holding a destination directory, whose names are then
    // reached through it where their paths are too long.
    host::Ref directory_flags;
    // The argument tuple of name.endswith(".jpg"), made once for the scan's filter.
    host::Ref jpg_args;
    host::Printer printer;
};

}  // namespace velquist
