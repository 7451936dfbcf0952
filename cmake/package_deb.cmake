# The Debian package (scripts/package.sh builds it): both executables in /usr/bin, where the
# program's helper search finds the BLE helper beside the main executable, the udev rule that
# opens the light's serial port to the user at the seat, a desktop entry for the control panel,
# the manual pages, the Debian documentation files and the lintian tags accepted for the package.
set(TALLYGLOW_DEB_DIR ${PROJECT_SOURCE_DIR}/packaging/deb)
set(TALLYGLOW_DEB_BUILD_DIR ${CMAKE_BINARY_DIR}/package-files)
set(TALLYGLOW_DEB_NAME tallyglow-zidez)
set(TALLYGLOW_DEB_DOC_DIR share/doc/${TALLYGLOW_DEB_NAME})

# Generated files (manual pages, compressed changelog) are built by the target
# tallyglow_package_files, which is not part of the default build: only packaging needs scdoc.
set(TALLYGLOW_PACKAGE_FILES)
foreach(tallyglow_program TallyGlow-Zidez TallyGlow-Zidez-BLE-Helper)
  set(tallyglow_man_page ${TALLYGLOW_DEB_BUILD_DIR}/${tallyglow_program}.1.gz)
  add_custom_command(
    OUTPUT ${tallyglow_man_page}
    COMMAND ${CMAKE_COMMAND} -DTOOL=scdoc -DINPUT=${TALLYGLOW_DEB_DIR}/${tallyglow_program}.1.scd
            -DOUTPUT=${tallyglow_man_page} -P ${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake
    DEPENDS ${TALLYGLOW_DEB_DIR}/${tallyglow_program}.1.scd ${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake
    COMMENT "Building the manual page ${tallyglow_program}(1)")
  list(APPEND TALLYGLOW_PACKAGE_FILES ${tallyglow_man_page})
  # Present once tallyglow_package_files is built; `cmake --install` without it still works.
  install(FILES ${tallyglow_man_page} DESTINATION share/man/man1 OPTIONAL)
endforeach()
# A native package (the version has no Debian revision): its changelog is changelog.gz.
set(tallyglow_changelog ${TALLYGLOW_DEB_BUILD_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${tallyglow_changelog}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${TALLYGLOW_DEB_DIR}/changelog -DOUTPUT=${tallyglow_changelog} -P
          ${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake
  DEPENDS ${TALLYGLOW_DEB_DIR}/changelog ${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake
  COMMENT "Compressing the package's changelog")
list(APPEND TALLYGLOW_PACKAGE_FILES ${tallyglow_changelog})
install(FILES ${tallyglow_changelog} DESTINATION ${TALLYGLOW_DEB_DOC_DIR} OPTIONAL)
add_custom_target(tallyglow_package_files DEPENDS ${TALLYGLOW_PACKAGE_FILES})

install(TARGETS TallyGlow-Zidez TallyGlow-Zidez-BLE-Helper RUNTIME DESTINATION bin)
# A stripping install (CPack strips) also drops the compiler's version notes, as Debian's own
# packages do; the plain strip keeps them.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program TallyGlow-Zidez TallyGlow-Zidez-BLE-Helper)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${program}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")
install(FILES ${TALLYGLOW_DEB_DIR}/70-tallyglow-zidez.rules DESTINATION lib/udev/rules.d)
install(FILES ${TALLYGLOW_DEB_DIR}/tallyglow-zidez.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/web_ui/assets/icons/tallyglow.svg
        DESTINATION share/icons/hicolor/scalable/apps RENAME tallyglow-zidez.svg)
install(FILES ${TALLYGLOW_DEB_DIR}/copyright DESTINATION ${TALLYGLOW_DEB_DOC_DIR})
install(FILES ${TALLYGLOW_DEB_DIR}/lintian-overrides DESTINATION share/lintian/overrides
        RENAME ${TALLYGLOW_DEB_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TALLYGLOW_DEB_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
    "TallyGlow-Zidez developers <maintainers@tallyglow-zidez.invalid>")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bluez)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TALLYGLOW_DEB_DIR}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "companion program of the TallyGlow-Zidez status light
The TallyGlow-Zidez light is a small USB and Bluetooth LE board that shows
what your AI coding tools are doing: thinking, busy, waiting for you, done
or failed. This program sets up hooks in twelve AI tools (Claude Code,
Codex, Cursor and others), runs a light service for each user that drives
the light over USB serial or Bluetooth LE, and offers a control panel in
the browser for brightness, sounds and the choice of device.
.
A udev rule lets the user logged in at the seat open the light's USB
serial port without joining the dialout group. Each user then runs
`TallyGlow-Zidez install` once to start the light service at login.")
include(CPack)
