# Installation beyond the program (cmd/zorvik-broker installs PREFIX/bin/zorvik-broker), the Debian
# package, and the tests of both. Included from the top CMakeLists.txt.
#
# Layout: any prefix is the program's home, so PREFIX/etc/zorvik-broker.json.example and
# PREFIX/lib/systemd/system/zorvik-broker.service; the prefix /usr (the package's) is laid out for
# the system instead: the home is /, so /etc/zorvik-broker.json.example and
# /lib/systemd/system/zorvik-broker.service. Only the example is installed: a real configuration is
# never written over.

set(ZORVIK_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# Debian wants manual pages compressed, without a time stamp that would change every build.
set(ZORVIK_MANPAGE_GZ ${CMAKE_BINARY_DIR}/packaging/zorvik-broker.8.gz)
add_custom_command(
  OUTPUT ${ZORVIK_MANPAGE_GZ}
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${ZORVIK_PACKAGING_DIR}/man/zorvik-broker.8
          ${ZORVIK_MANPAGE_GZ}
  DEPENDS ${ZORVIK_PACKAGING_DIR}/man/zorvik-broker.8
  VERBATIM)
add_custom_target(manpage ALL DEPENDS ${ZORVIK_MANPAGE_GZ})

install(FILES ${ZORVIK_MANPAGE_GZ} DESTINATION share/man/man8)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/zorvik-broker)
install(FILES ${ZORVIK_PACKAGING_DIR}/nginx/zorvik-broker.conf
        DESTINATION share/doc/zorvik-broker/examples/nginx)
# The home, the example's folder and the unit's folder depend on the prefix given at install time
# (cmake --install --prefix, or the package's /usr), so they are settled then.
install(CODE "set(ZORVIK_PACKAGING_DIR \"${ZORVIK_PACKAGING_DIR}\")
              set(ZORVIK_STAGING_DIR \"${CMAKE_BINARY_DIR}/packaging\")")
install(SCRIPT ${ZORVIK_PACKAGING_DIR}/install.cmake)

set(ZORVIK_PACKAGE_MAINTAINER "zorvik-broker maintainers <root@localhost>"
    CACHE STRING "The Debian package's Maintainer field")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvik-broker)
set(CPACK_PACKAGE_VENDOR "zorvik-broker")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reloads an NSD zone when an HTTP POST asks")
set(CPACK_PACKAGE_DESCRIPTION
    "A small HTTP service for hosts that run the NSD name server: a POST to one configured path\n\
runs nsd-control reload for one configured zone and answers 200 or 500. It has no\n\
authentication of its own: bind it to loopback, or put it behind a proxy that adds TLS and\n\
authentication (an nginx example is in /usr/share/doc/zorvik-broker/examples).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZORVIK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends computed from the program's libraries (libc6, libstdc++6, libgcc-s1, libboost-json1.81.0).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS nsd)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${ZORVIK_PACKAGING_DIR}/deb/conffiles ${ZORVIK_PACKAGING_DIR}/deb/postinst
    ${ZORVIK_PACKAGING_DIR}/deb/prerm ${ZORVIK_PACKAGING_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(BUILD_TESTING)
  add_test(NAME package_deb
           COMMAND bash ${ZORVIK_PACKAGING_DIR}/tests/deb_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(package_deb PROPERTIES TIMEOUT 180)
  add_test(NAME package_manpage
           COMMAND bash ${ZORVIK_PACKAGING_DIR}/tests/manpage_test.sh
                   ${ZORVIK_PACKAGING_DIR}/man/zorvik-broker.8 ${CMAKE_SOURCE_DIR}/README.md)
endif()
