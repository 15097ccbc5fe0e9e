# Makes the Windows Installer package from a staged install: every file
# found under STAGE goes into it, so the package never lists files by hand.
# It installs per machine into Program Files\NAME (the 32-bit Program Files
# for ARCH x86), adds the programs' folder (bin) to the system PATH and
# takes it off again on removal, and replaces any other version of its
# bitness installed (one UpgradeCode for every version). For operators it
# adds Start-menu shortcuts (the console started in the device-list folder,
# that folder, the README), the device-list folder with an example list
# (examples/devlist.txt) when none is there, kept at removal, the help and
# homepage links of Programs and Features, and, unless FIREWALL=0 is given
# to msiexec, the Windows Defender Firewall rule FIREWALL_RULE that lets
# replies in for the installed programs, deleted again at removal.
#   cmake -DSTAGE=DIR -DNAME=ombrel-console -DTITLE="ombrel-console (32-bit)"
#         -DVERSION=1.0.0 -DVENDOR=TEXT -DARCH=x64|x86 -DUPGRADE_CODE=GUID
#         -DHOMEPAGE=URL -DHELP_URL=URL -DFIREWALL_RULE=NAME -DWXS=FILE
#         -DMSI=FILE -DWIXL=PATH -DMSIBUILD=PATH -P windows_msi.cmake
# The .wxs written to WXS is kept beside the package, for reading.
cmake_minimum_required(VERSION 3.20)
foreach(variable STAGE NAME TITLE VERSION VENDOR ARCH UPGRADE_CODE HOMEPAGE HELP_URL FIREWALL_RULE WXS MSI
                 WIXL MSIBUILD)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "windows_msi.cmake: ${variable} is not set")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${STAGE}/bin" OR NOT EXISTS "${STAGE}/examples/devlist.txt")
  message(FATAL_ERROR "windows_msi.cmake: no staged install with bin and examples/devlist.txt in ${STAGE}")
endif()
if(ARCH STREQUAL "x64")
  set(win64 yes)
  set(program_files ProgramFiles64Folder)
elseif(ARCH STREQUAL "x86")
  set(win64 no)
  set(program_files ProgramFilesFolder)
else()
  message(FATAL_ERROR "windows_msi.cmake: ARCH is ${ARCH}, not x64 or x86")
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
      string(APPEND xml "${indent}<Component Id=\"${id}\" Guid=\"${guid}\" Win64=\"${win64}\">\n"
             "${indent}  <File Id=\"${file_id}\" Name=\"${entry_xml}\" Source=\"${source_xml}\""
             " KeyPath=\"yes\"/>\n${indent}</Component>\n")
      list(APPEND found ${id})
    endif()
  endforeach()
  set(components ${found} PARENT_SCOPE)
  set(${out} "${xml}" PARENT_SCOPE)
endfunction()

# The operators' parts, in components of their own: the Start-menu
# folder's shortcuts (a registry value their key path, as a shortcut is
# none), and the device-list folder LISTDIR with its example list, which a
# list already there keeps (NeverOverwrite) and removal leaves (Permanent).
function(ombrel_msi_operator_parts out)
  ombrel_msi_guid(menu_guid "component:start-menu")
  ombrel_msi_guid(list_guid "component:device-list")
  ombrel_msi_id(console f "bin/ombrel-console.exe")
  ombrel_msi_id(readme f "README.md")
  string(CONCAT xml
    "    <DirectoryRef Id=\"MENUDIR\">\n"
    "      <Component Id=\"cStartMenu\" Guid=\"${menu_guid}\" Win64=\"${win64}\">\n"
    "        <Shortcut Id=\"sConsole\" Name=\"ombrel-console\" Target=\"[#${console}]\"\n"
    "                  WorkingDirectory=\"LISTDIR\" Description=\"The console, in the device list's folder\"/>\n"
    "        <Shortcut Id=\"sDeviceList\" Name=\"Device list folder\" Target=\"[LISTDIR]\"\n"
    "                  Description=\"The folder of devlist.txt, which the console reads\"/>\n"
    "        <Shortcut Id=\"sReadme\" Name=\"README\" Target=\"[#${readme}]\"/>\n"
    "        <RemoveFolder Id=\"rStartMenu\" On=\"uninstall\"/>\n"
    "        <RegistryValue Root=\"HKLM\" Key=\"Software\\${NAME}\\${ARCH}\" Name=\"StartMenu\"\n"
    "                       Type=\"integer\" Value=\"1\" KeyPath=\"yes\"/>\n"
    "      </Component>\n"
    "    </DirectoryRef>\n"
    "    <DirectoryRef Id=\"LISTDIR\">\n"
    "      <Component Id=\"cDeviceList\" Guid=\"${list_guid}\" Win64=\"${win64}\" Permanent=\"yes\"\n"
    "                 NeverOverwrite=\"yes\">\n"
    "        <File Id=\"fDeviceList\" Name=\"devlist.txt\" Source=\"examples/devlist.txt\" KeyPath=\"yes\"/>\n"
    "      </Component>\n"
    "    </DirectoryRef>\n")
  set(${out} "${xml}" PARENT_SCOPE)
endfunction()

# The whole source: the product, a major upgrade over every other version
# (a newer one installed refuses an older package), the links of Programs
# and Features, and one feature.
function(ombrel_msi_source out)
  set(components "")
  ombrel_msi_directory(tree "" "          ")
  list(APPEND components cStartMenu cDeviceList)
  ombrel_msi_operator_parts(operator)
  ombrel_msi_guid(product_code "product:${VERSION}")
  ombrel_xml_text(name_xml "${NAME}")
  ombrel_xml_text(title_xml "${TITLE}")
  ombrel_xml_text(vendor_xml "${VENDOR}")
  ombrel_xml_text(homepage_xml "${HOMEPAGE}")
  ombrel_xml_text(help_xml "${HELP_URL}")
  set(refs "")
  foreach(component ${components})
    string(APPEND refs "      <ComponentRef Id=\"${component}\"/>\n")
  endforeach()
  string(CONCAT xml
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">\n"
    "  <Product Id=\"${product_code}\" Name=\"${title_xml} ${VERSION}\" Language=\"1033\"\n"
    "           Version=\"${VERSION}\" Manufacturer=\"${vendor_xml}\" UpgradeCode=\"${UPGRADE_CODE}\">\n"
    "    <Package InstallerVersion=\"500\" Compressed=\"yes\" InstallScope=\"perMachine\"\n"
    "             Description=\"${title_xml} ${VERSION}\" Manufacturer=\"${vendor_xml}\"/>\n"
    "    <MajorUpgrade DowngradeErrorMessage=\"A newer version of ${name_xml} is installed.\"/>\n"
    "    <Media Id=\"1\" Cabinet=\"product.cab\" EmbedCab=\"yes\"/>\n"
    "    <Property Id=\"ARPNOMODIFY\" Value=\"1\"/>\n"
    "    <Property Id=\"ARPURLINFOABOUT\" Value=\"${homepage_xml}\"/>\n"
    "    <Property Id=\"ARPHELPLINK\" Value=\"${help_xml}\"/>\n"
    "    <Property Id=\"FIREWALL\" Value=\"1\"/>\n"
    "    <Directory Id=\"TARGETDIR\" Name=\"SourceDir\">\n"
    "      <Directory Id=\"${program_files}\">\n"
    "        <Directory Id=\"INSTALLDIR\" Name=\"${name_xml}\">\n"
    "${tree}"
    "        </Directory>\n"
    "      </Directory>\n"
    "      <Directory Id=\"ProgramMenuFolder\">\n"
    "        <Directory Id=\"MENUDIR\" Name=\"${title_xml}\"/>\n"
    "      </Directory>\n"
    "      <Directory Id=\"LISTDIR\" Name=\"${name_xml}\"/>\n"
    "    </Directory>\n"
    "${operator}"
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
ombrel_msi_run(${WIXL} --arch ${ARCH} --output "${MSI}" "${WXS}")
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

# The device-list folder, LISTDIR: Public Documents\NAME (every user of the
# machine may change files there, and Explorer shows it under Documents),
# unless msiexec is given LISTDIR=FOLDER. Windows Installer has no property
# for Public Documents, so the folder is set from %PUBLIC% before the
# folders are resolved (CostFinalize, 1000), in both sequences.
set(sql "")
function(ombrel_msi_sql query)
  set(sql ${sql} -q "${query}" PARENT_SCOPE)
endfunction()
ombrel_msi_sql("INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('SetDeviceListFolder', 51, 'LISTDIR', '[%PUBLIC]\\Documents\\${NAME}\\')")
foreach(sequence InstallExecuteSequence InstallUISequence)
  ombrel_msi_sql("INSERT INTO `${sequence}` (`Action`, `Condition`, `Sequence`) VALUES ('SetDeviceListFolder', 'NOT LISTDIR', 990)")
endforeach()
# The firewall rule: netsh run without a window, in the root folder
# (TARGETDIR: a removal has deleted the install folder by then, and a
# program cannot start in a folder that is gone),
# deferred and as the system (not the user: a rule needs administrator
# rights), a failure not stopping the install (type 34 + 0x40 + 0x400 +
# 0x800). Every run first deletes the rules of that name (on removal, and so
# that a repair or an upgrade never doubles them), then, unless FIREWALL=0
# or on removal, adds one for each program in bin.
# The netsh of the package's bitness: SystemFolder is the 32-bit system
# folder (SysWOW64) on 64-bit Windows, System64Folder the 64-bit one.
if(ARCH STREQUAL "x64")
  set(netsh "\"[System64Folder]netsh.exe\" advfirewall firewall")
else()
  set(netsh "\"[SystemFolder]netsh.exe\" advfirewall firewall")
endif()
ombrel_msi_sql("INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('FirewallDelete', 3170, 'TARGETDIR', '${netsh} delete rule name=\"${FIREWALL_RULE}\"')")
ombrel_msi_sql("INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('FirewallDelete', 6000)")
set(step 1)
foreach(file ${bin_files})
  if(NOT file MATCHES "\\.exe$")
    continue()
  endif()
  ombrel_msi_id(file_id f "bin/${file}")
  ombrel_msi_sql("INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('FirewallAdd${step}', 3170, 'TARGETDIR', '${netsh} add rule name=\"${FIREWALL_RULE}\" dir=in action=allow protocol=UDP program=\"[#${file_id}]\" enable=yes')")
  math(EXPR sequence "6000 + ${step}")
  ombrel_msi_sql("INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('FirewallAdd${step}', 'FIREWALL=\"1\" AND NOT REMOVE~=\"ALL\"', ${sequence})")
  math(EXPR step "${step} + 1")
endforeach()
# wixl ignores a component's Permanent and NeverOverwrite: the device
# list's are set here (0x10 + 0x80, and 0x100 for a 64-bit component).
if(ARCH STREQUAL "x64")
  set(list_attributes 400)
else()
  set(list_attributes 144)
endif()
ombrel_msi_sql("UPDATE `Component` SET `Attributes` = ${list_attributes} WHERE `Component` = 'cDeviceList'")
ombrel_msi_run(${MSIBUILD} "${MSI}" ${sql})
