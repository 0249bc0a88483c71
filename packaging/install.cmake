# Install-time part of packaging.cmake: settles the home from the prefix in use, writes the unit
# for it and installs the unit and the example configuration.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ZORVIK_HOME /)
  set(etcDir /etc)
  # Where systemd and Debian (debhelper 13.11 and later, lintian) put units: /lib is a link to
  # /usr/lib on merged-/usr systems, and Debian 13 wants packages to ship nothing under /lib.
  set(unitDir /usr/lib/systemd/system)
else()
  set(ZORVIK_HOME "${CMAKE_INSTALL_PREFIX}")
  set(etcDir "${CMAKE_INSTALL_PREFIX}/etc")
  set(unitDir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(ZORVIK_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
set(ZORVIK_CONFIG "${etcDir}/zorvik-broker.json")

# One staged unit per prefix, so that installs to different prefixes never share one.
string(MD5 prefixKey "${CMAKE_INSTALL_PREFIX}")
set(unitFile ${ZORVIK_STAGING_DIR}/unit-${prefixKey}/zorvik-broker.service)
configure_file(${ZORVIK_PACKAGING_DIR}/systemd/zorvik-broker.service.in ${unitFile} @ONLY)
file(INSTALL DESTINATION "${unitDir}" TYPE FILE FILES ${unitFile})
file(INSTALL DESTINATION "${etcDir}" TYPE FILE
     FILES ${ZORVIK_PACKAGING_DIR}/zorvik-broker.json.example)
