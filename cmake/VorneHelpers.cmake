# SPDX-License-Identifier: GPL-2.0-or-later
# Project-wide flags and small helpers that every subsystem's CMakeLists uses.

option(VORNE_WERROR "Treat compiler warnings as errors (the project's scripts and CI turn it on)" OFF)
set(VORNE_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(VORNE_WERROR)
  list(APPEND VORNE_WARNINGS -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 at -O3 warns inside libstdc++ about code that is fine: std::string's operator+
    # (-Wrestrict, GCC bug 105329), byte copies into a std::vector (-Warray-bounds, GCC bug
    # 107852) and a std::variant holding a shared_ptr (-Wmaybe-uninitialized, GCC bug 80635).
    # They stay warnings there; the -O2 builds keep them errors.
    foreach(flag restrict array-bounds maybe-uninitialized)
      list(APPEND VORNE_WARNINGS $<$<CONFIG:Release>:-Wno-error=${flag}>)
    endforeach()
  endif()
endif()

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
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio looks for clang's coroutines only in libc++'s <experimental/coroutine>; with
  # libstdc++ they are in <coroutine>, which Asio then uses.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
endif()

# Include roots. Sources include "transport/Wire.h" relative to VORNEMonitorHost/, but no
# library sees that whole folder: each gets a root in the build tree holding links to its own
# folder only, and sees the roots of the libraries it links through their usage requirements.
# An include of a layer the library does not link therefore fails to compile.
set(VORNE_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include-roots)

# vorne_include_root(OUT folder) — the root that holds `folder` (relative to VORNEMonitorHost/)
# and nothing else. Subfolders that are libraries of their own (they have a CMakeLists.txt) are
# left out, so the platform interfaces do not see their backends.
function(vorne_include_root out folder)
  string(REPLACE "/" "-" id "${folder}")
  set(root ${VORNE_INCLUDE_ROOTS}/${id})
  set(source ${PROJECT_SOURCE_DIR}/VORNEMonitorHost/${folder})
  set(link ${root}/${folder})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${source} ${source}/*)
  set(nested "")
  foreach(entry ${entries})
    if(EXISTS ${source}/${entry}/CMakeLists.txt)
      list(APPEND nested ${entry})
    endif()
  endforeach()
  if(NOT nested)
    if(IS_DIRECTORY ${link} AND NOT IS_SYMLINK ${link})
      file(GLOB stale LIST_DIRECTORIES true ${link}/*)
      file(REMOVE ${stale})  # only links live here; REMOVE never follows them
      file(REMOVE_RECURSE ${link})
    endif()
    if(NOT IS_SYMLINK ${link})
      file(CREATE_LINK ${source} ${link} SYMBOLIC)
    endif()
  else()
    if(IS_SYMLINK ${link})
      file(REMOVE ${link})
    endif()
    file(MAKE_DIRECTORY ${link})
    # Links whose entry went away, or became a library of its own.
    file(GLOB present LIST_DIRECTORIES true RELATIVE ${link} ${link}/*)
    foreach(entry ${present})
      if(NOT entry IN_LIST entries OR entry IN_LIST nested)
        file(REMOVE ${link}/${entry})
      endif()
    endforeach()
    foreach(entry ${entries})
      if(NOT entry IN_LIST nested AND NOT IS_SYMLINK ${link}/${entry})
        file(CREATE_LINK ${source}/${entry} ${link}/${entry} SYMBOLIC)
      endif()
    endforeach()
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# vorne_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A subsystem library. Under VORNEMonitorHost/ it publishes the include root of its own
# folder (see vorne_include_root), so includes read "transport/Wire.h"; its layer must be
# listed in vorne_layers().
function(vorne_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/VORNEMonitorHost ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT folder MATCHES "^\\.\\.")
    vorne_include_root(root ${folder})
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${root}>)
    set_property(GLOBAL APPEND PROPERTY VORNE_LAYERED_LIBRARIES ${name})
  endif()
  target_compile_options(${name} PRIVATE ${VORNE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# vorne_layers("lib lib ..." "lib ..." ...) — the layers, lowest first, each a list of
# libraries. A library may link libraries of its own layer and those below; checked once
# every target exists, so a link that runs upward fails at configure time.
function(vorne_layers)
  set(rank 0)
  foreach(layer ${ARGN})
    separate_arguments(libs UNIX_COMMAND "${layer}")
    foreach(lib ${libs})
      set_property(GLOBAL PROPERTY VORNE_LAYER_OF_${lib} ${rank})
    endforeach()
    math(EXPR rank "${rank} + 1")
  endforeach()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vorne_check_layers)
endfunction()

function(vorne_check_layers)
  get_property(libs GLOBAL PROPERTY VORNE_LAYERED_LIBRARIES)
  foreach(lib ${libs})
    get_property(rank GLOBAL PROPERTY VORNE_LAYER_OF_${lib})
    if("${rank}" STREQUAL "")
      message(FATAL_ERROR "${lib} has no layer: add it to vorne_layers() in VORNEMonitorHost/CMakeLists.txt")
    endif()
    get_target_property(deps ${lib} LINK_LIBRARIES)
    get_target_property(interface_deps ${lib} INTERFACE_LINK_LIBRARIES)
    foreach(dep ${deps} ${interface_deps})
      get_property(dep_rank GLOBAL PROPERTY VORNE_LAYER_OF_${dep})
      if(NOT "${dep_rank}" STREQUAL "" AND dep_rank GREATER rank)
        message(FATAL_ERROR "${lib} links ${dep}, which is in a higher layer")
      endif()
    endforeach()
  endforeach()
endfunction()

# vorne_test(NAME SOURCES ... LIBS ... [LABELS ...] [LOCKS ...])
# A GoogleTest binary, one CTest entry per test case. Labels: "tsan" marks the queued
# components that the ThreadSanitizer build runs; "x11", "mdns", "wayland", "slow" mark tests
# that need the servers (or the compositor sessions) of scripts/with-test-env.sh or take
# long; "web" marks the browser tests (headless Chromium on the test namespace's address). LOCKS names resources whose
# tests never run side by side (vorne_xorg_monitors: tests that change the Xorg server's
# monitors or screen size; vorne_xvfb: tests that put windows on the Xvfb server;
# vorne_mdns: tests that publish or browse services on the test avahi-daemon; vorne_sway,
# vorne_mutter: tests that change the outputs of the headless compositor sessions).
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
