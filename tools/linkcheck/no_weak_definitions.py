#!/usr/bin/env python3
"""The link check of a boot image stage: no weak definition.

    no_weak_definitions.py LINKED_ELF INPUT...

LINKED_ELF is the linked stage, INPUT the archives and objects its link took.
An image links each road's own definitions: a weak default would let the link
take it in place of the real code without a word, and a test image that leaves
a road out links an ordinary stand-in from tests/ instead. So the check refuses

  - a weak definition (nm: W or V) in the linked stage's symbol table, and
  - a weak definition in any input, linked or not. The link turns hidden
    symbols local, so a hidden weak default that won shows in the stage's
    symbol table as an ordinary local symbol; only its input still shows it.

The one weak definition that is not a default is the copy of an inline
function that the compiler kept out of line: it is the signature of a COMDAT
group of its object, and every copy is the same code. Those pass, in the inputs
and in the linked stage.
"""
import re
import subprocess
import sys

WEAK_TYPES = ("W", "V")


def tool_output(command, path):
    done = subprocess.run(command + [path], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"image link check: {command[0]} failed on {path}:\n{done.stderr}")
    return done.stdout


def defined_symbols(path):
    """(place, name, type) of every defined symbol; place names the member."""
    symbols = []
    for line in tool_output(["nm", "-P", "-A", "--defined-only"], path).splitlines():
        if ": " not in line:
            continue
        where, rest = line.rsplit(": ", 1)
        fields = rest.split()
        if len(fields) < 2:
            continue
        # nm -P -A names an archive member as archive[member].
        m = re.fullmatch(r"(.*)\[([^\]]+)\]", where)
        place = f"{m.group(1)}({m.group(2)})" if m else where
        symbols.append((place, fields[0], fields[1]))
    return symbols


def comdat_signatures(path):
    """Signatures of the COMDAT groups of each object of path, by place."""
    groups = {}
    place = path
    for line in tool_output(["readelf", "-gW"], path).splitlines():
        m = re.match(r"File: (.*)$", line)
        if m:
            place = m.group(1)
            continue
        m = re.match(r"COMDAT group section \[\s*\d+\] `[^']*' \[([^\]]+)\]", line)
        if m:
            groups.setdefault(place, set()).add(m.group(1))
    return groups


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    linked, inputs = argv[1], argv[2:]

    faults = []
    inline_copies = set()
    for path in inputs:
        groups = comdat_signatures(path)
        for place, name, kind in defined_symbols(path):
            if kind not in WEAK_TYPES:
                continue
            if name in groups.get(place, ()):
                inline_copies.add(name)
            else:
                faults.append(f"weak definition of {name} in {place}")
    for place, name, kind in defined_symbols(linked):
        if kind in WEAK_TYPES and name not in inline_copies:
            faults.append(f"weak definition of {name} in the symbol table of {place}")

    if faults:
        print("image link check: " + "\nimage link check: ".join(faults), file=sys.stderr)
        print("An image links each road's own definitions; a test image that leaves a road out "
              "links an ordinary stand-in from tests/fakes/image_links.", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
