"""The module beside another user who can write in the destination.

Such a user can swap DEST/JPEGImages or DEST/Annotations for a link into the
source while the job runs, or swap the temporary a copy is being written to for
a link to a file of the caller's. The job may then fail, but nothing outside
DEST may change: not the source, not the references, not a file a link points
to, neither its bytes nor its mode.

The attacker acts at the moment that matters: from a thread of this process
while the job is held at a FIFO among the source images, or from code run in
the job's own interpreter right after a copy's bytes were written. Every case
checks that the attacker did act, so that none can pass by doing nothing.

A rename that fails half-way through a pair (the image's final name a mount
point, EBUSY) must leave the pair's first name as it was.
"""

import errno
import os
import stat
import subprocess
import threading
import unittest

from support import (INIT, INSIDE_SOURCE, PROCESSING, SCANNING, TreeTestCase, run_job,
                     write_tree)

A = b"image A"
X = b"content no reference has"

# The job's destination directories, as the error names them.
REPLACED = ("destination directory {} is no longer the directory this run began with "
            "(another user who can write in the destination replaced it); nothing of this "
            "pair was renamed into it: make the destination writable by you alone and run "
            "again")

# The source entry "a" is a FIFO listed first; "b.jpg" matches the reference t.
# The source also holds names t.jpg and t.xml, which a copy or rename reaching
# the source through a swapped directory would replace.
DATASET = {"source/JPEGImages/b.jpg": A, "source/JPEGImages/t.jpg": X,
           "source/Annotations/b.xml": b"<b/>", "source/Annotations/t.xml": b"<source t/>",
           "test/t.jpg": A, "train": None, "outside/secret": b"secret"}

# Run in the job's interpreter first: listings come sorted, so that positions are
# known, and the listing of the source images leaves the file "listed" under the
# root, so that the attacker knows the destination directories are made and judged.
LISTING = r'''
import os
_real_listdir = os.listdir
def _listdir(path):
    names = sorted(_real_listdir(path))
    if path == ROOT + "/source/JPEGImages":
        open(ROOT + "/listed", "w").close()
    return names
os.listdir = _listdir
'''

# Run in the job's interpreter first: ACT runs right after shutil.copyfileobj has
# written the bytes of SOURCE_FILE to its temporary, and notes that it ran.
AFTER_COPY = r'''
import os, shutil
_copyfileobj = shutil.copyfileobj
def _copy_then_act(fsrc, fdst, *rest):
    _copyfileobj(fsrc, fdst, *rest)
    if getattr(fsrc, "name", None) == ROOT + SOURCE_FILE:
        ACT
        _report["acted"] = True
shutil.copyfileobj = _copy_then_act
'''


# The attacker's acts, in the job's interpreter (see AFTER_COPY).
SWAP = (
    'os.rename(ROOT + "/dest/DIRECTORY", ROOT + "/dest/moved-DIRECTORY")\n'
    '        os.symlink(ROOT + "/source/DIRECTORY", ROOT + "/dest/DIRECTORY")')
LINK_AT_TEMPORARY = (
    'names = [n for n in os.listdir(ROOT + "/dest/Annotations") if n.startswith(".velquist-")]\n'
    '        assert len(names) == 1, names\n'
    '        os.remove(ROOT + "/dest/Annotations/" + names[0])\n'
    '        os.symlink(ROOT + "/outside/secret", ROOT + "/dest/Annotations/" + names[0])')

PLANT_AT_NEXT_TEMPORARY = (
    'names = [n for n in os.listdir(ROOT + "/dest/Annotations") if n.startswith(".velquist-")]\n'
    '        assert len(names) == 1 and names[0].endswith("-0.xml.tmp"), names\n'
    '        planted = ROOT + "/dest/Annotations/" + names[0][:-len("0.xml.tmp")] + "1.xml.tmp"\n'
    '        os.symlink(ROOT + "/outside/secret", planted)\n'
    '        _report["planted"] = planted')

# Run in the job's interpreter first: the first os.path.exists of DEST/JPEGImages
# plants DEST/Annotations as a link to the source's annotations.
PLANT_BEFORE_EXISTS = r'''
import os
_exists = os.path.exists
def _plant_then_exists(path):
    if path == ROOT + "/dest/JPEGImages" and not _report.get("acted"):
        os.makedirs(ROOT + "/dest")
        os.symlink(ROOT + "/source/Annotations", ROOT + "/dest/Annotations")
        _report["acted"] = True
    return _exists(path)
os.path.exists = _plant_then_exists
'''


def swap_for_link(root, directory):
    """Moves DEST/directory aside and puts a link to the source's directory there."""
    os.rename(os.path.join(root, "dest", directory),
              os.path.join(root, "dest", "moved-" + directory))
    os.symlink(os.path.join(root, "source", directory), os.path.join(root, "dest", directory))


def snapshot(root, skip):
    """{relative path: (kind, content, permission bits)} under root, outside skip."""
    tree = {}
    for directory, subdirs, names in os.walk(root):
        subdirs[:] = [d for d in subdirs if os.path.relpath(os.path.join(directory, d), root)
                      not in skip]
        for name in subdirs + names:
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            if relative in skip:
                continue
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                content = ("link", os.readlink(path))
            elif stat.S_ISREG(info.st_mode):
                with open(path, "rb") as data:
                    content = ("file", data.read())
            else:
                content = (stat.S_IFMT(info.st_mode), None)
            tree[relative] = content + (stat.S_IMODE(info.st_mode),)
    return tree


def lines_until_failure(root):
    return [SCANNING + root + "/test", "1/1 t", SCANNING + root + "/train",
            "total 1 filter files", PROCESSING + root + "/source/JPEGImages", "1/3 a"]


class Attacker(threading.Thread):
    """Waits until the job has listed the source, swaps a destination directory,
    then opens the FIFO for writing, which lets the job's open of it return.

    It keeps trying until the job has ended, so that a job held at the FIFO is
    always released, whatever else went wrong."""

    def __init__(self, root, directory):
        super(Attacker, self).__init__()
        self.daemon = True
        self.root, self.directory = root, directory
        self.job_ended = threading.Event()
        self.swapped = self.released = False

    def run(self):
        while not os.path.exists(os.path.join(self.root, "listed")):
            if self.job_ended.wait(0.01):
                return
        try:
            swap_for_link(self.root, self.directory)
            self.swapped = True
        finally:
            self.release()

    def release(self):
        fifo = os.path.join(self.root, "source", "JPEGImages", "a")
        while not self.job_ended.is_set():
            try:
                descriptor = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as error:
                if error.errno != errno.ENXIO:
                    raise
                self.job_ended.wait(0.01)
                continue
            os.close(descriptor)
            self.released = True
            return


class HostileDestinationTest(TreeTestCase):

    longMessage = True

    def lay_out(self):
        write_tree(self.root, DATASET)
        os.mkfifo(self.path("source", "JPEGImages", "a"))
        os.chmod(self.path("outside", "secret"), 0o600)
        return [self.path(name) for name in ("source", "dest", "test", "train")]

    def assertOutsideUnchanged(self, before, note):
        self.assertEqual(snapshot(self.root, {"dest", "listed"}), before, note)

    def test_directory_swapped_while_the_run_is_held(self):
        # (the directory swapped for a link into the source, the line that refuses it)
        cases = [("Annotations", 71), ("JPEGImages", 67)]
        for directory, line in cases:
            self.setUp()
            args = self.lay_out()
            before = snapshot(self.root, {"dest"})
            attacker = Attacker(self.root, directory)
            attacker.start()
            outcome = run_job(args, before=LISTING.replace("ROOT", repr(self.root)))
            attacker.job_ended.set()
            attacker.join()
            self.assertEqual((attacker.swapped, attacker.released), (True, True), directory)
            self.assertEqual(
                (outcome.ok, outcome.exc_type, outcome.message, outcome.entries),
                (False, "OSError", REPLACED.format(self.path("dest", directory)),
                 [(INIT, line)]), "%s: %r" % (directory, outcome))
            self.assertEqual(outcome.lines, lines_until_failure(self.root), directory)
            self.assertOutsideUnchanged(before, directory)

    def test_entries_swapped_while_a_copy_is_written(self):
        # (what is swapped, the source file whose copy it follows, what the attacker
        #  does, the failure as (directory named, line) or None for a run that succeeds)
        cases = [
            ("Annotations swapped after the annotation's copy", "/source/Annotations/b.xml",
             SWAP.replace("DIRECTORY", "Annotations"), ("Annotations", 71)),
            ("JPEGImages swapped after the image's copy", "/source/JPEGImages/b.jpg",
             SWAP.replace("DIRECTORY", "JPEGImages"), ("JPEGImages", 67)),
            ("a link to a file of root's swapped in at the annotation's temporary",
             "/source/Annotations/b.xml", LINK_AT_TEMPORARY, None),
        ]
        for note, source_file, act, failure in cases:
            self.setUp()
            write_tree(self.root, DATASET)
            os.chmod(self.path("outside", "secret"), 0o600)
            args = [self.path(name) for name in ("source", "dest", "test", "train")]
            before = snapshot(self.root, {"dest"})
            code = LISTING + AFTER_COPY.replace("SOURCE_FILE", repr(source_file)).replace(
                "ACT", act)
            outcome = run_job(args, before=code.replace("ROOT", repr(self.root)))
            self.assertTrue(outcome.report.get("acted"), "%s: %r" % (note, outcome))
            head = lines_until_failure(self.root)[:-1]
            if failure is None:
                self.assertEqual((outcome.ok, outcome.lines),
                                 (True, head + ["1/2 found and rename same file: b -> t",
                                                "2/2 t", "total rename files: 1"]),
                                 "%s: %r" % (note, outcome))
            else:
                directory, line = failure
                self.assertEqual(
                    (outcome.ok, outcome.exc_type, outcome.message, outcome.entries,
                     outcome.lines),
                    (False, "OSError", REPLACED.format(self.path("dest", directory)),
                     [(INIT, line)], head), "%s: %r" % (note, outcome))
            self.assertOutsideUnchanged(before, note)

    def test_entry_planted_at_a_later_temporary_name(self):
        # The name of the second pair's annotation temporary is read off the first
        # pair's, and a link to root's file is planted there: the second copy fails
        # on it and leaves the link and the file it names alone.
        write_tree(self.root, dict(DATASET, **{"source/JPEGImages/c.jpg": b"image C",
                                               "source/Annotations/c.xml": b"<c/>",
                                               "test/u.jpg": b"image C"}))
        os.chmod(self.path("outside", "secret"), 0o600)
        args = [self.path(name) for name in ("source", "dest", "test", "train")]
        before = snapshot(self.root, {"dest"})
        code = LISTING + AFTER_COPY.replace(
            "SOURCE_FILE", repr("/source/Annotations/b.xml")).replace(
                "ACT", PLANT_AT_NEXT_TEMPORARY)
        outcome = run_job(args, before=code.replace("ROOT", repr(self.root)))
        self.assertTrue(outcome.report.get("acted"), repr(outcome))
        planted = outcome.report.get("planted")
        self.assertEqual(
            (outcome.ok, outcome.exc_type, outcome.message, outcome.entries, outcome.lines),
            (False, "IOError", "[Errno 17] File exists: '%s'" % planted, [(INIT, 71)],
             [SCANNING + self.root + "/test", "1/2 t", "2/2 u", SCANNING + self.root + "/train",
              "total 2 filter files", PROCESSING + self.root + "/source/JPEGImages",
              "1/3 found and rename same file: b -> t"]), repr(outcome))
        self.assertEqual(os.readlink(planted), self.path("outside", "secret"))
        self.assertOutsideUnchanged(before, "planted link")

    def test_link_planted_between_the_guard_and_the_making_of_the_directories(self):
        # DEST/Annotations does not exist when the guard judges it; a link into the
        # source appears before the run asks whether it exists.
        write_tree(self.root, DATASET)
        args = [self.path(name) for name in ("source", "dest", "test", "train")]
        before = snapshot(self.root, {"dest"})
        outcome = run_job(args, before=PLANT_BEFORE_EXISTS.replace("ROOT", repr(self.root)))
        self.assertTrue(outcome.report.get("acted"), repr(outcome))
        self.assertEqual(
            (outcome.ok, outcome.exc_type, outcome.message, outcome.entries, outcome.lines),
            (False, "ValueError", INSIDE_SOURCE.format(self.path("dest", "Annotations"),
                                                       self.path("source", "Annotations")),
             [(INIT, 39)], []), repr(outcome))
        self.assertOutsideUnchanged(before, "link planted")


def bind_mount(test, source, mount_point):
    with open(os.devnull, "wb") as quiet:
        if subprocess.call(["mount", "--bind", source, mount_point],
                           stdout=quiet, stderr=quiet) != 0:
            test.skipTest("cannot bind-mount a file here (needs root and mount rights)")
    test.addCleanup(subprocess.call, ["umount", mount_point])


class SecondRenameFailureTest(TreeTestCase):
    """The image's final name is a mount point: its rename fails with EBUSY after
    the annotation's has succeeded, and the annotation's is undone."""

    longMessage = True

    def test_the_annotation_name_is_put_back(self):
        # (what DEST/Annotations/t.xml holds before the run: bytes, or None for nothing)
        for old_annotation in (b"<old t/>", None):
            self.setUp()
            files = {"source/JPEGImages/b.jpg": A, "source/Annotations/b.xml": b"<b/>",
                     "test/t.jpg": A, "train": None, "outside": b"mounted",
                     "dest/JPEGImages/t.jpg": b"old t", "dest/Annotations": None}
            if old_annotation is not None:
                files["dest/Annotations/t.xml"] = old_annotation
            write_tree(self.root, files)
            bind_mount(self, self.path("outside"), self.path("dest", "JPEGImages", "t.jpg"))
            args = [self.path(name) for name in ("source", "dest", "test", "train")]
            outcome = run_job(args)
            note = "old annotation %r" % (old_annotation,)
            self.assertEqual(
                (outcome.ok, outcome.exc_type, outcome.message, outcome.entries),
                (False, "OSError", "[Errno 16] Device or resource busy", [(INIT, 67)]),
                "%s: %r" % (note, outcome))
            annotations = self.path("dest", "Annotations")
            expected = {"t.xml": old_annotation} if old_annotation is not None else {}
            found = {}
            for name in os.listdir(annotations):
                with open(os.path.join(annotations, name), "rb") as data:
                    found[name] = data.read()
            self.assertEqual(found, expected, note)
            if old_annotation is not None:
                self.assertEqual(os.stat(os.path.join(annotations, "t.xml")).st_nlink, 1, note)
            self.assertEqual(os.listdir(self.path("dest", "JPEGImages")), ["t.jpg"], note)
            with open(self.path("dest", "JPEGImages", "t.jpg"), "rb") as image:
                self.assertEqual(image.read(), b"mounted", note)


if __name__ == "__main__":
    unittest.main()
