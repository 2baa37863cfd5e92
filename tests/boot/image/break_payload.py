#!/usr/bin/env python3
"""Makes a damaged copy of a payload (.xz stream + u32 size trailer), so an
image built from it shows how decoding and loading failures are reported.

    break_payload.py MODE IN OUT [IN.ld OUT.ld]

MODE:
  corrupt   flip bits in the middle of the compressed block data
  magic     change the first byte of the stream header magic
  check     declare a CRC-64 integrity check in the stream header (its CRC-32
            recomputed, so only the setting is wrong)
  notelf    a well-formed stream whose decoded kernel lacks the ELF magic; the
            stream is encoded again, so its size changes
The packer's constants IN.ld are copied to OUT.ld, with the new payload size
where it changed.
"""
import lzma
import re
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
    elif mode == "notelf":
        ld_in, ld_out = sys.argv[4:6]
        constants = open(ld_in).read()
        dictionary = int(re.search(r"__payload_dictionary_size = (0x[0-9a-f]+)", constants).group(1), 16)
        decoded = bytearray(lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(bytes(data[:-4])))
        decoded[1] ^= 0x20  # "ELF" becomes "eLF"
        filters = [{"id": lzma.FILTER_X86},
                   {"id": lzma.FILTER_LZMA2, "preset": 6, "dict_size": dictionary}]
        stream = lzma.compress(bytes(decoded), format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32,
                               filters=filters)
        data = bytearray(stream + struct.pack("<I", len(decoded)))
        constants = re.sub(r"__payload_size = 0x[0-9a-f]+", f"__payload_size = {len(data):#x}", constants)
        open(ld_out, "w").write(constants)
    else:
        sys.exit("break_payload: unknown mode " + mode)
    if mode != "notelf" and len(sys.argv) > 5:
        # Same length: the packer's constants still describe the payload.
        open(sys.argv[5], "w").write(open(sys.argv[4]).read())
    open(dst, "wb").write(data)


if __name__ == "__main__":
    main()
