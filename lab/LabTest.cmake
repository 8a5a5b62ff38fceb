# trelvik_add_lab_test(NAME <name> COMMAND <cmd> [args...] [IN_CLIENT] [TIMEOUT <s>])
#
# A CTest test that needs the network lab: labelled "lab", run after the fixture test
# lab_up brought the lab up (and before lab_down), never at the same time as another
# lab test, and reported as skipped when its command exits 77. With IN_CLIENT the
# command runs inside the lab's client namespace (lab/run-in-client), with the lab's
# variables (TRV_LAB_TARGET4, TRV_LAB_HOP1_4, ...) in its environment.
set(TRELVIK_LAB_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TRELVIK_LAB_NETLAB ${CMAKE_CURRENT_LIST_DIR}/netlab)
if(EXISTS /usr/bin/python3)
  set(TRELVIK_LAB_PYTHON /usr/bin/python3)
else()
  set(TRELVIK_LAB_PYTHON python3)
endif()

function(trelvik_add_lab_test)
  cmake_parse_arguments(arg "IN_CLIENT" "NAME;TIMEOUT" "COMMAND" ${ARGN})
  if(NOT arg_NAME OR NOT arg_COMMAND)
    message(FATAL_ERROR "trelvik_add_lab_test wants NAME and COMMAND")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set(cmd ${arg_COMMAND})
  if(arg_IN_CLIENT)
    set(cmd ${TRELVIK_LAB_DIR}/run-in-client ${arg_COMMAND})
  endif()
  add_test(NAME ${arg_NAME} COMMAND ${cmd})
  set_tests_properties(${arg_NAME} PROPERTIES LABELS lab FIXTURES_REQUIRED lab
                       RESOURCE_LOCK trelvik_lab SKIP_RETURN_CODE 77
                       TIMEOUT ${arg_TIMEOUT})
endfunction()
