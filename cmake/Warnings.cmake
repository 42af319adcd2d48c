# Our own targets build with -Wall -Wextra. Warnings become errors with CMake's own switch,
# CMAKE_COMPILE_WARNING_AS_ERROR, which the presets take from ORVEX_WERROR in the environment
# (CI sets ORVEX_WERROR=ON).
function(orvex_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # libstdc++ 12's std::stable_sort calls its own deprecated get_temporary_buffer, which clang
    # (the fuzz build) blames on our call site; g++, the build of record, still reports ours.
    target_compile_options(${target} PRIVATE -Wno-deprecated-declarations)
  endif()
endfunction()
