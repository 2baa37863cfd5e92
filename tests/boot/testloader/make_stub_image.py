#!/usr/bin/env python3
"""Makes a stand-in boot-protocol image for testing loaders.

  make_stub_image.py STUB.bin SETUP.bin KERNEL.elf OUT [OFFSET:WIDTH:VALUE...]

The file has a boot sector with the setup header (one setup sector, protocol
2.15, relocatable, 2 MiB alignment, 64-bit entry, loadable above 4 GiB) and a
real-mode code SETUP.bin where the header's jump lands (0x26c), and a
protected-mode part made of STUB.bin (entries at 0 and 0x200) followed by the
kernel ELF, which the stub copies above itself and enters. Each OFFSET:WIDTH:VALUE
overwrites a header field afterwards (to make images a loader must refuse).
"""
import struct
import sys

SETUP_SECTS = 1
ELF_OFFSET = 0x8000
ELF_INFO = 0x800


SETUP_CODE = 0x26C


def main(stub_path, setup_path, kernel_path, out_path, *pokes):
    stub = bytearray(open(stub_path, "rb").read())
    kernel = open(kernel_path, "rb").read()
    if len(stub) != ELF_OFFSET:
        sys.exit(f"stub is {len(stub):#x} bytes, expected {ELF_OFFSET:#x}")
    pm = stub + kernel
    pm += bytes(-len(pm) % 16)
    struct.pack_into("<QQ", pm, ELF_INFO, ELF_OFFSET, len(pm))

    # The kernel's span: end of its last loadable segment in memory.
    phoff, = struct.unpack_from("<Q", kernel, 0x20)
    phnum, = struct.unpack_from("<H", kernel, 0x38)
    span = 0
    for i in range(phnum):
        p_type, _, _, _, p_paddr, _, p_memsz, _ = struct.unpack_from("<IIQQQQQQ", kernel, phoff + 56 * i)
        if p_type == 1:
            span = max(span, p_paddr + p_memsz - 0x1000000)
    align = 0x200000
    init_size = (len(pm) + align - 1) // align * align + (span + align - 1) // align * align + align

    boot = bytearray(512 * (SETUP_SECTS + 1))
    setup = open(setup_path, "rb").read()[SETUP_CODE - 0x200:]  # linked at file offset 0x200
    if SETUP_CODE + len(setup) > len(boot):
        sys.exit(f"real-mode code of {len(setup)} bytes does not fit")
    boot[SETUP_CODE:SETUP_CODE + len(setup)] = setup
    struct.pack_into("<B", boot, 0x1f1, SETUP_SECTS)
    struct.pack_into("<I", boot, 0x1f4, len(pm) // 16)            # syssize
    struct.pack_into("<H", boot, 0x1fa, 0xffff)                   # vid_mode
    struct.pack_into("<H", boot, 0x1fe, 0xaa55)                   # boot_flag
    boot[0x200:0x202] = bytes([0xeb, 0x6a])                       # jump: header ends at 0x26c
    boot[0x202:0x206] = b"HdrS"
    struct.pack_into("<H", boot, 0x206, 0x020f)
    struct.pack_into("<B", boot, 0x211, 0x01)                     # loadflags: LOADED_HIGH
    struct.pack_into("<H", boot, 0x212, 0x8000)                   # setup_move_size
    struct.pack_into("<I", boot, 0x214, 0x100000)                 # code32_start
    struct.pack_into("<I", boot, 0x22c, 0x7fffffff)               # initrd_addr_max
    struct.pack_into("<I", boot, 0x230, align)                    # kernel_alignment
    struct.pack_into("<BB", boot, 0x234, 1, 21)                   # relocatable, min_alignment
    struct.pack_into("<H", boot, 0x236, 0x3)                      # xloadflags: 64-bit, above 4 GiB
    struct.pack_into("<I", boot, 0x238, 0x7ff)                    # cmdline_size
    struct.pack_into("<Q", boot, 0x258, 0x1000000)                # pref_address
    struct.pack_into("<I", boot, 0x260, init_size)
    for poke in pokes:
        offset, width, value = (int(x, 0) for x in poke.split(":"))
        boot[offset:offset + width] = value.to_bytes(width, "little")
    open(out_path, "wb").write(boot + pm)


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
