"""Boots the runner steers through QEMU's human monitor while the guest runs:
watching for a halt loop, injecting NMIs while the image decodes, and working
the real-mode stage's video menu with keys. Each takes the running QEMU
process, a monitor connected to it and the serial log's path."""
import re
import time

from bootlog import read_log

def log_text(path):
    return read_log(path, "latin-1").replace("\r", "")


def wait_handoff(qemu, deadline, log, handoff):
    """Waits until the client has printed handoff, its last line before the
    image runs (halts before it belong to the client)."""
    while time.monotonic() < deadline and qemu.poll() is None:
        if handoff in read_log(log, "latin-1"):
            return
        time.sleep(0.1)


def watch_halt(qemu, mon, deadline, log, handoff, accept):
    """Once the client has handed over, polls until the processor has been
    halted at the same place twice running (a halt loop) where accept(regs)
    says the image halts; a firmware idling in a halt elsewhere is waited out.
    Returns the registers of the last halt seen (None when there was none)."""
    wait_handoff(qemu, deadline, log, handoff)
    last = seen = None
    while time.monotonic() < deadline and qemu.poll() is None:
        try:
            regs = mon.registers()
        except OSError:
            break
        if regs["HLT"] == 1 and last and last["HLT"] == 1 and last["RIP"] == regs["RIP"]:
            seen = regs
            if accept(regs):
                return regs
        last = regs
        time.sleep(0.3)
    return seen


# Code that only runs while the payload is decoded.
DECODER_CODE = re.compile(r"^(lzma|lz_|x86_code|simple_code|crc)")


def inject_nmis(qemu, mon, deadline, log, sized, plain, init_size):
    """Pauses the guest every few milliseconds once the test loader has handed
    over; when it stands in the decoder of the moved image (sized, plain: the
    link's symbols; init_size: the image's), queues an NMI, which the processor
    takes as soon as it runs on. Returns how many were injected."""
    footprint = plain["image_end"] - plain["_head"]
    moved = None
    sent = 0
    while time.monotonic() < deadline and qemu.poll() is None:
        if moved is None:
            m = re.search(r"TESTLOADER output=(0x[0-9a-f]+)", read_log(log, "latin-1"))
            if m:
                moved = int(m.group(1), 16) + init_size - footprint
            time.sleep(0.01)
            continue
        try:
            mon.command("stop")
            rip = mon.registers()["RIP"]
            link = rip - moved + plain["_head"]
            if any(lo <= link < hi and DECODER_CODE.match(name) for lo, hi, name in sized):
                mon.command("nmi")
                sent += 1
            mon.command("cont")
        except OSError:
            break
        time.sleep(0.02)
    return sent


PRESS = "Press <ENTER> to see video modes available"
ENTER_MODE = "Enter a video mode or \"scan\" to scan for additional modes: "
MODE_LINE = re.compile(r"([0-9a-z]) ([0-9A-F]{3}) +(\d+)x(\d+)x(\d+) +VESA")


def wait_for(qemu, log, pattern, deadline):
    while time.monotonic() < deadline:
        text = log_text(log)
        if re.search(pattern, text, re.S):
            return text
        if qemu.poll() is not None:
            break
        time.sleep(0.05)
    return None


def frame_buffer_bar(info_pci):
    """BAR 0 of the display device in "info pci": its frame buffer."""
    for block in re.split(r"\n(?=\s*Bus\s)", info_pci):
        if "VGA controller" in block:
            m = re.search(r"BAR0: 32 bit (?:prefetchable )?memory at (0x[0-9a-f]+)", block)
            if m:
                return int(m.group(1), 16)
    return None


def first_vesa_mode(listing):
    """The first VESA mode of the menu with a depth of 32 bits and a key:
    (key, mode number, width, height, depth) or None."""
    for m in MODE_LINE.finditer(listing):
        if m.group(5) == "32":
            return m.groups()
    return None


def video_menu(qemu, mon, deadline, log):
    """Works the "vga=ask" menu, read on COM1 (the stage's serial console),
    with keys sent to the emulated keyboard, which the BIOS keyboard service
    reads: ENTER for the list, then the key of its first 32-bit VESA mode.
    Returns (problems, picked): picked is (key, mode, width, height, depth,
    frame buffer BAR) for video_menu_problems."""
    if wait_for(qemu, log, re.escape(PRESS) + r".*\n", deadline) is None:
        return ["the menu's first prompt never came"], None
    # The stage flushes the keyboard after the prompt: give it a moment, and
    # press again if the list does not come.
    listed = None
    for _ in range(3):
        time.sleep(0.5)
        mon.command("sendkey ret")
        listed = wait_for(qemu, log, re.escape(ENTER_MODE), min(deadline, time.monotonic() + 5))
        if listed:
            break
    if listed is None:
        return ["ENTER did not bring up the list of modes"], None
    choice = first_vesa_mode(listed)
    if choice is None:
        return ["no 32-bit VESA mode with a key in the list"], None
    time.sleep(0.2)
    mon.command(f"sendkey {choice[0]}")
    mon.command("sendkey ret")
    bar = frame_buffer_bar(mon.command("info pci"))
    print(f"picked {choice[0]} = mode {choice[1]} {choice[2]}x{choice[3]}x{choice[4]}; frame buffer {bar}")
    return [], choice + (bar,)


def video_menu_problems(picked, report, text):
    """The probe reports a linear frame buffer of the mode picked, based at
    the display's frame buffer, and the stage echoed the key."""
    key, _, width, height, depth, bar = picked
    want = {
        "hdr.vid_mode": hex(int(key, 36)),
        "screen.orig_video_isVGA": "0x23",
        "screen.lfb_width": hex(int(width)),
        "screen.lfb_height": hex(int(height)),
        "screen.lfb_depth": hex(int(depth)),
    }
    problems = [f"{k}: expected {v}, report has {report.get(k)}" for k, v in want.items() if report.get(k) != v]
    if bar is None:
        problems.append("no frame buffer BAR in info pci")
    elif report.get("screen.lfb_base") != hex(bar):
        problems.append(f"screen.lfb_base: expected {bar:#x} (BAR 0), report has {report.get('screen.lfb_base')}")
    linelength = report.get("screen.lfb_linelength")
    if linelength is None or int(linelength, 16) < int(width) * int(depth) // 8:
        problems.append(f"screen.lfb_linelength {linelength} is shorter than a line")
    if not text.split(ENTER_MODE)[-1].startswith(f"{key}\n"):
        problems.append("the key was not echoed after the prompt")
    return problems
