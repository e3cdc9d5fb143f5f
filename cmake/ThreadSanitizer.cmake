# The ThreadSanitizer build (preset "tsan"): the code of every test whose labels say that it runs
# threads of its own, or is driven from several, built with -fsanitize=thread. Only those tests are
# built (the target pelmoran-tsan-tests and what it needs) and they carry the label "tsan"; the
# rest of the tree is configured but not built, so that the run stays short.
option(PELMORAN_TSAN "Build the tests of threaded code with ThreadSanitizer" OFF)

# The labels whose code starts threads (the quick lanes, the TPM availability's look, the bridge's
# connections and upkeep, the phone-nearby and Bluetooth LE threads, the lock watch) or whose tests
# call shared state from several threads. The shell's own threads are reached only through the app
# on WebKit (the Python end-to-end tests), which stay out of this run, as do the tests on WebKitGTK
# views (pelmoran_tsan_leave_out).
set(PELMORAN_THREAD_LABELS
  quick tpm endpoint hello prox_ops ble bridge phone_nearby thread session ext_unlock pipe settings
  prox_store)

if(PELMORAN_TSAN)
  if(PELMORAN_SANITIZE OR PELMORAN_FUZZ)
    message(FATAL_ERROR "PELMORAN_TSAN cannot be combined with PELMORAN_SANITIZE or PELMORAN_FUZZ")
  endif()
  # -O1: a debug build runs several times slower again under the race detector's instrumentation.
  # -g1: a report needs functions, files and lines, not variables; full debug information at -O1
  # costs a quarter of the tree's compile time in variable tracking.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=thread)
endif()

# Instrumented code runs several times slower, and every start of the TPM helper is a fork of an
# instrumented process: each test has this many times its own timeout.
set(PELMORAN_TSAN_TIMEOUT_FACTOR 3)

# Called for each test binary: in the tsan build, labels it "tsan" when one of its labels is a
# threaded one, and has pelmoran-tsan-tests build it.
function(pelmoran_tsan_consider name labels)
  if(NOT PELMORAN_TSAN)
    return()
  endif()
  foreach(label IN LISTS labels)
    if(label IN_LIST PELMORAN_THREAD_LABELS)
      set_property(TEST ${name} APPEND PROPERTY LABELS tsan)
      set_property(GLOBAL APPEND PROPERTY PELMORAN_TSAN_TESTS ${name})
      # Once the folder has set the test's own timeout (the name is put in now: a deferred call's
      # arguments are read when it runs).
      cmake_language(EVAL CODE "cmake_language(DEFER CALL pelmoran_tsan_stretch_timeout [[${name}]])")
      return()
    endif()
  endforeach()
endfunction()

# Leaves a test out of the tsan run whatever its labels: one on real WebKitGTK views, which starts
# no thread of ours, while the many libraries under WebKit and GTK that lock through GLib report
# unlocks without their locks.
function(pelmoran_tsan_leave_out name)
  if(NOT PELMORAN_TSAN)
    return()
  endif()
  get_test_property(${name} LABELS labels)
  list(REMOVE_ITEM labels tsan)
  set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  get_property(tests GLOBAL PROPERTY PELMORAN_TSAN_TESTS)
  list(REMOVE_ITEM tests ${name})
  set_property(GLOBAL PROPERTY PELMORAN_TSAN_TESTS ${tests})
endfunction()

function(pelmoran_tsan_stretch_timeout name)
  get_test_property(${name} TIMEOUT timeout)
  math(EXPR timeout "${timeout} * ${PELMORAN_TSAN_TIMEOUT_FACTOR}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout})
endfunction()

# Once every test is declared: the target that builds exactly the tsan tests.
function(pelmoran_tsan_target)
  get_property(tests GLOBAL PROPERTY PELMORAN_TSAN_TESTS)
  add_custom_target(pelmoran-tsan-tests)
  add_dependencies(pelmoran-tsan-tests ${tests})
endfunction()
if(PELMORAN_TSAN)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL pelmoran_tsan_target)
endif()
