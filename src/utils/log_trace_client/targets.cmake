# The shipped library: the product objects behind the exported C interface.
# Only the functions of the version script are visible; `local: *` also hides
# the objects' symbols, which -fvisibility would not reach.
set(QEL_CAPI_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QEL_CAPI_VERSION_SCRIPT ${QEL_CAPI_DIR}/qel_telemetry_reader.map)

add_library(qel_telemetry_reader SHARED ${CMAKE_SOURCE_DIR}/cmake/empty.cc)
set_target_properties(qel_telemetry_reader PROPERTIES
  PREFIX ""
  LINK_DEPENDS ${QEL_CAPI_VERSION_SCRIPT})
target_link_libraries(qel_telemetry_reader PRIVATE qel_product ${QEL_ABSL_LIBS})
# nodelete: per-thread destructors registered by the library point into its
# code, so it must stay mapped after the last dlclose.
target_link_options(qel_telemetry_reader PRIVATE
  -Wl,--version-script=${QEL_CAPI_VERSION_SCRIPT} -Wl,-z,nodelete)
# Checks of the shipped library as a host sees it. Linked without the product
# objects: they would register the library's flags a second time.
# GNU nm of the target's binutils: it reads the target's objects and prints
# symbol versions.
find_program(QEL_NM NAMES ${CMAKE_LIBRARY_ARCHITECTURE}-nm nm REQUIRED)
add_executable(shipped_library_test
  ${QEL_CAPI_DIR}/shipped_library_test_main.cc)
target_link_libraries(shipped_library_test PRIVATE GTest::gtest_main
  ${QEL_ANDROID_LOG} ${CMAKE_DL_LIBS})
target_include_directories(shipped_library_test PRIVATE
  ${QEL_CAPI_DIR}/include)
target_include_directories(shipped_library_test SYSTEM PRIVATE
  ${QEL_ANDROID_INCLUDE})
target_compile_definitions(shipped_library_test PRIVATE
  QEL_SHIPPED_LIBRARY="$<TARGET_FILE:qel_telemetry_reader>"
  QEL_NM="${QEL_NM}")
add_dependencies(shipped_library_test qel_telemetry_reader)
gtest_discover_tests(shipped_library_test DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
