# The install's first step (CMakeLists.txt passes flashimg_install_dirs, the folders it
# installs into): notes the folders this install will make, before it makes them, so that the
# uninstall target removes those (once empty) and never one that was there before, such as a
# man1 holding other pages. Sets, for install_record.cmake:
#   flashimg_staging      whether this is CPack's staging install, which is not recorded: it
#                         would replace the record of the real one (as it replaces
#                         install_manifest.txt)
#   flashimg_root         where the files go, DESTDIR and prefix
#   flashimg_new_folders  the folders missing now, each below the one holding it
set(flashimg_staging FALSE)
if("$ENV{DESTDIR}" MATCHES "/_CPack_Packages/")
  set(flashimg_staging TRUE)
endif()
set(flashimg_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(flashimg_new_folders)
foreach(dir IN LISTS flashimg_install_dirs)
  if(IS_ABSOLUTE "${dir}")
    set(dir "$ENV{DESTDIR}${dir}")
  else()
    set(dir "${flashimg_root}/${dir}")
  endif()
  cmake_path(NORMAL_PATH dir)
  string(REGEX REPLACE "(.)/+$" "\\1" dir "${dir}")
  while(NOT EXISTS "${dir}" AND NOT IS_SYMLINK "${dir}")
    list(APPEND flashimg_new_folders "${dir}")
    cmake_path(GET dir PARENT_PATH dir)
  endwhile()
endforeach()
