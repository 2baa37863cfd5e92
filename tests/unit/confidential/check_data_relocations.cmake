# Fails when an object of ARCHIVE carries relocations against anything but code
# and debugging information: the decoder's tables are plain data and its pointer
# arrays are filled at run time, so no load-time address may sit in its data.
execute_process(COMMAND readelf -S -W ${ARCHIVE} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${ARCHIVE}")
endif()
string(REGEX MATCHALL "\\.rela?\\.[^ \n]+" relocs "${out}")
set(bad)
foreach(r ${relocs})
  if(NOT r MATCHES "^\\.rela?\\.(text|debug|eh_frame|note)")
    list(APPEND bad ${r})
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "relocations against data in ${ARCHIVE}: ${bad}")
endif()
message(STATUS "only code and debugging information is relocated")
