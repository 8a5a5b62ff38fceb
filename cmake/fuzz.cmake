# libFuzzer targets: one program per src/**/*_fuzz.cpp, named after the file
# (frame_parser_fuzz.cpp -> frame_parser_fuzz), linked with the trelvik libraries built
# with coverage instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer.
# Needs clang 16 or later (libstdc++'s std::expected needs its concepts support) and a
# build of its own: scripts/fuzz configures build-fuzz with TRELVIK_FUZZ=ON.
#
# May be included anywhere in the top-level CMakeLists.txt or through
# CMAKE_PROJECT_INCLUDE: the targets are set up once the top-level directory is done.
include_guard(GLOBAL)

if(NOT TRELVIK_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "TRELVIK_FUZZ needs clang 16 or later, not "
                      "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
endif()

function(trelvik_add_fuzz_targets)
  if(NOT TRELVIK_SANITIZE STREQUAL "none")
    message(FATAL_ERROR "TRELVIK_FUZZ brings its own sanitizers; leave TRELVIK_SANITIZE at none")
  endif()
  get_property(libraries GLOBAL PROPERTY TRELVIK_LIBRARIES)
  if(NOT TARGET trelvik OR NOT libraries)
    message(FATAL_ERROR "cmake/fuzz.cmake: the trelvik libraries do not exist")
  endif()
  set(fuzz_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined
                 -fno-omit-frame-pointer -O1 -g)
  # Clang before 19 reports __cpp_concepts as 201907 although from 16 on it implements
  # what libstdc++ 12 checks the value for before it offers std::expected.
  foreach(lib ${libraries})
    if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
      target_compile_options(${lib} PUBLIC -D__cpp_concepts=202002L -Wno-macro-redefined)
    endif()
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link ${fuzz_flags})
    target_link_options(${lib} INTERFACE -fsanitize=address,undefined)
  endforeach()

  file(GLOB_RECURSE fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*_fuzz.cpp)
  foreach(src ${fuzz_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${fuzz_flags} ${TRELVIK_WARNINGS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE trelvik)
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL trelvik_add_fuzz_targets)
