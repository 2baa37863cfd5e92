#!/usr/bin/env python3
"""Bytes of a boot image file by room, and its overhead beyond the payload.

    image_size_report.py IMAGE.bin IMAGE.elf IMAGE.map REALMODE_LAYOUT

IMAGE.elf and IMAGE.map are the image's link output and link map, IMAGE.bin the
assembled file, REALMODE_LAYOUT the real-mode stage's layout facts (end=...,
compat=..., compat_split=...). Every byte the file holds is counted once: the
input sections of the link by the room their archive belongs to, the linker's
own records, and the rest (alignment within sections, the gaps up to page and
sector boundaries between sections and at the file's end) as padding. An input
section from an archive no room claims stops the report: a new library must be
given its room here.
"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "linkmap"))
from link_map import input_sections  # noqa: E402

REALMODE_START = 0x26C
COMPAT_TABLE_ROOM = 16

ROOMS = [
    ("headers", "DOS and PE headers, setup header, .compat table, release text, kernel_info"),
    ("real-mode stage", "16-bit setup stage"),
    ("entries", "32- and 64-bit entries, self-move, paging switch"),
    ("extraction", "main routine, unpacking, placement, console, exceptions"),
    ("firmware path", "UEFI application side"),
    ("confidential", "SEV support and instruction decoder code"),
    ("decoder tables", "instruction decoder's attribute tables"),
    ("liblzma", "the decoder library's objects"),
    ("image library", "string, memory and formatting routines, machine seam"),
    ("link records", "relocations and dynamic records, build constants"),
    ("padding", "alignment, gaps to page and sector boundaries"),
]

# Archive (or object) name -> room; members are matched first.
MEMBER_ROOMS = [(re.compile(r"^libinsn_decoder\.a\(inat.*tables?.*\)$"), "decoder tables")]
ARCHIVE_ROOMS = {
    "libbootpaging.a": "entries",
    "libbootextract.a": "extraction",
    "libkaslr_entropy.a": "extraction",
    "libbootlzma_subset.a": "extraction",
    "libbootsev.a": "confidential",
    "libbootsevvc.a": "confidential",
    "libinsn_decoder.a": "confidential",
    "libbootlib.a": "image library",
    "libbootmachine.a": "image library",
    # Test images count a stand-in under the room it stands in for.
    "libstand_in_extraction_main.a": "extraction",
    "libstand_in_firmware_entries.a": "firmware path",
}
ARCHIVE_PATTERNS = [(re.compile(r"^libbootentry(_\w+)?\.a$"), "entries"),
                    (re.compile(r"^libfirmware_\w+\.a$"), "firmware path"),
                    (re.compile(r"^liblzma[\w.-]*\.a$"), "liblzma")]
# Output sections the linker fills with records of its own.
LINK_RECORD_SECTIONS = {".rela.dyn", ".dynsym", ".dynstr", ".hash", ".gnu.hash", ".dynamic"}
SHT_NOBITS, SHF_ALLOC = 8, 2


class ReportError(Exception):
    pass


def file_sections(elf_path):
    """(name, address, size) of every allocated section with bytes in the file."""
    data = open(elf_path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        raise ReportError(f"{elf_path} is not an ELF64 file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    strtab = headers[shstrndx][4]
    out = []
    for name, stype, flags, addr, _, size, *_ in headers:
        if flags & SHF_ALLOC and stype != SHT_NOBITS and size:
            end = data.index(b"\0", strtab + name)
            out.append((data[strtab + name:end].decode(), addr, size))
    return sorted(out, key=lambda s: s[1])


def room_of(path):
    name = path.rsplit("/", 1)[-1]
    for pattern, room in MEMBER_ROOMS:
        if pattern.match(name):
            return room
    archive = name.split("(", 1)[0]
    if archive in ARCHIVE_ROOMS:
        return ARCHIVE_ROOMS[archive]
    for pattern, room in ARCHIVE_PATTERNS:
        if pattern.match(archive):
            return room
    return None


def read_layout(path):
    facts = dict(line.strip().split("=", 1) for line in open(path) if "=" in line)
    return {k: int(v, 0) for k, v in facts.items()}


def report(bin_path, elf_path, map_path, layout_path):
    file_size = len(open(bin_path, "rb").read())
    sections = file_sections(elf_path)
    in_file = {name for name, _, _ in sections}
    layout = read_layout(layout_path)
    stage_bytes = layout["end"] - REALMODE_START - (COMPAT_TABLE_ROOM if layout.get("compat_split") else 0)

    rooms = {name: 0 for name, _ in ROOMS}
    payload = 0
    header_object = 0
    filled = {}
    for output, _, path, size in input_sections(map_path):
        if output not in in_file or not size:
            continue
        filled[output] = filled.get(output, 0) + size
        if output in LINK_RECORD_SECTIONS or path is None:
            rooms["link records"] += size
        elif path.endswith("payload.o"):
            payload += size
        elif path.endswith("libbootheader.a(header.S.o)"):
            header_object += size
        else:
            room = room_of(path)
            if room is None:
                raise ReportError(f"no room for {path} (section {output}): add it to image_size_report.py")
            rooms[room] += size
    # The header object carries the real-mode stage's flat bytes.
    if header_object < stage_bytes:
        raise ReportError("the header object is smaller than the real-mode stage it carries")
    rooms["real-mode stage"] = stage_bytes
    rooms["headers"] = header_object - stage_bytes
    counted = payload + sum(rooms.values())
    if counted > file_size:
        raise ReportError(f"the link's sections add up to {counted} bytes, more than the file's {file_size}")
    rooms["padding"] = file_size - counted

    # Where the padding lies: the gaps between the file's sections.
    gaps, at = [], 0
    for name, addr, size in sections:
        if addr > at:
            gaps.append((at, addr - at, name))
        at = max(at, addr + size)
    if file_size > at:
        gaps.append((at, file_size - at, "the file's end"))

    overhead = file_size - payload
    lines = [f"{bin_path.rsplit('/', 1)[-1]}: {file_size:,} bytes, payload {payload:,} bytes",
             f"  {'room':<18}{'bytes':>9}{'KiB':>8}  contents"]
    for name, what in ROOMS:
        lines.append(f"  {name:<18}{rooms[name]:>9,}{rooms[name] / 1024:>8.1f}  {what}")
    lines.append(f"  {'total overhead':<18}{overhead:>9,}{overhead / 1024:>8.1f}  file bytes beyond the payload")
    lines.append("  where the padding lies: gaps between sections, and alignment inside them")
    for start, size, before in gaps:
        lines.append(f"    {start:#8x} {size:>7,} bytes before {before}")
    for name, addr, size in sections:
        if size - filled.get(name, 0) >= 64:
            lines.append(f"    {addr:#8x} {size - filled.get(name, 0):>7,} bytes inside {name}")
    return "\n".join(lines)


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__)
    try:
        print(report(*argv[1:5]))
    except (ReportError, OSError, KeyError, ValueError) as e:
        sys.exit(f"image_size_report: {e}")


if __name__ == "__main__":
    main(sys.argv)
