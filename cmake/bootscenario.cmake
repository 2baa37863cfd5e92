# Boot scenarios: CTest tests (label "boot") that boot a kernel or an image under
# QEMU through tests/boot/bootharness.py, the one runner, and judge the boot.
#
# boot_scenario(<test name>
#   KERNEL file | IMAGE target      what the client boots: a file, or a boot_image()
#                                   target (its link serves HALT_IN and NMI_IN_IMAGE)
#   [FIRMWARE seabios|ovmf64|ovmf64-secure|ovmf32]        default seabios
#   [CLIENT kernel|testloader|grub|uefi-shell|esp|systemd-boot|isolinux|syslinux|ipxe]
#                                   default kernel (tests/boot/qemuboot.py says how each
#                                   brings the kernel in)
#       kernel        QEMU -kernel (with SeaBIOS: the real-mode stage; with OVMF: the
#                     firmware's own loader, -initrd as LoadFile2)
#       testloader    the multiboot test loader with KERNEL (and INITRD) as modules
#       grub          grub-mkrescue ISO, GRUB_COMMAND linux or linux16 on serial
#       uefi-shell    FAT directory, startup.nsh runs KERNEL_NAME with CMDLINE (\\uXXXX
#                     escapes in CMDLINE: a UCS-2 script holding those units)
#       esp           FAT directory with \EFI\BOOT\BOOTX64.EFI (BOOTIA32.EFI on ovmf32)
#       systemd-boot  FAT directory with systemd-boot and one entry: KERNEL_NAME, CMDLINE
#       isolinux      (seabios) El Torito CD, ISOLINUX loads /kernel and /initrd.img
#       syslinux      (seabios) raw disk, SYSLINUX on a FAT partition, the same files
#       ipxe          iPXE over the user-mode network's TFTP (boot.ipxe): ipxe.iso
#                     under seabios, \EFI\BOOT\BOOTX64.EFI under ovmf64
#   [INITRD file]                   ramdisk (second module for the test loader)
#   [CMDLINE text]                  kernel command line
#   [LOADER_ARGS text]              test loader options (see testloader/README.md);
#                                   {ram_fits} and {ram_short} become RAM sizes from
#                                   1 MiB that do and do not hold the window the image
#                                   decodes in (from its init_size)
#   [GRUB_COMMAND linux|linux16]    [KERNEL_NAME name]   the kernel's file name on the
#                                   client's medium (grub: bootimage, FAT: bootimage.efi)
#   [MACHINE m] [CPU c] [SMP n]     QEMU machine options
#   [MEMORY size|fits|short]        QEMU's -m, default 512M; fits: the fewest MiB that hold
#                                   the image's window at 16 MiB, short: one MiB less
#   [ACCEL a]                       QEMU accelerator, default tcg ("kvm:tcg" only where
#                                   the scenario does not depend on CPU flags)
#   [QEMU_ARGS arg...]              extra QEMU arguments (devices, -drive, ...)
#   [BIOS_TEXT]                     no display: SeaBIOS copies its screen text to COM1
#   [TPM]                           attach a TPM 2.0 emulator (swtpm) as a TIS device
#   [SIGN]                          sign KERNEL at run time with the snakeoil test key
#   [TIMEOUT seconds]               limit of each QEMU run, default 60
#   [BOOTS n]                       boot n times, each judged, then all together
#   [LABELS label...]               labels besides "boot"
# How the boot ends:
#   [EXPECT_RESULT PASS|FAIL|NONE]  default PASS: the log ends with "PROBE-RESULT PASS";
#                                   FAIL: the probe's result is FAIL; NONE: no probe runs
#   [EXPECT_EXIT status|halted|timeout]   QEMU's exit status (default 33 for PASS, 35
#                                   for FAIL); halted: the processor sits in a halt loop
#                                   after the client handed over; timeout: the run lasts
#                                   its whole TIMEOUT. Any other run that times out fails.
#   [HALT_CS selector] [HALT_IN symbol of the image's link]   where it must halt
#   [UNTIL regex]                   end the run when a log line matches (exit status
#                                   then unchecked): for runs nothing else would end
# What the log holds:
#   [EXPECT key=value...]           report fields; numbers compare by value
#   [EXPECT_REGEX key=regex...]     report fields matched in full
#   [EXPECT_BITS key=mask:value...] report fields whose masked bits must equal value
#   [EXPECT_SAME key=other...]      pairs of report fields that must agree
#   [EXPECT_ABSENT key...]          report fields that must not appear
#                                   (in all of these loader.KEY names the test
#                                   loader's note KEY, loader.entry the address it
#                                   jumped to)
#   [EXPECT_LINE regex...]          lines searched for in the serial log
#   [EXPECT_NO_LINE regex...]       patterns no line of the serial log may match
#   [EXPECT_LOG regex...]           the whole log (escapes and CRs removed) searched with
#                                   "." across lines; \\A and \\Z anchor at its ends
#   [EXPECT_RAW_LOG regex...]       the same with the log's carriage returns kept
#   [CHECK_INITRD]                  ramdisk.size/ramdisk.crc32 must match INITRD
#   [BLOCK_INTACT]                  every setup-header field the image owns arrives
#                                   unchanged in the block the probe reports
#   [NMI_IN_IMAGE n]                inject NMIs while the moved image decodes (the test
#                                   loader's output note tells where); at least n land
#   [VIDEO_MENU]                    answer the real-mode stage's "vga=ask" menu through
#                                   the monitor with its first 32-bit VESA mode, which
#                                   the probe must report with the display's frame buffer
# Over the boots (BOOTS n), once every boot passed:
#   [EXPECT_DISTINCT key=n...]      at least n different values of key
#   [EXPECT_CONSTANT key...]        one value of key in every boot
#   [PLACEMENT rule...]             where the kernel landed (tests/boot/judgement.py),
#                                   judged once a boot passed: safely, in-ram,
#                                   below=ADDR (each boot); some-above=ADDR, moved
#                                   (some boot)
# A failing boot keeps its serial log as ${CMAKE_BINARY_DIR}/boot-logs/<test name>.log
# (<test name>.K.log for boot K of several).
set(BOOT_HARNESS ${CMAKE_SOURCE_DIR}/tests/boot/bootharness.py)
set(BOOT_LOG_DIR ${CMAKE_BINARY_DIR}/boot-logs)
find_program(BOOT_QEMU qemu-system-x86_64)
if(NOT BOOT_QEMU)
  # Registered all the same: a boot test that cannot run fails.
  set(BOOT_QEMU qemu-system-x86_64)
endif()

# boot_append_flags(<list> <flag> <value>...): appends "<flag>=<value>" to the
# list for every value, as the runner takes repeated options.
function(boot_append_flags list flag)
  foreach(value ${ARGN})
    list(APPEND ${list} "${flag}=${value}")
  endforeach()
  set(${list} "${${list}}" PARENT_SCOPE)
endfunction()

function(boot_scenario name)
  cmake_parse_arguments(BS "CHECK_INITRD;SIGN;TPM;BIOS_TEXT;BLOCK_INTACT;VIDEO_MENU"
    "KERNEL;IMAGE;FIRMWARE;CLIENT;INITRD;CMDLINE;LOADER_ARGS;GRUB_COMMAND;KERNEL_NAME;MACHINE;CPU;MEMORY;SMP;ACCEL;TIMEOUT;BOOTS;EXPECT_RESULT;EXPECT_EXIT;HALT_CS;HALT_IN;UNTIL;NMI_IN_IMAGE"
    "QEMU_ARGS;EXPECT;EXPECT_REGEX;EXPECT_BITS;EXPECT_SAME;EXPECT_ABSENT;EXPECT_LINE;EXPECT_NO_LINE;EXPECT_LOG;EXPECT_RAW_LOG;EXPECT_DISTINCT;EXPECT_CONSTANT;PLACEMENT;LABELS"
    ${ARGN})
  if(BS_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "boot_scenario ${name}: unknown arguments ${BS_UNPARSED_ARGUMENTS}")
  endif()
  set(bs_elf)
  if(BS_IMAGE)
    get_target_property(BS_KERNEL ${BS_IMAGE} IMAGE_FILE)
    get_target_property(bs_elf ${BS_IMAGE} IMAGE_ELF)
  endif()
  if(NOT BS_KERNEL)
    message(FATAL_ERROR "boot_scenario ${name}: KERNEL or IMAGE is required")
  endif()
  if(NOT BS_TIMEOUT)
    set(BS_TIMEOUT 60)
  endif()
  if(NOT BS_BOOTS)
    set(BS_BOOTS 1)
  endif()
  set(cmd python3 -B ${BOOT_HARNESS} --name=${name} --qemu=${BOOT_QEMU} --kernel=${BS_KERNEL}
    --timeout=${BS_TIMEOUT} --boots=${BS_BOOTS} --log-dir=${BOOT_LOG_DIR})
  if(bs_elf AND (BS_HALT_IN OR BS_NMI_IN_IMAGE))
    list(APPEND cmd --elf=${bs_elf})
  endif()
  foreach(opt FIRMWARE CLIENT INITRD CMDLINE LOADER_ARGS GRUB_COMMAND KERNEL_NAME MACHINE CPU MEMORY SMP
              ACCEL EXPECT_RESULT EXPECT_EXIT HALT_CS HALT_IN UNTIL NMI_IN_IMAGE)
    if(DEFINED BS_${opt})
      string(TOLOWER ${opt} flag)
      string(REPLACE "_" "-" flag ${flag})
      list(APPEND cmd "--${flag}=${BS_${opt}}")
    endif()
  endforeach()
  if(BS_CLIENT STREQUAL "testloader")
    list(APPEND cmd "--testloader=$<TARGET_FILE:testloader>")
  endif()
  foreach(opt QEMU_ARGS EXPECT EXPECT_REGEX EXPECT_BITS EXPECT_SAME EXPECT_ABSENT EXPECT_LINE EXPECT_NO_LINE
              EXPECT_LOG EXPECT_RAW_LOG EXPECT_DISTINCT EXPECT_CONSTANT PLACEMENT)
    string(TOLOWER ${opt} flag)
    string(REPLACE "_" "-" flag ${flag})
    string(REGEX REPLACE "^qemu-args$" "qemu-arg" flag ${flag})
    string(REGEX REPLACE "^expect-regex$" "expect-re" flag ${flag})
    boot_append_flags(cmd --${flag} ${BS_${opt}})
  endforeach()
  foreach(opt CHECK_INITRD SIGN TPM BIOS_TEXT BLOCK_INTACT VIDEO_MENU)
    if(BS_${opt})
      string(TOLOWER ${opt} flag)
      string(REPLACE "_" "-" flag ${flag})
      list(APPEND cmd --${flag})
    endif()
  endforeach()
  add_test(NAME ${name} COMMAND ${cmd})
  math(EXPR limit "${BS_BOOTS} * (${BS_TIMEOUT} + 10) + 20")
  set_tests_properties(${name} PROPERTIES LABELS "boot;${BS_LABELS}" TIMEOUT ${limit})
endfunction()
