#!/usr/bin/env python3
"""Makes a damaged copy of a payload (.xz stream + u32 size trailer) of the same
length, so an image built from it shows how the decoder's failures are reported.

    break_payload.py MODE IN OUT

MODE:
  corrupt   flip bits in the middle of the compressed block data
  magic     change the first byte of the stream header magic
  check     declare a CRC-64 integrity check in the stream header (its CRC-32
            recomputed, so only the setting is wrong)
"""
import struct
import sys
import zlib


def main():
    mode, src, dst = sys.argv[1:4]
    data = bytearray(open(src, "rb").read())
    if data[:6] != b"\xfd7zXZ\x00":
        sys.exit("break_payload: input is not an .xz payload")
    if mode == "corrupt":
        # Past the stream header and the block header, well before the index.
        at = 12 + (len(data) - 12 - 64) // 2
        data[at] ^= 0x5A
        data[at + 1] ^= 0xA5
    elif mode == "magic":
        data[0] ^= 0xFF
    elif mode == "check":
        data[7] = 0x04  # stream flags: CRC-64
        struct.pack_into("<I", data, 8, zlib.crc32(bytes(data[6:8])))
    else:
        sys.exit("break_payload: unknown mode " + mode)
    open(dst, "wb").write(data)


if __name__ == "__main__":
    main()
