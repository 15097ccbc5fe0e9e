# The manifests that publish the Windows packages, written from the packages
# themselves: a winget manifest set for the MSI (its SHA-256, and the product
# and upgrade codes read from its Property table) and a Scoop manifest for
# the ZIP (its SHA-256, and the programs found in its bin folder). Read by
# WindowsRelease.cmake inside CPack, where the CPACK_ variables are set.

# A YAML scalar in single quotes, where a quote is written twice.
function(ombrel_yaml_text out text)
  string(REPLACE "'" "''" text "${text}")
  set(${out} "'${text}'" PARENT_SCOPE)
endfunction()

# A JSON string: backslashes and quotes escaped (no control characters
# come into these texts).
function(ombrel_json_text out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# The value of PROPERTY in the MSI's Property table.
function(ombrel_msi_property out msi property)
  execute_process(COMMAND "${CPACK_OMBREL_MSIINFO}" export "${msi}" Property
                  RESULT_VARIABLE status OUTPUT_VARIABLE table ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot read the Property table of ${msi}: ${error}")
  endif()
  if(NOT table MATCHES "(^|\n)${property}\t([^\r\n]*)")
    message(FATAL_ERROR "${msi} has no ${property}")
  endif()
  set(${out} "${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()

# The programs of the install (bin/*.exe), named without .exe.
function(ombrel_release_programs out)
  file(GLOB programs RELATIVE "${CPACK_TEMPORARY_DIRECTORY}/bin"
       "${CPACK_TEMPORARY_DIRECTORY}/bin/*.exe")
  list(TRANSFORM programs REPLACE "\\.exe$" "")
  list(SORT programs)
  set(${out} ${programs} PARENT_SCOPE)
endfunction()

# The winget set: the version file, the installer file and the default
# locale's file, in DIR/PackageIdentifier/VERSION.
function(ombrel_write_winget msi dir)
  set(id Ombrel.OmbrelConsole)
  set(version "${CPACK_PACKAGE_VERSION}")
  set(schema "1.6.0")
  if(CPACK_OMBREL_MSI_ARCH STREQUAL "x64")
    set(architecture x64)
  else()
    set(architecture x86)
  endif()
  file(SHA256 "${msi}" sha256)
  string(TOUPPER "${sha256}" sha256)
  ombrel_msi_property(product_code "${msi}" ProductCode)
  ombrel_msi_property(upgrade_code "${msi}" UpgradeCode)
  ombrel_msi_property(product_name "${msi}" ProductName)
  get_filename_component(msi_name "${msi}" NAME)
  ombrel_yaml_text(url "${CPACK_OMBREL_RELEASE_URL}/${msi_name}")
  ombrel_yaml_text(publisher "${CPACK_PACKAGE_VENDOR}")
  ombrel_yaml_text(summary "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
  ombrel_yaml_text(display_name "${product_name}")
  ombrel_yaml_text(location "%ProgramFiles%\\${CPACK_PACKAGE_INSTALL_DIRECTORY}")
  ombrel_release_programs(programs)
  set(commands "")
  foreach(program ${programs})
    string(APPEND commands "- ${program}\n")
  endforeach()
  set(head "PackageIdentifier: ${id}\nPackageVersion: '${version}'\n")
  set(tail "ManifestVersion: ${schema}\n")
  set(out "${dir}/${id}/${version}")
  file(REMOVE_RECURSE "${out}")
  file(WRITE "${out}/${id}.yaml"
       "# yaml-language-server: $schema=https://aka.ms/winget-manifest.version.${schema}.schema.json\n"
       "${head}DefaultLocale: en-US\nManifestType: version\n${tail}")
  file(WRITE "${out}/${id}.installer.yaml"
       "# yaml-language-server: $schema=https://aka.ms/winget-manifest.installer.${schema}.schema.json\n"
       "${head}InstallerType: msi\nScope: machine\nInstallModes:\n- silent\n- silentWithProgress\n"
       "UpgradeBehavior: install\nCommands:\n${commands}"
       "ProductCode: '${product_code}'\n"
       "AppsAndFeaturesEntries:\n- DisplayName: ${display_name}\n  Publisher: ${publisher}\n"
       "  DisplayVersion: '${version}'\n  ProductCode: '${product_code}'\n"
       "  UpgradeCode: '${upgrade_code}'\n"
       "InstallationMetadata:\n  DefaultInstallLocation: ${location}\n"
       "Installers:\n- Architecture: ${architecture}\n  InstallerUrl: ${url}\n  InstallerSha256: ${sha256}\n"
       "ManifestType: installer\n${tail}")
  file(WRITE "${out}/${id}.locale.en-US.yaml"
       "# yaml-language-server: $schema=https://aka.ms/winget-manifest.defaultLocale.${schema}.schema.json\n"
       "${head}PackageLocale: en-US\nPublisher: ${publisher}\nPackageName: ${CPACK_PACKAGE_NAME}\n"
       "License: MIT\nShortDescription: ${summary}\nMoniker: ombrel\n"
       "ManifestType: defaultLocale\n${tail}")
  message(STATUS "winget manifests: ${out}")
endfunction()

# The Scoop manifest, DIR/ombrel-console.json: the ZIP unpacked, its top
# folder taken away, the programs shimmed onto the user's PATH. The ZIP is
# given under its bitness in "architecture" (64bit or 32bit), so that the
# two builds' manifests merge into one; checkver finds a newer version
# among the release folder's ZIPs, and autoupdate names its ZIP by the
# same pattern as this one, $version for the version (Scoop works the
# hash out from the file itself).
function(ombrel_write_scoop zip dir)
  file(SHA256 "${zip}" sha256)
  get_filename_component(zip_name "${zip}" NAME)
  string(REGEX REPLACE "\\.zip$" "" top "${zip_name}")
  set(version "${CPACK_PACKAGE_VERSION}")
  set(url "${CPACK_OMBREL_RELEASE_URL}/${zip_name}")
  if(CPACK_OMBREL_MSI_ARCH STREQUAL "x64")
    set(bits 64bit)
  else()
    set(bits 32bit)
  endif()
  ombrel_release_programs(programs)
  set(json "{}")
  foreach(field version description homepage license)
    set(value_version "${version}")
    set(value_description "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
    set(value_homepage "${CPACK_OMBREL_HOMEPAGE}")
    set(value_license "MIT")
    ombrel_json_text(value "${value_${field}}")
    string(JSON json SET "${json}" ${field} "${value}")
  endforeach()
  # The package, and the autoupdate's pattern of it.
  ombrel_json_text(url_json "${url}")
  ombrel_json_text(hash_json "${sha256}")
  ombrel_json_text(top_json "${top}")
  string(JSON json SET "${json}" architecture
         "{\"${bits}\": {\"url\": ${url_json}, \"hash\": ${hash_json}, \"extract_dir\": ${top_json}}}")
  string(JSON json SET "${json}" bin "[]")
  set(index 0)
  foreach(program ${programs})
    ombrel_json_text(value "bin\\${program}.exe")
    string(JSON json SET "${json}" bin ${index} "${value}")
    math(EXPR index "${index} + 1")
  endforeach()
  # checkver reads the folder above the version's own (the releases).
  string(REGEX REPLACE "/[^/]*/?$" "" release_folder "${CPACK_OMBREL_RELEASE_URL}")
  string(REPLACE "${version}" "([\\d.]+)" pattern "${zip_name}")
  string(REPLACE "." "\\." pattern "${pattern}")
  string(REPLACE "([\\d\\.]+)" "([\\d.]+)" pattern "${pattern}")
  ombrel_json_text(folder_json "${release_folder}")
  ombrel_json_text(pattern_json "${pattern}")
  string(JSON json SET "${json}" checkver "{\"url\": ${folder_json}, \"regex\": ${pattern_json}}")
  string(REPLACE "${version}" "$version" next_url "${url}")
  string(REPLACE "${version}" "$version" next_top "${top}")
  ombrel_json_text(next_url_json "${next_url}")
  ombrel_json_text(next_top_json "${next_top}")
  string(JSON json SET "${json}" autoupdate
         "{\"architecture\": {\"${bits}\": {\"url\": ${next_url_json}, \"extract_dir\": ${next_top_json}}}}")
  file(WRITE "${dir}/${CPACK_PACKAGE_NAME}.json" "${json}\n")
  message(STATUS "Scoop manifest: ${dir}/${CPACK_PACKAGE_NAME}.json")
endfunction()

# Both, from the MSI and the ZIP just made, under DIR/winget and DIR/scoop.
function(ombrel_write_manifests msi zip dir)
  foreach(package "${msi}" "${zip}")
    if(NOT EXISTS "${package}")
      message(FATAL_ERROR "no ${package} to write the manifests from: the ZIP is made first")
    endif()
  endforeach()
  ombrel_write_winget("${msi}" "${dir}/winget")
  ombrel_write_scoop("${zip}" "${dir}/scoop")
endfunction()
