#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (tests/fuzz/seeds/NAME/) from the cases
of the unit tests, each encoded the way its target reads its input.

    make_seeds.py [BUILD_DIR]

With a build folder it also makes the ELF seeds of elf_tools from the objects
of the tools' test kernels built there (tests/unit/tools/tools_fixture_*),
linked with their segments packed, stripped of debug sections and compacted,
so that a kernel is a few kilobytes. The module target takes its seed from the build
(tests/fuzz/CMakeLists.txt). Run again when a target's input layout changes.
"""
import lzma
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def u8(v):
    return struct.pack("<B", v & 0xFF)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def u64(v):
    return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)


def utf16(s):
    return s.encode("utf-16-le", "surrogatepass")


# ---- numbers_words: base byte, number NUL option NUL line NUL


def numbers_words():
    rows = [
        (0, "0x1f", "debug", "nochunk,debug"),
        (16, "0x1f", "debug", "debugger"),
        (0, "010", "nochunk", 'a="b c" nokaslr'),
        (0, "08", "", '"x=1 2" quiet'),
        (10, "+5", "x", "  lead =eq x==y \"q\"=\"v\""),
        (10, "18446744073709551615", "a", "mem=4G memmap=64M$4G"),
        (10, "18446744073709551616", "a,b", "a,b,c"),
        (0, "12\n", "c", "efi=nochunk,debug -- nokaslr"),
        (0, "0x1000k", "m", "hugepagesz=1G hugepages=2"),
        (0, "4g#", "", ",a"),
    ]
    for i, (base, number, option, line) in enumerate(rows):
        write("numbers_words", "case%02d" % i,
              u8(base) + number.encode() + b"\0" + option.encode() + b"\0" + line.encode() + b"\0")


# ---- cmdline: settings, buffer size, option NUL, line


def cmdline():
    rows = [
        (0x00, 64, "console", "console=ttyS0 console=tty0"),
        (0x03, 3, "foo", "foo=abc"),
        (0x00, 10, "foo", "xfoo=1 foo foo=1=2 foo="),
        (0x00, 0, "nokaslr", "a nokaslr"),
        (0x07, 8, "nokaslr", "no nokaslr nokaslr=1"),
        (0x1f, 32, "earlyprintk", "quiet earlyprintk=serial,ttyS1,115200 nokaslr"),
        (0x10, 19, "acpi_rsdp", "acpi=rsdt acpi_rsdp=0x7f00000000"),
        (0xe0, 16, "nokaslr", "nokaslr"),
    ]
    for i, (settings, bufsize, option, line) in enumerate(rows):
        write("cmdline", "case%02d" % i, u8(settings) + u8(bufsize) + option.encode() + b"\0" + line.encode())
    write("cmdline", "tabs_and_high_bytes", u8(0x05) + u8(40) + b"console\0" + b"a\tconsole=uart,io,0x3f8\xa0x\x01b")


# ---- printf: structured pieces, or raw format bytes

CONVS = "diuoxXcsp%qfn"
LENGTHS = ["", "h", "hh", "l", "ll"]


def literal(text):
    out = b""
    data = text.encode()
    while data:
        chunk = data[:8]
        data = data[8:]
        out += u8(len(chunk) - 1) + chunk
    return out


def conversion(flags="", width=None, star_width=None, precision=None, star_precision=None, length="", conv="d",
               value=0, text=None, units=None):
    f = 0
    for i, c in enumerate("-+ #0"):
        if c in flags:
            f |= 1 << i
    shape = LENGTHS.index(length) << 5
    extra = b""
    if width is not None:
        shape |= 1
        f |= (width // 7) << 5 if width else 0
    elif star_width is not None:
        shape |= 2
        extra += u8(star_width)
    if precision is not None:
        shape |= (2 if precision else 1) << 2
        if precision:
            extra += u8(precision)
    elif star_precision is not None:
        shape |= 4 << 2
        extra += u8(star_precision)
    body = u8(0x60) + u8(f) + u8(shape) + u8(CONVS.index(conv)) + u64(value) + extra
    if conv == "s":
        if length == "l":
            us = list(units or [])
            body += u8(len(us)) + b"".join(u16(x) for x in us)
        else:
            t = (text or "").encode()
            body += u8(len(t)) + t
    return body


def printf():
    seeds = {
        "numbers": literal("[") + conversion("0", width=7, conv="d", value=-42) + literal("|") +
        conversion("-", width=7, conv="d", value=42) + conversion("+", conv="d", value=5) +
        conversion(" ", conv="i", value=5) + conversion("#", conv="x", value=255) +
        conversion("#", conv="X", value=255) + conversion("#", conv="o", value=8),
        "lengths": conversion(length="hh", conv="u", value=257) + conversion(length="h", conv="d", value=65535) +
        conversion(length="ll", conv="u", value=(1 << 64) - 1) + conversion(length="ll", conv="o", value=(1 << 64) - 1),
        "stars": conversion(star_width=-5, conv="d", value=42) + conversion(star_precision=3, conv="u", value=7) +
        conversion(precision=0, conv="u", value=0),
        "strings": conversion(width=7, conv="s", text="ab") + conversion(precision=1, conv="s", text="ab") +
        conversion("-", width=14, conv="c", value=0x141),
        "utf16": conversion(length="l", conv="s", value=1, units=[0x00E9, 0x20AC, 0xD83D, 0xDE00]) +
        conversion(length="l", precision=5, conv="s", value=1, units=[0x00E9, 0x20AC, 0xD83D, 0xDE00]) +
        conversion(length="l", conv="s", value=1, units=[0xD800, 0x41]) +
        conversion(length="l", conv="c", value=0x20AC),
        "null_and_pointer": conversion(length="l", conv="s", value=0, units=[0x41]) + conversion(conv="p", value=0x1234) +
        conversion("#", conv="p", value=0x1234),
        "unknown_ends": conversion(conv="d", value=1) + literal(" ") + conversion(conv="q") + conversion(conv="d", value=2),
    }
    for name, body in seeds.items():
        write("printf", name, u8(0x00) + u8(5) + body)
    write("printf", "raw", u8(0x80) + b"%05d %-5d| %+d % d %x %#x %#o %p\0" + u8(9))
    write("printf", "raw_strings", u8(0x81) + b"%.5s|%ls|%.3ls|%lc|%5%\0" + u8(4))


# ---- insn: mode byte, length byte, bytes

INSN = [
    (0, "66 66 E5 10"), (0, "66 F3 90"), (0, "66 F3 2E 3E 26 90"), (0, "66 F3 2E 3E 66 90"),
    (1, "67 67 8B 00"), (0, "67 8B 80 00 80"), (1, "48 B8 11 22 33 44 55 66 77 88"), (0, "C5 05 00 00 00 00"),
    (1, "C5 06 58 C0"), (1, "C4 E2 F9 90 04 8F"), (1, "C4 E3 79 0F C1 08"), (1, "62 F1 FD 48 58 C1"),
    (0, "62 05 00 00 00 00"), (1, "C5 F9 71 D0 04"), (1, "8B 04 25 78 56 34 12"), (1, "8B 44 24 F0"),
    (1, "F6 00 7F"), (1, "FF 30"), (1, "A1 01 02 03 04 05 06 07 08"), (0, "67 A1 00 80"),
    (0, "9A 78 56 34 12 CD AB"), (1, "48 9A 00 00 00 00 00 00"), (0, "C8 10 00 01"), (1, "E6 80"),
    (1, "F3 6C"), (0, "0F 0B 71 61 6A E5 10"), (1, "0F 0B 77 69 62 66 E5 10"), (2, "ED"),
    (1, "66 66 66 66 66 66 66 66 66 66 66 66 66 66 90"),
]


def insn():
    for i, (mode, text) in enumerate(INSN):
        write("insn", "case%02d" % i, u8(mode) + u8(0) + bytes.fromhex(text))
    write("insn", "longer_than_15", u8(0x81) + u8(3) + bytes.fromhex("66" * 14 + "90 00 00"))


# ---- placement


def address(mib, sub=0):
    return u8(sub & 0x0F) + u16(mib)


def length(mib, sub=0):
    return u8(sub & 0x07) + u16(mib)


def placement_seed(settings, line, e820=None, efi=None, records=(), srat=None, out_sel=31, loader=0):
    b = u64(0x123456789) + u32(0x1000) + u8(settings) + u8(out_sel) + u8(loader) + u8(1) + u8(0)
    b += address(0) + length(0)  # no initial RAM disk
    if efi is not None:
        stride, descs = efi
        b += u8(stride - 40) + u8(len(descs))
        for type_, start, size, attr in descs:
            b += u8(0 if type_ == 7 else 0xC0 | type_) + address(start) + length(size) + u8(attr)
    else:
        b += u8(len(e820))
        for type_, start, size in e820:
            b += u8(0 if type_ == 1 else 0xC0 | type_) + address(*start) + length(*size)
    b += u8(len(records))
    for r in records:
        b += r
    if settings & 0x10:
        b += u8(len(srat))
        for base, size, hotplug in srat:
            b += u8(0x60 if hotplug else 0x20) + address(base) + length(size)
    return b + line.encode()


def placement():
    ram = [(1, (0,), (0, 2)), (1, (1,), (4095,))]
    big = [(1, (0,), (0, 2)), (1, (1,), (3071,)), (2, (3072,), (1024,)), (1, (4096,), (8192,))]
    console = "console=ttyS0 "
    write("placement", "e820", placement_seed(0, console + "quiet", e820=ram))
    write("placement", "memmap_options", placement_seed(0, console + "memmap=64M$4G,2G efi_fake_mem=2G@4G:0x40000 mem=8G",
                                                        e820=big))
    write("placement", "hugepages", placement_seed(0, "hugepagesz=1G hugepages=2 hugepagesz=1G", e820=big))
    write("placement", "five_regions", placement_seed(
        0, "memmap=1M$0x100000000,1M$0x100200000,1M$0x100400000,1M$0x100600000,1M$0x100800000", e820=big))
    write("placement", "nokaslr", placement_seed(0, "nokaslr", e820=ram))
    write("placement", "mem_zero_ends_scan", placement_seed(0, "mem=0 memmap=2G mem=nopentium -- memmap=1G", e820=big))
    efi = (48, [(7, 0, 1, 0), (7, 1, 2047, 0), (3, 2048, 16, 0), (7, 2064, 6000, 0), (7, 9000, 64, 2)])
    write("placement", "firmware_map", placement_seed(0x02, console, efi=efi))
    write("placement", "firmware_map_more_reliable", placement_seed(
        0x22, console, efi=(40, [(7, 1, 2047, 1), (7, 2048, 4096, 0), (7, 8192, 4096, 1)])))
    indirect = u8(0x00) + u8(64) + u8(1) + u8(5) + address(2048) + length(256)
    pcirom = u8(0xC3) + u8(200)
    long_record = u8(0xE5) + u32(0x7FFFFFFF)
    write("placement", "setup_data", placement_seed(0, console, e820=big, records=(indirect, pcirom, long_record)))
    write("placement", "srat", placement_seed(0x10, console, e820=big,
                                              srat=[(0, 1024, False), (1024, 3072, True), (4096, 8192, False)]))
    write("placement", "srat_acpi_off", placement_seed(0x10, "acpi=off", e820=big, srat=[(0, 512, False)]))


# ---- unpack


def test_kernel(entry, segments, body, rel32=(), inv32=(), rel64=()):
    """The decoded image as the unit tests' test_kernel builds it."""
    b = bytearray(body)
    table_end = 64 + 56 * len(segments)
    if len(b) < table_end:
        b.extend(bytes(table_end - len(b)))
    b[0:4] = b"\x7fELF"
    b[4], b[5], b[6] = 2, 1, 1
    struct.pack_into("<HH", b, 0x10, 2, 0x3E)
    struct.pack_into("<QQ", b, 0x18, entry, 64)
    struct.pack_into("<HH", b, 0x36, 56, len(segments))
    for i, (type_, offset, paddr, filesz, align) in enumerate(segments):
        struct.pack_into("<IIQQQQQQ", b, 64 + 56 * i, type_, 0, offset, paddr + 0xFFFFFFFF80000000, paddr, filesz,
                         filesz, align)
    words = [0] + list(reversed(rel64)) + [0] + list(reversed(inv32)) + [0] + list(reversed(rel32))
    for w in words:
        b += struct.pack("<i", w)
    return bytes(b)


def entry_for(offset):
    return struct.unpack("<i", struct.pack("<I", (0xFFFFFFFF81000000 + offset) & 0xFFFFFFFF))[0]


def xz(data, x86=True, check=lzma.CHECK_CRC32):
    filters = ([{"id": lzma.FILTER_X86}] if x86 else []) + [{"id": lzma.FILTER_LZMA2, "preset": 0}]
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=check, filters=filters)


def unpack():
    # The unit tests' kernel: two loadable segments around a note, fields of
    # every list in the first.
    body = bytearray(0x3E00)
    for i in range(0x1000, 0x2000):
        body[i] = (i * 7 + 1) & 0xFF
    for i in range(0x2000, 0x3000):
        body[i] = (i * 13 + 5) & 0xFF
    struct.pack_into("<I", body, 0x1100, 0x81000100)
    struct.pack_into("<I", body, 0x1200, 0x10)
    struct.pack_into("<Q", body, 0x1300, 0xFFFFFFFF81000300)
    struct.pack_into("<I", body, 0x1400, 0xFFFFF000)

    def repacked(settings, vbase_sel=None):
        b = u8(settings) + (u8(vbase_sel) if settings & 2 else b"") + u16(0x100) + u16(0x380)
        b += u16(0x123) + u8(3) + u16(0x3C00)
        b += u8(0x00) + u16(0x1000) + u16(0) + u16(0x1000)
        b += u8(0xD4) + u16(0) + u16(0) + u16(0x40) + u64(0x1000)
        b += u8(0x00) + u16(0x2000) + u16(0x1000) + u16(0x1000)
        b += u8(2) + u8(0) + u16(0x100) + u8(0) + u16(0x400)
        b += u8(1) + u8(0) + u16(0x200)
        b += u8(1) + u8(0) + u16(0x300)
        return b + bytes(body)

    write("unpack", "kernel_in_place", repacked(0x00))
    write("unpack", "kernel_relocated", repacked(0x02, 24))
    write("unpack", "kernel_lzma2_only", repacked(0x06, 1))
    write("unpack", "kernel_crc64", repacked(0x18))
    write("unpack", "kernel_delta_filter", repacked(0x1C))

    # Raw payloads: one field to relocate, as one_field_kernel() of the tests.
    k = bytearray(0x3000)
    for i in range(len(k)):
        k[i] = 0x90
    struct.pack_into("<Q", k, 0x1800, 0xFFFFFFFF81000800)
    decoded = test_kernel(0x1000040, [(1, 0x1000, 0x1000000, 0x2000, 0x200000)], k, rel64=[entry_for(0x800)])
    payload = xz(decoded) + struct.pack("<I", len(decoded))
    head = lambda settings: u8(settings) + (u8(3) if settings & 2 else b"") + u16(0x10) + u16(0x100) + \
        u16((len(decoded) - 64) // 4)
    write("unpack", "raw_payload", head(0x01) + payload)
    write("unpack", "raw_payload_relocated", head(0x03) + payload)
    write("unpack", "raw_not_xz", head(0x01) + b"\x1f\x8b\x08\x00" + payload[4:])
    write("unpack", "raw_truncated", head(0x01) + payload[: len(payload) // 2])


# ---- load_options: settings, then UTF-16 text or a load-option record


def load_options():
    rows = {
        "plain": "root=/dev/sda quiet",
        "line_feed": "a b\nnokaslr",
        "quotes": 'say="a b" x',
        "two_and_three_bytes": "\u00e9\u20ac",
        "pair": "x\U0001F600y",
        "cut_at_blank": "a" * 1000 + " " + "b" * 1047,
        "quoted_blank": "a" * 1000 + ' "' + "b" * 500 + " " + "c" * 600 + '"',
        "no_blank": "x" * 3000,
    }
    for name, text in rows.items():
        write("load_options", name, u8(0x00) + utf16(text))
    write("load_options", "lone_low", u8(0x01) + utf16("a") + u16(0xDC00) + utf16("b"))
    write("load_options", "measured_32bit", u8(0x03) + utf16("initrd=\\initrd.img root=/dev/vda"))
    write("load_options", "nul_inside", u8(0x02) + utf16("abc\0def"))
    # A whole EFI_LOAD_OPTION: attributes 1, a description, one file-path node
    # and the end node, then the command line as its optional data.
    text = utf16("console=ttyS0 nokaslr")
    rec = u8(0x02) + u32(1) + u8(3) + u16(ord("L")) + u16(ord("n")) + u16(ord("x"))
    rec += u8(4) + u8(4) + u8(4) + bytes(range(4))
    write("load_options", "load_option_record", u8(0x20) + u16(len(text)) + text + rec)
    write("load_options", "load_option_record_32bit", u8(0x23) + u16(len(text)) + text + rec)


# ---- memory_map


def descriptor(type_, pages, gap_pages=None, absolute=None, attr_sp=False):
    shape = 0x10 if attr_sp else 0
    extra = b""
    if absolute is not None:
        shape |= 0x80
        extra = u64(absolute)
    elif gap_pages is not None:
        shape |= 0x40
        extra = u16(gap_pages)
    return u8(type_) + u8(shape) + extra + u8(pages - 1)


def memory_map():
    ovmf = [(3, 160), (7, 96), (4, 256), (7, 255), (2, 64), (1, 16), (9, 8), (10, 4), (5, 16), (6, 32), (0, 4),
            (11, 1), (14, 32), (7, 200), (15, 1), (7, 5)]

    def seed(settings, stride_sel, descs, change_at=0, change=0, added=(), failure=0):
        b = u8(settings) + u8(stride_sel)
        b += u8(0) + u8(len(descs))  # a short map (up to 23 descriptors)
        for d in descs:
            b += d
        b += u8(change_at) + u8(change) + b"".join(added) + u8(failure)
        return b

    def seed_long(settings, stride_sel, descs, **kw):
        b = seed(settings, stride_sel, descs, **kw)
        return b[:2] + u8(1) + u8(len(descs)) + b[4:]

    plain = [descriptor(t, p) for t, p in ovmf]
    write("memory_map", "ovmf_like", seed(0x00, 1, plain))
    write("memory_map", "ovmf_like_32bit", seed(0x01, 0, plain))
    write("memory_map", "soft_reserved", seed(0x02, 2, [descriptor(7, 100), descriptor(7, 100, attr_sp=True),
                                                     descriptor(7, 4)]))
    write("memory_map", "stale_key_grows", seed(0x08, 1, plain, change_at=4, change=4,
                                                added=[descriptor(2, 1, gap_pages=7) for _ in range(4)]))
    write("memory_map", "stale_twice", seed(0x18, 1, plain))
    many = [descriptor(2 + (i % 2) * 5, 1, gap_pages=1) for i in range(125)]
    write("memory_map", "extension", seed_long(0x20, 1, many))
    # Grown between the first count and the snapshot: more entries than the
    # extension was sized for.
    write("memory_map", "extension_outgrown", seed_long(0x00, 1, many, change_at=2, change=12,
                                                        added=[descriptor(9, 1, gap_pages=3) for _ in range(12)]))
    write("memory_map", "publish_fails", seed(0x00, 1, plain, failure=0xC0))
    write("memory_map", "first_allocation_fails", seed_long(0x00, 1, many, failure=0xC3))


# ---- stub_options: settings, command line


def stub_options():
    rows = [
        "nokaslr=1 noinitrd no5lvl efi",
        "efi=nochunk efi=debug",
        "efi=nochunk,debug",
        "efi=disable_early_pci_dma,no_disable_early_pci_dma",
        "efi=no_disable_early_pci_dma efi=disable_early_pci_dma efi=nosoftreserve",
        "quiet efi=debug",
        "efi=debug quiet",
        "-- nokaslr",
        "--=1 nokaslr",
        "video=efifb:1024x768-bgr,list",
        "video=efifb:mode=0x10 video=efifb:auto",
        "video=efifb:800x600-24",
        "video=efifb:800x600-rgbx,800x,autox,mode=",
        "video=vesafb:1024x768",
        '"video=efifb:640x480-rgb" efi="nochunk,debug"',
    ]
    for i, line in enumerate(rows):
        write("stub_options", "case%02d" % i, u8(0x00) + line.encode())
    write("stub_options", "bridge32", u8(0x01) + b"quiet nokaslr video=efifb:list")
    write("stub_options", "long_line", u8(0x00) + b"x" * 2500 + b" nokaslr " + b"y" * 500)


# ---- elf_tools: the tools' test kernels, compacted


def compact_elf(data):
    """The same ELF with its sections packed one after another: file offsets
    follow no alignment (the tools do not ask for one), segment offsets move
    with their sections."""
    data = bytearray(data)
    e_phoff, e_shoff = struct.unpack_from("<QQ", data, 0x20)
    e_phentsize, e_phnum, e_shentsize, e_shnum = struct.unpack_from("<HHHH", data, 0x36)
    shdrs = [list(struct.unpack_from("<IIQQQQIIQQ", data, e_shoff + i * e_shentsize)) for i in range(e_shnum)]
    phdrs = [list(struct.unpack_from("<IIQQQQQQ", data, e_phoff + i * e_phentsize)) for i in range(e_phnum)]
    out = bytearray(data[: e_phoff + e_phnum * e_phentsize])
    moved = {}
    for i, s in enumerate(shdrs):
        if i == 0 or s[1] == 8:  # SHT_NOBITS has no bytes
            continue
        align = max(s[8], 1)
        while len(out) % min(align, 16):
            out.append(0)
        moved[s[4]] = len(out)
        out += data[s[4]: s[4] + s[5]]
        s[4] = moved[s[4]]
    for p in phdrs:
        if p[2] in moved:
            p[2] = moved[p[2]]
        elif p[5] == 0:
            p[2] = 0
    for i, p in enumerate(phdrs):
        struct.pack_into("<IIQQQQQQ", out, e_phoff + i * e_phentsize, *p)
    while len(out) % 8:
        out.append(0)
    shoff = len(out)
    for s in shdrs:
        out += struct.pack("<IIQQQQIIQQ", *s)
    struct.pack_into("<Q", out, 0x28, shoff)
    return bytes(out)


def elf_tools(build):
    """The tools' test kernels from their objects in the build, linked again with
    the same linker script but their segments 4 KiB apart instead of 2 MiB (the
    segments keep their 2 MiB alignment field), stripped of debug sections and
    compacted."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
    with open(os.path.join(root, "tests", "unit", "tools", "fixtures", "kernel.ld")) as f:
        script = f.read().replace("ALIGN(0x200000)", "ALIGN(0x1000)")
    fixtures = os.path.join(build, "tests", "unit", "tools", "CMakeFiles")
    kernels = {
        "good": ("good", [], script),
        "virtual_entry": ("virtual_entry", ["-Wl,-e,fixture_entry"], script),
        "no_rodata_symbol": ("no_rodata_symbol", [], script.replace("__start_rodata = .;", "")),
        "bad_16bit": ("bad_16bit", [], script),
        "bad_got": ("bad_got", ["-Wl,--no-relax"], script),
        "bad_pc64_absolute": ("bad_pc64_absolute", [], script),
        "bad_beyond_bss": ("bad_beyond_bss", [], script),
    }
    for name, (fixture, options, ld) in kernels.items():
        objdir = os.path.join(fixtures, "tools_fixture_%s.dir" % fixture, "fixtures")
        objects = sorted(os.path.join(objdir, o) for o in os.listdir(objdir) if o.endswith(".o"))
        with tempfile.TemporaryDirectory() as tmp:
            script_path = os.path.join(tmp, "kernel.ld")
            with open(script_path, "w") as f:
                f.write(ld)
            linked = os.path.join(tmp, "k")
            subprocess.run(["g++", "-nostdlib", "-static", "-no-pie", "-Wl,--emit-relocs",
                            "-Wl,-z,max-page-size=0x200000", "-Wl,--build-id=none", "-Wl,-T," + script_path] +
                           options + objects + ["-o", linked], check=True)
            subprocess.run(["objcopy", "--strip-debug", linked, linked + ".s"], check=True)
            with open(linked + ".s", "rb") as f:
                write("elf_tools", name, compact_elf(f.read()))


def module_loader():
    # The real seed is the build's module; these are refusals of the first
    # checks, as the module tests have them.
    write("module_loader", "not_elf", b"\x7fELG" + bytes(60))
    write("module_loader", "executable_not_relocatable",
          b"\x7fELF\x02\x01\x01" + bytes(9) + u16(2) + u16(0x3E) + u32(1) + bytes(48))


def main():
    for target in ["numbers_words", "cmdline", "printf", "insn", "placement", "unpack", "load_options",
                   "memory_map", "stub_options", "module_loader"]:
        shutil.rmtree(os.path.join(HERE, target), ignore_errors=True)
    numbers_words()
    cmdline()
    printf()
    insn()
    placement()
    unpack()
    load_options()
    memory_map()
    stub_options()
    module_loader()
    if len(sys.argv) > 1:
        shutil.rmtree(os.path.join(HERE, "elf_tools"), ignore_errors=True)
        elf_tools(sys.argv[1])


if __name__ == "__main__":
    main()
