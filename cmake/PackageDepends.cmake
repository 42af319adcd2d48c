# Included by cpack (CPACK_PROJECT_CONFIG_FILE) before each package is made. The Debian package's
# dependencies come from the libraries that the executable links and those of the window module
# it carries inside (which dpkg-shlibdeps cannot see in the installed tree): one dpkg-shlibdeps
# over both gives one merged, simplified Depends.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(work "${CPACK_PACKAGE_DIRECTORY}/_shlibdeps")
  file(REMOVE_RECURSE "${work}")
  # dpkg-shlibdeps wants to stand in a source package; an empty control file is enough.
  file(WRITE "${work}/debian/control" "")
  execute_process(COMMAND dpkg-shlibdeps -O ${CPACK_ORVEX_SHLIBDEPS_FILES}
                  WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  file(REMOVE_RECURSE "${work}")
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^shlibs:Depends=")
    message(FATAL_ERROR "dpkg-shlibdeps failed (${rc}): ${err}")
  endif()
  string(REGEX REPLACE "^shlibs:Depends=" "" out "${out}")
  string(STRIP "${out}" CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()
