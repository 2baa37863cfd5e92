"""Checks of the placement judgement over one boot's report and over every
boot of a scenario, on reports made up here."""
import argparse
import unittest

import judgement as jm

MiB = 1 << 20


def report(**fields):
    """A probe report of a boot through the test loader that put the image's
    output at 16 MiB: the kernel at phys, 5 MiB long, in 512 MiB of RAM from
    1 MiB; the block at 0x10000, a command line, no initrd."""
    r = {
        "phys_base": hex(0x4000000), "virt_base": hex(0xFFFFFFFF84000000), "delta": hex(0x3000000),
        "kernel_span": hex(5 * MiB), "loader.output": hex(0x1000000),
        "hdr.kernel_alignment": hex(0x200000), "hdr.code32_start": hex(0x100000),
        "hdr.init_size": hex(0x800000), "hdr.syssize": hex(0x28000), "hdr.loadflags": "0x3",
        "bp.addr": "0x10000", "cmdline.addr": "0x11000", "cmdline.length": "30",
        "e820.count": "2", "e820.0": "0x0,0x9fc00,0x1", "e820.1": f"0x100000,{512 * MiB - 0x100000:#x},0x1",
        "setup_data.count": "0",
    }
    r.update({k.replace("__", "."): v for k, v in fields.items()})
    return r


def options(distinct=(), constant=(), placement=()):
    return argparse.Namespace(expect_distinct=list(distinct), expect_constant=list(constant),
                              placement=list(placement))


class RulesTest(unittest.TestCase):
    def test_rules_and_their_addresses(self):
        self.assertEqual(jm.rules(["safely", "in-ram", "below=0x20000000", "some-above=0x1000000", "moved"]),
                         [("safely", None), ("in-ram", None), ("below", 0x20000000),
                          ("some-above", 0x1000000), ("moved", None)])
        for bad in ("fixed", "below", "safely=1", "moved=0x1"):
            with self.subTest(rule=bad), self.assertRaises(SystemExit):
                jm.rules([bad])


class OneBootTest(unittest.TestCase):
    def test_occupied_in_whole_granules(self):
        self.assertEqual(jm.occupied(report()), (0x4000000, 0x4000000 + 6 * MiB))
        self.assertEqual(jm.occupied(report(kernel_span=hex(4 * MiB))), (0x4000000, 0x4400000))

    def test_output_address_from_the_loader_or_the_header(self):
        self.assertEqual(jm.output_address(report()), 0x1000000)
        # Without the loader's note: the load address rounded up to the
        # alignment, never below the link address.
        r = report()
        del r["loader.output"]
        self.assertEqual(jm.output_address(r), 0x1000000)
        r["hdr.code32_start"] = hex(0x3100000)
        self.assertEqual(jm.output_address(r), 0x3200000)

    def test_keep_outs(self):
        r = report(setup_data__count="2", ramdisk__addr="0x1f000000", ramdisk__size="0x100000")
        r["setup_data.0"] = "0x20000,0x3,0x40,0x1234"
        r["setup_data.1"] = "0x30000,0x80000000,0x18,0x99,indirect,0x5,0x4000,0x50000,0x77"
        areas = {what: (start, size) for what, start, size in jm.keep_outs(r)}
        self.assertEqual(areas, {
            "command line": (0x11000, 31), "boot_params": (0x10000, 0x1000),
            "initrd": (0x1f000000, 0x100000),
            # init_size from the output address; the image's own bytes at its end.
            "decompression area": (0x1800000 - 0x280000, 0x280000),
            "setup_data 0": (0x20000, 0x50), "setup_data 1": (0x30000, 0x28),
            "indirect block 1": (0x50000, 0x4000),
        })

    def test_rows(self):
        # (report changes, placement rules, problems expected)
        cases = [
            ({}, ["safely", "in-ram", "below=0x20000000"], 0),
            ({}, ["below=0x4500000"], 1),
            # Not aligned, physically and virtually.
            ({"phys_base": hex(0x4100000)}, ["safely"], 1),
            ({"virt_base": hex(0xFFFFFFFF84100000)}, ["safely"], 1),
            # Past the end of RAM: both rules see it; in-ram takes the span as
            # it is, safely in whole granules.
            ({"phys_base": hex(512 * MiB - 4 * MiB)}, ["safely"], 1),
            ({"phys_base": hex(512 * MiB - 4 * MiB)}, ["in-ram"], 1),
            ({"phys_base": hex(512 * MiB - 6 * MiB)}, ["in-ram", "safely"], 0),
            ({"phys_base": hex(512 * MiB - 6 * MiB), "kernel_span": hex(5 * MiB + 1)}, ["in-ram"], 0),
            ({"phys_base": hex(512 * MiB - 6 * MiB), "kernel_span": hex(6 * MiB + 1)}, ["in-ram"], 1),
            # On the initrd, on the decompression area.
            ({"ramdisk.addr": hex(0x4200000), "ramdisk.size": "0x1000"}, ["safely"], 1),
            ({"phys_base": hex(0x1400000)}, ["safely"], 1),
            # Rules over the boots say nothing about one boot.
            ({"delta": "0x0"}, ["moved", "some-above=0x40000000"], 0),
        ]
        for changes, rules, count in cases:
            with self.subTest(changes=changes, rules=rules):
                r = report()
                r.update(changes)
                self.assertEqual(len(jm.one_boot(r, rules)), count, jm.one_boot(r, rules))


class OverBootsTest(unittest.TestCase):
    def test_rows(self):
        spread = [report(phys_base=hex(p), virt_base=hex(v))
                  for p, v in ((0x4000000, 0xFFFFFFFF84000000), (0x6000000, 0xFFFFFFFF84000000),
                               (0x4000000, 0xFFFFFFFF84000000))]
        still = [report(delta="0x0") for _ in range(3)]
        # (reports, options, problems expected)
        cases = [
            (spread, options(distinct=["phys_base=2"]), 0),
            (spread, options(distinct=["phys_base=3"]), 1),
            (spread, options(distinct=["virt_base=2"]), 1),
            (spread, options(constant=["virt_base"]), 0),
            (spread, options(constant=["phys_base", "virt_base"]), 1),
            # Numbers compare by value.
            ([report(phys_base="0x4000000"), report(phys_base="67108864")], options(constant=["phys_base"]), 0),
            (spread, options(placement=["moved"]), 0),
            (still, options(placement=["moved"]), 1),
            (spread, options(placement=["some-above=0x6400000"]), 0),
            (spread, options(placement=["some-above=0x6600000"]), 1),
            (spread, options(placement=["safely", "below=0x1000000"]), 0),
        ]
        for reports, a, count in cases:
            with self.subTest(a=a):
                self.assertEqual(len(jm.over_boots(reports, a)), count, jm.over_boots(reports, a))

    def test_keys_shown(self):
        self.assertEqual(jm.keys_shown(options(distinct=["virt_base=2"], constant=["phys_base"])),
                         ["virt_base", "phys_base"])
        self.assertEqual(jm.keys_shown(options(placement=["safely"])), ["phys_base", "virt_base"])
        self.assertEqual(jm.keys_shown(options()), [])


if __name__ == "__main__":
    unittest.main()
