# Installation beyond the program (cmd/zorvik-broker installs PREFIX/bin/zorvik-broker), and the
# tests of the Debian package (debian/, built from these same rules with the prefix /usr) and of
# the manual page. Included from the top CMakeLists.txt.
#
# Layout: any prefix is the program's home, so PREFIX/etc/zorvik-broker.json.example and
# PREFIX/lib/systemd/system/zorvik-broker.service; the prefix /usr (the package's) is laid out for
# the system instead: the home is /, so /etc/zorvik-broker.json.example and
# /usr/lib/systemd/system/zorvik-broker.service. Only the example is installed: a real configuration is
# never written over.

set(ZORVIK_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# The page is installed as written: an installation needs nothing built but the program, and the
# Debian package's dh_compress compresses it there.
install(FILES ${ZORVIK_PACKAGING_DIR}/man/zorvik-broker.8 DESTINATION share/man/man8)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/OPERATING.md
        DESTINATION share/doc/zorvik-broker)
install(FILES ${ZORVIK_PACKAGING_DIR}/nginx/zorvik-broker.conf
        DESTINATION share/doc/zorvik-broker/examples/nginx)
install(FILES ${ZORVIK_PACKAGING_DIR}/checkzone/nsd-control ${ZORVIK_PACKAGING_DIR}/checkzone/checkzone.conf
        DESTINATION share/doc/zorvik-broker/examples/checkzone)
# The home, the example's folder and the unit's folder depend on the prefix given at install time
# (cmake --install --prefix, or the package's /usr), so they are settled then.
install(CODE "set(ZORVIK_PACKAGING_DIR \"${ZORVIK_PACKAGING_DIR}\")
              set(ZORVIK_STAGING_DIR \"${CMAKE_BINARY_DIR}/packaging\")")
install(SCRIPT ${ZORVIK_PACKAGING_DIR}/install.cmake)

if(BUILD_TESTING)
  # The package is built from the sources with Debian's own flags, whatever this build's are: a
  # sanitizer build would only build and check the same package again.
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    add_test(NAME package_deb COMMAND bash ${ZORVIK_PACKAGING_DIR}/tests/deb_test.sh
                                      ${CMAKE_SOURCE_DIR})
    set_tests_properties(package_deb PROPERTIES TIMEOUT 600)
  endif()
  add_test(NAME package_manpage
           COMMAND bash ${ZORVIK_PACKAGING_DIR}/tests/manpage_test.sh
                   ${ZORVIK_PACKAGING_DIR}/man/zorvik-broker.8 ${CMAKE_SOURCE_DIR}/OPERATING.md)
endif()
