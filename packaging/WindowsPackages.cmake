# The Windows packages: a ZIP to unpack anywhere and a 64-bit installer made
# by NSIS, each holding the three programs (in bin), the README and the
# licence. The installer and its uninstaller run silently with /S.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
# .txt, so that a double click opens it.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)

set(CPACK_GENERATOR ZIP NSIS)
# One folder for every version, so that an upgrade replaces the old one.
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${OMBREL_PACKAGE})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_NSIS_PACKAGE_NAME "${OMBREL_PACKAGE} ${PROJECT_VERSION}")
set(CPACK_NSIS_DISPLAY_NAME "${OMBREL_PACKAGE} ${PROJECT_VERSION}")
# The stub NSIS starts from is 32-bit; the programs are 64-bit and belong
# in the 64-bit Program Files, with the uninstall entry in the 64-bit view.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
# An older version found installed is removed first (asked with a dialog,
# or without one under /S).
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
