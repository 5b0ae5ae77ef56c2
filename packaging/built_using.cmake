# CPack's post-build step: gives each .deb it made the Built-Using field that CMakeLists.txt
# found (CPack's DEB generator writes no such field). dpkg-deb unpacks the package, the field
# goes into its control file before the description, and dpkg-deb builds it again in place.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(folder "${deb}" DIRECTORY)
  set(tree "${folder}/built-using")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${DPKG_DEB}" --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  if(control MATCHES "(^|\n)Built-Using:")
    message(FATAL_ERROR "${deb} has a Built-Using field already")
  endif()
  string(REPLACE "\nDescription:" "\nBuilt-Using: ${CPACK_FLASHIMG_BUILT_USING}\nDescription:" control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  execute_process(COMMAND "${DPKG_DEB}" --root-owner-group --build "${tree}" "${deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "${deb}: Built-Using: ${CPACK_FLASHIMG_BUILT_USING}")
endforeach()
