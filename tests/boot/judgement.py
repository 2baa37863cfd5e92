"""Where the kernel proper landed, judged from the probe's report of one boot
and over the reports of every boot of a scenario (--boots N).

Over all boots:
  --expect-distinct KEY=N   at least N different values of KEY
  --expect-constant KEY     one value of KEY in every boot
Placement rules (--placement RULE), from phys_base, kernel_span, virt_base,
delta, the memory table and what lies in memory:
  safely            every boot: the placement is 2 MiB aligned, lies inside one
                    RAM entry of the memory table and touches no keep-out area
                    (the command line, the block, the initrd, the setup_data
                    records and the blocks indirect records name, and the
                    decompression area at the end of the output buffer)
  in-ram            every boot: one RAM entry of the memory table covers
                    [phys_base, phys_base + kernel_span)
  below=ADDR        every boot: the placement ends at or below ADDR
  some-above=ADDR   at least one placement ends above ADDR
  moved             at least one boot ran with a non-zero relocation delta
A placement is the kernel's span from phys_base in whole 2 MiB units.
"""
from bootlog import as_number

LINK_PHYSICAL = 0x1000000
LINK_VIRTUAL = 0xFFFFFFFF81000000
GRANULE = 0x200000

PER_BOOT = ("safely", "in-ram", "below")
OVER_BOOTS = ("some-above", "moved")


def num(v):
    return int(v, 0)


def rules(placement):
    """[(rule, address or None)] of --placement values; unknown rules refused."""
    out = []
    for item in placement:
        rule, _, value = item.partition("=")
        if rule not in PER_BOOT + OVER_BOOTS or (rule in ("below", "some-above")) != bool(value):
            raise SystemExit(f"unknown placement rule {item!r}")
        out.append((rule, num(value) if value else None))
    return out


def occupied(r):
    """[start, end) the kernel proper occupies: its span in 2 MiB units."""
    start = num(r["phys_base"])
    span = (num(r["kernel_span"]) + GRANULE - 1) // GRANULE * GRANULE
    return start, start + span


def output_address(r):
    """Where the loader put the image's output: the test loader says so;
    otherwise the load address rounded up to kernel_alignment, at least the
    link address."""
    if "loader.output" in r:
        return num(r["loader.output"])
    align = num(r["hdr.kernel_alignment"])
    load = num(r["hdr.code32_start"])
    return max((load + align - 1) // align * align, LINK_PHYSICAL)


def keep_outs(r):
    """(what, start, size) of every area a placement must keep clear of."""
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
    """[start, end) of every RAM entry of the memory table."""
    out = []
    for i in range(int(r.get("e820.count", "0"))):
        a, s, t = (num(x) for x in r.get(f"e820.{i}", "0,0,0").split(","))
        if t == 1:
            out.append((a, a + s))
    return out


def one_boot(r, placement):
    """Problems of the per-boot placement rules in one report."""
    problems = []
    for rule, address in rules(placement):
        if rule == "in-ram":
            base, span = num(r.get("phys_base", "0")), num(r.get("kernel_span", "0"))
            if not any(lo <= base and base + span <= hi for lo, hi in ram(r)):
                problems.append(f"no RAM entry of the memory table covers the kernel at {base:#x}")
            continue
        if rule not in PER_BOOT:
            continue
        start, end = occupied(r)
        if rule == "below" and end > address:
            problems.append(f"placement [{start:#x}, {end:#x}) ends above {address:#x}")
        if rule == "safely":
            v = num(r["virt_base"])
            if start % GRANULE or (v - LINK_VIRTUAL) % GRANULE:
                problems.append(f"{start:#x} / {v:#x} not 2 MiB aligned")
            if not any(lo <= start and end <= hi for lo, hi in ram(r)):
                problems.append(f"[{start:#x}, {end:#x}) is not inside one RAM entry")
            for what, s, size in keep_outs(r):
                if s < end and start < s + size:
                    problems.append(f"[{start:#x}, {end:#x}) overlaps the {what} at {s:#x}+{size:#x}")
    return problems


def value_key(v):
    n = as_number(v)
    return n if n is not None else v


def over_boots(reports, a):
    """Problems of the rules that judge every boot's report together."""
    problems = []
    for item in a.expect_distinct:
        key, _, count = item.partition("=")
        values = {value_key(r.get(key)) for r in reports}
        if len(values) < int(count):
            problems.append(f"only {len(values)} distinct values of {key} over {len(reports)} boots,"
                            f" expected at least {count}")
    for key in a.expect_constant:
        values = {value_key(r.get(key)) for r in reports}
        if len(values) != 1:
            problems.append(f"{key} varies over the boots: {sorted(r.get(key) or '' for r in reports)}")
    for rule, address in rules(a.placement):
        if rule == "some-above" and not any(occupied(r)[1] > address for r in reports):
            problems.append(f"no placement ends above {address:#x}")
        if rule == "moved" and not any(num(r["delta"]) for r in reports):
            problems.append("no boot ran with a non-zero relocation delta")
    return problems


def keys_shown(a):
    """The report keys whose values over the boots are worth showing."""
    keys = [item.partition("=")[0] for item in a.expect_distinct] + list(a.expect_constant)
    if a.placement:
        keys += ["phys_base", "virt_base"]
    return list(dict.fromkeys(keys))
