# Fuzzes the message-text modules for a bounded time. The fuzz target is
# built when the test runs, so the normal build does not pay for it; without
# clang++ and its libFuzzer runtime the test is skipped. The sanitizer build
# leaves it out: the fuzz build brings its own sanitizers.
if(NOT QH_SANITIZE)
  add_test(NAME text_fuzz COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fuzz-text 20)
  set_tests_properties(text_fuzz PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS fuzz)
endif()
