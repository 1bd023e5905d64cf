# The job written as a plain Python 2.7 script, the way a user would write it
# without the velquist module: the benchmark runs it as the baseline that the
# module is measured against.
#
#     python2.7 bench/baseline.py SOURCE DEST TEST TRAIN
#
# It prints the same lines and makes the same copies as `import velquist` with
# those arguments. It skips the module's safety measures (the destination
# guard, copies written under temporary names and renamed into place, the
# annotation copied before the image), which change nothing on a successful run
# into an empty destination; what they cost shows in the figures.
import os, md5, shutil, sys


def md5_filter_dir(filter_md5, filter_dir):
    print "Scaning files in filter dir: " + filter_dir
    filter_names = os.listdir(filter_dir)
    filter_names = [n for n in filter_names if n.endswith(".jpg")]
    num = len(filter_names)

    for i in range(num):
        name = filter_names[i]
        basename, ext = os.path.splitext(name)
        f = open(os.path.join(filter_dir, name), "rb")
        data = f.read()
        m = md5.new(data).hexdigest()
        f.close()

        if filter_md5.has_key(m):
            print "{}/{} [WARN] found duplicated files in filter dir: {}, {}".format(
                i + 1, num, filter_md5[m], basename)
        else:
            filter_md5[m] = basename
            print "{}/{} {}".format(i + 1, num, basename)


from_dir = sys.argv[1]
to_dir = sys.argv[2]

test_dir = sys.argv[3]
train_dir = sys.argv[4]

from_jpg_dir = os.path.join(from_dir, "JPEGImages")
from_xml_dir = os.path.join(from_dir, "Annotations")
to_jpg_dir = os.path.join(to_dir, "JPEGImages")
to_xml_dir = os.path.join(to_dir, "Annotations")

if not os.path.exists(to_jpg_dir):
    os.makedirs(to_jpg_dir)
if not os.path.exists(to_xml_dir):
    os.makedirs(to_xml_dir)

filter_md5 = {}
md5_filter_dir(filter_md5, test_dir)
md5_filter_dir(filter_md5, train_dir)
print "total {} filter files".format(len(filter_md5))

print "Processing files in from dir: " + from_jpg_dir
from_names = os.listdir(from_jpg_dir)
num = len(from_names)
rename_count = 0

for i in range(num):
    name = from_names[i]
    basename, ext = os.path.splitext(name)
    from_jpg_file = os.path.join(from_jpg_dir, name)
    f = open(from_jpg_file, "rb")
    data = f.read()
    m = md5.new(data).hexdigest()
    f.close()

    if filter_md5.has_key(m):
        to_jpg_file = os.path.join(to_jpg_dir, filter_md5[m] + ".jpg")
        shutil.copy(from_jpg_file, to_jpg_file)

        from_xml_file = os.path.join(from_xml_dir, basename + ".xml")
        to_xml_file = os.path.join(to_xml_dir, filter_md5[m] + ".xml")
        shutil.copy(from_xml_file, to_xml_file)

        rename_count = rename_count + 1
        print "{}/{} found and rename same file: {} -> {}".format(
            i + 1, num, basename, filter_md5[m])
    else:
        print "{}/{} {}".format(i + 1, num, basename)

print "total rename files: {}".format(rename_count)
