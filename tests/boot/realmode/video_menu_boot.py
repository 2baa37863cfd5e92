#!/usr/bin/env python3
"""Boots the image with QEMU's -kernel loader under SeaBIOS and "vga=ask", works
the real-mode stage's video menu through keys sent from the QEMU monitor, and
checks what the probe kernel reports about the mode that was picked.

    video_menu_boot.py --image FILE --log LOG [--timeout S]

The menu is read on COM1 (the stage's serial console); the keys go to the
emulated keyboard ("sendkey" on a monitor socket), which the BIOS keyboard
service reads. The test picks the first VESA mode of the list with a depth of
32 bits and a single key, and expects the probe to report a linear frame buffer
of that size whose base is the display's frame buffer (BAR 0 of the VGA device,
read with "info pci").
"""
import argparse
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import qemuboot  # noqa: E402

PRESS = "Press <ENTER> to see video modes available"
ENTER_MODE = "Enter a video mode or \"scan\" to scan for additional modes: "


def log_text(path):
    return qemuboot.read_log(path, "latin-1").replace("\r", "")


def wait_for(path, pattern, deadline, qemu):
    while time.time() < deadline:
        text = log_text(path)
        if re.search(pattern, text, re.S):
            return text
        if qemu.poll() is not None:
            break
        time.sleep(0.05)
    return None


def frame_buffer_bar(info_pci):
    # The display device's block, then its first memory BAR.
    for block in re.split(r"\n(?=\s*Bus\s)", info_pci):
        if "VGA controller" in block:
            m = re.search(r"BAR0: 32 bit (?:prefetchable )?memory at (0x[0-9a-f]+)", block)
            if m:
                return int(m.group(1), 16)
    return None


def run(a, work, problems):
    sock = os.path.join(work, "monitor.sock")
    cmd = (qemuboot.base_args(a.log, 256) + ["-vga", "std"] + qemuboot.monitor_args(sock) +
           qemuboot.client_args("kernel", work, a.image, "earlyprintk=serial,ttyS0,115200 vga=ask"))
    qemu = qemuboot.start(cmd)
    deadline = time.time() + a.timeout
    try:
        mon = qemuboot.Monitor(sock, time.monotonic() + a.timeout)
        if wait_for(a.log, re.escape(PRESS) + r".*\n", deadline, qemu) is None:
            problems.append("the menu's first prompt never came")
            return None
        # The stage flushes the keyboard after the prompt: give it a moment, and
        # press again if the list does not come.
        listed = None
        for _ in range(3):
            time.sleep(0.5)
            mon.command("sendkey ret")
            listed = wait_for(a.log, re.escape(ENTER_MODE), min(deadline, time.time() + 5), qemu)
            if listed:
                break
        if listed is None:
            problems.append("ENTER did not bring up the list of modes")
            return None
        choice = None
        for m in re.finditer(r"([0-9a-z]) ([0-9A-F]{3}) +(\d+)x(\d+)x(\d+) +VESA", listed):
            if m.group(5) == "32":
                choice = m
                break
        if choice is None:
            problems.append("no 32-bit VESA mode with a key in the list")
            return None
        key = choice.group(1)
        time.sleep(0.2)
        mon.command(f"sendkey {key}")
        mon.command("sendkey ret")
        bar = frame_buffer_bar(mon.command("info pci"))
        code, how = qemuboot.wait(qemu, time.monotonic() + max(1, deadline - time.time()))
        status = "timeout" if how == "timeout" else str(code)
        return status, choice, bar
    finally:
        if qemu.poll() is None:
            qemu.kill()
            qemu.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--timeout", type=float, default=40)
    a = ap.parse_args()
    if os.path.exists(a.log):
        os.remove(a.log)

    problems = []
    with tempfile.TemporaryDirectory() as work:
        result = run(a, work, problems)
    text = log_text(a.log)
    if result:
        status, choice, bar = result
        r = qemuboot.report_fields(text)
        key, number, width, height, depth = choice.groups()
        position = int(key, 36)
        want = {
            "hdr.vid_mode": hex(position),
            "screen.orig_video_isVGA": "0x23",
            "screen.lfb_width": hex(int(width)),
            "screen.lfb_height": hex(int(height)),
            "screen.lfb_depth": hex(int(depth)),
        }
        if status != "33":
            problems.append(f"QEMU ended with {status}, expected 33")
        if "PROBE-RESULT PASS" not in text:
            problems.append("the probe did not pass")
        for k, v in want.items():
            if r.get(k) != v:
                problems.append(f"{k}: expected {v}, report has {r.get(k)}")
        if bar is None:
            problems.append("no frame buffer BAR in info pci")
        elif r.get("screen.lfb_base") != hex(bar):
            problems.append(f"screen.lfb_base: expected {bar:#x} (BAR 0), report has {r.get('screen.lfb_base')}")
        linelength = r.get("screen.lfb_linelength")
        if linelength is None or int(linelength, 16) < int(width) * int(depth) // 8:
            problems.append(f"screen.lfb_linelength {linelength} is shorter than a line")
        if not text.split(ENTER_MODE)[-1].startswith(f"{key}\n"):
            problems.append("the key was not echoed after the prompt")
        print(f"picked {key} = mode {number} {width}x{height}x{depth}; frame buffer {bar}")
    if problems:
        if os.path.exists(a.log):
            shutil.copy(a.log, a.log + ".failed")
        print("\n".join(problems), file=sys.stderr)
        print(f"---- serial log (kept in {a.log}.failed) ----", file=sys.stderr)
        print(text, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
