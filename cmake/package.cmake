# The Debian package of the plugin; scripts/package.sh is the way to build it.
#
# CPack rather than debhelper: the package is made from the install rules this
# build already has, and its version is the project version above. debhelper
# would take the version from the top entry of a debian/changelog, a second
# place to keep it, and would drive a build of its own beside this one.

# The executable prints the project version; the package carries the same.
# The header "src/plugin/version.h" holds it, staged like a package's headers;
# configure_file rewrites it only when the version changes.
set(version_dir "${CMAKE_BINARY_DIR}/include/swarm_version")
configure_file("${CMAKE_CURRENT_LIST_DIR}/version.h.in" "${version_dir}/src/plugin/version.h" @ONLY)
add_library(swarm_version INTERFACE)
target_include_directories(swarm_version INTERFACE "${version_dir}")
target_link_libraries(swarm_plugin PUBLIC swarm_version)

option(ORV_PACKAGE "Add the documentation of the Debian package and its rules" OFF)
if(NOT ORV_PACKAGE)
  return()
endif()

set(ORV_PACKAGE_NAME orvane-agent2-plugin-docker-swarm)
set(pkg_src "${CMAKE_SOURCE_DIR}/packaging")
set(pkg_out "${CMAKE_BINARY_DIR}/packaging")
set(pkg_doc "share/doc/${ORV_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${pkg_out}")

# Every date in the package is the time of the last commit, so that two builds
# of one commit give the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "ORV_PACKAGE needs SOURCE_DATE_EPOCH in the environment; scripts/package.sh sets it")
endif()
set(pkg_epoch "$ENV{SOURCE_DATE_EPOCH}")
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/LICENSE" "${pkg_src}/changelog")

# A release without its changelog entry is a packaging fault: the top entry
# must name the project version.
file(STRINGS "${pkg_src}/changelog" top LIMIT_COUNT 1)
string(REPLACE "." "\\." version_re "${PROJECT_VERSION}")
if(NOT top MATCHES "^${ORV_PACKAGE_NAME} \\(${version_re}\\) ")
  message(FATAL_ERROR "packaging/changelog: the top entry is \"${top}\"; "
    "it must be for ${ORV_PACKAGE_NAME} ${PROJECT_VERSION}")
endif()

# copyright in the machine-readable format, from LICENSE: its first line gives
# the Copyright field, the rest is the licence text.
file(READ "${CMAKE_SOURCE_DIR}/LICENSE" license)
string(REGEX MATCH "^Copyright \\(c\\) ([^\n]+)\n\n" _ "${license}")
if(NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "LICENSE does not begin with a \"Copyright (c) ...\" line")
endif()
set(holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^[^\n]*\n\n" "" terms "${license}")
string(REGEX REPLACE "\n+$" "" terms "${terms}")
string(REGEX REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REGEX REPLACE "\n" "\n " terms "${terms}")
file(WRITE "${pkg_out}/copyright"
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: DockerSwarm plugin for Orvane agent 2\n"
  "\n"
  "Files: *\n"
  "Copyright: ${holder}\n"
  "License: DockerSwarm-plugin\n"
  " ${terms}\n")

# gzip -n: no name or time stamp in the compressed files.
add_custom_command(OUTPUT "${pkg_out}/changelog.gz"
  COMMAND gzip -9nc "${pkg_src}/changelog" > "${pkg_out}/changelog.gz"
  DEPENDS "${pkg_src}/changelog"
  VERBATIM)
# The manual page quotes the executable's own usage text and version block.
add_custom_command(OUTPUT "${pkg_out}/docker-swarm-plugin.8.gz"
  COMMAND "${CMAKE_COMMAND}" -DPROGRAM=$<TARGET_FILE:docker-swarm-plugin>
    -DTEMPLATE=${pkg_src}/docker-swarm-plugin.8.in -DOUT=${pkg_out}/docker-swarm-plugin.8
    -DEPOCH=${pkg_epoch} -DVERSION=${PROJECT_VERSION} -P "${pkg_src}/manpage.cmake"
  COMMAND gzip -9nf "${pkg_out}/docker-swarm-plugin.8"
  DEPENDS docker-swarm-plugin "${pkg_src}/docker-swarm-plugin.8.in" "${pkg_src}/manpage.cmake"
  VERBATIM)
add_custom_target(package_docs ALL
  DEPENDS "${pkg_out}/changelog.gz" "${pkg_out}/docker-swarm-plugin.8.gz")

install(FILES "${pkg_out}/copyright" "${pkg_out}/changelog.gz" DESTINATION "${pkg_doc}")
install(FILES "${pkg_out}/docker-swarm-plugin.8.gz" DESTINATION share/man/man8)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${ORV_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/deb")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_CONTACT "Swarm plugin developers <dev@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Docker Swarm metrics for Orvane agent 2")
# Lines as they appear in the control file (CPack indents them, no wrapping).
set(CPACK_PACKAGE_DESCRIPTION
"An external metrics plugin for the monitoring agent Orvane agent 2. Installed
on a Docker Swarm manager, it lets the agent discover the swarm's services and
stacks and watch their replica counts, task history, restarts and stack
health, read from the local Docker Engine API over /var/run/docker.sock.

The agent starts the plugin, named DockerSwarm, from
/usr/libexec/orvane-agent2/plugins/docker-swarm-plugin.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Only the files above: no source package, no component split.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
