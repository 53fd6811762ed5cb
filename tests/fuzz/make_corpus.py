#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/, next to this script.

The seeds are small: fuzz_extract's header asks for filler bytes before the data, so a seed of a
few dozen bytes puts its signatures at the 100000-byte window boundaries. The layout of each
target's input is described at the top of its source file. Run again after changing it.
"""
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent


def header(options=0, block=0, filler=0, filler_byte=0, parameter=0, change_read=0):
    return (bytes([options]) + struct.pack("<H", block) + struct.pack("<I", filler)[:3] +
            bytes([filler_byte]) + struct.pack("<H", parameter) + bytes([change_read]))


def signature(length, head=b"RIFF", form=b"WAVEfmt "):
    return head + struct.pack("<I", length & 0xFFFFFFFF) + form


def total(value):
    """The length field that declares a stream of value bytes in all."""
    return (value - 8) & 0xFFFFFFFF


def body(size, seed):
    """size bytes that hold no signature."""
    return bytes((seed * 31 + k * 7) % 251 for k in range(size))


def extract_seeds():
    seeds = {}
    stream = signature(60) + body(60, 1)
    seeds["one_stream"] = header() + body(10, 2) + stream + body(20, 3)
    # A signature that starts at every offset around the end of the first window (99984..100000).
    for at in (99983, 99984, 99985, 99990, 99999, 100000):
        seeds[f"signature_at_{at}"] = header(filler=at) + stream
    seeds["signature_at_199968"] = header(filler=199968, block=4096) + stream
    # The last position that can hold a signature, and the first that cannot.
    seeds["at_size_minus_17"] = header() + body(20, 4) + signature(40) + b"x"
    seeds["at_size_minus_16"] = header() + body(20, 4) + signature(40)
    seeds["seventeen_bytes"] = header() + signature(9) + b"x"
    seeds["back_to_back"] = header() + signature(total(40)) + body(24, 5) + signature(total(30)) + body(14, 6) + body(20, 7)
    seeds["nested"] = header() + signature(total(100)) + body(20, 8) + signature(20) + body(80, 9) + signature(20) + body(30, 10)
    seeds["list_first"] = header() + signature(50, form=b"WAVELIST") + body(10, 11) + stream
    seeds["rifx_and_avi"] = header() + signature(50, head=b"RIFX") + signature(50, form=b"AVI LIST") + stream
    for value in range(1, 8):
        seeds[f"total_{value}"] = header() + signature(total(value)) + body(10, value) + stream
    for name, length in (("total_0", 0xFFFFFFF8), ("total_int_min", 0x7FFFFFF8), ("total_minus_8", 0xFFFFFFF0),
                         ("total_most_negative_plus_8", 0x80000000)):
        seeds[name] = header() + signature(length) + stream
        seeds[name + "_at_window_end"] = header(filler=99983, filler_byte=ord("R")) + signature(length) + stream
    seeds["past_end"] = header() + body(30, 12) + signature(5000) + body(10, 13)
    seeds["past_end_huge"] = header(block=0xF00A) + signature(0x7FFFFFF0) + body(40, 14)
    seeds["tiny_block_across_window"] = header(block=1, filler=99990) + stream + stream
    seeds["adversarial_filler"] = header(filler=100100, filler_byte=ord("R")) + b"IFF" + signature(30)[3:] + body(40, 15)
    # The kernel copy in each mode, with a stream that runs past the end.
    for mode in range(3):
        seeds[f"transfer_mode_{mode}"] = header(options=mode) + stream + signature(200) + body(50, 16)
    # Inputs that shrink, grow or fail to read, before the first read and during the scan.
    big = header(block=20, filler=100000, filler_byte=0x55) + stream + signature(500) + body(100, 17)
    for event, name in ((4, "shrinks"), (5, "grows"), (6, "reads_fail")):
        for change_read in (0, 3, 200):
            data = bytearray(big)
            data[0] = event << 2
            data[7:9] = struct.pack("<H", 65300 if event != 5 else 300)
            data[9] = change_read
            seeds[f"{name}_at_read_{change_read}"] = bytes(data)
    seeds["listed_twice"] = header(options=0x20) + stream + stream
    seeds["input_named_1_wav"] = header(options=0x40) + stream + stream + stream
    seeds["output_cannot_be_created"] = header(options=0x80) + stream + stream + stream
    seeds["output_disk_full"] = header(options=0xC0, parameter=30) + stream + stream
    return seeds


def wildcard_seeds():
    pairs = [
        (b"*.wav", b"0.wav"), (b"*.wav", b".wav"), (b"a*b?c", b"axxbyc"), (b"**", b""), (b"?", b""),
        (b"*x*x*x*x*y", b"x" * 40), (b"data/*.dat", b"data/x.dat"), (b"[ab]\\*", b"[ab]\\z"),
        (b"*?*?*", b"ab"), (b"*.DAT", b"x.dat"), (b"\xfe*\xff", b"\xfe\x00\xff"), (b"dir/sub/", b"dir/sub/"),
    ]
    return {f"pair_{k}": bytes([len(p)]) + p + n for k, (p, n) in enumerate(pairs)}


def wide_names_seeds():
    """Each seed is read both as UTF-16 units (low byte first) and as bytes."""
    names = ["サウンド.dat", "звуки.dat", "ήχος.dat", "🎵music.dat", "Müller.dat", "plain.dat"]
    seeds = {f"utf8_{k}": name.encode() for k, name in enumerate(names)}
    seeds.update({f"utf16_{k}": name.encode("utf-16-le") for k, name in enumerate(names)})
    # Surrogates standing alone, as units and as their three-byte forms, and a pair in both.
    seeds["lone_surrogates_utf16"] = bytes.fromhex("00d8 4100 00dc 00dc 00d8".replace(" ", ""))
    seeds["lone_surrogates_utf8"] = b"a\xed\xa0\x80z\xed\xbf\xbf"
    seeds["pair_as_two_surrogates"] = b"\xed\xa0\xbc\xed\xbe\xb5"
    # The edges of each length, and forms that are refused: overlong, beyond U+10FFFF, cut short.
    seeds["edges"] = "\x7f\x80\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010ffff".encode()
    seeds["refused"] = b"\xc0\x80\xe0\x9f\xbf\xf4\x90\x80\x80\xfe\xe3\x82"
    return seeds


def write(target, seeds):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    write("fuzz_extract", extract_seeds())
    write("fuzz_wildcard", wildcard_seeds())
    write("fuzz_wide_names", wide_names_seeds())
