# cmake -DNM=<nm> -DPROGRAM=<program> -P cmake/check_shipped_symbols.cmake
#
# Fails when a shipped program defines a symbol of test code: anything in a `testing`
# namespace (the seams of test-only libraries, and GoogleTest's), a fake, frame injection,
# failure injection or a *ForTesting hook. Lists every offending symbol. The build runs it
# after linking each program, and a unit test runs it again.
cmake_minimum_required(VERSION 3.25)

if(NOT NM OR NOT PROGRAM)
  message(FATAL_ERROR "check_shipped_symbols: NM=<nm> and PROGRAM=<program> are needed")
endif()

set(pattern "testing::|Fake|InjectFrame|FailCall|ForTesting")

execute_process(COMMAND ${NM} -C --defined-only ${PROGRAM}
                OUTPUT_VARIABLE symbols ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_shipped_symbols: ${NM} ${PROGRAM} failed: ${err}")
endif()
string(REGEX MATCHALL "[^\n]*(${pattern})[^\n]*" hits "${symbols}")

set(problems "")
foreach(line ${hits})
  string(REGEX REPLACE "^[0-9a-fA-F]* [A-Za-z] " "" name "${line}")
  # The sanitizers' runtimes (which clang links in) have fakes of their own.
  set(allowed FALSE)
  if(name MATCHES "^__")
    set(allowed TRUE)
  endif()
  if(NOT allowed)
    list(APPEND problems "${name}")
  endif()
endforeach()

if(problems)
  list(LENGTH problems n)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${PROGRAM} holds ${n} test symbols:\n  ${text}")
endif()
