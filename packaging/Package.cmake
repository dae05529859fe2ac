# Installation layout and the Debian package (CPack DEB): `make deb` builds the node and packs
# build/vellgrid_<version>_<arch>.deb. The maintainer scripts and Debian metadata are in
# packaging/debian/.
# Packing needs the node alone, never the tests and benchmarks.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(VG_PKG_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS vellgrid RUNTIME DESTINATION sbin)
install(FILES ${VG_PKG_DIR}/vellgrid.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/examples/vellgrid.json DESTINATION /etc/vellgrid)
# The console's static files (/static/...): the node looks in /usr/share/vellgrid/web first.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/static/ DESTINATION share/vellgrid/web)

# Debian wants the changelog compressed without a timestamp.
set(VG_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${VG_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND gzip -9nc ${VG_PKG_DIR}/debian/changelog > ${VG_CHANGELOG_GZ}
  DEPENDS ${VG_PKG_DIR}/debian/changelog)
add_custom_target(vg_package_docs ALL DEPENDS ${VG_CHANGELOG_GZ})
add_dependencies(vellgrid vg_package_docs)
install(FILES ${VG_CHANGELOG_GZ} ${VG_PKG_DIR}/debian/copyright
              ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/configuration.md
              ${PROJECT_SOURCE_DIR}/docs/console-api.md
        DESTINATION share/doc/vellgrid)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellgrid)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Vellgrid developers <dev@vellgrid.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network-defence node with XDP filter, traps and ban engine")
set(CPACK_PACKAGE_DESCRIPTION "Vellgrid runs decoy services, drops banned sources in an XDP filter
before the network stack sees them, bans by policy and shares bans
with other nodes. It is driven from an HTTPS console and exports
Prometheus metrics.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, openssl")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VG_PKG_DIR}/debian/conffiles ${VG_PKG_DIR}/debian/postinst
    ${VG_PKG_DIR}/debian/prerm ${VG_PKG_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/_cpack)
include(CPack)
