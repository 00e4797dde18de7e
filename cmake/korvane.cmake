# Build conventions shared by every target: warnings, sanitizers, source gathering, tests.

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
                      -fno-strict-aliasing)
endif()

if(KORVANE_SANITIZE)
  add_compile_options(-fsanitize=${KORVANE_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${KORVANE_SANITIZE})
  if(KORVANE_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

if(KORVANE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

# korvane_library(NAME DIR [EXCLUDE entries...] [LIBS libs...])
# A static library of every .cpp under DIR (recursively), leaving out the EXCLUDE entries
# (files or sub-folders relative to DIR). An empty folder still yields a library.
function(korvane_library name dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp
       ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$") # the tests of a folder are a test program's
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${dir}/${ex}(/.*)?$")
  endforeach()
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
endfunction()

# korvane_test_compile(TARGET)
# Test code is compiled for a fast build rather than for speed: the bodies of the tests are
# large and few of them loop, and four builds of the suite are most of what CI spends. The
# GoogleTest headers, which every test file reads, are compiled once: one precompiled header
# serves every test program, another every test library (a program compiles position-independent
# for an executable, a library for a library). A copy per program would cost 100 MB of disk each.
function(korvane_test_compile target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -O1 -g1)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(pch korvane_test_pch_program)
  else()
    set(pch korvane_test_pch_library)
  endif()
  if(NOT TARGET ${pch})
    if(type STREQUAL "EXECUTABLE")
      add_executable(${pch} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
      target_link_libraries(${pch} PRIVATE GTest::gtest_main)
    else()
      add_library(${pch} OBJECT ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
    endif()
    target_link_libraries(${pch} PRIVATE GTest::gtest GTest::gmock)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      target_compile_options(${pch} PRIVATE -O1 -g1)
    endif()
    target_precompile_headers(${pch} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

# korvane_tests(NAME DIR LIBS libs... [RUNS programs...])
# One GoogleTest program of tests/DIR/**/*_test.cpp; files named *_concurrency_test.cpp go into
# a second program NAME_concurrency labelled "concurrency" (the ThreadSanitizer run takes those).
# RUNS names the programs the tests start (zulsim, korvane-host, the plugin): they are built
# before the test program. Every test program belongs to the target test_programs, the
# concurrency programs also to concurrency_programs: what the asan and tsan builds make.
function(korvane_tests name dir)
  cmake_parse_arguments(ARG "" "" "LIBS;RUNS" ${ARGN})
  foreach(group test_programs concurrency_programs)
    if(NOT TARGET ${group})
      add_custom_target(${group})
    endif()
  endforeach()
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*_test.cpp)
  set(plain ${all})
  set(conc ${all})
  list(FILTER plain EXCLUDE REGEX "_concurrency_test\\.cpp$")
  list(FILTER conc INCLUDE REGEX "_concurrency_test\\.cpp$")
  foreach(kind plain conc)
    if(NOT ${kind})
      continue()
    endif()
    if(kind STREQUAL "conc")
      set(exe ${name}_concurrency)
      set(labels "concurrency;${name}")
      add_dependencies(concurrency_programs ${exe})
    else()
      set(exe ${name})
      set(labels "${name}")
    endif()
    add_executable(${exe} ${${kind}})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} korvane_testsupport GTest::gtest
                          GTest::gmock GTest::gtest_main)
    korvane_test_compile(${exe})
    if(ARG_RUNS)
      add_dependencies(${exe} ${ARG_RUNS})
    endif()
    add_dependencies(test_programs ${exe})
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" TIMEOUT 600)
  endforeach()
endfunction()
