#!/usr/bin/env python3
"""Builds the inputs and the expected outputs of the Windows end-to-end runs.

Usage: make_cases.py ROOT [--no-huge]

For every case ROOT/<case>/ gets:
  work/    the directory kvane runs in, with its input files
  expect/  the N.wav files the run must leave, byte for byte
  keep/    copies of files at the top of work/ that the run must leave exactly as they are
The arguments and the exit status of each case are listed in run_wine_tests.sh.
"""
import os
import random
import struct
import sys

HUGE_SIZE = (1 << 32) + 16  # its low 32 bits say 16 bytes: too small, unless the size is 64-bit

# Names a Windows user has, in folder names_*: the ANSI calls lost all but the last two.
SCRIPT_NAMES = ["サウンド.dat", "звуки.dat", "ήχος.dat", "🎵music.dat", "Müller.dat", "plain.dat"]
# The cases that name one of them alone, and the name.
NAMED_ALONE = {"name_" + kind: name for kind, name in zip(
    ("japanese", "cyrillic", "greek", "emoji", "latin1", "plain"), SCRIPT_NAMES)}
# Three folders, 303 characters with their separators, 321 with "/deep.dat".
LONG_FOLDER = "/".join(("a" * 100, "λ" * 100, "c" * 100))


def stream(payload_size, seed):
    """A RIFF/WAVE stream whose RIFF length field declares exactly what follows it."""
    rng = random.Random(seed)
    fmt = struct.pack("<4sIHHIIHH", b"fmt ", 16, 1, 1, 8000, 8000, 1, 8)
    data = bytes(rng.randrange(256) for _ in range(payload_size))
    body = b"WAVE" + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def truncated_stream(declared_total, present, seed):
    """The first `present` bytes of a stream that declares declared_total bytes in all."""
    whole = stream(declared_total - 44, seed)
    return whole[:present]


def filler(size, seed):
    rng = random.Random(seed)
    # Never 'R', so filler cannot open a signature by itself.
    return bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(size))


class Case:
    def __init__(self, root, name):
        self.root = os.path.join(root, name)
        for sub in ("work", "expect", "keep"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)

    def input(self, name, content, keep=False):
        path = os.path.join(self.root, "work", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        if keep:
            with open(os.path.join(self.root, "keep", name), "wb") as f:
                f.write(content)

    def directory(self, name):
        os.makedirs(os.path.join(self.root, "work", name), exist_ok=True)

    def expect(self, index, content):
        with open(os.path.join(self.root, "expect", "%x.wav" % index), "wb") as f:
            f.write(content)


def main():
    root = sys.argv[1]
    with_huge = "--no-huge" not in sys.argv[2:]

    Case(root, "usage")
    Case(root, "no_match")

    # Three streams in one file: one at the start, one straddling the first window boundary,
    # one that declares more bytes than the file still has (its tail must come out as zeros).
    c = Case(root, "one_file")
    s0, s1 = stream(1000, 1), stream(5000, 2)
    tail_total, tail_present = 3000, 1200
    s2 = truncated_stream(tail_total, tail_present, 3)
    content = filler(100, 10) + s0
    content += filler(99990 - len(content), 11) + s1 + filler(40000, 12) + s2
    c.input("big.dat", content, keep=True)
    c.expect(0, s0)
    c.expect(1, s1)
    c.expect(2, s2 + bytes(tail_total - tail_present))

    # Seventeen streams back to back: the output names count in hexadecimal, 0.wav to 10.wav.
    c = Case(root, "hex_names")
    streams = [stream(40 + k, 100 + k) for k in range(17)]
    c.input("many.dat", b"".join(streams) + filler(20, 33))
    for k, s in enumerate(streams):
        c.expect(k, s)

    # "*.dat": a 16-byte file is left out even though it is a complete stream, a 17-byte one is
    # scanned; a directory that matches is passed over. Enumeration order is the system's, so
    # this case compares its outputs as a set.
    c = Case(root, "star")
    a = stream(300, 4)
    c.input("a.dat", filler(50, 13) + a + filler(50, 14))
    c.input("b.dat", b"RIFF" + struct.pack("<I", 8) + b"WAVEfmt ")
    seventeen = b"RIFF" + struct.pack("<I", 9) + b"WAVEfmt x"
    c.input("c.dat", seventeen)
    c.directory("d.dat")
    c.expect(0, a)
    c.expect(1, seventeen)

    # A directory part in the pattern, written with either separator. A decoy of the same name
    # in the current directory catches a list entry that lost its directory part.
    for name in ("forward_slash", "backslash"):
        c = Case(root, name)
        x = stream(400, 5)
        c.input("data/x.dat", filler(20, 15) + x)
        c.input("data/y.dat", filler(16, 16))
        c.input("x.dat", stream(200, 6))
        c.expect(0, x)

    # A drive-relative pattern (drive letter and colon, no separator).
    c = Case(root, "drive_relative")
    x = stream(150, 7)
    c.input("one.dat", x + filler(10, 17))
    c.expect(0, x)

    # The same file through two patterns is scanned twice.
    c = Case(root, "twice")
    x = stream(120, 8)
    c.input("one.dat", filler(30, 18) + x)
    c.expect(0, x)
    c.expect(1, x)

    # Inputs named like outputs are never overwritten: their names are passed over.
    c = Case(root, "inputs_named_like_outputs")
    x, y = stream(250, 9), stream(260, 19)
    c.input("0.wav", filler(70, 20) + x + filler(70, 21), keep=True)
    c.input("1.wav", filler(90, 22) + y, keep=True)
    c.expect(2, x)
    c.expect(3, y)

    # An existing output that is no input is replaced completely, not just overwritten.
    c = Case(root, "stale_output")
    x = stream(100, 23)
    c.input("0.wav", filler(5000, 24))
    c.input("one.dat", x + filler(10, 25))
    c.expect(0, x)

    # An output name taken by a link or by a second name of a file: the entry itself is replaced
    # whole, and the file it leads to (or shares its data with) keeps its bytes. wine shows
    # Linux links as the files they lead to and renames the entry, as Windows renames a link.
    for name, make in (("symlinked_output", os.symlink), ("hard_linked_output", os.link)):
        c = Case(root, name)
        x = stream(140, 36)
        c.input("notes.txt", filler(3000, 37), keep=True)
        work = os.path.join(c.root, "work")
        make("notes.txt" if make is os.symlink else os.path.join(work, "notes.txt"), os.path.join(work, "0.wav"))
        c.input("one.dat", x + filler(10, 38))
        c.expect(0, x)

    # Interrupted with Ctrl-C while the second output is written (run_wine_tests.sh types it on
    # the console once that output's temporary file shows): the first output stays whole and
    # nothing of the second is left. The second stream is 1 GiB of a sparse file, long enough to
    # still be copied when the key arrives.
    c = Case(root, "interrupted")
    x = stream(160, 39)
    big_total = 1 << 30
    path = os.path.join(c.root, "work", "big.dat")
    with open(path, "wb") as f:
        f.write(x + b"RIFF" + struct.pack("<I", big_total - 8) + b"WAVEfmt ")
        f.truncate(len(x) + big_total)
    c.expect(0, x)

    # An output name held by a directory cannot be created: the stream is lost, the run goes
    # on with the next name, and the exit status says so.
    c = Case(root, "output_blocked")
    x, y = stream(100, 26), stream(110, 27)
    c.directory("0.wav")
    c.input("one.dat", x + y + filler(10, 28))
    c.expect(1, y)

    # A file named on the command line is never replaced, however small: its name is passed over.
    c = Case(root, "small_named_file")
    x = stream(130, 34)
    c.input("0.wav", b"my notes\r\n", keep=True)
    c.input("one.dat", x + filler(10, 35))
    c.expect(1, x)

    # A stream declared 64 MiB long in an 18-byte file: the missing bytes are zeros, made by
    # setting the output's length (a hole where the file system has them), not written.
    c = Case(root, "zero_tail")
    head = b"RIFF" + struct.pack("<I", (64 << 20) - 8) + b"WAVEfmt " + b"\0\0"
    c.input("x.dat", head)
    with open(os.path.join(c.root, "expect", "0.wav"), "wb") as f:
        f.write(head)
        f.truncate(64 << 20)

    # One stream for the console check (outputs not compared): its progress line reaches 100%
    # at once.
    c = Case(root, "terminal")
    c.input("one.dat", stream(100, 29) + filler(10, 30))

    # Names in every script, each file with a stream of its own, in one folder: outside the ANSI
    # code page 1252 (Japanese, Cyrillic, Greek, an emoji beyond the Basic Multilingual Plane), in
    # it (Latin-1) and plain ASCII. Each is named alone, with the others beside it, and all are
    # matched by one pattern.
    def script_names(case):
        c = Case(root, case)
        streams = {}
        for k, name in enumerate(SCRIPT_NAMES):
            streams[name] = stream(100 + 10 * k, 40 + k)
            c.input(name, filler(20 + k, 41) + streams[name] + filler(10, 42))
        return c, streams

    for case, name in NAMED_ALONE.items():
        c, streams = script_names(case)
        c.expect(0, streams[name])
    c, streams = script_names("names_by_pattern")
    for k, name in enumerate(SCRIPT_NAMES):
        c.expect(k, streams[name])
    # Patterns in another script: 'звук?.dat' matches "звуки.dat" alone, '音声\*.dat' the two files
    # in that folder (in the system's order: the outputs are compared as a set).
    c, streams = script_names("script_patterns")
    y, z = stream(150, 50), stream(160, 51)
    c.input("音声/ήχος.dat", y + filler(10, 43))
    c.input("音声/🎵.dat", filler(10, 44) + z)
    for k, x in enumerate((streams["звуки.dat"], y, z)):
        c.expect(k, x)

    # A path longer than MAX_PATH (260), named and matched: folders of 100 characters, one of them
    # in Greek (two bytes a character here, one unit there).
    for case in ("long_named", "long_matched"):
        c = Case(root, case)
        x = stream(170, 52)
        c.input(LONG_FOLDER + "/deep.dat", filler(30, 45) + x)
        c.input("deep.dat", stream(90, 53))  # a decoy for a name that lost its folders
        c.expect(0, x)

    # A file named on the command line whose name differs from the first output's only in case:
    # on Windows it is the same name, so 0.wav would replace it; the name is passed over.
    c = Case(root, "protected_upper_case")
    x = stream(180, 54)
    c.input("0.WAV", filler(40, 46) + x, keep=True)
    c.expect(1, x)

    # A sparse file of 4 GiB + 16 bytes, streams beyond 2 GiB and across the 4 GiB mark.
    if with_huge:
        c = Case(root, "huge")
        x, y = stream(300, 31), truncated_stream(60, 60, 32)
        x_at, y_at = (1 << 31) + 1000, (1 << 32) - 50
        path = os.path.join(c.root, "work", "huge.dat")
        with open(path, "wb") as f:
            f.truncate(HUGE_SIZE)
            f.seek(x_at)
            f.write(x)
            f.seek(y_at)
            f.write(y)
        c.expect(0, x)
        c.expect(1, y)


if __name__ == "__main__":
    main()
