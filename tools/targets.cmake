# The simulator: the product against the simulated driver, as a host runs it.
add_executable(qel_simulator ${CMAKE_CURRENT_LIST_DIR}/qel_simulator_main.cc)
target_link_libraries(qel_simulator PRIVATE qel_product qel_sim
  ${QEL_ABSL_LIBS})
