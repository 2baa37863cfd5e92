#!/usr/bin/env python3
"""Reads a boot image with sbsigntool's "sbverify --list" and fails when it
fails or warns. sbverify exits 0 even when it finds the section table broken
(a gap in it, data past the last section) and says so only in its messages,
so the messages are judged too.

With --bad-section-count the check runs on a copy of the image whose COFF
header counts one section more than the table holds: the check must refuse it.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

# Anything sbverify says besides the one line an unsigned image gets.
EXPECTED = re.compile(r"No signature table present")


def with_bad_section_count(image, out):
    with open(image, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count = struct.unpack_from("<H", data, pe + 6)[0]
    struct.pack_into("<H", data, pe + 6, count + 1)
    with open(out, "wb") as f:
        f.write(data)


def check(image):
    run = subprocess.run(["sbverify", "--list", image], capture_output=True, text=True, errors="replace")
    said = [line for line in (run.stdout + run.stderr).splitlines() if line.strip()]
    unexpected = [line for line in said if not EXPECTED.fullmatch(line.strip())]
    print("\n".join(said))
    if run.returncode != 0:
        print(f"sbverify --list failed on {image}: exit status {run.returncode}")
        return 1
    if unexpected:
        print(f"sbverify --list warns about {image}: {unexpected[0]}")
        return 1
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("image")
    ap.add_argument("--bad-section-count", action="store_true")
    a = ap.parse_args()
    if not a.bad_section_count:
        return check(a.image)
    with tempfile.TemporaryDirectory() as work:
        copy = os.path.join(work, "bad-section-count.efi")
        with_bad_section_count(a.image, copy)
        return check(copy)


if __name__ == "__main__":
    sys.exit(main())
