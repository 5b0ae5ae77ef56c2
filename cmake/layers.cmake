# The libraries of the layers in FLASHIMG_LAYERS, lowest first: flashimg_<layer> from the
# sources in flashimg_<layer>_sources, linking the layer below it (and through it the rest).
# flashimg_<layer>_private names the headers of a layer that only its own code includes.
#
# Every header is reached through links made here in the build folder: a layer's public
# headers in layers/<layer>/<layer>/, its private ones in layers/<layer>-private/<layer>/. A
# layer's library is compiled against its own two folders and, through what it links, the
# public ones of the layers below; so an include of a header of a layer above, or of another
# layer's private one, names a file that is not there and fails to build. Each layer's
# headers are compiled together in its own setting too (flashimg_<layer>_headers), which holds
# the headers that no source of their layer includes to the same rule.

set(flashimg_layer_links "${CMAKE_BINARY_DIR}/layers")
# Made anew each time, so that no link outlives its header's move, rename or privacy.
file(REMOVE_RECURSE "${flashimg_layer_links}")
set(flashimg_layer_below "")
foreach(layer IN LISTS FLASHIMG_LAYERS)
  set(folder "src/${layer}")
  if(NOT IS_DIRECTORY "${PROJECT_SOURCE_DIR}/${folder}")
    message(FATAL_ERROR "FLASHIMG_LAYERS names ${layer}, but there is no ${folder}/")
  endif()
  # A source compiled in another layer's library would be held to that layer's rule.
  foreach(source IN LISTS flashimg_${layer}_sources)
    cmake_path(GET source PARENT_PATH source_folder)
    if(NOT source_folder STREQUAL folder)
      message(FATAL_ERROR "${source} is in flashimg_${layer}_sources; the sources of ${folder}/ only belong there")
    endif()
  endforeach()
  file(GLOB found CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/${folder}/*.cpp")
  foreach(source IN LISTS found)
    if(NOT source IN_LIST flashimg_${layer}_sources)
      message(FATAL_ERROR "${source} is in no library: add it to flashimg_${layer}_sources in CMakeLists.txt")
    endif()
  endforeach()

  file(GLOB headers CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/${folder}/*.h")
  foreach(header IN LISTS flashimg_${layer}_private)
    if(NOT header IN_LIST headers)
      message(FATAL_ERROR "flashimg_${layer}_private names ${header}, which is no header of ${folder}/")
    endif()
  endforeach()
  set(public "${flashimg_layer_links}/${layer}")
  set(private "${flashimg_layer_links}/${layer}-private")
  file(MAKE_DIRECTORY "${public}/${layer}" "${private}/${layer}")
  set(all_headers "")
  foreach(header IN LISTS headers)
    cmake_path(GET header FILENAME name)
    if(header IN_LIST flashimg_${layer}_private)
      set(links "${private}")
    else()
      set(links "${public}")
    endif()
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${header}" "${links}/${layer}/${name}" SYMBOLIC)
    string(APPEND all_headers "#include \"${layer}/${name}\"\n")
  endforeach()

  add_library(flashimg_${layer} STATIC ${flashimg_${layer}_sources})
  target_include_directories(flashimg_${layer} PUBLIC "${public}" PRIVATE "${private}")
  if(flashimg_layer_below)
    target_link_libraries(flashimg_${layer} PUBLIC flashimg_${flashimg_layer_below})
  endif()

  # Written only when it changes, so that a new configure compiles it again only then.
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/layer_headers/${layer}.cpp" CONTENT "${all_headers}")
  add_library(flashimg_${layer}_headers OBJECT "${CMAKE_BINARY_DIR}/layer_headers/${layer}.cpp")
  target_link_libraries(flashimg_${layer}_headers PRIVATE flashimg_${layer})
  target_include_directories(flashimg_${layer}_headers PRIVATE "${private}")
  set(flashimg_layer_below ${layer})
endforeach()

# Every layer: what the tool and the tests link.
add_library(flashimg_core INTERFACE)
target_link_libraries(flashimg_core INTERFACE flashimg_${flashimg_layer_below})
