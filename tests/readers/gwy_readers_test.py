#!/usr/bin/env python3
"""Reads the GWY volumes of citsconv-stack --gwy back, with a reader of the format of our own
(gwy_reference.py) and with Gwyddion, and checks every value, not only that the files open.

In scratch folders it makes data sets of random samples (one ending early, for slopes and
means not measured) and writes volumes of CITS images, differences, slopes and window means,
with image numbers or a bias sweep (upwards and downwards) along z. For each volume:

- the reference reader finds the brick of columns x rows x images, its axes, units, title and
  preview, and every value equal to the raw stack that citsconv-stack writes for the same
  images without --gwy (and without --bias): samples as numbers, differences signed, slopes
  and means as the 32-bit floats, 0 where those are NaN (the format holds finite numbers
  only), slopes per volt with a bias (the raw slope over the bias step), and the levels in
  the order of rising bias (a downward sweep reversed);
- gwyddion --check reports no problem: it prints nothing and ends with status 0 (a problem
  is a line "FILE: gwyfile, KEY: ..." with status 1, or a failed deserialisation, which
  prints GLib warnings and "Data deserialization failed.");
- gwyddion --convert-to-gwy writes the volume again as Gwyddion sees it, and the reference
  reader finds there the same sizes, axes, units, title and values (Gwyddion's own file may
  hold more, and leaves out units without text).

Gwyddion needs no display for either. The largest volume that Gwyddion reads (1024 x 1024 x
254: it reads no object of 2 GiB or more) is written to /dev/shm where it has room, else to
the scratch folder, checked by Gwyddion and the reference reader, and deleted; one image more
is refused.

usage: gwy_readers_test.py [--scratch DIR] CITSCONV_STACK CITSCONV_EXAMPLE
"""

import argparse
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

try:
    import numpy
except ImportError:
    sys.exit("numpy missing: install Debian package python3-numpy for the GWY readers test")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cases"))
from gwy_reference import read_volume  # noqa: E402
from dataset import DataSet as CaseDataSet  # noqa: E402

RUN_TIMEOUT = 300
# Data set 3 ends 3.5 samples into this pixel's record, as an aborted measurement does.
CUT_PIXEL = 200


class Failure(Exception):
    pass


def run(command, folder=None, timeout=RUN_TIMEOUT):
    """Runs a command; returns its status, standard output and error; fails after timeout
    seconds, ending the command's whole process group."""
    with subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, start_new_session=True) as proc:
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise Failure("%s did not end within %d s" % (" ".join(command), timeout))
    return proc.returncode, out, err


def run_ok(command, folder=None):
    status, out, err = run(command, folder)
    if status != 0:
        raise Failure("%s ended with status %d:\n%s%s" % (" ".join(command), status, out, err))
    return out


class DataSet:
    def __init__(self, folder, number, columns, rows, images):
        self.folder, self.number = folder, number
        self.columns, self.rows, self.images = columns, rows, images

    def path(self, name):
        return os.path.join(self.folder, name)


class Volume:
    """A volume that citsconv-stack --gwy writes and what it should hold. kind is "stack",
    "differences", ("slope", W) or ("mean", W); bias is (FIRST, LAST) as typed, or None."""

    def __init__(self, data, kind, first=None, last=None, bias=None, scan=None):
        self.data, self.kind, self.bias, self.scan = data, kind, bias, scan
        self.whole = first is None
        self.first = 0 if self.whole else first
        self.last = data.images - 1 if self.whole else last
        self.differences = kind == "differences"
        self.window = kind if isinstance(kind, tuple) else None
        self.count = self.last - self.first + (0 if self.differences else 1)
        base = "tz%s_%s" % (data.number, "%s%d" % self.window if self.window else kind)
        self.raw_name = base + ("" if self.whole else "_%d-%d" % (self.first, self.last))
        self.name = self.raw_name + ".gwy"
        kind_arguments = ["--%s" % self.window[0], str(self.window[1])] if self.window else \
            ["--differences"] if self.differences else []
        # The raw stack of the same sweep holds the same slopes per volt.
        self.raw_arguments = (["--bias", bias[0], bias[1]] if bias else []) + kind_arguments + [data.number] + \
            ([] if self.whole else [str(self.first), str(self.last)])
        self.arguments = ["--gwy"] + (["--scan-size", scan[0], scan[1]] if scan else []) + self.raw_arguments
        self.expected = None

    def extent(self):
        """The pixels' extent: the scan size in metres, or a unit a pixel."""
        if self.scan:
            return float(self.scan[0]) * 1e-9, float(self.scan[1]) * 1e-9
        return float(self.data.columns), float(self.data.rows)

    def describe(self):
        return "citsconv-stack %s writes %s (%d x %d x %d)" % (" ".join(self.arguments), self.name, self.data.columns,
                                                               self.data.rows, self.count)

    def title(self):
        n, a, b = self.data.number, self.first, self.last
        if self.differences:
            return "Data set %s: difference images %d-%d to %d-%d" % (n, a + 1, a, b, b - 1)
        if self.window:
            words = "slope maps" if self.window[0] == "slope" else "window-mean maps"
            w = self.window[1]
            return "Data set %s: %s %d-%d, window k-%d to k+%d" % (n, words, a, b, w, w)
        return "Data set %s: CITS images %d-%d" % (n, a, b)

    def write(self):
        """Writes the volume and the raw stack of the same images, from which the values
        expected are computed (the raw stack is removed again)."""
        run_ok([self.data.binaries.stack] + self.arguments, self.data.folder)
        if not os.path.exists(self.data.path(self.name)):
            raise Failure("citsconv-stack %s did not write %s" % (" ".join(self.arguments), self.name))
        run_ok([self.data.binaries.stack] + self.raw_arguments, self.data.folder)
        raw_path = self.data.path(self.raw_name)
        dtype = ">f4" if self.window else ">i2" if self.differences else ">u2"
        raw = numpy.fromfile(raw_path, dtype=dtype).astype(numpy.float64)
        os.remove(raw_path)
        raw = raw.reshape(self.count, self.data.rows, self.data.columns)
        values = numpy.where(numpy.isnan(raw), 0.0, raw)
        # The z axis: Gwyddion reads each level at the middle of its step, which
        # is the image's number (a difference k + 1 minus k at k + 1/2), or its
        # bias, rising.
        self.numbers = numpy.arange(self.first, self.first + self.count)
        places = self.numbers + (0.5 if self.differences else 0.0)
        if self.bias:
            low, high = float(self.bias[0]), float(self.bias[1])
            step = (high - low) / (self.data.images - 1)
            places = low + places * step
            if step < 0:
                values, self.numbers, places = values[::-1], self.numbers[::-1], places[::-1]
            self.z = (places[0] - abs(step) / 2, self.count * abs(step), "V")
        else:
            self.z = (places[0] - 0.5, float(self.count), "")
        self.unit = "V^-1" if self.bias and self.window and self.window[0] == "slope" else ""
        self.expected = values


def close(a, b):
    return math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-12)


def compare_values(reader, volume, got):
    """Every value of the brick as read, exactly: the raw stack's, slopes per volt included."""
    want = volume.expected
    if got.shape != want.shape:
        raise Failure("%s: the brick of %s is %s (levels, rows, columns), not %s" % (reader, volume.name, got.shape,
                                                                                    want.shape))
    wrong = numpy.argwhere(got != want)
    if len(wrong):
        level, y, x = wrong[0]
        raise Failure("%s: %s: %d of %d values wrong, first at level %d (CITS image %d), line %d, column %d: %r "
                      "instead of %r" % (reader, volume.name, len(wrong), want.size, level, volume.numbers[level], y, x,
                                         got[level, y, x], want[level, y, x]))


def check_brick(reader, volume, brick):
    """Sizes, axes, units and title of a brick as read, then its values."""
    data = volume.data
    xy = "m" if volume.scan else ""
    want = {"xres": data.columns, "yres": data.rows, "zres": volume.count, "unit_x": xy, "unit_y": xy,
            "unit_z": volume.z[2], "unit_w": volume.unit, "title": volume.title()}
    got = {key: brick[key] for key in want}
    if got != want:
        raise Failure("%s: %s has %s, not %s" % (reader, volume.name, got, want))
    axes = {"xreal": volume.extent()[0], "yreal": volume.extent()[1], "xoff": 0, "yoff": 0, "zoff": volume.z[0],
            "zreal": volume.z[1]}
    wrong = {key: (brick[key], value) for key, value in axes.items() if not close(brick[key], value)}
    if wrong:
        raise Failure("%s: %s has the axes (read, expected) %s" % (reader, volume.name, wrong))
    compare_values(reader, volume, brick["data"])


def check_reference(volume):
    path = volume.data.path(volume.name)
    brick = read_volume(path)
    check_brick("reference reader", volume, brick)
    preview = brick["preview"]
    if preview is None:
        raise Failure("reference reader: %s has no preview" % volume.name)
    shape = {key: preview[key] for key in ("xres", "yres", "xreal", "yreal", "unit_xy", "unit_z")}
    want = {"xres": volume.data.columns, "yres": volume.data.rows, "xreal": volume.extent()[0],
            "yreal": volume.extent()[1], "unit_xy": "m" if volume.scan else "", "unit_z": volume.unit}
    if shape != want:
        raise Failure("reference reader: the preview of %s has %s, not %s" % (volume.name, shape, want))
    if not numpy.array_equal(preview["data"], brick["data"][0]):
        raise Failure("reference reader: the preview of %s is not its first level" % volume.name)


def check_gwyddion_check(volume):
    status, out, err = run(["gwyddion", "--check", volume.name], volume.data.folder)
    if status != 0 or out or err:
        raise Failure("gwyddion --check %s: status %d:\n%s%s" % (volume.name, status, out, err))


def check_gwyddion_rewritten(volume):
    rewritten = "rewritten.gwy"
    run_ok(["gwyddion", "--convert-to-gwy=" + rewritten, volume.name], volume.data.folder)
    path = volume.data.path(rewritten)
    try:
        brick = read_volume(path)
    finally:
        os.remove(path)
    check_brick("Gwyddion's rewritten file", volume, brick)


CHECKS = [("reference reader", check_reference), ("gwyddion --check", check_gwyddion_check),
          ("Gwyddion's rewritten file", check_gwyddion_rewritten)]


def volume_table(data1, data2, data3):
    """Data set 1 is 64 x 64 x 32, 2 is 37 x 11 x 13, 3 is 37 x 11 x 13 ending inside pixel CUT_PIXEL."""
    return [
        Volume(data1, "stack"),
        Volume(data1, "stack", 5, 20),
        Volume(data1, "stack", 7, 7),
        Volume(data1, "differences", 3, 9),
        Volume(data1, ("slope", 3)),
        Volume(data1, ("mean", 2), 5, 20),
        Volume(data1, "stack", bias=("-1", "1")),
        Volume(data1, "stack", 4, 27, bias=("0.5", "-0.5")),         # downwards: levels reversed
        Volume(data1, ("slope", 2), 4, 27, bias=("0.5", "-0.5")),    # slopes per volt, reversed
        Volume(data1, ("slope", 5), bias=("-.2", "+.6"), scan=("120", "37.5")),
        Volume(data1, ("slope", 3), 30, 30, bias=("1", "0")),      # one level, one bias step deep
        Volume(data2, "differences", bias=("1", "-1")),
        Volume(data2, ("mean", 1), 0, 12, bias=("-2", "2")),
        Volume(data3, ("slope", 2)),                                  # NaN where not measured: 0
        Volume(data3, ("mean", 3), 2, 11, bias=("1", "0")),
        Volume(data3, "stack"),
    ]


# The largest volume Gwyddion reads, whose objects stay below 2 GiB: 1024 x 1024 pixels x 254
# images (with the preview, 2 GiB less 8 MiB of doubles), from a sparse data set of 255 images
# with a few known samples; the 255 images of the whole data set are refused.
BIG_COLUMNS, BIG_ROWS, BIG_IMAGES = 1024, 1024, 255
BIG_KNOWN = {  # (CITS image, line, column): sample
    (0, 0, 0): 0x0101, (0, 1023, 1023): 0x8001, (100, 512, 3): 0x1234, (253, 1023, 1023): 0xFFFF,
    (254, 5, 5): 0x7777,  # beyond the volume written
}


def big_scratch(fallback):
    """/dev/shm where it has room for the volume, else fallback."""
    need = 8 * BIG_COLUMNS * BIG_ROWS * BIG_IMAGES + (256 << 20)
    for place in ("/dev/shm", fallback):
        if os.path.isdir(place) and os.access(place, os.W_OK) and shutil.disk_usage(place).free > need:
            return place
    raise Failure("no room for the largest volume (%.1f GB) in /dev/shm or %s" % (need / 1e9, fallback))


def check_largest(binaries, fallback, report):
    places = []
    if not report("room for the largest volume", lambda: places.append(big_scratch(fallback))):
        return
    with tempfile.TemporaryDirectory(prefix="citsconv-gwy-big-", dir=places[0]) as folder:
        CaseDataSet(number="4", columns=BIG_COLUMNS, rows=BIG_ROWS, images=BIG_IMAGES,
                    sparse_size=2 * BIG_COLUMNS * BIG_ROWS * BIG_IMAGES,
                    sparse_samples={2 * (k + BIG_IMAGES * (x + BIG_COLUMNS * y)): v
                                    for (k, y, x), v in BIG_KNOWN.items()}).build(folder)
        data = DataSet(folder, "4", BIG_COLUMNS, BIG_ROWS, BIG_IMAGES)
        data.binaries = binaries
        volume = Volume(data, "stack", 0, BIG_IMAGES - 2)

        def write():
            run_ok([binaries.stack] + volume.arguments, folder)

        def known_samples():
            brick = read_volume(data.path(volume.name))
            values = brick["data"]
            if values.shape != (volume.count, BIG_ROWS, BIG_COLUMNS):
                raise Failure("reference reader: %s is %s" % (volume.name, values.shape))
            known = {point: value for point, value in BIG_KNOWN.items() if point[0] < volume.count}
            wrong = {point: (values[point], value) for point, value in known.items() if values[point] != value}
            if wrong or numpy.count_nonzero(values) != len(known):
                raise Failure("reference reader: %s has (read, expected) %s and %d values that are not 0, not %d"
                              % (volume.name, wrong, numpy.count_nonzero(values), len(known)))

        def refused():
            status, out, err = run([binaries.stack, "--gwy", "4"], folder)
            left = sorted(set(os.listdir(folder)) - {"tp4", "ts4", volume.name, "tp4_stack_0-253"})
            reason = "citsconv-stack: Stacks of 2 GiB or more cannot be written as GWY (8 bytes a value)\n"
            if status != 1 or left or out or err != reason:
                raise Failure("citsconv-stack --gwy 4 (%d images) ended with status %d and left %s:\n%s%s"
                              % (BIG_IMAGES, status, left, out, err))

        if report("%s (%s)" % (volume.describe(), folder), write):
            report("gwyddion --check: %s" % volume.name, lambda: check_gwyddion_check(volume))
            report("reference reader: %s" % volume.name, known_samples)
            os.remove(data.path(volume.name))
        report("citsconv-stack --gwy 4 refuses %d images of %d x %d pixels" % (BIG_IMAGES, BIG_COLUMNS, BIG_ROWS),
               refused)


class Binaries:
    def __init__(self, stack, example):
        self.stack, self.example = stack, example


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scratch", default=tempfile.gettempdir())
    parser.add_argument("citsconv_stack")
    parser.add_argument("citsconv_example")
    args = parser.parse_args()
    binaries = Binaries(os.path.abspath(args.citsconv_stack), os.path.abspath(args.citsconv_example))
    # A termination (by ctest's timeout) removes the scratch folders too.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit("terminated"))

    counts = {"passed": 0, "failed": 0}
    started = time.monotonic()

    def report(name, check):
        begun = time.monotonic()
        try:
            check()
        except Exception as problem:  # a reader that raises on a file fails like a wrong value
            counts["failed"] += 1
            text = str(problem) if isinstance(problem, Failure) else "%s: %s" % (type(problem).__name__, problem)
            print("FAIL %s\n    %s" % (name, text.replace("\n", "\n    ")), flush=True)
            return False
        counts["passed"] += 1
        print("PASS %s (%.1f s)" % (name, time.monotonic() - begun), flush=True)
        return True

    with tempfile.TemporaryDirectory(prefix="citsconv-gwy-readers-", dir=args.scratch) as scratch:
        sets = []
        for number, (columns, rows, images) in (("1", (64, 64, 32)), ("2", (37, 11, 13)), ("3", (37, 11, 13))):
            folder = os.path.join(scratch, "data" + number)
            run_ok([binaries.example, "--size", str(columns), str(rows), str(images), "--number", number, "--random",
                    folder])
            if number == "3":
                os.truncate(os.path.join(folder, "ts3"), 2 * images * CUT_PIXEL + 7)
            data = DataSet(folder, number, columns, rows, images)
            data.binaries = binaries
            sets.append(data)
        for volume in volume_table(*sets):
            if not report(volume.describe(), volume.write):
                continue
            for reader, check in CHECKS:
                report("%s: %s" % (reader, volume.name), lambda: check(volume))
    check_largest(binaries, args.scratch, report)

    print("GWY readers test took %.1f s" % (time.monotonic() - started))
    print("%d passed, %d failed" % (counts["passed"], counts["failed"]))
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
