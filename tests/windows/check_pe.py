#!/usr/bin/env python3
"""Checks that a Windows build of kvane is the console executable it should be.

Usage: check_pe.py EXE pe32|pe32+

From the file's own headers: the PE signature, the machine (0x14c i386 for pe32, 0x8664 x86-64
for pe32+), the optional header's magic (0x10b or 0x20b), the subsystem (3, console), and that
every DLL it imports is one that a bare Windows has (the build is linked statically, so no
runtime DLL of the compiler may be needed), and that the header holds no link time (0), so that
two builds of the same sources give the same bytes. Prints one line per check; exits 1 on any failure.
"""
import struct
import sys

EXPECTED = {
    "pe32": (0x14C, 0x10B),
    "pe32+": (0x8664, 0x20B),
}
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ucrtbase.dll", "user32.dll", "advapi32.dll", "ntdll.dll"}
SUBSYSTEM_CONSOLE = 3


def imported_dlls(data, pe, magic, sections):
    """The names of the DLLs in the import directory."""
    optional = pe + 24
    directories = optional + (96 if magic == 0x10B else 112)
    import_rva, _ = struct.unpack_from("<II", data, directories + 8)

    def offset_of(rva):
        for virtual_address, virtual_size, raw_pointer, raw_size in sections:
            if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
                return rva - virtual_address + raw_pointer
        raise ValueError("address 0x%x is in no section" % rva)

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
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
