#!/usr/bin/env python3
"""Makes an image whose header announces too few setup sectors: a loader then
loads the real-mode stage without its last bytes, the setup signature among them.

    truncate_setup.py IN OUT LAYOUT

LAYOUT is the real-mode stage's layout file (end=...): the signature is its last
four bytes.
"""
import sys

src, dst, layout = sys.argv[1:4]
facts = dict(line.strip().split("=", 1) for line in open(layout) if "=" in line)
signature = int(facts["end"], 0) - 4
sectors = signature // 512 - 1  # (sectors + 1) * 512 bytes loaded, all before it
data = bytearray(open(src, "rb").read())
assert 0 < sectors < data[0x1F1]
data[0x1F1] = sectors
open(dst, "wb").write(data)
