# Makes the Windows Installer package from a staged install: every file
# found under STAGE goes into it, so the package never lists files by hand.
# It installs per machine into Program Files\NAME, adds the programs' folder
# (bin) to the system PATH and takes it off again on removal, and replaces
# any other version installed (one UpgradeCode for every version).
#   cmake -DSTAGE=DIR -DNAME=ombrel-console -DVERSION=1.0.0 -DVENDOR=TEXT
#         -DUPGRADE_CODE=GUID -DWXS=FILE -DMSI=FILE -DWIXL=PATH -DMSIBUILD=PATH
#         -P windows_msi.cmake
# The .wxs written to WXS is kept beside the package, for reading.
cmake_minimum_required(VERSION 3.20)
foreach(variable STAGE NAME VERSION VENDOR UPGRADE_CODE WXS MSI WIXL MSIBUILD)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "windows_msi.cmake: ${variable} is not set")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${STAGE}/bin")
  message(FATAL_ERROR "windows_msi.cmake: no staged install with a bin folder in ${STAGE}")
endif()

# Every code is derived from the UpgradeCode, so that each build of one
# version makes the same package: a product code for each version, and a
# component code for each installed path, the same in every version (the
# component rules of Windows Installer: one path, one code, for ever).
function(ombrel_msi_guid out name)
  string(UUID guid NAMESPACE ${UPGRADE_CODE} NAME "${name}" TYPE SHA1 UPPER)
  set(${out} ${guid} PARENT_SCOPE)
endfunction()
# An identifier Windows Installer accepts (letters, digits, '_' and '.',
# at most 72), the same for the same path.
function(ombrel_msi_id out kind path)
  string(MD5 digest "${path}")
  set(${out} ${kind}${digest} PARENT_SCOPE)
endfunction()
# XML text: the five characters that cannot stand as themselves.
function(ombrel_xml_text out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  string(REPLACE "'" "&apos;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The Directory element for the staged folder REL (empty: the install
# folder), its files each in a component of its own, then its subfolders.
# Component ids are appended to the caller's `components`.
function(ombrel_msi_directory out rel indent)
  if(rel STREQUAL "")
    set(dir "${STAGE}")
  else()
    set(dir "${STAGE}/${rel}")
  endif()
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${dir}" "${dir}/*")
  list(SORT entries)
  set(xml "")
  set(found ${components})
  foreach(entry ${entries})
    if(rel STREQUAL "")
      set(path "${entry}")
    else()
      set(path "${rel}/${entry}")
    endif()
    ombrel_xml_text(entry_xml "${entry}")
    if(IS_DIRECTORY "${dir}/${entry}")
      set(components ${found})
      ombrel_msi_directory(inner "${path}" "${indent}  ")
      set(found ${components})
      if(path STREQUAL "bin")
        set(id BINDIR)  # named: the PATH entry refers to it
      else()
        ombrel_msi_id(id d "${path}")
      endif()
      string(APPEND xml "${indent}<Directory Id=\"${id}\" Name=\"${entry_xml}\">\n"
             "${inner}${indent}</Directory>\n")
    else()
      ombrel_msi_id(id c "${path}")
      ombrel_msi_id(file_id f "${path}")
      ombrel_msi_guid(guid "component:${path}")
      ombrel_xml_text(source_xml "${path}")
      string(APPEND xml "${indent}<Component Id=\"${id}\" Guid=\"${guid}\" Win64=\"yes\">\n"
             "${indent}  <File Id=\"${file_id}\" Name=\"${entry_xml}\" Source=\"${source_xml}\""
             " KeyPath=\"yes\"/>\n${indent}</Component>\n")
      list(APPEND found ${id})
    endif()
  endforeach()
  set(components ${found} PARENT_SCOPE)
  set(${out} "${xml}" PARENT_SCOPE)
endfunction()

# The whole source: the product, a major upgrade over every other version
# (a newer one installed refuses an older package), and one feature.
function(ombrel_msi_source out)
  set(components "")
  ombrel_msi_directory(tree "" "          ")
  ombrel_msi_guid(product_code "product:${VERSION}")
  ombrel_xml_text(name_xml "${NAME}")
  ombrel_xml_text(vendor_xml "${VENDOR}")
  set(refs "")
  foreach(component ${components})
    string(APPEND refs "      <ComponentRef Id=\"${component}\"/>\n")
  endforeach()
  string(CONCAT xml
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">\n"
    "  <Product Id=\"${product_code}\" Name=\"${name_xml} ${VERSION}\" Language=\"1033\"\n"
    "           Version=\"${VERSION}\" Manufacturer=\"${vendor_xml}\" UpgradeCode=\"${UPGRADE_CODE}\">\n"
    "    <Package InstallerVersion=\"500\" Compressed=\"yes\" InstallScope=\"perMachine\"\n"
    "             Description=\"${name_xml} ${VERSION}\" Manufacturer=\"${vendor_xml}\"/>\n"
    "    <MajorUpgrade DowngradeErrorMessage=\"A newer version of ${name_xml} is installed.\"/>\n"
    "    <Media Id=\"1\" Cabinet=\"product.cab\" EmbedCab=\"yes\"/>\n"
    "    <Property Id=\"ARPNOMODIFY\" Value=\"1\"/>\n"
    "    <Directory Id=\"TARGETDIR\" Name=\"SourceDir\">\n"
    "      <Directory Id=\"ProgramFiles64Folder\">\n"
    "        <Directory Id=\"INSTALLDIR\" Name=\"${name_xml}\">\n"
    "${tree}"
    "        </Directory>\n"
    "      </Directory>\n"
    "    </Directory>\n"
    "    <Feature Id=\"Complete\" Title=\"${name_xml}\" Level=\"1\">\n"
    "${refs}"
    "    </Feature>\n"
    "  </Product>\n"
    "</Wix>\n")
  set(${out} "${xml}" PARENT_SCOPE)
endfunction()

# Runs a tool in the staged folder, where wixl reads the files from (it
# takes no absolute source path); a failure stops the package with the tool's own words.
function(ombrel_msi_run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "windows_msi.cmake: ${command} failed (${status}): ${output}")
  endif()
endfunction()

ombrel_msi_source(source)
file(WRITE "${WXS}" "${source}")
file(REMOVE "${MSI}")
ombrel_msi_run(${WIXL} --arch x64 --output "${MSI}" "${WXS}")
# wixl writes no Environment table: the PATH entry is added to the package
# afterwards, with the standard actions that write and remove it. '=' sets
# it on install, '-' removes it on removal, '*' is the system's PATH rather
# than the user's, and [~] keeps what PATH held: the folder goes at its end.
file(GLOB bin_files RELATIVE "${STAGE}/bin" "${STAGE}/bin/*")
list(SORT bin_files)
list(GET bin_files 0 first_bin_file)
ombrel_msi_id(path_component c "bin/${first_bin_file}")
get_filename_component(msi_dir "${MSI}" DIRECTORY)
set(environment_table "${msi_dir}/Environment.idt")
file(WRITE "${environment_table}"
     "Environment\tName\tValue\tComponent_\n"
     "s72\tl255\tL255\ts72\n"
     "Environment\tEnvironment\n"
     "PATH\t=-*PATH\t[~];[BINDIR]\t${path_component}\n")
ombrel_msi_run(${MSIBUILD} "${MSI}" -i "${environment_table}"
  -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
  -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)")
file(REMOVE "${environment_table}")
