# Copies the kernel IN to OUT, adding __start_rodata (the start of .rodata) when
# the kernel's link names that boundary only __rodata_start. The payload packer
# reads the code span from __start_rodata.
execute_process(COMMAND nm ${IN} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${IN}")
endif()
if(symbols MATCHES " __start_rodata\n" OR NOT symbols MATCHES " __rodata_start\n")
  file(COPY_FILE ${IN} ${OUT})
else()
  execute_process(COMMAND objcopy --add-symbol __start_rodata=.rodata:0,global ${IN} ${OUT}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy failed on ${IN}")
  endif()
endif()
