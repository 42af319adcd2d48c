# The launcher as a desktop application. Its icon is rendered from the SVG drawings under
# packaging/icon at build time. On Linux: the install layout (menu entry, icons, AppStream
# metadata, manual page, package documents) and the Debian package that CPack builds from it.
# On Windows: the .exe's icon, version record and manifest (ORVEX_LAUNCHER_RC, which
# src/CMakeLists.txt compiles into the launcher).
include(GNUInstallDirs)

# One id names the menu entry, the AppStream component and the icon.
set(ORVEX_APP_ID "gg.orvex.Launcher")
set(ORVEX_PUBLISHER "The Orvex developers")
set(ORVEX_COPYRIGHT_YEARS "2026")
set(ORVEX_MAINTAINER "Orvex developers <launcher@${ORVEX_SITE_DOMAIN}>")

set(ORVEX_PACKAGING_DIR "${CMAKE_SOURCE_DIR}/packaging")
set(ORVEX_PACKAGING_OUT "${CMAKE_BINARY_DIR}/packaging")

# ---- the icon --------------------------------------------------------------------------------
find_program(ORVEX_RSVG_CONVERT rsvg-convert REQUIRED)  # Debian: librsvg2-bin
set(ORVEX_ICON_SIZES 16 24 32 48 64 128 256)
set(ORVEX_ICON_PNGS "")
foreach(size IN LISTS ORVEX_ICON_SIZES)
  # Below 48 px the drawing made for the pixel grid reads better than the full one scaled down.
  if(size LESS 48)
    set(svg "${ORVEX_PACKAGING_DIR}/icon/${ORVEX_APP_ID}-small.svg")
  else()
    set(svg "${ORVEX_PACKAGING_DIR}/icon/${ORVEX_APP_ID}.svg")
  endif()
  set(png_dir "${ORVEX_PACKAGING_OUT}/icons/${size}x${size}")
  add_custom_command(OUTPUT "${png_dir}/${ORVEX_APP_ID}.png"
                     COMMAND "${CMAKE_COMMAND}" -E make_directory "${png_dir}"
                     COMMAND "${ORVEX_RSVG_CONVERT}" --width ${size} --height ${size}
                             --output "${png_dir}/${ORVEX_APP_ID}.png" "${svg}"
                     DEPENDS "${svg}"
                     COMMENT "Rendering the ${size} px icon" VERBATIM)
  list(APPEND ORVEX_ICON_PNGS "${png_dir}/${ORVEX_APP_ID}.png")
endforeach()

if(WIN32)
  # ---- Windows: the .exe's resources ---------------------------------------------------------
  enable_language(RC)  # windres
  find_program(ORVEX_ICOTOOL icotool REQUIRED)  # Debian: icoutils
  # The 256 px image goes in as PNG, as Windows reads it since Vista; the smaller ones as
  # bitmaps, which every reader of .ico files takes.
  set(ico_bitmaps ${ORVEX_ICON_PNGS})
  list(FILTER ico_bitmaps EXCLUDE REGEX "/256x256/")
  set(ORVEX_ICO "${ORVEX_PACKAGING_OUT}/orvex-launcher.ico")
  add_custom_command(OUTPUT "${ORVEX_ICO}"
                     COMMAND "${ORVEX_ICOTOOL}" --create "--output=${ORVEX_ICO}" ${ico_bitmaps}
                             "--raw=${ORVEX_PACKAGING_OUT}/icons/256x256/${ORVEX_APP_ID}.png"
                     DEPENDS ${ORVEX_ICON_PNGS}
                     COMMENT "Packing the icon into orvex-launcher.ico" VERBATIM)
  add_custom_target(orvex-launcher-icon DEPENDS "${ORVEX_ICO}")

  # Windows versions have four numbers.
  set(version_numbers ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH})
  if("${PROJECT_VERSION_TWEAK}" STREQUAL "")
    list(APPEND version_numbers 0)
  else()
    list(APPEND version_numbers ${PROJECT_VERSION_TWEAK})
  endif()
  list(JOIN version_numbers "," ORVEX_VERSION_COMMAS)
  list(JOIN version_numbers "." ORVEX_VERSION_DOTS)

  set(ORVEX_MANIFEST "${ORVEX_PACKAGING_OUT}/orvex-launcher.manifest")
  configure_file("${ORVEX_PACKAGING_DIR}/windows/orvex-launcher.manifest.in" "${ORVEX_MANIFEST}" @ONLY)
  set(ORVEX_LAUNCHER_RC "${ORVEX_PACKAGING_OUT}/orvex-launcher.rc")
  configure_file("${ORVEX_PACKAGING_DIR}/windows/orvex-launcher.rc.in" "${ORVEX_LAUNCHER_RC}" @ONLY)
  # The resource compiler's dependency file lists #include'd files only, not the icon and the
  # manifest that the resource embeds.
  set(ORVEX_LAUNCHER_RC_DEPENDS "${ORVEX_ICO}" "${ORVEX_MANIFEST}")
  return()
endif()

# ---- Linux: menu entry, icons, metadata, documents ---------------------------------------------
# Lintian wants documents compressed with gzip at its highest level and no time stamp inside.
find_program(ORVEX_GZIP gzip REQUIRED)
function(orvex_gzip source output)
  string(REGEX REPLACE "\\.gz$" "" plain "${output}")
  add_custom_command(OUTPUT "${output}"
                     COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${plain}"
                     COMMAND "${ORVEX_GZIP}" -9 -n -f "${plain}"
                     DEPENDS "${source}" VERBATIM)
endfunction()

# The changelog's newest entry must be this version; its date is the release date in the
# AppStream metadata.
set(changelog "${ORVEX_PACKAGING_DIR}/linux/changelog")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${changelog}")
file(STRINGS "${changelog}" changelog_lines)
list(GET changelog_lines 0 changelog_head)
if(NOT changelog_head MATCHES "^${PROJECT_NAME} \\(([^)]*)\\)" OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${changelog}: the newest entry is not for version ${PROJECT_VERSION}")
endif()
set(ORVEX_RELEASE_DATE "")
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^ -- .*  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    list(FIND months "${CMAKE_MATCH_2}" month)
    math(EXPR month "${month} + 1")
    set(day "${CMAKE_MATCH_1}")
    string(LENGTH "${day}" day_length)
    if(day_length EQUAL 1)
      set(day "0${day}")
    endif()
    if(month LESS 10)
      set(month "0${month}")
    endif()
    set(ORVEX_RELEASE_DATE "${CMAKE_MATCH_3}-${month}-${day}")
    break()
  endif()
endforeach()
if(ORVEX_RELEASE_DATE STREQUAL "" OR ORVEX_RELEASE_DATE MATCHES "-00-")
  message(FATAL_ERROR "${changelog}: no date in the newest entry's trailer line")
endif()

# AppStream wants a web address for a screenshot, not a file: the README's screenshot, published
# on the web site under the same path.
set(ORVEX_SCREENSHOT_URL "https://${ORVEX_SITE_DOMAIN}/docs/screenshot.png")
set(metainfo "${ORVEX_PACKAGING_OUT}/${ORVEX_APP_ID}.metainfo.xml")
configure_file("${ORVEX_PACKAGING_DIR}/linux/${ORVEX_APP_ID}.metainfo.xml.in" "${metainfo}" @ONLY)
set(copyright "${ORVEX_PACKAGING_OUT}/copyright")
configure_file("${ORVEX_PACKAGING_DIR}/linux/copyright.in" "${copyright}" @ONLY)
orvex_gzip("${changelog}" "${ORVEX_PACKAGING_OUT}/changelog.gz")
orvex_gzip("${ORVEX_PACKAGING_DIR}/linux/orvex-launcher.1" "${ORVEX_PACKAGING_OUT}/orvex-launcher.1.gz")
add_custom_target(orvex-desktop-files ALL
                  DEPENDS ${ORVEX_ICON_PNGS} "${ORVEX_PACKAGING_OUT}/changelog.gz"
                          "${ORVEX_PACKAGING_OUT}/orvex-launcher.1.gz")

# The executable itself is installed by src/CMakeLists.txt.
install(FILES "${ORVEX_PACKAGING_DIR}/linux/${ORVEX_APP_ID}.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${metainfo}" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(FILES "${ORVEX_PACKAGING_DIR}/icon/${ORVEX_APP_ID}.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
foreach(size IN LISTS ORVEX_ICON_SIZES)
  install(FILES "${ORVEX_PACKAGING_OUT}/icons/${size}x${size}/${ORVEX_APP_ID}.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps")
endforeach()
install(FILES "${ORVEX_PACKAGING_OUT}/orvex-launcher.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${copyright}" "${ORVEX_PACKAGING_OUT}/changelog.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# ---- the Debian package ----------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VENDOR "${ORVEX_PUBLISHER}")
set(CPACK_PACKAGE_CONTACT "${ORVEX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher for fan-made multiplayer servers of Hogwarts Legacy")
set(CPACK_PACKAGE_DESCRIPTION
    "Orvex brings a player into a fan-made multiplayer server of Hogwarts
Legacy. It lists the public servers, fetches and verifies the multiplayer
client, lays its files into the game folder for one play session, starts
the game through Steam and removes the files again when the game ends.
It never overwrites a file in the game folder that it did not place, and
it cleans up after a crash on its next start.

The game itself comes from Steam.")
# Debian's games section is for programs in /usr/games; this one is a program in /usr/bin that
# starts a game. Its menu entry is in the Game category all the same.
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${ORVEX_SITE_DOMAIN}/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The dependencies come from the libraries the executable and its window module link
# (dpkg-shlibdeps over both, cmake/PackageDepends.cmake), so they follow the build: GLib and
# libcurl for the executable, GTK and WebKitGTK for the window.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/PackageDepends.cmake")
set(CPACK_ORVEX_SHLIBDEPS_FILES "${CMAKE_BINARY_DIR}/src/orvex-launcher"
                                "${CMAKE_BINARY_DIR}/src/shell/orvex-window.embed.so")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Folders 0755 and control files 0644 whatever the umask of the machine that packs.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
