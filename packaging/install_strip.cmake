# After the tool is installed: a stripped install (cmake --install --strip, and the package)
# also drops the compiler's notes, as Debian's own strip does. CMakeLists.txt passes
# flashimg_objcopy and flashimg_installed_tool (the tool's path below the prefix).
if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND "${flashimg_objcopy}" --remove-section=.comment --remove-section=.note
                          "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${flashimg_installed_tool}"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
