# Install rules and the Debian package: `cpack -G DEB` in the build folder (make package).
# The package puts the service where its unit and its compiled-in default expect it: /usr/bin,
# /etc/mivo/quorvel.yml, /etc/default/quorvel and the unit in Debian 12's /lib/systemd/system.
include(GNUInstallDirs)

set(QUORVEL_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (CPACK_STRIP_FILES) also drops the compilers' .comment and .note sections, as dh_strip
# does: plain strip keeps them.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quorvel\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")

# Configuration and identity are conffiles (debian/conffiles): dpkg keeps an administrator's edits.
install(FILES ${QUORVEL_PACKAGING_DIR}/quorvel.yml DESTINATION /etc/mivo)
install(FILES ${QUORVEL_PACKAGING_DIR}/quorvel.default DESTINATION /etc/default RENAME quorvel)
install(FILES ${QUORVEL_PACKAGING_DIR}/quorvel.service DESTINATION /lib/systemd/system)
# The live dashboard, for a reverse proxy to serve on the websocket endpoint's own origin.
install(FILES ${PROJECT_SOURCE_DIR}/examples/dashboard.html DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvel/dashboard)
# The tags lintian reports that do not apply here, each with its reason.
install(FILES ${QUORVEL_PACKAGING_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME quorvel)

# Debian wants manual pages, and documents over 4 kB, compressed with gzip -9n. They are compressed
# at configure time (again whenever the source changes), so packaging needs no target beyond quorvel.
find_program(QUORVEL_GZIP gzip REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
# source is a file of the checkout (configuring again when it changes) or one configured into the build folder.
function(quorvel_gzip source result)
  get_filename_component(name ${source} NAME)
  set(compressed ${CMAKE_BINARY_DIR}/packaging/${name}.gz)
  cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${source} generated)
  if(NOT generated)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  endif()
  execute_process(COMMAND ${QUORVEL_GZIP} -9 -n -c ${source} OUTPUT_FILE ${compressed} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of ${source} failed: ${status}")
  endif()
  set(${result} ${compressed} PARENT_SCOPE)
endfunction()

quorvel_gzip(${QUORVEL_PACKAGING_DIR}/quorvel.8 QUORVEL_MAN_PAGE_GZ)
install(FILES ${QUORVEL_MAN_PAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The owner sets the real address when building the package: cmake -DQUORVEL_PACKAGE_MAINTAINER="Name <address>".
# It is the Maintainer field, the changelog's trailer line and the copyright file's Upstream-Contact.
set(QUORVEL_PACKAGE_MAINTAINER "quorvel developers <quorvel-dev@example.org>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")

# quorvel is its own upstream, a native package: Debian names its changelog changelog.gz. The newest entry
# must be the version being packaged; a release adds its entry to packaging/changelog.
file(STRINGS ${QUORVEL_PACKAGING_DIR}/changelog QUORVEL_CHANGELOG_HEAD LIMIT_COUNT 1)
string(FIND "${QUORVEL_CHANGELOG_HEAD}" "quorvel (${PROJECT_VERSION}) " QUORVEL_CHANGELOG_VERSION_AT)
if(NOT QUORVEL_CHANGELOG_VERSION_AT EQUAL 0)
  message(FATAL_ERROR "packaging/changelog: its newest entry is not version ${PROJECT_VERSION}; add one at its top")
endif()
configure_file(${QUORVEL_PACKAGING_DIR}/changelog ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
quorvel_gzip(${CMAKE_BINARY_DIR}/packaging/changelog QUORVEL_CHANGELOG_GZ)
configure_file(${QUORVEL_PACKAGING_DIR}/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)

quorvel_gzip(${PROJECT_SOURCE_DIR}/README.md QUORVEL_README_GZ)
install(FILES ${QUORVEL_README_GZ} ${QUORVEL_CHANGELOG_GZ} ${CMAKE_BINARY_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "quorvel developers")
set(CPACK_PACKAGE_CONTACT ${QUORVEL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "status relay for the on-board Linux of a train unit")
set(CPACK_STRIP_FILES ON)
# The unit and the default configuration path expect /usr/bin/quorvel.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUORVEL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary is the synopsis line; this text is the extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Producers POST JSON status documents to quorvel; it relays the object under
MivoStatus to websocket subscribers and to classic HTTP subscribers, answers
health probes, writes spool files for a local Checkmk agent and logs to
standard output and to size-rotated JSON log files.")
# Library dependencies come from dpkg-shlibdeps, which CPack joins to these: the maintainer scripts need
# the first two, and the MQTT uplink opens libmosquitto at run time, where dpkg-shlibdeps cannot see it
# (1.6: its newest function the uplink calls, mosquitto_int_option).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.52), libmosquitto1 (>= 1.6)")
# A cross build (cmake/debian-cross.cmake) packages for its target's architecture; dpkg-shlibdeps reads
# the target's libraries from the multiarch folders (cpack runs with DEB_HOST_ARCH set, make package-<arch>).
# prometheus-cpp's library there comes from an unpacked package dpkg does not know: dpkg-shlibdeps finds it
# as a private library, and its package is named here, at the version unpacked (scripts/install-deps).
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  if(QUORVEL_CROSS_SYSROOT)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${QUORVEL_CROSS_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
    file(STRINGS ${QUORVEL_CROSS_SYSROOT}/.version QUORVEL_PROMETHEUS_CPP_VERSION LIMIT_COUNT 1)
    string(REGEX REPLACE "-[^-]*$" "" QUORVEL_PROMETHEUS_CPP_UPSTREAM "${QUORVEL_PROMETHEUS_CPP_VERSION}")
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libprometheus-cpp-core1.0 (>= ${QUORVEL_PROMETHEUS_CPP_UPSTREAM})")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QUORVEL_PACKAGING_DIR}/debian/conffiles
    ${QUORVEL_PACKAGING_DIR}/debian/postinst
    ${QUORVEL_PACKAGING_DIR}/debian/prerm
    ${QUORVEL_PACKAGING_DIR}/debian/postrm)
# Scripts 0755, conffiles 0644, whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
