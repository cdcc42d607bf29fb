# Fuzz targets for the parsers that take outside input (network or disk).
#
# qvnt_add_fuzz_target(<name> SOURCES ... [LIBS ...] CORPUS <dir>)
#
# The sources define LLVMFuzzerTestOneInput. The corpus is a small folder of
# inputs kept in the tree. Each target runs under a temporary QVNT_ROOT of
# its own (tests/support/ProcessTempRoot.cpp), removed when it exits.
# - Normal builds (g++; Debug runs under ASan and UBSan): <name> is linked
#   with a driver that runs every corpus file through LLVMFuzzerTestOneInput,
#   and is registered as the ctest test <name>_corpus (label "fuzz"), a
#   regression run of the corpus on every test run, which also fails when
#   the target leaves anything behind (run_fuzz_corpus.cmake).
# - QVNT_FUZZ=ON (clang only): <name> is a real libFuzzer binary, built with
#   AddressSanitizer and UndefinedBehaviorSanitizer:
#     CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja \
#         -DQVNT_FUZZ=ON -DQVNT_BUILD_TESTS=OFF
#     ninja -C build/fuzz fuzz_targets
#     build/fuzz/<path>/<name> -max_total_time=300 new_inputs/ <corpus dir>
#   (new inputs go to the first folder; a crash is written as crash-<sha1>).
#   build/fuzz/fuzz_targets.txt lists each target's binary and corpus;
#   scripts/fuzz builds them all and runs each for a bounded time.
option(QVNT_FUZZ "Build the fuzz targets as libFuzzer binaries (needs clang)" OFF)

if(QVNT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QVNT_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  # Coverage instrumentation for everything the targets link.
  add_compile_options(-fsanitize=fuzzer-no-link)
  # The targets always run under AddressSanitizer and UndefinedBehaviorSanitizer,
  # whatever the build type (a Debug build has them already).
  if(NOT QVNT_TSAN AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()

add_custom_target(fuzz_targets)
set(QVNT_FUZZ_MANIFEST ${CMAKE_BINARY_DIR}/fuzz_targets.txt)
if(QVNT_FUZZ)
  file(WRITE ${QVNT_FUZZ_MANIFEST} "")
endif()
set(QVNT_FUZZ_CORPUS_DRIVER ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus_driver.cpp)
set(QVNT_FUZZ_CORPUS_RUN ${CMAKE_CURRENT_LIST_DIR}/run_fuzz_corpus.cmake)
set(QVNT_FUZZ_TEMP_ROOT ${QVNT_PROCESS_TEMP_ROOT} ${CMAKE_SOURCE_DIR}/tests/support/TempRoot.cpp)

function(qvnt_add_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_CORPUS)
    message(FATAL_ERROR "qvnt_add_fuzz_target(${name}): CORPUS is required")
  endif()
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE)
  if(QVNT_FUZZ)
    add_executable(${name} ${F_SOURCES} ${QVNT_FUZZ_TEMP_ROOT})
    target_link_libraries(${name} PRIVATE ${F_LIBS} qvnt_platform)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    file(APPEND ${QVNT_FUZZ_MANIFEST} "${CMAKE_CURRENT_BINARY_DIR}/${name}\t${corpus}\n")
  elseif(QVNT_BUILD_TESTS)
    add_executable(${name} ${F_SOURCES} ${QVNT_FUZZ_CORPUS_DRIVER} ${QVNT_FUZZ_TEMP_ROOT})
    target_link_libraries(${name} PRIVATE ${F_LIBS} qvnt_platform)
    add_test(NAME ${name}_corpus
             COMMAND ${CMAKE_COMMAND} -DTARGET=$<TARGET_FILE:${name}> -DCORPUS=${corpus}
                     -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus.work -P ${QVNT_FUZZ_CORPUS_RUN})
    set_tests_properties(${name}_corpus PROPERTIES LABELS fuzz TIMEOUT 300)
  else()
    return()
  endif()
  add_dependencies(fuzz_targets ${name})
endfunction()
