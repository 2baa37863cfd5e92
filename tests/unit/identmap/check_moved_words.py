#!/usr/bin/env python3
"""Checks that words the 64-bit entry writes before the image moves itself lie
in the initialised data, [data_start, bss_start) of the image's link: the move
copies only up to bss_start and the zero-initialised area is cleared after it.

    check_moved_words.py IMAGE.elf SYMBOL...
"""
import subprocess
import sys


def main():
    elf, names = sys.argv[1], sys.argv[2:]
    out = subprocess.run(["nm", elf], capture_output=True, text=True, check=True).stdout
    syms = {f[2]: int(f[0], 16) for f in (l.split() for l in out.splitlines()) if len(f) == 3}
    lo, hi = syms["data_start"], syms["bss_start"]
    bad = [n for n in names if n not in syms or not lo <= syms[n] < hi]
    for n in bad:
        where = f"{syms[n]:#x}" if n in syms else "missing"
        print(f"{n}: {where}, outside the initialised data [{lo:#x}, {hi:#x})")
    if not bad:
        print(f"{len(names)} words in the initialised data")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
