"""scripts/boot_summary.py, the closing part of scripts/boot.sh: what it shows of a
boot and the status it ends with. With BOOT_SH_IMAGE set, one real boot through
GRUB's linux16 command is shown as boot.sh shows it."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SUMMARY = os.path.join(HERE, "..", "..", "scripts", "boot_summary.py")

PASSING = (
    "\x1b[2J\x1b[01;01H  Booting `bootimage'\r\n\r\n"
    "early console in setup code\r\nProbing EDD (edd=off to disable)... ok\r\n"
    "PROBE-BEGIN\nPROBE phys_base=0x6600000\nPROBE virt_base=0xffffffffb5600000\n"
    "PROBE paging_levels=5\nPROBE entry.rsi=0x89000\nPROBE check.entry=pass\n"
    "PROBE hdr.type_of_loader=0x72\nPROBE-RESULT PASS\n")


def summarise(log_text, status, judge_text="", road="grub16"):
    with tempfile.TemporaryDirectory() as work:
        log, judge = os.path.join(work, "serial.log"), os.path.join(work, "judge.txt")
        with open(log, "w", encoding="latin-1") as f:
            f.write(log_text)
        with open(judge, "w") as f:
            f.write(judge_text)
        run = subprocess.run([sys.executable, SUMMARY, "--road", road, "--log", log, "--judge", judge,
                              "--status", str(status)], capture_output=True, text=True)
        return run.returncode, run.stdout


class Summary(unittest.TestCase):
    def test_a_pass_shows_the_image_speaking_the_report_and_one_closing_line(self):
        code, out = summarise(PASSING, 0)
        self.assertEqual(code, 0)
        messages = out.split("---- the image's messages ----\n")[1].split("----")[0]
        self.assertEqual(messages, "early console in setup code\nProbing EDD (edd=off to disable)... ok\n")
        self.assertIn("PROBE check.entry=pass\n", out)
        self.assertNotIn("entry.rsi", out, "only the headline of the report is shown")
        last = out.rstrip("\n").splitlines()[-1]
        self.assertEqual(last, "boot.sh: PASS: GRUB linux16 -> the image's real-mode stage (type_of_loader 0x72);"
                               " kernel at phys 0x6600000 virt 0xffffffffb5600000, 5-level paging;"
                               " probe PASS; exit status 0")

    def test_failures_end_with_fail_and_a_non_zero_status(self):
        halted = "  Booting `bootimage'\n\n\nXZ-compressed data is corrupt\n\n -- System halted"
        rows = [
            ("probe reports a failed check", PASSING.replace("PROBE-RESULT PASS", "PROBE-RESULT FAIL reloc64"),
             1, "QEMU ended with 35, expected 33\n", "probe FAIL reloc64"),
            ("the image halts with a message", halted, 1, "QEMU ended with timeout, expected 33\n",
             "no probe result"),
            ("a pass line but the wrong exit", PASSING, 1, "QEMU ended with 1, expected 33\n", "probe PASS"),
        ]
        for name, log, status, judge, result in rows:
            with self.subTest(name):
                code, out = summarise(log, status, judge)
                self.assertEqual(code, 1)
                last = out.rstrip("\n").splitlines()[-1]
                self.assertTrue(last.startswith("boot.sh: FAIL: "), last)
                self.assertIn(result, last)
                self.assertIn(judge.strip(), out)
        code, out = summarise(halted, 1, "QEMU ended with timeout, expected 33\n")
        self.assertIn("XZ-compressed data is corrupt\n -- System halted", out)
        self.assertIn("(no report: the probe kernel never ran)", out)

    def test_firmware_screen_codes_before_the_report_are_not_messages(self):
        log = "\x1b[2J\x1b[01;01H\x1b[=3h\x1b[2J\x1b[01;01H" + PASSING.split("ok\r\n", 1)[1]
        code, out = summarise(log, 0, road="ovmf")
        self.assertEqual(code, 0)
        self.assertIn("---- the image's messages ----\n(none)\n", out)
        self.assertIn("PROBE-RESULT PASS", out)


@unittest.skipUnless(os.environ.get("BOOT_SH_IMAGE"), "needs BOOT_SH_IMAGE")
class RealBoot(unittest.TestCase):
    def test_grub16_boot_shows_the_image_speaking(self):
        with tempfile.TemporaryDirectory() as work:
            log, judge = os.path.join(work, "boot-sh.log"), os.path.join(work, "judge.txt")
            with open(judge, "w") as j:
                boot = subprocess.run([sys.executable, "-B", os.path.join(HERE, "bootharness.py"), "--name=boot-sh",
                                       "--client=grub", "--grub-command=linux16",
                                       "--kernel", os.environ["BOOT_SH_IMAGE"], "--log", log,
                                       "--cmdline", "earlyprintk=serial,ttyS0,115200 debug", "--timeout", "60"],
                                      stdout=subprocess.DEVNULL, stderr=j)
            run = subprocess.run([sys.executable, SUMMARY, "--road", "grub16", "--log", log, "--judge", judge,
                                  "--status", str(boot.returncode)], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertIn("---- the image's messages ----\nearly console in setup code\n", run.stdout)
        self.assertRegex(run.stdout.splitlines()[-1],
                         r"^boot\.sh: PASS: GRUB linux16 -> the image's real-mode stage \(type_of_loader 0x72\);"
                         r" kernel at phys 0x[0-9a-f]+ virt 0xffffffff[0-9a-f]+, 4-level paging; probe PASS;"
                         r" exit status 0$")


if __name__ == "__main__":
    unittest.main()
