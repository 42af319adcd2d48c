# cmake -DCHECK=<LayerCheck.cmake> -DWORK=<scratch folder> -P layer_check_test.cmake
#
# Runs the include rule over small source trees, one per case, and fails on the first case whose
# outcome is not the expected one.
cmake_minimum_required(VERSION 3.25)

# Each case: a name, whether the rule lets it pass, and the files as path=first-line pairs.
set(cases
  "downward and sideways includes|PASS|app/app.cpp=#include \"session/session.h\"|session/session.h=#include \"base/error.h\"|session/clientcfg.h=#include \"clientcfg2.h\"|session/clientcfg2.h=|base/error.h=#include <string>"
  "an upward include by folder|FAIL|base/error.h=#include \"app/app.h\"|app/app.h="
  "an upward include through ..|FAIL|platform/log.cpp=#include \"../session/session.h\"|session/session.h="
  "the shell above the app|FAIL|app/launcher.cpp=#include \"shell/shell.h\"|shell/shell.h="
  "main.cpp may include anything|PASS|main.cpp=#include \"shell/shell.h\"|shell/shell.h=#include \"app/app.h\"|app/app.h="
  "a layer may not include main.cpp|FAIL|update/x.cpp=  #  include \"main.cpp\"|main.cpp="
  "headers that are not in the tree are outside the rule|PASS|base/x.cpp=#include \"buildinfo.h\"")

set(failures "")
set(n 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(POP_FRONT parts name want)
  math(EXPR n "${n} + 1")
  set(root "${WORK}/case${n}")
  file(REMOVE_RECURSE "${root}")
  foreach(file IN LISTS parts)
    string(FIND "${file}" "=" eq)
    string(SUBSTRING "${file}" 0 ${eq} path)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${file}" ${from} -1 line)
    file(WRITE "${root}/${path}" "${line}\n")
  endforeach()
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DROOT=${root}" -P "${CHECK}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    set(got PASS)
  else()
    set(got FAIL)
  endif()
  if(NOT got STREQUAL want)
    string(APPEND failures "\n  ${name}: wanted ${want}, got ${got}\n${err}")
  elseif(got STREQUAL "FAIL" AND NOT err MATCHES "includes \"")
    string(APPEND failures "\n  ${name}: failed without naming the include\n${err}")
  endif()
endforeach()

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "The include rule got cases wrong:${failures}")
endif()
message(STATUS "${n} cases as expected")
