# Desktop integration and the Debian package. `cmake --install` puts both programs, the desktop
# entry, the icon, the manual page and the bash completion in place; `cpack -G DEB` in a build
# folder wraps the same install tree.

install(FILES ${PROJECT_SOURCE_DIR}/resources/vyrkeep-dev-tool.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/vyrkeep-dev-tool.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The manual page vyrkeep(1) is made from docs/cli.md at build time, so that the two cannot
# drift apart (tests/check_cli_reference.py checks both against the program's help), and bash
# completes the commands, options and folders (the completion reads them from `--help`).
find_program(VYR_PYTHON3 python3 HINTS /usr/bin)
if(VYR_PYTHON3)
  set(VYR_MANUAL_PAGE ${PROJECT_BINARY_DIR}/vyrkeep.1)
  add_custom_command(OUTPUT ${VYR_MANUAL_PAGE}
    COMMAND ${VYR_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/man-page.py
            ${PROJECT_SOURCE_DIR}/docs/cli.md ${PROJECT_VERSION} > ${VYR_MANUAL_PAGE}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/cli.md ${PROJECT_SOURCE_DIR}/scripts/man-page.py
    COMMENT "Making the manual page vyrkeep(1) from docs/cli.md"
    VERBATIM)
  add_custom_target(vyr_manual ALL DEPENDS ${VYR_MANUAL_PAGE})
  install(FILES ${VYR_MANUAL_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "python3 is missing: the manual page vyrkeep(1) is not made")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/resources/vyrkeep.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vyrkeep)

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
