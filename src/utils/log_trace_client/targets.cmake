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

# What the public header promises, checked by a host written in C from the
# header alone and linked with the shipped library alone. The same source
# also compiles as C89, which the header supports.
add_executable(qel_capi_c_test ${QEL_CAPI_DIR}/qel_capi_c_test.c)
add_library(qel_capi_c89_check OBJECT ${QEL_CAPI_DIR}/qel_capi_c_test.c)
foreach(target qel_capi_c_test qel_capi_c89_check)
  target_include_directories(${target} PRIVATE ${QEL_CAPI_DIR}/include)
  target_compile_options(${target} PRIVATE -pedantic)
  set_target_properties(${target} PROPERTIES C_STANDARD_REQUIRED ON
    C_EXTENSIONS OFF)
endforeach()
set_target_properties(qel_capi_c_test PROPERTIES C_STANDARD 99)
set_target_properties(qel_capi_c89_check PROPERTIES C_STANDARD 90)
target_link_libraries(qel_capi_c_test PRIVATE qel_telemetry_reader)
# clang links its sanitizer runtimes statically into the executable, and the
# C driver leaves out their C++ half (with libstdc++ under it), which the
# library's vptr checks call: a host built so links with the C++ driver.
if(CMAKE_C_COMPILER_ID STREQUAL "Clang" AND CMAKE_C_FLAGS MATCHES "-fsanitize=")
  set_target_properties(qel_capi_c_test PROPERTIES LINKER_LANGUAGE CXX)
endif()
add_test(NAME qel_capi_c_test COMMAND qel_capi_c_test)
set_tests_properties(qel_capi_c_test PROPERTIES TIMEOUT 300)
