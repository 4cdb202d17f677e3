"""A plain reader of Gwyddion's GWY files, written from the format's description, to check
the volumes that citsconv-stack --gwy writes and the files Gwyddion writes from them.

A file is the four bytes GWYP and one serialised object. An object is its type name
(NUL-terminated), the size of its components (unsigned 32-bit), then the components, which
take exactly that many bytes. A component is its name (NUL-terminated), a type character and
its data: b one byte, c a character, i int32, q int64, d a finite double, s a NUL-terminated
string, o an object; C I Q D S O arrays of those, an unsigned 32-bit count and the items.
Everything is little-endian. Anything else, or bytes left over, is an error.

read_gwy(path) gives the top-level object; read_volume(path) the brick /brick/N of its
container, with its title and preview.
"""

import math
import mmap
import os
import struct

import numpy


class GwyError(Exception):
    pass


class GwyObject(dict):
    """A deserialised object: its components by name, and its type name."""

    def __init__(self, type_name):
        super().__init__()
        self.type_name = type_name


ATOMS = {"b": ("<B", 1), "c": ("<c", 1), "i": ("<i", 4), "q": ("<q", 8), "d": ("<d", 8)}
ARRAYS = {"C": "S1", "I": "<i4", "Q": "<i8", "D": "<f8"}


class Reader:
    def __init__(self, data):
        # Pieces are taken as views, not copies: a volume's values may take gigabytes.
        self.data, self.view, self.at = data, memoryview(data), 0

    def take(self, size, what):
        if size > len(self.data) - self.at:
            raise GwyError("%s at byte %d runs past the end of the file (%d bytes)" % (what, self.at, len(self.data)))
        piece = self.view[self.at:self.at + size]
        self.at += size
        return piece

    def u32(self, what):
        return struct.unpack("<I", self.take(4, what))[0]

    def text(self, what):
        end = self.data.find(b"\0", self.at)
        if end < 0:
            raise GwyError("%s at byte %d has no NUL" % (what, self.at))
        raw = self.take(end - self.at, what)
        self.at += 1
        try:
            return bytes(raw).decode("utf-8")
        except UnicodeDecodeError:
            raise GwyError("%s at byte %d is not UTF-8" % (what, self.at))

    def finite(self, values, what):
        if not numpy.isfinite(values).all():
            raise GwyError("%s holds a value that is not a finite number" % what)
        return values

    def value(self, kind, name):
        if kind in ATOMS:
            layout, size = ATOMS[kind]
            value = struct.unpack(layout, self.take(size, name))[0]
            if kind == "d" and not math.isfinite(value):
                raise GwyError("%s is not a finite number" % name)
            return value
        if kind == "s":
            return self.text(name)
        if kind == "o":
            return self.object()
        count = self.u32(name + "'s count")
        if kind in ARRAYS:
            dtype = numpy.dtype(ARRAYS[kind])
            values = numpy.frombuffer(self.take(count * dtype.itemsize, name), dtype)
            return self.finite(values, name) if kind == "D" else values
        if kind == "S":
            return [self.text(name) for _ in range(count)]
        if kind == "O":
            return [self.object() for _ in range(count)]
        raise GwyError("%s has the unknown type %r" % (name, kind))

    def object(self):
        type_name = self.text("an object's type name")
        size = self.u32(type_name + "'s size")
        end = self.at + size
        if end > len(self.data):
            raise GwyError("%s of %d bytes runs past the end of the file" % (type_name, size))
        result = GwyObject(type_name)
        while self.at < end:
            name = self.text("a component name of " + type_name)
            kind = chr(self.take(1, name + "'s type")[0])
            if name in result:
                raise GwyError("%s has two components %s" % (type_name, name))
            result[name] = self.value(kind, "%s.%s" % (type_name, name))
        if self.at != end:
            raise GwyError("the components of %s take %d bytes, not %d" % (type_name, self.at - end + size, size))
        return result


def read_gwy(path):
    """The top-level object; its arrays are views of the file, mapped into memory."""
    with open(path, "rb") as f:
        if os.fstat(f.fileno()).st_size < 4:
            raise GwyError("%s is too short for a GWY file" % path)
        data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    if data[:4] != b"GWYP":
        raise GwyError("%s does not start with GWYP" % path)
    reader = Reader(data)
    reader.at = 4
    top = reader.object()
    if reader.at != len(data):
        raise GwyError("%d bytes after the top-level object" % (len(data) - reader.at))
    return top


def unit(obj, name):
    """A unit component's text: "" where the unit or its unitstr is left out (no unit)."""
    si_unit = obj.get(name)
    if si_unit is None:
        return ""
    if not isinstance(si_unit, GwyObject) or si_unit.type_name != "GwySIUnit":
        raise GwyError("%s is not a GwySIUnit" % name)
    return si_unit.get("unitstr", "")


def field(obj, name, kind):
    if name not in obj:
        raise GwyError("%s has no %s" % (obj.type_name, name))
    value = obj[name]
    if not isinstance(value, kind):
        raise GwyError("%s.%s is %r" % (obj.type_name, name, value))
    return value


def read_volume(path, number=0):
    """The brick /brick/NUMBER as a dict: xres, yres, zres, xreal, yreal, zreal, xoff, yoff,
    zoff (0 where left out), unit_x, unit_y, unit_z, unit_w, data (zres x yres x xres), title
    (None where there is none) and preview (None, or a dict of xres, yres, xreal, yreal,
    unit_xy, unit_z and data, yres x xres)."""
    container = read_gwy(path)
    if container.type_name != "GwyContainer":
        raise GwyError("the top-level object is a %s" % container.type_name)
    key = "/brick/%d" % number
    brick = container.get(key)
    if not isinstance(brick, GwyObject) or brick.type_name != "GwyBrick":
        raise GwyError("%s is not a GwyBrick" % key)
    volume = {name: field(brick, name, int) for name in ("xres", "yres", "zres")}
    for name in ("xreal", "yreal", "zreal"):
        volume[name] = field(brick, name, float)
        if not volume[name] > 0:
            raise GwyError("%s is not positive: %r" % (name, volume[name]))
    for name in ("xoff", "yoff", "zoff"):
        volume[name] = field(brick, name, float) if name in brick else 0.0
    for axis in "xyzw":
        volume["unit_" + axis] = unit(brick, "si_unit_" + axis)
    xres, yres, zres = volume["xres"], volume["yres"], volume["zres"]
    data = field(brick, "data", numpy.ndarray)
    if min(xres, yres, zres) < 1 or data.size != xres * yres * zres:
        raise GwyError("the brick is %d x %d x %d but holds %d values" % (xres, yres, zres, data.size))
    volume["data"] = data.reshape(zres, yres, xres)
    title = container.get(key + "/title")
    if title is not None and not isinstance(title, str):
        raise GwyError("%s/title is %r" % (key, title))
    volume["title"] = title
    preview = container.get(key + "/preview")
    volume["preview"] = None
    if preview is not None:
        if not isinstance(preview, GwyObject) or preview.type_name != "GwyDataField":
            raise GwyError("%s/preview is not a GwyDataField" % key)
        shown = {name: field(preview, name, int) for name in ("xres", "yres")}
        shown.update({name: field(preview, name, float) for name in ("xreal", "yreal")})
        shown["unit_xy"], shown["unit_z"] = unit(preview, "si_unit_xy"), unit(preview, "si_unit_z")
        values = field(preview, "data", numpy.ndarray)
        if values.size != shown["xres"] * shown["yres"]:
            raise GwyError("the preview is %d x %d but holds %d values" % (shown["xres"], shown["yres"], values.size))
        shown["data"] = values.reshape(shown["yres"], shown["xres"])
        volume["preview"] = shown
    return volume
