# Helpers shared by every folder's CMakeLists.txt.

set(QUARLO_WARNINGS -Wall -Wextra)
if(QUARLO_WERROR)
  list(APPEND QUARLO_WARNINGS -Werror)
endif()

# Fatal messages name their source file relative to the repository root
# (quarlo_utils/errors/except.h). A file compiled in a batch is included by
# its absolute path, while a compiler cache may pass the header's path
# relative to the build folder: mapping the root away gives every file, and
# the header, the same relative spelling whichever way it was reached.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
endif()

# Sanitizers travel as a usage requirement: every library links this target
# publicly, so whatever compiles or links against our code is instrumented
# the same way, and nothing else (a generator run at build time, say) is.
add_library(quarlo_sanitizers INTERFACE)
if(QUARLO_SANITIZE)
  target_compile_options(quarlo_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Test code leaves out the dynamic-type, null and alignment checks
  # (quarlo_test_code_options). The exception must come after
  # -fsanitize=undefined, which turns the checks back on, and a target's own
  # options come before those of the targets it links: so it is one of these,
  # for targets marked as test code.
  target_compile_options(quarlo_sanitizers INTERFACE
    "$<$<BOOL:$<TARGET_PROPERTY:QUARLO_TEST_CODE>>:-fno-sanitize=vptr,null,alignment>")
  # The code under test is optimised a little in the Debug build: at -O0
  # every value lives in a stack frame, each access to it is checked, and
  # deep recursions (a record evaluated to its depth limit) pay for the
  # sanitizer's frames at every level, while the tests keep the cores busy
  # for most of a test run. -O1 keeps every check and a usable stack trace
  # (QUARLO_SANITIZE_OPTIMIZE= for -O0 when debugging). Test code is not
  # what this build checks and stays at -O0, which compiles faster.
  target_compile_options(quarlo_sanitizers INTERFACE
    "$<$<AND:$<CONFIG:Debug>,$<NOT:$<BOOL:$<TARGET_PROPERTY:QUARLO_TEST_CODE>>>>:${QUARLO_SANITIZE_OPTIMIZE}>")
  target_link_options(quarlo_sanitizers INTERFACE -fsanitize=address,undefined)
endif()

# ThreadSanitizer cannot share a process with AddressSanitizer.
if(QUARLO_TSAN)
  if(QUARLO_SANITIZE)
    message(FATAL_ERROR "QUARLO_TSAN and QUARLO_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# quarlo_fixed_address_executable(<target>)
# Each test case runs in a process of its own, so a test program starts
# thousands of times per run. Under the sanitizers a position-independent
# program spends most of its start-up relocating its data (more than a
# second of processor time for the largest), which a program linked at a
# fixed address never does. Only test programs: the shipped programs stay
# position-independent.
function(quarlo_fixed_address_executable target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

# quarlo_library(<name> [DEPS <targets>...])
# One static library per top-level folder, made of every .cpp/.c below it.
# Headers are included as "<folder>/<header>.h" from the repository root.
function(quarlo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} quarlo_sanitizers)
    target_compile_options(${name} PRIVATE ${QUARLO_WARNINGS})
    # Each function and datum in a section of its own, so that a program
    # linked with --gc-sections leaves out what it never reaches, and the
    # shared libraries only that called (a batch object holds many files).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      target_compile_options(${name} PRIVATE -ffunction-sections -fdata-sections)
    endif()
    if(QUARLO_UNITY)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                            UNITY_BUILD_BATCH_SIZE ${QUARLO_UNITY_BATCH})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} quarlo_sanitizers)
  endif()
endfunction()

# quarlo_test_code_options(<target>)
# How test code compiles: the same for every test program and for the
# support library whose precompiled headers they share (a precompiled
# header serves only code compiled with the same options).
function(quarlo_test_code_options target)
  target_compile_options(${target} PRIVATE ${QUARLO_WARNINGS})
  # GCC 12 at -O2 reports false string-bound warnings inside the standard
  # library's char_traits for "text" + std::string once inlined (-Wrestrict),
  # and, once the standard headers come from a precompiled header and lose
  # their system-header quiet, for copies of long literals into strings
  # (-Wstringop-overflow, -Warray-bounds). Tests build strings that way
  # throughout; AddressSanitizer checks the same copies for real.
  set(gcc_before_13 "$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>")
  target_compile_options(${target} PRIVATE
    "$<${gcc_before_13}:-Wno-restrict;-Wno-stringop-overflow;-Wno-array-bounds>")
  # A test program's own code is not what the builds are there to check: the
  # libraries under test keep every sanitizer check and the Release build's
  # full optimisation. The test code leaves out the dynamic-type check, which
  # costs a sixth of a test file's compile time (every call into the
  # GoogleTest classes is checked), and the null and alignment checks of
  # every pointer and member access, which cost a third to a half of the
  # rest (a null pointer read still stops the program with a report from
  # AddressSanitizer); it keeps the address checks and the other checks of
  # undefined behaviour. It is not optimised: in the Release build -O1 made
  # it a third slower to compile than -O0.
  set_target_properties(${target} PROPERTIES QUARLO_TEST_CODE ON)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:Release>:-O0>")
endfunction()

# quarlo_test_dir(<name> <dir> <label> [SUITE_PROCESSES] [TIMEOUT <s>]
#                 [DEPS <targets>...])
# One GoogleTest executable made of every .cpp below <dir>. Each test case
# runs in its own process under CTest (CTest test "Suite.Case"), so
# process-wide state is isolated; with SUITE_PROCESSES each suite runs in one
# process instead (CTest test "Suite"), except the suites named in
# tests/suites_with_case_processes.txt.
# <s> is the time one case may take (120 seconds unless given).
function(quarlo_test_dir name dir label)
  cmake_parse_arguments(ARG "SUITE_PROCESSES" "TIMEOUT" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quarlo_test_support quarlo_sanitizers
                        GTest::gtest GTest::gmock quarlo_test_main Threads::Threads)
  quarlo_test_code_options(${name})
  # Every test file includes the GoogleTest headers; compiling them once for
  # all test programs instead of once per file is most of a cold build's
  # test time. The support library, which every program links, holds them.
  get_target_property(support_type quarlo_test_support TYPE)
  if(support_type STREQUAL "STATIC_LIBRARY")
    target_precompile_headers(${name} REUSE_FROM quarlo_test_support)
  else()
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  # Test files are compiled a batch at a time: the precompiled header is
  # loaded, and the templates the files share are generated, once per batch
  # rather than once per file. QUARLO_TEST_UNITY=OFF compiles them one by one.
  if(QUARLO_TEST_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${QUARLO_TEST_UNITY_BATCH})
  endif()
  quarlo_fixed_address_executable(${name})
  # Under the sanitizers a test program takes a good part of a second to
  # start and end, longer than most unit cases take to run: with
  # SUITE_PROCESSES a process per suite spends that once for all the suite's
  # cases. Otherwise (end-to-end, slow and thread tests) each case runs in a
  # process of its own. CTest lists the tests when it runs
  # (cmake/QuarloSuiteDiscovery.cmake).
  set(every_case ON)
  if(ARG_SUITE_PROCESSES)
    set(every_case OFF)
  endif()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(QUARLO_SUITE_PROGRAM [==[$<TARGET_FILE:${name}>]==])
set(QUARLO_SUITE_LABEL [==[${label}]==])
set(QUARLO_SUITE_TIMEOUT ${ARG_TIMEOUT})
set(QUARLO_SUITE_EVERY_CASE ${every_case})
set(QUARLO_SUITE_APART [==[${PROJECT_SOURCE_DIR}/tests/suites_with_case_processes.txt]==])
set(QUARLO_SUITE_WAITING [==[${PROJECT_SOURCE_DIR}/tests/waiting_tests.txt]==])
set(QUARLO_SUITE_LISTING [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.txt]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/QuarloSuiteDiscovery.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
