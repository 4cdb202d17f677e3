#!/usr/bin/env python3
"""Times the four stacks of citsconv-stack side by side: the raw stack, the
TIFF stack (--tiff), the difference stack (--differences) and the difference
TIFF (both), on large synthetic data sets, page-cached, with hyperfine. It
prints the medians, the mean CPU time (user + system), the ratio of each to
the raw stack, and the peak resident memory of each; a sparse 5 GB data set
then checks that memory stays bounded for every kind.

usage: bench/stack_formats_bench.py [--build build] [--data /tmp/citsconv-bench] [--runs 10] [--only SHAPE]
Needs hyperfine and /usr/bin/time. Run it by hand on a quiet machine.
"""

import os
import sys

from run_bench import SPARSE, make_data_set, make_sparse_data_set, parse_arguments, peak_memory_mib, time_commands

SHAPES = [(512, 512, 1024), (2048, 2048, 4), (64, 64, 65535)]  # columns, rows, CITS images
KINDS = {"raw": [], "tiff": ["--tiff"], "differences": ["--differences"],
         "differences tiff": ["--differences", "--tiff"]}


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
        commands = [" ".join([stack] + options + ["1", ">", "/dev/null"]) for options in KINDS.values()]
        results = time_commands(folder, commands, args.runs, warmup=1)
        median = [r["median"] for r in results]
        cpu = [r["user"] + r["system"] for r in results]
        memory = [peak_memory_mib([stack] + options + ["1"], folder) for options in KINDS.values()]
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
        memory = [peak_memory_mib([stack] + options + ["1", "2000", "2383"], folder) for options in KINDS.values()]
        print("\nsparse %dx%dx%d, %.1f GB, images 2000-2383: peak RSS %s MiB (%s)"
              % (columns, rows, images, 2 * columns * rows * images / 1e9, " / ".join("%.1f" % m for m in memory),
                 " / ".join(KINDS)))


if __name__ == "__main__":
    main()
