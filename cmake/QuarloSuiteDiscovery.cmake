# Run by CTest before it lists a test program's tests (TEST_INCLUDE_FILES, set
# up by quarlo_test_dir). Adds one test per GoogleTest suite, which runs the
# suite's cases in one process ("Suite" runs --gtest_filter=Suite.*), and one
# test per case ("Suite.Case") for the suites named in the file of suites
# whose cases need a process each, or for every suite of a program whose
# cases each run apart.
#
# Set by the including file:
#   QUARLO_SUITE_PROGRAM     the test program
#   QUARLO_SUITE_LABEL       the label of its tests
#   QUARLO_SUITE_TIMEOUT     seconds a case may take
#   QUARLO_SUITE_EVERY_CASE  whether every case runs in a process of its own
#   QUARLO_SUITE_APART       the file of suites whose cases run apart
#   QUARLO_SUITE_WAITING     the file of tests that mostly wait
#   QUARLO_SUITE_LISTING     where the program's own test list is kept

# Listing the tests starts the program: do it again only when the program
# has changed since.
if(NOT EXISTS "${QUARLO_SUITE_LISTING}"
   OR "${QUARLO_SUITE_PROGRAM}" IS_NEWER_THAN "${QUARLO_SUITE_LISTING}")
  execute_process(COMMAND "${QUARLO_SUITE_PROGRAM}" --gtest_list_tests
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    # A test that fails names the program that could not list its tests.
    # It carries the program's label, so a selection by label counts the
    # program before it is built (the test command builds a configuration
    # only when its arguments select one of its tests).
    add_test("${QUARLO_SUITE_PROGRAM}.lists_its_tests" "${QUARLO_SUITE_PROGRAM}"
             --gtest_list_tests)
    set_tests_properties("${QUARLO_SUITE_PROGRAM}.lists_its_tests" PROPERTIES
                         LABELS "${QUARLO_SUITE_LABEL}")
    return()
  endif()
  file(WRITE "${QUARLO_SUITE_LISTING}" "${listing}")
endif()
file(STRINGS "${QUARLO_SUITE_LISTING}" lines)

# The names in a list file: one a line, "#" starts a comment.
function(quarlo_read_name_list file out)
  set(names "")
  if(EXISTS "${file}")
    file(STRINGS "${file}" file_lines)
    foreach(line IN LISTS file_lines)
      string(REGEX REPLACE "#.*" "" line "${line}")
      string(STRIP "${line}" line)
      if(line)
        list(APPEND names "${line}")
      endif()
    endforeach()
  endif()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
quarlo_read_name_list("${QUARLO_SUITE_APART}" apart)
quarlo_read_name_list("${QUARLO_SUITE_WAITING}" waiting)
# The child halves of other tests (tests/child_half_suites.txt, beside the
# file of suites that run apart) are run by their parents only: alone they
# would only skip, and a list of skipped tests would not say why.
get_filename_component(lists_folder "${QUARLO_SUITE_APART}" DIRECTORY)
quarlo_read_name_list("${lists_folder}/child_half_suites.txt" child_halves)

# The test command (scripts/test) runs as many tests at once as it has places
# of the CTest resource "test_slots", and beside them a few of the tests that
# spend nearly all their time waiting on timers and peers, in places of
# "waiting_slots": those would otherwise hold a place for minutes while the
# cores stand idle. A ctest run without a resource file ignores both.
function(quarlo_add_program_test name timeout)
  add_test("${name}" "${QUARLO_SUITE_PROGRAM}" ${ARGN})
  set(place "test_slots:1")
  list(FIND waiting "${name}" at)
  if(at GREATER -1)
    set(place "waiting_slots:1")
  endif()
  # The test main returns 77 when every case skipped itself (no root, a
  # missing facility); a suite in which some cases ran reports how they ran.
  set_tests_properties("${name}" PROPERTIES LABELS "${QUARLO_SUITE_LABEL}"
                       TIMEOUT ${timeout} SKIP_RETURN_CODE 77 RESOURCE_GROUPS "${place}")
endfunction()

# A suite of N cases may take as long as its N cases did one by one, up to
# 15 minutes (or one case's own limit, where that is longer): a case that
# hangs is named by the last "[ RUN      ]" line of the output.
function(quarlo_add_suite_test suite cases)
  if(NOT suite OR cases EQUAL 0)
    return()
  endif()
  math(EXPR timeout "${QUARLO_SUITE_TIMEOUT} * ${cases}")
  set(cap 900)
  if(QUARLO_SUITE_TIMEOUT GREATER cap)
    set(cap ${QUARLO_SUITE_TIMEOUT})
  endif()
  if(timeout GREATER cap)
    set(timeout ${cap})
  endif()
  quarlo_add_program_test("${suite}" ${timeout} "--gtest_filter=${suite}.*")
endfunction()

set(suite "")
set(cases 0)
foreach(line IN LISTS lines)
  # Parameterised names carry a comment with the parameter.
  string(REGEX REPLACE " +#.*" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    quarlo_add_suite_test("${suite}" ${cases})
    set(suite "${CMAKE_MATCH_1}")
    set(cases 0)
    list(FIND child_halves "${suite}" at)
    if(at GREATER -1)
      set(suite "")
    endif()
    set(suite_apart "${QUARLO_SUITE_EVERY_CASE}")
    list(FIND apart "${suite}" at)
    if(at GREATER -1)
      set(suite_apart YES)
    endif()
  elseif(line MATCHES "^  ([^ ]+)$" AND suite)
    set(name "${CMAKE_MATCH_1}")
    if(name MATCHES "^DISABLED_" OR suite MATCHES "^DISABLED_")
      continue()
    endif()
    if(suite_apart)
      quarlo_add_program_test("${suite}.${name}" ${QUARLO_SUITE_TIMEOUT}
                              "--gtest_filter=${suite}.${name}")
    else()
      math(EXPR cases "${cases} + 1")
    endif()
  endif()
endforeach()
quarlo_add_suite_test("${suite}" ${cases})
