"""Checks of the boot runner's report parsing and expectations, what it reads
from an image, and of the QEMU module under it (command lines per firmware and
client, the time-limited run, the monitor), without booting."""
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
import bootlog
import expectations as ex
import image_facts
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
                           expect_bits=[], expect_same=[], expect_log=[], expect_raw_log=[],
                           expect_result="PASS", expect_exit=None, check_initrd=False, initrd=None,
                           block_intact=False)
    for k, v in kw.items():
        setattr(a, k, v)
    return a


def check(text, status, a, raw=None, fields=None):
    """The problems of a boot that ended with status (None: its time limit)."""
    ended = "timeout" if status is None else str(status)
    return ex.check(ex.Run(ended, text, raw, timeout=1), a, fields)


class ParseTest(unittest.TestCase):
    def test_fields_and_result(self):
        fields, result, reasons, began = bootlog.parse_report(bootlog.strip_ansi(REPORT))
        self.assertTrue(began)
        self.assertEqual(result, "FAIL")
        self.assertEqual(reasons, ["reloc64", "segments"])
        # The value is everything after the first "=".
        self.assertEqual(fields["cmdline"], "console=ttyS0 a=b")
        self.assertEqual(fields["e820.0"], "0x0,0x9fc00,0x1")

    def test_ansi_and_carriage_returns_are_stripped(self):
        self.assertEqual(bootlog.strip_ansi("\x1b[2J\x1b[01;01HBds\r\n\x1b(B\x1b[0mok"), "Bds\nok")

    def test_the_firmware_screen_mode_code_is_stripped(self):
        self.assertEqual(bootlog.strip_ansi("\x1b[01;01H\x1b[=3h\x1b[2JPROBE-BEGIN"), "PROBE-BEGIN")

    def test_no_report(self):
        self.assertEqual(bootlog.parse_report("SeaBIOS\nBooting\n"), ({}, None, [], False))


class CheckTest(unittest.TestCase):
    def test_cases(self):
        text = bootlog.strip_ansi(REPORT)
        cases = [
            # (expectations, exit status, problems expected)
            (dict(expect_result="FAIL"), ex.EXIT_FAIL, 0),
            (dict(expect_result="PASS"), ex.EXIT_FAIL, 2),        # wrong result and status
            (dict(expect_result="FAIL"), None, 1),                # timeout: no status
            (dict(expect_result="FAIL", expect=["phys_base=16777216"]), ex.EXIT_FAIL, 0),
            (dict(expect_result="FAIL", expect=["phys_base=0x2000000"]), ex.EXIT_FAIL, 1),
            (dict(expect_result="FAIL", expect=["missing=1"]), ex.EXIT_FAIL, 1),
            (dict(expect_result="FAIL", expect_re=["cmdline=console=\\S+ a=b"]), ex.EXIT_FAIL, 0),
            (dict(expect_result="FAIL", expect_re=["cmdline=console"]), ex.EXIT_FAIL, 1),
            (dict(expect_result="FAIL", expect_line=["^TESTLOADER-BEGIN$"]), ex.EXIT_FAIL, 0),
            (dict(expect_result="FAIL", expect_line=["^TESTLOADER-ERROR"]), ex.EXIT_FAIL, 1),
            # Patterns are searched with ^ and $ at line ends.
            (dict(expect_result="FAIL", expect_line=["^PROBE-BEGIN$", "^phys_base"]), ex.EXIT_FAIL, 1),
            (dict(expect_result="FAIL", expect_no_line=["^TESTLOADER-ERROR", "Measured"]), ex.EXIT_FAIL, 0),
            (dict(expect_result="FAIL", expect_no_line=["^PROBE-BEGIN$"]), ex.EXIT_FAIL, 1),
            (dict(expect_result="FAIL", expect_no_line=["loading"]), ex.EXIT_FAIL, 1),
            # A loader note is a field of its own, next to the probe's.
            (dict(expect_result="FAIL", expect_same=["entry.rip=loader.entry"]), ex.EXIT_FAIL, 0),
            (dict(expect_result="FAIL", expect_same=["entry.rsi=loader.entry"]), ex.EXIT_FAIL, 1),
            (dict(expect_result="FAIL", expect=["loader.entry=0x1000000"]), ex.EXIT_FAIL, 0),
            (dict(expect_result="FAIL", expect_absent=["loader.entry"]), ex.EXIT_FAIL, 1),
            (dict(expect_result="FAIL", expect_absent=["efi.tables"]), ex.EXIT_FAIL, 0),
            (dict(expect_result="FAIL", expect_same=["phys_base=phys_base"]), ex.EXIT_FAIL, 0),
            (dict(expect_result="FAIL", expect_same=["phys_base=cmdline"]), ex.EXIT_FAIL, 1),
            (dict(expect_result="FAIL", expect_bits=["phys_base=0x1ffffff:0x1000000"]), ex.EXIT_FAIL, 0),
            (dict(expect_result="FAIL", expect_bits=["phys_base=0x200000:0x200000"]), ex.EXIT_FAIL, 1),
            (dict(expect_result="FAIL", expect_absent=["phys_base"]), ex.EXIT_FAIL, 1),
            (dict(expect_result="NONE", expect_exit=ex.EXIT_LOADER_ERROR), ex.EXIT_LOADER_ERROR, 1),
        ]
        for kw, status, count in cases:
            with self.subTest(kw=kw, status=status):
                self.assertEqual(len(check(text, status, args(**kw))), count)

    def test_initrd_against_its_file(self):
        text = bootlog.strip_ansi(REPORT)
        with tempfile.TemporaryDirectory() as work:
            # (file contents, problems expected): the report says 5 bytes with
            # the CRC-32 of b"abcde".
            cases = [(b"abcde", 0), (b"abcdf", 1), (b"abcd", 2), (b"abcdef", 2)]
            for data, count in cases:
                with self.subTest(data=data):
                    path = os.path.join(work, "initrd")
                    write(path, data)
                    a = args(expect_result="FAIL", check_initrd=True, initrd=path)
                    self.assertEqual(len(check(text, ex.EXIT_FAIL, a)), count)
            # Without the flag the file is not looked at.
            a = args(expect_result="FAIL", initrd=os.path.join(work, "none"))
            self.assertEqual(check(text, ex.EXIT_FAIL, a), [])

    def test_none_result_without_probe(self):
        text = "TESTLOADER-BEGIN\nTESTLOADER-ERROR unknown option x\n"
        a = args(expect_result="NONE", expect_exit=ex.EXIT_LOADER_ERROR)
        self.assertEqual(check(text, ex.EXIT_LOADER_ERROR, a), [])


class ExpectationTest(unittest.TestCase):
    """The ending, the result and the whole log, as the runner judges them."""

    def test_endings(self):
        text = "TESTLOADER-HANDOFF\n\nNot enough memory\n"
        # (how the run ended, expectations, problems expected)
        cases = [
            ("halted", dict(expect_exit="halted"), 0),
            ("halted under CS 0x8", dict(expect_exit="halted"), 1),
            ("timeout", dict(expect_exit="halted"), 1),
            ("timeout", dict(expect_exit="timeout"), 0),
            ("37", dict(expect_exit="timeout"), 1),
            ("99", dict(expect_exit=99), 0),
            # No ending asked for: any exit will do, its time limit will not.
            ("1", dict(), 0),
            ("timeout", dict(), 1),
            # Stopped at the --until line: its status is the runner's doing.
            (ex.UNTIL, dict(), 0),
            (ex.UNTIL, dict(expect_exit=ex.EXIT_PASS), 1),
        ]
        for ended, kw, count in cases:
            with self.subTest(ended=ended, kw=kw):
                a = args(expect_result="NONE", **kw)
                problems = ex.check(ex.Run(ended, text, timeout=25), a)
                self.assertEqual(len(problems), count, problems)
        self.assertEqual(ex.check(ex.Run("35", text), args(expect_result="NONE", expect_exit=33)),
                         ["QEMU ended with 35, expected 33"])

    def test_results(self):
        passing = "PROBE-BEGIN\nPROBE a=1\nPROBE-RESULT PASS\n\n"
        # (log, result expected, problems expected)
        cases = [
            (passing, "PASS", 0),
            # A pass is the log's last line.
            (passing + "later\n", "PASS", 1),
            ("PROBE-BEGIN\nPROBE-RESULT FAIL entry\n", "PASS", 1),
            ("xPROBE-RESULT PASS\n", "PASS", 1),
            ("", "PASS", 1),
            ("PROBE-BEGIN\nPROBE-RESULT FAIL entry\n", "FAIL", 0),
            (passing, "FAIL", 1),
            ("TESTLOADER-ERROR x\n", "NONE", 0),
            ("PROBE-BEGIN\n", "NONE", 1),
        ]
        for log, result, count in cases:
            with self.subTest(log=log, result=result):
                problems = ex.check(ex.Run("0", log), args(expect_result=result, expect_exit=0))
                self.assertEqual(len(problems), count, problems)
        # The message a failing pass gets (scripts/boot.sh shows it).
        self.assertEqual(ex.result(ex.Run("35", ""), args()), ["serial log does not match: 'PROBE-RESULT PASS\\\\Z'"])

    def test_whole_log(self):
        raw = "early console in setup code\r\nPROBE-BEGIN\nPROBE-RESULT PASS\n"
        text = raw.replace("\r", "")
        # (expectations, problems expected)
        cases = [
            (dict(expect_log=["\\Aearly console in setup code\\nPROBE-BEGIN\\n(?s:.*)PROBE-RESULT PASS\\Z"]), 0),
            # "." crosses lines; the end is the last line's end.
            (dict(expect_log=["setup code.PROBE-BEGIN", "PASS\\Z"]), 0),
            (dict(expect_log=["\\APROBE-BEGIN"]), 1),
            (dict(expect_log=["\\r"]), 1),
            (dict(expect_raw_log=["\\Aearly console in setup code\\r\\n"]), 0),
            (dict(expect_raw_log=["code\\n"]), 1),
            (dict(expect_log=["no such text"], expect_raw_log=["no such text"]), 2),
        ]
        for kw, count in cases:
            with self.subTest(kw=kw):
                problems = ex.check(ex.Run(str(ex.EXIT_PASS), text, raw), args(**kw))
                self.assertEqual(len(problems), count, problems)

    def test_block_intact(self):
        text = "PROBE-BEGIN\nPROBE hdr.setup_sects=0x2f\nPROBE hdr.version=0x20f\nPROBE-RESULT PASS\n"
        run = ex.Run(str(ex.EXIT_PASS), text)
        self.assertEqual(ex.check(run, args(block_intact=True), {"hdr.setup_sects": 0x2f, "hdr.version": 0x20f}),
                         [])
        self.assertEqual(ex.check(run, args(block_intact=True), {"hdr.setup_sects": 0x2e, "hdr.jump": 0x6aeb}),
                         ["hdr.setup_sects: block has 0x2f, image has 0x2e", "hdr.jump: block has None, image has 0x6aeb"])


class ImageFactsTest(unittest.TestCase):
    def image(self, work, init_size):
        data = bytearray(0x400)
        data[0x1F1] = 0x2F
        data[0x202:0x206] = b"HdrS"
        data[0x260:0x264] = init_size.to_bytes(4, "little")
        path = os.path.join(work, "image.bin")
        write(path, bytes(data))
        return path

    def test_header_fields(self):
        with tempfile.TemporaryDirectory() as work:
            fields = image_facts.image_fields(self.image(work, 0x797000))
            self.assertEqual(len(fields), len(image_facts.IMAGE_FIELDS))
            self.assertEqual((fields["hdr.setup_sects"], fields["hdr.header"], fields["hdr.init_size"]),
                             (0x2F, 0x53726448, 0x797000))

    def test_memory_sizes_from_init_size(self):
        with tempfile.TemporaryDirectory() as work:
            # The window ends at 16 MiB + init_size; SeaBIOS keeps 128 KiB
            # below the top of memory.
            sizes = image_facts.memory_sizes(self.image(work, 0x797000))
            self.assertEqual(sizes, {"fits": "24", "short": "23", "ram_fits": "0x1697000", "ram_short": "0x1696000"})
            sizes = image_facts.memory_sizes(self.image(work, 0x7E0000))
            self.assertEqual((sizes["fits"], sizes["short"]), ("24", "23"))
            sizes = image_facts.memory_sizes(self.image(work, 0x7E0001))
            self.assertEqual((sizes["fits"], sizes["short"]), ("25", "24"))
            self.assertEqual(image_facts.substitute_sizes("e820_add=0x100000:{ram_short}:1 x={ram_fits}", sizes),
                             f"e820_add=0x100000:{sizes['ram_short']}:1 x={sizes['ram_fits']}")

    def test_prepare_fills_in_the_sizes(self):
        with tempfile.TemporaryDirectory() as work:
            image = self.image(work, 0x797000)
            with contextlib.redirect_stdout(io.StringIO()):
                a = bh.prepare(bh.parser().parse_args(["--name=n", f"--kernel={image}", "--memory=short",
                                                       "--loader-args=e820_add=0x100000:{ram_fits}:1"]))
            self.assertEqual((a.memory, a.loader_args), ("23", "e820_add=0x100000:0x1697000:1"))
            a = bh.prepare(bh.parser().parse_args(["--name=n", f"--kernel={image}", "--memory=1G"]))
            self.assertEqual(a.memory, "1G")
        for options in (["--halt-in=x"], ["--nmi-in-image=3"], ["--client=testloader"], ["--log=/l", "--boots=2"],
                        ["--placement=fixed"]):
            with self.subTest(options=options), self.assertRaises(SystemExit), \
                    contextlib.redirect_stderr(io.StringIO()):
                bh.prepare(bh.parser().parse_args(["--name=n", "--kernel=/k", *options]))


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


    def test_display_and_monitor(self):
        with tempfile.TemporaryDirectory() as work:
            log = os.path.join(work, "serial.log")
            a = bh.parser().parse_args(["--name=n", "--kernel=/k", "--bios-text", "--cmdline=x"])
            cmd = bh.build_command(a, work, log)
            self.assertNotIn("-display", cmd)
            self.assertEqual((option(cmd, "-nographic"), option(cmd, "-nic"), option(cmd, "-monitor")),
                             (["-nic"], ["none"], ["none"]))
            a = bh.parser().parse_args(["--name=n", "--kernel=/k", "--cpu=max", "--smp=2"])
            cmd = bh.build_command(a, work, log, monitor=os.path.join(work, "mon"))
            self.assertEqual(option(cmd, "-display"), ["none"])
            self.assertEqual(option(cmd, "-monitor"), [f"unix:{work}/mon,server=on,wait=off"])
            self.assertEqual((option(cmd, "-cpu"), option(cmd, "-smp")), (["max"], ["2"]))
        self.assertTrue(bh.needs_monitor(bh.parser().parse_args(["--name=n", "--kernel=/k", "--expect-exit=halted"])))
        self.assertTrue(bh.needs_monitor(bh.parser().parse_args(["--name=n", "--kernel=/k", "--video-menu"])))
        self.assertFalse(bh.needs_monitor(bh.parser().parse_args(["--name=n", "--kernel=/k", "--expect-exit=33"])))


class ClientTest(unittest.TestCase):
    def test_kernel_and_testloader(self):
        cases = [
            (dict(client="kernel", kernel="/k"), ["-kernel", "/k"]),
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
                    name = "probe.efi" if client == "uefi-shell" else None
                    args = qb.client_args(client, work, kernel, "a=1", rd, name=name, firmware=firmware)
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
                qb.client_args("uefi-shell", work, kernel, "a=\\u00e9\\ud800", name="p.efi")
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
            args = qb.client_args("grub", work, kernel, "console=ttyS0", os.path.join(work, "i"),
                                  grub_command="linux16", name="kernel")
            self.assertEqual(args, ["-drive", f"file={work}/boot.iso,media=cdrom,format=raw"])
            self.assertEqual(made[-1], ["grub-mkrescue", "-o", f"{work}/boot.iso", f"{work}/iso"])
            cfg = read(os.path.join(work, "iso", "boot", "grub", "grub.cfg"), "r").splitlines()
            self.assertIn("serial --unit=0 --speed=115200", cfg)
            self.assertIn("terminal_output serial", cfg)
            self.assertIn("  linux16 /boot/kernel console=ttyS0", cfg)
            self.assertIn("  initrd16 /boot/initrd", cfg)
            self.assertNotIn("  boot", cfg)
        # By default the kernel is /boot/bootimage; the entry is always named
        # as the runner waits for GRUB to announce it.
        with tempfile.TemporaryDirectory() as work, mock.patch.object(qb.subprocess, "run", fake_mkrescue):
            kernel = os.path.join(work, "k")
            write(kernel, b"K")
            qb.client_args("grub", work, kernel, "x")
            cfg = read(os.path.join(work, "iso", "boot", "grub", "grub.cfg"), "r").splitlines()
            self.assertEqual(cfg[-3:], ["menuentry bootimage {", "  linux /boot/bootimage x", "}"])
            self.assertTrue(os.path.exists(os.path.join(work, "iso", "boot", "bootimage")))
            self.assertEqual(bh.HANDOFF["grub"], "Booting `bootimage'")

    def test_systemd_boot(self):
        with tempfile.TemporaryDirectory() as work:
            kernel = os.path.join(work, "k")
            write(kernel, b"K")
            loader = os.path.join(work, "systemd-bootx64.efi")
            write(loader, b"SD")
            with mock.patch.object(qb, "SYSTEMD_BOOT", loader):
                args = qb.client_args("systemd-boot", work, kernel, "console=ttyS0 nokaslr")
            root = os.path.join(work, "esp")
            self.assertEqual(args, ["-drive", f"format=raw,file=fat:rw:{root}"])
            files = {os.path.relpath(os.path.join(d, f), root): read(os.path.join(d, f))
                     for d, _, names in os.walk(root) for f in names}
            self.assertEqual(files, {
                "EFI/BOOT/BOOTX64.EFI": b"SD",
                "bootimage.efi": b"K",
                "loader/loader.conf": b"default probe.conf\ntimeout 0\n",
                "loader/entries/probe.conf": b"title Probe\nlinux /bootimage.efi\noptions console=ttyS0 nokaslr\n",
            })
        with tempfile.TemporaryDirectory() as work, self.assertRaises(SystemExit):
            qb.client_args("systemd-boot", work, "/nonexistent", initrd="/i")

    def test_kernel_names(self):
        # Only the clients that name the file on their medium take a name.
        for client in ("esp", "kernel", "isolinux", "ipxe"):
            with self.subTest(client=client), self.assertRaises(SystemExit):
                qb.client_args(client, "/nonexistent", "/k", name="x.efi", testloader="/t")
        self.assertEqual({c for c, name in qb.CLIENTS.items() if name},
                         {"grub", "uefi-shell", "systemd-boot"})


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
            self.assertEqual(sorted(bootlog.read_log(out).split()), ["a", "b"])
        self.assertEqual(bootlog.read_log("/nonexistent/log"), "")

    def test_strip_ansi_keeps_carriage_returns_on_request(self):
        self.assertEqual(bootlog.strip_ansi("a\x1b[1;2Hb\r\n", keep_cr=True), "ab\r\n")
        self.assertEqual(bootlog.report_fields("PROBE a=1=2\nPROBE b\nPROBE-RESULT PASS\n"), {"a": "1=2"})


# A stand-in for QEMU: writes LOG to the serial file named by "-serial file:",
# then sleeps SLEEP seconds and exits with STATUS; with COUNTER, {n} in LOG is
# the number of the run (counted in that file).
FAKE_QEMU = """import os, sys, time
log = next(a[5:] for a in sys.argv if a.startswith("file:"))
text = os.environ["FAKE_QEMU_LOG"]
counter = os.environ.get("FAKE_QEMU_COUNTER")
if counter:
    n = int(open(counter).read()) if os.path.exists(counter) else 0
    open(counter, "w").write(str(n + 1))
    text = text.replace("{n}", str(n))
with open(log, "w") as f:
    f.write(text)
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
            (PASSING, 0, ex.EXIT_PASS, [], 0),
            (PASSING, 0, ex.EXIT_FAIL, [], 1),
            # A run past the limit fails, whatever the log says and even when
            # no exit status is expected.
            (PASSING, 30, ex.EXIT_PASS, ["--timeout=1"], 1),
            ("", 30, 0, ["--timeout=1", "--expect-result=NONE"], 1),
            # Ended by --until: the guest did not end QEMU, so its status is
            # not judged, the report still is.
            ("READY\n" + PASSING, 30, 0, ["--until=^READY$"], 0),
            # A pass is the probe's last word: nothing may follow its result.
            (PASSING + "READY\n", 30, 0, ["--until=^READY$"], 1),
            ("PROBE-BEGIN\nPROBE-RESULT FAIL entry\nREADY\n", 30, 0, ["--until=^READY$"], 1),
            ("", 30, 0, ["--until=^READY$", "--timeout=1", "--expect-result=NONE"], 1),
            # An exit status named with --until is judged all the same.
            (PASSING + "READY\n", 30, 0, ["--until=^READY$", f"--expect-exit={ex.EXIT_PASS}"], 1),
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
                            contextlib.redirect_stdout(io.StringIO()) as out, \
                            contextlib.redirect_stderr(io.StringIO()) as err:
                        self.assertEqual(bh.run(a), want, out.getvalue() + err.getvalue())
                    self.assertLess(time.monotonic() - start, 20)


class RepeatedBootTest(unittest.TestCase):
    """Several boots of one scenario, judged each and together, and the logs a
    failing scenario keeps."""

    def run_harness(self, work, log, options, status=ex.EXIT_PASS):
        qemu = os.path.join(work, "qemu")
        write(qemu, f"#!{sys.executable}\n{FAKE_QEMU}".encode())
        os.chmod(qemu, 0o755)
        a = bh.prepare(bh.parser().parse_args(["--name=spread", "--kernel=/k", f"--qemu={qemu}",
                                               f"--log-dir={work}/logs", *options]))
        env = {"FAKE_QEMU_LOG": log, "FAKE_QEMU_SLEEP": "0", "FAKE_QEMU_STATUS": str(status),
               "FAKE_QEMU_COUNTER": os.path.join(work, "count")}
        with mock.patch.dict(os.environ, env), contextlib.redirect_stdout(io.StringIO()) as out, \
                contextlib.redirect_stderr(io.StringIO()) as err:
            result = bh.run(a)
        if os.path.exists(env["FAKE_QEMU_COUNTER"]):
            os.remove(env["FAKE_QEMU_COUNTER"])
        return result, out.getvalue(), err.getvalue()

    def test_rows(self):
        varying = "PROBE-BEGIN\nPROBE phys_base=0x{n}000000\nPROBE virt_base=0xffffffff81000000\nPROBE-RESULT PASS\n"
        # (log, options, result)
        cases = [
            (varying, ["--boots=3", "--expect-distinct=phys_base=3", "--expect-constant=virt_base"], 0),
            (varying, ["--boots=3", "--expect-distinct=phys_base=4"], 1),
            (varying, ["--boots=3", "--expect-distinct=virt_base=2"], 1),
            (varying, ["--boots=3", "--expect-constant=phys_base"], 1),
            # Every boot is judged on its own first.
            (varying, ["--boots=3", "--expect=phys_base=0x0"], 1),
            (varying, ["--boots=1", "--expect=phys_base=0x0", "--expect-constant=phys_base"], 0),
        ]
        for log, options, want in cases:
            with self.subTest(options=options), tempfile.TemporaryDirectory() as work:
                result, out, err = self.run_harness(work, log, options)
                self.assertEqual(result, want, out + err)

    def test_logs_kept_only_for_a_failing_scenario(self):
        passing = "PROBE-BEGIN\nPROBE phys_base=0x{n}000000\nPROBE-RESULT PASS\n"
        with tempfile.TemporaryDirectory() as work:
            logs = os.path.join(work, "logs")
            result, out, err = self.run_harness(work, passing, ["--boots=2", "--expect-distinct=phys_base=3"])
            self.assertEqual(result, 1)
            self.assertEqual(sorted(os.listdir(logs)), ["spread.0.log", "spread.1.log"])
            self.assertEqual(read(os.path.join(logs, "spread.1.log"), "r"), passing.replace("{n}", "1"))
            self.assertIn("only 2 distinct values of phys_base over 2 boots, expected at least 3\n", err)
            self.assertIn(f"---- serial log (kept in {logs}/spread.1.log) ----\n", err)
            self.assertIn("phys_base over 2 boots: 0x0000000 0x1000000\n", out)
            # The next pass of the scenario takes its old logs away.
            write(os.path.join(logs, "spreadsheet.log"), b"another scenario's")
            result, out, err = self.run_harness(work, passing, ["--boots=2"])
            self.assertEqual((result, os.listdir(logs)), (0, ["spreadsheet.log"]))
            # A single boot keeps NAME.log; the first boot's problems are its own.
            result, out, err = self.run_harness(work, passing, ["--expect=phys_base=0x1"])
            self.assertEqual(sorted(os.listdir(logs)), ["spread.log", "spreadsheet.log"])
            self.assertTrue(err.startswith("phys_base='0x0000000', expected '0x1'\n"), err)
            # --log keeps the log where it says, whatever happens.
            kept = os.path.join(work, "boot-sh.log")
            result, out, err = self.run_harness(work, passing, [f"--log={kept}"])
            self.assertEqual((result, err), (0, ""))
            self.assertEqual(read(kept, "r"), passing.replace("{n}", "0"))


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
