# sc_package([NAME name] [DEPS targets...] [BEAST] [NO_TESTS])
#
# Makes a static library of every *.cpp in the calling directory except *_test.cpp, and one
# test binary "<name>_test" of the *_test.cpp files, linked with the library and gmock_main.
# The default name is the directory's path below src/ or libs/ (or the repo) with "/" -> "_":
# src/pkg/utils -> base_utils, libs/graphql -> graphql, testing/simdevice -> testing_simdevice.
# BEAST: the sources include Asio/Beast: built with -g1 in the memory-bounded "beast" pool.
set_property(GLOBAL APPEND PROPERTY JOB_POOLS beast=2)

function(sc_default_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^(src|libs)/" "" rel "${rel}")
  string(REPLACE "/" "_" rel "${rel}")
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

function(sc_package)
  cmake_parse_arguments(P "BEAST;NO_TESTS" "NAME" "DEPS;TEST_DEPS;SOURCES" ${ARGN})
  if(NOT P_NAME)
    sc_default_name(P_NAME)
  endif()
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources ${P_SOURCES})
  set(test_sources)
  foreach(s ${all_sources})
    if(s MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${s})
    else()
      list(APPEND lib_sources ${s})
    endif()
  endforeach()
  if(lib_sources)
    add_library(${P_NAME} STATIC ${lib_sources})
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
  else()
    add_library(${P_NAME} INTERFACE)
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS})
  endif()
  if(P_BEAST AND lib_sources)
    sc_beast_sources(${P_NAME} ${lib_sources})
  endif()
  if(test_sources AND NOT P_NO_TESTS)
    add_executable(${P_NAME}_test ${test_sources})
    target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} GTest::gmock_main)
    if(P_BEAST)
      sc_beast_sources(${P_NAME}_test ${test_sources})
    endif()
    gtest_discover_tests(${P_NAME}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "SC_BUILD_DIR=${CMAKE_BINARY_DIR}"
                         DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# Beast/Asio translation units are heavy: less debug info and a small job pool.
function(sc_beast_sources target)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-g1")
  set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE beast)
endfunction()

function(sc_discover_packages)
  foreach(root ${ARGN})
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt)
    list(SORT lists)
    foreach(l ${lists})
      get_filename_component(d ${l} DIRECTORY)
      if(NOT d MATCHES "/node_modules/")
        add_subdirectory(${d})
      endif()
    endforeach()
  endforeach()
endfunction()

# sc_fuzz_target(name SOURCES files... DEPS targets... [CLANG_AT_LEAST version]): a libFuzzer
# program. Clang only (other compilers, and older clangs than asked, skip it); build it in a
# clang build directory whose CMAKE_CXX_FLAGS carry -fsanitize=fuzzer-no-link and the
# sanitizers (see fuzz/graphql/CMakeLists.txt).
function(sc_fuzz_target name)
  cmake_parse_arguments(F "" "CLANG_AT_LEAST" "SOURCES;DEPS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES Clang)
    return()
  endif()
  if(F_CLANG_AT_LEAST AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS F_CLANG_AT_LEAST)
    message(STATUS "${name} skipped: it needs clang ${F_CLANG_AT_LEAST} or newer")
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
