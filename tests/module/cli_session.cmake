# Drives dummy-sim through a short session and checks what it prints.
set(input "${CMAKE_CURRENT_BINARY_DIR}/cli_session_input.txt")
file(WRITE ${input} "list
add
add uplink address 02:11:22:33:44:55
add bad address 01:00:5e:00:00:01
show uplink
send dummy0 1000 100 threads 8
send dummy0 10 50 tstamp
stats dummy0
carrier dummy0 off
show dummy0
drvinfo dummy0
del dummy1
list
unload
quit
")
execute_process(COMMAND ${SIM} --module ${MODULE} --cert ${CERT} numdummies=1
  INPUT_FILE ${input} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dummy-sim exited with ${rc}")
endif()
foreach(expect
    "loaded dummy with numdummies=1"
    "added dummy1"
    "added uplink"
    "add failed: -99"
    "uplink: flags 0x82 .* features 0x64fdd1069 mtu 1500 min_mtu 0 max_mtu 0 address 02:11:22:33:44:55"
    "sent 8000 packets of 100 bytes on 8 processors"
    "dummy0: tx_packets 8010 tx_bytes 800500 rx_packets 0 rx_bytes 0"
    "carrier off"
    "driver: dummy"
    "deleted\ndummy0\nuplink\n"
    "unloaded; 0 dummy devices remain")
  if(NOT out MATCHES "${expect}")
    message(FATAL_ERROR "missing in the session's output: ${expect}")
  endif()
endforeach()
