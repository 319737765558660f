# Installation layout and the Debian package (CPack, `cpack --preset
# release`, or `make deb`). The package holds:
#   /usr/bin/dravik-disks-monitor
#   /usr/lib/systemd/system/dravik-disks-monitor.service
#   /etc/default/dravik-disks-monitor           (conffile: the sidecar's flags)
#   /etc/disks-monitor/analyzers.yml            (conffile: the analyzer thresholds)
#   /usr/share/dravik-disks-monitor/dravik-disks-monitor.rules.yml
# Its shared-library dependencies are computed by dpkg-shlibdeps.
#
# Installing builds nothing (the package is made from the program that the
# build already holds), so packaging a build made with
# `--target dravik-disks-monitor` does not build the tests first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS dravik-disks-monitor RUNTIME DESTINATION bin)
install(FILES deploy/dravik-disks-monitor.service DESTINATION lib/systemd/system)
install(FILES deploy/dravik-disks-monitor.default DESTINATION /etc/default
        RENAME dravik-disks-monitor)
install(FILES deploy/analyzers.yml DESTINATION /etc/disks-monitor)
install(FILES deploy/prometheus/dravik-disks-monitor.rules.yml
        DESTINATION share/dravik-disks-monitor)

# The package's version is the program's own when the build sets one.
if(DISKMON_VERSION STREQUAL "<unspecified>")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(CPACK_PACKAGE_VERSION ${DISKMON_VERSION})
endif()

set(DISKMON_PACKAGE_CONTACT "dravik-disks-monitor maintainers <root@localhost>"
    CACHE STRING "maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dravik-disks-monitor)
set(CPACK_PACKAGE_CONTACT ${DISKMON_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "disk health monitor of a storage cluster")
set(CPACK_PACKAGE_DESCRIPTION
    "A sidecar beside the storage cluster's Prometheus server: it scores each\n\
disk's health from the cluster's metrics, exports it, raises alerts, keeps a\n\
CSV alert log and fences slow chunk servers through the cluster tool.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles
    ${CMAKE_SOURCE_DIR}/deploy/debian/postinst
    ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
include(CPack)
