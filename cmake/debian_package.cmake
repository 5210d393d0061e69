# Installation on Linux and the Debian package (scripts/package.sh: `cpack -G DEB`). Everything
# that is shipped rather than compiled comes from packaging/. The package's version is the
# project's version, the one the programs print.

include(GNUInstallDirs)

# The project has no public address yet; the placeholder's reserved top-level domain (.invalid)
# makes that plain.
set(PORTRAYER_PACKAGE_MAINTAINER "The portrayer developers <portrayer@example.invalid>" CACHE STRING
    "Maintainer field of the Debian package and its changelog: name <address>")

install(TARGETS portrayer portrayer-crop portrayer-detect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# systemd: the template unit and the generator that hands each instance its folders. Debian 12
# keeps the package's units under /lib (usrmerge makes it the same folder as /usr/lib).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/systemd/portrayer@.service
        DESTINATION /lib/systemd/system)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/systemd/portrayer-generator
        DESTINATION /lib/systemd/system-generators)
# One <instance>.conf per watched folder; the package ships the folder, the administrator the files.
install(DIRECTORY DESTINATION /etc/portrayer)

set(_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/portrayer)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${_doc_dir})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/examples/portrayer.conf
              ${CMAKE_SOURCE_DIR}/packaging/debian/examples/portrayer.yaml
        DESTINATION ${_doc_dir}/examples)

# The changelog carries the project's version; Debian wants it compressed reproducibly (gzip -n).
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in
               ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(portrayer_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${_doc_dir})

foreach(_page portrayer portrayer-crop portrayer-detect)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/packaging/${_page}.1.gz
    COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/debian/${_page}.1 > ${CMAKE_BINARY_DIR}/packaging/${_page}.1.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/${_page}.1
    VERBATIM)
  list(APPEND _man_pages ${CMAKE_BINARY_DIR}/packaging/${_page}.1.gz)
endforeach()
add_custom_target(portrayer_man_pages ALL DEPENDS ${_man_pages})
install(FILES ${_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME portrayer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # portrayer_<version>_<architecture>.deb
set(CPACK_PACKAGE_CONTACT "${PORTRAYER_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "identity-photo crops of portrait photographs")
# The long description, plain: CPack puts the summary above it and indents it as Debian wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "portrayer watches a folder of portrait photographs (JPEG and PNG), finds the
largest face in each with a frontal face detector built into the program and
stores an identity-photo crop of it, as JPEG, in a destination folder.

This package holds the service, the one-shot program portrayer-crop, the
detection tool portrayer-detect and a systemd template unit,
portrayer@.service, running one instance per watched folder as the
unprivileged user portrayer.")
# Run-time dependencies are computed from the linked libraries (dpkg-shlibdeps); adduser is the
# maintainer scripts' own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
