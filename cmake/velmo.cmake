# Project-wide build helpers: warnings, sanitizers, tests and fuzz targets.

set(VELMO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Wdouble-promotion
    -Wformat=2 -Wimplicit-fallthrough -Werror)

if(VELMO_SANITIZE STREQUAL "asan")
  # float-cast-overflow is not part of "undefined": a float outside an
  # integer's range converted to it is caught only when asked for.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow
                      -fno-sanitize-recover=undefined,float-cast-overflow
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
elseif(VELMO_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VELMO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELMO_SANITIZE must be empty, asan or tsan")
endif()

# Our own code: warnings are errors. Third-party code never goes through this.
function(velmo_target_warnings target)
  target_compile_options(${target} PRIVATE ${VELMO_WARNINGS})
endfunction()

# velmo_add_gtest(NAME name SOURCES ... LIBS ... [LABELS ...] [ALLOC_COUNTER])
# One GoogleTest binary; every TEST becomes a ctest test. LABELS lets CI pick
# tests for the ThreadSanitizer run ("tsan"). ALLOC_COUNTER links the global
# operator new/delete replacement that counts allocations on realtime threads.
function(velmo_add_gtest)
  cmake_parse_arguments(T "ALLOC_COUNTER" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  velmo_target_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test helpers shared across libraries ("testsupport/...").
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/common)
  if(T_ALLOC_COUNTER)
    target_link_libraries(${T_NAME} PRIVATE velmo-alloc-counter)
  endif()
  target_compile_definitions(${T_NAME} PRIVATE
      VELMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VELMO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT 600)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES PROPERTIES ${props})
endfunction()

# velmo_add_fuzz_target(NAME name SOURCE file LIBS ... CORPUS dir...)
# The source defines LLVMFuzzerTestOneInput. Always builds "<name>-replay",
# which feeds every file of the committed corpus folders through it as a
# ctest test;
# with VELMO_FUZZ and clang it also builds the libFuzzer binary "<name>".
function(velmo_add_fuzz_target)
  cmake_parse_arguments(F "" "NAME;SOURCE" "CORPUS;LIBS;LABELS" ${ARGN})
  add_executable(${F_NAME}-replay ${F_SOURCE} ${PROJECT_SOURCE_DIR}/common/testsupport/fuzz_replay.cpp)
  velmo_target_warnings(${F_NAME}-replay)
  target_link_libraries(${F_NAME}-replay PRIVATE ${F_LIBS})
  add_test(NAME ${F_NAME}.corpus COMMAND ${F_NAME}-replay ${F_CORPUS})
  set_tests_properties(${F_NAME}.corpus PROPERTIES LABELS "fuzz;${F_LABELS}" TIMEOUT 600)
  if(VELMO_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${F_NAME} ${F_SOURCE})
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined,float-cast-overflow)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined,float-cast-overflow)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  endif()
endfunction()

# velmo_add_arm64_test(NAME name SOURCES ... INCLUDES ...)
# Kernels written for arm64 cannot run on this machine: the sources are
# cross-built alone (no third-party libraries, no GoogleTest) with Debian's
# aarch64 compiler into one static program, which ctest runs under qemu-user.
# The program returns non-zero when a check fails. Without the compiler or
# qemu (scripts/setup installs both) the test reports itself skipped and says
# what is missing. In the asan build the program gets UBSan (ASan's shadow
# memory does not fit under the emulator); the tsan stage never runs it.
find_program(VELMO_ARM64_CXX aarch64-linux-gnu-g++)
find_program(VELMO_QEMU_ARM64 qemu-aarch64)
function(velmo_add_arm64_test)
  cmake_parse_arguments(A "" "NAME" "SOURCES;INCLUDES" ${ARGN})
  if(NOT VELMO_ARM64_CXX OR NOT VELMO_QEMU_ARM64)
    set(why "${A_NAME}: skipped: needs aarch64-linux-gnu-g++ and qemu-aarch64 (scripts/setup installs them)")
    add_test(NAME ${A_NAME} COMMAND sh -c "echo '${why}'; exit 77")
    set_tests_properties(${A_NAME} PROPERTIES SKIP_RETURN_CODE 77 LABELS arm64)
    return()
  endif()
  # Contraction stated, not left to the default: the engine's checks rely on
  # its portable loops' multiply-adds being fused, as arm64 compilers fuse
  # them by default (the matrix reference calls std::fma itself).
  set(flags -std=c++20 -O3 -ffp-contract=fast ${VELMO_WARNINGS})
  if(VELMO_SANITIZE STREQUAL "asan")
    list(APPEND flags -g -fsanitize=undefined,float-cast-overflow
         -fno-sanitize-recover=undefined,float-cast-overflow)
  endif()
  foreach(dir ${A_INCLUDES})
    get_filename_component(dir ${dir} ABSOLUTE)
    list(APPEND flags -I${dir})
  endforeach()
  set(launcher "")
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    set(launcher ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}.arm64.d)
  set(objects "")
  foreach(src ${A_SOURCES})
    get_filename_component(src ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(MAKE_C_IDENTIFIER ${rel} stem)
    set(obj ${dir}/${stem}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${launcher} ${VELMO_ARM64_CXX} ${flags} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src} DEPFILE ${obj}.d
      COMMENT "arm64: ${rel}" VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(program ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}.arm64)
  set(link_flags -static)
  if(VELMO_SANITIZE STREQUAL "asan")
    list(APPEND link_flags -fsanitize=undefined,float-cast-overflow)
  endif()
  add_custom_command(OUTPUT ${program}
    COMMAND ${VELMO_ARM64_CXX} ${link_flags} ${objects} -o ${program}
    DEPENDS ${objects} COMMENT "arm64: linking ${A_NAME}" VERBATIM)
  add_custom_target(${A_NAME}-arm64 ALL DEPENDS ${program})
  add_test(NAME ${A_NAME} COMMAND ${VELMO_QEMU_ARM64} ${program})
  set_tests_properties(${A_NAME} PROPERTIES LABELS arm64 TIMEOUT 120)
endfunction()
