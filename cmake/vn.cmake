# Shared helpers for component CMakeLists.txt files.

# vn_gtest(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>])
# A GoogleTest program whose cases CTest discovers. Tests run with VN_BIN_DIR and
# VN_SOURCE_DIR in the environment so they can find programs and fixtures.
function(vn_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The environment comes through `env` as the target's launcher: a list given to
  # gtest_discover_tests as ENVIRONMENT would be cut at its first separator.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "env;VN_BIN_DIR=${VN_BIN_DIR};VN_SOURCE_DIR=${CMAKE_SOURCE_DIR};VN_TESTDATA=${VN_TESTDATA_DIR}")
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# vn_fuzz(<name> SOURCES <files...> LIBS <libs...> [CORPUS <dir>] [SECONDS <n>])
# With clang and VN_LIBFUZZER a libFuzzer program; otherwise linked with the small replay
# driver. Either way CTest runs it on its corpus and for a few seconds more.
function(vn_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 3)
  endif()
  add_executable(${name} ${F_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  # fuzz/common/files.h makes a target's private run root with the tests' helper.
  target_link_libraries(${name} PRIVATE vn_test_root)
  if(VN_LIBFUZZER)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    # The inputs libFuzzer adds and the inputs that failed go to the build folder, never into
    # the corpus of the source tree (the first folder given takes the new inputs).
    set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
    set(args -max_total_time=${F_SECONDS} -create_missing_dirs=1 -artifact_prefix=${work}/ ${work}/corpus)
  else()
    target_link_libraries(${name} PRIVATE ${F_LIBS} vn_fuzz_driver)
    set(args --seconds ${F_SECONDS})
  endif()
  if(F_CORPUS)
    list(APPEND args ${F_CORPUS})
  endif()
  add_test(NAME fuzz.${name} COMMAND ${name} ${args})
  # A target that reaches a fixed path (the node id, trace files) stays in a run root of its own.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-root/${name})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 120
    ENVIRONMENT "VN_BIN_DIR=${VN_BIN_DIR};VN_SOURCE_DIR=${CMAKE_SOURCE_DIR};VN_ROOT=${CMAKE_BINARY_DIR}/fuzz-root/${name}")
endfunction()

# vn_bench(<name> SOURCES <files...> LIBS <libs...>)  built when Google Benchmark is present.
function(vn_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  # Google Benchmark is a shared C++ library: one C++ runtime for both.
  set_target_properties(${name} PROPERTIES VN_SHARED_RUNTIME ON)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  # The run-root helpers of the end-to-end tests (segments, clean-up at exit).
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  # What benchmark programs share (their medians and ratios).
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench/support)
endfunction()

# vn_add_subdirs(): adds every direct subfolder that has a CMakeLists.txt, so components that
# share a folder (e.g. commands/brokeradmin/<tool>/) never edit one list.
macro(vn_add_subdirs)
  file(GLOB _vn_subs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _vn_subs)
  foreach(_vn_sub IN LISTS _vn_subs)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_vn_sub}/CMakeLists.txt)
      add_subdirectory(${_vn_sub})
    endif()
  endforeach()
endmacro()
