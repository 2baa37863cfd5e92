#!/usr/bin/env python3
"""Boots an image several times through boot_image.py and judges where the
kernel proper was placed, from the probe kernel's reports.

    placement_boots.py --boots N --log-dir DIR --name NAME [checks]
                       -- BOOT_IMAGE_ARGS...

Each boot runs boot_image.py with BOOT_IMAGE_ARGS and --log DIR/NAME.K.log, so
each must already pass on its own (exit status, expected text, fields). Then,
over all boots:

  --distinct-phys N   at least N different physical addresses
  --distinct-virt N   at least N different virtual bases
  --fixed-phys        every physical address is the loader's output address
  --fixed-virt        every virtual base is the link address
  --below ADDR        every placement ends at or below ADDR
  --some-above ADDR   at least one placement ends above ADDR
  --placed-safely     every placement is 2 MiB aligned, lies inside one RAM entry
                      of the memory table and touches no keep-out area (the
                      command line, the block, the initrd, the setup_data
                      records and the blocks indirect records name, and the
                      decompression area at the end of the output buffer)
  --moved             at least one boot ran with a non-zero relocation delta
  --kaslr-flag 0|1    loadflags bit 1 as every boot leaves it
"""
import argparse
import os
import re
import subprocess
import sys

LINK_VIRTUAL = 0xFFFFFFFF81000000
LINK_PHYSICAL = 0x1000000
GRANULE = 0x200000


def report(path):
    text = open(path, "rb").read().decode("latin-1").replace("\r", "")
    r = {}
    for m in re.finditer(r"^(PROBE|TESTLOADER) ([\w.]+)=(.*)$", text, re.M):
        r.setdefault(m.group(2), m.group(3))
    return r


def num(v):
    return int(v, 0)


def occupied(r):
    """[start, end) the kernel proper occupies: its span in 2 MiB units."""
    start = num(r["phys_base"])
    span = (num(r["kernel_span"]) + GRANULE - 1) // GRANULE * GRANULE
    return start, start + span


def output_address(r):
    if "output" in r:
        return num(r["output"])
    align = num(r["hdr.kernel_alignment"])
    load = num(r["hdr.code32_start"])
    return max((load + align - 1) // align * align, LINK_PHYSICAL)


def keep_outs(r):
    areas = []
    if num(r.get("cmdline.addr", "0")):
        areas.append(("command line", num(r["cmdline.addr"]), int(r["cmdline.length"]) + 1))
    areas.append(("boot_params", num(r["bp.addr"]), 0x1000))
    areas.append(("initrd", num(r.get("ramdisk.addr", "0")), num(r.get("ramdisk.size", "0"))))
    init_size = num(r["hdr.init_size"])
    end = output_address(r) + init_size
    image = num(r["hdr.syssize"]) * 16
    areas.append(("decompression area", end - image, image))
    for i in range(int(r.get("setup_data.count", "0"))):
        f = r[f"setup_data.{i}"].split(",")
        areas.append((f"setup_data {i}", num(f[0]), 16 + num(f[2])))
        if len(f) >= 8 and f[4] == "indirect" and num(f[5]) != 0x80000000:
            areas.append((f"indirect block {i}", num(f[7]), num(f[6])))
    return [a for a in areas if a[2]]


def ram(r):
    out = []
    for i in range(int(r["e820.count"])):
        a, s, t = (num(x) for x in r[f"e820.{i}"].split(","))
        if t == 1:
            out.append((a, a + s))
    return out


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        sys.exit("usage: placement_boots.py ... -- BOOT_IMAGE_ARGS")
    split = argv.index("--")
    ap = argparse.ArgumentParser()
    ap.add_argument("--boots", type=int, default=8)
    ap.add_argument("--log-dir", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--distinct-phys", type=int, default=0)
    ap.add_argument("--distinct-virt", type=int, default=0)
    ap.add_argument("--fixed-phys", action="store_true")
    ap.add_argument("--fixed-virt", action="store_true")
    ap.add_argument("--below", type=num)
    ap.add_argument("--some-above", type=num)
    ap.add_argument("--placed-safely", action="store_true")
    ap.add_argument("--moved", action="store_true")
    ap.add_argument("--kaslr-flag", type=int, choices=[0, 1])
    a = ap.parse_args(argv[:split])
    boot_args = argv[split + 1:]
    here = os.path.dirname(os.path.abspath(__file__))

    reports = []
    for k in range(a.boots):
        log = os.path.join(a.log_dir, f"{a.name}.{k}.log")
        done = subprocess.run([sys.executable, os.path.join(here, "boot_image.py"), "--log", log] + boot_args,
                              stdout=subprocess.DEVNULL)
        if done.returncode:
            print(f"boot {k} failed (log {log}.failed)", file=sys.stderr)
            return 1
        reports.append(report(log))

    problems = []
    phys = [num(r["phys_base"]) for r in reports]
    virt = [num(r["virt_base"]) for r in reports]
    print("physical:", " ".join(hex(p) for p in phys))
    print("virtual: ", " ".join(hex(v) for v in virt))
    if len(set(phys)) < a.distinct_phys:
        problems.append(f"only {len(set(phys))} distinct physical addresses")
    if len(set(virt)) < a.distinct_virt:
        problems.append(f"only {len(set(virt))} distinct virtual bases")
    for k, r in enumerate(reports):
        start, end = occupied(r)
        v = num(r["virt_base"])
        if a.fixed_phys and start != output_address(r):
            problems.append(f"boot {k}: physical {start:#x}, not the output address {output_address(r):#x}")
        if a.fixed_virt and v != LINK_VIRTUAL:
            problems.append(f"boot {k}: virtual base {v:#x}, not the link address")
        if a.below is not None and end > a.below:
            problems.append(f"boot {k}: placement [{start:#x}, {end:#x}) ends above {a.below:#x}")
        if a.kaslr_flag is not None and (num(r["hdr.loadflags"]) >> 1) & 1 != a.kaslr_flag:
            problems.append(f"boot {k}: loadflags {r['hdr.loadflags']}")
        if a.placed_safely:
            if start % GRANULE or (v - LINK_VIRTUAL) % GRANULE:
                problems.append(f"boot {k}: {start:#x} / {v:#x} not 2 MiB aligned")
            if not any(lo <= start and end <= hi for lo, hi in ram(r)):
                problems.append(f"boot {k}: [{start:#x}, {end:#x}) is not inside one RAM entry")
            for what, s, size in keep_outs(r):
                if s < end and start < s + size:
                    problems.append(f"boot {k}: [{start:#x}, {end:#x}) overlaps the {what} at {s:#x}+{size:#x}")
    if a.some_above is not None and not any(occupied(r)[1] > a.some_above for r in reports):
        problems.append(f"no placement ends above {a.some_above:#x}")
    if a.moved and not any(num(r["delta"]) for r in reports):
        problems.append("no boot ran with a non-zero relocation delta")
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
