# pelmoran_test(NAME LABEL src...) builds one GoogleTest binary and registers it with CTest,
# labelled with the module it covers so that `ctest -L LABEL` runs just that module.
function(pelmoran_test name label)
  add_executable(${name} ${ARGN})
  # Opens test-only access to product internals (never defined for product targets).
  target_compile_definitions(${name} PRIVATE PELMORAN_TESTING)
  target_link_libraries(${name} PRIVATE pelmoran_core pelmoran_fakes GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${label}")
endfunction()
