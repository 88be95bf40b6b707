# Project-wide flags and small helpers that every subsystem's CMakeLists uses.

set(VORNE_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

if(VORNE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VORNE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's fences are correct; GCC only warns that TSan cannot model them.
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
elseif(NOT VORNE_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "VORNE_SANITIZE must be none, address or thread")
endif()

if(VORNE_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VORNE_FUZZ needs clang (CXX=clang++)")
endif()
if(VORNE_FUZZ)
  # Every object carries coverage so the fuzzer sees into the libraries it drives.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# One allocation scheme for Asio's handler memory in every file, whatever was included first.
add_compile_definitions(ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)

# vorne_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A subsystem library; its folder's parent is on the include path, so includes read
# "transport/Wire.h".
function(vorne_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/VORNEMonitorHost)
  target_compile_options(${name} PRIVATE ${VORNE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# vorne_test(NAME SOURCES ... LIBS ... [LABELS ...] [LOCKS ...])
# A GoogleTest binary, one CTest entry per test case. Labels: "tsan" marks the queued
# components that the ThreadSanitizer build runs; "x11", "mdns", "slow" mark tests that
# need the servers of scripts/with-test-env.sh or take long. LOCKS names resources whose
# tests never run side by side (vorne_xorg_monitors: tests that change the Xorg server's
# monitors or screen size; vorne_xvfb: tests that put windows on the Xvfb server;
# vorne_mdns: tests that publish or browse services on the test avahi-daemon).
function(vorne_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
  if(VORNE_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VORNE_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels unit ${ARG_LABELS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 300)
  # gtest_discover_tests flattens list-valued properties; label the tests once discovered.
  set(extra "")
  if(ARG_LOCKS)
    set(extra " RESOURCE_LOCK \"${ARG_LOCKS}\"")
  endif()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\"${extra})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
endfunction()

# vorne_fuzzer(NAME SOURCES ... LIBS ... [CORPUS dir])
# A libFuzzer target, built only with VORNE_FUZZ=ON; scripts/test.sh runs each for a
# bounded time from its committed seed corpus.
function(vorne_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT VORNE_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VORNE_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  set_property(GLOBAL APPEND PROPERTY VORNE_FUZZERS "${name}|${ARG_CORPUS}")
endfunction()

# vorne_bench(NAME SOURCES ... LIBS ...) — a Google Benchmark binary.
function(vorne_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VORNE_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# vorne_optional_subdirs(dir...) — add each folder that has a CMakeLists.txt. With
# -DVORNE_ONLY="platform;encoding;vorne-view" only the named subsystems and tools are built
# (in sources, tests, benchmarks and tools alike), for working on part of the tree.
set(VORNE_ONLY "" CACHE STRING "Build only these subsystem and tool folders (empty: all)")
function(vorne_optional_subdirs)
  foreach(dir ${ARGN})
    if(VORNE_ONLY AND NOT dir IN_LIST VORNE_ONLY)
      continue()
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
