# What an installed kit offers its users: the shared library with its SONAME link (component
# kit, what programs that load it need), and for building against it (component kit-dev) the
# unversioned link, the public headers in a folder of their own (include/NorixKit, so
# "CDataStruct.h" names no system header), a pkg-config file and a CMake package whose target
# is NorixKit::NorixKit.
include(CMakePackageConfigHelpers)

set(NRXKIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/NorixKit)

install(TARGETS NorixKit EXPORT NorixKitTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT kit NAMELINK_COMPONENT kit-dev)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/include/NorixKit.h
              ${CMAKE_CURRENT_SOURCE_DIR}/include/CDataStruct.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/NorixKit COMPONENT kit-dev)

install(EXPORT NorixKitTargets NAMESPACE NorixKit:: DESTINATION ${NRXKIT_CMAKE_DIR}
    COMPONENT kit-dev)
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/install/NorixKitConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/NorixKitConfig.cmake
    INSTALL_DESTINATION ${NRXKIT_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/NorixKitConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/NorixKitConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/NorixKitConfigVersion.cmake
    DESTINATION ${NRXKIT_CMAKE_DIR} COMPONENT kit-dev)

# The .pc file finds its prefix from its own place, so an installed tree can be moved.
set(NRXKIT_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH NRXKIT_PC_TO_PREFIX /${NRXKIT_PC_DIR} /)
string(REGEX REPLACE "/$" "" NRXKIT_PC_TO_PREFIX "${NRXKIT_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/install/NorixKit.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/NorixKit.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/NorixKit.pc DESTINATION ${NRXKIT_PC_DIR}
    COMPONENT kit-dev)
