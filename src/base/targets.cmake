# The build stamp (base/build_stamp.cc), fixed when the build is configured:
# the commit count of the source tree as its revision (-1 outside a git
# checkout), a build id derived from the commit and the build directory, and
# the shipped library as the target label.
find_package(Git QUIET)
set(QEL_BUILD_CHANGELIST -1)
set(QEL_BUILD_COMMIT "none")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE qel_commit_count OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE qel_git_result ERROR_QUIET)
  if(qel_git_result EQUAL 0 AND qel_commit_count MATCHES "^[1-9][0-9]*$")
    set(QEL_BUILD_CHANGELIST ${qel_commit_count})
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE QEL_BUILD_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
  endif()
endif()
string(UUID QEL_BUILD_ID NAMESPACE 6ba7b811-9dad-11d1-80b4-00c04fd430c8
  NAME "${QEL_BUILD_COMMIT} ${CMAKE_BINARY_DIR}" TYPE SHA1)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/build_stamp.cc
  PROPERTIES COMPILE_DEFINITIONS
  "QEL_BUILD_ID=\"${QEL_BUILD_ID}\";QEL_BUILD_CHANGELIST=${QEL_BUILD_CHANGELIST};QEL_BUILD_TARGET_LABEL=\"qel_telemetry_reader\";QEL_BUILD_PROPERTY=0")
# The test checks the library's stamp against the configured one.
if(TARGET build_stamp_test)
  target_compile_definitions(build_stamp_test PRIVATE
    QEL_EXPECTED_BUILD_ID="${QEL_BUILD_ID}"
    QEL_EXPECTED_BUILD_CHANGELIST=${QEL_BUILD_CHANGELIST})
endif()
