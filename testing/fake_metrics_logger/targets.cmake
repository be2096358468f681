# Fake metrics libraries, one directory per variant under
# ${CMAKE_BINARY_DIR}/fake_metrics_logger/, each holding a
# "qel_metrics_logger.so" (no "lib" prefix, soname to match). The directory
# "none" stays empty. Tests pick a variant through the library path.
set(QEL_FAKE_METRICS_ROOT ${CMAKE_BINARY_DIR}/fake_metrics_logger)
file(MAKE_DIRECTORY ${QEL_FAKE_METRICS_ROOT}/none)

function(qel_fake_metrics_logger variant)
  set(target fake_metrics_logger_${variant})
  add_library(${target} SHARED
    ${CMAKE_CURRENT_LIST_DIR}/fake_metrics_logger.c)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE ${ARGN})
  target_link_libraries(${target} PRIVATE Threads::Threads)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME qel_metrics_logger PREFIX "" SUFFIX ".so"
    NO_SONAME OFF
    LIBRARY_OUTPUT_DIRECTORY ${QEL_FAKE_METRICS_ROOT}/${variant}
    C_VISIBILITY_PRESET hidden)
  add_dependencies(qel_testing ${target})
endfunction()

qel_fake_metrics_logger(full)
qel_fake_metrics_logger(no_optional QEL_FAKE_NO_MCU_COUNTERS QEL_FAKE_NO_MCU_USAGE)
qel_fake_metrics_logger(counters_only QEL_FAKE_NO_MCU_USAGE)
qel_fake_metrics_logger(missing_required QEL_FAKE_NO_SYSTEM_ERROR)

target_compile_definitions(qel_testing PRIVATE
  QEL_FAKE_METRICS_ROOT="${QEL_FAKE_METRICS_ROOT}")
