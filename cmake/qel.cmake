# Target layout:
#   qel_product    OBJECT library: src/** and the platform stand-ins that ship
#                  with the library on this machine (platform/android,
#                  platform/perfetto). Objects, so static initializers survive.
#   qel_sim        static library: the simulated device (platform/qel_driver).
#   qel_testing    static library: shared test fixtures (testing/).
#   <name>_test    one executable per *_test.cc anywhere in the tree.
# Any directory may add special targets in a `targets.cmake` of its own.

set(QEL_ABSL_LIBS
  absl::base absl::core_headers absl::raw_logging_internal absl::log_severity
  absl::status absl::statusor absl::strings absl::str_format absl::cord
  absl::synchronization absl::time absl::time_zone absl::civil_time
  absl::flags absl::flags_commandlineflag absl::flags_reflection
  absl::flags_marshalling absl::flags_private_handle_accessor
  absl::flat_hash_map absl::flat_hash_set absl::node_hash_map
  absl::random_random absl::random_distributions absl::stacktrace
  absl::symbolize absl::leak_check absl::debugging_internal absl::malloc_internal
  absl::hash absl::span absl::optional absl::cleanup absl::memory
  absl::strerror absl::errno_saver absl::inlined_vector absl::fixed_array
  absl::any_invocable absl::function_ref absl::bits absl::endian)

find_library(QEL_ANDROID_LOG log PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android
  NO_DEFAULT_PATH REQUIRED)
set(QEL_ANDROID_INCLUDE /usr/include/android)

# Everything that compiles against the product sees the same include roots.
add_library(qel_includes INTERFACE)
target_include_directories(qel_includes INTERFACE
  ${CMAKE_SOURCE_DIR}/src
  ${CMAKE_SOURCE_DIR}
  ${CMAKE_SOURCE_DIR}/platform/android
  ${CMAKE_SOURCE_DIR}/platform/perfetto/include
  ${CMAKE_BINARY_DIR}/gen)
target_include_directories(qel_includes SYSTEM INTERFACE ${QEL_ANDROID_INCLUDE})

function(qel_glob out)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${ARGN})
  list(FILTER found EXCLUDE REGEX "_test\\.cc$|_bench\\.cc$|_main\\.cc$")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Protos: src/**.proto ship with the product, testing/**.proto are test-only.
function(qel_protos out)
  file(GLOB_RECURSE protos CONFIGURE_DEPENDS ${ARGN})
  set(generated)
  foreach(proto ${protos})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${proto})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    string(REGEX REPLACE "^src/" "" stem ${stem})
    get_filename_component(proto_dir ${proto} DIRECTORY)
    set(cc ${CMAKE_BINARY_DIR}/gen/${stem}.pb.cc)
    set(h ${CMAKE_BINARY_DIR}/gen/${stem}.pb.h)
    if(rel MATCHES "^src/")
      set(root ${CMAKE_SOURCE_DIR}/src)
    else()
      set(root ${CMAKE_SOURCE_DIR})
    endif()
    add_custom_command(OUTPUT ${cc} ${h}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gen
      COMMAND protobuf::protoc --cpp_out=${CMAKE_BINARY_DIR}/gen
        -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_SOURCE_DIR} ${proto}
      DEPENDS ${proto} protobuf::protoc
      COMMENT "protoc ${rel}")
    list(APPEND generated ${cc})
  endforeach()
  set(${out} ${generated} PARENT_SCOPE)
endfunction()

qel_glob(QEL_PRODUCT_SOURCES
  ${CMAKE_SOURCE_DIR}/src/*.cc
  ${CMAKE_SOURCE_DIR}/platform/android/*.cc
  ${CMAKE_SOURCE_DIR}/platform/perfetto/*.cc)
qel_protos(QEL_PRODUCT_PROTO_SOURCES ${CMAKE_SOURCE_DIR}/src/*.proto)
add_library(qel_product OBJECT ${QEL_PRODUCT_SOURCES} ${QEL_PRODUCT_PROTO_SOURCES})
target_link_libraries(qel_product PUBLIC qel_includes ${QEL_ABSL_LIBS}
  protobuf::libprotobuf-lite ${QEL_ANDROID_LOG} Threads::Threads ${CMAKE_DL_LIBS})
# Position-independent code may otherwise not inline a function into its
# callers in the same file, in case another object replaces it at load time;
# the shipped library exports only its C interface, which nothing replaces.
target_compile_options(qel_product PRIVATE -fno-semantic-interposition)
# Generated code is not ours to keep warning-free.
set_source_files_properties(${QEL_PRODUCT_PROTO_SOURCES} PROPERTIES
  COMPILE_OPTIONS "-Wno-unused-parameter")

qel_glob(QEL_SIM_SOURCES ${CMAKE_SOURCE_DIR}/platform/qel_driver/*.cc)
add_library(qel_sim STATIC ${QEL_SIM_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cc)
target_link_libraries(qel_sim PUBLIC qel_includes ${QEL_ABSL_LIBS})

qel_glob(QEL_TESTING_SOURCES ${CMAKE_SOURCE_DIR}/testing/*.cc)
# Replaces operator new: linked only where asked (its own targets.cmake).
list(FILTER QEL_TESTING_SOURCES EXCLUDE REGEX "/testing/allocation_counter/")
qel_protos(QEL_TESTING_PROTO_SOURCES ${CMAKE_SOURCE_DIR}/testing/*.proto)
add_library(qel_testing STATIC ${QEL_TESTING_SOURCES}
  ${QEL_TESTING_PROTO_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cc)
target_link_libraries(qel_testing PUBLIC qel_includes GTest::gmock
  protobuf::libprotobuf ${QEL_ABSL_LIBS} ${QEL_ANDROID_LOG})
set_source_files_properties(${QEL_TESTING_PROTO_SOURCES} PROPERTIES
  COMPILE_OPTIONS "-Wno-unused-parameter")

# Our libraries come before Abseil's on every link line, so the hooks that the
# base runtime defines win over Abseil's weak defaults.
set(QEL_TEST_LINK qel_product qel_sim qel_testing GTest::gmock_main
  ${QEL_ABSL_LIBS})

enable_testing()
include(GoogleTest)
file(GLOB_RECURSE QEL_TESTS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/*_test.cc
  ${CMAKE_SOURCE_DIR}/platform/*_test.cc
  ${CMAKE_SOURCE_DIR}/testing/*_test.cc
  ${CMAKE_SOURCE_DIR}/tools/*_test.cc)
foreach(test_source ${QEL_TESTS})
  get_filename_component(test_name ${test_source} NAME_WE)
  add_executable(${test_name} ${test_source})
  target_link_libraries(${test_name} PRIVATE ${QEL_TEST_LINK})
  gtest_discover_tests(${test_name} DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endforeach()

if(QEL_BUILD_BENCHMARKS)
  file(GLOB_RECURSE QEL_BENCHES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cc)
  foreach(bench_source ${QEL_BENCHES})
    get_filename_component(bench_name ${bench_source} NAME_WE)
    add_executable(${bench_name} ${bench_source})
    target_link_libraries(${bench_name} PRIVATE qel_product qel_sim qel_testing
      benchmark::benchmark_main ${QEL_ABSL_LIBS})
  endforeach()
endif()

file(GLOB_RECURSE QEL_EXTRA_TARGETS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/targets.cmake ${CMAKE_SOURCE_DIR}/src/*/targets.cmake
  ${CMAKE_SOURCE_DIR}/platform/*/targets.cmake
  ${CMAKE_SOURCE_DIR}/testing/*/targets.cmake ${CMAKE_SOURCE_DIR}/testing/targets.cmake
  ${CMAKE_SOURCE_DIR}/tools/targets.cmake ${CMAKE_SOURCE_DIR}/tools/*/targets.cmake
  ${CMAKE_SOURCE_DIR}/bench/targets.cmake)
foreach(extra ${QEL_EXTRA_TARGETS})
  include(${extra})
endforeach()
