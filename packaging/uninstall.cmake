# cmake -DRECORD=<build>/install_record.cmake -P uninstall.cmake (the uninstall target):
# removes the files the last install from that build folder put in place, then, deepest
# first, each folder that install made, where it is empty now. A folder that was there
# before the install is never removed, nor one that holds anything else.
if(NOT RECORD OR NOT EXISTS "${RECORD}")
  message(FATAL_ERROR "nothing to uninstall: no install from this build folder is recorded (${RECORD})")
endif()
include("${RECORD}")

foreach(file IN LISTS flashimg_installed_files)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    if(IS_DIRECTORY "${file}" AND NOT IS_SYMLINK "${file}")
      message(WARNING "kept ${file}: a folder is now where the install put a file")
      continue()
    endif()
    message(STATUS "Removing: ${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      message(FATAL_ERROR "cannot remove ${file}")
    endif()
  endif()
endforeach()

# A folder's path sorts after its parent's (which is a prefix of it), so in descending order
# every folder comes before the one holding it.
set(folders ${flashimg_installed_folders})
list(SORT folders ORDER DESCENDING)
foreach(dir IN LISTS folders)
  if(NOT IS_DIRECTORY "${dir}" OR IS_SYMLINK "${dir}")
    continue()
  endif()
  # rmdir removes a folder only while it is empty, in one step.
  execute_process(COMMAND rmdir -- "${dir}" RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0)
    message(STATUS "Removing: ${dir}/")
  else()
    message(STATUS "Keeping: ${dir}/ (not empty)")
  endif()
endforeach()
file(REMOVE "${RECORD}")
