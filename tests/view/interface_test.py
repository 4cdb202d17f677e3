"""The interface of citsconv-view, driven over HTTP against the real binary
and compared with the image files that citsconv and citsconv-stack write.

    interface_test.py [--wine] CITSCONV_VIEW CITSCONV CITSCONV_STACK

With --wine both are Windows programs, run under wine; there only SIGINT is
sent, which wine gives the program as Ctrl-C, and the browser is not tried.
"""

import json
import math
import os
import signal
import struct
import socket
import subprocess
import sys
import tempfile
import threading

import viewer as viewer_module
from viewer import DataSet, Viewer, samples, wait_until

WINE = sys.argv[1:2] == ["--wine"]
VIEW, CITSCONV, STACK = (os.path.abspath(p) for p in sys.argv[1 + WINE:4 + WINE])
if WINE:
    from run_cases import start_wine
    start_wine(os.path.join(os.path.dirname(VIEW), "wine"))
    viewer_module.PREFIX = ["wine"]
failures = []
scratch_root = tempfile.TemporaryDirectory(prefix="citsconv-view-test-")


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def folder_with(*data_sets):
    """A new scratch folder holding the data sets."""
    folder = tempfile.mkdtemp(dir=scratch_root.name)
    for data_set in data_sets:
        data_set.build(folder)
    return folder


def citsconv_product(folder, replies, name):
    """The image file that citsconv writes for the replies, removed again with its parameter copy."""
    run = subprocess.run([*viewer_module.PREFIX, CITSCONV], cwd=folder, input=replies.encode(), stdout=subprocess.PIPE)
    assert run.returncode == 0, run.stdout
    with open(os.path.join(folder, name), "rb") as f:
        data = f.read()
    os.remove(os.path.join(folder, name))
    os.remove(os.path.join(folder, "tp" + name[2:]))
    return data


def stack_product(folder, arguments, name):
    """The file that citsconv-stack writes for the arguments, removed again with its parameter copy."""
    run = subprocess.run([*viewer_module.PREFIX, STACK, *arguments.split()], cwd=folder, capture_output=True)
    assert run.returncode == 0, run.stderr
    with open(os.path.join(folder, name), "rb") as f:
        data = f.read()
    os.remove(os.path.join(folder, name))
    os.remove(os.path.join(folder, "tp" + os.path.splitext(name)[0][2:]))
    return data


def expected_image(data, d, k, minus=None):
    """Image k (or k - minus) of the spectroscopy bytes: 0 where a pixel's sample is not wholly there."""
    out = []
    for p in range(d.rows * d.columns):
        def sample(image):
            at = 2 * (image + d.images * p)
            return int.from_bytes(data[at:at + 2], "big") if at + 2 <= len(data) else None
        a = sample(k)
        if minus is None:
            out.append(a or 0)
        else:
            b = sample(minus)
            out.append(0 if a is None or b is None else a - b)
    return samples(*out)


def starting():
    """Failures before serving: the reasons of citsconv-stack, status 1; bad use, status 2."""
    print("start: bad use, data set failures, help, a port already taken")
    folder = folder_with(DataSet(number="1"), DataSet(number="2", without=("spectroscopy",)),
                         DataSet(number="3", parameter_size=167), DataSet(number="4", images=0),
                         DataSet(number="5", columns=0), DataSet(number="6", rows=0))
    usage = ("Usage: citsconv-view [--port P] [--no-browser] [--bias FIRST LAST]\n"
             "                     [--scan-size WIDTH HEIGHT] N\n")
    table = [
        ([], 2, "citsconv-view: No data set given\n"),
        (["x1"], 2, "citsconv-view: Not a number: \"x1\"\n"),
        (["12345"], 2, "citsconv-view: File number of more than four digits: 12345\n"),
        (["1", "2"], 2, "citsconv-view: More than one data set given\n"),
        (["--port", "70000", "1"], 2, "citsconv-view: Not a port: \"70000\"\n"),
        (["--port"], 2, "citsconv-view: --port without a port\n"),
        (["--verbose", "1"], 2, "citsconv-view: Unknown option: --verbose\n"),
        (["--bias", "0.1", "0.1", "1"], 2,
         "citsconv-view: The bias of the first and the last image is the same: 0.1 0.1\n"),
        (["--bias", "-0.2", "2e-1", "1"], 2, "citsconv-view: Not a bias in volts: \"2e-1\"\n"),
        (["--bias", "0,1", "1", "1"], 2, "citsconv-view: Not a bias in volts: \"0,1\"\n"),
        (["1", "--bias", "-1"], 2, "citsconv-view: --bias without FIRST and LAST\n"),
        (["--bias", "1", "2", "--bias", "1", "2", "1"], 2, "citsconv-view: --bias given twice\n"),
        (["--scan-size", "0", "5", "1"], 2, "citsconv-view: Not a length in nm above 0: \"0\"\n"),
        (["--scan-size", "5", "1e2", "1"], 2, "citsconv-view: Not a length in nm above 0: \"1e2\"\n"),
        (["1", "--scan-size", "5"], 2, "citsconv-view: --scan-size without WIDTH and HEIGHT\n"),
        (["--scan-size", "5", "5", "--scan-size", "5", "5", "1"], 2, "citsconv-view: --scan-size given twice\n"),
        (["9"], 1, "citsconv-view: Can't open parameter file\n"),
        (["2"], 1, "citsconv-view: Can't open spectroscopy file\n"),
        (["3"], 1, "citsconv-view: Parameter file too short\n"),
        (["4"], 1, "citsconv-view: No CITS images in this data set\n"),
        (["5"], 1, "citsconv-view: No pixels in this data set\n"),
        (["6"], 1, "citsconv-view: No pixels in this data set\n"),
    ]
    for arguments, status, first_line in table:
        run = subprocess.run([*viewer_module.PREFIX, VIEW, "--no-browser", *arguments], cwd=folder,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        errors = run.stderr.decode().replace("\r\n", "\n")
        expected = first_line + (usage if status == 2 else "")
        check(run.returncode == status and errors.startswith(expected) and run.stdout == b"",
              "start %s: status %d, stderr %r" % (arguments, run.returncode, errors))
    run = subprocess.run([*viewer_module.PREFIX, VIEW, "--help"], capture_output=True, timeout=30)
    check(run.returncode == 0 and run.stdout.decode().replace("\r\n", "\n").startswith(usage) and run.stderr == b"",
          "--help")

    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        run = subprocess.run([*viewer_module.PREFIX, VIEW, "--no-browser", "--port", str(port), "1"], cwd=folder,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        check(run.returncode == 1 and run.stdout == b"" and run.stderr.decode().startswith(
            "citsconv-view: Can't listen on 127.0.0.1:%d: " % port) and run.stderr.count(b"\n") == 1,
            "port taken: %d %r" % (run.returncode, run.stderr))
    check(sorted(os.listdir(folder)) == ["tp1", "tp2", "tp3", "tp4", "tp5", "tp6", "ts1", "ts3", "ts4", "ts5", "ts6"],
          "files made")


def images():
    """Images and differences byte for byte as citsconv writes them, block edges and a short file included."""
    print("images: every image and some differences against citsconv, full and short files, TIFF")
    for d in (DataSet(columns=5, rows=3, images=70), DataSet(columns=5, rows=3, images=70, cut_to=1001)):
        folder = folder_with(d)
        data = d.spectroscopy_bytes()
        with Viewer(VIEW, folder) as viewer:
            info = json.loads(viewer.get("/api/dataset"))
            complete = min(15, len(data) // 140)
            check(info["columns"] == 5 and info["rows"] == 3 and info["images"] == 70 and info["pixels"] == 15
                  and info["completePixels"] == complete and info["fileBytes"] == len(data), "dataset %r" % info)
            # Up, then down again, then jumps: every image through every block that holds it.
            for k in list(range(70)) + list(range(69, -1, -1)) + [0, 69, 35, 1, 68]:
                status, headers, body = viewer.request("/api/image?k=%d" % k)
                check(status == 200 and body == expected_image(data, d, k), "image %d (cut %s)" % (k, d.cut_to))
                check(headers["content-type"] == "application/octet-stream", "image content type")
                measured = sum(1 for p in range(15) if 2 * (k + 70 * p) + 2 <= len(data))
                check(headers["x-measured-pixels"] == str(measured), "measured pixels of image %d" % k)
            # The conductance maps, k + 1 minus k, up and down through their blocks.
            for k in list(range(69)) + list(range(68, -1, -1)):
                check(viewer.get("/api/image?k=%d&minus=%d" % (k + 1, k)) == expected_image(data, d, k + 1, k),
                      "difference %d-%d (cut %s)" % (k + 1, k, d.cut_to))
            for k in (0, 7, 69):
                check(viewer.get("/api/image?k=%d" % k) == citsconv_product(folder, "1\n1\n%d\n" % k, "tz1_%d" % k),
                      "image %d as citsconv writes it" % k)
            for k1, k2 in ((7, 3), (3, 7), (69, 0), (5, 5), (8, 7)):
                check(viewer.get("/api/image?k=%d&minus=%d" % (k1, k2)) ==
                      citsconv_product(folder, "1\n2\n%d\n%d\n" % (k1, k2), "tz1_%d-%d" % (k1, k2)),
                      "difference %d-%d as citsconv writes it" % (k1, k2))
            # A difference of images that are not neighbours, which citsconv-stack does not write.
            signed = viewer.get("/api/image.tif?k=7&minus=3")
            check(signed.endswith(viewer.get("/api/image?k=7&minus=3")) and
                  len(signed) == len(viewer.get("/api/image.tif?k=7")), "TIFF of 7-3")

    # An image larger than the viewer keeps in memory is written as it is made.
    d = DataSet(columns=1600, rows=1500, images=2, values=[i * 7 for i in range(1600 * 1500 * 2)])
    folder = folder_with(d)
    with Viewer(VIEW, folder) as viewer:
        check(viewer.get("/api/image?k=1") == citsconv_product(folder, "1\n1\n1\n", "tz1_1"), "large image")
        status, headers, body = viewer.request("/api/image?k=1", method="HEAD")
        check(status == 200 and body == b"" and headers["content-length"] == str(2 * 1600 * 1500), "HEAD of an image")


def mean_text(values):
    """The mean with three decimals, rounded half up, as exact as the values."""
    thousandths = (sum(values) * 2000 + len(values)) // (2 * len(values))
    return "%d.%03d" % divmod(thousandths, 1000)


def window_values(values, k, window):
    """(j, value) of the held values of image k's window."""
    n = len(values)
    return [(j, values[j]) for j in range(max(0, k - window), min(n - 1, k + window) + 1) if values[j] is not None]


def reference_slope(values, k, window):
    """The least-squares slope through the window's held values, None for fewer than two."""
    points = window_values(values, k, window)
    if len(points) < 2:
        return None
    mean_j = sum(j for j, _ in points) / len(points)
    mean_v = sum(v for _, v in points) / len(points)
    return (sum((j - mean_j) * (v - mean_v) for j, v in points) /
            sum((j - mean_j) ** 2 for j, _ in points))


def reference_mean(values, k, window):
    points = window_values(values, k, window)
    return sum(v for _, v in points) / len(points) if points else None


def as_float32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def same_float(text, value):
    """A field of the CSV against the reference: empty for None, else the same float32 within rounding."""
    if value is None:
        return text == ""
    return text != "" and math.isclose(float(text), as_float32(value), rel_tol=2e-7, abs_tol=1e-9)


def spectra():
    """Single pixels and rectangle means, their slopes, and the bias; a short file leaves fields empty."""
    print("spectra: pixels and rectangle means with slopes and bias, full and short files")
    d = DataSet(columns=4, rows=3, images=9, values=[(i * 7919) % 65536 for i in range(108)], cut_to=171)
    folder = folder_with(d)
    data = d.spectroscopy_bytes()

    def sample(x, y, k):
        at = 2 * (k + 9 * (x + 4 * y))
        return int.from_bytes(data[at:at + 2], "big") if at + 2 <= len(data) else None

    def check_csv(path, values, texts, window, bias=None):
        lines = viewer.get(path).decode().splitlines()
        header = "image,bias_V,value,slope,slope_per_V" if bias else "image,value,slope"
        good = lines[0] == header and len(lines) == 10
        for k in range(9 if good else 0):
            fields = lines[k + 1].split(",")
            slope = reference_slope(values, k, window)
            if bias:
                step = (bias[1] - bias[0]) / 8
                good &= math.isclose(float(fields.pop(1)), bias[0] + k * step, rel_tol=1e-8, abs_tol=1e-12)
                good &= same_float(fields.pop(), None if slope is None else as_float32(slope) / step)
            good &= fields[:2] == [str(k), texts[k]] and same_float(fields[2], slope)
        check(good, "%s: %r" % (path, lines))

    with Viewer(VIEW, folder) as viewer:
        # Pixels whole, cut inside their record (3,1 holds 6 images), and missing.
        for x, y in ((0, 0), (3, 1), (0, 2), (3, 2)):
            values = [sample(x, y, k) for k in range(9)]
            texts = ["" if v is None else str(v) for v in values]
            status, headers, _ = viewer.request("/api/spectrum?x=%d&y=%d" % (x, y))
            check(status == 200 and headers["content-type"] == "text/csv", "spectrum content type")
            check_csv("/api/spectrum?x=%d&y=%d" % (x, y), values, texts, 5)
            check_csv("/api/spectrum?x=%d&y=%d&window=2" % (x, y), values, texts, 2)
        # Means, and the slope of the mean spectrum, with windows reaching past both ends.
        for x, y, w, h, window in ((0, 0, 4, 3, 1), (1, 1, 2, 2, 3), (2, 2, 1, 1, 5), (0, 1, 4, 2, 20)):
            means, texts = [], []
            for k in range(9):
                held = [sample(i, j, k) for j in range(y, y + h) for i in range(x, x + w)]
                held = [v for v in held if v is not None]
                means.append(sum(held) / len(held) if held else None)
                texts.append(mean_text(held) if held else "")
            check_csv("/api/spectrum?x=%d&y=%d&width=%d&height=%d&window=%d" % (x, y, w, h, window),
                      means, texts, window)
        # A bias in the request; upward and downward sweeps.
        values = [sample(1, 0, k) for k in range(9)]
        texts = [str(v) for v in values]
        check_csv("/api/spectrum?x=1&y=0&bias=-0.2,0.2", values, texts, 5, (-0.2, 0.2))
        check_csv("/api/spectrum?x=1&y=0&window=3&bias=1.5,-.5", values, texts, 3, (1.5, -0.5))
        info = json.loads(viewer.get("/api/dataset"))
        check(info["bias"] is None and info["scan_size_nm"] is None, "no bias nor scan size without them")
    # The server's bias and scan size, and a request's that win over them (an empty one: none).
    with Viewer(VIEW, folder, extra=("--no-browser", "--bias", "-0.4", "+0.4", "--scan-size", "25", "12.5")) as viewer:
        info = json.loads(viewer.get("/api/dataset"))
        check(info["bias"] == [-0.4, 0.4] and info["scan_size_nm"] == [25, 12.5],
              "the server's bias and scan size in the data set: %r" % info)
        info = json.loads(viewer.get("/api/dataset?bias=&scan_size=1,2.5"))
        check(info["bias"] is None and info["scan_size_nm"] == [1, 2.5], "the request's: %r" % info)
        check_csv("/api/spectrum?x=1&y=0", values, texts, 5, (-0.4, 0.4))
        check_csv("/api/spectrum?x=1&y=0&bias=0,1", values, texts, 5, (0, 1))
        check_csv("/api/spectrum?x=1&y=0&bias=", values, texts, 5)


def maps():
    """Slope and window-mean maps against their definition, through the blocks, windows past both ends, a cut file."""
    print("maps: slopes and window means of every image, full and short files, TIFF")
    for d in (DataSet(columns=5, rows=3, images=45), DataSet(columns=5, rows=3, images=45, cut_to=1001)):
        folder = folder_with(d)
        data = d.spectroscopy_bytes()
        spectra = []
        for p in range(15):
            spectra.append([int.from_bytes(data[2 * (k + 45 * p):2 * (k + 45 * p) + 2], "big")
                            if 2 * (k + 45 * p) + 2 <= len(data) else None for k in range(45)])
        with Viewer(VIEW, folder) as viewer:
            for kind, reference in (("slope", reference_slope), ("mean", reference_mean)):
                for window in (1, 5, 60):
                    for k in list(range(45)) + list(range(44, -1, -7)):
                        status, headers, body = viewer.request("/api/map?k=%d&kind=%s&window=%d" % (k, kind, window))
                        got = struct.unpack("<15f", body) if status == 200 and len(body) == 60 else ()
                        expected = [reference(spectrum, k, window) for spectrum in spectra]
                        good = len(got) == 15 and all(
                            math.isnan(g) if e is None else math.isclose(g, as_float32(e), rel_tol=2e-7, abs_tol=1e-9)
                            for g, e in zip(got, expected))
                        check(good and headers["content-type"] == "application/octet-stream",
                              "%s map %d window %d (cut %s): %r" % (kind, k, window, d.cut_to, got))
            # The slope at a pixel is its spectrum's slope, to the last digit.
            lines = viewer.get("/api/spectrum?x=2&y=1&window=4").decode().splitlines()
            slope_map = struct.unpack("<15f", viewer.get("/api/map?k=30&kind=slope&window=4"))
            field = lines[31].split(",")[2]
            check(field == "" if math.isnan(slope_map[7]) else float(field) == slope_map[7],
                  "map and spectrum agree: %r %r" % (lines[31], slope_map[7]))
    # A map larger than the viewer keeps in memory is made as it is sent.
    d = DataSet(columns=1100, rows=1000, images=3, values=[(i * 7) % 65536 for i in range(1100 * 1000 * 3)])
    with Viewer(VIEW, folder_with(d)) as viewer:
        body = viewer.get("/api/map?k=1&kind=slope&window=1")
        check(len(body) == 4 * 1100 * 1000 and struct.unpack_from("<3f", body, 4 * 999) ==
              (7.0, 7.0, 7.0), "large slope map")


def stack_files():
    """Every kind citsconv-stack writes, in each form the viewer serves it, byte for byte its file: from the
    cache, made as sent (a difference's TIFF, a map's), a file cut short, and images too large for the cache."""
    print("stack files: images, differences, slope and mean maps as citsconv-stack writes them")
    # (path, citsconv-stack's arguments, its file, the name the viewer gives) of image k, map k of window w.
    table = [
        ("/api/image?k={k}", "1 {k} {k}", "tz1_stack_{k}-{k}", "tz1_{k}"),
        ("/api/image.tif?k={k}", "--tiff 1 {k} {k}", "tz1_stack_{k}-{k}.tif", "tz1_{k}.tif"),
        ("/api/image?k={k1}&minus={k}", "--differences 1 {k} {k1}", "tz1_differences_{k}-{k1}", "tz1_{k1}-{k}"),
        ("/api/image.tif?k={k1}&minus={k}", "--differences --tiff 1 {k} {k1}", "tz1_differences_{k}-{k1}.tif",
         "tz1_{k1}-{k}.tif"),
        ("/api/map.tif?k={k}&kind=slope&window={w}", "--slope {w} --tiff 1 {k} {k}", "tz1_slope{w}_{k}-{k}.tif",
         "tz1_slope{w}_{k}-{k}.tif"),
        ("/api/map.tif?k={k}&kind=mean&window={w}", "--mean {w} --tiff 1 {k} {k}", "tz1_mean{w}_{k}-{k}.tif",
         "tz1_mean{w}_{k}-{k}.tif"),
        # With a bias, slopes per volt, and the files' notes; the page's map in its own byte order.
        ("/api/map.tif?k={k}&kind=slope&window={w}&bias=1,-1&scan_size=20,12.5",
         "--bias 1 -1 --scan-size 20 12.5 --slope {w} --tiff 1 {k} {k}", "tz1_slope{w}_{k}-{k}.tif",
         "tz1_slope{w}_{k}-{k}.tif"),
        ("/api/map?k={k}&kind=slope&window={w}&bias=-.3,.5", "--bias -.3 .5 --slope {w} 1 {k} {k}",
         "tz1_slope{w}_{k}-{k}", "tz1_slope{w}_{k}-{k}"),
        ("/api/image.tif?k={k1}&minus={k}&bias=0.5,-0.5&scan_size=3,3",
         "--bias 0.5 -0.5 --scan-size 3 3 --differences --tiff 1 {k} {k1}", "tz1_differences_{k}-{k1}.tif",
         "tz1_{k1}-{k}.tif"),
    ]
    # An image of 1640 x 1600 pixels is more than a quarter of a cache room:
    # none of its kinds is kept, every answer is made as sent, in pieces.
    data_sets = [(DataSet(columns=5, rows=3, images=12), dict(k=7, w=3)),
                 (DataSet(columns=5, rows=3, images=12, cut_to=2 * 12 * 8 + 17), dict(k=7, w=3)),
                 (DataSet(columns=1640, rows=1600, images=2), dict(k=0, w=1))]
    for d, numbers in data_sets:
        folder = folder_with(d)
        numbers["k1"] = numbers["k"] + 1
        with Viewer(VIEW, folder) as viewer:
            for path, arguments, name, viewer_name in table:
                path, arguments, name, viewer_name = (text.format(**numbers)
                                                      for text in (path, arguments, name, viewer_name))
                status, headers, body = viewer.request(path)
                tiff = name.endswith(".tif")
                made = stack_product(folder, arguments, name)
                if path.startswith("/api/map?"):
                    made = b"".join(made[i:i + 4][::-1] for i in range(0, len(made), 4))
                check(status == 200 and body == made and
                      headers["content-type"] == ("image/tiff" if tiff else "application/octet-stream") and
                      headers["content-disposition"] == 'attachment; filename="%s"' % viewer_name,
                      "%s (%d x %d, cut %s) as citsconv-stack %s writes it: %d" %
                      (path, d.columns, d.rows, d.cut_to, arguments, status))


def line_points(x0, y0, x1, y1):
    """The points of the line, from the rule: L = max(|dx|, |dy|) + 1, point i at the nearest pixel, halves up."""
    length = max(abs(x1 - x0), abs(y1 - y0)) + 1
    if length == 1:
        return [(x0, y0)]
    from fractions import Fraction
    at = lambda a, b, i: a + math.floor(Fraction(i * (b - a), length - 1) + Fraction(1, 2))
    return [(at(x0, x1, i), at(y0, y1, i)) for i in range(length)]


def hann(i, n):
    return 1.0 if n == 1 else 0.5 - 0.5 * math.cos(2 * math.pi * i / (n - 1))


def reference_fourier(values, columns, rows, apodise=False):
    """|F| of the map from the definition (holes at the mean, the mean taken away, Hann's window where asked),
    zero frequency at the centre."""
    held = [v for v in values if v is not None]
    mean = sum(held) / len(held) if held else 0.0
    m = [0.0 if v is None else v - mean for v in values]
    if apodise:
        m = [m[i] * hann(i % columns, columns) * hann(i // columns, rows) for i in range(len(m))]
    out = []
    for r in range(rows):
        for c in range(columns):
            u, v = (c - columns // 2) % columns, (r - rows // 2) % rows
            total = sum(m[y * columns + x] * complex(math.cos(2 * math.pi * (u * x / columns + v * y / rows)),
                                                     -math.sin(2 * math.pi * (u * x / columns + v * y / rows)))
                        for y in range(rows) for x in range(columns))
            out.append(abs(total))
    return out


def reference_symmetrised(view, columns, rows, symmetry, mirror, dx, dy):
    """The view symmetrised from the words: each frequency rotated by 2 pi r / S (and mirrored, v -> -v), read at
    its fractional index by bilinear interpolation, those more than 1e-6 outside left out, the mean."""
    out = []
    for j in range(rows):
        for i in range(columns):
            u, v = (i - columns // 2) / (columns * dx), (j - rows // 2) / (rows * dy)
            found = []
            for r in range(symmetry):
                a = 2 * math.pi * r / symmetry
                for m in ((1, -1) if mirror else (1,)):
                    x = columns // 2 + (math.cos(a) * u - math.sin(a) * v) * columns * dx
                    y = rows // 2 + m * (math.sin(a) * u + math.cos(a) * v) * rows * dy
                    if not (-1e-6 <= x <= columns - 1 + 1e-6 and -1e-6 <= y <= rows - 1 + 1e-6):
                        continue
                    x, y = min(max(x, 0.0), columns - 1), min(max(y, 0.0), rows - 1)
                    x0, y0 = int(math.floor(x)), int(math.floor(y))
                    x1, y1 = min(x0 + 1, columns - 1), min(y0 + 1, rows - 1)
                    fx, fy = x - x0, y - y0
                    at = lambda a_, b_: view[b_ * columns + a_]
                    found.append((1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) +
                                 fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1)))
            out.append(sum(found) / len(found))
    return out


def reference_peak(spectrum, low, high, window, step):
    """Where the slope (per volt by the step) of images low to high is largest, the first on a tie, refined by the
    parabola where both neighbours are in the range and measured; None for fewer than three slopes."""
    s = {k: reference_slope(spectrum, k, window) for k in range(low, high + 1)}
    s = {k: (None if v is None else v / step) for k, v in s.items()}
    measured = [k for k in s if s[k] is not None]
    if len(measured) < 3:
        return None
    best = measured[0]
    for k in measured:
        if s[k] > s[best]:
            best = k
    delta = 0.0
    if low <= best - 1 and best + 1 <= high and s[best - 1] is not None and s[best + 1] is not None:
        d = 2 * (s[best - 1] - 2 * s[best] + s[best + 1])
        if d != 0:
            delta = max(-0.5, min(0.5, (s[best - 1] - s[best + 1]) / d))
    return best + delta


def qpi():
    """Windowed and symmetrised Fourier views, dispersion cuts and peak and gap maps against their definitions."""
    print("QPI: windowed, symmetrised Fourier views, dispersion cuts, peak and gap maps, TIFF, bad requests")
    columns, rows, n = 8, 5, 10
    values = [(i * 7919 + (i * i * 31) % 977) % 65536 for i in range(columns * rows * n)]
    d = DataSet(columns=columns, rows=rows, images=n, values=values, cut_to=2 * n * 37 + 7)
    folder = folder_with(d)
    data = d.spectroscopy_bytes()

    def spectrum(p):
        return [int.from_bytes(data[2 * (k + n * p):2 * (k + n * p) + 2], "big")
                if 2 * (k + n * p) + 2 <= len(data) else None for k in range(n)]

    pixels = [spectrum(p) for p in range(columns * rows)]
    image = lambda k: [s[k] for s in pixels]

    def difference(a, b):
        return [None if x is None or y is None else ((x - y + 32768) % 65536) - 32768 for x, y in zip(a, b)]

    def close(got, expected, scale):
        return len(got) == len(expected) and all(abs(g - e) <= 2e-6 * scale for g, e in zip(got, expected))

    with Viewer(VIEW, folder) as viewer:
        # The Fourier view: window, symmetries, the mirror, pixels of 0.5 x 0.8 nm.
        for query, apodise, symmetry, mirror, dx, dy in (
                ("apodise=hann", True, 1, False, 1, 1),
                ("symmetry=4", False, 4, False, 1, 1),
                ("symmetry=6&mirror=x&apodise=hann&scan_size=4,4", True, 6, True, 0.5, 0.8),
                ("symmetry=3&apodise=none&scan_size=4,4", False, 3, False, 0.5, 0.8),
                ("symmetry=2&mirror=x", False, 2, True, 1, 1)):
            status, _, body = viewer.request("/api/fourier?k=4&" + query)
            got = struct.unpack("<%df" % (len(body) // 4), body) if status == 200 else ()
            plain = reference_fourier(image(4), columns, rows, apodise)
            expected = reference_symmetrised(plain, columns, rows, symmetry, mirror, dx, dy)
            check(close(got, expected, max(expected)), "Fourier view %s: %d %r" % (query, status, got[:4]))

        # Dispersion cuts of every kind: each map's view at the line's points, point by point.
        maps = {"value": [image(k) for k in range(n)],
                "value&minus=2": [difference(image(k), image(2)) for k in range(n)],
                "conductance": [difference(image(k + 1), image(k)) for k in range(n - 1)],
                "slope&window=2&bias=1,-0.8": [[None if reference_slope(s, k, 2) is None else
                                                reference_slope(s, k, 2) / -0.2 for s in pixels] for k in range(n)],
                "mean&window=3": [[reference_mean(s, k, 3) for s in pixels] for k in range(n)]}
        for ends in ((4, 2, 7, 0), (0, 4, 7, 0), (3, 3, 3, 3)):
            points = line_points(*ends)
            for kind, view_maps in maps.items():
                for query, apodise, symmetry, mirror in (("", False, 1, False), ("&apodise=hann&symmetry=6&mirror=x",
                                                                                True, 6, True)):
                    path = "/api/qcut?i0=%d&j0=%d&i1=%d&j1=%d&kind=%s%s" % (ends + (kind, query))
                    status, headers, body = viewer.request(path)
                    got = struct.unpack("<%df" % (len(body) // 4), body) if status == 200 else ()
                    views = [reference_symmetrised(reference_fourier(m, columns, rows, apodise), columns, rows,
                                                   symmetry, mirror, 1, 1) for m in view_maps]
                    expected = [views[g][y * columns + x] for x, y in points for g in range(len(view_maps))]
                    scale = max(max(v) for v in views) or 1.0
                    check(headers.get("x-points") == str(len(points)) and close(got, expected, scale),
                          "dispersion cut %s: %d %r" % (path, status, got[:4]))
        # Its TIFF: the same floats, big-endian, after a frame that says what they are.
        floats = viewer.get("/api/qcut?i0=0&j0=4&i1=7&j1=0&kind=slope&window=2&symmetry=4")
        status, headers, tiff = viewer.request("/api/qcut.tif?i0=0&j0=4&i1=7&j1=0&kind=slope&window=2&symmetry=4")
        check(status == 200 and tiff[:4] == b"MM\x00\x2a" and
              tiff.endswith(b"".join(floats[i:i + 4][::-1] for i in range(0, len(floats), 4))) and
              "symmetry: 4".encode("utf-16-be") in tiff and "Fourier views of slope maps".encode("utf-16-be") in tiff and
              headers["content-disposition"] == 'attachment; filename="tz1_qcut_0-4_7-0_slope2_sym4.tif"',
              "TIFF of a dispersion cut: %d %r" % (status, headers))

        # Peak maps of images low to high, gap maps around a centre, in images and in volts (bias FIRST at 0).
        for query, peak, gap, window, first, step in (
                ("kind=peak&first=1&last=8&window=1", (1, 8), None, 1, 0, 1),
                ("kind=peak&first=8&last=1&window=2&bias=0,1.8", (1, 8), None, 2, 0, 0.2),
                ("kind=peak&first=0&last=9&window=1&bias=1,-0.8", (0, 9), None, 1, 1, -0.2),
                ("kind=gap&centre=5&range=3&window=1", None, (5, 3), 1, 0, 1),
                ("kind=gap&centre=6&range=9&window=2&bias=1,-0.8", None, (6, 9), 2, 1, -0.2),
                ("kind=gap&centre=0&range=2&window=1", None, (0, 2), 1, 0, 1)):
            status, headers, body = viewer.request("/api/map?" + query)
            got = struct.unpack("<%df" % (len(body) // 4), body) if status == 200 else ()
            expected = []
            for s in pixels:
                if peak:
                    p = reference_peak(s, peak[0], peak[1], window, step)
                    expected.append(None if p is None else p if step == 1 else first + p * step)
                else:
                    centre, reach = gap
                    below = reference_peak(s, max(0, centre - reach), centre - 1, window, step)
                    above = reference_peak(s, centre + 1, min(n - 1, centre + reach), window, step)
                    expected.append(None if below is None or above is None else abs(above - below) / 2 * abs(step))
            good = len(got) == len(expected) and all(
                math.isnan(g) if e is None else math.isclose(g, as_float32(e), rel_tol=2e-7, abs_tol=1e-6)
                for g, e in zip(got, expected))
            # Below image 0 there is no peak: a gap there is NaN everywhere.
            check(good and any(e is not None for e in expected) == (gap != (0, 2)),
                  "map %s: %d %r %r" % (query, status, got[:6], expected[:6]))
        status, headers, tiff = viewer.request("/api/map.tif?kind=gap&centre=5&range=3&window=1&bias=1,-0.8")
        floats = viewer.get("/api/map?kind=gap&centre=5&range=3&window=1&bias=1,-0.8")
        check(status == 200 and tiff.endswith(b"".join(floats[i:i + 4][::-1] for i in range(0, len(floats), 4))) and
              "quantity: gap\nunit: V\n".encode("utf-16-be") in tiff and
              headers["content-disposition"] == 'attachment; filename="tz1_gap1_5-3.tif"', "TIFF of a gap map")
        status, _, tiff = viewer.request("/api/map.tif?kind=peak&first=2&last=7&window=3")
        check(status == 200 and "quantity: peak bias\nunit: images\n".encode("utf-16-be") in tiff, "TIFF of a peak map")

        for path, reason in (
                ("/api/fourier?k=1&apodise=hamming", "Unknown window: apodise=hamming (none or hann)"),
                ("/api/fourier?k=1&symmetry=5", "Not a symmetry: symmetry=5 (1, 2, 3, 4 or 6)"),
                ("/api/fourier?k=1&symmetry=", "Not a symmetry: symmetry= (1, 2, 3, 4 or 6)"),
                ("/api/fourier?k=1&mirror=y", "Unknown mirror: mirror=y (x)"),
                ("/api/qcut?i0=0&j0=0&i1=8&j1=0", "Out of range: i1=8 (0-7)"),
                ("/api/qcut?i0=0&j0=0&i1=1", "Missing parameter: j1"),
                ("/api/qcut?i0=0&j0=0&i1=1&j1=1&kind=slopes",
                 "Unknown kind: kind=slopes (value, conductance, slope or mean)"),
                ("/api/qcut?i0=0&j0=0&i1=1&j1=1&kind=slope&minus=2", "minus is for kind=value"),
                ("/api/qcut?i0=0&j0=0&i1=1&j1=1&minus=10", "Out of range: minus=10 (0-9)"),
                ("/api/qcut?i0=0&j0=0&i1=1&j1=1&symmetry=8", "Not a symmetry: symmetry=8 (1, 2, 3, 4 or 6)"),
                ("/api/map?kind=peak&first=1&last=10", "Out of range: last=10 (0-9)"),
                ("/api/map?kind=peak&first=1", "Missing parameter: last"),
                ("/api/map?kind=peak&first=1&last=3&k=2", "Unknown parameter: k"),
                ("/api/map?kind=gap&centre=3&range=0", "Out of range: range=0 (1-9)"),
                ("/api/map?kind=gap&centre=3&range=2&window=0", "Out of range: window=0 (1-65535)"),
                ("/api/map?kind=gap&range=2", "Missing parameter: centre"),
                ("/api/map?k=1&kind=peaks", "Unknown kind: kind=peaks (slope, mean, peak or gap)")):
            status, _, body = viewer.request(path)
            check(status == 400 and body.decode() == reason + "\n", "%s: %d %r" % (path, status, body))


def cuts_and_fourier():
    """Line cuts of every kind and the Fourier view of every map, against their definitions, a cut file included."""
    print("line cuts and the Fourier view: against their definitions, TIFF, bad requests")
    d = DataSet(columns=7, rows=5, images=12, values=[(i * 7919 + i * i) % 65536 for i in range(7 * 5 * 12)],
                cut_to=2 * 12 * 30 + 9)
    folder = folder_with(d)
    data = d.spectroscopy_bytes()

    def spectrum(x, y):
        p = x + 7 * y
        return [int.from_bytes(data[2 * (k + 12 * p):2 * (k + 12 * p) + 2], "big")
                if 2 * (k + 12 * p) + 2 <= len(data) else None for k in range(12)]

    with Viewer(VIEW, folder) as viewer:
        for (x0, y0, x1, y1) in ((0, 0, 6, 4), (6, 4, 0, 0), (1, 4, 5, 0), (3, 2, 3, 2), (0, 4, 0, 0), (6, 1, 0, 3)):
            points = line_points(x0, y0, x1, y1)
            # With a bias of -0.2 V a step, slopes per volt.
            per_volt = lambda s, k, w: None if reference_slope(s, k, w) is None else reference_slope(s, k, w) / -0.2
            for kind, window, reference, bias in (("value", None, lambda s, k, w: s[k], ""),
                                                  ("slope", 2, reference_slope, ""), ("mean", 4, reference_mean, ""),
                                                  ("slope", 3, per_volt, "&bias=1,-1.2"),
                                                  ("mean", 1, reference_mean, "&bias=1,-1.2")):
                query = "/api/linecut?x0=%d&y0=%d&x1=%d&y1=%d&kind=%s" % (x0, y0, x1, y1, kind)
                query += ("&window=%d" % window if window else "") + bias
                status, headers, body = viewer.request(query)
                got = struct.unpack("<%df" % (len(body) // 4), body)
                expected = [reference(spectrum(x, y), k, window) for x, y in points for k in range(12)]
                good = status == 200 and headers.get("x-points") == str(len(points)) and len(got) == len(expected)
                good = good and all(math.isnan(g) if e is None else
                                    math.isclose(g, as_float32(e), rel_tol=2e-7, abs_tol=1e-9)
                                    for g, e in zip(got, expected))
                check(good, "line cut %s (%d points, %s): %d %r" % (query, len(points), headers.get("x-points"),
                                                                   status, got[:12]))
        status, headers, tiff = viewer.request("/api/linecut.tif?x0=0&y0=0&x1=6&y1=4&kind=mean&window=4")
        floats = viewer.get("/api/linecut?x0=0&y0=0&x1=6&y1=4&kind=mean&window=4")
        big_endian = b"".join(floats[i:i + 4][::-1] for i in range(0, len(floats), 4))
        check(status == 200 and tiff[:4] == b"MM\x00\x2a" and tiff.endswith(big_endian) and
              headers["content-type"] == "image/tiff", "TIFF of a line cut")

        # The Fourier view of an image, a difference (signed, both samples held) and the maps.
        images = [[spectrum(x, y)[k] for y in range(5) for x in range(7)] for k in range(12)]
        pixels = [spectrum(x, y) for y in range(5) for x in range(7)]
        views = [("k=3", images[3]),
                 ("k=9", images[9]),
                 ("k=2&minus=9", [None if a is None or b is None else ((a - b + 32768) % 65536) - 32768
                                  for a, b in zip(images[2], images[9])]),
                 ("k=4&kind=slope&window=2", [reference_slope(s, 4, 2) for s in pixels]),
                 ("k=4&kind=slope&window=2&bias=0,-2.2", [None if reference_slope(s, 4, 2) is None else
                                                          reference_slope(s, 4, 2) / -0.2 for s in pixels]),
                 ("k=11&kind=mean&window=3", [reference_mean(s, 11, 3) for s in pixels])]
        for query, values in views:
            status, _, body = viewer.request("/api/fourier?" + query)
            got = struct.unpack("<35f", body) if status == 200 and len(body) == 140 else ()
            expected = reference_fourier(values, 7, 5)
            scale = max(expected) or 1.0
            check(len(got) == 35 and all(abs(g - e) <= 1e-5 * scale for g, e in zip(got, expected)),
                  "Fourier view of %s: %d %r" % (query, status, got[:5]))

        for path, reason in (
                ("/api/linecut?x0=0&y0=0&x1=7&y1=0", "Out of range: x1=7 (0-6)"),
                ("/api/linecut?x0=0&y0=0&x1=1", "Missing parameter: y1"),
                ("/api/linecut?x0=0&y0=0&x1=1&y1=1&kind=slopes", "Unknown kind: kind=slopes (value, slope or mean)"),
                ("/api/linecut?x0=0&y0=0&x1=1&y1=1&kind=slope&window=0", "Out of range: window=0 (1-65535)"),
                ("/api/fourier?k=12", "Out of range: k=12 (0-11)"),
                ("/api/fourier?k=1&minus=2&kind=slope", "Both minus and kind given"),
                ("/api/fourier?k=1&kind=values", "Unknown kind: kind=values (slope or mean)")):
            status, _, body = viewer.request(path)
            check(status == 400 and body.decode() == reason + "\n", "%s: %d %r" % (path, status, body))

    # Sides of prime lengths at and past where the transform leaves its direct path.
    for columns, rows in ((23, 19), (17, 29)):
        values = [(i * 40503 + i * i * 7) % 65536 for i in range(columns * rows * 2)]
        with Viewer(VIEW, folder_with(DataSet(columns=columns, rows=rows, images=2, values=values))) as viewer:
            status, _, body = viewer.request("/api/fourier?k=1")
            got = struct.unpack("<%df" % (len(body) // 4), body) if status == 200 else ()
            expected = reference_fourier(values[1::2], columns, rows)
            scale = max(expected) or 1.0
            check(len(got) == columns * rows and all(abs(g - e) <= 1e-5 * scale for g, e in zip(got, expected)),
                  "Fourier view of a %d x %d map: %d %r" % (columns, rows, status, got[:5]))


def bad_requests():
    """Numbers out of form or range get 400 with a one-line reason; unknown paths 404; other methods 405."""
    print("bad requests: 400 with a reason, 404, 405, HEAD, and the server carries on")
    folder = folder_with(DataSet(columns=4, rows=3, images=5))
    table = [
        ("/api/image", 400, "Missing parameter: k"),
        ("/api/image?k=", 400, "Not a number: k="),
        ("/api/image?k=abc", 400, "Not a number: k=abc"),
        ("/api/image?k=-1", 400, "Not a number: k=-1"),
        ("/api/image?k=%2B1", 400, "Not a number: k=%2B1"),
        ("/api/image?k=1.0", 400, "Not a number: k=1.0"),
        ("/api/image?k=5", 400, "Out of range: k=5 (0-4)"),
        ("/api/image?k=99999999999999999999999", 400, "Out of range: k=99999999999999999999999 (0-4)"),
        ("/api/image?k=1&minus=5", 400, "Out of range: minus=5 (0-4)"),
        ("/api/image?k=1&k=2", 400, "Parameter given twice: k"),
        ("/api/image?k=1&x=2", 400, "Unknown parameter: x"),
        ("/api/image.tif?k=x", 400, "Not a number: k=x"),
        ("/api/spectrum?x=4&y=0", 400, "Out of range: x=4 (0-3)"),
        ("/api/spectrum?x=0&y=3", 400, "Out of range: y=3 (0-2)"),
        ("/api/spectrum?x=0", 400, "Missing parameter: y"),
        ("/api/spectrum?x=2&y=0&width=3&height=1", 400, "Out of range: width=3 (1-2)"),
        ("/api/spectrum?x=0&y=1&width=1&height=3", 400, "Out of range: height=3 (1-2)"),
        ("/api/spectrum?x=0&y=1&width=0&height=1", 400, "Out of range: width=0 (1-4)"),
        ("/api/spectrum?x=0&y=1&width=1", 400, "Missing parameter: height"),
        ("/api/spectrum?x=0&y=1&window=0", 400, "Out of range: window=0 (1-65535)"),
        ("/api/spectrum?x=0&y=1&window=65536", 400, "Out of range: window=65536 (1-65535)"),
        ("/api/spectrum?x=0&y=1&window=a", 400, "Not a number: window=a"),
        ("/api/spectrum?x=0&y=1&bias=1", 400, "Not a bias: bias=1 (FIRST,LAST in volts)"),
        ("/api/spectrum?x=0&y=1&bias=1,x", 400, "Not a bias: bias=1,x (FIRST,LAST in volts)"),
        ("/api/spectrum?x=0&y=1&bias=nan,1", 400, "Not a bias: bias=nan,1 (FIRST,LAST in volts)"),
        ("/api/spectrum?x=0&y=1&bias=0.5,.5", 400, "No sweep: bias=0.5,.5 (FIRST and LAST the same)"),
        ("/api/map?k=1&kind=slope&bias=1", 400, "Not a bias: bias=1 (FIRST,LAST in volts)"),
        *[("/api/image.tif?k=1&scan_size=" + size, 400, "Not a scan size: scan_size=%s (WIDTH,HEIGHT in nm above 0)"
           % size) for size in ("5", "0,5", "5,-1", "5,x", "1e3,1", "5,5,5")],
        ("/api/map?k=1", 400, "Missing parameter: kind"),
        ("/api/map?k=1&kind=slopes", 400, "Unknown kind: kind=slopes (slope, mean, peak or gap)"),
        ("/api/map?k=5&kind=slope", 400, "Out of range: k=5 (0-4)"),
        ("/api/map?k=1&kind=mean&window=0", 400, "Out of range: window=0 (1-65535)"),
        ("/api/map?k=1&kind=mean&minus=0", 400, "Unknown parameter: minus"),
        ("/api/map.tif?kind=mean", 400, "Missing parameter: k"),
        ("/api/dataset?k=1", 400, "Unknown parameter: k"),
        ("/api/nothing", 404, "Not found"),
        ("/tp1", 404, "Not found"),
        ("/../tp1", 404, "Not found"),
        ("/nothing.html", 404, "Not found"),
    ]
    with Viewer(VIEW, folder) as viewer:
        for path, status, reason in table:
            got, headers, body = viewer.request(path)
            check(got == status and body.decode() == reason + "\n", "%s: %d %r" % (path, got, body))
        for method in ("POST", "PUT", "DELETE", "OPTIONS"):
            got, headers, body = viewer.request("/api/dataset", method=method)
            check(got == 405 and headers.get("allow") == "GET, HEAD", "%s: %d" % (method, got))
        # A request that is not HTTP gets 400 and the connection closes.
        with socket.create_connection(("127.0.0.1", viewer.port), timeout=10) as raw:
            raw.sendall(b"GET /api/dataset HTTP/1.1\r\nHost " + viewer.host.encode() + b"\r\n\r\n")
            check(raw.recv(100).startswith(b"HTTP/1.1 400"), "malformed header line")
        got, headers, body = viewer.request("/api/dataset", method="HEAD")
        check(got == 200 and body == b"" and int(headers["content-length"]) > 0, "HEAD of the data set")
        check(json.loads(viewer.get("/api/dataset"))["images"] == 5, "answers after the bad requests")


def security():
    """Token (header or query) for /api/ only, Host for everything, no cookie, loopback only, headers, no file touched."""
    print("security: token, Host, no cookie, loopback, headers")
    folder = folder_with(DataSet(columns=4, rows=3, images=5))
    before = sorted(os.listdir(folder))
    with Viewer(VIEW, folder) as viewer, Viewer(VIEW, folder) as other:
        check(len(viewer.token) >= 32 and viewer.token != other.token, "tokens of 128 bits or more, each its own")
        # The page's files hold no data: no token needed. The interface needs it.
        for path in ("/", "/index.html", "/main.js", "/style.css", "/favicon.svg"):
            status, headers, _ = viewer.request(path, token=False)
            check(status == 200 and "set-cookie" not in headers, "page file %s without token: %d" % (path, status))
        header = {"X-Citsconv-Token": viewer.token}
        check(viewer.request("/api/dataset", token=False, headers=header)[0] == 200, "token in the header")
        check(viewer.request("/api/dataset")[0] == 200, "token in the query")
        wrong = "0" * len(viewer.token)
        refused = [
            ("no token", "/api/dataset", dict(token=False), "Forbidden: no token"),
            ("wrong token", "/api/dataset?token=" + wrong, dict(token=False), "Forbidden: wrong token"),
            ("other viewer's token", "/api/dataset?token=" + other.token, dict(token=False), "Forbidden: wrong token"),
            ("wrong header", "/api/dataset", dict(token=False, headers={"X-Citsconv-Token": other.token}),
             "Forbidden: wrong token"),
            ("wrong header before a right query", "/api/image?k=1",
             dict(headers={"X-Citsconv-Token": wrong}), "Forbidden: wrong token"),
            ("token as a cookie", "/api/dataset",
             dict(token=False, headers={"Cookie": "citsconv-view-%d=%s" % (viewer.port, viewer.token)}),
             "Forbidden: no token"),
            ("unknown path under /api/", "/api/nothing", dict(token=False), "Forbidden: no token"),
            ("other Host", "/api/dataset", dict(host="evil.example:%d" % viewer.port), "Forbidden: not a host of this server"),
            ("other Host, page", "/", dict(token=False, host="evil.example:%d" % viewer.port),
             "Forbidden: not a host of this server"),
            ("Host without port", "/api/dataset", dict(host="127.0.0.1"), "Forbidden: not a host of this server"),
            ("Host of another port", "/", dict(host="localhost:%d" % (viewer.port + 1)),
             "Forbidden: not a host of this server"),
            ("Host twice", "/", dict(headers={"Host": viewer.host}), "Forbidden: not a host of this server"),
            ("no Host", "/", dict(host=False, version11=False), "Forbidden: not a host of this server"),
        ]
        for what, path, options, reason in refused:
            status, headers, body = viewer.request(path, **options)
            check(status == 403 and body.decode() == reason + "\n", "%s: %d %r" % (what, status, body))
        check(viewer.request("/api/dataset", host="LOCALHOST:%d" % viewer.port)[0] == 200, "Host localhost:PORT")
        for path in ("/", "/api/dataset", "/api/image?k=1", "/nothing", "/api/spectrum?x=0&y=0"):
            status, headers, _ = viewer.request(path)
            csp = headers.get("content-security-policy", "")
            check(headers.get("x-content-type-options") == "nosniff" and "default-src 'none'" in csp and
                  "script-src 'self'" in csp and "style-src 'self'" in csp and "set-cookie" not in headers,
                  "headers of %s" % path)
        page = viewer.get("/", token=False).decode()
        check("<canvas id=\"image\"" in page and "id=\"image-number\"" in page and "id=\"spectrum\"" in page
              and "http" not in page.replace("http-equiv", ""), "page is the viewer's own, with nothing from outside")
        for name, kind in (("main.js", "text/javascript"), ("style.css", "text/css"), ("favicon.svg", "image/svg+xml")):
            status, headers, body = viewer.request("/" + name, token=False)
            check(status == 200 and headers["content-type"].startswith(kind) and b"http://" not in body.replace(
                b"http://www.w3.org/2000/svg", b""), "page file %s" % name)
        # Listening on the loopback address only, and nowhere else.
        with open("/proc/net/tcp") as table:
            listening = [line.split()[1] for line in table.readlines()[1:] if line.split()[3] == "0A"]
        check([address for address in listening if int(address.split(":")[1], 16) == viewer.port] ==
              ["0100007F:%04X" % viewer.port], "listens on 127.0.0.1 only")
    check(sorted(os.listdir(folder)) == before, "no file made or removed")


def clients_at_once():
    """Twenty clients at once, each on its own image and spectrum, all answered right."""
    print("clients: twenty at once")
    d = DataSet(columns=40, rows=30, images=300)
    folder = folder_with(d)
    data = d.spectroscopy_bytes()
    results = {}
    with Viewer(VIEW, folder) as viewer:
        def client(n):
            k = (n * 37) % 300
            image = viewer.get("/api/image?k=%d" % k)
            spectrum = viewer.get("/api/spectrum?x=%d&y=%d" % (n, n))
            results[n] = (image == expected_image(data, d, k) and
                          spectrum.decode().splitlines()[k + 1].startswith("%d,%d," % (k, (k + 300 * (n + 40 * n)) % 65536)))
        threads = [threading.Thread(target=client, args=(n,)) for n in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        check(len(results) == 20 and all(results.values()), "clients at once: %r" % results)


def changing_file():
    """A growing file shows its new pixels; a file cut short afterwards gives what citsconv writes then."""
    print("file: growing while served, and cut short")
    d = DataSet(columns=6, rows=5, images=40)
    folder = folder_with(d)
    data = d.spectroscopy_bytes()
    path = os.path.join(folder, "ts1")
    with open(path, "wb") as f:
        f.write(data[:2 * 40 * 7 + 10])  # 7 pixels and a bit of the eighth
    with Viewer(VIEW, folder) as viewer:
        check(json.loads(viewer.get("/api/dataset"))["completePixels"] == 7, "7 pixels at first")
        check(viewer.get("/api/image?k=3") == expected_image(data[:570], d, 3), "image of the short file")
        check(viewer.get("/api/image?k=4&minus=3") == expected_image(data[:570], d, 4, 3), "difference, short file")
        lines = viewer.get("/api/spectrum?x=1&y=1").decode().splitlines()
        check(lines[1] == "0,280,1" and lines[5] == "4,284,1" and lines[6] == "5,,1" and lines[10] == "9,,",
              "pixel 7 with 5 samples: %r" % lines)
        with open(path, "ab") as f:
            f.write(data[570:2 * 40 * 20])
        check(json.loads(viewer.get("/api/dataset"))["completePixels"] == 20, "20 pixels once grown")
        check(viewer.get("/api/image?k=3") == expected_image(data[:1600], d, 3), "the image shows the new pixels")
        check(viewer.get("/api/image?k=4") == expected_image(data[:1600], d, 4), "and its neighbour")
        check(viewer.get("/api/image?k=4&minus=3") == expected_image(data[:1600], d, 4, 3), "and the difference")
        with open(path, "ab") as f:
            f.write(data[1600:])
        check(viewer.get("/api/image?k=3") == citsconv_product(folder, "1\n1\n3\n", "tz1_3"), "complete at last")
        with open(path, "r+b") as f:
            f.truncate(2 * 40 * 3 + 1)
        check(viewer.get("/api/image?k=3") == citsconv_product(folder, "1\n1\n3\n", "tz1_3"), "cut short")
        os.remove(path)
        status, _, body = viewer.request("/api/image?k=3")
        check(status == 500 and body == b"Can't open spectroscopy file\n", "file gone: %d %r" % (status, body))


def stopping():
    """SIGTERM, SIGINT and SIGHUP (under wine Ctrl-C) end the viewer cleanly, with a client connected."""
    print("stop: SIGTERM, SIGINT, SIGHUP with a connection open" if not WINE else "stop: Ctrl-C with a connection open")
    folder = folder_with(DataSet())
    for sent in (signal.SIGINT,) if WINE else (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        viewer = Viewer(VIEW, folder)
        idle = socket.create_connection(("127.0.0.1", viewer.port))
        idle.sendall(b"GET /api/dataset?token=" + viewer.token.encode() + b" HTTP/1.1\r\nHost: " +
                     viewer.host.encode() + b"\r\n\r\n")
        check(idle.recv(20).startswith(b"HTTP/1.1 200"), "kept-alive connection answered")
        status, errors = viewer.stop(sent)
        check(status == 0 and errors == "", "signal %d: status %d %r" % (sent, status, errors))
        check(wait_until(lambda: not idle.recv(4096)), "connection closed on stop")
        idle.close()


for group in (starting, images, spectra, maps, stack_files, cuts_and_fourier, qpi, bad_requests, security, clients_at_once, changing_file, stopping):
    group()
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
