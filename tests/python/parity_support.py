"""Running one job twice or more, by the module and by the native command, and comparing.

Every run gets its own root holding an identical copy of the case's tree and is
started with that root as its working directory, so that relative arguments
name the same files at the same relative paths. What a run leaves is read back
as texts and a tree in which the run's own root reads "{R}" and the run's token
inside temporary names reads "TOKEN"; two runs agree when those are equal.
"""

import os
import re
import signal
import stat
import subprocess
import sys
import threading

from support import BUILD_DIR, interpreter_env, write_tree

COMMAND = os.path.join(BUILD_DIR, "velquist")
NOBODY = 65534
ROOT_MARK = "{R}"

# The interpreter lives where nobody cannot reach it, so it cannot be started as
# nobody: its child loads the host modules the job uses, and only then drops to
# nobody and imports the module. sys.argv is ["-c", ARGS...] all the same.
MODULE_AS_NOBODY = ("import os, md5, shutil\n"
                    "os.setgroups([])\nos.setgid(%d)\nos.setuid(%d)\n"
                    "import velquist\n" % (NOBODY, NOBODY))

_RUN_TOKEN = re.compile(r"\.velquist-[0-9a-f]{16}-")


def drop_to_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def _nobody_env(env):
    # Leak reports name their frames by reading the interpreter's library, which
    # nobody cannot; a sanitizer build would then report the interpreter's own leaks.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


# Far beyond what any case takes on a loaded machine: a run still going then hangs,
# and is killed so that its case fails instead of holding up the whole suite. A
# case where waiting for ever is the fault gives a shorter timeout of its own.
HANG_SECONDS = 300


def _communicate(command, cwd, env, preexec_fn=None, timeout=None):
    child = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, close_fds=True, preexec_fn=preexec_fn)
    watchdog = threading.Timer(timeout or HANG_SECONDS, child.kill)
    watchdog.start()
    try:
        stdout, stderr = child.communicate()
    finally:
        watchdog.cancel()
    return child.returncode, stdout, stderr


_SANITIZED = []


def command_is_sanitized():
    """Whether the command is built with a sanitizer (its runtime is linked in)."""
    if not _SANITIZED:
        with open(COMMAND, "rb") as binary:
            data = binary.read()
        _SANITIZED.append(b"__asan_init" in data or b"__tsan_init" in data)
    return _SANITIZED[0]


def run_module(root, args, as_nobody=False, prefix=(), timeout=None):
    env = interpreter_env(os.environ)
    env["PYTHONPATH"] = os.path.abspath(BUILD_DIR)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if as_nobody:
        _nobody_env(env)
    code = MODULE_AS_NOBODY if as_nobody else "import velquist"
    return _communicate(list(prefix) + [sys.executable, "-c", code] + list(args), root, env,
                        timeout=timeout)


def run_native(root, args, jobs=None, as_nobody=False, dry_run=False, prefix=(), json=False,
               timeout=None, rewrite_identical=False):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    command = [COMMAND, "--engine=native"] + (["--dry-run"] if dry_run else []) + \
        (["--json"] if json else []) + (["--rewrite-identical"] if rewrite_identical else [])
    if jobs is not None:
        command += ["-j", str(jobs)]
    return _communicate(list(prefix) + command + list(args), root, env,
                        drop_to_nobody if as_nobody else None, timeout)


# (label, engine, -j value): the module first, as the reference of the others.
MODULE = ("module", "module", None)
NATIVE = ("native", "native", None)
ONE_THREAD = ("native -j 1", "native", 1)
EIGHT_THREADS = ("native -j 8", "native", 8)
DRY_RUN = ("native --dry-run", "native dry run", None)
JSON = ("native --json", "native json", None)
REWRITE = ("native --rewrite-identical", "native rewrite", None)


def fill_root(value, root):
    return value.replace(ROOT_MARK, root)


def lay_out(root, tree, links=(), hard_links=(), fifos=(), modes=None, owner=None,
            owners=None, before_tree=None, after_tree=None):
    """Makes one copy of a case's tree under root, a new directory.

    tree: {relative path: bytes, None for a directory}; links: (link, target)
    pairs, "{R}" in a target standing for root; hard_links: (new path, existing
    path); fifos: paths of named pipes; modes: {path: permission bits}, set last
    (after owner, whose chown would clear set-id bits). before_tree and
    after_tree: callables taking root, run before the tree is written and after
    the links are made (mounts).
    """
    os.makedirs(root)
    if before_tree:
        before_tree(root)
    write_tree(root, tree)
    for path in fifos:
        os.mkfifo(os.path.join(root, path))
    for link, target in links:
        os.symlink(fill_root(target, root), os.path.join(root, link))
    for path, existing in hard_links:
        os.link(os.path.join(root, existing), os.path.join(root, path))
    if after_tree:
        after_tree(root)
    if owner is not None:
        for directory, subdirs, names in os.walk(root):
            for name in [directory] + [os.path.join(directory, n) for n in subdirs + names]:
                os.lchown(name, owner, owner)
    for path, user in (owners or {}).items():
        os.lchown(os.path.join(root, path), user, user)
    # The deepest first: a directory closed to its owner is changed after what it holds.
    for path, mode in sorted((modes or {}).items(), reverse=True):
        os.chmod(os.path.join(root, path), mode)


def snapshot(root):
    """{path under root: entry} of everything under root, links not followed.

    entry: ("dir", mode), ("file", mode, link count, bytes), ("link", target with
    root as "{R}") or ("other", mode) for a named pipe.
    """
    tree = {}

    def visit(path, relative):
        info = os.lstat(path)
        mode = stat.S_IMODE(info.st_mode)
        if stat.S_ISLNK(info.st_mode):
            tree[relative] = ("link", os.readlink(path).replace(root, ROOT_MARK))
        elif stat.S_ISDIR(info.st_mode):
            tree[relative] = ("dir", mode)
            for name in sorted(os.listdir(path)):
                visit(os.path.join(path, name), os.path.join(relative, name))
        elif stat.S_ISREG(info.st_mode):
            with open(path, "rb") as source:
                tree[relative] = ("file", mode, info.st_nlink, source.read())
        else:
            tree[relative] = ("other", mode)

    for name in sorted(os.listdir(root)):
        visit(os.path.join(root, name), name)
    return tree


def without_link_counts(tree):
    # A replaced destination name that was a hard link to a source file lowers that
    # file's count and changes nothing in it.
    return dict((path, entry[:2] + (None,) + entry[3:] if entry[0] == "file" else entry)
                for path, entry in tree.items())


def under(path, directory):
    return directory == "." or path == directory or path.startswith(directory + "/")


def relative_to_root(arg, root):
    """The argument as a normalised path under root (arguments never leave it)."""
    return os.path.relpath(os.path.normpath(os.path.join(root, arg)), root)


def last_line(text):
    lines = text.rstrip("\n").split("\n")
    return lines[-1]


class Run(object):
    """What one run printed and left, with its root and process ids taken out."""

    def __init__(self, label, root, args, returncode, stdout, stderr, before, after):
        self.label = label
        self.root = root
        self.args = args
        self.returncode = returncode
        self.stdout = self.neutral(stdout)
        self.stderr = self.neutral(stderr)
        self.last_error = last_line(self.stderr) if self.stderr else ""
        self.before = before
        self.after = after

    def neutral(self, text):
        return _RUN_TOKEN.sub(".velquist-TOKEN-", text.replace(self.root, ROOT_MARK))


def run_one(side, root, args, as_nobody=False, prefix=(), timeout=None):
    """Runs one side on the tree already laid out under root; args may hold "{R}".

    prefix: a command line that runs the side's command line given after it, in the
    same process (for example "sh -c '...; exec \"$@\"' sh"). timeout: seconds after
    which the run is killed, instead of HANG_SECONDS."""
    label, engine, jobs = side
    args = [fill_root(arg, root) for arg in args]
    before = snapshot(root)
    if engine == "module":
        returncode, stdout, stderr = run_module(root, args, as_nobody, prefix, timeout)
    else:
        returncode, stdout, stderr = run_native(root, args, jobs, as_nobody,
                                                dry_run=engine == "native dry run", prefix=prefix,
                                                json=engine == "native json",
                                                timeout=timeout,
                                                rewrite_identical=engine == "native rewrite")
    return Run(label, root, args, returncode, stdout, stderr, before, snapshot(root))


def show_entry(entry):
    if entry is None:
        return "absent"
    if entry[0] == "file":
        data = entry[3]
        return "file mode %o links %s, %d bytes %r%s" % (
            entry[1], entry[2], len(data), data[:48], "..." if len(data) > 48 else "")
    if entry[0] in ("dir", "other"):
        return "%s mode %o" % entry
    return "link to %r" % (entry[1],)


def tree_differences(name_a, tree_a, name_b, tree_b):
    return ["  %r: %s %s, %s %s" % (path, name_a, show_entry(tree_a.get(path)), name_b,
                                    show_entry(tree_b.get(path)))
            for path in sorted(set(tree_a) | set(tree_b)) if tree_a.get(path) != tree_b.get(path)]


def differences(reference, other):
    """What other does differently from reference, as lines; none when they agree."""
    found = []
    for field in ("returncode", "last_error"):
        if getattr(reference, field) != getattr(other, field):
            found.append("%s: %s %r, %s %r" % (field, reference.label, getattr(reference, field),
                                               other.label, getattr(other, field)))
    if reference.stdout != other.stdout:
        found.append("standard output:\n%s:\n%s%s:\n%s" % (
            reference.label, _indent(reference.stdout), other.label, _indent(other.stdout)))
    diff = tree_differences(reference.label, reference.after, other.label, other.after)
    if diff:
        found.append("trees after the run:\n" + "\n".join(diff))
    return found


def inputs_changed(run, input_args):
    """Lines naming what changed under the source and reference directories of a run."""
    directories = [relative_to_root(arg, run.root) for arg in input_args]

    def inputs(tree):
        return dict((path, entry) for path, entry in without_link_counts(tree).items()
                    if any(under(path, directory) for directory in directories))

    diff = tree_differences("before", inputs(run.before), "after", inputs(run.after))
    if diff:
        return ["%s changed its inputs:\n%s" % (run.label, "\n".join(diff))]
    return []


def compare_runs(runs, input_args):
    """Every way runs[1:] differ from runs[0], the module, and from each other in order,
    and every change a run made to its inputs."""
    found = []
    for run in runs:
        found += inputs_changed(run, input_args)
    for other in runs[1:]:
        found += differences(runs[0], other)
    for first, second in zip(runs[1:], runs[2:]):
        found += differences(first, second)
    return found


def describe(runs):
    return "\n".join("%s: exit %r, stderr %s" % (run.label, run.returncode,
                                                 _indent(run.stderr).rstrip() or "(empty)")
                     for run in runs)


def _indent(text):
    return "".join("    " + line + "\n" for line in text.splitlines())
