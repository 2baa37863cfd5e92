#!/usr/bin/env bash
# Builds the boot image with the probe kernel as its payload and boots it under
# QEMU through GRUB's BIOS "linux" command, then prints the probe kernel's report
# from COM1. Arguments, if any, are the kernel command line (default:
# earlyprintk=serial,ttyS0,115200, the image's own serial console).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
build=${BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target bootimage >/dev/null
cmdline=${*:-earlyprintk=serial,ttyS0,115200}
mkdir -p "$build/bootlogs"
exec python3 "$here/tests/boot/boot_image.py" --client grub \
  --image "$build/images/bootimage.bin" --log "$build/bootlogs/boot-sh.log" \
  --cmdline "$cmdline" --timeout 60 --exit 33 --expect 'PROBE-RESULT PASS\Z' --show all
