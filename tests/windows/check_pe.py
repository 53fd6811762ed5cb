#!/usr/bin/env python3
"""Checks that a Windows build of kvane is the console executable it should be.

Usage: check_pe.py EXE pe32|pe32+

From the file's own headers: the PE signature, the machine (0x14c i386 for pe32, 0x8664 x86-64
for pe32+), the optional header's magic (0x10b or 0x20b), the subsystem (3, console), and that
every DLL it imports is one that a bare Windows has (the build is linked statically, so no
runtime DLL of the compiler may be needed), and that the header holds no link time (0), so that
two builds of the same sources give the same bytes. From its resources: the manifest (well-formed XML; run
as the invoker, Windows 7 to 11, long-path aware) and the version information (the project's version
from CMakeLists.txt, the product's name, description and copyright), with no time stamp in either
(the resource directories' and the version's file date are 0). Prints one line per check; exits 1
on any failure.
"""
import pathlib
import re
import struct
import sys
import xml.etree.ElementTree

EXPECTED = {
    "pe32": (0x14C, 0x10B),
    "pe32+": (0x8664, 0x20B),
}
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ucrtbase.dll", "user32.dll", "advapi32.dll", "ntdll.dll", "shell32.dll"}
SUBSYSTEM_CONSOLE = 3
RT_VERSION = 16
RT_MANIFEST = 24
# What the manifest must say: its requested execution level and long-path setting, and the
# supportedOS ids of Windows 7, 8, 8.1 and 10/11.
MANIFEST_TEXTS = [b'level="asInvoker"', b">true</longPathAware>",
                  b"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", b"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                  b"{1f676c76-80e1-4239-95bb-83d0f6d0da78}", b"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"]
VERSION_SIGNATURE = 0xFEEF04BD


def project_version():
    """The version in the project's CMakeLists.txt, as "1.2.3"."""
    text = (pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    return re.search(r"project\(kvane VERSION ([0-9.]+)", text).group(1)


def directory_rva(data, pe, magic, index):
    """The address of the optional header's data directory number `index` (0 when it has none)."""
    directories = pe + 24 + (96 if magic == 0x10B else 112)
    return struct.unpack_from("<I", data, directories + 8 * index)[0]


def file_offset(sections, rva):
    """Where in the file the address `rva` lies."""
    for virtual_address, virtual_size, raw_pointer, raw_size in sections:
        if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
            return rva - virtual_address + raw_pointer
    raise ValueError("address 0x%x is in no section" % rva)


def resources(data, pe, magic, sections):
    """The resources as {(type, id): bytes} (the first language of each), and the time stamps of
    every resource directory."""
    root_rva = directory_rva(data, pe, magic, 2)
    found, stamps = {}, []
    if root_rva == 0:
        return found, stamps
    root = file_offset(sections, root_rva)

    def walk(offset, path):
        _, stamp, _, _, named, ids = struct.unpack_from("<IIHHHH", data, root + offset)
        stamps.append(stamp)
        for k in range(named + ids):
            name, target = struct.unpack_from("<II", data, root + offset + 16 + 8 * k)
            key = path + (name,)
            if target & 0x80000000:
                walk(target & 0x7FFFFFFF, key)
            elif key[:2] not in found:
                rva, size = struct.unpack_from("<II", data, root + target)
                start = file_offset(sections, rva)
                found[key[:2]] = data[start:start + size]

    walk(0, ())
    return found, stamps


def imported_dlls(data, pe, magic, sections):
    """The names of the DLLs in the import directory."""
    import_rva = directory_rva(data, pe, magic, 1)

    def offset_of(rva):
        return file_offset(sections, rva)

    names = []
    if import_rva == 0:
        return names
    descriptor = offset_of(import_rva)
    while True:
        fields = struct.unpack_from("<IIIII", data, descriptor)
        if fields == (0, 0, 0, 0, 0):
            return names
        start = offset_of(fields[3])
        names.append(data[start:data.index(b"\0", start)].decode("ascii"))
        descriptor += 20


def main():
    path, kind = sys.argv[1], sys.argv[2]
    want_machine, want_magic = EXPECTED[kind]
    data = open(path, "rb").read()
    failures = []

    def check(what, ok, detail=""):
        print("%s %s: %s%s" % ("PASS" if ok else "FAIL", path, what, (" (" + detail + ")") if detail else ""))
        if not ok:
            failures.append(what)
        return ok

    if not check("MZ header", data[:2] == b"MZ"):
        return 1
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if not check("PE signature", data[pe:pe + 4] == b"PE\0\0"):
        return 1
    machine, section_count, link_time = struct.unpack_from("<HHI", data, pe + 4)
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    subsystem = struct.unpack_from("<H", data, optional + 68)[0]
    check("machine 0x%x" % want_machine, machine == want_machine, "found 0x%x" % machine)
    check("%s optional header" % kind.upper(), magic == want_magic, "found magic 0x%x" % magic)
    check("console subsystem", subsystem == SUBSYSTEM_CONSOLE, "found %d" % subsystem)
    check("no link time in the header", link_time == 0, "found %d" % link_time)

    sections = []
    table = optional + optional_size
    for k in range(section_count):
        virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from("<IIII", data, table + 40 * k + 8)
        sections.append((virtual_address, virtual_size, raw_pointer, raw_size))
    dlls = imported_dlls(data, pe, magic, sections)
    foreign = [name for name in dlls if name.lower() not in SYSTEM_DLLS]
    check("only system DLLs imported", not foreign and bool(dlls), ", ".join(dlls))

    found, stamps = resources(data, pe, magic, sections)
    check("no time stamp in the resource directories", stamps and not any(stamps), "found %s" % stamps)
    manifest = found.get((RT_MANIFEST, 1), b"")
    # Windows refuses to start a program whose manifest is no well-formed XML.
    try:
        xml.etree.ElementTree.fromstring(manifest)
        well_formed = ""
    except xml.etree.ElementTree.ParseError as error:
        well_formed = str(error)
    check("manifest is well-formed XML", not well_formed, well_formed)
    missing = [text.decode() for text in MANIFEST_TEXTS if text not in manifest]
    check("manifest: asInvoker, Windows 7 to 11, longPathAware", bool(manifest) and not missing,
          "none" if not manifest else "lacks " + ", ".join(missing) if missing else "")
    version = found.get((RT_VERSION, 1), b"")
    fixed = version.find(struct.pack("<I", VERSION_SIGNATURE))
    want = project_version()
    major, minor, patch = (int(part) for part in want.split("."))
    if check("version information", fixed >= 0, "" if fixed >= 0 else "none" if not version else "no fixed part"):
        file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", version, fixed + 8)
        date_ms, date_ls = struct.unpack_from("<II", version, fixed + 44)
        numbers = (major << 16 | minor, patch << 16)
        check("version %s.0" % want, (file_ms, file_ls) == numbers and (product_ms, product_ls) == numbers,
              "file 0x%08x 0x%08x, product 0x%08x 0x%08x" % (file_ms, file_ls, product_ms, product_ls))
        check("no file date in the version", date_ms == 0 and date_ls == 0)
        texts = ["ProductName", "kvane", "FileDescription", "LegalCopyright", "ProductVersion", want]
        absent = [text for text in texts if text.encode("utf-16-le") not in version]
        check("version texts: name, description, copyright, version", not absent,
              "lacks " + ", ".join(absent) if absent else "")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
