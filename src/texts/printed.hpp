// The texts that both engines print, report or write, defined once. Patterns use
// str.format's automatic fields "{}", filled in order.
#pragma once

namespace velquist::texts {

// The dataset layout and the suffixes of the copies.
inline constexpr char jpeg_images[] = "JPEGImages";
inline constexpr char annotations[] = "Annotations";
inline constexpr char jpg[] = ".jpg";
inline constexpr char xml[] = ".xml";

// The reference scan.
inline constexpr char scan_header[] = "Scaning files in filter dir: ";
inline constexpr char duplicate_line[] = "{}/{} [WARN] found duplicated files in filter dir: {}, {}";
inline constexpr char progress_line[] = "{}/{} {}";
inline constexpr char filter_total[] = "total {} filter files";

// The rename-copy run.
inline constexpr char run_header[] = "Processing files in from dir: ";
inline constexpr char rename_line[] = "{}/{} found and rename same file: {} -> {}";
inline constexpr char rename_total[] = "total rename files: {}";

// A destination directory that another user replaced while the run went (a
// directory swapped for a link, for example): the directory as joined.
inline constexpr char destination_replaced[] =
    "destination directory {} is no longer the directory this run began with (another "
    "user who can write in the destination replaced it); nothing of this pair was renamed "
    "into it: make the destination writable by you alone and run again";

// While a pair's annotation is renamed onto its final name, what stood there is kept
// under the pair's temporary name with this suffix, to be put back when the image's
// rename fails.
inline constexpr char kept_xml[] = ".kept.xml";

// shutil.copyfile's refusal of a named pipe, a %-pattern for the file name.
inline constexpr char named_pipe[] = "`%s` is a named pipe";

// The refusals of the destination guard: the destination directory as joined, then
// the guarded directory as given.
inline constexpr char inside_source[] =
    "destination directory {} is the source directory {} or lies inside it";
inline constexpr char inside_reference[] =
    "destination directory {} is the reference directory {} or lies inside it";
// A destination directory that, once opened to be written in (native engine), is
// not the one the guard judged: someone replaced it in between.
inline constexpr char destination_replaced_at_start[] =
    "destination directory {} was replaced between its check and its opening (another "
    "user who can write in the destination replaced it); nothing was written: make the "
    "destination writable by you alone and run again";

// A copy is written under this name in its destination directory, then renamed onto
// the final name: the run's token (16 random hex digits, chosen once per run), the
// entry's 0-based position in the source listing and the final name's suffix (".jpg"
// or ".xml"). Dot-prefixed, so that listings and globs pass over it; the token keeps
// it apart from the names of every other run, also of an earlier process that had
// the same process id.
inline constexpr char temporary_name[] = ".velquist-{}-{}{}.tmp";

// The bytes of randomness behind a run's token, each written as two hex digits.
inline constexpr int run_token_bytes = 8;

}  // namespace velquist::texts
