# What `cmake --install` puts in place besides the targets' own install rules (the libraries and
# their headers, the ostrel binary, its man page): the CMake package that `find_package(ostrel)`
# reads, the pkg-config file, the copyright file and changelog, and the CPack settings behind
# `make package` (two .debs).
include(CMakePackageConfigHelpers)

set(OSTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel)
install(EXPORT ostrelTargets NAMESPACE ostrel:: DESTINATION ${OSTREL_CMAKE_DIR}
        FILE ostrelTargets.cmake)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ostrelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/ostrelConfig.cmake
                              INSTALL_DESTINATION ${OSTREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ostrelConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ostrelConfig.cmake ${PROJECT_BINARY_DIR}/ostrelConfigVersion.cmake
        DESTINATION ${OSTREL_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so the package works wherever it is unpacked.
file(RELATIVE_PATH OSTREL_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" OSTREL_PC_TO_PREFIX "${OSTREL_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/ostrel.pc.in ${PROJECT_BINARY_DIR}/ostrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ostrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Each of the two packages carries the copyright file and the changelog in its own doc folder.
ostrel_gzipped(changelog ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)
set(OSTREL_DOCS ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${changelog})
install(FILES ${OSTREL_DOCS} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ostrel COMPONENT tool)
install(FILES ${OSTREL_DOCS} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libostrel-dev
        COMPONENT development)

# Two .debs: "ostrel", the tool (binary and man page), and "libostrel-dev", the development files
# (libraries, headers, CMake package, pkg-config file).
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool development)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ostrel maintainers <maintainers@ostrel.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ostrel)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
# A component's description: the first line is the package's synopsis, the rest its long text.
# CPack puts the project's summary in front of every package's description unless the summary is
# CPack's own default, so the summary stays that default and each package keeps its own synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "command-line HTTP client and host of the ostrel plugin
ostrel runs HTTP requests and downloads through the ostrel plugin (get, download), drives the \
plugin from another program over JSON lines or binary frames (serve), and shows it at work \
against loopback servers (demo).")
# The binary's run-time libraries, as dpkg-shlibdeps finds them (libcurl4, libssl3, ...).
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libostrel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "ostrel plugin and platform: static libraries and headers
The ostrel plugin and the platform it stands on (URL loading system, host engine and channels, \
dispatch queues, file manager) as static libraries with their headers, a CMake package \
(find_package(ostrel)) and a pkg-config file (ostrel.pc).")
# What a program built against the static libraries needs: the development files of each module
# that ostrel.pc requires and that find_package(ostrel) looks for, and pkg-config, through which
# the CMake package finds libpsl, libbrotlidec and libzstd.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libcurl4-openssl-dev, libssl-dev, libpsl-dev, zlib1g-dev, libbrotli-dev, libzstd-dev, pkgconf")
include(CPack)
