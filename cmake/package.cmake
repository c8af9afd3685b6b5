# The Debian package: the program, its desktop entry, hicolor icons made here from the one source
# icon, and AppStream metainfo. Dependencies are the Debian libraries the program links, found by
# dpkg-shlibdeps. `ninja package` (or cpack) writes the .deb into the build directory.
if(NOT TARGET zavik)
  return()
endif()

include(GNUInstallDirs)
set(_icon_svg ${CMAKE_SOURCE_DIR}/frontend/assets-src/appicon.svg)
find_program(RSVG_CONVERT rsvg-convert)

install(TARGETS zavik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/desktop/zavik.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/desktop/io.zavik.Desktop.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${_icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME zavik.svg)

if(RSVG_CONVERT)
  set(_icons "")
  foreach(size 16 24 32 48 64 128 256 512)
    set(_png ${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps/zavik.png)
    add_custom_command(OUTPUT ${_png}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps
                       COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${_png} ${_icon_svg}
                       DEPENDS ${_icon_svg} VERBATIM)
    list(APPEND _icons ${_png})
    install(FILES ${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(zavik-icons ALL DEPENDS ${_icons})
else()
  message(STATUS "rsvg-convert not found: the package gets only the scalable icon (scripts/install-deps)")
endif()

# Debian versions start with a digit; a development build packages as PROJECT~VERSION.
if(ZAVIK_VERSION MATCHES "^[0-9]")
  set(CPACK_PACKAGE_VERSION ${ZAVIK_VERSION})
else()
  string(REGEX REPLACE "[^A-Za-z0-9.+~]" "" _v "${ZAVIK_VERSION}")
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}~${_v}")
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zavik)
set(CPACK_PACKAGE_VENDOR "zavik")
set(CPACK_PACKAGE_CONTACT "The zavik developers <desktop@zavik.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Team chat with huddles and AI agents")
set(CPACK_PACKAGE_DESCRIPTION "The desktop client of the zavik team-collaboration platform: channels, direct
messages and threads, huddles, boards, canvases, drives and AI agents.")
set(CPACK_PACKAGE_FILE_NAME "zavik_${CPACK_PACKAGE_VERSION}_amd64")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "hunspell-en-us | hunspell-dictionary, xdg-utils, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-desktop-portal-gtk")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
