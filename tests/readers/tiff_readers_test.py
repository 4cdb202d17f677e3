#!/usr/bin/env python3
"""Opens the TIFF stacks of citsconv-stack with the readers microscopists use
and checks the values they read, not only that the files open.

In scratch folders it makes data sets of random samples, writes TIFF stacks,
difference stacks, and slope and window-mean stacks of them with
citsconv-stack --tiff, and reads each stack with tifffile, Pillow, libtiff's
tiffinfo, ImageJ (under Xvfb) and Gwyddion's thumbnailer. tifffile, Pillow
and libtiff read every image of a stack, compared with the samples of the
spectroscopy file, or for slopes and means with the 32-bit floats of the raw
stack of the same arguments; ImageJ reads random pixels of the first, the
last and random images, which are also compared with the single images (or
difference images, read as signed) that citsconv writes, where its dialogue
reaches (CITS images up to 9999). Gwyddion's thumbnail is compared with the
stack's first image.

What each stack says of itself is read back too, against what the case
table's TIFF reference expects (tiff_notes): tifffile's ImageJ metadata (the
Info text, every image's label, the unit) and every page's resolution; in
ImageJ the pixel size (getPixelSize), the Info (getMetadata and Show Info's
text) and the labels of the images checked; in libtiff's tiffinfo the
resolution of every directory, with the unknown-tag warnings of ImageJ's two
tags allowed.

One stack past 4 GiB (1024 x 1024 pixels x 2100 images, from a sparse
spectroscopy file with a few known samples) is written to /dev/shm where it
has room, else to the scratch folder given, and read by tifffile and ImageJ
without loading it whole; it is deleted afterwards.

usage: tiff_readers_test.py [--scratch DIR] [--seed N] CITSCONV CITSCONV_STACK CITSCONV_EXAMPLE
"""

import argparse
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import numpy
import tifffile
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cases"))
from dataset import DataSet  # noqa: E402
from stack_cases import tiff_notes  # noqa: E402

IMAGEJ = ["xvfb-run", "-a", "java", "-jar", "/usr/share/java/ij.jar", "-batch"]
PIXELS_PER_IMAGE = 12   # random pixels per checked image, for the readers asked pixel by pixel
RANDOM_IMAGES = 2       # checked images besides the first and the last
HIGHEST_DIALOGUE_IMAGE = 9999
RUN_TIMEOUT = 300
IMAGEJ_TIMEOUT = 30      # a macro here takes about a second; a file that ImageJ cannot open leaves a dialog open


class Failure(Exception):
    pass


def run(command, folder=None, stdin=None, timeout=RUN_TIMEOUT):
    """Runs a command; returns its standard output and error; fails on a non-zero status or
    after timeout seconds, ending the command's whole process group (xvfb-run leaves Xvfb and
    java behind otherwise)."""
    with subprocess.Popen(command, cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, start_new_session=True) as proc:
        try:
            out, err = proc.communicate(stdin, timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise Failure("%s did not end within %d s" % (" ".join(command), timeout))
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
    if proc.returncode != 0:
        raise Failure("%s ended with status %d:\n%s%s" % (" ".join(command), proc.returncode, out, err))
    return out, err


class DataSetFolder:
    """A data set in a folder: its samples, and the single images that citsconv writes of it."""

    def __init__(self, folder, number, columns, rows, images, binaries):
        self.folder, self.number = folder, number
        self.columns, self.rows, self.images = columns, rows, images
        self.binaries = binaries

    def path(self, name):
        return os.path.join(self.folder, name)

    def citsconv(self, replies, product, dtype):
        out, _ = run([self.binaries.citsconv], self.folder, replies)
        if "Done. File created as %s\n" % product not in out:
            raise Failure("citsconv did not write %s:\n%s" % (product, out))
        data = numpy.fromfile(self.path(product), dtype=dtype)
        os.remove(self.path(product))
        return data.reshape(self.rows, self.columns)

    def image(self, k):
        """citsconv's CITS image k."""
        return self.citsconv("%s\n1\n%d\n" % (self.number, k), "tz%s_%d" % (self.number, k), ">u2")

    def difference(self, k):
        """citsconv's difference image of CITS image k + 1 minus image k, read as signed."""
        return self.citsconv("%s\n2\n%d\n%d\n" % (self.number, k + 1, k), "tz%s_%d-%d" % (self.number, k + 1, k),
                             ">i2")

    def cits_images(self, first, last):
        """CITS images first to last from the spectroscopy file (complete here): images x rows x columns."""
        pixels = numpy.fromfile(self.path("ts" + self.number), dtype=">u2").reshape(-1, self.images)
        return pixels[:, first:last + 1].T.reshape(-1, self.rows, self.columns).astype(numpy.uint16)


def typed_after(arguments, option):
    """The two values typed after an option, or None without it."""
    if option not in arguments:
        return None
    at = arguments.index(option)
    return tuple(arguments[at + 1:at + 3])


class Stack:
    """A TIFF stack that citsconv-stack writes, and what it should hold. window is ("slope", W)
    or ("mean", W) for a stack of 32-bit floating-point maps."""

    def __init__(self, data, arguments, differences, first, last, extra_images=(), window=None):
        self.data, self.arguments, self.differences, self.window = data, arguments, differences, window
        self.first, self.last = first, last
        self.count = last - first if differences else last - first + 1
        self.extra_images = extra_images
        kind = "differences" if differences else "%s%d" % window if window else "stack"
        whole = (first, last) == (0, data.images - 1)
        self.name = "tz%s_%s%s.tif" % (data.number, kind, "" if whole else "_%d-%d" % (first, last))
        self.path = data.path(self.name)
        self.dtype = numpy.float32 if window else numpy.int16 if differences else numpy.uint16
        self.images = None
        # What the file says of itself: its Info, each image's label, the pixel's size in nm (or None).
        self.notes = tiff_notes(data, "differences" if differences else window[0] if window else "stack",
                                window[1] if window else 0, first, last, typed_after(arguments, "--bias"),
                                typed_after(arguments, "--scan-size"))

    def write(self):
        run([self.data.binaries.stack] + self.arguments, self.data.folder)
        if not os.path.exists(self.path):
            raise Failure("citsconv-stack %s did not write %s" % (" ".join(self.arguments), self.name))
        if self.window:
            # The raw stack of the same arguments holds the floats that every reader should find.
            raw = self.path.removesuffix(".tif")
            run([self.data.binaries.stack] + [a for a in self.arguments if a != "--tiff"], self.data.folder)
            self.images = numpy.fromfile(raw, dtype=">f4").astype(numpy.float32).reshape(
                self.count, self.data.rows, self.data.columns)
            os.remove(raw)

    def expected(self, i):
        """Image i of the stack (0 is the first)."""
        if self.images is None:
            images = self.data.cits_images(self.first, self.last)
            self.images = (images[1:] - images[:-1]).view(numpy.int16) if self.differences else images
        return self.images[i]

    def check_citsconv(self, images):
        """The images expected are those that citsconv writes one by one (where its dialogue reaches)."""
        for i in images:
            k = self.first + i
            if k + self.differences <= HIGHEST_DIALOGUE_IMAGE:
                compare("citsconv", self, i, self.data.difference(k) if self.differences else self.data.image(k))

    def checked_images(self, rng):
        """The first and the last image, some random ones, and those asked for by CITS image number."""
        chosen = {0, self.count - 1}
        chosen.update(rng.randrange(self.count) for _ in range(RANDOM_IMAGES))
        chosen.update(k - self.first for k in self.extra_images)
        return sorted(chosen)

    def checked_pixels(self, rng, images):
        """(i, y, x) for each checked image: its corners and random pixels."""
        rows, columns = self.data.rows, self.data.columns
        pixels = []
        for i in images:
            points = {(0, 0), (rows - 1, columns - 1)}
            points.update((rng.randrange(rows), rng.randrange(columns)) for _ in range(PIXELS_PER_IMAGE))
            pixels.extend((i, y, x) for y, x in sorted(points))
        return pixels


def compare(reader, stack, i, got):
    """The image as read against the one expected: equal samples, or equal 32-bit floats (NaN for NaN)."""
    want = stack.expected(i)
    got = numpy.asarray(got).astype(numpy.float32 if stack.window else numpy.int64)
    if got.shape != want.shape:
        raise Failure("%s: image %d of %s has shape %s, not %s" % (reader, i, stack.name, got.shape, want.shape))
    wrong = numpy.argwhere((got != want) & ~(numpy.isnan(got) & numpy.isnan(want)) if stack.window else got != want)
    if len(wrong):
        y, x = wrong[0]
        raise Failure("%s: image %d of %s: %d of %d pixels wrong, first (y %d, x %d): %d instead of %d"
                      % (reader, i, stack.name, len(wrong), want.size, y, x, got[y, x], want[y, x]))


# Each reader's check takes the stack, the images to check where a reader is
# asked pixel by pixel, and the random generator that chooses the pixels.
def check_tifffile(stack, images, rng):
    with tifffile.TiffFile(stack.path) as tif:
        if not tif.is_imagej:
            raise Failure("tifffile: %s is not an ImageJ file" % stack.name)
        series = tif.series[0]
        shape = (stack.data.rows, stack.data.columns)
        if stack.count > 1:
            shape = (stack.count,) + shape
        if series.shape != shape or series.dtype != stack.dtype:
            raise Failure("tifffile: %s is %s %s, not %s %s" % (stack.name, series.shape, series.dtype, shape,
                                                                 numpy.dtype(stack.dtype)))
        if len(tif.pages) != stack.count:
            raise Failure("tifffile: %s has %d pages, not %d" % (stack.name, len(tif.pages), stack.count))
        check_tifffile_notes(stack, tif)
    whole = tifffile.imread(stack.path).reshape(stack.count, *shape[-2:])
    for i in range(stack.count):
        compare("tifffile.imread", stack, i, whole[i])


def close_to(got, want):
    """A pixel size as read from its 32-bit fraction: within a part in 10^9."""
    return abs(got - want) <= 1e-9 * abs(want)


def check_tifffile_notes(stack, tif):
    """ImageJ's metadata as tifffile gives it (Info, Labels, the unit), and every page's resolution:
    pixels per nm with no TIFF unit where the scan size is known, else none at all."""
    info, labels, size = stack.notes
    metadata = tif.imagej_metadata
    if metadata.get("Info") != info:
        raise Failure("tifffile: the Info of %s is %r, not %r" % (stack.name, metadata.get("Info"), info))
    read = metadata.get("Labels", [])
    read = [read] if isinstance(read, str) else read  # tifffile gives a single label as it is
    if read != labels:
        raise Failure("tifffile: the labels of %s are %r, not %r" % (stack.name, read[:5], labels[:5]))
    if metadata.get("unit") != ("nm" if size else None):
        raise Failure("tifffile: %s has the unit %r" % (stack.name, metadata.get("unit")))
    for i, page in enumerate(tif.pages):
        if size is None:
            if "XResolution" in page.tags or "YResolution" in page.tags:
                raise Failure("tifffile: page %d of %s without a scan size has a resolution" % (i, stack.name))
            continue
        x, y = page.resolution
        if not (close_to(1 / x, size[0]) and close_to(1 / y, size[1]) and page.resolutionunit == 1):
            raise Failure("tifffile: page %d of %s has the resolution %s (unit %s), not pixels %s nm"
                          % (i, stack.name, page.resolution, page.resolutionunit, size))


def check_pillow(stack, images, rng):
    with Image.open(stack.path) as image:
        if image.n_frames != stack.count:
            raise Failure("Pillow: %s has %d frames, not %d" % (stack.name, image.n_frames, stack.count))
        for i in range(stack.count):
            image.seek(i)
            if image.size != (stack.data.columns, stack.data.rows):
                raise Failure("Pillow: frame %d of %s is %s" % (i, stack.name, image.size))
            compare("Pillow", stack, i, numpy.array(image.getdata()).reshape(stack.data.rows, stack.data.columns))


# libtiff knows no ImageJ's tags and says so; any other warning fails the check.
IMAGEJ_TAG_WARNING = re.compile(r"TIFFReadDirectory: Warning, Unknown field with tag 5083[89] \(0xc69[67]\) "
                                r"encountered\.")


def tiffinfo_directories(stack, *options):
    """tiffinfo's text of each directory; libtiff's warnings, but those of ImageJ's tags, fail the check."""
    out, err = run(["tiffinfo", *options, stack.path])
    warnings = [line for line in err.splitlines() if not IMAGEJ_TAG_WARNING.fullmatch(line)]
    if warnings:
        raise Failure("tiffinfo %s: %s" % (stack.name, "\n".join(warnings)))
    return re.split(r"^=== TIFF directory \d+ ===\n", out, flags=re.M)[1:]


def check_libtiff_resolution(stack, index, text):
    """Every directory has the pixels per nm, unitless, where the scan size is known, else no resolution."""
    size = stack.notes[2]
    shown = re.search(r"^  Resolution: ([^,]+), ([^ ]+) \(unitless\)$", text, flags=re.M)
    if size is None and "Resolution" not in text:
        return
    if size is None or not shown or not all(abs(float(v) * s - 1) < 1e-5 for v, s in zip(shown.groups(), size)):
        raise Failure("tiffinfo: directory %d of %s shows %s, not pixels of %s nm"
                      % (index, stack.name, shown.group(0) if shown else "no resolution", size))


def check_libtiff(stack, images, rng):
    directories = tiffinfo_directories(stack, "-d")
    if len(directories) != stack.count:
        raise Failure("tiffinfo: %s has %d directories, not %d" % (stack.name, len(directories), stack.count))
    fields = ["Image Width: %d Image Length: %d\n" % (stack.data.columns, stack.data.rows),
              "Bits/Sample: %d\n" % (32 if stack.window else 16), "Compression Scheme: None\n",
              "Samples/Pixel: 1\n",
              "Sample Format: %s\n" % ("IEEE floating point" if stack.window else
                                       "signed integer" if stack.differences else "unsigned integer")]
    for i, text in enumerate(directories):
        missing = [f.strip() for f in fields if f not in text]
        if missing:
            raise Failure("tiffinfo: directory %d of %s lacks %s:\n%s" % (i, stack.name, missing, text[:800]))
        check_libtiff_resolution(stack, i, text)
    # -d shows each strip's samples, decoded into the machine's byte order.
    host = "<" if sys.byteorder == "little" else ">"
    for i in range(stack.count):
        text = directories[i].split("Strip 0:\n", 1)[1]
        data = bytes.fromhex("".join(re.findall(r"^ [0-9a-f ]+$", text, flags=re.M)))
        sample = "f4" if stack.window else "i2" if stack.differences else "u2"
        compare("tiffinfo -d", stack, i, numpy.frombuffer(data, dtype=host + sample)
                .reshape(stack.data.rows, stack.data.columns))


def imagej(macro, folder):
    """Runs an ImageJ macro under a virtual display; returns the lines it printed."""
    path = os.path.join(folder, "check.ijm")
    with open(path, "w") as f:
        f.write(macro)
    out, _ = run(IMAGEJ + [path], timeout=IMAGEJ_TIMEOUT)
    return out.splitlines()


def imagej_pixels(open_command, pixels, floats=False):
    """A macro that opens a stack and prints its size, its pixel size, its Info and Show Info's text,
    then (value, stored value) of each (i, y, x), floats with ten significant digits, more than a
    32-bit float needs to be told apart, and the label of each image i as its characters' codes
    (the console may not show them)."""
    lines = ['function codes(text) { s = ""; for (c = 0; c < lengthOf(text); c++) s = s + " " + charCodeAt(text, c);'
             ' return s; }',
             open_command,
             'print("size " + nSlices + " " + getWidth() + " " + getHeight() + " " + bitDepth());',
             'getPixelSize(unit, width, height); print("calibration " + unit + " " + d2s(width, -12) + " " + '
             'd2s(height, -12));',
             'print("info begin"); print(getMetadata("Info")); print("info end");',
             'print("show info begin"); print(getImageInfo()); print("show info end");']
    shown = "d2s(%s, -9)" if floats else "%s"
    for i, y, x in pixels:
        lines.append('setSlice(%d); print("pixel %d %d %d " + %s + " " + %s);'
                     % (i + 1, i, y, x, shown % ("getValue(%d, %d)" % (x, y)), shown % ("getPixel(%d, %d)" % (x, y))))
    for i in sorted({i for i, _, _ in pixels}):
        lines.append('setSlice(%d); print("label %d" + codes(getInfo("slice.label")));' % (i + 1, i))
    return "\n".join(lines) + "\n"


def between(output, name):
    """The lines a macro printed between "NAME begin" and "NAME end"."""
    begin, end = output.index(name + " begin"), output.index(name + " end")
    return "\n".join(output[begin + 1:end])


def check_imagej_notes(stack, output):
    """What ImageJ shows of the stack: the pixel size (getPixelSize), the Info (Image > Show Info, and
    getMetadata("Info")) and the label of each image asked for, first image 0 (above the image)."""
    info, labels, size = stack.notes
    calibration = [line.split()[1:] for line in output if line.startswith("calibration ")]
    unit, width, height = calibration[0] if calibration else ("none", "0", "0")
    want = ("nm",) + size if size else ("pixels", 1.0, 1.0)
    if unit != want[0] or not close_to(float(width), want[1]) or not close_to(float(height), want[2]):
        raise Failure("ImageJ: %s has pixels of %s x %s %s, not %s x %s %s"
                      % (stack.name, width, height, unit, want[1], want[2], want[0]))
    if between(output, "info").strip() != info.strip():
        raise Failure("ImageJ: the Info of %s is\n%s" % (stack.name, between(output, "info")))
    if info.strip() not in between(output, "show info"):
        raise Failure("ImageJ: Show Info of %s lacks the Info:\n%s" % (stack.name, between(output, "show info")))
    for line in output:
        if line.startswith("label "):
            i, codes = int(line.split()[1]), [int(c) for c in line.split()[2:]]
            if codes != [ord(c) for c in labels[i]]:
                raise Failure("ImageJ: image %d of %s is labelled %r, not %r"
                              % (i, stack.name, "".join(chr(c) for c in codes), labels[i]))


def check_imagej_output(stack, output, count, pixels, value_of):
    """value_of(i, y, x) gives the expected sample."""
    sizes = [line for line in output if line.startswith("size ")]
    want = "size %d %d %d %d" % (count, stack.data.columns, stack.data.rows, 32 if stack.window else 16)
    if sizes != [want]:
        raise Failure("ImageJ: %s opens as %s, not %s; it printed:\n%s" % (stack.name, sizes, want,
                                                                          "\n".join(output[:20])))
    read = {}
    for line in output:
        if line.startswith("pixel "):
            i, y, x, value, stored = line.split()[1:]
            read[(int(i), int(y), int(x))] = (float(value), float(stored))
    check_imagej_notes(stack, output)
    offset = 32768 if stack.differences else 0  # a signed stack is stored in ImageJ shifted, with a calibration
    for i, y, x in pixels:
        want = value_of(i, y, x)
        got = read.get((i, y, x))
        if stack.window:
            # Ten digits give the float back; NaN reads as NaN. A float stack is stored as it is.
            right = got is not None and all(numpy.float32(v) == want or (numpy.isnan(v) and numpy.isnan(want))
                                            for v in got)
        else:
            right = got == (want, want + offset)
        if not right:
            raise Failure("ImageJ: image %d of %s at (y %d, x %d) reads (value, pixel) %s, not %s"
                          % (i, stack.name, y, x, read.get((i, y, x)), (want, want + offset)))


def check_imagej(stack, images, rng):
    pixels = stack.checked_pixels(rng, images)
    output = imagej(imagej_pixels("open(\"%s\");" % stack.path, pixels, bool(stack.window)), stack.data.folder)
    check_imagej_output(stack, output, stack.count, pixels,
                        lambda i, y, x: stack.expected(i)[y, x] if stack.window else int(stack.expected(i)[y, x]))


def check_gwyddion(stack, images, rng):
    """Gwyddion's thumbnail of these small images shows the first one at its size, its range scaled to 0..255."""
    thumbnail = os.path.join(stack.data.folder, "thumbnail.png")
    run(["gwyddion-thumbnailer", "gnome2", "128", stack.path, thumbnail])
    with Image.open(thumbnail) as image:
        shown = numpy.array(image.convert("RGB")).astype(numpy.int64)
    os.remove(thumbnail)
    first = stack.expected(0).astype(numpy.float64)
    if shown.shape[:2] != first.shape:
        raise Failure("Gwyddion: the thumbnail of %s is %s, not %s" % (stack.name, shown.shape[:2], first.shape))
    # Pixels not measured (NaN) Gwyddion fills in and marks in colour: the range is the measured one.
    measured = ~numpy.isnan(first)
    low, high = first[measured].min(), first[measured].max()
    scaled = (first - low) / max(high - low, 1) * 255
    off = numpy.abs(shown - scaled[:, :, None])[measured].max()
    if off > 2:
        raise Failure("Gwyddion: the thumbnail of %s differs from its first image by up to %.1f levels"
                      % (stack.name, off))


def gwy_object(data, at):
    """One serialised object of a GWY file at offset at: (its components by name, the offset after it).
    Components are NUL-terminated names, a type letter and a little-endian value; capital letters
    are arrays, their count first. Data fields keep their samples as an array of doubles."""
    at = data.index(b"\0", at) + 1  # the object's type name
    size, = struct.unpack_from("<I", data, at)
    at += 4
    end, components = at + size, {}
    sizes = {"b": 1, "c": 1, "i": 4, "q": 8, "d": 8}
    while at < end:
        name_end = data.index(b"\0", at)
        name, kind = data[at:name_end].decode(), chr(data[name_end + 1])
        at = name_end + 2
        if kind == "o":
            components[name], at = gwy_object(data, at)
        elif kind in sizes:
            components[name] = struct.unpack_from("<" + {"b": "B", "c": "B"}.get(kind, kind), data, at)[0]
            at += sizes[kind]
        elif kind == "s":
            at = data.index(b"\0", at) + 1
        elif kind.lower() in sizes:
            count, = struct.unpack_from("<I", data, at)
            at += 4
            if kind == "D":
                components[name] = numpy.frombuffer(data, "<f8", count, at)
            at += count * sizes[kind.lower()]
        elif kind == "S":
            count, = struct.unpack_from("<I", data, at)
            at += 4
            for _ in range(count):
                at = data.index(b"\0", at) + 1
        elif kind == "O":
            count, = struct.unpack_from("<I", data, at)
            at += 4
            for _ in range(count):
                _, at = gwy_object(data, at)
        else:
            raise Failure("Gwyddion: unknown component type %r in its own file" % kind)
    return components, end


def check_gwyddion_channels(stack, images, rng):
    """Gwyddion opens each image of the stack as a channel: every value of every one, through
    Gwyddion's own file format, which it writes from what it read."""
    saved = os.path.join(stack.data.folder, "stack.gwy")
    run(["gwyddion", "--convert-to-gwy=" + saved, stack.path])
    with open(saved, "rb") as f:
        data = f.read()
    os.remove(saved)
    if data[:4] != b"GWYP":
        raise Failure("Gwyddion: %s did not become a GWY file" % stack.name)
    container, _ = gwy_object(data, 4)
    channels = sorted(int(name.split("/")[1]) for name in container if re.fullmatch(r"/\d+/data", name))
    if channels != list(range(stack.count)):
        raise Failure("Gwyddion: %s opens as channels %s, not one per image" % (stack.name, channels[:10]))
    for i in channels:
        field = container["/%d/data" % i]
        rows, columns = field["yres"], field["xres"]
        values = field["data"].reshape(rows, columns)
        # Gwyddion fills in NaN, the pixels not measured, and masks exactly those.
        not_measured = numpy.isnan(stack.expected(i))
        mask = container.get("/%d/mask" % i)
        masked = mask["data"].reshape(rows, columns) != 0 if mask else numpy.zeros_like(not_measured)
        if (masked != not_measured).any():
            raise Failure("Gwyddion: channel %d of %s masks %d pixels, not the %d not measured"
                          % (i, stack.name, masked.sum(), not_measured.sum()))
        compare("Gwyddion", stack, i, numpy.where(masked, numpy.nan, values))


READERS = [("tifffile", check_tifffile), ("Pillow", check_pillow), ("libtiff", check_libtiff),
           ("ImageJ", check_imagej), ("Gwyddion", check_gwyddion),
           ("Gwyddion's channels", check_gwyddion_channels)]


def stack_table(data1, data2, data3, data4):
    """The stacks written: data set 1 is 64 x 64 x 32, 2 is 37 x 11 x 13, 3 is 4 x 3 x 10010, 4 is
    37 x 11 x 13 ending inside the record of pixel CUT_PIXEL."""
    return [
        Stack(data1, ["--tiff", "1"], False, 0, 31),
        Stack(data1, ["1", "5", "20", "--tiff", "--scan-size", "50", "12.5"], False, 5, 20),
        Stack(data1, ["--tiff", "1", "7", "7", "--scan-size", "0.7", "3", "--bias", "0.5", "-0.5"], False, 7, 7),
        Stack(data1, ["--differences", "--tiff", "1"], True, 0, 31),
        Stack(data1, ["--tiff", "1", "3", "9", "--differences", "--bias", "-1", "1"], True, 3, 9),
        Stack(data1, ["--tiff", "--differences", "1", "30", "31"], True, 30, 31),
        Stack(data2, ["--tiff", "2"], False, 0, 12),
        Stack(data2, ["--differences", "--tiff", "2", "2", "12"], True, 2, 12),
        Stack(data3, ["--tiff", "3", "9990", "10009"], False, 9990, 10009, extra_images=(9999, 10000)),
        Stack(data3, ["--tiff", "--differences", "--bias", "-2", "2", "--scan-size", "4", "3", "3"], True, 0, 10009,
              extra_images=(9998, 9999, 10000)),
        Stack(data1, ["--tiff", "--slope", "3", "--bias", "0.25", "-0.5", "--scan-size", "64", "64", "1"], False, 0, 31,
              window=("slope", 3)),
        Stack(data1, ["1", "5", "20", "--mean", "2", "--tiff"], False, 5, 20, window=("mean", 2)),
        Stack(data1, ["--slope", "1", "--tiff", "1", "31", "31"], False, 31, 31, window=("slope", 1)),
        Stack(data2, ["--slope", "20", "--tiff", "2"], False, 0, 12, window=("slope", 20)),
        Stack(data3, ["--tiff", "--mean", "5", "3", "9990", "10009"], False, 9990, 10009, window=("mean", 5)),
        Stack(data4, ["--tiff", "--slope", "2", "--bias", "-1", "1", "4"], False, 0, 12,
              window=("slope", 2)),  # NaN where not measured
    ]


# Data set 4 ends 3.5 samples into this pixel's record, as an aborted measurement does.
CUT_PIXEL = 200


# Past 4 GiB: 2 MiB images, the 2048th and later ones beyond the 4 GiB mark.
BIG_COLUMNS, BIG_ROWS, BIG_IMAGES = 1024, 1024, 2100
BIG_KNOWN = {  # (CITS image, line, column): sample
    (0, 0, 0): 0x0101, (1, 1023, 1023): 0x8001, (2047, 1023, 1023): 0x2047, (2048, 0, 0): 0x2048,
    (2048, 5, 7): 0xBEEF, (2099, 1023, 1023): 0xFFFF, (2099, 512, 3): 0x1234, (1500, 300, 1000): 0x7FFF,
}


def big_scratch(fallback):
    """A folder for the stack past 4 GiB: /dev/shm where it has room, else fallback."""
    need = 2 * BIG_COLUMNS * BIG_ROWS * BIG_IMAGES + (256 << 20)
    for place in ("/dev/shm", fallback):
        if os.path.isdir(place) and os.access(place, os.W_OK) and shutil.disk_usage(place).free > need:
            return place
    raise Failure("no room for the stack past 4 GiB (%.1f GB) in /dev/shm or %s" % (need / 1e9, fallback))


def remove_abandoned(place):
    """Removes big scratch folders of earlier runs that were killed."""
    for name in os.listdir(place):
        match = re.fullmatch(r"citsconv-readers-big-(\d+)-.*", name)
        if match:
            try:
                os.kill(int(match.group(1)), 0)
            except ProcessLookupError:
                shutil.rmtree(os.path.join(place, name), ignore_errors=True)
            except PermissionError:
                pass


def check_past_4_gib(binaries, fallback, report):
    shape = "%d x %d x %d" % (BIG_COLUMNS, BIG_ROWS, BIG_IMAGES)
    places = []
    if not report("room for the stack past 4 GiB (%s)" % shape, lambda: places.append(big_scratch(fallback))):
        return
    remove_abandoned(places[0])
    with tempfile.TemporaryDirectory(prefix="citsconv-readers-big-%d-" % os.getpid(), dir=places[0]) as folder:
        data = DataSet(number="4", columns=BIG_COLUMNS, rows=BIG_ROWS, images=BIG_IMAGES,
                       sparse_size=2 * BIG_COLUMNS * BIG_ROWS * BIG_IMAGES)
        data.sparse_samples = {2 * (k + BIG_IMAGES * (x + BIG_COLUMNS * y)): v for (k, y, x), v in BIG_KNOWN.items()}
        data.build(folder)
        stack = Stack(DataSetFolder(folder, "4", BIG_COLUMNS, BIG_ROWS, BIG_IMAGES, binaries),
                      ["--tiff", "--scan-size", "100", "50", "--bias", "-1", "1", "4"], False, 0, BIG_IMAGES - 1)
        if not report("citsconv-stack %s writes %s (%s) in %s" % (" ".join(stack.arguments), stack.name, shape,
                                                                     places[0]), stack.write):
            return
        zeros = [(2048, 0, 1), (2099, 0, 0), (1, 0, 0), (2050, 1023, 1023)]
        known = dict(BIG_KNOWN)
        known.update((point, 0) for point in zeros)
        pixels = [(k, y, x) for k, y, x in known]

        def libtiff():
            directories = tiffinfo_directories(stack)
            if len(directories) != 1 or "images=%d\n" % BIG_IMAGES not in directories[0]:
                raise Failure("tiffinfo: the stack past 4 GiB should have one directory with ImageJ's "
                              "description of %d images; it shows:\n%s" % (BIG_IMAGES, "".join(directories)[:2000]))
            check_libtiff_resolution(stack, 0, directories[0])

        def tifffile_memmap():
            with tifffile.TiffFile(stack.path) as tif:
                series = tif.series[0]
                if not tif.is_imagej or series.shape != (BIG_IMAGES, BIG_ROWS, BIG_COLUMNS) \
                        or series.dtype != numpy.uint16:
                    raise Failure("tifffile: the stack past 4 GiB is %s %s (ImageJ: %s)"
                                  % (series.shape, series.dtype, tif.is_imagej))
                check_tifffile_notes(stack, tif)
                samples = series.asarray(out="memmap")
                for k in sorted({k for k, _, _ in known}):
                    image = numpy.zeros((BIG_ROWS, BIG_COLUMNS), dtype=numpy.uint16)
                    for (image_k, y, x), value in known.items():
                        if image_k == k:
                            image[y, x] = value
                    wrong = numpy.argwhere(samples[k] != image)
                    if len(wrong):
                        y, x = wrong[0]
                        raise Failure("tifffile: image %d of the stack past 4 GiB has %d wrong pixels, first "
                                      "(y %d, x %d): %d instead of %d" % (k, len(wrong), y, x, samples[k, y, x],
                                                                          image[y, x]))
                del samples

        def imagej_virtual():
            macro = imagej_pixels('run("TIFF Virtual Stack...", "open=[%s]");' % stack.path, pixels)
            check_imagej_output(stack, imagej(macro, folder), BIG_IMAGES, pixels, lambda k, y, x: known[(k, y, x)])

        def pillow_first_image():
            # Other readers see the first image only.
            with Image.open(stack.path) as image:
                first = numpy.array(image.getdata()).reshape(BIG_ROWS, BIG_COLUMNS)
                if image.n_frames != 1 or first[0, 0] != BIG_KNOWN[(0, 0, 0)] or first[1023, 1023] != 0:
                    raise Failure("Pillow: the stack past 4 GiB has %d frames, the first with %d at (0, 0)"
                                  % (image.n_frames, first[0, 0]))

        for reader, check in (("libtiff", libtiff), ("tifffile", tifffile_memmap), ("ImageJ", imagej_virtual),
                              ("Pillow", pillow_first_image)):
            report("%s: %s past 4 GiB" % (reader, stack.name), check)


class Binaries:
    def __init__(self, citsconv, stack, example):
        self.citsconv, self.stack, self.example = citsconv, stack, example


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scratch", default=tempfile.gettempdir())
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("citsconv")
    parser.add_argument("citsconv_stack")
    parser.add_argument("citsconv_example")
    args = parser.parse_args()
    binaries = Binaries(*(os.path.abspath(p) for p in (args.citsconv, args.citsconv_stack, args.citsconv_example)))
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    print("Random images and pixels from seed %d (--seed %d repeats them)" % (seed, seed))
    rng = random.Random(seed)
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

    with tempfile.TemporaryDirectory(prefix="citsconv-readers-", dir=args.scratch) as scratch:
        sets = []
        for number, (columns, rows, images) in (("1", (64, 64, 32)), ("2", (37, 11, 13)), ("3", (4, 3, 10010)),
                                                ("4", (37, 11, 13))):
            folder = os.path.join(scratch, "data" + number)
            run([binaries.example, "--size", str(columns), str(rows), str(images), "--number", number,
                 "--random", folder])
            if number == "4":
                os.truncate(os.path.join(folder, "ts4"), 2 * images * CUT_PIXEL + 7)
            sets.append(DataSetFolder(folder, number, columns, rows, images, binaries))
        for stack in stack_table(*sets):
            shape = "%d x %d x %d" % (stack.data.columns, stack.data.rows, stack.count)
            command = "citsconv-stack " + " ".join(stack.arguments)
            if not report("%s writes %s (%s)" % (command, stack.name, shape), stack.write):
                continue
            images = stack.checked_images(rng)
            if not stack.window:  # citsconv makes no slopes or means
                report("citsconv's single images: %s" % stack.name, lambda: stack.check_citsconv(images))
            for reader, check in READERS:
                report("%s: %s" % (reader, stack.name), lambda: check(stack, images, rng))
    check_past_4_gib(binaries, args.scratch, report)

    print("Readers test took %.1f s" % (time.monotonic() - started))
    print("%d passed, %d failed" % (counts["passed"], counts["failed"]))
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
