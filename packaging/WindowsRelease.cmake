# Run by CPack's External generator (see WindowsPackages.cmake), with the
# install staged in CPACK_TEMPORARY_DIRECTORY and the ZIP and the NSIS
# installer already made in CPACK_PACKAGE_DIRECTORY: makes the MSI from the
# staged files, then the winget and Scoop manifests from the packages.
set(STAGE "${CPACK_TEMPORARY_DIRECTORY}")
set(NAME "${CPACK_PACKAGE_NAME}")
set(VERSION "${CPACK_PACKAGE_VERSION}")
set(VENDOR "${CPACK_PACKAGE_VENDOR}")
set(UPGRADE_CODE "${CPACK_OMBREL_UPGRADE_CODE}")
set(ARCH "${CPACK_OMBREL_MSI_ARCH}")
set(TITLE "${CPACK_OMBREL_TITLE}")
set(HOMEPAGE "${CPACK_OMBREL_HOMEPAGE}")
set(HELP_URL "${CPACK_OMBREL_HELP_URL}")
set(FIREWALL_RULE "${CPACK_OMBREL_FIREWALL_RULE}")
set(WXS "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.wxs")
set(MSI "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi")
set(WIXL "${CPACK_OMBREL_WIXL}")
set(MSIBUILD "${CPACK_OMBREL_MSIBUILD}")
include("${CPACK_OMBREL_SOURCE_DIR}/packaging/windows_msi.cmake")
# CPack copies it to the package folder, beside the others.
list(APPEND CPACK_EXTERNAL_BUILT_PACKAGES "${MSI}")

include("${CPACK_OMBREL_SOURCE_DIR}/packaging/WindowsManifests.cmake")
ombrel_write_manifests("${MSI}" "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip"
                       "${CPACK_PACKAGE_DIRECTORY}")
