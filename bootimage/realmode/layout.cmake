# Writes the facts the image needs about the linked real-mode stage: where its
# bytes start and end, how many setup sectors hold them, where its data and the
# heap above them end, and where the .compat table goes (in the hole the stage
# left at the start of its last page, or on the page after it). OUT gets them as
# key=value lines, HEADER as definitions for the image header's assembly.
execute_process(COMMAND nm ${ELF} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${ELF}")
endif()
string(REGEX MATCH "([0-9a-f]+) [A-Za-z] _setup_image_end" m "${syms}")
set(end_hex ${CMAKE_MATCH_1})
string(REGEX MATCH "([0-9a-f]+) [A-Za-z] setup_entry\n" m "${syms}")
set(entry_hex ${CMAKE_MATCH_1})
foreach(sym _setup_bss_end setup_heap_size setup_heap_end_ptr)
  string(REGEX MATCH "([0-9a-f]+) [A-Za-z] ${sym}\n" m "${syms}")
  if(NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "${ELF} has no symbol ${sym}")
  endif()
  math(EXPR ${sym} "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
endforeach()
math(EXPR end "0x${end_hex}")
math(EXPR entry "0x${entry_hex}")
if(NOT entry EQUAL 0x26c)
  message(FATAL_ERROR "setup_entry is at 0x${entry_hex}, not 0x26c")
endif()
file(SIZE ${BIN} size)
math(EXPR want "${end} - 0x26c")
if(NOT size EQUAL want)
  message(FATAL_ERROR "realmode.bin is ${size} bytes, the link says ${want}")
endif()
string(REGEX MATCH "([0-9a-f]+) [A-Za-z] compat_table_place\n" m "${syms}")
math(EXPR compat "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
set(split 0)
if(syms MATCHES "0+1 [A-Za-z] compat_split\n")
  set(split 1)
endif()
# Sectors after the boot sector that the stage's bytes need.
math(EXPR sects "(${end} + 511) / 512 - 1")
math(EXPR end_out "${end}" OUTPUT_FORMAT HEXADECIMAL)
file(WRITE ${OUT} "start=0x26c\nend=${end_out}\nsetup_sects=${sects}\n"
  "bss_end=${_setup_bss_end}\nheap_size=${setup_heap_size}\nheap_end_ptr=${setup_heap_end_ptr}\n"
  "compat=${compat}\ncompat_split=${split}\n")
file(WRITE ${HEADER} "/* Layout of the linked real-mode stage (written by layout.cmake). */\n"
  "#define REALMODE_STAGE_END ${end_out}\n#define REALMODE_COMPAT_TABLE ${compat}\n"
  "#define REALMODE_COMPAT_SPLIT ${split}\n")
