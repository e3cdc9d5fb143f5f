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
  cmake_language(DEFER GET_CALL_IDS deferred)
  if(NOT "pelmoran_gather_tests" IN_LIST deferred)
    cmake_language(DEFER ID pelmoran_gather_tests CALL pelmoran_gather_tests)
  endif()
endfunction()

# Every test of a folder and its labels, gathered once the folder is done (every folder with tests
# has a pelmoran_test), for the check that runs after all of them.
function(pelmoran_gather_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    set_property(GLOBAL APPEND PROPERTY PELMORAN_TESTS ${test})
    get_test_property(${test} LABELS labels)
    if(labels)
      set_property(GLOBAL APPEND PROPERTY PELMORAN_TEST_LABELS ${labels})
    endif()
  endforeach()
endfunction()
