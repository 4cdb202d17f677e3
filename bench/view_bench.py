#!/usr/bin/env python3
"""Times citsconv-view's interface on large data sets, and its memory.

On 512 x 512 pixels x 1024 CITS images (512 MiB of random samples, made
with the example data set maker and page-cached), and on 1024 x 1024 x 1024
(2 GiB), it measures, over HTTP on one kept-alive connection:

- the first image after a start (a new viewer for each run), against
  `cat ts1 > /dev/null` timed by hyperfine;
- the neighbouring images: from image 512 a hundred steps up and a hundred
  down, one image at a time, as the arrow keys ask for them;
- spectra of random pixels, and mean spectra of 32 x 32 pixels;
- the conductance map (k + 1 minus k);
- the slope and window-mean maps (half-width 16): the first after a start
  (against `cat`), then a hundred steps up and a hundred down from image 512;
  spectra with their slope (half-width 16);
- twenty clients at once, each asking for an image far from the others'
  and a spectrum;
- stepping as a user holds an arrow key: from image 512, one image every
  100 ms, a hundred up and then two hundred down, each step's time (the
  block ahead is made in the background while the user looks).

Then it does the same on a sparse 5.0 GB data set (1024 x 1024 pixels, 2384
CITS images) and reports the viewer's peak resident memory (VmHWM) after
each data set.

usage: bench/view_bench.py [--build build] [--data /tmp/citsconv-bench] [--runs 10] [--only SHAPE]
SHAPE: 512x512x1024, 1024x1024x1024 or sparse.
Needs hyperfine. Run it by hand on a quiet machine.
"""

import http.client
import os
import random
import statistics
import subprocess
import sys
import threading
import time

from run_bench import SPARSE, make_data_set, make_sparse_data_set, parse_arguments, time_commands

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "view"))
from viewer import Viewer  # noqa: E402


def timed_get(connection, viewer, path):
    """Seconds for one request on a kept-alive connection; the body must come whole."""
    start = time.perf_counter()
    connection.request("GET", path + "&token=" + viewer.token, headers={"Host": viewer.host})
    response = connection.getresponse()
    body = response.read()
    seconds = time.perf_counter() - start
    assert response.status == 200, (path, response.status, body)
    return seconds


def peak_memory_mib(viewer):
    with open("/proc/%d/status" % viewer.process.pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def milliseconds(values):
    return "%.1f ms" % (1000 * statistics.median(values))


def stepping(view, folder, images):
    """Steps at ten a second from the middle image: a hundred up, two hundred down. The first step's time, and
    the median and slowest of the others in each direction."""
    middle = images // 2
    up = [k for k in range(middle + 1, middle + 101) if k < images]
    down = [k for k in range(middle + 99, middle - 101, -1) if 0 <= k < images]
    with Viewer(view, folder) as viewer:
        connection = http.client.HTTPConnection("127.0.0.1", viewer.port, timeout=600)
        first = timed_get(connection, viewer, "/api/image?k=%d" % middle)
        times = {}
        for direction, steps in (("up", up), ("down", down)):
            times[direction] = []
            start = time.perf_counter()
            for n, k in enumerate(steps):
                time.sleep(max(0.0, start + 0.1 * n - time.perf_counter()))
                times[direction].append(timed_get(connection, viewer, "/api/image?k=%d" % k))
    text = "first %.0f ms" % (1000 * first)
    for direction in ("up", "down"):
        steps = times[direction]
        text += "; %s: median %.1f ms, slowest %.1f ms, %d of %d over 20 ms" % (
            direction, 1000 * statistics.median(steps), 1000 * max(steps), sum(t > 0.02 for t in steps), len(steps))
    return text


def measure(view, folder, columns, rows, images, runs):
    """The figures of one data set, as a dict of texts."""
    figures = {}
    middle = images // 2
    first = []
    for _ in range(runs):
        with Viewer(view, folder) as viewer:
            connection = http.client.HTTPConnection("127.0.0.1", viewer.port, timeout=600)
            first.append(timed_get(connection, viewer, "/api/image?k=%d" % middle))
    figures["first image"] = milliseconds(first)
    for kind in ("slope", "mean"):
        first = []
        for _ in range(runs):
            with Viewer(view, folder) as viewer:
                connection = http.client.HTTPConnection("127.0.0.1", viewer.port, timeout=600)
                first.append(timed_get(connection, viewer, "/api/map?k=%d&kind=%s&window=16" % (middle, kind)))
        figures["first %s map" % kind] = milliseconds(first)

    with Viewer(view, folder) as viewer:
        connection = http.client.HTTPConnection("127.0.0.1", viewer.port, timeout=600)
        timed_get(connection, viewer, "/api/image?k=%d" % middle)
        steps = [timed_get(connection, viewer, "/api/image?k=%d" % k)
                 for k in list(range(middle + 1, min(middle + 101, images))) + list(range(middle + 99, middle - 101, -1))
                 if 0 <= k < images]
        figures["neighbour image"] = "%s (90th percentile %.0f ms, slowest %.0f ms)" % (
            milliseconds(steps), 1000 * sorted(steps)[int(0.9 * len(steps))], 1000 * max(steps))
        rng = random.Random(1)
        pixels = [(rng.randrange(columns), rng.randrange(rows)) for _ in range(300)]
        spectra = [timed_get(connection, viewer, "/api/spectrum?x=%d&y=%d" % p) for p in pixels]
        figures["spectrum"] = milliseconds(spectra)
        means = [timed_get(connection, viewer, "/api/spectrum?x=%d&y=%d&width=32&height=32"
                           % (min(x, columns - 32), min(y, rows - 32))) for x, y in pixels[:30]]
        figures["mean of 32 x 32"] = milliseconds(means)
        conductance = [timed_get(connection, viewer, "/api/image?k=%d&minus=%d" % (k + 1, k))
                       for k in range(middle, middle + 5)]
        figures["k + 1 minus k"] = milliseconds(conductance)
        for kind in ("slope", "mean"):
            maps = [timed_get(connection, viewer, "/api/map?k=%d&kind=%s&window=16" % (k, kind))
                    for k in list(range(middle, min(middle + 101, images))) + list(range(middle + 99, middle - 101, -1))
                    if 0 <= k < images]
            figures["neighbour %s map" % kind] = "%s (90th percentile %.0f ms, slowest %.0f ms)" % (
                milliseconds(maps[1:]), 1000 * sorted(maps[1:])[int(0.9 * len(maps[1:]))], 1000 * max(maps[1:]))
        sloped = [timed_get(connection, viewer, "/api/spectrum?x=%d&y=%d&window=16" % p) for p in pixels]
        figures["spectrum, slope"] = milliseconds(sloped)

        answered = []

        def client(n):
            own = http.client.HTTPConnection("127.0.0.1", viewer.port, timeout=600)
            timed_get(own, viewer, "/api/image?k=%d" % ((n * images) // 20))
            timed_get(own, viewer, "/api/spectrum?x=%d&y=%d" % (n, n))
            answered.append(n)

        start = time.perf_counter()
        threads = [threading.Thread(target=client, args=(n,)) for n in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        figures["20 clients"] = "%d of 20 answered in %.2f s" % (len(answered), time.perf_counter() - start)
        figures["peak RSS"] = "%.1f MiB" % peak_memory_mib(viewer)
    figures["10 steps a second"] = stepping(view, folder, images)
    return figures


def main():
    args = parse_arguments(runs=10)
    build = os.path.abspath(args.build)
    view = os.path.join(build, "citsconv-view")

    for columns, rows, images, runs in ((512, 512, 1024, args.runs), (1024, 1024, 1024, min(args.runs, 5))):
        name = "%dx%dx%d" % (columns, rows, images)
        if args.only and args.only != name:
            continue
        folder = os.path.join(args.data, name)
        make_data_set(build, folder, columns, rows, images)
        cat = time_commands(folder, ["cat ts1 > /dev/null"], runs, warmup=3)[0]["median"]
        figures = measure(view, folder, columns, rows, images, runs)
        print("%s, %d MiB: cat %.1f ms" % (name, 2 * columns * rows * images >> 20, 1000 * cat))
        for figure, value in figures.items():
            print("  %-18s %s" % (figure, value))
        sys.stdout.flush()
    if not args.only or args.only == "sparse":
        columns, rows, images = SPARSE
        folder = os.path.join(args.data, "sparse")
        make_sparse_data_set(folder, columns, rows, images)
        subprocess.run(["cat", os.path.join(folder, "ts1")], stdout=subprocess.DEVNULL, check=True)
        figures = measure(view, folder, columns, rows, images, 3)
        print("sparse %dx%dx%d, %.1f GB:" % (columns, rows, images, 2 * columns * rows * images / 1e9))
        for figure, value in figures.items():
            print("  %-18s %s" % (figure, value))


if __name__ == "__main__":
    main()
