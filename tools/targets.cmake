# The simulator: the product against the simulated driver, as a host runs it.
# Its routine is a library of its own, so that its test can run it. The
# product's objects come with each executable, never through the library.
add_library(qel_simulator_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/qel_simulator.cc
  ${CMAKE_CURRENT_LIST_DIR}/qel_simulator_args.cc
  ${CMAKE_CURRENT_LIST_DIR}/qel_simulator_faults.cc
  ${CMAKE_CURRENT_LIST_DIR}/qel_simulator_stop.cc)
# qel_testing: the trace check, which reads the trace as the trace processor
# does.
target_link_libraries(qel_simulator_lib PUBLIC qel_includes qel_sim qel_testing
  ${QEL_ABSL_LIBS})
add_executable(qel_simulator ${CMAKE_CURRENT_LIST_DIR}/qel_simulator_main.cc)
target_link_libraries(qel_simulator PRIVATE qel_simulator_lib qel_product)
# The test also runs the program itself, to stop it with a signal and to see
# its exit status.
if(TARGET qel_simulator_test)
  target_link_libraries(qel_simulator_test PRIVATE qel_simulator_lib)
  target_compile_definitions(qel_simulator_test PRIVATE
    QEL_SIMULATOR_PROGRAM="$<TARGET_FILE:qel_simulator>")
  add_dependencies(qel_simulator_test qel_simulator)
endif()
if(TARGET qel_simulator_args_test)
  target_link_libraries(qel_simulator_args_test PRIVATE qel_simulator_lib)
endif()
# The metrics report's library: the full fake, loaded by the simulator before
# the library looks for it by name. (A library path in the program would not
# do: sanitizers' dlopen looks from their own runtime, not from the caller.)
target_compile_definitions(qel_simulator_lib PRIVATE
  QEL_SIMULATOR_METRICS_LIBRARY="${QEL_FAKE_METRICS_ROOT}/full/qel_metrics_logger.so")
add_dependencies(qel_simulator_lib fake_metrics_logger_full)
