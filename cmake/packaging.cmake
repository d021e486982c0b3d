# Desktop integration and the Debian package. `cmake --install` puts both programs, the desktop
# entry and the icon in place; `cpack -G DEB` in a build folder wraps the same install tree.

install(FILES ${PROJECT_SOURCE_DIR}/resources/vyrkeep-dev-tool.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/vyrkeep-dev-tool.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

set(CPACK_PACKAGE_NAME "vyrkeep-dev-tool")
set(CPACK_PACKAGE_VENDOR "Vyrkeep")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "A desktop window and a command line that turn folders of game-system JSON content into the \
packed output tree that the Vyrkeep mobile client downloads, rebuild it on every change and \
serve it on http://localhost:9090.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Vyrkeep developers <dev@vyrkeep.invalid>")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The linked libraries (Qt, ICU, zlib, the C++ runtime) come from dpkg-shlibdeps. Qt loads its
# platform plugins (xcb, wayland) and the SVG icon engine at run time, which shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6svg6")
# Colour emoji for the log's markers, xdg-open for "Open in Browser", adb for the phone.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, fonts-dejavu-core, xdg-utils, adb")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qt6-wayland")

include(CPack)
