#!/usr/bin/env python3
"""Makes a raw disk whose first sector carries a disk signature and the boot
signature 0xAA55, for the disk probe's boot tests.

    make_mbr_disk.py OUT SIGNATURE [MIB]
"""
import struct
import sys

out, signature = sys.argv[1], int(sys.argv[2], 0)
mib = int(sys.argv[3]) if len(sys.argv) > 3 else 4
disk = bytearray(mib << 20)
struct.pack_into("<I", disk, 0x1B8, signature)
struct.pack_into("<H", disk, 0x1FE, 0xAA55)
open(out, "wb").write(disk)
