# Installation layout and the Debian package (CPack, `cpack --preset
# release`, or `make deb`). The package holds:
#   /usr/bin/dravik-disks-monitor
#   /usr/lib/systemd/system/dravik-disks-monitor.service
#   /etc/default/dravik-disks-monitor           (conffile: the sidecar's flags)
#   /etc/disks-monitor/analyzers.yml            (conffile: the analyzer thresholds)
#   /usr/share/dravik-disks-monitor/dravik-disks-monitor.rules.yml     (alert rules)
#   /usr/share/dravik-disks-monitor/dravik-disks-monitor.recording.yml (recording rules)
#   /usr/share/doc/dravik-disks-monitor/{copyright,changelog.Debian.gz}
#   /usr/share/man/man1/dravik-disks-monitor.1.gz (from the program's help)
# Its shared-library dependencies are computed by dpkg-shlibdeps. The
# program is stripped; its debug symbols stay in the build tree
# (build/release/dravik-disks-monitor), not in a package.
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
              deploy/prometheus/dravik-disks-monitor.recording.yml
        DESTINATION share/dravik-disks-monitor)

# The package's version is the program's own when the build sets one.
if(DISKMON_VERSION STREQUAL "<unspecified>")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(CPACK_PACKAGE_VERSION ${DISKMON_VERSION})
endif()

# `make deb` names the author of the last commit unless MAINTAINER is given.
set(DISKMON_PACKAGE_CONTACT "dravik-disks-monitor maintainers <dravik-disks-monitor@invalid>"
    CACHE STRING "maintainer named in the Debian package: Name <address>")

# The documentation Debian's policy asks of every package: the copyright
# file, the Debian changelog and a manual page, both compressed.
set(DISKMON_DOC share/doc/dravik-disks-monitor)
set(DISKMON_PACKAGE_VERSION ${CPACK_PACKAGE_VERSION})
execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE DISKMON_PACKAGE_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
if(NOT DISKMON_PACKAGE_COMMIT)
  set(DISKMON_PACKAGE_COMMIT "unknown")
endif()
if(DISKMON_BUILD_DATE STREQUAL "<unspecified>")
  string(TIMESTAMP DISKMON_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
else()
  # RFC 5322 date of the build date (an RFC 3339 time in UTC).
  execute_process(COMMAND date -u -R -d ${DISKMON_BUILD_DATE}
                  OUTPUT_VARIABLE DISKMON_PACKAGE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
configure_file(deploy/debian/changelog.in ${CMAKE_BINARY_DIR}/package/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/package/changelog.Debian.gz
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/package/changelog.Debian >
          ${CMAKE_BINARY_DIR}/package/changelog.Debian.gz
  DEPENDS ${CMAKE_BINARY_DIR}/package/changelog.Debian)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/package/dravik-disks-monitor.1.gz
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/manpage.sh $<TARGET_FILE:dravik-disks-monitor>
          ${CPACK_PACKAGE_VERSION} ${CMAKE_BINARY_DIR}/package/dravik-disks-monitor.1.gz
  DEPENDS dravik-disks-monitor ${CMAKE_SOURCE_DIR}/scripts/manpage.sh)
# Built by `make deb` beside the program.
add_custom_target(package-docs
                  DEPENDS ${CMAKE_BINARY_DIR}/package/changelog.Debian.gz
                          ${CMAKE_BINARY_DIR}/package/dravik-disks-monitor.1.gz)
install(FILES deploy/debian/copyright ${CMAKE_BINARY_DIR}/package/changelog.Debian.gz
        DESTINATION ${DISKMON_DOC})
install(FILES ${CMAKE_BINARY_DIR}/package/dravik-disks-monitor.1.gz DESTINATION share/man/man1)
set(CPACK_STRIP_FILES ON)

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
