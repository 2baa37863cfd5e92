"""Checks of the runs the runner steers through QEMU's monitor (halt watching,
NMI injection, the video menu) against a scripted monitor and a stand-in QEMU
process, without booting."""
import os
import tempfile
import time
import unittest
from unittest import mock

import image_facts
import monitor_modes as mm


class FakeQemu:
    """A QEMU process that runs for a number of polls, then has ended."""

    def __init__(self, polls=10**6):
        self.polls = polls

    def poll(self):
        self.polls -= 1
        return None if self.polls > 0 else 0


class FakeMonitor:
    """Answers "info registers" from a list of register sets (the last one
    repeats), other commands with replies[command] or ""; on_command(command)
    lets a test act as the guest."""

    def __init__(self, registers=(), replies=None, on_command=None):
        self.registers_seen, self.regs, self.commands = 0, list(registers), []
        self.replies, self.on_command = replies or {}, on_command

    def registers(self):
        self.registers_seen += 1
        return self.regs.pop(0) if len(self.regs) > 1 else self.regs[0]

    def command(self, text):
        self.commands.append(text)
        if self.on_command:
            self.on_command(text)
        return self.replies.get(text, "")


def regs(rip, hlt=1, cs=0x10):
    return {"RIP": rip, "HLT": hlt, "CS": cs, "CR0": 0x11}


def write(path, text, mode="w"):
    with open(path, mode) as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


class Steered(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.work.name, "serial.log")
        patcher = mock.patch.object(mm.time, "sleep", lambda s: None)
        patcher.start()
        self.addCleanup(patcher.stop)
        self.addCleanup(self.work.cleanup)


class HaltTest(Steered):
    def test_a_halt_loop_where_the_image_halts(self):
        write(self.log, "Booting `bootimage'\n")
        # Running, a firmware's idle halt elsewhere (twice at one place: a
        # loop, but not the image's), then the image's halt loop.
        mon = FakeMonitor([regs(0x100, hlt=0), regs(0x500), regs(0x500), regs(0x900), regs(0x900)])
        got = mm.watch_halt(FakeQemu(), mon, time.monotonic() + 10, self.log, "Booting `bootimage'",
                            lambda r: r["RIP"] == 0x900)
        self.assertEqual(got["RIP"], 0x900)
        self.assertEqual(mon.registers_seen, 5)

    def test_the_last_halt_seen_when_none_is_accepted(self):
        write(self.log, "TESTLOADER-HANDOFF\n")
        mon = FakeMonitor([regs(0x500)])
        got = mm.watch_halt(FakeQemu(polls=20), mon, time.monotonic() + 10, self.log, "TESTLOADER-HANDOFF",
                            lambda r: False)
        self.assertEqual(got["RIP"], 0x500)
        # A single halt is no loop.
        mon = FakeMonitor([regs(0x500), regs(0x600, hlt=0)])
        got = mm.watch_halt(FakeQemu(polls=3), mon, time.monotonic() + 10, self.log, "", lambda r: True)
        self.assertIsNone(got)

    def test_halts_before_the_handoff_belong_to_the_client(self):
        write(self.log, "GRUB loading\n")
        mon = FakeMonitor([regs(0x500)])
        got = mm.watch_halt(FakeQemu(), mon, time.monotonic() + 0.2, self.log, "Booting `bootimage'",
                            lambda r: True)
        self.assertIsNone(got)
        self.assertEqual(mon.registers_seen, 0)

    def test_halted_in_a_routine_of_the_moved_image(self):
        plain = {"_head": 0x0, "machine_halt_forever": 0x2340}
        # Moved by a multiple of 4 KiB, a few bytes into the halt loop.
        for rip, inside in ((0x2340, True), (0x5002345, True), (0x500234f, True), (0x5002350, False),
                            (0x5002f40, False)):
            with self.subTest(rip=hex(rip)):
                self.assertEqual(image_facts.halted_in(plain, "machine_halt_forever", rip), inside)


class NmiTest(Steered):
    def test_nmis_only_inside_the_decoder(self):
        write(self.log, "TESTLOADER-BEGIN\nTESTLOADER output=0x1000000\nTESTLOADER-HANDOFF\n")
        plain = {"_head": 0x0, "image_end": 0x100000}
        sized = [(0x1000, 0x2000, "lzma_decode"), (0x3000, 0x4000, "extract_kernel"),
                 (0x5000, 0x5100, "crc64_generic")]
        # The moved image runs from output + init_size - its footprint.
        moved = 0x1000000 + 0x800000 - 0x100000
        mon = FakeMonitor([regs(moved + 0x1800, hlt=0), regs(moved + 0x3800, hlt=0),
                           regs(moved + 0x5000, hlt=0), regs(moved + 0x2000, hlt=0)])
        sent = mm.inject_nmis(FakeQemu(polls=6), mon, time.monotonic() + 10, self.log, sized, plain, 0x800000)
        self.assertEqual(sent, 2)
        self.assertEqual(mon.commands, ["stop", "nmi", "cont", "stop", "cont", "stop", "nmi", "cont",
                                        "stop", "cont"])

    def test_nothing_before_the_loader_says_where(self):
        write(self.log, "TESTLOADER-BEGIN\n")
        mon = FakeMonitor([regs(0x1800, hlt=0)])
        sent = mm.inject_nmis(FakeQemu(polls=5), mon, time.monotonic() + 10, self.log,
                              [(0, 0x10000, "lzma_decode")], {"_head": 0, "image_end": 0x100000}, 0x800000)
        self.assertEqual((sent, mon.commands), (0, []))


INFO_PCI = """  Bus  0, device   0, function 0:
    Host bridge: PCI device 8086:1237
      PCI subsystem 1af4:1100
      id ""
  Bus  0, device   2, function 0:
    VGA controller: PCI device 1234:1111
      PCI subsystem 1af4:1100
      BAR0: 32 bit prefetchable memory at 0xfd000000 [0xfdffffff].
      BAR2: 32 bit memory at 0xfebf0000 [0xfebf0fff].
      id ""
"""

# The stage's menu, three modes a row, a key for the first 36.
LISTING = """Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: 
0 F00   80x25      VGA   1 F01   80x50      VGA   7 300  640x400x8   VESA  
u 31F 1600x1200x24 VESA  v 340  320x200x32  VESA  w 341  640x400x32  VESA  
  345 1280x1024x32 VESA    346  320x200x8   VESA    347 1600x1200x32 VESA  
Enter a video mode or "scan" to scan for additional modes: """


class VideoMenuTest(Steered):
    def test_frame_buffer_and_mode(self):
        self.assertEqual(mm.frame_buffer_bar(INFO_PCI), 0xfd000000)
        self.assertIsNone(mm.frame_buffer_bar(INFO_PCI.replace("VGA controller", "Display controller")))
        self.assertEqual(mm.first_vesa_mode(LISTING), ("v", "340", "320", "200", "32"))
        self.assertIsNone(mm.first_vesa_mode(LISTING.replace("x32", "x16")))

    def test_the_menu_worked_with_keys(self):
        write(self.log, mm.PRESS + "\n")

        def guest(command):
            # The stage lists the modes once ENTER is pressed, and echoes keys.
            if command == "sendkey ret" and mm.ENTER_MODE not in read(self.log):
                write(self.log, LISTING, "a")
            elif command == "sendkey v":
                write(self.log, "v\n", "a")
        mon = FakeMonitor([regs(0)], {"info pci": INFO_PCI}, guest)
        with mock.patch("builtins.print"):
            problems, picked = mm.video_menu(FakeQemu(), mon, time.monotonic() + 10, self.log)
        self.assertEqual(problems, [])
        self.assertEqual(picked, ("v", "340", "320", "200", "32", 0xfd000000))
        self.assertEqual(mon.commands, ["sendkey ret", "sendkey v", "sendkey ret", "info pci"])
        report = {"hdr.vid_mode": hex(int("v", 36)), "screen.orig_video_isVGA": "0x23",
                  "screen.lfb_width": "0x140", "screen.lfb_height": "0xc8", "screen.lfb_depth": "0x20",
                  "screen.lfb_base": "0xfd000000", "screen.lfb_linelength": "0x500"}
        text = read(self.log)
        self.assertEqual(mm.video_menu_problems(picked, report, text), [])
        # Each field the probe reports wrong is a problem of its own.
        for key, value in (("screen.lfb_width", "0x280"), ("screen.lfb_base", "0xfe000000"),
                           ("screen.lfb_linelength", "0x4ff"), ("hdr.vid_mode", "0x340")):
            with self.subTest(key=key):
                self.assertEqual(len(mm.video_menu_problems(picked, dict(report, **{key: value}), text)), 1)
        self.assertEqual(len(mm.video_menu_problems(picked, report, text.replace("v\n", "w\n"))), 1)

    def test_a_menu_that_never_comes(self):
        write(self.log, "Probing EDD\n")
        problems, picked = mm.video_menu(FakeQemu(polls=3), FakeMonitor([regs(0)]), time.monotonic() + 10,
                                         self.log)
        self.assertEqual((problems, picked), (["the menu's first prompt never came"], None))


if __name__ == "__main__":
    unittest.main()
