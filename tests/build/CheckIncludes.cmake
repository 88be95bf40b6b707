# SPDX-License-Identifier: GPL-2.0-or-later
# Compiles one-line probes with the include paths and definitions of a real library.
# Each case: library, header, whether it must compile.
set(cases
  "vorne_platform|platform/Geometry.h|ok"
  "vorne_platform|capture/Capture.h|refused"
  "vorne_platform|encoding/StreamQuality.h|refused"
  "vorne_platform|platform/x11/X11Platform.h|refused"
  "vorne_encoding|encoding/StreamQuality.h|ok"
  "vorne_encoding|analysis/WindowInfo.h|refused"
  "vorne_encoding|transport/Wire.h|refused"
  "vorne_editors|editors/MonitorSource.h|ok"
  "vorne_editors|capture/Capture.h|refused"
  "vorne_editors|model/HostModel.h|refused"
  "vorne_capture|capture/Capture.h|ok"
  "vorne_capture|transport/StreamServer.h|refused"
  "vorne_capture|model/HostModel.h|refused"
  "vorne_model|model/HostModel.h|ok"
  "vorne_model|app/ProcessEntry.h|refused"
  "vorne_app|app/ProcessEntry.h|ok")

file(MAKE_DIRECTORY ${WORK})
set(failures "")
set(index 0)
foreach(case ${cases})
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 lib)
  list(GET case 1 header)
  list(GET case 2 expect)
  include(${FLAGS}/${lib}.cmake)
  set(args -std=c++20 -fsyntax-only)
  foreach(dir ${includes})
    list(APPEND args -I${dir})
  endforeach()
  foreach(def ${defines})
    list(APPEND args -D${def})
  endforeach()
  math(EXPR index "${index} + 1")
  set(probe ${WORK}/probe${index}.cpp)
  file(WRITE ${probe} "#include \"${header}\"\n")
  execute_process(COMMAND ${COMPILER} ${args} ${probe} RESULT_VARIABLE rc ERROR_VARIABLE err
                  OUTPUT_VARIABLE out)
  string(FIND "${err}" "${header}" named)
  # The refusal must be the missing header, not some other error on the way.
  if(expect STREQUAL "ok" AND NOT rc EQUAL 0)
    string(APPEND failures "${lib} cannot include ${header}:\n${err}\n")
  elseif(expect STREQUAL "refused" AND rc EQUAL 0)
    string(APPEND failures "${lib} can include ${header}, which it does not link\n")
  elseif(expect STREQUAL "refused" AND (named EQUAL -1 OR NOT err MATCHES "No such file|not found"))
    string(APPEND failures "${lib} including ${header} failed for another reason:\n${err}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
list(LENGTH cases count)
message(STATUS "${count} include probes as expected")
