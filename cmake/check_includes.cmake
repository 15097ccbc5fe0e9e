# The layers' includes: each file of a layer's folder (its tests aside)
# includes only headers of its own folder and of the folders whose
# libraries it links, found as the compiler finds them: beside the file
# first, then on the include path. A path that climbs out ("../engine/x.h")
# or an include path that holds src/ itself is refused too.
#
#   cmake -DSOURCE_ROOT=<src> -DLAYERS=<folder of the targets' files> -P check_includes.cmake
#
# Each target's file (written at generation) sets `folder` (its sources'
# folder) and `dirs` (its include path, the linked libraries' included).

cmake_minimum_required(VERSION 3.20)
cmake_path(SET root NORMALIZE "${SOURCE_ROOT}/")

# The layer folder ("core") a path lies in, or "" when outside the sources;
# "/" for a path that is the sources' folder itself.
function(layer_of path out)
  cmake_path(SET normal NORMALIZE "${path}/")  # the folder itself is inside it too
  cmake_path(IS_PREFIX root "${normal}" NORMALIZE inside)
  if(NOT inside)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  cmake_path(RELATIVE_PATH normal BASE_DIRECTORY "${root}" OUTPUT_VARIABLE relative)
  string(REGEX REPLACE "/.*" "" first "${relative}")
  if(first STREQUAL "" OR first STREQUAL ".")
    set(first "/")
  endif()
  set(${out} "${first}" PARENT_SCOPE)
endfunction()

# Every folder's include path and the folders it may include from.
file(GLOB target_files "${LAYERS}/*.cmake")
if(NOT target_files)
  message(FATAL_ERROR "no layer is listed in ${LAYERS}")
endif()
set(folders "")
set(faults 0)
foreach(target_file ${target_files})
  include(${target_file})
  get_filename_component(target ${target_file} NAME_WE)
  layer_of("${folder}/x" own)
  list(APPEND folders ${own})
  list(APPEND dirs_${own} ${dirs})
  list(APPEND allowed_${own} ${own})
  foreach(dir ${dirs})
    layer_of("${dir}" layer)
    if(layer STREQUAL "/")
      message(SEND_ERROR "${target}: the sources' folder ${dir} is on its include path, "
                         "which puts every layer's headers in its reach")
      math(EXPR faults "${faults} + 1")
    elseif(NOT layer STREQUAL "")
      list(APPEND allowed_${own} ${layer})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES folders)

# Where the compiler finds `name` included from `file`: beside it, then on `dirs`.
function(resolve file name dirs out)
  get_filename_component(here "${file}" DIRECTORY)
  foreach(dir "${here}" ${dirs})
    if(EXISTS "${dir}/${name}")
      cmake_path(SET found NORMALIZE "${dir}/${name}")
      set(${out} "${found}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

foreach(folder ${folders})
  list(REMOVE_DUPLICATES allowed_${folder})
  file(GLOB_RECURSE files "${root}${folder}/*.h" "${root}${folder}/*.cpp")
  list(FILTER files EXCLUDE REGEX "_test\\.cpp$")
  foreach(file ${files})
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" name "${line}")
      resolve("${file}" "${name}" "${dirs_${folder}}" found)
      if(found STREQUAL "")
        # Not found where this folder's build looks: a header of another
        # folder named by a path that only some other include path reaches.
        file(GLOB_RECURSE elsewhere "${root}*/${name}")
        if(elsewhere)
          list(GET elsewhere 0 found)
        endif()
      endif()
      layer_of("${found}" layer)
      if(layer STREQUAL "" OR layer IN_LIST allowed_${folder})
        continue()
      endif()
      cmake_path(RELATIVE_PATH file BASE_DIRECTORY "${root}" OUTPUT_VARIABLE shown)
      list(JOIN allowed_${folder} ", " may)
      message(SEND_ERROR "src/${shown}: includes \"${name}\", a header of src/${layer}; "
                         "src/${folder} may include only from ${may}")
      math(EXPR faults "${faults} + 1")
    endforeach()
  endforeach()
endforeach()

list(LENGTH folders count)
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} faults in the layers' includes")
endif()
message(STATUS "the includes of ${count} folders keep to their layers")
