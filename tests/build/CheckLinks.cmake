# SPDX-License-Identifier: GPL-2.0-or-later
# Configures the two-layer fixture: as written it builds, a link from the lower layer to the
# upper one is refused at configure time, and an include from the lower layer of the upper
# one's header fails to compile.
function(fixture name expect pattern)
  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  execute_process(COMMAND ${CMAKE_COMMAND} -G ${GENERATOR} -S ${FIXTURE} -B ${dir}
                          -DCMAKE_CXX_COMPILER=${COMPILER} -DVORNE_HELPERS=${HELPERS} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE build_out ERROR_VARIABLE build_err)
    string(APPEND out "${build_out}")
    string(APPEND err "${build_err}")
  endif()
  if(expect STREQUAL "ok" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: the fixture should build:\n${out}\n${err}")
  elseif(expect STREQUAL "refused")
    if(rc EQUAL 0)
      message(FATAL_ERROR "${name}: the fixture should not build")
    elseif(NOT "${out}${err}" MATCHES "${pattern}")
      message(FATAL_ERROR "${name}: refused for another reason:\n${out}\n${err}")
    endif()
  endif()
endfunction()

fixture(layered ok "")
fixture(upward_link refused "vorne_low links vorne_high, which is in a higher layer"
        -DFIXTURE_UPWARD_LINK=ON)
fixture(upward_include refused "high/High.h" -DFIXTURE_UPWARD_INCLUDE=ON)
fixture(unlisted refused "vorne_extra has no layer" -DFIXTURE_UNLISTED=ON)
