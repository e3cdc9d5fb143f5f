# pelmoran_test(NAME LABEL src...) builds one GoogleTest binary and registers it with CTest,
# labelled with the module it covers so that `ctest -L LABEL` runs just that module. A test that
# hangs ends after 300 s (a test may set its own TIMEOUT after this), not CTest's 1,500.
function(pelmoran_test name label)
  add_executable(${name} ${ARGN})
  # Opens test-only access to product internals (never defined for product targets).
  target_compile_definitions(${name} PRIVATE PELMORAN_TESTING)
  target_link_libraries(${name} PRIVATE pelmoran_core pelmoran_fakes GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${label}" TIMEOUT 300)
  pelmoran_tsan_consider(${name} "${label}")
endfunction()
