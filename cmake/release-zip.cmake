# Run by cpack once it has staged the release: writes the zip archive from the
# staged files. The members carry the time of the commit being packed, read
# now rather than when the build was configured, so that a commit made since
# is packed with its own time; SOURCE_DATE_EPOCH, when set, takes its place.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git log -1 --format=%ct
    WORKING_DIRECTORY ${CPACK_GLSHARECHECK_SOURCE_DIR}
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE git_result)
  # Outside a git checkout: release_zip.py takes 0 as the earliest time that
  # a zip file can hold.
  if(NOT git_result EQUAL 0 OR epoch STREQUAL "")
    set(epoch 0)
  endif()
endif()

set(members)
foreach(member IN LISTS CPACK_GLSHARECHECK_MEMBERS)
  list(APPEND members ${CPACK_TEMPORARY_DIRECTORY}/${member})
endforeach()
set(archive ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip)
execute_process(COMMAND ${CPACK_GLSHARECHECK_PYTHON}
    ${CMAKE_CURRENT_LIST_DIR}/release_zip.py ${epoch} ${archive} ${members}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "could not write ${archive}")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES ${archive})
