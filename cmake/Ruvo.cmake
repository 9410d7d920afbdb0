# Project-wide compile flags and the helpers every package's CMakeLists.txt uses.
include(GoogleTest)

set(RUVO_INCLUDE_ROOTS
  ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/apps/server/internal
  ${PROJECT_SOURCE_DIR}/apps/macui/Sources
  ${PROJECT_SOURCE_DIR}/apps/macui)

# ccache, when present, makes rebuilds and builds of other clones on this machine cheap
# (scripts/build points its base folder at the project, so cached objects are shared).
find_program(RUVO_CCACHE ccache)
if(RUVO_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${RUVO_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${RUVO_CCACHE})
endif()

add_compile_options(-Wall -Wextra)
if(RUVO_WERROR)
  add_compile_options(-Werror)
endif()
if(RUVO_SANITIZE)
  add_compile_options(-fsanitize=${RUVO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${RUVO_SANITIZE})
endif()

# ruvo_library(NAME SOURCES a.cc b.cc DEPS dep1 dep2)
# A static library of one package; its headers are included from the project roots.
function(ruvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${RUVO_INCLUDE_ROOTS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# ruvo_test(NAME SOURCES a_test.cc DEPS lib1 lib2 [SEPARATE b_test.cc])
# A GoogleTest program whose cases CTest runs one by one. Its files are compiled a few to a unit
# (a unity build), so the test framework's and the JSON library's headers are read and their
# templates made once per unit rather than once per file, which keeps a clean build short. A
# file that defines helpers under the same names as another file of the program is named in
# SEPARATE and compiled alone.
function(ruvo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;SEPARATE" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_SEPARATE})
  target_include_directories(${name} PRIVATE ${RUVO_INCLUDE_ROOTS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  if(ARG_SEPARATE)
    set_source_files_properties(${ARG_SEPARATE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  target_compile_definitions(${name} PRIVATE
    RUVO_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    RUVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 120)
endfunction()

# ruvo_bench(NAME SOURCES a_bench.cc DEPS lib1)
function(ruvo_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${RUVO_INCLUDE_ROOTS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
