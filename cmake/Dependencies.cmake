# Linux links Debian's libraries; the Windows cross-build uses the system's own (WinHTTP,
# BCrypt) and the header-only forms of {fmt} and nlohmann/json.
find_package(Threads REQUIRED)

if(WIN32)
  # Only the two header-only libraries may come from the host's include folder; the rest of
  # /usr/include belongs to glibc and must stay out of a MinGW build.
  set(ORVEX_HOST_INCLUDE "${CMAKE_BINARY_DIR}/host-include")
  file(MAKE_DIRECTORY "${ORVEX_HOST_INCLUDE}")
  foreach(dir fmt nlohmann)
    if(NOT EXISTS "${ORVEX_HOST_INCLUDE}/${dir}")
      file(CREATE_LINK "/usr/include/${dir}" "${ORVEX_HOST_INCLUDE}/${dir}" SYMBOLIC)
    endif()
  endforeach()
  add_library(orvex_deps INTERFACE)
  target_include_directories(orvex_deps SYSTEM INTERFACE "${ORVEX_HOST_INCLUDE}")
  target_compile_definitions(orvex_deps INTERFACE FMT_HEADER_ONLY UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                                                  _WIN32_WINNT=0x0A00)
  target_link_libraries(orvex_deps INTERFACE winhttp bcrypt crypt32 ws2_32 shell32 advapi32 user32 Threads::Threads)
  # One self-contained .exe: no libstdc++, libgcc or winpthread DLL beside it.
  add_link_options(-static -static-libgcc -static-libstdc++)
  # g++ 12 in C++23 mode emits std::type_info::operator== inline wherever shared_ptr or
  # std::function compare types (all through the core), and the static libstdc++.a defines it
  # too; the two are the same function. Only what links these libraries needs the allowance;
  # plain programs (the fake game, the swap stand-ins) link without it.
  target_link_options(orvex_deps INTERFACE -Wl,--allow-multiple-definition)
else()
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
  add_library(orvex_deps INTERFACE)
  target_link_libraries(orvex_deps INTERFACE fmt::fmt nlohmann_json::nlohmann_json CURL::libcurl OpenSSL::Crypto
                                             OpenSSL::SSL PkgConfig::UTF8PROC PkgConfig::GIO Threads::Threads)
endif()
