#!/usr/bin/env python3
"""Opens the NetCDF stacks of citsconv-stack --netcdf with the readers Python users open them
with, each with no settings, and checks what they read, not only that the files open.

In scratch folders it makes data sets of random samples (one ending early, for slopes and
means not measured) and writes NetCDF stacks of CITS images, differences, slopes and window
means, with image numbers or a bias sweep (upwards and downwards), with and without a scan
size. For each stack:

- netCDF4-python finds a 64-bit offset file with the dimensions (image or bias, y, x), the
  coordinate variables and the data variable, its values those of the raw stack that
  citsconv-stack writes with the same arguments without --netcdf (current as uint16 through
  _Unsigned, difference as int16, dIdV and current_mean as float32 with NaN where not
  measured), the coordinates the images' places (a difference k + 1 minus k at k + 1/2, or
  their bias in V) and the pixels' centres in nm (or their numbers), units and long_name on
  every variable, and the global attributes;
- xarray.open_dataset with the netcdf4 engine and with the scipy engine gives the same
  dataset, and with a bias, sel(bias=0.4, method="nearest") the map of the image whose bias
  is nearest 0.4 V, on a sweep downwards too;
- ncdump -h shows the dimensions, the variables and the attributes.

One stack past 4 GiB (1024 x 1024 pixels x 2100 images, from a sparse spectroscopy file with
a few known samples) is written to /dev/shm where it has room, else to the scratch folder,
opened by xarray with both engines, netCDF4-python and ncdump -h, its known samples near the
end read back, and deleted.

usage: netcdf_readers_test.py [--scratch DIR] CITSCONV_STACK CITSCONV_EXAMPLE
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

try:
    import netCDF4
    import numpy
    import xarray
except ImportError as missing:
    sys.exit("%s: install Debian packages python3-netcdf4 python3-xarray python3-scipy python3-numpy for the "
             "NetCDF readers test" % missing)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cases"))
from dataset import DataSet as CaseDataSet  # noqa: E402

RUN_TIMEOUT = 300
CUT_PIXEL = 200  # data set 3 ends 3.5 samples into this pixel's record
ENGINES = ("netcdf4", "scipy")


class Failure(Exception):
    pass


def run(command, folder=None, timeout=RUN_TIMEOUT):
    """Runs a command; returns its standard output; fails on a non-zero status, on anything on
    standard error, or after timeout seconds, ending the command's whole process group."""
    with subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, start_new_session=True) as proc:
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise Failure("%s did not end within %d s" % (" ".join(command), timeout))
    if proc.returncode != 0 or err:
        raise Failure("%s ended with status %d:\n%s%s" % (" ".join(command), proc.returncode, out, err))
    return out


def program_version():
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")) as f:
        return re.search(r"project\(citsconv VERSION ([0-9.]+)", f.read()).group(1)


class DataSet:
    def __init__(self, folder, number, columns, rows, images, stack_binary):
        self.folder, self.number, self.stack_binary = folder, number, stack_binary
        self.columns, self.rows, self.images = columns, rows, images

    def path(self, name):
        return os.path.join(self.folder, name)


class Stack:
    """A stack that citsconv-stack --netcdf writes and what it should hold. kind is "stack",
    "differences", ("slope", W) or ("mean", W); bias is (START, END) and scan (WIDTH, HEIGHT)
    as typed, or None."""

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
        self.name = self.raw_name + ".nc"
        kind_arguments = ["--%s" % self.window[0], str(self.window[1])] if self.window else \
            ["--differences"] if self.differences else []
        self.raw_arguments = kind_arguments + (["--bias", bias[0], bias[1]] if bias else []) + \
            (["--scan-size", scan[0], scan[1]] if scan else []) + [data.number] + \
            ([] if self.whole else [str(self.first), str(self.last)])
        self.arguments = ["--netcdf"] + self.raw_arguments
        self.variable = {None: "current", "slope": "dIdV", "mean": "current_mean"}[
            self.window[0] if self.window else None] if not self.differences else "difference"
        self.dtype = numpy.float32 if self.window else numpy.int16 if self.differences else numpy.uint16
        self.along = "bias" if bias else "image"

    def describe(self):
        return "citsconv-stack %s writes %s (%d x %d x %d)" % (" ".join(self.arguments), self.name, self.data.columns,
                                                               self.data.rows, self.count)

    def write(self):
        """Writes the NetCDF stack, and the raw stack of the same arguments, which it should hold
        (the raw stack is removed again)."""
        run([self.data.stack_binary] + self.arguments, self.data.folder)
        run([self.data.stack_binary] + self.raw_arguments, self.data.folder)
        raw_path = self.data.path(self.raw_name)
        dtype = ">f4" if self.window else ">i2" if self.differences else ">u2"
        self.expected = numpy.fromfile(raw_path, dtype=dtype).astype(self.dtype).reshape(
            self.count, self.data.rows, self.data.columns)
        os.remove(raw_path)
        places = numpy.arange(self.first, self.first + self.count) + (0.5 if self.differences else 0)
        if self.bias:
            start, end = float(self.bias[0]), float(self.bias[1])
            places = start + places * (end - start) / (self.data.images - 1)
        self.places = places
        if self.scan:
            width, height = float(self.scan[0]), float(self.scan[1])
            self.x = (numpy.arange(self.data.columns) + 0.5) * width / self.data.columns
            self.y = (numpy.arange(self.data.rows) + 0.5) * height / self.data.rows
        else:
            self.x, self.y = numpy.arange(self.data.columns), numpy.arange(self.data.rows)

    def units(self):
        """Each variable's units and long_name."""
        slope_unit = "counts/V" if self.bias else "counts/image"
        data = {"current": ("counts", "current"), "difference": ("counts", "difference"),
                "dIdV": (slope_unit, "dI/dV"), "current_mean": ("counts", "window mean")}[self.variable]
        units = {self.variable: data,
                 self.along: ("V", "bias") if self.bias else ("1", "CITS image number"),
                 "x": ("nm", "x") if self.scan else ("1", "pixel column"),
                 "y": ("nm", "y") if self.scan else ("1", "pixel line")}
        return units

    def global_attributes(self):
        n, a, b = self.data.number, self.first, self.last
        if self.differences:
            words = "difference images %d-%d to %d-%d" % (a + 1, a, b, b - 1)
        elif self.window:
            words = "%s maps %d-%d, window k-%d to k+%d" % ("slope" if self.window[0] == "slope" else "window-mean",
                                                            a, b, self.window[1], self.window[1])
        else:
            words = "CITS images %d-%d" % (a, b)
        want = {"Conventions": "CF-1.8", "title": "Data set %s: %s" % (n, words),
                "source": "citsconv " + program_version(), "data_set": "tp%s, ts%s" % (n, n)}
        if self.window:
            want["window"] = "images k-%d to k+%d" % (self.window[1], self.window[1])
        return want


def same_values(got, want):
    return got.shape == want.shape and got.dtype == want.dtype and numpy.array_equal(
        got, want, equal_nan=want.dtype.kind == "f")


def close(got, want):
    return numpy.shape(got) == numpy.shape(want) and numpy.allclose(got, want, rtol=1e-12, atol=1e-12)


def check_netcdf4(stack):
    with netCDF4.Dataset(stack.data.path(stack.name)) as f:
        if f.data_model != "NETCDF3_64BIT_OFFSET":
            raise Failure("%s is %s" % (stack.name, f.data_model))
        dims = {name: len(d) for name, d in f.dimensions.items()}
        want_dims = {stack.along: stack.count, "y": stack.data.rows, "x": stack.data.columns}
        if dims != want_dims or list(f.variables) != [stack.along, "y", "x", stack.variable]:
            raise Failure("%s has the dimensions %s and the variables %s" % (stack.name, dims, list(f.variables)))
        data = f.variables[stack.variable]
        if data.dimensions != (stack.along, "y", "x"):
            raise Failure("%s: %s has the dimensions %s" % (stack.name, stack.variable, data.dimensions))
        # The values as stored: netCDF4 masks what it takes for fill values, but keeps them.
        values = numpy.ma.getdata(data[:])
        if not same_values(values, stack.expected):
            raise Failure("%s: %s holds %s %s, not the raw stack's values" % (stack.name, stack.variable,
                                                                               values.dtype, values.shape))
        for name, coordinate in ((stack.along, stack.places), ("y", stack.y), ("x", stack.x)):
            if not close(f.variables[name][:], coordinate):
                raise Failure("%s: %s is %s, not %s" % (stack.name, name, f.variables[name][:], coordinate))
        for name, (unit, long_name) in stack.units().items():
            got = (f.variables[name].units, f.variables[name].long_name)
            if got != (unit, long_name):
                raise Failure("%s: %s has units and long_name %s, not %s" % (stack.name, name, got, (unit, long_name)))
        got = {name: f.getncattr(name) for name in stack.global_attributes()}
        if got != stack.global_attributes():
            raise Failure("%s has the global attributes %s" % (stack.name, f.__dict__))


def check_xarray(stack, engine):
    with xarray.open_dataset(stack.data.path(stack.name), engine=engine) as ds:
        data = ds[stack.variable]
        if data.dims != (stack.along, "y", "x") or not same_values(data.values, stack.expected):
            raise Failure("%s: %s is %s %s %s, not the raw stack's values" % (stack.name, stack.variable, data.dims,
                                                                               data.dtype, data.shape))
        for name, coordinate in ((stack.along, stack.places), ("y", stack.y), ("x", stack.x)):
            if name not in ds.coords or not close(ds[name].values, coordinate):
                raise Failure("%s: the coordinate %s is %s" % (stack.name, name,
                                                              ds[name].values if name in ds else None))
        for name, (unit, long_name) in stack.units().items():
            if (ds[name].attrs.get("units"), ds[name].attrs.get("long_name")) != (unit, long_name):
                raise Failure("%s: %s has the attributes %s" % (stack.name, name, ds[name].attrs))
        if {name: ds.attrs.get(name) for name in stack.global_attributes()} != stack.global_attributes():
            raise Failure("%s has the global attributes %s" % (stack.name, ds.attrs))
        if stack.bias:
            nearest = int(numpy.argmin(numpy.abs(stack.places - 0.4)))
            picked = data.sel(bias=0.4, method="nearest")
            if not same_values(picked.values, stack.expected[nearest]) or float(picked.bias) != stack.places[nearest]:
                raise Failure("%s: sel(bias=0.4, method='nearest') gives the map at %s V, not the one at %s V"
                              % (stack.name, float(picked.bias), stack.places[nearest]))


def check_ncdump(stack):
    header = run(["ncdump", "-h", stack.name], stack.data.folder)
    kind = "float" if stack.window else "short"
    want = ["\t%s = %d ;" % (stack.along, stack.count), "\ty = %d ;" % stack.data.rows,
            "\tx = %d ;" % stack.data.columns, "\tdouble %s(%s) ;" % (stack.along, stack.along),
            "\t%s %s(%s, y, x) ;" % (kind, stack.variable, stack.along), '\t\t:Conventions = "CF-1.8" ;']
    if not stack.window and not stack.differences:
        want.append('\t\t%s:_Unsigned = "true" ;' % stack.variable)
    missing = [line for line in want if line not in header.splitlines()]
    if missing:
        raise Failure("ncdump -h %s lacks %s; it shows:\n%s" % (stack.name, missing, header))


CHECKS = [("netCDF4-python", check_netcdf4)] + \
    [("xarray (%s)" % engine, lambda stack, engine=engine: check_xarray(stack, engine)) for engine in ENGINES] + \
    [("ncdump -h", check_ncdump)]


def stack_table(data1, data2, data3):
    """Data set 1 is 64 x 64 x 32, 2 is 37 x 11 x 13, 3 is 37 x 11 x 13 ending inside pixel CUT_PIXEL."""
    return [
        Stack(data1, "stack"),
        Stack(data1, "stack", 5, 20, bias=("-1", "1"), scan=("50", "50")),
        Stack(data1, "differences", 3, 9),
        Stack(data1, ("slope", 8), bias=("1", "-1")),                   # downwards: the bias descends
        Stack(data1, ("slope", 3), 4, 27, bias=("-.2", "+.6")),
        Stack(data1, ("mean", 2), 5, 20, scan=("20", "12.5")),
        Stack(data2, "stack", 2, 12),                                   # odd: padded
        Stack(data2, "differences", bias=("0.5", "-0.5"), scan=("3", "1")),
        Stack(data2, ("mean", 1), 0, 12, bias=("-2", "2")),
        Stack(data3, ("slope", 2)),                                     # NaN where not measured
        Stack(data3, ("mean", 3), 2, 11, bias=("1", "0")),
        Stack(data3, "stack"),
    ]


# Past 4 GiB: 2 MiB images, the 2048th and later ones beyond the 4 GiB mark, with the bias
# from +1 V down to -1 V.
BIG_COLUMNS, BIG_ROWS, BIG_IMAGES = 1024, 1024, 2100
BIG_KNOWN = {  # (CITS image, line, column): sample
    (0, 0, 0): 0x0101, (2048, 5, 7): 0xBEEF, (2098, 1000, 7): 0x1234, (2099, 1023, 1023): 0xFFFF,
}


def big_scratch(fallback):
    """/dev/shm where it has room for the stack, else fallback."""
    need = 2 * BIG_COLUMNS * BIG_ROWS * BIG_IMAGES + (256 << 20)
    for place in ("/dev/shm", fallback):
        if os.path.isdir(place) and os.access(place, os.W_OK) and shutil.disk_usage(place).free > need:
            return place
    raise Failure("no room for the stack past 4 GiB (%.1f GB) in /dev/shm or %s" % (need / 1e9, fallback))


def check_past_4_gib(stack_binary, fallback, report):
    places = []
    if not report("room for the stack past 4 GiB", lambda: places.append(big_scratch(fallback))):
        return
    with tempfile.TemporaryDirectory(prefix="citsconv-netcdf-big-", dir=places[0]) as folder:
        CaseDataSet(number="4", columns=BIG_COLUMNS, rows=BIG_ROWS, images=BIG_IMAGES,
                    sparse_size=2 * BIG_COLUMNS * BIG_ROWS * BIG_IMAGES,
                    sparse_samples={2 * (k + BIG_IMAGES * (x + BIG_COLUMNS * y)): v
                                    for (k, y, x), v in BIG_KNOWN.items()}).build(folder)
        name = "tz4_stack.nc"
        path = os.path.join(folder, name)
        arguments = ["--netcdf", "--bias", "1", "-1", "4"]

        def write():
            run([stack_binary] + arguments, folder)
            if os.path.getsize(path) <= 1 << 32:
                raise Failure("%s is not past 4 GiB" % name)

        if not report("citsconv-stack %s writes %s (%d x %d x %d) in %s" % (
                " ".join(arguments), name, BIG_COLUMNS, BIG_ROWS, BIG_IMAGES, places[0]), write):
            return
        known = dict(BIG_KNOWN)
        known.update({(2099, 0, 0): 0, (2050, 1023, 1023): 0})

        def bias(k):
            return 1 + k * -2 / (BIG_IMAGES - 1)

        def check_xarray_big(engine):
            with xarray.open_dataset(path, engine=engine) as ds:
                current = ds.current
                if current.shape != (BIG_IMAGES, BIG_ROWS, BIG_COLUMNS) or current.dtype != numpy.uint16:
                    raise Failure("%s: current is %s %s" % (name, current.dtype, current.shape))
                wrong = {point: int(current[point]) for point, value in known.items() if int(current[point]) != value}
                if wrong or not numpy.isclose(float(ds.bias[-1]), -1.0):
                    raise Failure("%s: read %s, the last bias %s" % (name, wrong, float(ds.bias[-1])))
                # The last image by its bias, past 4 GiB.
                last = current.sel(bias=bias(BIG_IMAGES - 1) + 1e-6, method="nearest")
                if int(last[1023, 1023]) != 0xFFFF:
                    raise Failure("%s: sel(bias=-1, method='nearest') is not the last image" % name)

        def check_netcdf4_big():
            with netCDF4.Dataset(path) as f:
                data = f.variables["current"]
                wrong = {point: int(data[point]) for point, value in known.items() if int(data[point]) != value}
                if wrong or f.data_model != "NETCDF3_64BIT_OFFSET":
                    raise Failure("%s (%s): read %s" % (name, f.data_model, wrong))

        def check_ncdump_big():
            header = run(["ncdump", "-h", name], folder)
            if "\tshort current(bias, y, x) ;" not in header.splitlines():
                raise Failure("ncdump -h %s shows:\n%s" % (name, header))

        for engine in ENGINES:
            report("xarray (%s): %s past 4 GiB" % (engine, name), lambda engine=engine: check_xarray_big(engine))
        report("netCDF4-python: %s past 4 GiB" % name, check_netcdf4_big)
        report("ncdump -h: %s past 4 GiB" % name, check_ncdump_big)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scratch", default=tempfile.gettempdir())
    parser.add_argument("citsconv_stack")
    parser.add_argument("citsconv_example")
    args = parser.parse_args()
    stack_binary, example = os.path.abspath(args.citsconv_stack), os.path.abspath(args.citsconv_example)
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

    with tempfile.TemporaryDirectory(prefix="citsconv-netcdf-readers-", dir=args.scratch) as scratch:
        sets = []
        for number, (columns, rows, images) in (("1", (64, 64, 32)), ("2", (37, 11, 13)), ("3", (37, 11, 13))):
            folder = os.path.join(scratch, "data" + number)
            run([example, "--size", str(columns), str(rows), str(images), "--number", number, "--random", folder])
            if number == "3":
                os.truncate(os.path.join(folder, "ts3"), 2 * images * CUT_PIXEL + 7)
            sets.append(DataSet(folder, number, columns, rows, images, stack_binary))
        for stack in stack_table(*sets):
            if not report(stack.describe(), stack.write):
                continue
            for reader, check in CHECKS:
                report("%s: %s" % (reader, stack.name), lambda: check(stack))
    check_past_4_gib(stack_binary, args.scratch, report)

    print("NetCDF readers test took %.1f s" % (time.monotonic() - started))
    print("%d passed, %d failed" % (counts["passed"], counts["failed"]))
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
