# Shared build helpers.

# The program folder: the main program, its plug-ins, skins, drivers and the
# files it keeps beside it, laid out as an installed copy.
set(KOVRA_PROGRAM_DIR ${CMAKE_BINARY_DIR}/Kovra CACHE INTERNAL "program folder")
set(KOVRA_PLUGIN_DIR ${KOVRA_PROGRAM_DIR}/PlugIns CACHE INTERNAL "plug-in folder")
set(KOVRA_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/tests CACHE INTERNAL "test binaries")
set(KOVRA_TOOLS_DIR ${CMAKE_BINARY_DIR}/bin/tools CACHE INTERNAL "test peers")
# Real replies, frames and PDUs from public modem projects, kept in the repository
# so that a clone alone builds and tests; fixtures/README.md names the sources.
set(KOVRA_FIXTURES_DIR ${CMAKE_SOURCE_DIR}/fixtures CACHE PATH "real-world replies and frames")

file(MAKE_DIRECTORY ${KOVRA_PROGRAM_DIR} ${KOVRA_PLUGIN_DIR} ${KOVRA_TEST_BIN_DIR} ${KOVRA_TOOLS_DIR})

# kovra_add_gtest(NAME <name> SOURCES <src...> [LIBS <lib...>] [ENV <VAR=value...>])
# Builds one GoogleTest binary and registers its tests with CTest.
function(kovra_add_gtest)
  if(NOT KOVRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gmock_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    KOVRA_FIXTURES_DIR="${KOVRA_FIXTURES_DIR}"
    KOVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KOVRA_BINARY_DIR="${CMAKE_BINARY_DIR}"
    KOVRA_PROGRAM_DIR="${KOVRA_PROGRAM_DIR}"
    KOVRA_TOOLS_DIR="${KOVRA_TOOLS_DIR}"
    KOVRA_MESSAGEBOX_SCRIPT="$<TARGET_FILE:kovra_messagebox_script>")
  add_dependencies(${T_NAME} kovra_messagebox_script)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KOVRA_TEST_BIN_DIR})
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300
               ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${T_ENV}")
endfunction()

# kovra_add_benchmark(NAME <name> SOURCES <src...> [LIBS <lib...>])
function(kovra_add_benchmark)
  if(NOT KOVRA_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# kovra_add_fuzz(NAME <name> SOURCES <harness and code under test...> [LIBS <lib...>]
#                [INCLUDES <dir...>] [CORPUS <dir>] [BUDGET <factor>])
# A libFuzzer-style target (LLVMFuzzerTestOneInput). Under Clang with
# KOVRA_LIBFUZZER=ON it is a libFuzzer binary; otherwise it links a replay
# driver that runs the seed corpus and a fixed number of random inputs, and
# ctest runs it. BUDGET: how many times the usual time scripts/fuzz.sh gives
# it (for a target whose inputs cost much more than the others').
option(KOVRA_LIBFUZZER "Build fuzz targets with libFuzzer (Clang only)" OFF)
if(KOVRA_LIBFUZZER AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Everything the fuzz targets link is instrumented too, so a target may link
  # the library it tests: coverage for the fuzzer, and address and undefined
  # behaviour checks whose every report ends the run.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -g)
  add_link_options(-fsanitize=address,undefined)
endif()
function(kovra_add_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS;BUDGET" "SOURCES;LIBS;INCLUDES" ${ARGN})
  set(_t fuzz_${F_NAME})
  if(KOVRA_LIBFUZZER AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${_t} ${F_SOURCES})
    target_compile_options(${_t} PRIVATE -fsanitize=fuzzer)
    target_link_options(${_t} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${_t} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tools/fuzz/ReplayMain.cpp)
  endif()
  target_include_directories(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/tools/fuzz ${F_INCLUDES})
  target_link_libraries(${_t} PRIVATE ${F_LIBS} Threads::Threads)
  set_target_properties(${_t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set(_corpus)
  if(F_CORPUS)
    set(_corpus ${F_CORPUS})
    if(NOT IS_ABSOLUTE ${_corpus})
      set(_corpus ${CMAKE_CURRENT_SOURCE_DIR}/${_corpus})
    endif()
  endif()
  if(NOT F_BUDGET)
    set(F_BUDGET 1)
  endif()
  # scripts/fuzz.sh finds each target here: its seed corpus on the first line,
  # its time factor on the second.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${_t}.corpus "${_corpus}\n${F_BUDGET}\n")
  if(KOVRA_BUILD_TESTS AND NOT KOVRA_LIBFUZZER)
    add_test(NAME ${_t}_replay COMMAND ${_t} --random 3000 ${_corpus})
    set_tests_properties(${_t}_replay PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# kovra_plugin_exports(<target>)
# A plug-in library exports its entry point only (cmake/PlugInExports.map).
function(kovra_plugin_exports target)
  set(_map ${CMAKE_SOURCE_DIR}/cmake/PlugInExports.map)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${_map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_map})
endfunction()
