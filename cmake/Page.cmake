# The page: the files under frontend/dist, staged into ${ORVEX_PAGE_DIR} with the build-time
# settings filled in. The window shell embeds exactly the staged bytes, so what the build tests is
# what the launcher serves.
#
# Included from the top-level CMakeLists.txt it defines
#   ORVEX_PAGE_FILES       every page file, relative to frontend/dist (the list is explicit: a file
#                          that is not listed is not shipped)
#   ORVEX_PAGE_TEXT_FILES  the subset whose @ORVEX_...@ placeholders are filled in
#   ORVEX_PAGE_DIR         ${CMAKE_BINARY_DIR}/page, where the staged copies go
#   ORVEX_PAGE_OUTPUTS     the staged copies as absolute paths (for DEPENDS)
#   target orvex_page      stages them; consumers add_dependencies() on it
# Run with `cmake -P` (as the staging step does) it stages one file list; see the end of the file.

set(ORVEX_PAGE_TEXT_FILES
  index.html
  style.css
  app.js
  fonts/fonts.css)

set(ORVEX_PAGE_BINARY_FILES
  fonts/cormorant-garamond-latin-400-normal.woff2
  fonts/cormorant-garamond-latin-500-normal.woff2
  fonts/cormorant-garamond-latin-600-normal.woff2
  fonts/cormorant-garamond-latin-700-normal.woff2
  fonts/cormorant-garamond-latin-500-italic.woff2
  fonts/cinzel-latin-400-normal.woff2
  fonts/cinzel-latin-500-normal.woff2
  fonts/cinzel-latin-600-normal.woff2
  fonts/inter-latin-400-normal.woff2
  fonts/inter-latin-500-normal.woff2
  fonts/inter-latin-600-normal.woff2
  fonts/inter-latin-700-normal.woff2
  # the fonts' licence texts travel with them, byte for byte
  fonts/OFL-cormorant-garamond.txt
  fonts/OFL-cinzel.txt
  fonts/OFL-inter.txt)

if(CMAKE_SCRIPT_MODE_FILE)
  # ---- staging step: cmake -DORVEX_PAGE_SRC=... -DORVEX_PAGE_DST=... -DORVEX_PAGE_SETTINGS=... -P Page.cmake
  foreach(var ORVEX_PAGE_SRC ORVEX_PAGE_DST ORVEX_PAGE_SETTINGS)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "page staging: ${var} is not set")
    endif()
  endforeach()
  # The settings arrive in a file rather than on the command line, so no value is ever re-quoted.
  include("${ORVEX_PAGE_SETTINGS}")
  foreach(f IN LISTS ORVEX_PAGE_TEXT_FILES)
    configure_file("${ORVEX_PAGE_SRC}/${f}" "${ORVEX_PAGE_DST}/${f}" @ONLY)
  endforeach()
  foreach(f IN LISTS ORVEX_PAGE_BINARY_FILES)
    configure_file("${ORVEX_PAGE_SRC}/${f}" "${ORVEX_PAGE_DST}/${f}" COPYONLY)
  endforeach()
  # configure_file keeps the old time stamp of an unchanged copy; the build tool would then see
  # the copies as older than their inputs and stage again on every build.
  foreach(f IN LISTS ORVEX_PAGE_TEXT_FILES ORVEX_PAGE_BINARY_FILES)
    file(TOUCH_NOCREATE "${ORVEX_PAGE_DST}/${f}")
  endforeach()
  return()
endif()

# Build folders configured before the faces were served from the page's own origin still hold the
# old third-party address, which names the wrong families; move them to the shipped one.
set(_orvex_old_font_url "https://fonts.googleapis.com/css2?family=Cinzel:wght@600;700&family=Inter:wght@400;500;600&family=JetBrains+Mono:wght@400;500&display=swap")
if(ORVEX_WEB_FONT_URL STREQUAL _orvex_old_font_url)
  set(ORVEX_WEB_FONT_URL "fonts/fonts.css" CACHE STRING "Style sheet address of the page's web fonts" FORCE)
endif()
unset(_orvex_old_font_url)

set(ORVEX_PAGE_FILES ${ORVEX_PAGE_TEXT_FILES} ${ORVEX_PAGE_BINARY_FILES})
set(ORVEX_PAGE_SOURCE_DIR "${CMAKE_SOURCE_DIR}/frontend/dist")
set(ORVEX_PAGE_DIR "${CMAKE_BINARY_DIR}/page")

# The values land inside HTML attributes, page text and a CSS string: refuse the characters that
# would end them early rather than let a build produce a broken page.
function(orvex_page_check_setting name pattern what)
  if(NOT "${${name}}" MATCHES "${pattern}")
    message(FATAL_ERROR "${name} must be ${what}, got '${${name}}'")
  endif()
endfunction()
orvex_page_check_setting(ORVEX_SITE_DOMAIN "^[A-Za-z0-9.-]+(:[0-9]+)?$"
  "a host name (letters, digits, dots, hyphens; an optional :port)")
orvex_page_check_setting(ORVEX_COMMUNITY_INVITE_URL "^https?://[^\"'<>\\\\` \t\r\n]+$"
  "an http(s) address without quotes, angle brackets, backslashes or blanks")
orvex_page_check_setting(ORVEX_WEB_FONT_URL "^[^\"'<>\\\\()` \t\r\n]+$"
  "a style sheet address without quotes, brackets, parentheses, backslashes or blanks")

# file(CONFIGURE) leaves the file alone when its content has not changed, so an unchanged
# setting does not restage the page.
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/page-settings.cmake" @ONLY CONTENT [==[
set(ORVEX_SITE_DOMAIN [=[@ORVEX_SITE_DOMAIN@]=])
set(ORVEX_COMMUNITY_INVITE_URL [=[@ORVEX_COMMUNITY_INVITE_URL@]=])
set(ORVEX_WEB_FONT_URL [=[@ORVEX_WEB_FONT_URL@]=])
]==])

set(ORVEX_PAGE_OUTPUTS "")
set(_orvex_page_inputs "")
foreach(f IN LISTS ORVEX_PAGE_FILES)
  list(APPEND ORVEX_PAGE_OUTPUTS "${ORVEX_PAGE_DIR}/${f}")
  list(APPEND _orvex_page_inputs "${ORVEX_PAGE_SOURCE_DIR}/${f}")
endforeach()

add_custom_command(
  OUTPUT ${ORVEX_PAGE_OUTPUTS}
  COMMAND "${CMAKE_COMMAND}"
          "-DORVEX_PAGE_SRC=${ORVEX_PAGE_SOURCE_DIR}"
          "-DORVEX_PAGE_DST=${ORVEX_PAGE_DIR}"
          "-DORVEX_PAGE_SETTINGS=${CMAKE_BINARY_DIR}/page-settings.cmake"
          -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS ${_orvex_page_inputs} "${CMAKE_BINARY_DIR}/page-settings.cmake" "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Staging the page with its build-time settings"
  VERBATIM)
add_custom_target(orvex_page ALL DEPENDS ${ORVEX_PAGE_OUTPUTS})
unset(_orvex_page_inputs)
