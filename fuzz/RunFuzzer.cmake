# Runs one libFuzzer target for a bounded time (cmake -P script).
#
# Inputs: FUZZER (the executable), SEEDS (its seed corpus, only read),
# DICTIONARY (may be empty), MAX_LEN (longest input tried), WORK_DIR (scratch
# directory: new corpus entries and any crash artifacts go here and stay for
# inspection), SECONDS (run time).
foreach(var FUZZER SEEDS DICTIONARY MAX_LEN WORK_DIR SECONDS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "RunFuzzer.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT EXISTS "${FUZZER}")
  message(FATAL_ERROR "${FUZZER} does not exist: build the fuzz preset first")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/corpus")

set(dictionary_option)
if(DICTIONARY)
  set(dictionary_option -dict=${DICTIONARY})
endif()

# libFuzzer writes new inputs into the first corpus directory only, so the
# seeds in the source tree are never changed.
execute_process(
  COMMAND "${FUZZER}"
    -max_total_time=${SECONDS}
    -rss_limit_mb=2048
    -timeout=10
    -max_len=${MAX_LEN}
    ${dictionary_option}
    -artifact_prefix=${WORK_DIR}/
    -print_final_stats=1
    "${WORK_DIR}/corpus" "${SEEDS}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${status}); artifacts are in ${WORK_DIR}")
endif()
