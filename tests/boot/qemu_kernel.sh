#!/usr/bin/env bash
# Boots a boot image through QEMU's own -kernel loader (SeaBIOS runs the
# image's real-mode stage) and checks the raw serial log, carriage returns
# included.
#
#   qemu_kernel.sh IMAGE LOG EXPECT_REGEX EXPECT_EXIT [CMDLINE [QEMU ARGS...]]
#
# EXPECT_EXIT is QEMU's exit status: 2*n+1 when the guest wrote n to the
# isa-debug-exit port, "timeout" when the guest must still be running (halted)
# when the time runs out. The log is kept (LOG.failed) when the check fails.
# BOOT_TIMEOUT (seconds, default 20) bounds the run. BOOT_BIOS_TEXT=1 lets
# SeaBIOS copy its screen text to the serial log too (no display at all).
set -uo pipefail
image=$1 log=$2 expect=$3 expect_exit=$4 cmdline=${5:-}
shift 5 2>/dev/null || shift $#
seconds=${BOOT_TIMEOUT:-20}

rm -f "$log"
display=(-display none)
[[ ${BOOT_BIOS_TEXT:-} == 1 ]] && display=(-nographic -monitor none -nic none)
timeout --foreground "$seconds" qemu-system-x86_64 "${display[@]}" -no-reboot -m 256 \
  -serial "file:$log" -kernel "$image" -append "$cmdline" \
  -device isa-debug-exit,iobase=0xf4,iosize=4 "$@" </dev/null >/dev/null
status=$?
[[ $status -eq 124 ]] && status=timeout

ok=1
if [[ "$status" != "$expect_exit" ]]; then
  echo "QEMU ended with $status, expected $expect_exit" >&2
  ok=0
fi
if ! grep -Pzq -- "$expect" "$log" 2>/dev/null; then
  echo "serial log does not match: $expect" >&2
  ok=0
fi
if ((ok)); then
  cat -v "$log" | tail -n 40
  exit 0
fi
cp "$log" "$log.failed" 2>/dev/null
echo "---- serial log (kept in $log.failed) ----" >&2
cat -v "$log" >&2
exit 1
