# Registers a GoogleTest program's tests with CTest in groups: one process for
# up to GROUP_SIZE consecutive tests of one suite instead of one per test.
# CTest includes the file that calls this (a TEST_INCLUDE_FILES entry) before
# it runs anything, so the program lists its tests as built, like
# gtest_discover_tests in PRE_TEST mode.
#
# A group passes only if every test in it passes; its output names the one
# that failed. No SKIP_REGULAR_EXPRESSION: one skipped test would report the
# whole group as skipped, failures included.
function(orvo_add_gtest_groups program group_size environment)
  get_filename_component(program_name "${program}" NAME)
  execute_process(COMMAND "${program}" --gtest_list_tests
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_error RESULT_VARIABLE listed TIMEOUT 300)
  if(NOT listed EQUAL 0)
    # Shown as a failing test rather than silently running nothing.
    add_test("${program_name}.list_tests" "${program}" --gtest_list_tests)
    return()
  endif()
  # "Suite.", then "  Test" lines; either may end in "  # GetParam() = ...".
  string(REGEX REPLACE "  #[^\n]*" "" listing "${listing}")
  string(REPLACE ";" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suite "")
  set(members "")
  set(count 0)
  set(groups "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ].*)\\.$")
      _orvo_flush_gtest_group()
      set(suite "${CMAKE_MATCH_1}")
      set(part 0)
    elseif(line MATCHES "^  (.+)$" AND suite)
      list(APPEND members "${suite}.${CMAKE_MATCH_1}")
      math(EXPR count "${count} + 1")
      if(count EQUAL group_size)
        _orvo_flush_gtest_group()
      endif()
    endif()
  endforeach()
  _orvo_flush_gtest_group()
endfunction()

# Adds the pending members as one test: the program, the suite and the
# group's number within the suite.
macro(_orvo_flush_gtest_group)
  if(count GREATER 0)
    math(EXPR part "${part} + 1")
    list(JOIN members ":" filter)
    set(name "${program_name}/${suite}/${part}")
    add_test("${name}" "${program}" "--gtest_filter=${filter}")
    set_tests_properties("${name}" PROPERTIES ENVIRONMENT "${environment}")
  endif()
  set(members "")
  set(count 0)
endmacro()
