#!/usr/bin/env python3
"""Runs boot_image.py with the memory sizes that an image's header makes
critical: the window the image decodes and moves itself in is init_size bytes
from its output address, 16 MiB for an image loaded at 1 MiB.

    low_memory_boot.py [--memory fits|short] BOOT_IMAGE_ARGS...

--memory fits   QEMU's -m: the fewest whole MiB whose RAM holds the window
--memory short  one MiB less
In BOOT_IMAGE_ARGS, {ram_fits} becomes the RAM size from 1 MiB to the window's
end and {ram_short} that size less 4 KiB (for memory tables a loader hands
over). The image is the one --image names.
"""
import os
import subprocess
import sys

MiB = 1 << 20
OUTPUT = 0x1000000
# SeaBIOS keeps the last 128 KiB below QEMU's memory size for itself: its
# memory map's RAM from 1 MiB ends there.
SEABIOS_TOP_RESERVE = 0x20000


def main():
    args = sys.argv[1:]
    memory = None
    if len(args) >= 2 and args[0] == "--memory":
        memory, args = args[1], args[2:]
    image = args[args.index("--image") + 1]
    with open(image, "rb") as f:
        init_size = int.from_bytes(f.read(0x264)[0x260:0x264], "little")
    window_end = OUTPUT + init_size
    ram = window_end - 0x100000
    args = [a.replace("{ram_fits}", hex(ram)).replace("{ram_short}", hex(ram - 0x1000)) for a in args]
    if memory:
        fits = -(-(window_end + SEABIOS_TOP_RESERVE) // MiB)
        size = {"fits": fits, "short": fits - 1}[memory]
        print(f"init_size {init_size:#x}: window ends at {window_end:#x}; -m {size}", flush=True)
        args += ["--memory", str(size)]
    here = os.path.dirname(os.path.abspath(__file__))
    sys.exit(subprocess.call([sys.executable, os.path.join(here, "boot_image.py")] + args))


if __name__ == "__main__":
    main()
