# Drives dummy-sim through sessions and checks what it prints.
#
# First the session of README.md's "The dummy module" section: its commands run
# as written, and what the simulator prints (standard output and standard error
# in the order written) must equal the lines there, its exit status the one
# shown. Then sessions with checks of their own.

function(run_sim input_text)
  cmake_parse_arguments(RS "" "" "ARGS" ${ARGN})
  set(input "${WORK}/cli_session_input.txt")
  file(WRITE "${input}" "${input_text}")
  execute_process(COMMAND ${SIM} --module ${MODULE} --cert ${CERT} ${RS_ARGS}
    INPUT_FILE "${input}" OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  set(out "${out}" PARENT_SCOPE)
  set(rc "${rc}" PARENT_SCOPE)
endfunction()

function(expect_in_output what)
  foreach(expect ${ARGN})
    string(FIND "${out}" "${expect}" at)
    if(at EQUAL -1)
      message("${out}")
      message(FATAL_ERROR "${what}: missing in the output: ${expect}")
    endif()
  endforeach()
endfunction()

# Lines of an indented block, the indent taken off.
function(dedent var text)
  string(REPLACE "\n    " "\n" text "\n${text}")
  string(REGEX REPLACE "^\n" "" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# --- The README's session
file(READ "${README}" readme)
set(start_re "\n    \\$ build/tests/module/dummy-sim ([^\n]*) <<'EOF'\n")
string(REGEX MATCHALL "${start_re}" starts "${readme}")
list(LENGTH starts nstarts)
if(NOT nstarts EQUAL 1)
  message(FATAL_ERROR "README.md must hold one dummy-sim session, holds ${nstarts}")
endif()
if(NOT readme MATCHES "${start_re}(.*)\n    EOF\n(.*)\n    \\$ echo \\$\\?\n    ([0-9]+)\n")
  message(FATAL_ERROR "README.md's dummy-sim session is not: command <<'EOF', input, EOF, output, echo $?, status")
endif()
separate_arguments(session_args UNIX_COMMAND "${CMAKE_MATCH_1}")
dedent(session_input "${CMAKE_MATCH_2}")
dedent(session_output "${CMAKE_MATCH_3}")
set(session_status "${CMAKE_MATCH_4}")

run_sim("${session_input}\n" ARGS ${session_args})
string(REGEX REPLACE "\n$" "" out_trimmed "${out}")
if(NOT out_trimmed STREQUAL session_output)
  message("--- README.md shows:\n${session_output}\n--- dummy-sim printed:\n${out_trimmed}")
  string(REPLACE "\n" ";" want_lines "${session_output}")
  string(REPLACE "\n" ";" got_lines "${out_trimmed}")
  list(LENGTH want_lines nwant)
  list(LENGTH got_lines ngot)
  set(i 0)
  while(i LESS nwant AND i LESS ngot)
    list(GET want_lines ${i} w)
    list(GET got_lines ${i} g)
    if(NOT w STREQUAL g)
      break()
    endif()
    math(EXPR i "${i} + 1")
  endwhile()
  math(EXPR line "${i} + 1")
  message(FATAL_ERROR "the README's session and dummy-sim differ from output line ${line} on")
endif()
if(NOT rc STREQUAL session_status)
  message(FATAL_ERROR "dummy-sim exited with ${rc}, the README shows ${session_status}")
endif()
# What the session must show, so that it cannot lose it unnoticed.
expect_in_output("README session"
  "commands (one a line" "usage: send NAME COUNT LENGTH"
  "<NO-CARRIER,BROADCAST,NOARP,UP> mtu 9000"
  "SG HW_CSUM HIGHDMA" "minmtu 0 maxmtu 0" "link/ether 02:11:22:33:44:55"
  "TX:  bytes packets"
  "uplink: up" "uplink: down" "uplink: mtu 9000"
  "EINVAL (Invalid argument): uplink: MTU -1 is below the device's minimum 0"
  "EADDRNOTAVAIL (Cannot assign requested address): uplink: address 01:00:5e:00:00:01"
  "carrier: 'maybe' is neither on nor off"
  "send: COUNT '-1' is not a number"
  "del failed: -19 ENODEV (No such device)")
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "the README's session must end with the status of a failed command")
endif()

# --- Links, counters, driver information, unload and load again
run_sim("list
add
add uplink address 02:11:22:33:44:55
set dummy0 up
send dummy0 8000 100 threads 8
send dummy0 10 50 tstamp
stats dummy0
carrier dummy0 off
show dummy0
drvinfo dummy0
del dummy1
list
help set
help nosuch
unload
show dummy0
load numdummies=2
list
quit
stats dummy0
" ARGS numdummies=1)
expect_in_output("session"
  "loaded dummy with numdummies=1: dummy0\n"
  "added dummy1\n"
  "added uplink\n"
  "dummy0: up\n"
  "sent 8000 packets of 100 bytes in all, 1000 on each of 8 processors\n"
  "sent 10 packets of 50 bytes on 1 processor\n"
  "dummy0: tx_packets 8010 tx_bytes 800500 rx_packets 0 rx_bytes 0\n"
  "dummy0: carrier off\n"
  "<NO-CARRIER,BROADCAST,NOARP,UP> mtu 1500 qdisc noqueue state DOWN qlen 1000\n"
  "        800500    8010      0       0       0       0\n"
  "driver: dummy\n"
  "deleted dummy1\ndummy0\nuplink\n"
  "usage: set NAME SETTING...\n"
  "help: no command 'nosuch'\nusage: help [COMMAND]\n"
  "unloaded; 0 dummy devices remain\n"
  "show failed: -19 ENODEV (No such device): no device dummy0\n"
  "loaded dummy with numdummies=2: dummy0 dummy1\ndummy0\ndummy1\n")
string(FIND "${out}" "tx_packets 0" after_quit)
if(NOT rc EQUAL 1 OR NOT after_quit EQUAL -1)
  message("${out}")
  message(FATAL_ERROR "exit status ${rc} (1 after a failed command), and nothing runs after quit")
endif()

# --- The simulator's own command line
run_sim("list\n" ARGS numdummies=-1)
expect_in_output("numdummies=-1" "loaded dummy with numdummies=-1: no devices\n")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a session without failures exits with ${rc}")
endif()
foreach(case
    "bogus=1|-2 ENOENT (No such file or directory): dummy: unknown parameter 'bogus' (it takes numdummies)"
    "numdummies=4294967296|-34 ERANGE (Numerical result out of range): dummy: '4294967296' invalid for parameter 'numdummies': out of range for an int (-2147483648 to 2147483647)"
    "numdummies=two|-22 EINVAL (Invalid argument): dummy: 'two' invalid for parameter 'numdummies'")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 arg)
  list(GET parts 1 expect)
  run_sim("list\n" ARGS ${arg})
  expect_in_output("${arg}" "load failed: ${expect}\n")
  if(NOT rc EQUAL 1)
    message(FATAL_ERROR "${arg}: exit status ${rc}, not 1")
  endif()
endforeach()
run_sim("" ARGS --frobnicate)
expect_in_output("--frobnicate" "dummy-sim: unknown argument '--frobnicate'\nusage: dummy-sim")
if(NOT rc EQUAL 2)
  message(FATAL_ERROR "a wrong command line exits with ${rc}, not 2")
endif()
