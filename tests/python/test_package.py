"""The Debian package: built from a clean copy of the checkout, inspected, unpacked and run.

The package is built once, with `dpkg-buildpackage -us -uc -b`, from a copy of the files
git knows of (tracked, or new and not ignored) in a scratch directory, so that nothing
of this checkout's builds gets in and nothing is written into it. Its command is then
unpacked with `dpkg-deb -x` and runs the sample dataset, held to the same checks as the
module's run of it; lintian must report no error and no warning; and apt installs and
removes it in a throwaway root. Skipped where dpkg-buildpackage, debhelper or lintian
is missing.
"""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from distutils.spawn import find_executable

import test_examples
from support import REPO_ROOT, Outcome

TOOLS = (("dpkg-buildpackage", "dpkg-dev"), ("dh", "debhelper"), ("lintian", "lintian"))

# What the package holds, with each entry's mode; nothing else may be in it.
FILE_LIST = [
    ("drwxr-xr-x", "./"),
    ("drwxr-xr-x", "./usr/"),
    ("drwxr-xr-x", "./usr/bin/"),
    ("-rwxr-xr-x", "./usr/bin/velquist"),
    ("drwxr-xr-x", "./usr/share/"),
    ("drwxr-xr-x", "./usr/share/bash-completion/"),
    ("drwxr-xr-x", "./usr/share/bash-completion/completions/"),
    ("-rw-r--r--", "./usr/share/bash-completion/completions/velquist"),
    ("drwxr-xr-x", "./usr/share/doc/"),
    ("drwxr-xr-x", "./usr/share/doc/velquist/"),
    ("-rw-r--r--", "./usr/share/doc/velquist/changelog.gz"),
    ("-rw-r--r--", "./usr/share/doc/velquist/copyright"),
    ("drwxr-xr-x", "./usr/share/lintian/"),
    ("drwxr-xr-x", "./usr/share/lintian/overrides/"),
    ("-rw-r--r--", "./usr/share/lintian/overrides/velquist"),
    ("drwxr-xr-x", "./usr/share/man/"),
    ("drwxr-xr-x", "./usr/share/man/man1/"),
    ("-rw-r--r--", "./usr/share/man/man1/velquist.1.gz"),
]

with open(os.path.join(REPO_ROOT, "VERSION")) as version_file:
    VERSION = version_file.read().strip()

# Filled by setUpModule: the scratch directory, the .deb, the .changes, the unpacked tree.
built = {}


def missing_tools():
    return ["%s (Debian's %s)" % tool for tool in TOOLS if not find_executable(tool[0])]


def build_env():
    """The environment of a packager's shell: nothing of this checkout's build or tests."""
    env = dict(os.environ)
    for name in list(env):
        if name.startswith(("VELQUIST_", "PYTHON", "ASAN_", "LSAN_", "UBSAN_", "TSAN_", "DEB_")):
            del env[name]
    env.pop("LD_PRELOAD", None)
    env["DEB_BUILD_OPTIONS"] = "parallel=%d" % os.sysconf("SC_NPROCESSORS_ONLN")
    env["LC_ALL"] = "C.UTF-8"
    return env


def run(argv, cwd=None, env=None):
    """Run argv; its exit status, standard output and standard error."""
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                             env=env or build_env())
    stdout, stderr = child.communicate()
    return child.returncode, stdout, stderr


def check_output(argv, cwd=None):
    status, stdout, stderr = run(argv, cwd=cwd)
    if status != 0:
        raise AssertionError("%r failed (%d):\n%s%s" % (argv, status, stdout, stderr))
    return stdout


def owning_package(path):
    """The package that installed the file at path, which merged /usr may show as /lib/...."""
    twin = path[len("/usr"):] if path.startswith("/usr/") else "/usr" + path
    for candidate in (path, twin):
        status, stdout, _ = run(["dpkg", "-S", candidate])
        if status == 0:
            return stdout.split(":")[0]
    raise AssertionError("no package holds %s" % path)


def copy_clean_checkout(dest):
    """Copy the files git knows of into dest, as a fresh clone with these changes would hold."""
    listed = check_output(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                          cwd=REPO_ROOT)
    for relative in sorted(set(filter(None, listed.split(b"\0")))):
        source = os.path.join(REPO_ROOT, relative)
        if not os.path.lexists(source):
            continue  # deleted in the work tree, not yet in the index
        target = os.path.join(dest, relative)
        if not os.path.isdir(os.path.dirname(target)):
            os.makedirs(os.path.dirname(target))
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
        else:
            shutil.copy2(source, target)
    return dest


def setUpModule():
    missing = missing_tools()
    if missing:
        raise unittest.SkipTest("the Debian package is not built here: %s missing"
                                % ", ".join(missing))
    scratch = tempfile.mkdtemp(prefix="velquist-package-")
    built["scratch"] = scratch
    tree = copy_clean_checkout(os.path.join(scratch, "velquist-" + VERSION))
    status, stdout, stderr = run(["dpkg-buildpackage", "-us", "-uc", "-b"], cwd=tree)
    if status != 0:
        raise AssertionError("dpkg-buildpackage failed (%d):\n%s%s" % (status, stdout, stderr))
    architecture = check_output(["dpkg", "--print-architecture"]).strip()
    built["deb"] = os.path.join(scratch, "velquist_%s_%s.deb" % (VERSION, architecture))
    built["changes"] = os.path.join(scratch, "velquist_%s_%s.changes" % (VERSION, architecture))
    built["root"] = os.path.join(scratch, "unpacked")
    check_output(["dpkg-deb", "-x", built["deb"], built["root"]])


def tearDownModule():
    if "scratch" in built:
        shutil.rmtree(built["scratch"], True)


class PackageContentTest(unittest.TestCase):

    maxDiff = None

    def test_file_list(self):
        listing = check_output(["dpkg-deb", "-c", built["deb"]])
        entries = []
        for line in listing.splitlines():
            fields = line.split(None, 5)
            self.assertEqual(fields[1], "root/root", line)
            entries.append((fields[0], fields[5]))
        self.assertEqual(sorted(entries), sorted(FILE_LIST))

    def test_files_are_the_checkout_s(self):
        share = os.path.join(built["root"], "usr", "share")
        with gzip.open(os.path.join(share, "man", "man1", "velquist.1.gz")) as page:
            with open(os.path.join(REPO_ROOT, "man", "velquist.1"), "rb") as source:
                self.assertEqual(page.read(), source.read())
        for installed, source in [
                ("bash-completion/completions/velquist", "completion/velquist"),
                ("doc/velquist/copyright", "debian/copyright")]:
            with open(os.path.join(share, installed), "rb") as copy:
                with open(os.path.join(REPO_ROOT, source), "rb") as original:
                    self.assertEqual(copy.read(), original.read(), installed)

    def test_control_fields(self):
        fields = {}
        for name in ("Package", "Version", "Architecture", "Depends"):
            fields[name] = check_output(["dpkg-deb", "-f", built["deb"], name]).strip()
        architecture = check_output(["dpkg", "--print-architecture"]).strip()
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]),
                         ("velquist", VERSION, architecture))
        # The packages of the libraries the command loads, as dh_shlibdeps names them.
        program = os.path.join(built["root"], "usr", "bin", "velquist")
        libraries = re.findall(r"=> (/\S+)", check_output(["ldd", program]))
        owners = set(owning_package(library) for library in libraries)
        depended = set(re.findall(r"(?:^|, )([a-z0-9.+-]+)", fields["Depends"]))
        self.assertEqual(owners, depended, (libraries, fields["Depends"]))
        # libcrypto's, and Debian's C++ runtime rather than a copy linked in.
        self.assertTrue(set(["libssl3", "libstdc++6"]) <= owners, owners)

    def test_apt_would_install_it(self):
        # Simulated: installing it for real would change the system that other tests run on.
        # Where a velquist package is installed already, apt is asked to put this one in
        # its place, and names the version it replaces in brackets.
        installed = run(["dpkg-query", "-W", "-f", "${Status}", "velquist"])[1]
        again = ["--reinstall"] if installed.endswith(" installed") else []
        status, stdout, stderr = run(["apt-get", "install", "--simulate", "--no-download"] + again
                                     + ["./" + os.path.basename(built["deb"])],
                                     cwd=built["scratch"])
        self.assertEqual(status, 0, stdout + stderr)
        self.assertRegexpMatches(stdout, r"(?m)^Inst velquist (\[[^]]*\] )?\(%s local-deb"
                                 % re.escape(VERSION))
        self.assertNotRegexpMatches(stdout, r"(?m)^Inst (?!velquist )")

    def test_lintian_has_no_error_or_warning(self):
        status, stdout, stderr = run(["lintian", "--fail-on", "error,warning", "-I", "--pedantic",
                                      built["deb"], built["changes"]])
        self.assertEqual(status, 0, stdout + stderr)
        self.assertEqual(re.findall(r"^[EW]: .*", stdout, re.M), [])

    def test_version(self):
        program = os.path.join(built["root"], "usr", "bin", "velquist")
        self.assertEqual(check_output([program, "--version"]), "velquist %s\n" % VERSION)


# Installs the package with apt in a root of its own, an overlay over this system's /
# in a mount namespace of its own, uses it there and removes it; the system itself is
# never written. Prints what it checks, one fact a line.
THROWAWAY_ROOT_SCRIPT = r"""
set -eu
mount -t tmpfs -o size=512m tmpfs "$LAYERS"
mkdir "$LAYERS/upper" "$LAYERS/work" "$LAYERS/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$LAYERS/upper,workdir=$LAYERS/work" \
  "$LAYERS/root"
for place in dev proc sys; do mount --rbind "/$place" "$LAYERS/root/$place"; done
mount -t tmpfs tmpfs "$LAYERS/root/tmp"
cp "$DEB" "$LAYERS/root/tmp/"
cp -r "$SAMPLE" "$LAYERS/root/tmp/sample"
chroot "$LAYERS/root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp LC_ALL=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive sh -euc '
cd /tmp
# A velquist installed on the system below is taken out of this root first, so that the
# package checked is the one just built.
if dpkg-query -W velquist >/dev/null 2>&1; then dpkg --purge velquist >dpkg-purge.log 2>&1 ||
  { cat dpkg-purge.log; exit 1; }; fi
apt-get install -y -q "/tmp/$0" >apt-install.log 2>&1 || { cat apt-install.log; exit 1; }
echo "command: $(command -v velquist)"
velquist sample/source out sample/test sample/train >/dev/null
echo "copies: $(ls out/JPEGImages | sort | tr "\n" " ")"
echo "manual: $(man -w velquist)"
echo "completion: $(bash -c "source /usr/share/bash-completion/bash_completion &&
  __load_completion velquist && complete -p velquist")"
apt-get remove -y -q velquist >apt-remove.log 2>&1 || { cat apt-remove.log; exit 1; }
known=$(dpkg-query -W velquist >/dev/null 2>&1 && echo known || echo unknown)
left=$(for file in /usr/bin/velquist /usr/share/bash-completion/completions/velquist \
         /usr/share/man/man1/velquist.1.gz /usr/share/doc/velquist; do
         [ ! -e "$file" ] || printf "%s " "$file"; done)
echo "after removal: dpkg: $known, left: ${left:-nothing}"
' "$(basename "$DEB")"
"""


class ThrowawayRootTest(unittest.TestCase):

    maxDiff = None

    def test_apt_installs_and_removes_it(self):
        if os.geteuid() != 0 or not find_executable("unshare"):
            self.skipTest("installing in a throwaway root needs root and unshare")
        layers = tempfile.mkdtemp(prefix="velquist-package-root-")
        self.addCleanup(os.rmdir, layers)
        probe = run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     'mount -t tmpfs tmpfs "$0" && mkdir "$0/u" "$0/w" "$0/r" && '
                     'mount -t overlay overlay -o "lowerdir=/,upperdir=$0/u,workdir=$0/w" "$0/r"',
                     layers])
        if probe[0] != 0:
            self.skipTest("a mount namespace with tmpfs and overlay cannot be made here: "
                          + probe[2].strip())
        env = build_env()
        env.update(LAYERS=layers, DEB=built["deb"],
                   SAMPLE=os.path.join(test_examples.EXAMPLES, "sample"))
        status, stdout, stderr = run(["unshare", "--mount", "--propagation", "private",
                                      "sh", "-c", THROWAWAY_ROOT_SCRIPT], env=env)
        self.assertEqual(status, 0, stdout + stderr)
        self.assertEqual(stdout.splitlines(), [
            "command: /usr/bin/velquist",
            # The reference names examples/expected-output.txt copies to.
            "copies: 2008_000101.jpg 2008_000102.jpg 2009_000202.jpg ",
            "manual: /usr/share/man/man1/velquist.1.gz",
            "completion: complete -F _velquist velquist",
            # A package without configuration files is forgotten whole.
            "after removal: dpkg: unknown, left: nothing",
        ], stderr)


class PackagedCommandSampleTest(test_examples.SampleRunTest):
    """The unpacked command on the committed sample, checked as the module's run of it is."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velquist-package-sample-")
        cls.dest = os.path.join(cls.work, "out")
        cls.examples_before = test_examples.read_tree(test_examples.EXAMPLES)
        program = os.path.join(built["root"], "usr", "bin", "velquist")
        status, stdout, stderr = run([program, test_examples.SOURCE_ARG, cls.dest,
                                      test_examples.TEST_ARG, test_examples.TRAIN_ARG],
                                     cwd=REPO_ROOT)
        cls.outcome = Outcome(status, stdout, stderr, {"ok": status == 0, "entries": []})
        cls.examples_after = test_examples.read_tree(test_examples.EXAMPLES)


class VersionAgreementTest(unittest.TestCase):
    """VERSION and debian/changelog must name the same version, or no package is built."""

    def test_a_changelog_behind_version_stops_the_build(self):
        work = tempfile.mkdtemp(prefix="velquist-package-version-")
        self.addCleanup(shutil.rmtree, work, True)
        tree = copy_clean_checkout(os.path.join(work, "velquist"))
        ahead = VERSION + ".1"
        for version, agrees in [(ahead, False), (VERSION, True), (ahead, False)]:
            with open(os.path.join(tree, "VERSION"), "w") as out:
                out.write(version + "\n")
            status, stdout, stderr = run(["sh", "debian/check-version"], cwd=tree)
            self.assertEqual(status == 0, agrees, (version, stdout, stderr))
            if not agrees:
                self.assertIn("debian/changelog is at version %s but VERSION says %s"
                              % (VERSION, version), stderr)
        # The build itself runs the check, before anything is configured.
        status, stdout, stderr = run(["dpkg-buildpackage", "-us", "-uc", "-b"], cwd=tree)
        self.assertNotEqual(status, 0, stdout)
        self.assertIn("VERSION says " + ahead, stderr)
        self.assertEqual([name for name in os.listdir(work) if name.endswith(".deb")], [])
        self.assertFalse(os.path.exists(os.path.join(tree, "obj-" + check_output(
            ["dpkg-architecture", "-qDEB_HOST_GNU_TYPE"]).strip())), "configured anyway")


if __name__ == "__main__":
    unittest.main()
