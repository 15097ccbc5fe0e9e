# Read by cpack once for each kind of package it makes: a Debian package
# also gets the files only Debian uses, installed as the "debian" component
# beside everything a plain install puts in place.
if(CPACK_GENERATOR STREQUAL "DEB")
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build_dir)
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 1 project_name)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${build_dir} ${project_name} debian /)
endif()
