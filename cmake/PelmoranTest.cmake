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
  # A home of the test's own, so that anything that falls back to the user's folders (a default
  # web context's data, settings saved by an op under test) lands there, never in the real home
  # or /etc/xdg. A test that needs other folders still sets its own.
  set(home "${CMAKE_CURRENT_BINARY_DIR}/${name}.home")
  file(MAKE_DIRECTORY "${home}")
  set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION
    "HOME=set:${home};XDG_CONFIG_HOME=set:${home}/.config;XDG_DATA_HOME=set:${home}/.local/share;XDG_CACHE_HOME=set:${home}/.cache;XDG_STATE_HOME=set:${home}/.local/state;XDG_CONFIG_DIRS=set:${home}/xdg")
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
    # Each test needs the machine check's start stamp, whatever labels chose it (root CMakeLists).
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED machine)
    get_test_property(${test} LABELS labels)
    if(labels)
      set_property(GLOBAL APPEND PROPERTY PELMORAN_TEST_LABELS ${labels})
    endif()
  endforeach()
endfunction()
