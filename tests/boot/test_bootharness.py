"""Checks of the boot harness's report parsing and expectation matching, and
of the shared QEMU pieces every boot test front end uses (command lines per
firmware and client, the time-limited run, the monitor), without booting."""
import argparse
import contextlib
import io
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

import bootharness as bh
import qemuboot as qb

REPORT = """\x1b[2J\x1b[01;01HBdsDxe: loading\r
TESTLOADER-BEGIN
TESTLOADER entry=0x1000000
TESTLOADER-HANDOFF
PROBE-BEGIN
PROBE phys_base=0x1000000
PROBE cmdline=console=ttyS0 a=b
PROBE e820.0=0x0,0x9fc00,0x1
PROBE check.reloc64=pass
PROBE entry.rip=0x1000000
PROBE entry.rsi=0x10000
PROBE ramdisk.size=0x5
PROBE ramdisk.crc32=0x8587d865
PROBE-RESULT FAIL reloc64,segments
"""


def args(**kw):
    a = argparse.Namespace(expect=[], expect_re=[], expect_line=[], expect_no_line=[], expect_absent=[],
                           expect_bits=[], expect_same=[], expect_result="PASS", expect_exit=None,
                           check_initrd=False, initrd=None)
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
            (dict(expect_result="FAIL", expect_line=["^TESTLOADER-ERROR"]), bh.EXIT_FAIL, 1),
            # Patterns are searched with ^ and $ at line ends.
            (dict(expect_result="FAIL", expect_line=["^PROBE-BEGIN$", "^phys_base"]), bh.EXIT_FAIL, 1),
            (dict(expect_result="FAIL", expect_no_line=["^TESTLOADER-ERROR", "Measured"]), bh.EXIT_FAIL, 0),
            (dict(expect_result="FAIL", expect_no_line=["^PROBE-BEGIN$"]), bh.EXIT_FAIL, 1),
            (dict(expect_result="FAIL", expect_no_line=["loading"]), bh.EXIT_FAIL, 1),
            # A loader note is a field of its own, next to the probe's.
            (dict(expect_result="FAIL", expect_same=["entry.rip=loader.entry"]), bh.EXIT_FAIL, 0),
            (dict(expect_result="FAIL", expect_same=["entry.rsi=loader.entry"]), bh.EXIT_FAIL, 1),
            (dict(expect_result="FAIL", expect=["loader.entry=0x1000000"]), bh.EXIT_FAIL, 0),
            (dict(expect_result="FAIL", expect_absent=["loader.entry"]), bh.EXIT_FAIL, 1),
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

    def test_initrd_against_its_file(self):
        text = bh.strip_ansi(REPORT)
        with tempfile.TemporaryDirectory() as work:
            # (file contents, problems expected): the report says 5 bytes with
            # the CRC-32 of b"abcde".
            cases = [(b"abcde", 0), (b"abcdf", 1), (b"abcd", 2), (b"abcdef", 2)]
            for data, count in cases:
                with self.subTest(data=data):
                    path = os.path.join(work, "initrd")
                    write(path, data)
                    a = args(expect_result="FAIL", check_initrd=True, initrd=path)
                    self.assertEqual(len(bh.check(text, bh.EXIT_FAIL, a)), count)
            # Without the flag the file is not looked at.
            a = args(expect_result="FAIL", initrd=os.path.join(work, "none"))
            self.assertEqual(bh.check(text, bh.EXIT_FAIL, a), [])

    def test_none_result_without_probe(self):
        text = "TESTLOADER-BEGIN\nTESTLOADER-ERROR unknown option x\n"
        a = args(expect_result="NONE", expect_exit=bh.EXIT_LOADER_ERROR)
        self.assertEqual(bh.check(text, bh.EXIT_LOADER_ERROR, a), [])


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def option(cmd, name):
    """The values following every occurrence of option name in cmd."""
    return [cmd[i + 1] for i, v in enumerate(cmd) if v == name]


class FirmwareTest(unittest.TestCase):
    def test_firmware_table(self):
        # (firmware, code file, default machine, secure flash)
        cases = [
            ("ovmf64", "OVMF_CODE_4M.fd", None, False),
            ("ovmf64-secure", "OVMF_CODE_4M.snakeoil.fd", "q35,smm=on", True),
            ("ovmf32", "OVMF32_CODE_4M.secboot.fd", "q35,smm=on", True),
        ]
        for firmware, code, machine, secure in cases:
            with self.subTest(firmware=firmware), tempfile.TemporaryDirectory() as work:
                args, default_machine = qb.firmware_args(firmware, work, "boot0.vars.fd")
                self.assertEqual(default_machine, machine)
                drives = option(args, "-drive")
                self.assertEqual(drives[0], f"if=pflash,format=raw,unit=0,readonly=on,file={qb.OVMF_DIR}/{code}")
                # Each boot writes to its own fresh copy of the variable store.
                copy = os.path.join(work, "boot0.vars.fd")
                self.assertEqual(drives[1], f"if=pflash,format=raw,unit=1,file={copy}")
                self.assertTrue(os.path.getsize(copy) > 0)
                self.assertEqual(option(args, "-nic"), ["none"])
                self.assertEqual("driver=cfi.pflash01,property=secure,value=on" in option(args, "-global"), secure)
        self.assertEqual(qb.firmware_args("seabios", "/nonexistent"), ([], None))

    def test_harness_machine_follows_firmware_unless_given(self):
        a = bh.parser().parse_args(["--name=n", "--kernel=/k", "--firmware=ovmf64-secure", "--client=kernel"])
        with tempfile.TemporaryDirectory() as work:
            cmd = bh.build_command(a, work, os.path.join(work, "serial.log"))
            self.assertEqual(option(cmd, "-machine"), ["q35,smm=on"])
            self.assertEqual(option(cmd, "-accel"), ["tcg"])
            self.assertEqual(option(cmd, "-m"), ["512M"])
            self.assertEqual(option(cmd, "-serial"), [f"file:{work}/serial.log"])
        a = bh.parser().parse_args(["--name=n", "--kernel=/k", "--firmware=ovmf64-secure", "--machine=q35",
                                    "--qemu-arg=-S"])
        with tempfile.TemporaryDirectory() as work:
            cmd = bh.build_command(a, work, os.path.join(work, "serial.log"))
            self.assertEqual(option(cmd, "-machine"), ["q35"])
            self.assertEqual(cmd[-1], "-S")


class ClientTest(unittest.TestCase):
    def test_kernel_and_testloader(self):
        cases = [
            (dict(client="kernel", kernel="/k"), ["-kernel", "/k"]),
            (dict(client="kernel", kernel="/k", always_append=True), ["-kernel", "/k", "-append", ""]),
            (dict(client="kernel", kernel="/k", initrd="/i", cmdline="a b"),
             ["-kernel", "/k", "-initrd", "/i", "-append", "a b"]),
            (dict(client="testloader", kernel="/x,y", initrd="/i", testloader="/t", loader_args="entry=64",
                  cmdline="c"),
             ["-kernel", "/t", "-initrd", "/x,,y,/i", "-append", "entry=64 -- c"]),
            (dict(client="testloader", kernel="/k", testloader="/t"), ["-kernel", "/t", "-initrd", "/k", "-append", "--"]),
        ]
        for kw, want in cases:
            with self.subTest(kw=kw):
                self.assertEqual(qb.client_args(work="/nonexistent", **kw), want)
        with self.assertRaises(SystemExit):
            qb.client_args("testloader", "/nonexistent", "/k")
        with self.assertRaises(SystemExit):
            qb.client_args("floppy", "/nonexistent", "/k")

    def test_fat_directories(self):
        with tempfile.TemporaryDirectory() as src:
            kernel, initrd = os.path.join(src, "k"), os.path.join(src, "i")
            write(kernel, b"K")
            write(initrd, b"I")
            # (client, firmware, initrd, files the directory must hold)
            cases = [
                ("esp", "ovmf64", None, {"EFI/BOOT/BOOTX64.EFI": b"K"}),
                ("esp", "ovmf32", initrd, {"EFI/BOOT/BOOTIA32.EFI": b"K", "initrd.img": b"I"}),
                ("uefi-shell", "ovmf64", None, {"probe.efi": b"K", "startup.nsh": b"fs0:\r\n\\probe.efi a=1\r\n"}),
                ("uefi-shell", "ovmf64", initrd,
                 {"probe.efi": b"K", "initrd.img": b"I",
                  "startup.nsh": b"fs0:\r\n\\probe.efi a=1 initrd=\\initrd.img\r\n"}),
            ]
            for client, firmware, rd, files in cases:
                with self.subTest(client=client, firmware=firmware, initrd=rd), \
                        tempfile.TemporaryDirectory() as work:
                    args = qb.client_args(client, work, kernel, "a=1", rd, efi_name="probe.efi", firmware=firmware)
                    root = os.path.join(work, "esp")
                    self.assertEqual(args, ["-drive", f"format=raw,file=fat:rw:{root}"])
                    found = {os.path.relpath(os.path.join(d, f), root)
                             for d, _, names in os.walk(root) for f in names}
                    self.assertEqual(found, set(files))
                    for name, data in files.items():
                        self.assertEqual(read(os.path.join(root, name)), data)
            # \uXXXX escapes make a UCS-2 script with its byte-order mark; a lone
            # surrogate stays as written.
            with tempfile.TemporaryDirectory() as work:
                qb.client_args("uefi-shell", work, kernel, "a=\\u00e9\\ud800", efi_name="p.efi")
                self.assertEqual(read(os.path.join(work, "esp", "startup.nsh")),
                                 b"\xff\xfe" + "fs0:\r\n\\p.efi a=\u00e9".encode("utf-16-le") + b"\x00\xd8"
                                 + "\r\n".encode("utf-16-le"))

    def test_grub_configuration(self):
        made = []

        def fake_mkrescue(cmd, **kw):
            made.append(cmd)
            return mock.Mock(returncode=0, stdout="", stderr="")
        with tempfile.TemporaryDirectory() as work, mock.patch.object(qb.subprocess, "run", fake_mkrescue):
            kernel = os.path.join(work, "k")
            write(kernel, b"K")
            write(os.path.join(work, "i"), b"I")
            args = qb.client_args("grub-iso", work, kernel, "console=ttyS0", os.path.join(work, "i"),
                                  grub_command="linux16")
            self.assertEqual(args, ["-drive", f"file={work}/boot.iso,media=cdrom,format=raw"])
            self.assertEqual(made[-1], ["grub-mkrescue", "-o", f"{work}/boot.iso", f"{work}/iso"])
            cfg = read(os.path.join(work, "iso", "boot", "grub", "grub.cfg"), "r").splitlines()
            self.assertIn("serial --unit=0 --speed=115200", cfg)
            self.assertIn("terminal_output serial", cfg)
            self.assertIn("  linux16 /boot/kernel console=ttyS0", cfg)
            self.assertIn("  initrd16 /boot/initrd", cfg)
            self.assertNotIn("  boot", cfg)
        with tempfile.TemporaryDirectory() as work, mock.patch.object(qb.subprocess, "run", fake_mkrescue):
            kernel = os.path.join(work, "k")
            write(kernel, b"K")
            qb.grub_iso(work, kernel, "x", name="bootimage", title="bootimage", explicit_boot=True)
            cfg = read(os.path.join(work, "iso", "boot", "grub", "grub.cfg"), "r").splitlines()
            self.assertEqual(cfg[-4:], ["menuentry bootimage {", "  linux /boot/bootimage x", "  boot", "}"])
            self.assertTrue(os.path.exists(os.path.join(work, "iso", "boot", "bootimage")))


def have_tools(*names):
    return all(shutil.which(n) for n in names)


class LoaderClientTest(unittest.TestCase):
    """The BIOS loaders' media and iPXE's network, as the clients make them."""

    def files(self, work):
        kernel, initrd = os.path.join(work, "k"), os.path.join(work, "i")
        write(kernel, b"KERNEL" * 1000)
        write(initrd, b"I" * 12345)
        return kernel, initrd

    def test_syslinux_configuration(self):
        # (command line, initrd, lines after the common head)
        head = ["SERIAL 0 115200", "PROMPT 0", "TIMEOUT 0", "DEFAULT scenario", "LABEL scenario",
                "  LINUX /kernel"]
        cases = [
            ("console=ttyS0 a=\"b c\"", "/i", ["  INITRD /initrd.img", "  APPEND console=ttyS0 a=\"b c\""]),
            ("", "/i", ["  INITRD /initrd.img"]),
            ("x", None, ["  APPEND x"]),
        ]
        for cmdline, initrd, tail in cases:
            with self.subTest(cmdline=cmdline, initrd=initrd):
                self.assertEqual(qb.syslinux_config(cmdline, initrd), "\n".join(head + tail) + "\n")

    def test_ipxe_script(self):
        self.assertEqual(qb.ipxe_script("console=ttyS0", "/i"),
                         "#!ipxe\ninitrd initrd.img\nkernel kernel initrd=initrd.img console=ttyS0\nboot\n")
        self.assertEqual(qb.ipxe_script("", "/i"), "#!ipxe\ninitrd initrd.img\nkernel kernel initrd=initrd.img\nboot\n")
        self.assertEqual(qb.ipxe_script("a b"), "#!ipxe\nkernel kernel a b\nboot\n")

    def test_isolinux_cd(self):
        made = []

        def fake_run(cmd, **kw):
            made.append(cmd)
            return mock.Mock(returncode=0, stdout="", stderr="")
        with tempfile.TemporaryDirectory() as work, mock.patch.object(qb.subprocess, "run", fake_run):
            kernel, initrd = self.files(work)
            args = qb.client_args("isolinux", work, kernel, "console=ttyS0", initrd)
            iso = os.path.join(work, "isolinux.iso")
            self.assertEqual(args, ["-drive", f"file={iso},media=cdrom,format=raw",
                                    "-nic", "none", "-boot", "reboot-timeout=1000"])
            root = os.path.join(work, "cd")
            self.assertEqual(made, [["xorriso", "-as", "mkisofs", "-quiet", "-o", iso, "-b", "isolinux/isolinux.bin",
                                     "-c", "isolinux/boot.cat", "-no-emul-boot", "-boot-load-size", "4",
                                     "-boot-info-table", root]])
            found = {os.path.relpath(os.path.join(d, f), root) for d, _, names in os.walk(root) for f in names}
            self.assertEqual(found, {"isolinux/isolinux.bin", "isolinux/ldlinux.c32", "isolinux/isolinux.cfg",
                                     "kernel", "initrd.img"})
            self.assertEqual(read(os.path.join(root, "isolinux", "isolinux.cfg"), "r"),
                             qb.syslinux_config("console=ttyS0", initrd))
            self.assertEqual(read(os.path.join(root, "initrd.img")), read(initrd))
            self.assertEqual(read(os.path.join(root, "isolinux", "isolinux.bin")), read(qb.ISOLINUX_BIN))

    @unittest.skipUnless(have_tools("sfdisk", "mformat", "mcopy", "mtype", "mdir", "syslinux")
                         and os.path.exists(qb.SYSLINUX_MBR), "sfdisk, mtools or syslinux missing")
    def test_syslinux_disk(self):
        with tempfile.TemporaryDirectory() as work:
            kernel, initrd = self.files(work)
            args = qb.client_args("syslinux", work, kernel, "console=ttyS0", initrd)
            disk = os.path.join(work, "syslinux.img")
            self.assertEqual(args, ["-drive", f"file={disk},format=raw", "-nic", "none", "-boot", "reboot-timeout=1000"])
            data = read(disk)
            # The MBR: SYSLINUX's boot code, the disk signature, one bootable
            # FAT16 partition at 1 MiB that fills the disk, the boot signature.
            self.assertEqual(data[:440], read(qb.SYSLINUX_MBR)[:440])
            self.assertEqual(int.from_bytes(data[440:444], "little"), qb.SYSLINUX_DISK_ID)
            entry = data[446:462]
            first = qb.SYSLINUX_PARTITION_OFFSET // 512
            self.assertEqual((entry[0], entry[4]), (0x80, 0x06))
            self.assertEqual(int.from_bytes(entry[8:12], "little"), first)
            self.assertEqual(int.from_bytes(entry[12:16], "little"), len(data) // 512 - first)
            self.assertEqual(data[462:510], bytes(48))
            self.assertEqual(data[510:512], b"\x55\xaa")
            # The partition's own boot sector is SYSLINUX's, and its files are there.
            boot = data[qb.SYSLINUX_PARTITION_OFFSET:qb.SYSLINUX_PARTITION_OFFSET + 512]
            self.assertEqual(boot[510:512], b"\x55\xaa")
            self.assertIn(b"SYSLINUX", boot)
            part = f"{disk}@@{qb.SYSLINUX_PARTITION_OFFSET}"
            listing = subprocess.run(["mdir", "-a", "-b", "-i", part, "::"], capture_output=True, text=True,
                                     check=True).stdout.lower().split()
            self.assertEqual(sorted(listing), sorted(["::/kernel", "::/initrd.img", "::/syslinux.cfg",
                                                      "::/ldlinux.sys", "::/ldlinux.c32"]))
            for name, want in (("kernel", read(kernel)), ("initrd.img", read(initrd)),
                               ("syslinux.cfg", qb.syslinux_config("console=ttyS0", initrd).encode())):
                got = subprocess.run(["mtype", "-i", part, f"::{name}"], capture_output=True, check=True).stdout
                self.assertEqual(got, want, name)

    def test_ipxe(self):
        with tempfile.TemporaryDirectory() as top:
            # A comma in the folder's path must reach QEMU doubled.
            work = os.path.join(top, "a,b")
            os.makedirs(work)
            kernel, initrd = self.files(work)
            tftp = os.path.join(work, "tftp")
            network = ["-netdev", f"user,id=n,tftp={tftp.replace(',', ',,')},bootfile=boot.ipxe",
                       "-device", "e1000,netdev=n,romfile="]
            args = qb.client_args("ipxe", work, kernel, "console=ttyS0", initrd)
            self.assertEqual(args, ["-drive", f"file={qb.IPXE_ISO},media=cdrom,format=raw,readonly=on",
                                    "-nic", "none", "-boot", "reboot-timeout=1000"] + network)
            self.assertEqual(sorted(os.listdir(tftp)), ["boot.ipxe", "initrd.img", "kernel"])
            self.assertEqual(read(os.path.join(tftp, "boot.ipxe"), "r"), qb.ipxe_script("console=ttyS0", initrd))
            self.assertEqual(read(os.path.join(tftp, "kernel")), read(kernel))
        with tempfile.TemporaryDirectory() as work:
            kernel, _ = self.files(work)
            args = qb.client_args("ipxe", work, kernel, "x", firmware="ovmf64")
            root, tftp = os.path.join(work, "esp"), os.path.join(work, "tftp")
            self.assertEqual(args, ["-drive", f"format=raw,file=fat:rw:{root}",
                                    "-netdev", f"user,id=n,tftp={tftp},bootfile=boot.ipxe",
                                    "-device", "e1000,netdev=n,romfile="])
            self.assertEqual(read(os.path.join(root, "EFI", "BOOT", "BOOTX64.EFI")), read(qb.IPXE_EFI))
            self.assertEqual(sorted(os.listdir(tftp)), ["boot.ipxe", "kernel"])

    def test_firmware_the_loaders_refuse(self):
        for client, firmware in (("isolinux", "ovmf64"), ("syslinux", "ovmf32"), ("ipxe", "ovmf32"),
                                 ("ipxe", "ovmf64-secure")):
            with self.subTest(client=client, firmware=firmware), tempfile.TemporaryDirectory() as work, \
                    self.assertRaises(SystemExit):
                qb.client_args(client, work, "/nonexistent", firmware=firmware)

    def test_harness_takes_every_client(self):
        for client in qb.CLIENTS:
            self.assertEqual(bh.parser().parse_args(["--name=n", "--kernel=/k", f"--client={client}"]).client, client)


class RunTest(unittest.TestCase):
    def test_exit_timeout_and_until(self):
        with tempfile.TemporaryDirectory() as work:
            log = os.path.join(work, "serial.log")
            py = sys.executable
            proc = qb.start([py, "-c", "raise SystemExit(33)"])
            self.assertEqual(qb.wait(proc, time.monotonic() + 30), (33, "exited"))
            # A run past its limit is killed and reports no status.
            start = time.monotonic()
            proc = qb.start([py, "-c", "import time; time.sleep(30)"])
            self.assertEqual(qb.wait(proc, time.monotonic() + 0.3), (None, "timeout"))
            self.assertLess(time.monotonic() - start, 10)
            self.assertIsNotNone(proc.poll())
            # A log line ends the run early (escapes do not hide it).
            writer = f"import time; open({log!r}, 'w').write('\\x1b[0mREA\\x1b[1mDY\\n'); time.sleep(30)"
            proc = qb.start([py, "-c", writer])
            status, how = qb.wait(proc, time.monotonic() + 20, log, __import__("re").compile("^READY$", 8))
            self.assertEqual(how, "until")
            self.assertIsNotNone(proc.poll())

    def test_output_goes_to_the_given_file(self):
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "qemu.out")
            with open(out, "wb") as f:
                proc = qb.start([sys.executable, "-c", "import sys; print('a'); print('b', file=sys.stderr)"], f)
                qb.wait(proc, time.monotonic() + 30)
            self.assertEqual(sorted(qb.read_log(out).split()), ["a", "b"])
        self.assertEqual(qb.read_log("/nonexistent/log"), "")

    def test_strip_ansi_keeps_carriage_returns_on_request(self):
        self.assertEqual(qb.strip_ansi("a\x1b[1;2Hb\r\n", keep_cr=True), "ab\r\n")
        self.assertEqual(qb.report_fields("PROBE a=1=2\nPROBE b\nPROBE-RESULT PASS\n"), {"a": "1=2"})


# A stand-in for QEMU: writes LOG to the serial file named by "-serial file:",
# then sleeps SLEEP seconds and exits with STATUS.
FAKE_QEMU = """import os, sys, time
log = next(a[5:] for a in sys.argv if a.startswith("file:"))
with open(log, "w") as f:
    f.write(os.environ["FAKE_QEMU_LOG"])
time.sleep(float(os.environ["FAKE_QEMU_SLEEP"]))
sys.exit(int(os.environ["FAKE_QEMU_STATUS"]))
"""

PASSING = "PROBE-BEGIN\nPROBE check.entry=pass\nPROBE-RESULT PASS\n"


class HarnessRunTest(unittest.TestCase):
    """The whole run: QEMU's exit, the time limit and --until, with a stand-in
    QEMU that writes a serial log."""

    def test_rows(self):
        # (serial log, seconds it then runs, exit status, harness options, harness result)
        cases = [
            (PASSING, 0, bh.EXIT_PASS, [], 0),
            (PASSING, 0, bh.EXIT_FAIL, [], 1),
            # A run past the limit fails, whatever the log says and even when
            # no exit status is expected.
            (PASSING, 30, bh.EXIT_PASS, ["--timeout=1"], 1),
            ("", 30, 0, ["--timeout=1", "--expect-result=NONE"], 1),
            # Ended by --until: the guest did not end QEMU, so its status is
            # not judged, the report still is.
            (PASSING + "READY\n", 30, 0, ["--until=^READY$"], 0),
            ("PROBE-BEGIN\nPROBE-RESULT FAIL entry\nREADY\n", 30, 0, ["--until=^READY$"], 1),
            ("", 30, 0, ["--until=^READY$", "--timeout=1", "--expect-result=NONE"], 1),
            # An exit status named with --until is judged all the same.
            (PASSING + "READY\n", 30, 0, ["--until=^READY$", f"--expect-exit={bh.EXIT_PASS}"], 1),
        ]
        with tempfile.TemporaryDirectory() as work:
            qemu = os.path.join(work, "qemu")
            write(qemu, f"#!{sys.executable}\n{FAKE_QEMU}".encode())
            os.chmod(qemu, 0o755)
            for log, sleep, status, options, want in cases:
                with self.subTest(log=log, status=status, options=options):
                    a = bh.parser().parse_args(["--name=run", "--kernel=/k", f"--qemu={qemu}",
                                                f"--log-dir={work}/logs", *options])
                    env = {"FAKE_QEMU_LOG": log, "FAKE_QEMU_SLEEP": str(sleep), "FAKE_QEMU_STATUS": str(status)}
                    start = time.monotonic()
                    with mock.patch.dict(os.environ, env), \
                            contextlib.redirect_stdout(io.StringIO()) as out:
                        self.assertEqual(bh.run(a), want, out.getvalue())
                    self.assertLess(time.monotonic() - start, 20)


class MonitorTest(unittest.TestCase):
    REGISTERS = ("RAX=0000000000000000\r\nRIP=0000000001000123 RFL=00000002 [-------] CPL=0 II=0 A20=1 "
                 "SMM=0 HLT=1\r\nCS =0010 0000000000000000 ffffffff 00af9b00 DPL=0 CS64 [-RA]\r\n"
                 "\x1b[KCR0=80050033 CR2=0000000000000000\r\n")

    def serve(self, path, replies):
        server = socket.socket(socket.AF_UNIX)
        server.bind(path)
        server.listen(1)

        def run():
            conn, _ = server.accept()
            conn.sendall(b"QEMU monitor\r\n(qemu) ")
            for reply in replies:
                if not conn.recv(4096):
                    break
                conn.sendall(reply.encode() + b"(qemu) ")
            conn.close()
            server.close()
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread

    def test_registers_and_closed_monitor(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "monitor")
            thread = self.serve(path, [self.REGISTERS, "ok\r\n"])
            mon = qb.Monitor(path, time.monotonic() + 10)
            self.assertEqual(mon.registers(), {"RIP": 0x1000123, "CR0": 0x80050033, "HLT": 1, "CS": 0x10})
            self.assertIn("ok", mon.command("nmi"))
            thread.join(10)
            with self.assertRaises(OSError):
                mon.command("cont")
            mon.close()
            self.assertEqual(qb.monitor_args(path), ["-monitor", f"unix:{path},server=on,wait=off"])

    def test_no_monitor_by_the_deadline(self):
        with tempfile.TemporaryDirectory() as work, self.assertRaises(OSError):
            qb.Monitor(os.path.join(work, "none"), time.monotonic() + 0.2)


if __name__ == "__main__":
    unittest.main()
