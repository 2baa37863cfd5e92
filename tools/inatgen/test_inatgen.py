#!/usr/bin/env python3
"""The generator's checks on the opcode map: malformed lines are refused with the
line named, and well-formed ones give the expected words."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import inatgen  # noqa: E402


def parse(text):
    with tempfile.NamedTemporaryFile('w', suffix='.map', delete=False) as f:
        f.write(text)
        path = f.name
    try:
        return inatgen.read_map(path)
    finally:
        os.unlink(path)


class BadMaps(unittest.TestCase):
    CASES = [
        ('a cell given twice', '[primary]\n00 add Eb,Gb\n00 add Ev,Gv\n'),
        ('a range overlapping a cell', '[primary]\n50-57 push rax\n53 push rbx\n'),
        ('an unknown addressing method', '[primary]\n00 add Kb,Gb\n'),
        ('an unknown immediate size', '[primary]\n00 add Eb,Ix\n'),
        ('a far pointer written as an immediate', '[primary]\n9a callf Ip\n'),
        ('a 16-bit second immediate', '[primary]\nc8 enter Ib,Iw\n'),
        ('three immediates', '[primary]\nc8 enter Ib,Ib,Ib\n'),
        ('an offset with an immediate', '[primary]\na0 mov Ob,Ib\n'),
        ('an unknown flag', '[primary]\n00 add Eb,Gb | fast\n'),
        ('an unknown prefix class', '[primary]\n26 seg | prefix=xs\n'),
        ('a group id out of range', '[primary]\n80 grp Eb | group=32\n'),
        ('an escape id out of range', '[primary]\n0f esc | escape=4\n'),
        ('a group id that is no number', '[primary]\n80 grp Eb | group=x\n'),
        ('a bad prefix column', '[0f]\n10 f0: movups Vps,Wps\n'),
        ('an opcode out of range', '[primary]\n100 add Eb,Gb\n'),
        ('a reversed range', '[primary]\n57-50 push rax\n'),
        ('a ModRM.reg out of range', '[group 4]\n/8 mov Eb,Ib\n'),
        ('a group line without /', '[group 4]\n0 mov Eb,Ib\n'),
        ('a group given twice', '[group 4]\n/0 mov Eb,Ib\n[group 4]\n/1 mov Eb,Ib\n'),
        ('an unknown section', '[0f39]\n00 nop\n'),
        ('a line outside a section', '00 add Eb,Gb\n'),
        ('operands split by a space', '[primary]\n00 add Eb, Gb\n'),
    ]

    def test_refused(self):
        for what, text in self.CASES:
            with self.subTest(what):
                with self.assertRaises(inatgen.MapError) as cm:
                    parse(text)
                self.assertIn('.map:', str(cm.exception))


class Words(unittest.TestCase):
    def test_forms(self):
        tables, groups = parse(
            '[primary]\n'
            'c8 enter Iw,Ib\n'
            '9a callf Ap | i64\n'
            'a1 mov rax,Ov\n'
            'e8 call Jz | f64\n'
            '[0f]\n'
            'b8 jmpe\n'
            'b8 f3: popcnt Gv,Ev\n'
            '41 cmovno Gv,Ev | vex\n'
            '41 66: kandb Vk,Hk,Uk | vexonly\n'
            '[0f3a]\n'
            '4a 66: vblendvps Vx,Hx,Wx,Lx | vexonly\n'
            '[map5]\n'
            '58 vaddph Vx,Hx,Wx\n'
            '[group 16]\n'
            '/3 66: psrldq Hx,Ux,Ib | vex\n')
        p = tables[('primary', 0)]
        self.assertEqual(p[0xC8][0], 0x11000)
        self.assertEqual(p[0x9A][0], 0x2800)
        self.assertEqual(p[0xA1][0], 0x20000)
        self.assertEqual(p[0xE8][0], 0xB000)
        esc = inatgen.build_table(tables[('escape', 1)], 256, False)
        # A legacy form under F3 marks the cell; a VEX-only one under 66 does not.
        self.assertEqual(esc[0][0xB8], inatgen.VARIANT)
        self.assertEqual(esc[2][0xB8], inatgen.MODRM)
        self.assertEqual(esc[0][0x41], inatgen.MODRM | inatgen.VEX_OK)
        self.assertEqual(esc[1][0x41], inatgen.MODRM | inatgen.VEX_OK | inatgen.VEX_ONLY)
        e3 = inatgen.build_table(tables[('escape', 3)], 256, False)
        self.assertEqual(e3[1][0x4A] & inatgen.IMM_CLASS['b'] << inatgen.IMM_SHIFT,
                         1 << inatgen.IMM_SHIFT)
        m5 = inatgen.build_table(tables[('avx', 5)], 256, False)
        self.assertEqual(m5[0][0x58], inatgen.MODRM | inatgen.VEX_OK | inatgen.EVEX_ONLY)
        # Group rows are always marked when a prefix form exists.
        g = inatgen.build_table(groups[16], 8, True)
        self.assertEqual(g[0][3], inatgen.VARIANT)

    def test_repository_map_builds(self):
        here = os.path.dirname(os.path.abspath(__file__))
        tables, groups = inatgen.read_map(os.path.join(here, 'x86_opcodes.map'))
        self.assertEqual(len(groups), 19)
        self.assertEqual(set(tables), {('primary', 0), ('escape', 1), ('escape', 2),
                                       ('escape', 3), ('avx', 5), ('avx', 6)})


class Compaction(unittest.TestCase):
    def test_repository_map_expands_to_its_tables(self):
        here = os.path.dirname(os.path.abspath(__file__))
        tables, groups = inatgen.read_map(os.path.join(here, 'x86_opcodes.map'))
        primary, blocks = inatgen.layout(tables, groups)
        total, dictionary, runs, slots = inatgen.compact(blocks)
        flat = inatgen.expand(total, dictionary, runs)
        at = 0
        for words, _ in blocks:
            self.assertEqual(flat[at:at + len(words)], words)
            at += len(words)
        self.assertEqual(at, total)
        # Every slot points at the start of its own table.
        starts = []
        at = 0
        for words, block_slots in blocks:
            starts += [at] * len(block_slots)
            at += len(words)
        self.assertEqual([s[3] for s in slots], starts)

    def test_long_runs_are_split(self):
        cells = {i: {0: inatgen.MODRM} for i in range(256)}
        total, dictionary, runs, _ = inatgen.compact([(inatgen.build_table(cells, 256, False)[0],
                                                       [(0, 1, 0)])])
        self.assertEqual(dictionary, [inatgen.MODRM])
        self.assertEqual(runs, [(0, 255, 0), (255, 1, 0)])
        self.assertEqual(inatgen.expand(total, dictionary, runs), [inatgen.MODRM] * 256)

    def test_too_many_distinct_words_refused(self):
        words = [(i + 1) << inatgen.IMM_SHIFT for i in range(257)]
        with self.assertRaises(inatgen.MapError):
            inatgen.compact([(words, [(0, 1, 0)])])


if __name__ == '__main__':
    unittest.main()
