"""The input sections of a GNU ld link map (the linker's -Map output).

The map lists an input section on one line (name, address, size, file) or, when
the name is long, on two (the name alone, then address, size and file); data
statements of the linker script (BYTE, LONG, ...) have a line of their own.
Only the memory map counts: the map's list of discarded sections comes first,
and none of those is in the link.
"""
import re


def input_sections(map_path):
    """(output section, input section, input file, size) for every input section
    of the link map in its order, and (output section, None, None, size) for
    every data statement."""
    out, output, pending = [], None, None
    in_map = False
    for line in open(map_path):
        line = line.rstrip("\n")
        if line.startswith("Linker script and memory map"):
            in_map = True
            continue
        if not in_map:
            continue
        m = re.match(r"^(\.\S+|/DISCARD/)(\s+0x[0-9a-f]+\s+0x[0-9a-f]+)?", line)
        if m:
            output, pending = m.group(1), None
            continue
        m = re.match(r"^ (\.\S+|COMMON)\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if m:
            out.append((output, m.group(1), m.group(3), int(m.group(2), 16)))
            pending = None
            continue
        m = re.match(r"^ (\.\S+|COMMON)\s*$", line)
        if m:
            pending = m.group(1)
            continue
        m = re.match(r"^\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if m and pending:
            out.append((output, pending, m.group(2), int(m.group(1), 16)))
            pending = None
            continue
        pending = None
        m = re.match(r"^\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(BYTE|SHORT|LONG|QUAD|SQUAD)\b", line)
        if m:
            out.append((output, None, None, int(m.group(1), 16)))
    return out
