# Our own targets build with -Wall -Wextra. Warnings become errors with CMake's own switch,
# CMAKE_COMPILE_WARNING_AS_ERROR, which the presets take from ORVEX_WERROR in the environment
# (CI sets ORVEX_WERROR=ON).
function(orvex_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
