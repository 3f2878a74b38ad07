# `make package`: one Debian package with the program and the kit (library, headers,
# pkg-config and CMake files). Its dependencies are read off the binaries by dpkg-shlibdeps,
# so they name exactly the Debian libraries this build linked; the tools the program runs
# (zip for bundles, xdg-open for locations), the SQLite driver Qt loads as a plugin and the
# font the program asks for first, which has the Chinese interface's glyphs, are named by hand.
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
set(CPACK_DEBIAN_PACKAGE_DEPENDS "zip, xdg-utils, libqt5sql5-sqlite, fonts-wqy-microhei")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL kit assist)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
include(CPack)
