#!/usr/bin/env python3
"""Times two kvane binaries against each other on one input, in alternating rounds.

Usage: compare_binaries.py OLD NEW INPUT [ROUNDS]

Each run writes into a fresh, empty directory beside INPUT after a sync, so that no run pays for
the previous one's writes; the two binaries take turns, each going first in every other round, so
that a change in the machine's load touches both alike. Prints the median time of each and the
ratio NEW/OLD, and fails when the two runs leave different outputs.
"""
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import time


def run(binary, input_path, out):
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    os.sync()
    start = time.perf_counter()
    subprocess.run([binary, os.path.abspath(input_path)], cwd=out, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True, check=False)
    return time.perf_counter() - start


def main():
    if len(sys.argv) < 4:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    old, new, input_path = (os.path.abspath(a) for a in sys.argv[1:4])
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 20
    base = os.path.dirname(input_path)
    outs = {"old": os.path.join(base, "compare-old"), "new": os.path.join(base, "compare-new")}
    times = {"old": [], "new": []}
    for r in range(rounds):
        for which in (("old", "new") if r % 2 == 0 else ("new", "old")):
            times[which].append(run(old if which == "old" else new, input_path, outs[which]))
    names = sorted(os.listdir(outs["old"]))
    _, differing, unreadable = filecmp.cmpfiles(outs["old"], outs["new"], names, shallow=False)
    same = names == sorted(os.listdir(outs["new"])) and not differing and not unreadable
    for out in outs.values():
        shutil.rmtree(out, ignore_errors=True)
    median_old, median_new = statistics.median(times["old"]), statistics.median(times["new"])
    print(f"{rounds} rounds: old {median_old:.3f} s, new {median_new:.3f} s, new/old {median_new / median_old:.3f}, "
          f"{len(names)} outputs, {'same outputs' if same else 'OUTPUTS DIFFER'}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
