"""The end-to-end case table of citsconv-stack: arguments, data set, exact
standard output and standard error, exit status and the files in the folder
afterwards. Run it with run_cases.py --table stack_cases BINARY.

The expected stack is computed here from the data set's description: CITS
image after CITS image, each pixel's sample, or 0 where the sample is not
wholly in the spectroscopy file, which is what citsconv writes image by image.
Slope and window-mean stacks are computed straight from their definition.
A GWY volume is serialised here from the format's description around the
values of the raw stack of the same images.
"""

import math
import os
import re
import struct
from dataclasses import dataclass
from fractions import Fraction

from cases import Case, ONE_PIXEL, PARAMETERS, sample_at
from dataset import DataSet, samples

USAGE = ("Usage: citsconv-stack [--tiff | --gwy | --netcdf] [--bias START END]\n"
         "                      [--scan-size WIDTH HEIGHT]\n"
         "                      [--differences | --slope W | --mean W] N [FIRST LAST]\n"
         "Writes CITS images FIRST to LAST (all of them without a range) of data set N\n"
         "(files tpN and tsN) one after the other to tzN_stack (tzN_stack_FIRST-LAST),\n"
         "and copies the parameter file to tpN_stack (tpN_stack_FIRST-LAST).\n"
         "  --differences  image k+1 minus image k for k from FIRST to LAST-1 instead,\n"
         "                 to tzN_differences (tzN_differences_FIRST-LAST)\n"
         "  --slope W      image k as the least-squares slope of each pixel over images\n"
         "                 k-W to k+W (W from 1 to 65535) instead, in 32-bit floats,\n"
         "                 to tzN_slopeW (tzN_slopeW_FIRST-LAST)\n"
         "  --mean W       the mean over the same images instead, to tzN_meanW\n"
         "  --tiff         a TIFF file instead of raw samples, named with .tif added\n"
         "  --gwy          a volume file for Gwyddion instead, named with .gwy added\n"
         "  --netcdf       a NetCDF file (for xarray) instead, named with .nc added\n"
         "  --bias START END\n"
         "                 the bias of image 0 and of the data set's last image in\n"
         "                 volts (e.g. --bias -1 1): slopes per volt, images by bias\n"
         "  --scan-size WIDTH HEIGHT\n"
         "                 the scan's extent in nm, for the files' lengths\n"
         "  --help, -h     show this text\n")


@dataclass
class StackCase(Case):
    arguments: tuple = ()
    errors: str = ""  # standard error, exactly


def case(name, arguments, out, status, errors="", **fields):
    return StackCase(name, "", out, status, arguments=tuple(arguments), errors=errors, **fields)


def bad_use(name, arguments, reason, **fields):
    return case(name, arguments, "", 2, "citsconv-stack: %s\n%s" % (reason, USAGE), **fields)


def failure(name, arguments, reason, **fields):
    return case(name, arguments, "", 1, "citsconv-stack: %s\n" % reason, **fields)


def sample_reader(dataset):
    """A function from a byte offset to the sample there, or None where the file ends before it."""
    if dataset.sparse_size is None:
        data = dataset.spectroscopy_bytes()
        size = len(data)

        def sample(offset):
            return data[offset:offset + 2]
    else:
        size = dataset.sparse_size

        def sample(offset):
            return samples(dataset.sparse_samples.get(offset, 0))
    return lambda offset: sample(offset) if offset + 2 <= size else None


def stack_of(dataset, first=0, last=None):
    """The stack of CITS images first to last, from the data set's description."""
    last = dataset.images - 1 if last is None else last
    sample = sample_reader(dataset)
    record = 2 * dataset.images
    return b"".join(sample(p * record + 2 * k) or b"\0\0"
                    for k in range(first, last + 1) for p in range(dataset.rows * dataset.columns))


def differences_of(dataset, first=0, last=None):
    """Image k + 1 minus image k for k from first to last - 1, each as citsconv's difference
    image: modulo 65536, and 0 where the sample of image k + 1 is missing."""
    last = dataset.images - 1 if last is None else last
    sample = sample_reader(dataset)
    record = 2 * dataset.images

    def difference(p, k):
        later, earlier = sample(p * record + 2 * k + 2), sample(p * record + 2 * k)
        if later is None:
            return b"\0\0"
        return samples(int.from_bytes(later, "big") - int.from_bytes(earlier, "big"))
    return b"".join(difference(p, k) for k in range(first, last) for p in range(dataset.rows * dataset.columns))


UNSIGNED, SIGNED, FLOAT = 1, 2, 3  # TIFF's SampleFormat: images, differences, slopes and means


def short_number(value):
    """A bias or a length in a file's notes: nine significant digits, and 0 never signed."""
    text = "%.9g" % value
    return "0" if text == "-0" else text


def bias_text(bias, images, volts):
    """A bias as an image's label gives it: in mV where the sweep stays within a volt, else in V, with
    one decimal more than the step from one image to the next needs (0 to 6), and 0 never signed."""
    start, end = float(bias[0]), float(bias[1])
    milli = max(abs(start), abs(end)) < 1
    per_volt = 1000 if milli else 1
    step = abs((end - start) / (images - 1)) * per_volt
    decimals = max(0, min(6, math.ceil(-math.log10(step) - 1e-9) + 1))
    text = "%.*f" % (decimals, volts * per_volt)
    if float(text) == 0:
        text = text.lstrip("-")
    return text + (" mV" if milli else " V")


def contents(kind, width, first, last):
    """What a stack of that kind holds, as its title and notes say it: "CITS images 5-20", "difference
    images 4-3 to 9-8", "slope maps 0-31, window k-3 to k+3"."""
    if kind == "differences":
        return "difference images %d-%d to %d-%d" % (first + 1, first, last, last - 1)
    if kind == "stack":
        return "CITS images %d-%d" % (first, last)
    return "%s maps %d-%d, window k-%d to k+%d" % ("slope" if kind == "slope" else "window-mean", first, last,
                                                  width, width)


def tiff_notes(dataset, kind, width, first, last, bias, scan):
    """What a TIFF stack says of itself: the Info text, a label per image, and its pixel's width and
    height in nm (None without a scan size). kind is "stack", "differences", "slope" or "mean"; bias is
    (START, END) and scan (WIDTH, HEIGHT) as typed."""
    quantity, unit = {"stack": ("current", "counts"), "differences": ("difference", "counts"),
                      "slope": ("dI/dV", "counts/V" if bias else "counts/image"),
                      "mean": ("window mean", "counts")}[kind]
    images = contents(kind, width, first, last)
    info = "quantity: %s\nunit: %s\nimages: %s\n" % (quantity, unit, images)
    if kind in ("slope", "mean"):
        info += "window: images k-%d to k+%d\n" % (width, width)
    if bias:
        info += "bias: %s V to %s V, images 0 to %d\n" % (short_number(float(bias[0])), short_number(float(bias[1])),
                                                          dataset.images - 1)
    if scan:
        info += "scan size: %s nm x %s nm\n" % (short_number(float(scan[0])), short_number(float(scan[1])))
    info += "data set: tp%s, ts%s\n" % (dataset.number, dataset.number)
    labels = []
    for k in range(first, last if kind == "differences" else last + 1):
        # A difference k + 1 minus k lies half way between their biases.
        label, place = ("image %d-%d" % (k + 1, k), k + 0.5) if kind == "differences" else ("image %d" % k, k)
        if bias:
            start, end = float(bias[0]), float(bias[1])
            label += " \u00b7 " + bias_text(bias, dataset.images, start + place * (end - start) / (dataset.images - 1))
        labels.append(label)
    size = (float(scan[0]) / dataset.columns, float(scan[1]) / dataset.rows) if scan else None
    return info, labels, size


def pixels_per_nm(size):
    """A pixel size as TIFF's RATIONAL of pixels per unit: the last convergent of the continued fraction
    of 1 / size (the double, exactly) whose numerator and denominator are at most 2^32 - 1."""
    most = (1 << 32) - 1
    x = 1 / Fraction(size)
    before, last = (0, 1), (1, 0)  # the convergents h/k before the first, as (h, k)
    while True:
        a = math.floor(x)
        h, k = a * last[0] + before[0], a * last[1] + before[1]
        if h > most or k > most:
            break
        before, last = last, (h, k)
        if x == a:
            break
        x = 1 / (x - a)
    if last[1] == 0:  # 1 / size needs more than 32 bits
        return most, 1
    return last if last[0] > 0 else (1, most)


def tiff_of(stack, dataset, images, sample_format=UNSIGNED, notes=None):
    """A stack as the TIFF file that holds it: big-endian; the header, ImageJ's description, the
    pixel size's rationals, ImageJ's notes and one directory per image, then the samples unchanged
    from the next multiple of 4096 bytes on; 16-bit samples, or 32-bit floating-point ones.

    notes is what tiff_notes gives. The description has the number of images of a stack, and with a
    pixel size the unit, nm. The pixel size is XResolution and YResolution (pixels per nm) with
    ResolutionUnit 1 (none) in every directory. ImageJ's notes are its own two tags in the first
    directory: IJMetadataByteCounts (50838), LONGs giving the length of each piece of IJMetadata
    (50839, BYTEs): its header, "IJIJ" and a (type, count) pair per kind of text ("info": 1,
    "labl": one per image), then the Info text, then each label, all UTF-16 with the most
    significant byte first."""
    def u16(v):
        return v.to_bytes(2, "big")

    def u32(v):
        return v.to_bytes(4, "big")

    info, labels, size = notes if notes else ("", [], None)
    text = b"ImageJ=1.11a\n" + (b"images=%d\nslices=%d\n" % (images, images) if images > 1 else b"") + \
        (b"unit=nm\n" if size else b"") + (b"loop=false\n" if images > 1 else b"")
    values = text + b"\0" + b"\0" * ((len(text) + 1) % 2)
    resolution = 8 + len(values)
    if size:
        for length in size:
            values += b"".join(u32(v) for v in pixels_per_nm(length))
    texts = ([info] if info else []) + labels
    kinds = ([(b"info", 1)] if info else []) + ([(b"labl", len(labels))] if labels else [])
    pieces = [b"IJIJ" + b"".join(name + u32(count) for name, count in kinds)] + [t.encode("utf-16-be") for t in texts]
    counts_at = 8 + len(values)
    if texts:
        values += b"".join(u32(len(piece)) for piece in pieces)
    metadata_at = 8 + len(values)
    if texts:
        values += b"".join(pieces)
    first_directory = 8 + len(values)
    scale = [(282, 5, 1, resolution), (283, 5, 1, resolution + 8)] if size else []
    unit = [(296, 3, 1, 1)] if size else []
    imagej = [(50838, 4, len(pieces), counts_at), (50839, 1, len(b"".join(pieces)), metadata_at)] if texts else []
    later = 12 + len(scale) + len(unit)
    sizes = [2 + 12 * (later + 1 + len(imagej)) + 4] + [2 + 12 * later + 4] * (images - 1)
    data = (first_directory + sum(sizes) + 4095) // 4096 * 4096  # the samples start on a page
    bits = 32 if sample_format == FLOAT else 16
    image_bytes = bits // 8 * dataset.columns * dataset.rows
    frame = b"MM\0\x2a" + u32(first_directory) + values
    for k in range(images):
        entries = [(254, 4, 1, 0), (256, 4, 1, dataset.columns), (257, 4, 1, dataset.rows), (258, 3, 1, bits),
                   (259, 3, 1, 1), (262, 3, 1, 1)] + ([(270, 2, len(text) + 1, 8)] if k == 0 else []) + [
                   (273, 4, 1, data + k * image_bytes), (277, 3, 1, 1), (278, 4, 1, dataset.rows),
                   (279, 4, 1, image_bytes)] + scale + [(284, 3, 1, 1)] + unit + [(339, 3, 1, sample_format)] + (
                   imagej if k == 0 else [])
        frame += u16(len(entries))
        for tag, kind, count, value in entries:
            frame += u16(tag) + u16(kind) + u32(count) + (u16(value) + u16(0) if kind == 3 else u32(value))
        frame += u32(len(frame) + 4 if k + 1 < images else 0)
    return frame + b"\0" * (data - len(frame)) + stack


def copy_name(name):
    """The parameter copy of a stack: tp for tz, and no .tif or .gwy."""
    return "tp" + name[2:].removesuffix(".tif").removesuffix(".gwy")


def done(name, dataset, first=0, last=None):
    last = dataset.images - 1 if last is None else last
    return ("Done. File created as %s: %d CITS images (%d-%d) of %d x %d pixels (columns x rows)\n"
            "Parameter file copied as %s\n" % (name, last - first + 1, first, last, dataset.columns,
                                                 dataset.rows, copy_name(name)))


def differences_done(name, dataset, first=0, last=None):
    last = dataset.images - 1 if last is None else last
    return ("Done. File created as %s: %d difference images (%d-%d to %d-%d) of %d x %d pixels (columns x rows)\n"
            "Parameter file copied as %s\n" % (name, last - first, first + 1, first, last, last - 1,
                                                 dataset.columns, dataset.rows, copy_name(name)))


def ends_early(missing, total, image, line, column):
    return ("Spectroscopy file ends early: %d of %d samples written as 0 (from image %s, line %d, column %d)\n"
            % (missing, total, image, line, column))


def differences_end_early(missing, total, image, line, column):
    return ("Spectroscopy file ends early: %d of %d samples written as 0 (from difference %d-%d, line %d, column %d)\n"
            % (missing, total, image, image - 1, line, column))


def made(name, dataset, first=0, last=None):
    """The stack and its parameter copy."""
    return {name: stack_of(dataset, first, last), "tp" + name[2:]: dataset.parameter_bytes()}


def made_tiff(name, dataset, first=0, last=None, differences=False, bias=None, scan=None):
    """The TIFF file of the stack or of its differences, and its parameter copy (no .tif); bias and
    scan as typed after --bias and --scan-size."""
    last = dataset.images - 1 if last is None else last
    stack = differences_of(dataset, first, last) if differences else stack_of(dataset, first, last)
    images = last - first + (0 if differences else 1)
    notes = tiff_notes(dataset, "differences" if differences else "stack", 0, first, last, bias, scan)
    return {name + ".tif": tiff_of(stack, dataset, images, SIGNED if differences else UNSIGNED, notes),
            "tp" + name[2:]: dataset.parameter_bytes()}


def bias_step(bias, dataset):
    """Volts per image of a sweep from START to END (as typed) over the data set's images."""
    return (float(bias[1]) - float(bias[0])) / (dataset.images - 1)


def window_maps(dataset, kind, width, first=0, last=None, bias=None):
    """Each CITS image k's slope or mean map over the window of images max(0, k - width) to
    min(images - 1, k + width), from the samples of the window that a pixel holds: the mean
    of those, or the least-squares slope sum (j - mean j)(s - mean s) / sum (j - mean j)^2
    over their image numbers j, NaN for fewer than two (none for a mean). 32-bit floats,
    big-endian.

    Numerator and denominator are multiplied by the count squared to stay whole numbers:
    Python divides whole numbers correctly rounded, so each value is the exact quotient
    rounded once to a double, then to a float. With a bias (START, END as typed) slopes are
    per volt: that double over the bias step (END - START) / (images - 1), then a float."""
    last = dataset.images - 1 if last is None else last
    sample = sample_reader(dataset)
    record = 2 * dataset.images
    values = []
    for k in range(first, last + 1):
        window = range(max(0, k - width), min(dataset.images - 1, k + width) + 1)
        for p in range(dataset.rows * dataset.columns):
            held = [(j, int.from_bytes(s, "big")) for j in window for s in [sample(p * record + 2 * j)]
                    if s is not None]
            count, sum_j, sum_s = len(held), sum(j for j, _ in held), sum(s for _, s in held)
            if kind == "mean":
                value = sum_s / count if count else float("nan")
            elif count < 2:
                value = float("nan")
            else:
                value = (sum((count * j - sum_j) * (count * s - sum_s) for j, s in held)
                         / sum((count * j - sum_j) ** 2 for j, _ in held))
                if bias is not None:
                    value /= bias_step(bias, dataset)
            values.append(struct.pack(">f", value))
    return b"".join(values)


def made_window(name, dataset, kind, width, first=0, last=None, tiff=False, bias=None, scan=None):
    """The slope or mean stack (a TIFF file named with .tif added, with tiff) and its parameter copy; with
    bias (START, END as typed) the slopes per volt."""
    last = dataset.images - 1 if last is None else last
    maps = window_maps(dataset, kind, width, first, last, bias)
    notes = tiff_notes(dataset, kind, width, first, last, bias, scan)
    return {name + (".tif" if tiff else ""): tiff_of(maps, dataset, last - first + 1, FLOAT, notes) if tiff else maps,
            "tp" + name[2:]: dataset.parameter_bytes()}


def window_done(name, dataset, kind, width, first=0, last=None):
    last = dataset.images - 1 if last is None else last
    return ("Done. File created as %s: %d %s maps (%d-%d, window k-%d to k+%d) of %d x %d pixels (columns x rows)\n"
            "Parameter file copied as %s\n" % (name, last - first + 1, "slope" if kind == "slope" else "window-mean",
                                                 first, last, width, width, dataset.columns, dataset.rows,
                                                 copy_name(name)))


def not_measured(missing, total, image, line, column, written="NaN"):
    return ("Spectroscopy file ends early: %d of %d values not measured, written as %s (from image %d, line %d, "
            "column %d)\n" % (missing, total, written, image, line, column))


def gwy_object(type_name, components):
    """A serialised object: its type name, the size of its components, the components."""
    body = b"".join(components)
    return type_name.encode() + b"\0" + struct.pack("<I", len(body)) + body


def gwy_component(name, kind, data):
    return name.encode() + b"\0" + kind.encode() + data


def gwy_text(text):
    return text.encode() + b"\0"


def gwy_unit(name, text):
    return gwy_component(name, "o", gwy_object("GwySIUnit", [gwy_component("unitstr", "s", gwy_text(text))]))


def gwy_doubles(values):
    return struct.pack("<I", len(values)) + struct.pack("<%dd" % len(values), *values)


def gwy_of(dataset, kind="stack", width=0, first=0, last=None, bias=None, scan=None):
    """The GWY file of a stack (kind "stack", "differences", "slope" or "mean"), serialised
    from the format's description: GWYP and a GwyContainer holding the brick /brick/0
    (columns x rows x images, pixels one unit apart), its title and its preview, the brick's
    first level. Every number little-endian, each value a double from the raw stack: NaN
    as 0. Gwyddion reads a level's z at the middle of its step: those middles are the image
    numbers, a difference k + 1 minus k at k + 1/2; with bias (START, END as typed, the bias
    of image 0 and of the last image) the biases in V, the levels in rising bias, and slopes
    per volt. With scan (WIDTH, HEIGHT in nm) the pixels span it, in metres."""
    last = dataset.images - 1 if last is None else last
    if kind == "stack":
        raw, layout = stack_of(dataset, first, last), ">H"
    elif kind == "differences":
        raw, layout = differences_of(dataset, first, last), ">h"
    else:
        raw, layout = window_maps(dataset, kind, width, first, last, bias), ">f"
    count = last - first + (0 if kind == "differences" else 1)
    pixels = dataset.columns * dataset.rows
    values = [float(v) for (v,) in struct.iter_unpack(layout, raw)]
    values = [0.0 if v != v else v for v in values]
    levels = [values[i * pixels:(i + 1) * pixels] for i in range(count)]
    place = [first + i + (0.5 if kind == "differences" else 0) for i in range(count)]
    z_unit = value_unit = ""
    step = 1.0
    if bias is not None:
        start, end = float(bias[0]), float(bias[1])
        step = bias_step(bias, dataset)
        place = [start + p * (end - start) / (dataset.images - 1) for p in place]
        z_unit, value_unit = "V", "V^-1" if kind == "slope" else ""
        if step < 0:
            levels, place = levels[::-1], place[::-1]
    z_offset, z_real = place[0] - abs(step) / 2, count * abs(step)
    x_real, y_real, xy_unit = float(dataset.columns), float(dataset.rows), ""
    if scan is not None:
        x_real, y_real, xy_unit = float(scan[0]) * 1e-9, float(scan[1]) * 1e-9, "m"
    words = contents(kind, width, first, last)

    def size(name, value):
        return gwy_component(name, "i", struct.pack("<i", value))

    def real(name, value):
        return gwy_component(name, "d", struct.pack("<d", value))

    brick = [size("xres", dataset.columns), size("yres", dataset.rows), size("zres", count),
             real("xreal", x_real), real("yreal", y_real), real("zreal", z_real), real("zoff", z_offset),
             gwy_unit("si_unit_x", xy_unit), gwy_unit("si_unit_y", xy_unit), gwy_unit("si_unit_z", z_unit),
             gwy_unit("si_unit_w", value_unit), gwy_component("data", "D", gwy_doubles(sum(levels, [])))]
    preview = [size("xres", dataset.columns), size("yres", dataset.rows), real("xreal", x_real),
               real("yreal", y_real), gwy_unit("si_unit_xy", xy_unit), gwy_unit("si_unit_z", value_unit),
               gwy_component("data", "D", gwy_doubles(levels[0]))]
    return b"GWYP" + gwy_object("GwyContainer", [
        gwy_component("/brick/0", "o", gwy_object("GwyBrick", brick)),
        gwy_component("/brick/0/title", "s", gwy_text("Data set %s: %s" % (dataset.number, words))),
        gwy_component("/brick/0/preview", "o", gwy_object("GwyDataField", preview))])


def made_gwy(name, dataset, kind="stack", width=0, first=0, last=None, bias=None, scan=None):
    """The GWY file of a stack, named with .gwy added, and its parameter copy (no .gwy)."""
    return {name + ".gwy": gwy_of(dataset, kind, width, first, last, bias, scan),
            "tp" + name[2:]: dataset.parameter_bytes()}


INDEX = DataSet()  # 3 columns, 2 rows, 4 CITS images; each sample's value is its index
NUMBER_007 = DataSet(number="007")
ONE_IMAGE = DataSet(columns=5, rows=3, images=1)
NO_ROWS = DataSet(rows=0)
ODD_CUT = DataSet(cut_to=29)  # pixel 3 holds its samples 0 and 1 and half of 2
EMPTY = DataSet(cut_to=0)
# Odd sizes on every side, samples of every value: no tile or block divides it.
ODD_SHAPE = DataSet(columns=37, rows=11, images=13, values=[(i * 40503 + 17) & 0xFFFF for i in range(37 * 11 * 13)])

# 200 x 200 pixels of 65535 samples: 5.2 GB, sparse. The samples lie at CITS
# images past 9999 and on both sides of 4 GiB; 0xDEAD where the offset of the
# last pixel's sample 65534 would point if it were cut to 32 bits.
PAST_4_GIB = DataSet(number="7", columns=200, rows=200, images=65535, sparse_size=2 * 200 * 200 * 65535)
PAST_4_GIB.sparse_samples = {
    sample_at(PAST_4_GIB, 0, 0, 10000): 0x0101,
    sample_at(PAST_4_GIB, 0, 1, 10001): 0x0102,
    sample_at(PAST_4_GIB, 163, 168, 10000): 0x0202,
    sample_at(PAST_4_GIB, 163, 169, 10001): 0x1111,
    sample_at(PAST_4_GIB, 199, 199, 65533): 0x3333,
    sample_at(PAST_4_GIB, 199, 199, 65534): 0x4444,
    sample_at(PAST_4_GIB, 199, 199, 65534) % (1 << 32): 0xDEAD,
}
# The same shape, ending 1 byte into the sample of line 170, column 0, CITS image 12000.
ENDS_PAST_4_GIB = DataSet(number="8", columns=200, rows=200, images=65535)
ENDS_PAST_4_GIB.sparse_size = sample_at(ENDS_PAST_4_GIB, 170, 0, 12000) + 1
ENDS_PAST_4_GIB.sparse_samples = {sample_at(ENDS_PAST_4_GIB, 170, 0, 11999): 0x7777,
                                  sample_at(ENDS_PAST_4_GIB, 169, 199, 12000): 0x8888}

# Lines longer than the blocks a volume's values are converted in, ending inside pixel 1000
# (line 1, column 399), which holds sample 0 and half of sample 1.
WIDE_CUT = DataSet(columns=601, rows=3, images=5, values=[(i * 7919 + 3) & 0xFFFF for i in range(601 * 3 * 5)],
                   cut_to=2 * 5 * 1000 + 3)

NO_FILES = {"without": ("parameter", "spectroscopy")}

CASES = [
    # The stack is every CITS image, one after the other.
    case("the whole stack: each CITS image in line order, one after the other",
         ["1"], done("tz1_stack", INDEX), 0, new_files=made("tz1_stack", INDEX)),
    case("one pixel", ["1"], done("tz1_stack", ONE_PIXEL), 0, dataset=ONE_PIXEL,
         new_files=made("tz1_stack", ONE_PIXEL)),
    case("one CITS image", ["1"], done("tz1_stack", ONE_IMAGE), 0, dataset=ONE_IMAGE,
         new_files=made("tz1_stack", ONE_IMAGE)),
    case("an odd shape with samples of every value", ["1"], done("tz1_stack", ODD_SHAPE), 0, dataset=ODD_SHAPE,
         new_files=made("tz1_stack", ODD_SHAPE)),
    case("no rows: the stack is empty", ["1"], done("tz1_stack", NO_ROWS), 0, dataset=NO_ROWS,
         new_files=made("tz1_stack", NO_ROWS)),
    case("a spectroscopy file cut inside a sample: every sample not wholly in it is 0, counted from where it stops",
         ["1"], ends_early(10, 24, 2, 1, 0) + done("tz1_stack", ODD_CUT), 0, dataset=ODD_CUT,
         new_files=made("tz1_stack", ODD_CUT)),
    case("an empty spectroscopy file gives a stack of zeros", ["1"],
         ends_early(24, 24, 0, 0, 0) + done("tz1_stack", EMPTY), 0, dataset=EMPTY, new_files=made("tz1_stack", EMPTY)),
    case("an existing stack and parameter copy are replaced", ["1"], done("tz1_stack", INDEX), 0,
         files_before={"tz1_stack": b"an older and longer stack than the new one", "tp1_stack": b"old"},
         new_files=made("tz1_stack", INDEX)),

    # Ranges.
    case("a range: its images only, the numbers as typed in the names", ["1", "01", "0002"],
         done("tz1_stack_01-0002", INDEX, 1, 2), 0, new_files=made("tz1_stack_01-0002", INDEX, 1, 2)),
    case("a range of one CITS image is that image", ["1", "3", "3"],
         done("tz1_stack_3-3", INDEX, 3, 3), 0, new_files={"tz1_stack_3-3": samples(3, 7, 11, 15, 19, 23),
                                                           "tp1_stack_3-3": INDEX.parameter_bytes()}),
    case("a range ending before the data stops in the last pixel read: counted from the next pixel",
         ["1", "0", "1"], ends_early(4, 12, 0, 1, 1) + done("tz1_stack_0-1", ODD_CUT, 0, 1), 0, dataset=ODD_CUT,
         new_files=made("tz1_stack_0-1", ODD_CUT, 0, 1)),
    case("a range starting after the data stops in the last pixel read", ["1", "3", "3"],
         ends_early(3, 6, 3, 1, 0) + done("tz1_stack_3-3", ODD_CUT, 3, 3), 0, dataset=ODD_CUT,
         new_files=made("tz1_stack_3-3", ODD_CUT, 3, 3)),
    case("images past 9999 on a data set past 4 GiB, in bounded memory", ["7", "10000", "10001"],
         done("tz7_stack_10000-10001", PAST_4_GIB, 10000, 10001), 0, dataset=PAST_4_GIB,
         new_files=made("tz7_stack_10000-10001", PAST_4_GIB, 10000, 10001), max_rss_mib=64),
    case("the last two CITS images of a data set past 4 GiB", ["7", "65533", "65534"],
         done("tz7_stack_65533-65534", PAST_4_GIB, 65533, 65534), 0, dataset=PAST_4_GIB,
         new_files=made("tz7_stack_65533-65534", PAST_4_GIB, 65533, 65534)),
    case("a spectroscopy file ending past 4 GiB", ["8", "11999", "12000"],
         ends_early(5999 * 2 + 1, 80000, 12000, 170, 0) + done("tz8_stack_11999-12000", ENDS_PAST_4_GIB, 11999, 12000),
         0, dataset=ENDS_PAST_4_GIB, new_files=made("tz8_stack_11999-12000", ENDS_PAST_4_GIB, 11999, 12000)),

    # TIFF: the same samples after a header and directories; the parameter copy as for the raw stack.
    case("--tiff: the stack as a TIFF file", ["--tiff", "1"], done("tz1_stack.tif", INDEX), 0, new_files=made_tiff("tz1_stack", INDEX)),
    case("--tiff after a range, on an odd shape", ["1", "2", "012", "--tiff"],
         done("tz1_stack_2-012.tif", ODD_SHAPE, 2, 12), 0, dataset=ODD_SHAPE,
         new_files=made_tiff("tz1_stack_2-012", ODD_SHAPE, 2, 12)),
    case("--tiff of one CITS image", ["--tiff", "1", "3", "3"],
         done("tz1_stack_3-3.tif", INDEX, 3, 3), 0, new_files=made_tiff("tz1_stack_3-3", INDEX, 3, 3)),
    case("--tiff replaces an earlier TIFF and leaves the raw stack", ["1", "--tiff"],
         done("tz1_stack.tif", INDEX), 0,
         files_before={"tz1_stack.tif": b"older", "tz1_stack": b"raw"},
         new_files=made_tiff("tz1_stack", INDEX)),
    # What the TIFF says of itself: ImageJ's pixel size in nm from --scan-size, each image's label
    # with its bias from --bias, and the description of the stack as ImageJ's Info.
    case("--tiff --scan-size: pixels per nm, exact fractions of the pixel's width and height",
         ["--tiff", "--scan-size", "0.7", "5.5", "1", "2", "012"], done("tz1_stack_2-012.tif", ODD_SHAPE, 2, 12), 0,
         dataset=ODD_SHAPE, new_files=made_tiff("tz1_stack_2-012", ODD_SHAPE, 2, 12, scan=("0.7", "5.5"))),
    case("--tiff --scan-size that no fraction of 32-bit terms gives: the nearest such convergent",
         ["--scan-size", "98765.4321", "0.000123456789", "--tiff", "1"], done("tz1_stack.tif", INDEX), 0,
         new_files=made_tiff("tz1_stack", INDEX, scan=("98765.4321", "0.000123456789"))),
    case("--tiff --bias within a volt: each image labelled with its bias in mV",
         ["--tiff", "--bias", "-.2", "+.6", "1"], done("tz1_stack.tif", INDEX), 0,
         new_files=made_tiff("tz1_stack", INDEX, bias=("-.2", "+.6"))),
    case("--tiff --differences --bias downwards: each difference at the bias half way between its images",
         ["--differences", "--bias", "0.5", "-0.5", "--tiff", "--scan-size", "50", "12.5", "1"],
         differences_done("tz1_differences.tif", ODD_SHAPE), 0, dataset=ODD_SHAPE,
         new_files=made_tiff("tz1_differences", ODD_SHAPE, differences=True, bias=("0.5", "-0.5"),
                             scan=("50", "12.5"))),

    # Differences: image k + 1 minus image k, as citsconv writes each.
    case("--differences of the whole data set", ["--differences", "1"], differences_done("tz1_differences", INDEX),
         0, new_files={"tz1_differences": differences_of(INDEX), "tp1_differences": PARAMETERS}),
    case("--differences of samples of every value: modulo 65536", ["1", "--differences"],
         differences_done("tz1_differences", ODD_SHAPE), 0, dataset=ODD_SHAPE,
         new_files={"tz1_differences": differences_of(ODD_SHAPE), "tp1_differences": ODD_SHAPE.parameter_bytes()}),
    case("--differences of a range, the numbers as typed", ["1", "01", "--differences", "3"],
         differences_done("tz1_differences_01-3", INDEX, 1, 3), 0,
         new_files={"tz1_differences_01-3": differences_of(INDEX, 1, 3), "tp1_differences_01-3": PARAMETERS}),
    case("--differences of a cut file: 0 where the later sample is missing, counted in file order",
         ["--differences", "1"], differences_end_early(8, 18, 2, 1, 0) + differences_done("tz1_differences", ODD_CUT),
         0, dataset=ODD_CUT,
         new_files={"tz1_differences": differences_of(ODD_CUT), "tp1_differences": ODD_CUT.parameter_bytes()}),
    case("--differences --tiff: signed samples", ["--differences", "--tiff", "1"],
         differences_done("tz1_differences.tif", ODD_SHAPE), 0, dataset=ODD_SHAPE,
         new_files=made_tiff("tz1_differences", ODD_SHAPE, differences=True)),
    case("--tiff --differences of images past 9999 on a data set past 4 GiB, in bounded memory",
         ["--tiff", "7", "09999", "10001", "--differences"],
         differences_done("tz7_differences_09999-10001.tif", PAST_4_GIB, 9999, 10001), 0, dataset=PAST_4_GIB,
         new_files=made_tiff("tz7_differences_09999-10001", PAST_4_GIB, 9999, 10001, differences=True),
         max_rss_mib=64),
    case("options end at --", ["--tiff", "--", "1"], done("tz1_stack.tif", INDEX), 0, new_files=made_tiff("tz1_stack", INDEX)),

    # Slopes and window means: each image's map over its window, 32-bit floats.
    case("--slope of the whole data set: W by its value in the name", ["--slope", "05", "1"],
         window_done("tz1_slope5", ODD_SHAPE, "slope", 5), 0, dataset=ODD_SHAPE,
         new_files=made_window("tz1_slope5", ODD_SHAPE, "slope", 5)),
    case("--mean of the whole data set", ["1", "--mean", "2"], window_done("tz1_mean2", ODD_SHAPE, "mean", 2), 0,
         dataset=ODD_SHAPE, new_files=made_window("tz1_mean2", ODD_SHAPE, "mean", 2)),
    case("--slope of a range: its windows reach the images beyond it, the numbers as typed in the name",
         ["1", "2", "--slope", "3", "010"], window_done("tz1_slope3_2-010", ODD_SHAPE, "slope", 3, 2, 10), 0,
         dataset=ODD_SHAPE, new_files=made_window("tz1_slope3_2-010", ODD_SHAPE, "slope", 3, 2, 10)),
    case("--mean of a range of one image", ["--mean", "1", "1", "12", "12"],
         window_done("tz1_mean1_12-12", ODD_SHAPE, "mean", 1, 12, 12), 0, dataset=ODD_SHAPE,
         new_files=made_window("tz1_mean1_12-12", ODD_SHAPE, "mean", 1, 12, 12)),
    case("--slope with windows wider than the data set: every one is the whole sweep", ["--slope", "20", "1"],
         window_done("tz1_slope20", ODD_SHAPE, "slope", 20), 0, dataset=ODD_SHAPE,
         new_files=made_window("tz1_slope20", ODD_SHAPE, "slope", 20)),
    case("--mean of the widest window", ["--mean", "65535", "1"], window_done("tz1_mean65535", INDEX, "mean", 65535),
         0, new_files=made_window("tz1_mean65535", INDEX, "mean", 65535)),
    case("--mean of a data set of one CITS image is that image", ["--mean", "1", "1"],
         window_done("tz1_mean1", ONE_IMAGE, "mean", 1), 0, dataset=ONE_IMAGE,
         new_files=made_window("tz1_mean1", ONE_IMAGE, "mean", 1)),
    case("--slope of a file cut inside a pixel's record: NaN where the window holds fewer than two samples",
         ["--slope", "1", "1"], not_measured(10, 24, 2, 1, 0) + window_done("tz1_slope1", ODD_CUT, "slope", 1), 0,
         dataset=ODD_CUT, new_files=made_window("tz1_slope1", ODD_CUT, "slope", 1)),
    case("--mean of a file cut inside a pixel's record: NaN where the window holds no sample",
         ["--mean", "1", "1"], not_measured(9, 24, 3, 1, 0) + window_done("tz1_mean1", ODD_CUT, "mean", 1), 0,
         dataset=ODD_CUT, new_files=made_window("tz1_mean1", ODD_CUT, "mean", 1)),
    case("--slope of a range of a cut file: its windows' samples beyond the range count",
         ["--slope", "1", "1", "0", "1"],
         not_measured(4, 12, 0, 1, 1) + window_done("tz1_slope1_0-1", ODD_CUT, "slope", 1, 0, 1), 0, dataset=ODD_CUT,
         new_files=made_window("tz1_slope1_0-1", ODD_CUT, "slope", 1, 0, 1)),
    case("--mean of an empty spectroscopy file: all NaN", ["--mean", "2", "1"],
         not_measured(24, 24, 0, 0, 0) + window_done("tz1_mean2", EMPTY, "mean", 2), 0, dataset=EMPTY,
         new_files=made_window("tz1_mean2", EMPTY, "mean", 2)),
    case("--slope of the last images of a data set past 4 GiB, in bounded memory", ["7", "65533", "65534", "--slope", "2"],
         window_done("tz7_slope2_65533-65534", PAST_4_GIB, "slope", 2, 65533, 65534), 0, dataset=PAST_4_GIB,
         new_files=made_window("tz7_slope2_65533-65534", PAST_4_GIB, "slope", 2, 65533, 65534), max_rss_mib=64),
    case("--slope of a spectroscopy file ending past 4 GiB", ["--slope", "1", "8", "11999", "12000"],
         not_measured(5999 + 6000, 80000, 12000, 170, 0)
         + window_done("tz8_slope1_11999-12000", ENDS_PAST_4_GIB, "slope", 1, 11999, 12000), 0,
         dataset=ENDS_PAST_4_GIB, new_files=made_window("tz8_slope1_11999-12000", ENDS_PAST_4_GIB, "slope", 1, 11999, 12000)),
    case("--slope --tiff: 32-bit floating-point samples", ["--slope", "2", "--tiff", "1"],
         window_done("tz1_slope2.tif", ODD_SHAPE, "slope", 2), 0, dataset=ODD_SHAPE,
         new_files=made_window("tz1_slope2", ODD_SHAPE, "slope", 2, tiff=True)),
    case("--tiff --mean of a range of a cut file: named from the image missing the most",
         ["1", "1", "--tiff", "3", "--mean", "1"],
         not_measured(7, 18, 3, 1, 0) + window_done("tz1_mean1_1-3.tif", ODD_CUT, "mean", 1, 1, 3), 0, dataset=ODD_CUT,
         new_files=made_window("tz1_mean1_1-3", ODD_CUT, "mean", 1, 1, 3, tiff=True)),
    case("--slope --tiff of one image", ["--tiff", "1", "0", "0", "--slope", "1"],
         window_done("tz1_slope1_0-0.tif", INDEX, "slope", 1, 0, 0), 0,
         new_files=made_window("tz1_slope1_0-0", INDEX, "slope", 1, 0, 0, tiff=True)),
    case("--slope --tiff --bias --scan-size: slopes per volt, labels in V, pixels per nm",
         ["--slope", "3", "--tiff", "--bias", "-1", "1", "--scan-size", "50", "12.5", "1"],
         window_done("tz1_slope3.tif", ODD_SHAPE, "slope", 3), 0, dataset=ODD_SHAPE,
         new_files=made_window("tz1_slope3", ODD_SHAPE, "slope", 3, tiff=True, bias=("-1", "1"),
                               scan=("50", "12.5"))),
    case("--slope --tiff --bias downwards of a range of a cut file: NaN per volt too",
         ["--tiff", "--bias", "0.3", "-0.3", "--slope", "1", "1", "1", "3"],
         not_measured(8, 18, 2, 1, 0) + window_done("tz1_slope1_1-3.tif", ODD_CUT, "slope", 1, 1, 3), 0,
         dataset=ODD_CUT, new_files=made_window("tz1_slope1_1-3", ODD_CUT, "slope", 1, 1, 3, tiff=True,
                                                bias=("0.3", "-0.3"))),
    case("--mean --tiff --bias downwards: the means as they are, the middle image at 0 mV",
         ["--mean", "2", "--bias", "0.3", "-0.3", "--tiff", "1"], window_done("tz1_mean2.tif", ODD_SHAPE, "mean", 2),
         0, dataset=ODD_SHAPE, new_files=made_window("tz1_mean2", ODD_SHAPE, "mean", 2, tiff=True,
                                                      bias=("0.3", "-0.3"))),
    case("options end at -- after a half-width", ["--mean", "3", "--", "1"], window_done("tz1_mean3", INDEX, "mean", 3),
         0, new_files=made_window("tz1_mean3", INDEX, "mean", 3)),

    # GWY: one volume for Gwyddion, the raw stack's values as doubles, z the image number or the bias.
    case("--gwy: the stack as a volume, z the image number", ["--gwy", "1"], done("tz1_stack.gwy", INDEX), 0,
         new_files=made_gwy("tz1_stack", INDEX)),
    case("--gwy of a range: the numbers as typed in the names, by value in the title and on z",
         ["007", "01", "0002", "--gwy"], done("tz007_stack_01-0002.gwy", NUMBER_007, 1, 2), 0, dataset=NUMBER_007,
         new_files=made_gwy("tz007_stack_01-0002", NUMBER_007, first=1, last=2)),
    case("--gwy of one CITS image: one level, one image deep", ["--gwy", "1", "3", "3"],
         done("tz1_stack_3-3.gwy", INDEX, 3, 3), 0, new_files=made_gwy("tz1_stack_3-3", INDEX, first=3, last=3)),
    case("--gwy of a data set of one CITS image", ["--gwy", "--mean", "4", "1"],
         window_done("tz1_mean4.gwy", ONE_IMAGE, "mean", 4), 0, dataset=ONE_IMAGE,
         new_files=made_gwy("tz1_mean4", ONE_IMAGE, "mean", 4)),
    case("--gwy --differences of samples of every value: signed", ["--differences", "--gwy", "1", "2", "9"],
         differences_done("tz1_differences_2-9.gwy", ODD_SHAPE, 2, 9), 0, dataset=ODD_SHAPE,
         new_files=made_gwy("tz1_differences_2-9", ODD_SHAPE, "differences", first=2, last=9)),
    case("--gwy --bias: z in volts; difference k+1 minus k at the bias halfway between",
         ["--gwy", "--bias", "-1", "1", "--differences", "1"], differences_done("tz1_differences.gwy", ODD_SHAPE), 0,
         dataset=ODD_SHAPE, new_files=made_gwy("tz1_differences", ODD_SHAPE, "differences", bias=("-1", "1"))),
    case("--gwy --slope --bias upwards: slopes per volt", ["--slope", "3", "--gwy", "--bias", "-.2", "+.6", "1"],
         window_done("tz1_slope3.gwy", ODD_SHAPE, "slope", 3), 0, dataset=ODD_SHAPE,
         new_files=made_gwy("tz1_slope3", ODD_SHAPE, "slope", 3, bias=("-.2", "+.6"))),
    case("--gwy --slope --bias downwards: the levels in rising bias, slopes per volt of the other sign",
         ["--gwy", "--bias", "0.5", "-0.5", "--slope", "2", "1", "3", "10"],
         window_done("tz1_slope2_3-10.gwy", ODD_SHAPE, "slope", 2, 3, 10), 0, dataset=ODD_SHAPE,
         new_files=made_gwy("tz1_slope2_3-10", ODD_SHAPE, "slope", 2, 3, 10, bias=("0.5", "-0.5"))),
    case("--gwy --mean --bias downwards: the means as they are, the levels in rising bias",
         ["--mean", "1", "--gwy", "1", "--bias", "2", "-2"], window_done("tz1_mean1.gwy", ODD_SHAPE, "mean", 1), 0,
         dataset=ODD_SHAPE, new_files=made_gwy("tz1_mean1", ODD_SHAPE, "mean", 1, bias=("2", "-2"))),
    case("--gwy --bias of one image of a downward sweep: one level, one bias step deep",
         ["--gwy", "--bias", "1", "0", "--slope", "1", "1", "5", "5"],
         window_done("tz1_slope1_5-5.gwy", ODD_SHAPE, "slope", 1, 5, 5), 0, dataset=ODD_SHAPE,
         new_files=made_gwy("tz1_slope1_5-5", ODD_SHAPE, "slope", 1, 5, 5, bias=("1", "0"))),
    case("--gwy --scan-size: the pixels span the scan, in metres", ["--scan-size", "12.5", "40", "--gwy", "1"],
         done("tz1_stack.gwy", ODD_SHAPE), 0, dataset=ODD_SHAPE,
         new_files=made_gwy("tz1_stack", ODD_SHAPE, scan=("12.5", "40"))),
    case("--bias with raw slopes: per volt, of the other sign on a sweep downwards",
         ["--bias", "0.5", "-0.5", "--slope", "2", "1", "3", "10"],
         window_done("tz1_slope2_3-10", ODD_SHAPE, "slope", 2, 3, 10), 0, dataset=ODD_SHAPE,
         new_files=made_window("tz1_slope2_3-10", ODD_SHAPE, "slope", 2, 3, 10, bias=("0.5", "-0.5"))),
    case("--bias and --scan-size leave raw samples and means as they are",
         ["--bias", "-1", "1", "--scan-size", "5", "5", "--mean", "2", "1"],
         window_done("tz1_mean2", ODD_SHAPE, "mean", 2), 0, dataset=ODD_SHAPE,
         new_files=made_window("tz1_mean2", ODD_SHAPE, "mean", 2)),
    case("--gwy of a cut file: samples not there are 0, as in every stack", ["--gwy", "1"],
         ends_early(10, 24, 2, 1, 0) + done("tz1_stack.gwy", ODD_CUT), 0, dataset=ODD_CUT,
         new_files=made_gwy("tz1_stack", ODD_CUT)),
    case("--gwy --slope of a cut file: values not measured are 0 in the volume, and counted",
         ["--gwy", "--slope", "1", "1"], not_measured(10, 24, 2, 1, 0, "0") + window_done("tz1_slope1.gwy", ODD_CUT,
                                                                                        "slope", 1), 0,
         dataset=ODD_CUT, new_files=made_gwy("tz1_slope1", ODD_CUT, "slope", 1)),
    case("--gwy --mean --bias downwards of a range of a cut file: named from the image missing the most",
         ["--gwy", "--bias", "0.3", "-0.3", "--mean", "1", "1", "1", "3"],
         not_measured(7, 18, 3, 1, 0, "0") + window_done("tz1_mean1_1-3.gwy", ODD_CUT, "mean", 1, 1, 3), 0,
         dataset=ODD_CUT, new_files=made_gwy("tz1_mean1_1-3", ODD_CUT, "mean", 1, 1, 3, bias=("0.3", "-0.3"))),
    case("--gwy --slope --bias downwards of long lines of a cut file: every value, NaN among them as 0",
         ["--gwy", "--bias", "0.25", "-0.5", "--slope", "2", "1"],
         not_measured(803 * 5, 1803 * 5, 0, 1, 399, "0") + window_done("tz1_slope2.gwy", WIDE_CUT, "slope", 2), 0,
         dataset=WIDE_CUT, new_files=made_gwy("tz1_slope2", WIDE_CUT, "slope", 2, bias=("0.25", "-0.5"))),
    case("--gwy --differences of long lines of a cut file", ["--gwy", "--differences", "1", "1", "4"],
         differences_end_early(803 * 3, 1803 * 3, 2, 1, 399) + differences_done("tz1_differences_1-4.gwy",
                                                                                      WIDE_CUT, 1, 4), 0,
         dataset=WIDE_CUT, new_files=made_gwy("tz1_differences_1-4", WIDE_CUT, "differences", first=1, last=4)),
    case("--gwy of images past 9999 on a data set past 4 GiB, in bounded memory", ["--gwy", "7", "10000", "10001"],
         done("tz7_stack_10000-10001.gwy", PAST_4_GIB, 10000, 10001), 0, dataset=PAST_4_GIB,
         new_files=made_gwy("tz7_stack_10000-10001", PAST_4_GIB, first=10000, last=10001), max_rss_mib=64),

    # Help asked for: the usage on standard output, nothing written.
    case("help", ["--help"], USAGE, 0),
    case("help, short", ["-h"], USAGE, 0),
    case("help after a data set", ["1", "--help"], USAGE, 0),
    case("help among other options and numbers", ["--tiff", "0", "-h", "1"], USAGE, 0),
    case("help after a half-width", ["--slope", "2", "1", "--help"], USAGE, 0),
    case("help after a bias", ["--bias", "1", "2", "-h"], USAGE, 0),

    # Bad use: the reason and the usage, nothing written.
    bad_use("no arguments", [], "No data set given"),
    bad_use("two arguments", ["1", "2"], "Wrong number of arguments"),
    bad_use("four arguments", ["1", "0", "1", "2"], "Wrong number of arguments"),
    bad_use("a letter in the file number", ["1a"], 'Not a number: "1a"'),
    bad_use("a sign before an image number", ["1", "+0", "1"], 'Not a number: "+0"'),
    bad_use("an empty argument", ["1", "0", ""], 'Not a number: ""'),
    bad_use("a file number of five digits", ["00001"], "File number of more than four digits: 00001"),
    bad_use("the first image after the last", ["1", "3", "2"], "First image after the last: 3 2"),
    bad_use("the first image after the last, numbers longer than any image number",
            ["1", "100000000000000000001", "0100000000000000000000"],
            "First image after the last: 100000000000000000001 0100000000000000000000"),

    bad_use("an unknown option", ["--tif", "1"], "Unknown option: --tif"),
    bad_use("a negative number is no option", ["1", "-1", "2"], "Unknown option: -1"),
    bad_use("an option after --", ["1", "--", "--tiff"], "Wrong number of arguments"),
    bad_use("only an option after --", ["--", "--tiff"], 'Not a number: "--tiff"'),
    bad_use("differences of a range of one image", ["--differences", "1", "3", "03"],
            "Differences need two images at least: 3 03"),
    *[bad_use("half-width %r" % width, [option, width, "1"], 'Not a half-width: "%s" (1-65535)' % width)
      for option, width in (("--slope", "0"), ("--mean", "000"), ("--slope", "65536"), ("--mean", "100000000000000000005"),
                            ("--slope", "x"), ("--mean", "-1"), ("--slope", "+2"), ("--mean", ""), ("--slope", "2.5"))],
    bad_use("a half-width is the next argument, even an option", ["--slope", "--tiff", "1"],
            'Not a half-width: "--tiff" (1-65535)'),
    bad_use("no half-width after --slope", ["1", "--slope"], "--slope without a half-width (1-65535)"),
    bad_use("no half-width after --mean", ["1", "0", "1", "--mean"], "--mean without a half-width (1-65535)"),
    bad_use("--slope with --differences", ["--slope", "2", "--differences", "1"],
            "--slope and --differences cannot be combined"),
    bad_use("--differences with --mean", ["1", "--differences", "--mean", "2"],
            "--differences and --mean cannot be combined"),
    bad_use("--mean with --slope", ["--mean", "2", "1", "--slope", "2"], "--mean and --slope cannot be combined"),
    bad_use("--slope twice, even with the same half-width", ["--slope", "2", "--slope", "2", "1"],
            "--slope given twice"),
    bad_use("--mean twice", ["--mean", "2", "1", "--mean", "3"], "--mean given twice"),
    bad_use("--slope after -- is a number", ["1", "--", "--slope", "2"], 'Not a number: "--slope"'),
    bad_use("--tiff with --gwy", ["--tiff", "1", "--gwy"], "--tiff and --gwy cannot be combined"),
    bad_use("--gwy with --tiff", ["--gwy", "--differences", "--tiff", "1"], "--gwy and --tiff cannot be combined"),
    bad_use("--netcdf with --tiff", ["--netcdf", "1", "--tiff"], "--netcdf and --tiff cannot be combined"),
    bad_use("--gwy with --netcdf", ["--gwy", "--netcdf", "1"], "--gwy and --netcdf cannot be combined"),
    bad_use("--scan-size twice, even the same", ["--scan-size", "1", "1", "1", "--scan-size", "1", "1"],
            "--scan-size given twice"),
    bad_use("--scan-size with one value", ["1", "--scan-size", "1"], "--scan-size without WIDTH and HEIGHT"),
    *[bad_use("scan size %r %r" % (width, height), ["--scan-size", width, height, "1"],
              'Not a length in nm above 0: "%s"' % wrong)
      for width, height, wrong in (("0", "1", "0"), ("1", "-2", "-2"), ("1e3", "1", "1e3"), ("1", "x", "x"),
                                   ("0.000", "5", "0.000"), ("", "1", ""), ("5", "--tiff", "--tiff"))],
    bad_use("--bias twice, even the same", ["--gwy", "--bias", "-1", "1", "1", "--bias", "-1", "1"],
            "--bias given twice"),
    bad_use("--bias with one value", ["--gwy", "1", "--bias", "1"], "--bias without START and END"),
    bad_use("--bias with none", ["--gwy", "1", "--bias"], "--bias without START and END"),
    *[bad_use("bias %r" % volts, ["--gwy", "--bias", volts, "1", "1"], 'Not a bias in volts: "%s"' % volts)
      for volts in ("1e3", "x", "", ".", "-", "1.2.3", "+-1", "1,5", "0x1", " 1", "1V", "inf", "nan", "--",
                    "0.00000000000000000000001")],
    bad_use("the bias at the end not in volts", ["--gwy", "--bias", "1", "--mean", "2", "1"],
            'Not a bias in volts: "--mean"'),
    bad_use("a bias too long to be typed is cut to 40 characters in the reason", ["--gwy", "--bias", "0", "9" * 60, "1"],
            'Not a bias in volts: "%s"' % ("9" * 40)),
    bad_use("the same bias at both ends, however typed", ["--gwy", "--bias", "-0", "0.000", "1"],
            "The bias of the first and the last image is the same: -0 0.000"),
    bad_use("--bias after -- is a number", ["--gwy", "1", "--", "--bias", "1"], 'Not a number: "--bias"'),

    # Failures: one line, nothing written.
    failure("differences of a data set of one CITS image", ["--differences", "1"],
            "Only one CITS image in this data set: no differences", dataset=ONE_IMAGE),
    failure("a slope of a data set of one CITS image", ["--slope", "2", "1"],
            "Only one CITS image in this data set: no slope", dataset=ONE_IMAGE),
    failure("a slope TIFF of a range of a data set of one CITS image", ["--slope", "1", "--tiff", "1", "0", "0"],
            "Only one CITS image in this data set: no slope", dataset=ONE_IMAGE),
    failure("a slope range past the last image", ["--slope", "1", "1", "2", "4"],
            "Not in range! CITS images available: 0-3"),
    failure("a TIFF of slopes of images without pixels", ["--tiff", "--slope", "1", "1"],
            "Images without pixels cannot be written as TIFF", dataset=NO_ROWS),
    failure("a TIFF of means whose 4-byte samples make images of 4 GiB", ["--tiff", "--mean", "1", "1"],
            "Images of 4 GiB or more cannot be written as TIFF",
            dataset=DataSet(columns=65535, rows=16385, images=1, sparse_size=0)),
    failure("disk full while writing a slope stack: the earlier one is kept", ["--slope", "1", "1"],
            "Can't write the output file", dataset=DataSet(columns=300, rows=2, images=3),
            file_size_limit=5000, files_before={"tz1_slope1": b"earlier"}),
    failure("a TIFF of images without pixels", ["--tiff", "1"], "Images without pixels cannot be written as TIFF",
            dataset=NO_ROWS),
    failure("a TIFF of images of 4 GiB", ["--tiff", "1"], "Images of 4 GiB or more cannot be written as TIFF",
            dataset=DataSet(columns=65535, rows=32769, images=1, sparse_size=0)),
    failure("disk full while writing a TIFF: the earlier one is kept", ["1", "--differences", "--tiff"],
            "Can't write the output file", dataset=DataSet(columns=300, rows=2, images=3),
            file_size_limit=5000, files_before={"tz1_differences.tif": b"earlier"}),
    failure("a GWY of images without pixels", ["--gwy", "--differences", "1"],
            "Images without pixels cannot be written as GWY", dataset=NO_ROWS),
    failure("a GWY of 2 GiB, which Gwyddion cannot read: 1024 x 1024 x 255 doubles and the preview",
            ["--gwy", "1"], "Stacks of 2 GiB or more cannot be written as GWY (8 bytes a value)",
            dataset=DataSet(columns=1024, rows=1024, images=255, sparse_size=0)),
    failure("a GWY of slopes per volt of 2 GiB", ["--slope", "3", "--gwy", "--bias", "0", "1", "1", "0", "254"],
            "Stacks of 2 GiB or more cannot be written as GWY (8 bytes a value)",
            dataset=DataSet(columns=1024, rows=1024, images=300, sparse_size=0)),
    failure("a bias sweep of one CITS image", ["--gwy", "--bias", "0", "1", "1"],
            "Only one CITS image in this data set: no bias sweep", dataset=ONE_IMAGE),
    failure("a GWY range past the last image", ["--gwy", "1", "2", "4"], "Not in range! CITS images available: 0-3"),
    failure("disk full inside a GWY volume's values: the earlier one is kept", ["--gwy", "1"],
            "Can't write the output file", dataset=DataSet(columns=300, rows=2, images=3),
            file_size_limit=5000, files_before={"tz1_stack.gwy": b"earlier"}),
    failure("disk full inside the GWY preview, the last values written", ["--gwy", "--bias", "1", "0", "--mean", "1", "1"],
            "Can't write the output file", dataset=DataSet(columns=300, rows=2, images=3),
            file_size_limit=16400),
    failure("no parameter file", ["1"], "Can't open parameter file", dataset=DataSet(**NO_FILES)),
    failure("no spectroscopy file", ["1"], "Can't open spectroscopy file",
            dataset=DataSet(without=("spectroscopy",))),
    failure("a parameter file one byte shorter than the header", ["1"], "Parameter file too short",
            dataset=DataSet(parameter_size=167)),
    failure("a parameter file that opens but cannot be read", ["1"], "Can't read parameter file",
            dataset=DataSet(without=("parameter",)), directories=("tp1",), posix_only=True),
    failure("no CITS images in the data set", ["1"], "No CITS images in this data set",
            dataset=DataSet(images=0, values=[])),
    failure("a range past the last image", ["1", "2", "4"], "Not in range! CITS images available: 0-3"),
    failure("a range far past the last image", ["1", "0", "99999999999999999999"],
            "Not in range! CITS images available: 0-3"),
    failure("a spectroscopy file that opens but cannot be read", ["1"], "Can't read spectroscopy file",
            dataset=DataSet(without=("spectroscopy",)), directories=("ts1",), posix_only=True),
    failure("the stack's name is taken by a directory", ["1"], "Can't open the output file",
            directories=("tz1_stack",)),
    failure("the parameter copy's name is taken by a directory", ["1"], "Can't open new parameter file",
            directories=("tp1_stack",)),
    failure("the stack's name is a read-only file: it is kept", ["1"], "Can't open the output file",
            files_before={"tz1_stack": b"a read-only stack"}, read_only_files=("tz1_stack",)),
    failure("a read-only folder", ["1"], "Can't open new parameter file", read_only=True),
    failure("disk full while writing the stack: the earlier stack and parameter copy are kept", ["1"],
            "Can't write the output file", dataset=DataSet(columns=300, rows=2, images=2),
            file_size_limit=2000, files_before={"tz1_stack": b"earlier stack", "tp1_stack": b"earlier copy"}),
    failure("disk full while copying the parameter file", ["1"], "Can't write new parameter file",
            file_size_limit=100),
]


# NetCDF: the classic format with 64-bit offsets ("CDF-2"), written here from Unidata's
# description of the format around the raw stack's bytes.

NC_DIMENSION, NC_VARIABLE, NC_ATTRIBUTE = 0x0A, 0x0B, 0x0C
NC_CHAR, NC_SHORT, NC_FLOAT, NC_DOUBLE = 2, 3, 5, 6
NC_ABSENT = b"\0" * 8
NC_FILL_SHORT = b"\x80\x01"


def program_version():
    """The version that the build gives the programs: CMake's project version."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")) as f:
        return re.search(r"project\(citsconv VERSION ([0-9.]+)", f.read()).group(1)


def nc_padded(data, fill=b"\0"):
    """Bytes padded to the next multiple of 4 with nulls (in the header) or fill values."""
    while len(data) % 4:
        data += fill
    return data


def nc_name(name):
    return struct.pack(">I", len(name)) + nc_padded(name.encode())


def nc_attributes(attributes):
    """An attribute list of (name, value): a text as chars, a number as one float."""
    if not attributes:
        return NC_ABSENT
    listed = struct.pack(">II", NC_ATTRIBUTE, len(attributes))
    for name, value in attributes:
        if isinstance(value, str):
            listed += nc_name(name) + struct.pack(">II", NC_CHAR, len(value)) + nc_padded(value.encode())
        else:
            listed += nc_name(name) + struct.pack(">IIf", NC_FLOAT, 1, value)
    return listed


def nc_file(dimensions, attributes, variables, data):
    """A CDF-2 file of fixed-size variables (name, dimension numbers, attributes, type, values)
    whose last one holds `data`, the bytes as they are, after the others' values: those
    start right after the header unless the last variable's values would then not start
    on a page (4096 bytes), in which case the room after the header grows until they do.
    Each variable's size is its bytes rounded up to a multiple of 4, or 2^32 - 1 where that
    passes 2^32 - 4."""
    sizes = {NC_SHORT: 2, NC_FLOAT: 4, NC_DOUBLE: 8}
    values = [b"".join(struct.pack(">d", v) for v in var[4]) for var in variables[:-1]] + [data]

    def header(begins):
        dims = struct.pack(">II", NC_DIMENSION, len(dimensions)) + b"".join(
            nc_name(name) + struct.pack(">I", length) for name, length in dimensions)
        var_list = struct.pack(">II", NC_VARIABLE, len(variables))
        for (name, dims_of, atts, kind, _), held, begin in zip(variables, values, begins):
            size = (len(held) + 3) // 4 * 4
            var_list += (nc_name(name) + struct.pack(">I", len(dims_of)) + b"".join(struct.pack(">I", d) for d in dims_of)
                         + nc_attributes(atts) + struct.pack(">II", kind, size if size <= 2**32 - 4 else 2**32 - 1)
                         + struct.pack(">Q", begin))
        return b"CDF\x02" + struct.pack(">I", 0) + dims + nc_attributes(attributes) + var_list

    header_bytes = len(header([0] * len(variables)))
    before = sum(len(v) for v in values[:-1])
    start = (header_bytes + before + 4095) // 4096 * 4096
    begins = [start - before + sum(len(v) for v in values[:i]) for i in range(len(variables) - 1)] + [start]
    frame = header(begins)
    return frame + b"\0" * (begins[0] - len(frame)) + b"".join(values[:-1]) + nc_padded(data, NC_FILL_SHORT)


def nc_number(value):
    """A number as the products' descriptions write it: nine significant digits, no -0."""
    text = "%.9g" % value
    return "0" if text == "-0" else text


def netcdf_of(dataset, kind="stack", width=0, first=0, last=None, bias=None, scan=None):
    """The NetCDF file of a stack (kind "stack", "differences", "slope" or "mean"): dimensions
    image (bias, with one), y and x; coordinate variables of doubles for each, then the data
    variable (image, y, x) holding the raw stack's bytes: current as shorts read as unsigned,
    difference as shorts, dIdV and current_mean as floats with NaN their fill value. A
    difference k + 1 minus k lies at k + 1/2. With bias (START, END as typed, the bias of
    image 0 and of the last image) the images lie at their bias in V, in file order (a sweep
    downwards descends), and slopes are per volt; with scan (WIDTH, HEIGHT in nm as typed)
    x and y are the pixels' centres in nm, else their numbers."""
    last = dataset.images - 1 if last is None else last
    count = last - first + (0 if kind == "differences" else 1)
    if bias is not None:
        start, end = float(bias[0]), float(bias[1])
    if kind == "stack":
        data = stack_of(dataset, first, last)
    elif kind == "differences":
        data = differences_of(dataset, first, last)
    else:
        data = window_maps(dataset, kind, width, first, last, bias)
    places = [first + g + (0.5 if kind == "differences" else 0) for g in range(count)]
    if bias is not None:
        places = [start + place * (end - start) / (dataset.images - 1) for place in places]
    if scan is None:
        ys, xs = [float(i) for i in range(dataset.rows)], [float(i) for i in range(dataset.columns)]
        y_atts, x_atts = [("long_name", "pixel line"), ("units", "1")], [("long_name", "pixel column"), ("units", "1")]
    else:
        width_nm, height_nm = float(scan[0]), float(scan[1])
        ys = [(i + 0.5) * (height_nm / dataset.rows) for i in range(dataset.rows)]
        xs = [(i + 0.5) * (width_nm / dataset.columns) for i in range(dataset.columns)]
        y_atts, x_atts = [("long_name", "y"), ("units", "nm")], [("long_name", "x"), ("units", "nm")]
    along = "image" if bias is None else "bias"
    along_atts = [("long_name", "CITS image number"), ("units", "1")] if bias is None else \
        [("long_name", "bias"), ("units", "V")]
    name, quantity, unit, kind_atts, type_code = {
        "stack": ("current", "current", "counts", [("_Unsigned", "true")], NC_SHORT),
        "differences": ("difference", "difference", "counts", [], NC_SHORT),
        "slope": ("dIdV", "dI/dV", "counts/image" if bias is None else "counts/V", [("_FillValue", float("nan"))],
                  NC_FLOAT),
        "mean": ("current_mean", "window mean", "counts", [("_FillValue", float("nan"))], NC_FLOAT)}[kind]
    words = contents(kind, width, first, last)
    attributes = [("Conventions", "CF-1.8"), ("title", "Data set %s: %s" % (dataset.number, words)),
                  ("source", "citsconv " + program_version()),
                  ("data_set", "tp%s, ts%s" % (dataset.number, dataset.number))]
    if kind in ("slope", "mean"):
        attributes.append(("window", "images k-%d to k+%d" % (width, width)))
    if bias is not None:
        attributes.append(("bias_sweep", "%s V to %s V, images 0 to %d" % (nc_number(start), nc_number(end),
                                                                           dataset.images - 1)))
    if scan is not None:
        attributes.append(("scan_size", "%s nm x %s nm" % (nc_number(width_nm), nc_number(height_nm))))
    return nc_file([(along, count), ("y", dataset.rows), ("x", dataset.columns)], attributes,
                   [(along, [0], along_atts, NC_DOUBLE, places), ("y", [1], y_atts, NC_DOUBLE, ys),
                    ("x", [2], x_atts, NC_DOUBLE, xs),
                    (name, [0, 1, 2], [("long_name", quantity), ("units", unit)] + kind_atts, type_code, None)],
                   data)


def made_netcdf(name, dataset, kind="stack", width=0, first=0, last=None, bias=None, scan=None):
    """The NetCDF file of a stack, named with .nc added, and its parameter copy (no .nc)."""
    return {name + ".nc": netcdf_of(dataset, kind, width, first, last, bias, scan),
            "tp" + name[2:]: dataset.parameter_bytes()}


def netcdf_done(name, dataset, kind="stack", width=0, first=0, last=None):
    """What citsconv-stack says of a NetCDF stack: as of the others, its parameter copy without .nc."""
    if kind == "stack":
        said = done(name, dataset, first, last)
    elif kind == "differences":
        said = differences_done(name, dataset, first, last)
    else:
        said = window_done(name, dataset, kind, width, first, last)
    return said.replace(copy_name(name), copy_name(name).removesuffix(".nc"))


CASES += [
    # NetCDF: the raw stack's bytes as the last variable of a CDF-2 file, after its coordinates.
    case("--netcdf: the stack as a NetCDF file, images by number, pixels by number", ["--netcdf", "1"],
         netcdf_done("tz1_stack.nc", INDEX), 0, new_files=made_netcdf("tz1_stack", INDEX)),
    case("--netcdf of a range with an odd number of samples: padded with the fill value of short",
         ["1", "2", "012", "--netcdf"], netcdf_done("tz1_stack_2-012.nc", ODD_SHAPE, first=2, last=12), 0,
         dataset=ODD_SHAPE, new_files=made_netcdf("tz1_stack_2-012", ODD_SHAPE, first=2, last=12)),
    case("--netcdf --differences of a range: signed, each at k + 1/2", ["--netcdf", "--differences", "1", "1", "3"],
         netcdf_done("tz1_differences_1-3.nc", INDEX, "differences", first=1, last=3), 0,
         new_files=made_netcdf("tz1_differences_1-3", INDEX, "differences", first=1, last=3)),
    case("--netcdf --differences --bias downwards: the bias at k + 1/2, descending in file order",
         ["--differences", "--bias", "1", "-1", "--netcdf", "1"],
         netcdf_done("tz1_differences.nc", ODD_SHAPE, "differences"), 0, dataset=ODD_SHAPE,
         new_files=made_netcdf("tz1_differences", ODD_SHAPE, "differences", bias=("1", "-1"))),
    case("--netcdf --slope --bias upwards with a scan size: slopes per volt, pixels' centres in nm",
         ["--netcdf", "--slope", "3", "--bias", "-.2", "+.6", "--scan-size", "50", "12.5", "1"],
         netcdf_done("tz1_slope3.nc", ODD_SHAPE, "slope", 3), 0, dataset=ODD_SHAPE,
         new_files=made_netcdf("tz1_slope3", ODD_SHAPE, "slope", 3, bias=("-.2", "+.6"), scan=("50", "12.5"))),
    case("--netcdf --slope --bias downwards of a range: slopes per volt of the other sign",
         ["--netcdf", "--bias", "0.5", "-0.5", "--slope", "2", "1", "3", "10"],
         netcdf_done("tz1_slope2_3-10.nc", ODD_SHAPE, "slope", 2, 3, 10), 0, dataset=ODD_SHAPE,
         new_files=made_netcdf("tz1_slope2_3-10", ODD_SHAPE, "slope", 2, 3, 10, bias=("0.5", "-0.5"))),
    case("--netcdf --slope without a bias: slopes per image step",
         ["--slope", "1", "--netcdf", "1"], netcdf_done("tz1_slope1.nc", INDEX, "slope", 1), 0,
         new_files=made_netcdf("tz1_slope1", INDEX, "slope", 1)),
    case("--netcdf --mean of a range of a cut file with a scan size: NaN where not measured",
         ["--netcdf", "--scan-size", "0.3", "7", "--mean", "1", "1", "1", "3"],
         not_measured(7, 18, 3, 1, 0) + netcdf_done("tz1_mean1_1-3.nc", ODD_CUT, "mean", 1, 1, 3), 0,
         dataset=ODD_CUT, new_files=made_netcdf("tz1_mean1_1-3", ODD_CUT, "mean", 1, 1, 3, scan=("0.3", "7"))),
    case("--netcdf --mean --bias of one image", ["--netcdf", "--mean", "2", "--bias", "2", "-2", "1", "3", "3"],
         netcdf_done("tz1_mean2_3-3.nc", INDEX, "mean", 2, 3, 3), 0,
         new_files=made_netcdf("tz1_mean2_3-3", INDEX, "mean", 2, 3, 3, bias=("2", "-2"))),
    case("--netcdf of a cut file: samples not there are 0, as in every stack", ["--netcdf", "1"],
         ends_early(10, 24, 2, 1, 0) + netcdf_done("tz1_stack.nc", ODD_CUT), 0, dataset=ODD_CUT,
         new_files=made_netcdf("tz1_stack", ODD_CUT)),
    case("--netcdf of images past 9999 on a data set past 4 GiB, in bounded memory",
         ["--netcdf", "7", "10000", "10001"], netcdf_done("tz7_stack_10000-10001.nc", PAST_4_GIB, first=10000, last=10001),
         0, dataset=PAST_4_GIB, new_files=made_netcdf("tz7_stack_10000-10001", PAST_4_GIB, first=10000, last=10001),
         max_rss_mib=64),
    case("--netcdf replaces an earlier file and leaves the raw stack", ["--netcdf", "1"],
         netcdf_done("tz1_stack.nc", INDEX), 0, files_before={"tz1_stack.nc": b"older", "tz1_stack": b"raw"},
         new_files=made_netcdf("tz1_stack", INDEX)),

    failure("--netcdf of images without pixels", ["--netcdf", "--slope", "2", "1"],
            "Images without pixels cannot be written as NetCDF", dataset=NO_ROWS),
    failure("--netcdf, disk full inside the samples: the earlier file is kept", ["--netcdf", "1"],
            "Can't write the output file", dataset=DataSet(columns=300, rows=2, images=3),
            file_size_limit=5000, files_before={"tz1_stack.nc": b"earlier"}),
    # 301 x 3 samples after the frame's 4096 bytes: the padding's two bytes are the file's last.
    failure("--netcdf, disk full at the last padding: nothing is left", ["--netcdf", "--differences", "1"],
            "Can't write the output file", dataset=DataSet(columns=301, rows=1, images=4),
            file_size_limit=4096 + 2 * 301 * 3 + 1),
]
