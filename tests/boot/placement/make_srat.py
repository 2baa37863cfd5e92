#!/usr/bin/env python3
"""Writes an ACPI SRAT for QEMU's -acpitable: memory-affinity entries given as
BASE:LENGTH:FLAGS (flags bit 0 enabled, bit 1 hot-pluggable), with the table's
checksum computed.

    make_srat.py OUT BASE:LENGTH:FLAGS ...
"""
import struct
import sys


def main():
    out, ranges = sys.argv[1], sys.argv[2:]
    body = struct.pack("<IQ", 1, 0)  # table revision, reserved
    for r in ranges:
        base, length, flags = (int(x, 0) for x in r.split(":"))
        # type 1, length 40, proximity domain, reserved, base, length, reserved,
        # flags, reserved
        body += struct.pack("<BBIHQQIIQ", 1, 40, 0, 0, base, length, 0, flags, 0)
    length = 36 + len(body)
    header = struct.pack("<4sIBB6s8sI4sI", b"SRAT", length, 3, 0, b"ORVEK ", b"PLACETST", 1, b"ORVK", 1)
    table = bytearray(header + body)
    table[9] = (-sum(table)) & 0xFF
    open(out, "wb").write(table)


if __name__ == "__main__":
    main()
