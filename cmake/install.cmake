# Installation and the Debian package. `cmake --install` puts the command line in
# <prefix>/bin, the server in <prefix>/sbin, their manual pages (gzipped) in
# <prefix>/share/man, the server's systemd unit in <prefix>/lib/systemd/system (its
# ExecStart naming the server where this very install put it) and the Prometheus example,
# the copyright and the changelog in <prefix>/share/doc/trelvik-traceroute. `cpack -G DEB`
# in a build directory packages the same install with prefix /usr, with the maintainer
# scripts of deploy/deb (capability of the command line, the server's system user).

set(CMAKE_INSTALL_DOCDIR share/doc/trelvik-traceroute CACHE PATH "Documentation directory")
include(GNUInstallDirs)
set(TRELVIK_SYSTEMD_UNITDIR lib/systemd/system CACHE PATH
    "systemd system unit directory, relative to the install prefix")

install(TARGETS trelvik-traceroute RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS trelvik-traceroute-server RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The manual pages and the changelog, compressed as Debian wants them: the most, and
# without name or time stamp, so that the same source gives the same bytes.
find_program(TRELVIK_GZIP gzip REQUIRED)
set(trelvik_gzipped "")
function(trelvik_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND sh -c "\"$1\" -9nc \"$2\" >\"$3\"" sh ${TRELVIK_GZIP} ${source} ${output}
                     DEPENDS ${source} VERBATIM)
  set(trelvik_gzipped ${trelvik_gzipped} ${output} PARENT_SCOPE)
endfunction()
set(trelvik_pkgdir ${CMAKE_BINARY_DIR}/package)
trelvik_gzip(${CMAKE_SOURCE_DIR}/docs/man/trelvik-traceroute.1 ${trelvik_pkgdir}/trelvik-traceroute.1.gz)
trelvik_gzip(${CMAKE_SOURCE_DIR}/docs/man/trelvik-traceroute-server.8
             ${trelvik_pkgdir}/trelvik-traceroute-server.8.gz)
trelvik_gzip(${CMAKE_SOURCE_DIR}/deploy/deb/changelog ${trelvik_pkgdir}/changelog.Debian.gz)
add_custom_target(trelvik_package_files ALL DEPENDS ${trelvik_gzipped})

install(FILES ${trelvik_pkgdir}/trelvik-traceroute.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${trelvik_pkgdir}/trelvik-traceroute-server.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/prometheus.yml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/deb/copyright ${trelvik_pkgdir}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit is written when installing, not when configuring: the prefix may be given then
# (`cmake --install build --prefix /opt/x`, or /usr when CPack installs).
install(CODE "
  set(TRELVIK_UNIT_SOURCE [==[${CMAKE_SOURCE_DIR}/deploy/trelvik-traceroute-server.service]==])
  set(TRELVIK_UNIT_STAGED [==[${trelvik_pkgdir}/trelvik-traceroute-server.service]==])
  set(TRELVIK_UNIT_DIR [==[${TRELVIK_SYSTEMD_UNITDIR}]==])
  set(TRELVIK_SBINDIR [==[${CMAKE_INSTALL_SBINDIR}]==])
")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install_unit.cmake)

# The Debian package: dependencies of the programs' shared libraries from dpkg-shlibdeps,
# plus what the maintainer scripts call; libcurl is opened only when a request asks for the
# public address, setcap only at installation, so both are recommended rather than needed.
# The changelog's newest entry must name the version being packaged.
set(TRELVIK_DEB_RELEASE 1)
file(STRINGS ${CMAKE_SOURCE_DIR}/deploy/deb/changelog trelvik_changelog_head LIMIT_COUNT 1)
if(NOT trelvik_changelog_head MATCHES "^trelvik-traceroute \\(${PROJECT_VERSION}-${TRELVIK_DEB_RELEASE}\\) ")
  message(FATAL_ERROR "deploy/deb/changelog starts with \"${trelvik_changelog_head}\", not version "
                      "${PROJECT_VERSION}-${TRELVIK_DEB_RELEASE}: add its entry")
endif()
set(TRELVIK_PACKAGE_MAINTAINER
    "trelvik-traceroute maintainers <maintainers@trelvik-traceroute.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trelvik-traceroute)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TRELVIK_PACKAGE_MAINTAINER})
# Installed with DESTDIR and the real prefix, so that the unit names /usr/sbin and not the
# staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "multi-protocol traceroute with an HTTP and Prometheus server")
# The extended description; CPack puts the summary before it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "trelvik-traceroute measures the network path to one target: it probes with
increasing TTL over UDP, ICMP echo, TCP SYN (raw packets or ordinary
sockets) or TCP SACK, and reports every hop with its address and round-trip
time, plus end-to-end RTT, jitter and loss, as JSON or in traceroute's and
mtr's layouts.
.
trelvik-traceroute-server answers the same traces over HTTP and as Prometheus
metrics (/probe), for monitoring many paths; its systemd unit runs it as an
unprivileged system user holding only CAP_NET_RAW.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TRELVIK_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcap2-bin, libcurl4")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/deploy/deb/postinst
    ${CMAKE_SOURCE_DIR}/deploy/deb/prerm ${CMAKE_SOURCE_DIR}/deploy/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
