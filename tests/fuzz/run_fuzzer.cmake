# Runs one fuzz target for a fixed time from its seeds (cmake -P). A fresh
# working corpus in the build folder takes the inputs the run finds, so the
# seeds in the source tree are never written; a finding fails the test and
# stays in FINDINGS (libFuzzer's crash-, leak-, timeout- or oom- files).
#
#   -DFUZZER=program -DSEEDS=dir[;dir...] [-DEXTRA_SEEDS=file;...] [-DDICT=file]
#   -DWORK=dir -DSECONDS=n [-DSEED=n] [-DMAX_LEN=n]
foreach(v FUZZER SEEDS WORK SECONDS)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "run_fuzzer.cmake: ${v} is not set")
  endif()
endforeach()
if(NOT DEFINED SEED)
  set(SEED 1)
endif()

set(corpus ${WORK}/corpus)
set(findings ${WORK}/findings)
file(REMOVE_RECURSE ${corpus})
file(MAKE_DIRECTORY ${corpus} ${findings})
foreach(f ${EXTRA_SEEDS})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "seed ${f} is missing (is the build complete?)")
  endif()
  file(COPY ${f} DESTINATION ${corpus})
endforeach()
file(GLOB before ${findings}/*)

set(args -max_total_time=${SECONDS} -seed=${SEED} -timeout=20 -rss_limit_mb=4096 -print_final_stats=1
  -artifact_prefix=${findings}/)
if(DICT)
  list(APPEND args -dict=${DICT})
endif()
if(MAX_LEN)
  list(APPEND args -max_len=${MAX_LEN})
endif()
execute_process(COMMAND ${FUZZER} ${args} ${corpus} ${SEEDS} RESULT_VARIABLE rc)

file(GLOB after ${findings}/*)
list(REMOVE_ITEM after ${before} "")
if(NOT rc EQUAL 0 OR after)
  message(FATAL_ERROR "${FUZZER} found a fault (exit ${rc}); its input is kept in ${findings}: ${after}\n"
    "Replay it with: ${FUZZER} <file>")
endif()
