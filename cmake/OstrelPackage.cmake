# What `cmake --install` puts in place besides the targets' own install rules (the libraries and
# their headers, the ostrel binary, its man page): the CMake package that `find_package(ostrel)`
# reads, the pkg-config file, and the CPack settings behind `make package` (a .deb).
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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "ostrel maintainers <maintainers@ostrel.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The binary's run-time libraries, as dpkg-shlibdeps finds them (libcurl4, libssl3, ...); building
# against the static libraries also needs the development files of libcurl, OpenSSL and libpsl.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcurl4-openssl-dev, libssl-dev, libpsl-dev")
include(CPack)
