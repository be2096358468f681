# Recording atrace libraries, one directory per variant under
# ${CMAKE_BINARY_DIR}/fake_atrace/: "cutils" holds a full libcutils.so,
# "android" a full libandroid.so, "sync_only" a libcutils.so without the two
# asynchronous entry points; "none" stays empty. Tests pick a variant through
# the library path of a child process.
set(QEL_FAKE_ATRACE_ROOT ${CMAKE_BINARY_DIR}/fake_atrace)
file(MAKE_DIRECTORY ${QEL_FAKE_ATRACE_ROOT}/none)

function(qel_fake_atrace variant library)
  set(target fake_atrace_${variant})
  add_library(${target} SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_atrace.c)
  target_compile_definitions(${target} PRIVATE ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${library} PREFIX "lib" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${QEL_FAKE_ATRACE_ROOT}/${variant}
    C_VISIBILITY_PRESET hidden)
  add_dependencies(scoped_trace_test ${target})
endfunction()

qel_fake_atrace(cutils cutils)
qel_fake_atrace(android android)
qel_fake_atrace(sync_only cutils QEL_FAKE_ATRACE_NO_ASYNC)

target_compile_definitions(scoped_trace_test PRIVATE
  QEL_FAKE_ATRACE_ROOT="${QEL_FAKE_ATRACE_ROOT}")
