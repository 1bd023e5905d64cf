// What `velquist --help` prints, and what follows the line naming the fault of a bad
// command line on standard error.
#pragma once

namespace velquist::cli {

// The raw literal is printed exactly as laid out here: the text starts right after the opening
// parenthesis, so no blank line comes first, and it ends with one line break because the closing
// delimiter stands on its own line. A closing parenthesis directly followed by a double quote
// would end the literal early; the "-") near the end is safe because its quote comes first.
// Descriptions start after 23 characters: "      --engine ENGINE" takes 21 and two spaces fill the
// rest, while "      --rewrite-identical" takes 25, so its description moves to the next line.
inline constexpr char usage[] = R"(usage: velquist [OPTION]... SOURCE DEST TEST TRAIN

Copies every image of SOURCE whose MD5 digest equals that of a reference image
in TEST or TRAIN into DEST, with its annotation, under the reference image's name.

  SOURCE  dataset to read: SOURCE/JPEGImages/<stem>.<ext> and SOURCE/Annotations/<stem>.xml
  DEST    dataset to write: DEST/JPEGImages and DEST/Annotations (made when missing)
  TEST    flat directory of reference images (*.jpg), scanned first
  TRAIN   flat directory of reference images (*.jpg), scanned second

The source dataset and the reference directories are only read.

options:
  -h, --help           show this text and exit
      --version        show the version and exit
  -j, --jobs N         read, hash and copy on N threads (native engine only;
                       default: the cores it may run on; at most 4 per usable
                       core, a larger N is taken as that)
      --engine ENGINE  native (the default, needs no interpreter) or python (runs
                       the Python 2.7 module as `python2.7 -c 'import velquist'`)
  -n, --dry-run        print the same lines, but create and copy nothing
                       (native engine only)
      --progress       show a progress line on standard error: entries done,
                       matches, rate and time left (native engine only)
      --no-progress    do not show it (by default it is shown when standard
                       error is a terminal and standard output is not)
      --json           print JSON Lines instead of the text lines: one object
                       for each line, the failure too (native engine only)
      --gallery FILE   after the run, write FILE: HTML pages that show each pair
                       copied, its boxes drawn on the destination image (pages
                       past the first beside it, as NAME-2.html...; native
                       engine only)
      --rewrite-identical
                       copy every matched pair, also where DEST holds exactly
                       its copy already (by default the native engine leaves
                       such a file alone; the python engine always copies)
  --                   end of options (for a path that starts with "-")

Exit status: 0 when the job succeeded, 1 when it failed, 2 for a bad command line.
)";

// An ordinary literal, so here the \n is an escape and supplies the line's only line break; a
// caller that added another would print a blank line. As with the text above, inline lets several
// sources include this header and share one array, whose sizeof counts the terminating null as
// well.
inline constexpr char try_help[] = "Try 'velquist --help' for more information.\n";

}  // namespace velquist::cli
