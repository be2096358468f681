# The allocation counter replaces the global operator new, so it is an object
# library linked only into the tests that count: as a member of the static
# qel_testing it would be pulled into every test by its first `new`.
add_library(qel_allocation_counter OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/allocation_counter.cc)
target_link_libraries(qel_allocation_counter PUBLIC qel_includes)
foreach(test status_test status_builder_test examine_stack_test)
  if(TARGET ${test})
    target_link_libraries(${test} PRIVATE qel_allocation_counter)
  endif()
endforeach()
