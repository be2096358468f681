# The writer benchmark compares against the same packets built with
# protobuf-lite messages.
if(TARGET trace_writer_bench)
  qel_protos(QEL_TRACE_BENCH_PROTO_SOURCES
    ${CMAKE_SOURCE_DIR}/bench/trace_bench.proto)
  target_sources(trace_writer_bench PRIVATE ${QEL_TRACE_BENCH_PROTO_SOURCES})
  set_source_files_properties(${QEL_TRACE_BENCH_PROTO_SOURCES} PROPERTIES
    COMPILE_OPTIONS "-Wno-unused-parameter")
endif()
