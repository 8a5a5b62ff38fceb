# One static library per directory under src/, each naming the libraries it uses, so that
# a call up the stack (a directory reaching into one it does not declare) fails the build:
#
#   trelvik_library(<dir> [PUBLIC <libs>...] [PRIVATE <libs>...])
#       trelvik_<dir>: the non-test sources of src/<dir> (found again whenever a file is
#       added or removed). PUBLIC: what its headers include; PRIVATE: what only its
#       sources include.
#   trelvik_test_library(<name> FILES <paths under src>... [LINK <libs>...])
#       A library of test-only files (fakes, fixtures, seams), linked only by the tests,
#       never by a shipped library: INTERFACE when it is headers only, else STATIC over
#       its .cpp files.
#   trelvik_check_layers()
#       After the last declaration: fails the configuration when a directory under src/
#       has no library, writes the declarations for the include check and adds
#         trelvik_layers_check  every library waits for it: each non-test file of a
#                               library includes (#include "<dir>/...") exactly the
#                               directories its library declares, and no test-only header;
#         trelvik_<dir>_linkcheck  per library, in `all`: a program holding every object
#                               of trelvik_<dir> and linking only the declared libraries,
#                               so an undeclared call is an undefined reference.
#   trelvik_check_shipped(<program>...)
#       After the programs: the link of each fails when the program defines a symbol of
#       test code (cmake/check_shipped_symbols.cmake), and the unit test
#       shipped_test_symbols.<program> runs the same check.
include_guard(GLOBAL)

# Files that belong to tests only: test and fuzz sources, program mains, fixtures, fakes
# and seams (testdata.h, testing.h and testing.cpp, *_testing.h and *_testing.cpp,
# *_testutil.h, testing/ directories).
set(TRELVIK_TEST_ONLY_REGEX "(_test|_fuzz|_main)\\.cpp$|/testing/|[/_]testing\\.(h|cpp)$|_testutil\\.h$|/testdata\\.h$")

# Directories under src/ that hold only test-only libraries.
set(TRELVIK_TEST_ONLY_DIRS "")

function(trelvik_library dir)
  cmake_parse_arguments(arg "" "" "PUBLIC;PRIVATE" ${ARGN})
  set(root ${CMAKE_SOURCE_DIR}/src/${dir})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${root}/*.cpp ${root}/*.h)
  list(FILTER files EXCLUDE REGEX "${TRELVIK_TEST_ONLY_REGEX}")
  set(sources ${files})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  set(target trelvik_${dir})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${TRELVIK_WARNINGS})
  target_link_libraries(${target} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
  set_property(GLOBAL APPEND PROPERTY TRELVIK_LIBRARIES ${target})
  set_property(GLOBAL PROPERTY TRELVIK_${target}_DIR ${dir})
  set_property(GLOBAL PROPERTY TRELVIK_${target}_FILES ${files})
  set_property(GLOBAL PROPERTY TRELVIK_${target}_DEPS ${arg_PUBLIC} ${arg_PRIVATE})
endfunction()

function(trelvik_test_library name)
  cmake_parse_arguments(arg "" "" "FILES;LINK" ${ARGN})
  set(files "")
  foreach(f ${arg_FILES})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/src/${f})
      message(FATAL_ERROR "trelvik_test_library(${name}): src/${f} does not exist")
    endif()
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${f})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${f}/*.h
           ${CMAKE_SOURCE_DIR}/src/${f}/*.cpp)
      list(APPEND files ${found})
    else()
      list(APPEND files ${CMAKE_SOURCE_DIR}/src/${f})
    endif()
  endforeach()
  list(GET arg_FILES 0 first)
  string(REGEX MATCH "^[^/]+" dir ${first})
  set(sources ${files})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz|_main)\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${TRELVIK_WARNINGS})
    target_link_libraries(${name} PUBLIC ${arg_LINK})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${arg_LINK})
  endif()
  set_property(GLOBAL APPEND PROPERTY TRELVIK_TEST_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY TRELVIK_${name}_DIR ${dir})
  set_property(GLOBAL PROPERTY TRELVIK_${name}_FILES ${files})
  set_property(GLOBAL PROPERTY TRELVIK_${name}_DEPS ${arg_LINK})
endfunction()

function(trelvik_check_layers)
  get_property(libs GLOBAL PROPERTY TRELVIK_LIBRARIES)
  get_property(test_libs GLOBAL PROPERTY TRELVIK_TEST_LIBRARIES)

  # A shipped library never links a test-only one.
  foreach(t ${libs})
    get_property(deps GLOBAL PROPERTY TRELVIK_${t}_DEPS)
    foreach(dep ${deps})
      if(dep IN_LIST test_libs)
        message(FATAL_ERROR "${t} links the test-only library ${dep}")
      endif()
    endforeach()
  endforeach()

  # Every directory under src/ must be some library's.
  set(owned "")
  foreach(t ${libs} ${test_libs})
    get_property(d GLOBAL PROPERTY TRELVIK_${t}_DIR)
    list(APPEND owned ${d})
  endforeach()
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*)
  foreach(e ${entries})
    if(IS_DIRECTORY ${e})
      get_filename_component(d ${e} NAME)
      if(NOT d IN_LIST owned)
        message(FATAL_ERROR "src/${d} has no library: declare it with trelvik_library(${d} ...)")
      endif()
    endif()
  endforeach()

  # The declarations the include check reads.
  set(manifest "set(TRELVIK_TEST_ONLY_REGEX [==[${TRELVIK_TEST_ONLY_REGEX}]==])\n")
  string(APPEND manifest "set(TRELVIK_SOURCE_DIR [==[${CMAKE_SOURCE_DIR}/src]==])\n")
  string(APPEND manifest "set(TRELVIK_CHECKED ${libs} ${test_libs})\n")
  string(APPEND manifest "set(TRELVIK_SHIPPED ${libs})\n")
  set(all_files "")
  foreach(t ${libs} ${test_libs})
    get_property(d GLOBAL PROPERTY TRELVIK_${t}_DIR)
    get_property(files GLOBAL PROPERTY TRELVIK_${t}_FILES)
    get_property(deps GLOBAL PROPERTY TRELVIK_${t}_DEPS)
    set(dep_dirs "")
    foreach(dep ${deps})
      if(TARGET ${dep})
        get_property(dd GLOBAL PROPERTY TRELVIK_${dep}_DIR)
        if(dd)
          list(APPEND dep_dirs ${dd})
        endif()
      endif()
    endforeach()
    list(REMOVE_ITEM dep_dirs ${d})
    string(APPEND manifest "set(TRELVIK_${t}_DIR ${d})\n")
    string(APPEND manifest "set(TRELVIK_${t}_DEPS ${dep_dirs})\n")
    string(APPEND manifest "set(TRELVIK_${t}_FILES [==[${files}]==])\n")
    list(APPEND all_files ${files})
  endforeach()
  set(manifest_file ${CMAKE_BINARY_DIR}/trelvik_layers.cmake)
  file(CONFIGURE OUTPUT ${manifest_file} CONTENT "${manifest}" @ONLY)

  set(stamp ${CMAKE_BINARY_DIR}/trelvik_layers_check.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest_file}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${manifest_file} ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake ${all_files}
    COMMENT "Checking that each library includes only the libraries it declares"
    VERBATIM)
  add_custom_target(trelvik_layers_check ALL DEPENDS ${stamp})
  foreach(t ${libs})
    add_dependencies(${t} trelvik_layers_check)
  endforeach()

  # The link check. Left out of the fuzzing build, whose libraries carry coverage
  # instrumentation that only the fuzz programs' runtime provides.
  if(TRELVIK_FUZZ)
    return()
  endif()
  add_library(trelvik_linkcheck_main OBJECT ${CMAKE_SOURCE_DIR}/cmake/linkcheck_main.cpp)
  foreach(t ${libs})
    add_executable(${t}_linkcheck $<TARGET_OBJECTS:trelvik_linkcheck_main>)
    target_link_libraries(${t}_linkcheck PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${t}>")
  endforeach()
endfunction()

function(trelvik_check_shipped)
  set(script ${CMAKE_SOURCE_DIR}/cmake/check_shipped_symbols.cmake)
  foreach(p ${ARGN})
    set(check ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DPROGRAM=$<TARGET_FILE:${p}> -P ${script})
    add_custom_command(TARGET ${p} POST_BUILD COMMAND ${check}
                       COMMENT "Checking that ${p} holds no test symbol" VERBATIM)
    add_test(NAME shipped_test_symbols.${p} COMMAND ${check})
    set_tests_properties(shipped_test_symbols.${p} PROPERTIES LABELS unit)
  endforeach()
endfunction()
