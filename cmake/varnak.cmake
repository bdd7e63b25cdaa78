# Helpers shared by every component's CMakeLists.txt.

# Adds every direct subfolder of the current source folder that has a CMakeLists.txt,
# so a new component needs no edit of its parent.
function(varnak_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# varnak_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [NEEDS_SHARED]
#             [SHARDS <n>])
# One test program, one CTest test. Tests run with the shared folder in VARNAK_SHARED_DIR
# and a scratch folder of their own in VARNAK_TEST_TMP. NEEDS_SHARED: the program reads the
# shared fixtures and stops at its start, with one line, when they are absent. SHARDS: the
# program's tests split among n CTest tests (<name>_1_of_n ...), each a process of its own with a
# scratch folder of its own, which ctest -j runs side by side.
function(varnak_test)
  if(NOT VARNAK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "NEEDS_SHARED" "NAME;TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(T_NEEDS_SHARED)
    list(APPEND T_SOURCES ${CMAKE_SOURCE_DIR}/tests/support/shared_dir_check.cpp)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    VARNAK_SHARED_DIR="${VARNAK_SHARED_DIR}"
    VARNAK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(labels unit ${T_LABELS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  if(NOT T_SHARDS)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES
      LABELS "${labels}"
      TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "VARNAK_SHARED_DIR=${VARNAK_SHARED_DIR};VARNAK_TEST_TMP=${CMAKE_BINARY_DIR}/test_tmp/${T_NAME}")
    return()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    set(shard ${T_NAME}_${number}_of_${T_SHARDS})
    add_test(NAME ${shard} COMMAND ${T_NAME})
    set_tests_properties(${shard} PROPERTIES
      LABELS "${labels}"
      TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index};VARNAK_SHARED_DIR=${VARNAK_SHARED_DIR};VARNAK_TEST_TMP=${CMAKE_BINARY_DIR}/test_tmp/${shard}")
  endforeach()
endfunction()

# varnak_component(<name> [DEPS <public targets...>] [PRIVATE_DEPS <targets...>]
#                  [TEST_DEPS <targets...>] [TEST_LABELS <labels...>] [TEST_NEEDS_SHARED])
# A static library from every .cpp below the current folder except those under tests/,
# and, when tests/*.cpp exist, one test program <name>_tests made of them.
# New source files are picked up without editing the CMakeLists.txt.
function(varnak_component name)
  cmake_parse_arguments(C "TEST_NEEDS_SHARED" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
  file(GLOB test_srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(test_srcs)
    set(needs_shared)
    if(C_TEST_NEEDS_SHARED)
      set(needs_shared NEEDS_SHARED)
    endif()
    varnak_test(NAME ${name}_tests SOURCES ${test_srcs} LIBS ${name} ${C_TEST_DEPS} LABELS ${C_TEST_LABELS} ${needs_shared})
  endif()
endfunction()
