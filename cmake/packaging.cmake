# Installation beside the binary, and the packages CPack makes of it: a Debian package and a
# tarball, or on Windows a zip.
include(GNUInstallDirs)

if(WIN32)
  # A zip of the executable and the manual page as HTML, for a system without man; where mandoc
  # is missing (a build on Windows), the page's source.
  find_program(MANDOC mandoc)
  if(MANDOC)
    set(manual ${PROJECT_BINARY_DIR}/hold-listener.html)
    add_custom_command(OUTPUT ${manual}
      COMMAND ${MANDOC} -T html ${PROJECT_SOURCE_DIR}/doc/hold-listener.1 > ${manual}
      DEPENDS ${PROJECT_SOURCE_DIR}/doc/hold-listener.1 VERBATIM)
    add_custom_target(manual ALL DEPENDS ${manual})
    install(FILES ${manual} DESTINATION .)
  else()
    install(FILES ${PROJECT_SOURCE_DIR}/doc/hold-listener.1 DESTINATION .)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  set(HOLD_MAINTAINER "hold-listener maintainers <hold-listener@localhost>")
  set(packaging ${PROJECT_BINARY_DIR}/packaging)
  # What only the Debian package holds, laid out as it is installed.
  set(debianFiles ${packaging}/deb)
  set(debianDoc ${debianFiles}/usr/share/doc/hold-listener)

  # Manual pages and Debian changelogs are installed compressed, and without a timestamp or name in
  # the header, so that the same source makes the same package. The output's folder is made first:
  # Ninja makes it by itself, Make does not.
  function(add_compressed_file target input output)
    get_filename_component(folder ${output} DIRECTORY)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
      COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh ${input} ${output}
      DEPENDS ${input}
      VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${output})
  endfunction()

  add_compressed_file(manual-page ${PROJECT_SOURCE_DIR}/doc/hold-listener.1
                      ${packaging}/hold-listener.1.gz)
  install(FILES ${packaging}/hold-listener.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The licence, in the form Debian reads, goes with every installation.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # The desktop entry that names the helper in the desktop's shortcut dialogs and settings; it is
  # never shown in a menu. Its program is looked up on the session's PATH.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/hold-listener.desktop.in
                 ${packaging}/${HOLD_APP_ID}.desktop @ONLY)
  install(FILES ${packaging}/${HOLD_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

  string(TIMESTAMP HOLD_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${packaging}/changelog @ONLY)
  add_compressed_file(debian-changelog ${packaging}/changelog ${debianDoc}/changelog.gz)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
                 ${debianFiles}/usr/share/lintian/overrides/hold-listener COPYONLY)

  set(CPACK_GENERATOR DEB TGZ)
endif()
set(CPACK_PACKAGE_NAME hold-listener)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR hold-listener)
set(CPACK_PACKAGE_CONTACT ${HOLD_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "report when one key or mouse button goes down and up, for push-to-talk hosts")
# One line of the Debian package's description per line here, each under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "A helper that a host application starts as a child process to watch one
keyboard key or mouse button system-wide. It writes a line on its standard
output each time that input goes down and each time it comes up, never changes
or swallows input, and ends when the host closes its standard input.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# Tarballs unpack into one folder named after the package, version and system.
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Dependencies on the shared libraries the binary links, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# and libxkbcommon, which it loads only when the event devices or the portal want a keymap, out of
# dpkg-shlibdeps's sight.
set(CPACK_DEBIAN_PACKAGE_DEPENDS libxkbcommon0)
# The Debian package's own files join it, and it alone.
configure_file(${PROJECT_SOURCE_DIR}/cmake/packaging-generator.cmake.in
               ${packaging}/generator.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${packaging}/generator.cmake)

include(CPack)
