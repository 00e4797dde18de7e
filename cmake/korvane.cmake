# Build conventions shared by every target: warnings, sanitizers, source gathering, tests.

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
                      -fno-strict-aliasing)
endif()

# Sanitized builds carry line tables (-g1): a report still names every frame with its file and
# line, inlined ones too, and a file compiles in two thirds of the time it takes with full debug
# information. Where AddressSanitizer checks every access against its object, UBSan's
# object-size check adds nothing but compile time (it doubles that of the vector kernels).
if(KORVANE_SANITIZE)
  add_compile_options(-fsanitize=${KORVANE_SANITIZE} -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=${KORVANE_SANITIZE})
  if(KORVANE_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  if(KORVANE_SANITIZE MATCHES "address" AND KORVANE_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=object-size)
  endif()
endif()

if(KORVANE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=object-size
                      -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined)
endif()

# Module faces. A library's public headers are every .h under its folder but the private ones
# (name_int.h); a target that links the library sees its public headers and no others, by the
# same root-relative paths as in the tree ("transport/dm.h"), through a tree of links made at
# configure time under build/faces/NAME/public. The library's own files see all its headers
# (build/faces/NAME/private). Test code (folders under tests/), the benchmarks and the fuzzers
# read the whole tree: the layer check (tests/support/layer_check.h) holds them to the rules.

# korvane_link_headers(ROOT HEADERS...): links ROOT/<header> to the source's header, afresh.
function(korvane_link_headers root)
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(h IN LISTS ARGN)
    get_filename_component(d ${h} DIRECTORY)
    file(MAKE_DIRECTORY ${root}/${d})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${h} ${root}/${h} SYMBOLIC)
  endforeach()
endfunction()

# korvane_faces(TARGET DIR [EXCLUDE entries...]): the public and private faces of a library.
function(korvane_faces target dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE hdrs CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
       ${CMAKE_SOURCE_DIR}/${dir}/*.h)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER hdrs EXCLUDE REGEX "^${dir}/${ex}(/.*)?$")
  endforeach()
  set(public ${hdrs})
  list(FILTER public EXCLUDE REGEX "_int\\.h$")
  set(faces ${CMAKE_BINARY_DIR}/faces/${target})
  korvane_link_headers(${faces}/public ${public})
  korvane_link_headers(${faces}/private ${hdrs})
  target_include_directories(${target} PUBLIC ${faces}/public PRIVATE ${faces}/private)
  set_property(TARGET ${target} PROPERTY KORVANE_FACES ON)
endfunction()

# korvane_headers(NAME FILES headers... [LIBS libs...]): a face of a few headers alone, for a
# program that shares records with a library without linking it (korvane-host and the plugin).
function(korvane_headers name)
  cmake_parse_arguments(ARG "" "" "FILES;LIBS" ${ARGN})
  add_library(${name} INTERFACE)
  korvane_link_headers(${CMAKE_BINARY_DIR}/faces/${name}/public ${ARG_FILES})
  target_include_directories(${name} INTERFACE ${CMAKE_BINARY_DIR}/faces/${name}/public)
  if(ARG_LIBS)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# korvane_whole_tree(TARGET): test code, benchmarks and fuzzers read the source tree by its root.
function(korvane_whole_tree target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  set_property(TARGET ${target} PROPERTY KORVANE_FACES ON)
endfunction()

# Targets made without these functions (a new program added with add_executable, say) read the
# whole tree, so that nothing added elsewhere stops building for want of an include directory.
function(korvane_open_other_targets dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(faced ${t} KORVANE_FACES)
    if(NOT faced AND type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    korvane_open_other_targets(${d})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL korvane_open_other_targets
               ${CMAKE_SOURCE_DIR})

# korvane_library(NAME DIR [EXCLUDE entries...] [LIBS libs...])
# A static library of every .cpp under DIR (recursively), leaving out the EXCLUDE entries
# (files or sub-folders relative to DIR) and the tests; with its faces. An empty folder still
# yields a library.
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
  if(dir MATCHES "^tests(/|$)")
    # The rig's headers are read by the root's paths.
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    set_property(TARGET ${name} PROPERTY KORVANE_FACES ON)
  else()
    korvane_faces(${name} ${dir} EXCLUDE ${ARG_EXCLUDE})
  endif()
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
    korvane_whole_tree(${exe})
    korvane_test_compile(${exe})
    if(ARG_RUNS)
      add_dependencies(${exe} ${ARG_RUNS})
    endif()
    add_dependencies(test_programs ${exe})
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" TIMEOUT 600)
  endforeach()
endfunction()
