# Shared build helpers: warnings, sanitizer flags, libraries, tests, benchmarks, fuzzers.

set(PLV_WARNINGS -Wall -Wextra)

# LLVM's linker when it is installed: the build links a few hundred test programs and it
# links them several times faster than the default one.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld PLV_HAVE_LLD)
if(PLV_HAVE_LLD)
  # The dumps name the program by its 40-digit build id, which lld makes only when asked.
  add_link_options(-fuse-ld=lld -Wl,--build-id=sha1)
endif()

if(PLV_SANITIZE STREQUAL "address")
  set(PLV_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    list(APPEND PLV_SAN_FLAGS -fsanitize=fuzzer-no-link)
  endif()
elseif(PLV_SANITIZE STREQUAL "thread")
  set(PLV_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  # After the build type's flags, so these win: -O1 is what the race detector needs, and line
  # tables (-g1) are all its reports use; together they halve the tree's compile time.
  add_compile_options(-O1 -g1)
elseif(NOT PLV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PLV_SANITIZE must be empty, address or thread")
endif()
# The default tree keeps line tables, not full debug information: backtraces, dumps and
# hang stacks need no more, and a third of its compile time goes with it.
if(NOT PLV_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  add_compile_options(-g1)
endif()
if(PLV_SAN_FLAGS)
  add_compile_options(${PLV_SAN_FLAGS})
  add_link_options(${PLV_SAN_FLAGS})
endif()

# plv_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INCLUDE <dir>])
# One static library per subsystem folder. In sanitizer builds a library is built only
# when a sanitized test needs it.
function(plv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;INCLUDE" ${ARGN})
  if(PLV_SANITIZE)
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${A_SOURCES})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  if(A_INCLUDE)
    target_include_directories(${name} PUBLIC ${A_INCLUDE})
  else()
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  target_compile_options(${name} PRIVATE ${PLV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# plv_executable(<name> SOURCES ... LIBS ...): tools and the program; skipped by sanitizer builds.
function(plv_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(PLV_SANITIZE)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  else()
    add_executable(${name} ${A_SOURCES})
  endif()
  target_compile_options(${name} PRIVATE ${PLV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# plv_test(<name> SOURCES ... LIBS ... [LABELS unit|e2e|slow] [SANITIZE address thread]
#          [PER_TEST] [TIMEOUT s] [PROCESSORS n])
# A GoogleTest executable. PER_TEST registers every test case as its own ctest entry
# (its own process: for code with static state). Sanitizer builds add only the tests
# whose SANITIZE list names their configuration. PROCESSORS: how many of ctest's parallel
# slots one test takes (a test that runs several programs at once).
function(plv_test name)
  cmake_parse_arguments(A "PER_TEST" "TIMEOUT;PROCESSORS" "SOURCES;LIBS;LABELS;SANITIZE" ${ARGN})
  if(PLV_SANITIZE AND NOT PLV_SANITIZE IN_LIST A_SANITIZE)
    return()
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT A_PROCESSORS)
    set(A_PROCESSORS 1)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${PLV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads
    plv_hang_report)
  # The hang report (tests/support/HangReport.cpp) fires shortly before ctest's time-out.
  if(A_PER_TEST)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} PROCESSORS ${A_PROCESSORS}
        ENVIRONMENT_MODIFICATION "PLV_TEST_TIMEOUT=set:${A_TIMEOUT}")
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} PROCESSORS ${A_PROCESSORS}
      ENVIRONMENT_MODIFICATION "PLV_TEST_TIMEOUT=set:${A_TIMEOUT}")
  endif()
endfunction()

# plv_hang_timeout(<test> <seconds>): a test added with add_test that runs a program linked
# with plv_hang_report: the report fires shortly before ctest's time-out of <seconds>.
function(plv_hang_timeout test seconds)
  set_tests_properties(${test} PROPERTIES TIMEOUT ${seconds}
    ENVIRONMENT_MODIFICATION "PLV_TEST_TIMEOUT=set:${seconds}")
endfunction()

# plv_benchmark(<name> SOURCES ... LIBS ...): Google Benchmark; ctest runs it once as a smoke pass.
function(plv_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(PLV_SANITIZE)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${PLV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  add_test(NAME ${name}-smoke COMMAND ${name} --benchmark_min_time=0.01)
  set_tests_properties(${name}-smoke PROPERTIES LABELS "bench" TIMEOUT 120)
endfunction()

# plv_fuzzer(<name> SOURCES ... LIBS ... [CORPUS dir] [SECONDS n]): libFuzzer target, built
# only in the clang address configuration; ctest runs it for a short smoke time.
function(plv_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT PLV_SANITIZE STREQUAL "address" OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 10)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${PLV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus_args)
  if(A_CORPUS)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    add_test(NAME ${name}-smoke
      COMMAND ${CMAKE_COMMAND} -E env sh -c
        "rm -rf '${work}' && mkdir -p '${work}' && cp -r '${A_CORPUS}'/. '${work}'/ && exec '$<TARGET_FILE:${name}>' -max_total_time=${A_SECONDS} -timeout=10 -rss_limit_mb=2048 '${work}'")
  else()
    add_test(NAME ${name}-smoke COMMAND ${name} -max_total_time=${A_SECONDS} -timeout=10 -rss_limit_mb=2048)
  endif()
  set_tests_properties(${name}-smoke PROPERTIES LABELS "fuzz-smoke" TIMEOUT 300)
endfunction()

# plv_add_subfolders(): adds every direct subfolder of the calling folder that holds a
# CMakeLists.txt, in name order, so an area joins the build once it has one.
function(plv_add_subfolders)
  file(GLOB areas LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT areas)
  foreach(area IN LISTS areas)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${area} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/CMakeLists.txt)
      add_subdirectory(${area})
    endif()
  endforeach()
endfunction()
