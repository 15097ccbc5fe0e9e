# Where the Wireshark dissector is installed: OMBREL_WIRESHARK_PLUGIN_DIR.
# By default Wireshark's own folder for Lua plugins, as its development
# files (wireshark.pc) give it, so that Wireshark and tshark load the
# dissector at once; without them, lib/wireshark/plugins under the install
# prefix, where a Wireshark installed with that prefix looks. A cross build
# never asks this machine's Wireshark.
set(wireshark_lua_dir "${CMAKE_INSTALL_LIBDIR}/wireshark/plugins")
set(wireshark_source "no Wireshark development files: under the install prefix")
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND AND NOT CMAKE_CROSSCOMPILING)
  pkg_get_variable(wireshark_plugin_dir wireshark plugindir)
  if(wireshark_plugin_dir)
    # Compiled plugins go in a folder named after Wireshark's version (4.0);
    # Lua plugins are read from the folder above it.
    string(REGEX REPLACE "/[0-9]+(\\.[0-9]+)*/?$" "" wireshark_lua_dir "${wireshark_plugin_dir}")
    set(wireshark_source "Wireshark's own, from wireshark.pc")
  endif()
endif()
set(OMBREL_WIRESHARK_PLUGIN_DIR "${wireshark_lua_dir}"
    CACHE PATH "Folder the Wireshark dissector is installed to (relative: under the prefix)")
message(STATUS "Wireshark dissector folder: ${OMBREL_WIRESHARK_PLUGIN_DIR} (default: ${wireshark_source})")
