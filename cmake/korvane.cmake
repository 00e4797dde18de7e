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

# korvane_tests(NAME DIR LIBS libs...)
# One GoogleTest program of tests/DIR/**/*_test.cpp; files named *_concurrency_test.cpp go into
# a second program NAME_concurrency labelled "concurrency" (the ThreadSanitizer run takes those).
function(korvane_tests name dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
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
    else()
      set(exe ${name})
      set(labels "${name}")
    endif()
    add_executable(${exe} ${${kind}})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} korvane_testsupport GTest::gtest
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" TIMEOUT 600)
  endforeach()
endfunction()
