#!/usr/bin/env python3
"""Chooses where the image's .compat table goes in the real-mode stage.

    plan_compat.py MEASURE.elf MEASURE.map RELEASE_BYTES OUT.ld

MEASURE.elf is the stage linked in one piece and MEASURE.map its link map. The
table opens the page that holds the stage's last byte, in a 16-byte hole the
stage leaves there: the code runs up to the hole and continues after it. The
link places functions in order and moves on above the hole with the first one
that does not fit below it, so the stage grows by at most the hole and the
largest function. When that growth and the release text (which follows the
stage in the same page) could pass the page's end, or the stage ends on its
first page after the PE headers, the stage stays in one piece and the table
follows it on the next page. OUT.ld gets the regions either way.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "linkmap"))
from link_map import input_sections  # noqa: E402

PAGE = 0x1000
HOLE = 16
STAGE_START = 0x26C
SEGMENT_END = 0x10000


def symbol(elf, name):
    out = subprocess.run(["nm", elf], check=True, capture_output=True, text=True).stdout
    m = re.search(r"^([0-9a-f]+) \S %s$" % re.escape(name), out, re.M)
    if not m:
        sys.exit(f"plan_compat: {elf} has no symbol {name}")
    return int(m.group(1), 16)


def largest_code_section(map_path):
    """Size of the largest input code section the link placed."""
    return max((size for _, name, _, size in input_sections(map_path) if name and name.startswith(".text")),
               default=0)


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__)
    elf, map_path, release_bytes, out = argv[1], argv[2], int(argv[3], 0), argv[4]
    end = symbol(elf, "_setup_image_end")
    last_page = (end - 1) // PAGE * PAGE
    growth = HOLE + largest_code_section(map_path) + 32  # + alignment of what follows
    if last_page >= 0x2000 and end + growth + release_bytes <= last_page + PAGE:
        text = (f"/* The .compat table's hole at {last_page:#x}, inside the stage's last page. */\n"
                "MEMORY {\n"
                f"\tstage_low (rwx) : ORIGIN = {STAGE_START:#x}, LENGTH = {last_page - STAGE_START:#x}\n"
                f"\tstage_high (rwx) : ORIGIN = {last_page + HOLE:#x}, LENGTH = {SEGMENT_END - last_page - HOLE:#x}\n"
                "}\n"
                'REGION_ALIAS("stage_tail", stage_high);\n'
                f"compat_split = 1;\ncompat_hole = {last_page:#x};\n")
    else:
        text = ("/* The stage in one piece; the .compat table follows it on the next page. */\n" +
                open(argv[0].rsplit("/", 1)[0] + "/realmode_measure.ld").read())
    open(out, "w").write(text)


if __name__ == "__main__":
    main(sys.argv)
