# The trace tests decode a written trace file with the build's own protoc and
# the repo's own .proto.
if(TARGET tiravo_perfetto_tracer_test)
  target_compile_definitions(tiravo_perfetto_tracer_test PRIVATE
    QEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QEL_PROTOC="$<TARGET_FILE:protobuf::protoc>")
endif()
