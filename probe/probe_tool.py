#!/usr/bin/env python3
"""Build steps of the probe kernel.

  extra OUT MIB random
                     write MIB MiB of deterministic pseudo-random bulk data
  extra OUT MIB code FILE...
                     write MIB MiB of machine code: the executable sections of
                     the x86-64 ELF files named, in order, cut at MIB MiB
  sign IN OUT        check the link (placement, segment alignment, that every
                     absolute relocation is one of the probe's fields) and record
                     the CRC-32 of each loadable segment into probe_signature
  corrupt IN OUT     copy a signed probe with one relocated 64-bit field changed,
                     so that its self-check must fail

The recorded hashes cover the segments as linked: relocated fields hold their
link-time values there, and the probe un-relocates them by its delta before it
hashes, so the hashes hold at any virtual base.
"""
import random
import struct
import sys
import zlib

LINK_PHYS = 0x1000000
LINK_VIRT = 0xFFFFFFFF81000000
LOAD_OFFSET = 0xFFFFFFFF80000000
SEGMENT_ALIGN = 0x200000
SIGNATURE_MAGIC = 0x47495350
SIGNATURE_SEGMENTS = 4
FIXED_ANCHOR = 0x100000
FIELDS_TEXT = 64
FIELDS_DATA = 256

R_X86_64_NONE, R_X86_64_64, R_X86_64_PC32, R_X86_64_PLT32 = 0, 1, 2, 4
R_X86_64_32, R_X86_64_32S = 10, 11
SHN_ABS = 0xFFF1
SHF_ALLOC, SHF_EXECINSTR = 2, 4
SHT_PROGBITS, SHT_SYMTAB, SHT_RELA = 1, 2, 4
PT_LOAD = 1

# Field groups: symbol, width, relocation kind, count.
GROUPS = [
    ("probe_fields64_text", 8, "64", FIELDS_TEXT),
    ("probe_fields32s_text", 4, "32s", FIELDS_TEXT),
    ("probe_fieldsinv_text", 4, "inv", FIELDS_TEXT),
    ("probe_fields64_data", 8, "64", FIELDS_DATA),
    ("probe_fields32s_data", 4, "32s", FIELDS_DATA),
    ("probe_fieldsinv_data", 4, "inv", FIELDS_DATA),
    ("probe_anchor", 8, "64", 1),
]


class LinkError(Exception):
    pass


class Elf:
    def __init__(self, data):
        self.data = data
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise LinkError("not a little-endian ELF64 file")
        (self.e_type, self.e_machine, _, self.e_entry, self.e_phoff, self.e_shoff, _,
         _, self.e_phentsize, self.e_phnum, self.e_shentsize, self.e_shnum,
         self.e_shstrndx) = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
        self.phdrs = [struct.unpack_from("<IIQQQQQQ", data, self.e_phoff + i * self.e_phentsize)
                      for i in range(self.e_phnum)]
        self.shdrs = [struct.unpack_from("<IIQQQQIIQQ", data, self.e_shoff + i * self.e_shentsize)
                      for i in range(self.e_shnum)]
        self.symbols = []
        for sh in self.shdrs:
            if sh[1] == SHT_SYMTAB:
                strtab = self.shdrs[sh[6]]
                for off in range(sh[4], sh[4] + sh[5], 24):
                    name, info, other, shndx, value, size = struct.unpack_from("<IBBHQQ", data, off)
                    self.symbols.append((self.cstr(strtab[4] + name), value, size, shndx))
                self.symtab = sh
        self.by_name = {s[0]: s for s in self.symbols if s[0]}

    def cstr(self, off):
        return self.data[off:self.data.index(b"\0", off)].decode()

    def symbol(self, name):
        if name not in self.by_name:
            raise LinkError(f"symbol {name} missing")
        return self.by_name[name]

    def file_offset(self, vaddr):
        for p_type, _, p_offset, p_vaddr, _, p_filesz, _, _ in self.phdrs:
            if p_type == PT_LOAD and p_vaddr <= vaddr < p_vaddr + p_filesz:
                return p_offset + vaddr - p_vaddr
        raise LinkError(f"address {vaddr:#x} not in the file")

    def relocations(self):
        """(place, type, symbol) of every relocation applied to allocated sections."""
        for sh in self.shdrs:
            if sh[1] != SHT_RELA or not (self.shdrs[sh[7]][2] & SHF_ALLOC):
                continue
            for off in range(sh[4], sh[4] + sh[5], 24):
                r_offset, r_info, _ = struct.unpack_from("<QQq", self.data, off)
                sym = self.symbols[r_info >> 32] if r_info >> 32 else ("", 0, 0, 0)
                yield r_offset, r_info & 0xFFFFFFFF, sym


def check_link(elf):
    if elf.e_machine != 62 or elf.e_type != 2:
        raise LinkError("not an x86-64 executable")
    text = elf.symbol("_text")[1]
    if text != LINK_VIRT:
        raise LinkError(f"_text at {text:#x}, not {LINK_VIRT:#x}")
    entry = elf.symbol("probe_entry")[1]
    if elf.e_entry != entry - LOAD_OFFSET:
        raise LinkError(f"e_entry {elf.e_entry:#x} is not the physical entry {entry - LOAD_OFFSET:#x}")
    anchor = elf.symbol("probe_fixed_anchor")
    if anchor[3] != SHN_ABS or anchor[1] != FIXED_ANCHOR:
        raise LinkError("probe_fixed_anchor is not the absolute value the probe expects")
    loads = [p for p in elf.phdrs if p[0] == PT_LOAD]
    if not loads or len(loads) > SIGNATURE_SEGMENTS:
        raise LinkError(f"{len(loads)} loadable segments")
    if loads[0][4] != LINK_PHYS:
        raise LinkError(f"first segment at physical {loads[0][4]:#x}")
    for p_type, _, p_offset, p_vaddr, p_paddr, _, _, p_align in loads:
        if p_vaddr % SEGMENT_ALIGN or p_paddr != p_vaddr - LOAD_OFFSET or p_align % SEGMENT_ALIGN:
            raise LinkError(f"segment at {p_vaddr:#x} is not placed and aligned like a kernel")

    groups = []
    for name, width, kind, count in GROUPS:
        start = elf.symbol(name)[1]
        groups.append((start, start + width * count, width, kind))
    seen = {"64": 0, "32s": 0, "inv": 0}
    for place, rtype, sym in elf.relocations():
        if rtype in (R_X86_64_NONE,):
            continue
        absolute_target = sym[3] == SHN_ABS
        if rtype in (R_X86_64_PC32, R_X86_64_PLT32) and not absolute_target:
            continue  # moves with the code: nothing to relocate
        kind = {R_X86_64_64: "64", R_X86_64_32S: "32s", R_X86_64_PC32: "inv"}.get(rtype)
        if kind is None or (absolute_target and kind != "inv"):
            raise LinkError(f"relocation type {rtype} at {place:#x} ({sym[0] or 'section'}) "
                            "is not one the probe accounts for")
        if not any(s <= place < e and (place - s) % w == 0 and k == kind for s, e, w, k in groups):
            raise LinkError(f"{kind} relocation at {place:#x} lies outside the probe's fields")
        seen[kind] += 1
    want = {"64": FIELDS_TEXT + FIELDS_DATA + 1, "32s": FIELDS_TEXT + FIELDS_DATA,
            "inv": FIELDS_TEXT + FIELDS_DATA}
    if seen != want:
        raise LinkError(f"relocated fields {seen}, expected {want}")
    return loads


def sign(src, dst):
    data = bytearray(open(src, "rb").read())
    elf = Elf(bytes(data))
    loads = check_link(elf)
    sig = elf.symbol("probe_signature")[1]
    sig_off = elf.file_offset(sig)
    sig_len = 8 + 24 * SIGNATURE_SEGMENTS
    data[sig_off:sig_off + sig_len] = bytes(sig_len)
    record = struct.pack("<II", SIGNATURE_MAGIC, len(loads))
    for _, _, p_offset, p_vaddr, _, p_filesz, _, _ in loads:
        crc = zlib.crc32(bytes(data[p_offset:p_offset + p_filesz]))
        record += struct.pack("<QQII", p_vaddr - LINK_VIRT, p_filesz, crc, 0)
    record += bytes(sig_len - len(record))
    data[sig_off:sig_off + sig_len] = record
    open(dst, "wb").write(data)


def corrupt(src, dst, index=123):
    data = bytearray(open(src, "rb").read())
    elf = Elf(bytes(data))
    off = elf.file_offset(elf.symbol("probe_fields64_data")[1] + 8 * index)
    value = struct.unpack_from("<Q", data, off)[0]
    struct.pack_into("<Q", data, off, value + 0x40)
    open(dst, "wb").write(data)


def code_sections(path):
    """The bytes of every executable section of an x86-64 ELF file, in file order."""
    elf = Elf(open(path, "rb").read())
    if elf.e_machine != 62:
        raise LinkError(f"{path} is not x86-64 code")
    for sh in elf.shdrs:
        if sh[1] == SHT_PROGBITS and sh[2] & SHF_EXECINSTR:
            yield elf.data[sh[4]:sh[4] + sh[5]]


def extra(dst, mib, kind, sources=()):
    size = mib << 20
    if kind == "random":
        data = random.Random(0x5eed + mib).randbytes(size)
    elif kind == "code":
        parts, have = [], 0
        for path in sources:
            for code in code_sections(path):
                parts.append(code)
                have += len(code)
        if have < size:
            raise LinkError(f"the code files hold {have} bytes of code, fewer than {size}")
        data = b"".join(parts)[:size]
    else:
        raise LinkError(f"unknown bulk data kind {kind}")
    open(dst, "wb").write(data)


def main(argv):
    try:
        if argv[1] == "sign":
            sign(argv[2], argv[3])
        elif argv[1] == "corrupt":
            corrupt(argv[2], argv[3])
        elif argv[1] == "extra":
            extra(argv[2], int(argv[3]), argv[4], argv[5:])
        else:
            raise SystemExit(__doc__)
    except LinkError as e:
        sys.exit(f"probe_tool: {argv[2]}: {e}")


if __name__ == "__main__":
    main(sys.argv)
