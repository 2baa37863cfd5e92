# Fails when the unpacker object OBJECT leaves any symbol undefined: every
# routine it calls, the memory routines above all, must be the image's own.
execute_process(COMMAND nm -u ${OBJECT} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${OBJECT}")
endif()
if(NOT out STREQUAL "")
  message(FATAL_ERROR "${OBJECT} needs symbols from outside the image:\n${out}")
endif()
