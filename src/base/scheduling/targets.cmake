# Checks that the shipped library's scheduling hooks are the ones Abseil
# calls in a host process. The host links no Abseil and no product objects:
# Abseil must come in through the library. The probe (a library, though its
# name ends in _main.cc so that the product leaves it out) makes Abseil
# calls from inside that process.
set(QEL_SCHEDULING_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(qel_hook_probe SHARED
  ${QEL_SCHEDULING_DIR}/shipped_hooks_probe_main.cc)
target_link_libraries(qel_hook_probe PRIVATE qel_includes ${QEL_ABSL_LIBS}
  Threads::Threads)
set_target_properties(qel_hook_probe PROPERTIES CXX_VISIBILITY_PRESET hidden)

add_executable(shipped_hooks_test ${QEL_SCHEDULING_DIR}/shipped_hooks_test_main.cc)
target_link_libraries(shipped_hooks_test PRIVATE GTest::gtest Threads::Threads
  ${CMAKE_DL_LIBS})
# Abseil's headers only, for the name of its inline namespace.
target_include_directories(shipped_hooks_test SYSTEM PRIVATE
  $<TARGET_PROPERTY:absl::base,INTERFACE_INCLUDE_DIRECTORIES>)
# The library's weak reference to the allocator hook must find the host's.
set_target_properties(shipped_hooks_test PROPERTIES ENABLE_EXPORTS ON)
target_compile_definitions(shipped_hooks_test PRIVATE
  QEL_SHIPPED_LIBRARY="$<TARGET_FILE:qel_telemetry_reader>"
  QEL_HOOK_PROBE="$<TARGET_FILE:qel_hook_probe>")
add_dependencies(shipped_hooks_test qel_telemetry_reader qel_hook_probe)
gtest_discover_tests(shipped_hooks_test DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
