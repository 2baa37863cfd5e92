"""Checks of the boot harness's report parsing and expectation matching."""
import argparse
import unittest

import bootharness as bh

REPORT = """\x1b[2J\x1b[01;01HBdsDxe: loading\r
TESTLOADER-BEGIN
PROBE-BEGIN
PROBE phys_base=0x1000000
PROBE cmdline=console=ttyS0 a=b
PROBE e820.0=0x0,0x9fc00,0x1
PROBE check.reloc64=pass
PROBE-RESULT FAIL reloc64,segments
"""


def args(**kw):
    a = argparse.Namespace(expect=[], expect_re=[], expect_line=[], expect_absent=[], expect_bits=[], expect_same=[], expect_result="PASS",
                           expect_exit=None, check_initrd=False, initrd=None)
    for k, v in kw.items():
        setattr(a, k, v)
    return a


class ParseTest(unittest.TestCase):
    def test_fields_and_result(self):
        fields, result, reasons, began = bh.parse_report(bh.strip_ansi(REPORT))
        self.assertTrue(began)
        self.assertEqual(result, "FAIL")
        self.assertEqual(reasons, ["reloc64", "segments"])
        # The value is everything after the first "=".
        self.assertEqual(fields["cmdline"], "console=ttyS0 a=b")
        self.assertEqual(fields["e820.0"], "0x0,0x9fc00,0x1")

    def test_ansi_and_carriage_returns_are_stripped(self):
        self.assertEqual(bh.strip_ansi("\x1b[2J\x1b[01;01HBds\r\n\x1b(B\x1b[0mok"), "Bds\nok")

    def test_no_report(self):
        self.assertEqual(bh.parse_report("SeaBIOS\nBooting\n"), ({}, None, [], False))


class CheckTest(unittest.TestCase):
    def test_cases(self):
        text = bh.strip_ansi(REPORT)
        cases = [
            # (expectations, exit status, problems expected)
            (dict(expect_result="FAIL"), bh.EXIT_FAIL, 0),
            (dict(expect_result="PASS"), bh.EXIT_FAIL, 2),        # wrong result and status
            (dict(expect_result="FAIL"), None, 1),                # timeout: no status
            (dict(expect_result="FAIL", expect=["phys_base=16777216"]), bh.EXIT_FAIL, 0),
            (dict(expect_result="FAIL", expect=["phys_base=0x2000000"]), bh.EXIT_FAIL, 1),
            (dict(expect_result="FAIL", expect=["missing=1"]), bh.EXIT_FAIL, 1),
            (dict(expect_result="FAIL", expect_re=["cmdline=console=\\S+ a=b"]), bh.EXIT_FAIL, 0),
            (dict(expect_result="FAIL", expect_re=["cmdline=console"]), bh.EXIT_FAIL, 1),
            (dict(expect_result="FAIL", expect_line=["^TESTLOADER-BEGIN$"]), bh.EXIT_FAIL, 0),
            (dict(expect_result="FAIL", expect_absent=["efi.tables"]), bh.EXIT_FAIL, 0),
            (dict(expect_result="FAIL", expect_same=["phys_base=phys_base"]), bh.EXIT_FAIL, 0),
            (dict(expect_result="FAIL", expect_same=["phys_base=cmdline"]), bh.EXIT_FAIL, 1),
            (dict(expect_result="FAIL", expect_bits=["phys_base=0x1ffffff:0x1000000"]), bh.EXIT_FAIL, 0),
            (dict(expect_result="FAIL", expect_bits=["phys_base=0x200000:0x200000"]), bh.EXIT_FAIL, 1),
            (dict(expect_result="FAIL", expect_absent=["phys_base"]), bh.EXIT_FAIL, 1),
            (dict(expect_result="NONE", expect_exit=bh.EXIT_LOADER_ERROR), bh.EXIT_LOADER_ERROR, 1),
        ]
        for kw, status, count in cases:
            with self.subTest(kw=kw, status=status):
                self.assertEqual(len(bh.check(text, status, args(**kw))), count)

    def test_none_result_without_probe(self):
        text = "TESTLOADER-BEGIN\nTESTLOADER-ERROR unknown option x\n"
        a = args(expect_result="NONE", expect_exit=bh.EXIT_LOADER_ERROR)
        self.assertEqual(bh.check(text, bh.EXIT_LOADER_ERROR, a), [])


if __name__ == "__main__":
    unittest.main()
