#!/usr/bin/env python3
"""Times the stacks of citsconv-stack side by side: the raw stack, the TIFF
stack (--tiff), the difference stack (--differences), the difference TIFF
(both), the slope and window-mean stacks of half-width 16 (--slope 16,
--mean 16, the slope as TIFF too), the GWY volumes of the images and of
the slopes per volt (--gwy, --slope 16 --gwy --bias -1 1), and the NetCDF
files of the images, differences, slopes and means (--netcdf), on large synthetic
data sets, page-cached. A GWY volume holds 8 bytes a value and stays below
2 GiB: where the whole data set does not fit, its kinds write the first
images that do (1022 of 512 x 512 x 1024). They run in turn,
round after round, so that a change in the machine's load between rounds
weighs on all of them alike (run one after the other, a shared machine's
drift alone gave ratios of 0.8 to 1.6). It prints the median wall time and
the median CPU time (user + system) of each, the ratio of each median to the
raw stack's, and the peak resident memory of each; a sparse 5 GB data set
then checks that memory stays bounded for every kind.

usage: bench/stack_formats_bench.py [--build build] [--data /tmp/citsconv-bench] [--runs 10] [--only SHAPE]
Needs /usr/bin/time. Run it by hand on a quiet machine.
"""

import os
import resource
import statistics
import subprocess
import sys
import time

from run_bench import SPARSE, make_data_set, make_sparse_data_set, parse_arguments, peak_memory_mib

SHAPES = [(512, 512, 1024), (2048, 2048, 4), (64, 64, 65535)]  # columns, rows, CITS images
KINDS = {"raw": [], "tiff": ["--tiff"], "differences": ["--differences"],
         "differences tiff": ["--differences", "--tiff"], "slope 16": ["--slope", "16"],
         "mean 16": ["--mean", "16"], "slope 16 tiff": ["--slope", "16", "--tiff"], "gwy": ["--gwy"],
         "slope 16 gwy": ["--slope", "16", "--gwy", "--bias", "-1", "1"], "netcdf": ["--netcdf"],
         "differences netcdf": ["--differences", "--netcdf"], "slope 16 netcdf": ["--slope", "16", "--netcdf"],
         "mean 16 netcdf": ["--mean", "16", "--netcdf"]}


# Values a GWY volume holds below 2 GiB, with room for its frame.
GWY_VALUES = ((1 << 31) - (1 << 16)) // 8


def command(stack, options, columns, rows, images, first=0, last=None):
    """The command of a kind for images first to last (to the data set's last without it); a
    GWY volume stops where it would reach 2 GiB, its preview (one image more) included."""
    last = images - 1 if last is None else last
    if "--gwy" in options:
        last = min(last, first + GWY_VALUES // (columns * rows) - 2)
    whole = first == 0 and last == images - 1
    return [stack] + options + ["1"] + ([] if whole else [str(first), str(last)])


def time_rounds(folder, commands, runs):
    """[(median wall time, median CPU time)] of each command, the commands run in turn each round."""
    subprocess.run(["cat", os.path.join(folder, "ts1")], stdout=subprocess.DEVNULL, check=True)
    wall = [[] for _ in commands]
    cpu = [[] for _ in commands]
    for round_number in range(runs + 1):  # the first round warms up
        for i, command in enumerate(commands):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            subprocess.run(command, cwd=folder, stdout=subprocess.DEVNULL, check=True)
            elapsed = time.perf_counter() - start
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            if round_number > 0:
                wall[i].append(elapsed)
                cpu[i].append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    return [(statistics.median(w), statistics.median(c)) for w, c in zip(wall, cpu)]


def main():
    args = parse_arguments(runs=10)
    stack = os.path.join(os.path.abspath(args.build), "citsconv-stack")
    print("| data set | size | " + " | ".join("%s median (CPU)" % kind for kind in KINDS)
          + " | " + " | ".join("%s / raw" % kind for kind in list(KINDS)[1:]) + " | peak RSS |")
    print("|---" * (2 * len(KINDS) + 2) + "|")
    for columns, rows, images in SHAPES:
        name = "%dx%dx%d" % (columns, rows, images)
        if args.only not in name:
            continue
        folder = os.path.join(args.data, name)
        make_data_set(args.build, folder, columns, rows, images)
        commands = [command(stack, options, columns, rows, images) for options in KINDS.values()]
        results = time_rounds(folder, commands, args.runs)
        median = [wall for wall, _ in results]
        cpu = [cpu for _, cpu in results]
        memory = [peak_memory_mib(c, folder) for c in commands]
        print("| %s | %d MiB | %s | %s | %s MiB |"
              % (name, 2 * columns * rows * images >> 20,
                 " | ".join("%.3f s (%.3f)" % (m, c) for m, c in zip(median, cpu)),
                 " | ".join("%.2f" % (m / median[0]) for m in median[1:]),
                 " / ".join("%.1f" % m for m in memory)))
        sys.stdout.flush()

    if not args.only or args.only == "sparse":
        columns, rows, images = SPARSE
        folder = os.path.join(args.data, "sparse")
        make_sparse_data_set(folder, columns, rows, images)
        memory = [peak_memory_mib(command(stack, options, columns, rows, images, 2000, 2383), folder)
                  for options in KINDS.values()]
        gwy = command(stack, ["--gwy"], columns, rows, images, 2000, 2383)
        print("\nsparse %dx%dx%d, %.1f GB, images 2000-2383 (GWY %s-%s): peak RSS %s MiB (%s)"
              % (columns, rows, images, 2 * columns * rows * images / 1e9, gwy[-2], gwy[-1],
                 " / ".join("%.1f" % m for m in memory), " / ".join(KINDS)))


if __name__ == "__main__":
    main()
