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
