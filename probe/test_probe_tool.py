"""The probe's build step refuses links that are not laid out like a kernel proper
or whose absolute relocations are not all the probe's own fields, and records
hashes that match the file. Runs on the probe linked by this build
(PROBE_UNSIGNED_ELF)."""
import os
import struct
import unittest
import zlib

import probe_tool as pt

ELF = os.environ.get("PROBE_UNSIGNED_ELF", "")


def rela_entries(data, elf):
    """File offsets of the relocation entries applied to loaded sections."""
    for sh in elf.shdrs:
        if sh[1] == pt.SHT_RELA and elf.shdrs[sh[7]][2] & pt.SHF_ALLOC:
            yield from range(sh[4], sh[4] + sh[5], 24)


@unittest.skipUnless(os.path.exists(ELF), "PROBE_UNSIGNED_ELF not built")
class LinkCheckTest(unittest.TestCase):
    def setUp(self):
        self.data = bytearray(open(ELF, "rb").read())
        self.elf = pt.Elf(bytes(self.data))

    def check(self, data):
        pt.check_link(pt.Elf(bytes(data)))

    def test_the_link_passes(self):
        self.check(self.data)

    def test_faults_are_refused(self):
        entries = list(rela_entries(self.data, self.elf))
        text = self.elf.symbol("_text")[1]
        # A 64-bit absolute relocation outside the field groups.
        abs64 = next(o for o in entries if struct.unpack_from("<Q", self.data, o + 8)[0] & 0xffffffff == pt.R_X86_64_64)
        gotpc = next(o for o in entries)
        cases = {
            "stray absolute field": (abs64, "<Q", text + 0x10),
            "relocation kind the probe does not account for": (gotpc + 8, "<I", 42),
            "virtual entry point": (0x18, "<Q", self.elf.e_entry + pt.LOAD_OFFSET),
        }
        for name, (offset, fmt, value) in cases.items():
            with self.subTest(name):
                data = bytearray(self.data)
                struct.pack_into(fmt, data, offset, value)
                with self.assertRaises(pt.LinkError):
                    self.check(data)

    def test_misaligned_segment_is_refused(self):
        data = bytearray(self.data)
        p = self.elf.e_phoff  # first program header: p_vaddr at +0x10, p_paddr at +0x18
        vaddr, paddr = struct.unpack_from("<QQ", data, p + 0x10)
        struct.pack_into("<QQ", data, p + 0x10, vaddr + 0x1000, paddr + 0x1000)
        with self.assertRaises(pt.LinkError):
            self.check(data)

    def test_signature_and_corruption(self):
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            signed, bad = os.path.join(d, "s.elf"), os.path.join(d, "c.elf")
            pt.sign(ELF, signed)
            pt.corrupt(signed, bad)
            s = open(signed, "rb").read()
            elf = pt.Elf(s)
            sig = elf.file_offset(elf.symbol("probe_signature")[1])
            magic, count = struct.unpack_from("<II", s, sig)
            self.assertEqual(magic, pt.SIGNATURE_MAGIC)
            loads = [p for p in elf.phdrs if p[0] == pt.PT_LOAD]
            self.assertEqual(count, len(loads))
            zeroed = bytearray(s)
            zeroed[sig:sig + 8 + 24 * pt.SIGNATURE_SEGMENTS] = bytes(8 + 24 * pt.SIGNATURE_SEGMENTS)
            for i, p in enumerate(loads):
                offset, size, crc = struct.unpack_from("<QQI", s, sig + 8 + 24 * i)
                self.assertEqual((offset, size), (p[3] - pt.LINK_VIRT, p[5]))
                self.assertEqual(crc, zlib.crc32(bytes(zeroed[p[2]:p[2] + p[5]])))
            c = open(bad, "rb").read()
            diff = [i for i in range(len(s)) if s[i] != c[i]]
            field = elf.file_offset(elf.symbol("probe_fields64_data")[1] + 8 * 123)
            self.assertTrue(diff and all(field <= i < field + 8 for i in diff))


if __name__ == "__main__":
    unittest.main()
