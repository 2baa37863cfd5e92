# Boot scenarios: CTest tests (label "boot") that boot a kernel under QEMU through
# tests/boot/bootharness.py and check the probe kernel's report.
#
# boot_scenario(NAME
#   KERNEL file                     kernel or image the client boots (required)
#   [FIRMWARE seabios|ovmf64|ovmf64-secure|ovmf32]        default seabios
#   [CLIENT kernel|testloader|grub-iso|uefi-shell|esp|isolinux|syslinux|ipxe]
#                                   default kernel
#       kernel      QEMU -kernel (with SeaBIOS: the real-mode stage; with OVMF:
#                   the firmware's own loader, -initrd as LoadFile2)
#       testloader  the multiboot test loader with KERNEL (and INITRD) as modules
#       grub-iso    grub-mkrescue ISO, GRUB_COMMAND linux or linux16 on serial
#       uefi-shell  FAT directory, startup.nsh runs EFI_NAME with CMDLINE (\\uXXXX
#                   escapes in CMDLINE: a UCS-2 script holding those units)
#       esp         FAT directory with \EFI\BOOT\BOOTX64.EFI (BOOTIA32.EFI on ovmf32)
#       isolinux    (seabios) El Torito CD, ISOLINUX loads /kernel and /initrd.img
#       syslinux    (seabios) raw disk, SYSLINUX on a FAT partition, the same files
#       ipxe        iPXE over the user-mode network's TFTP (boot.ipxe): ipxe.iso
#                   under seabios, \EFI\BOOT\BOOTX64.EFI under ovmf64
#   [INITRD file]                   ramdisk (second module for the test loader)
#   [CMDLINE text]                  kernel command line
#   [LOADER_ARGS text]              test loader options (see testloader/README.md)
#   [GRUB_COMMAND linux|linux16]    [EFI_NAME name]
#   [MACHINE m] [CPU c] [MEMORY size] [SMP n]   QEMU machine options (-m default 512M)
#   [ACCEL a]                       QEMU accelerator, default tcg ("kvm:tcg" only where
#                                   the scenario does not depend on CPU flags)
#   [QEMU_ARGS arg...]              extra QEMU arguments (devices, -drive, ...)
#   [EXPECT key=value...]           report fields; numbers compare by value
#   [EXPECT_REGEX key=regex...]     report fields matched in full
#   [EXPECT_LINE regex...]          lines searched for in the serial log
#   [EXPECT_NO_LINE regex...]       patterns no line of the serial log may match
#   [EXPECT_ABSENT key...]          report fields that must not appear
#   [EXPECT_BITS key=mask:value...] report fields whose masked bits must equal value
#   [EXPECT_SAME key=other...]      pairs of report fields that must agree (loader.KEY
#                                   names the test loader's note KEY, loader.entry
#                                   the address it jumped to)
#   [EXPECT_RESULT PASS|FAIL|NONE]  probe result, default PASS (NONE: no probe runs)
#   [EXPECT_EXIT status]            QEMU exit status (default from the result)
#   [CHECK_INITRD]                  ramdisk.size/ramdisk.crc32 must match INITRD
#   [UNTIL regex]                   end the run when a log line matches (exit status
#                                   then unchecked): for runs nothing else would end
#   [SIGN]                          sign KERNEL at run time with the snakeoil test key
#   [TPM]                           attach a TPM 2.0 emulator (swtpm) as a TIS device
#   [TIMEOUT seconds]               hard limit of the QEMU run, default 60
#   [LABELS label...]               labels besides "boot")
# The test is named boot.NAME; its serial log is kept in
# ${CMAKE_BINARY_DIR}/boot-logs/NAME.serial.log when it fails.
set(BOOT_HARNESS ${CMAKE_SOURCE_DIR}/tests/boot/bootharness.py)
find_program(BOOT_QEMU qemu-system-x86_64)

# boot_append_flags(<list> <flag> <value>...): appends "<flag>=<value>" to the
# list for every value, as the boot test front ends take repeated options.
function(boot_append_flags list flag)
  foreach(value ${ARGN})
    list(APPEND ${list} "${flag}=${value}")
  endforeach()
  set(${list} "${${list}}" PARENT_SCOPE)
endfunction()

function(boot_scenario name)
  cmake_parse_arguments(BS "CHECK_INITRD;SIGN;TPM"
    "KERNEL;FIRMWARE;CLIENT;INITRD;CMDLINE;LOADER_ARGS;GRUB_COMMAND;EFI_NAME;MACHINE;CPU;MEMORY;SMP;ACCEL;EXPECT_RESULT;EXPECT_EXIT;TIMEOUT;UNTIL"
    "QEMU_ARGS;EXPECT;EXPECT_REGEX;EXPECT_LINE;EXPECT_NO_LINE;EXPECT_ABSENT;EXPECT_BITS;EXPECT_SAME;LABELS" ${ARGN})
  if(NOT BS_KERNEL)
    message(FATAL_ERROR "boot_scenario ${name}: KERNEL is required")
  endif()
  if(NOT BOOT_QEMU)
    return()
  endif()
  if(NOT BS_TIMEOUT)
    set(BS_TIMEOUT 60)
  endif()
  set(cmd python3 ${BOOT_HARNESS} --name=${name} --qemu=${BOOT_QEMU} --kernel=${BS_KERNEL}
    --timeout=${BS_TIMEOUT} --log-dir=${CMAKE_BINARY_DIR}/boot-logs)
  foreach(opt FIRMWARE CLIENT INITRD CMDLINE LOADER_ARGS GRUB_COMMAND EFI_NAME MACHINE CPU MEMORY SMP
              ACCEL EXPECT_RESULT EXPECT_EXIT UNTIL)
    if(DEFINED BS_${opt})
      string(TOLOWER ${opt} flag)
      string(REPLACE "_" "-" flag ${flag})
      list(APPEND cmd "--${flag}=${BS_${opt}}")
    endif()
  endforeach()
  if(BS_CLIENT STREQUAL "testloader")
    list(APPEND cmd "--testloader=$<TARGET_FILE:testloader>")
  endif()
  boot_append_flags(cmd --qemu-arg ${BS_QEMU_ARGS})
  boot_append_flags(cmd --expect ${BS_EXPECT})
  boot_append_flags(cmd --expect-re ${BS_EXPECT_REGEX})
  boot_append_flags(cmd --expect-line ${BS_EXPECT_LINE})
  boot_append_flags(cmd --expect-no-line ${BS_EXPECT_NO_LINE})
  boot_append_flags(cmd --expect-bits ${BS_EXPECT_BITS})
  boot_append_flags(cmd --expect-same ${BS_EXPECT_SAME})
  boot_append_flags(cmd --expect-absent ${BS_EXPECT_ABSENT})
  if(BS_CHECK_INITRD)
    list(APPEND cmd --check-initrd)
  endif()
  if(BS_SIGN)
    list(APPEND cmd --sign)
  endif()
  if(BS_TPM)
    list(APPEND cmd --tpm)
  endif()
  add_test(NAME boot.${name} COMMAND ${cmd})
  math(EXPR limit "${BS_TIMEOUT} + 30")
  set_tests_properties(boot.${name} PROPERTIES LABELS "boot;${BS_LABELS}" TIMEOUT ${limit})
endfunction()
