# zv_add_test(NAME name SOURCES ... LIBS ... [SERIAL] [NETNS] [WINDOWS] [LABELS ...])
#   One GoogleTest executable registered with CTest.
#   WINDOWS: the test needs no Linux; the Windows cross-build builds it too and
#           ctest runs it under Wine (the toolchain's emulator). Others are Linux only.
#   SERIAL: the test binds fixed ports or changes the host; it never runs beside others.
#   NETNS:  each test case runs in a network namespace of its own (scripts/netns-run),
#           so fixed ports (5433, 6060, 53) never collide under ctest -j.
function(zv_add_test)
  cmake_parse_arguments(T "SERIAL;NETNS;WINDOWS" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(WIN32 AND NOT T_WINDOWS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_NETNS)
    add_test(NAME ${T_NAME}
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-run $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES
    TIMEOUT 600
    ENVIRONMENT "ZV_BIN_DIR=${CMAKE_BINARY_DIR}/bin;ZV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(T_SERIAL)
    set_tests_properties(${T_NAME} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# zv_add_fuzzer(NAME name SOURCES ... LIBS ...): a libFuzzer harness (only with ZV_BUILD_FUZZ).
function(zv_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()
