# cmake -DROOT=<src folder> [-DSTAMP=<file>] -P LayerCheck.cmake
#
# Fails when a source under ROOT includes a header of a layer above its own. The layers, lowest
# first, are the folders below; main.cpp (directly in ROOT) sits on top of them all. An include
# is found the way the compiler finds it: beside the including file first, then from ROOT (the
# one include root every target shares), so neither "app/app.h" nor "../app/app.h" slips by.
# Includes that resolve to no file under ROOT (the standard library, generated headers) are
# outside the rule. On success it touches STAMP, so the build runs it again only when a
# source changes.
cmake_minimum_required(VERSION 3.25)

set(layers base platform content game session update app shell)

# The rank of a file under ROOT: its folder's place in `layers`, or the top for anything else.
function(layer_of path out_rank out_name)
  file(RELATIVE_PATH rel "${ROOT}" "${path}")
  string(REGEX MATCH "^[^/]+" first "${rel}")
  list(FIND layers "${first}" rank)
  if(rank EQUAL -1 OR rel STREQUAL first)
    list(LENGTH layers rank)
    set(first "the top (${rel})")
  endif()
  set(${out_rank} ${rank} PARENT_SCOPE)
  set(${out_name} "${first}" PARENT_SCOPE)
endfunction()

get_filename_component(ROOT "${ROOT}" ABSOLUTE)
file(GLOB_RECURSE sources "${ROOT}/*.h" "${ROOT}/*.cpp")
set(faults "")
foreach(source IN LISTS sources)
  layer_of("${source}" own own_name)
  get_filename_component(dir "${source}" DIRECTORY)
  file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" name "${line}")
    set(target "")
    foreach(base IN ITEMS "${dir}" "${ROOT}")
      get_filename_component(candidate "${name}" ABSOLUTE BASE_DIR "${base}")
      if(EXISTS "${candidate}")
        set(target "${candidate}")
        break()
      endif()
    endforeach()
    if(target STREQUAL "")
      continue()
    endif()
    file(RELATIVE_PATH inside "${ROOT}" "${target}")
    if(inside MATCHES "^\\.\\./")
      continue()
    endif()
    layer_of("${target}" theirs their_name)
    if(theirs GREATER own)
      file(RELATIVE_PATH rel "${ROOT}" "${source}")
      string(APPEND faults "\n  ${rel} (${own_name}) includes \"${name}\" (${their_name})")
    endif()
  endforeach()
endforeach()

if(NOT faults STREQUAL "")
  list(JOIN layers " < " order)
  message(FATAL_ERROR "A layer includes a header of a layer above it:${faults}\n"
                      "The layers: ${order} < main.cpp. Move what both need down, "
                      "or hand it down through an interface of the lower layer.")
endif()
if(DEFINED STAMP)
  file(TOUCH "${STAMP}")
endif()
