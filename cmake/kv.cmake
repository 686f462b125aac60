# Helpers for deliverables and tests.

# kv_add_driver(NAME ENTRY <library entry or NONE> SOURCES ... [LIBS ...])
# Builds lib<NAME>.so, the file that "<NAME>.dll" stands for. The library entry is the function the
# platform calls with attach on load and detach on unload; the build records it in the library.
function(kv_add_driver NAME)
  cmake_parse_arguments(A "" "ENTRY" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT A_ENTRY)
    message(FATAL_ERROR "kv_add_driver(${NAME}): ENTRY is required (NONE for a library without one)")
  endif()
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_module.cpp)
  if(A_ENTRY STREQUAL "NONE")
    set(KV_ENTRY_DECL "")
    set(KV_ENTRY_VALUE "nullptr")
  else()
    set(KV_ENTRY_DECL "extern \"C\" BOOL ${A_ENTRY}(HANDLE, DWORD, LPVOID);")
    set(KV_ENTRY_VALUE "${A_ENTRY}")
  endif()
  set(KV_MODULE_NAME ${NAME})
  configure_file(${KV_SOURCE_DIR}/cmake/module_stub.cpp.in ${stub} @ONLY)
  add_library(${NAME} SHARED ${A_SOURCES} ${stub})
  target_link_libraries(${NAME} PRIVATE kvkernel kvcommon ${A_LIBS})
  if(A_INCLUDES)
    target_include_directories(${NAME} PRIVATE ${A_INCLUDES})
  endif()
  # References inside the library bind to its own definitions (its zone record above all).
  target_link_options(${NAME} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
  set_target_properties(${NAME} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${KV_LIBDIR} PREFIX "lib")
endfunction()

# A test or benchmark program on the platform and the models, put in bin/<subdir>.
function(kv_add_program NAME SUBDIR SOURCES LIBS INCLUDES DEPENDS)
  add_executable(${NAME} ${SOURCES})
  target_link_libraries(${NAME} PRIVATE kvhost kvsim ${LIBS})
  if(INCLUDES)
    target_include_directories(${NAME} PRIVATE ${INCLUDES})
  endif()
  if(DEPENDS)
    add_dependencies(${NAME} ${DEPENDS})
  endif()
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KV_BINDIR}/${SUBDIR})
endfunction()

# kv_add_test(NAME LABEL <label> SOURCES ... [LIBS ...] [DEPENDS targets...])
# One gtest executable; every test case runs as its own CTest test (its own process).
function(kv_add_test NAME)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;LIBS;DEPENDS;INCLUDES" ${ARGN})
  kv_add_program(${NAME} tests "${A_SOURCES}" "kvtestmain;kvrig;GTest::gtest;GTest::gmock;${A_LIBS}"
                 "${A_INCLUDES}" "${A_DEPENDS}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(${NAME}
    TEST_PREFIX "${NAME}."
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
               ENVIRONMENT "KV_LIBDIR=${KV_LIBDIR}")
endfunction()

# kv_add_bench(NAME SOURCES ... [LIBS ...] [DEPENDS ...]): a Google Benchmark program (make bench).
function(kv_add_bench NAME)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;DEPENDS;INCLUDES" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  kv_add_program(${NAME} bench "${A_SOURCES}" "kvrig;benchmark::benchmark;${A_LIBS}"
    "${KV_SOURCE_DIR}/bench/support;${A_INCLUDES}" "${A_DEPENDS}")
endfunction()
