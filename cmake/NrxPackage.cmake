# `make package`: two Debian packages. norix-assist holds what the program needs: the program,
# its menu entry and icons, and the kit's shared library it loads. norix-assist-dev holds what
# building against the kit needs: its headers, pkg-config and CMake files and the unversioned
# library link. Their dependencies are read off the binaries by dpkg-shlibdeps, so they name
# exactly the Debian libraries this build linked; the tools the program runs (zip for bundles,
# xdg-open for locations), the SQLite driver Qt loads as a plugin and the font the program asks
# for first, which has the Chinese interface's glyphs, are named by hand. Each carries its
# copyright file where Debian looks for it.
foreach(package norix-assist norix-assist-dev)
    if(package STREQUAL "norix-assist")
        set(component assist)
    else()
        set(component kit-dev)
    endif()
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/package/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norix-assist)
set(CPACK_PACKAGE_VENDOR "Norix")
set(CPACK_PACKAGE_CONTACT "Norix maintainers <maintainers@norix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Desktop client of the accelerated file-transfer service, with its transfer kit")
# The program's version, not the kit's: its build number is the package's revision.
set(CPACK_PACKAGE_VERSION ${NRX_ASSIST_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${NRX_ASSIST_BUILD})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libNorixKit comes with the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/kit)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL kit assist kit-dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENT_KIT_GROUP program)
set(CPACK_COMPONENT_ASSIST_GROUP program)
set(CPACK_COMPONENT_KIT-DEV_GROUP development)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME norix-assist)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "zip, xdg-utils, libqt5sql5-sqlite, fonts-wqy-microhei")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME norix-assist-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "Development files of the transfer kit of the accelerated file-transfer service")
# The headers go with the very library they describe.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "norix-assist (= ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
include(CPack)
