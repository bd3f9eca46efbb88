# Common warning flags and helpers for every target of the project.
include(GNUInstallDirs)

add_library(vornik_warnings INTERFACE)
if(MSVC)
  target_compile_options(vornik_warnings INTERFACE /W4)
else()
  target_compile_options(vornik_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual -Wformat=2
    -Wimplicit-fallthrough)
  if(VORNIK_WERROR)
    target_compile_options(vornik_warnings INTERFACE -Werror)
  endif()
endif()

# vornik_glob_sources(<out-var> <dir>)
# Collects the sources of one subsystem folder. Files ending in _win.cpp are built only
# for Windows, files ending in _linux.cpp only elsewhere; files ending in _test.cpp,
# _bench.cpp or _fuzz.cpp are never part of the library.
function(vornik_glob_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  set(result)
  foreach(f ${all})
    get_filename_component(n ${f} NAME)
    if(n MATCHES "_(test|bench|fuzz)\\.(cpp|c)$")
      continue()
    endif()
    if(n MATCHES "_win\\.(cpp|c)$" AND NOT WIN32)
      continue()
    endif()
    if(n MATCHES "_linux\\.(cpp|c)$" AND WIN32)
      continue()
    endif()
    list(APPEND result ${f})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# vornik_add_test_dir(<name> <dir> LIBS <libs...>)
# Builds every *_test.cpp of <dir> into one GoogleTest program <name> and registers its
# tests with CTest.
function(vornik_add_test_dir name dir)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  if(NOT VORNIK_BUILD_TESTS)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  # Programs with thread-heavy suites (named *Concurrency*) are the ones the
  # ThreadSanitizer stage builds (target concurrency_tests).
  foreach(src ${srcs})
    file(STRINGS ${src} hits REGEX "Concurrency")
    if(hits)
      set_property(GLOBAL APPEND PROPERTY VORNIK_CONCURRENCY_TESTS ${name})
      break()
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
    vornik_warnings)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "VORNIK_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
endfunction()

# vornik_add_manual_page(<page.N.in>)
# Configures a manual page with the project's version (@PROJECT_VERSION@ on its .TH line)
# into the build folder and installs it into share/man/manN (N: the page's section, the
# last character of its name without .in).
function(vornik_add_manual_page source)
  get_filename_component(name ${source} NAME)
  string(REGEX REPLACE "\\.in$" "" page ${name})
  string(REGEX MATCH "[1-9]$" section ${page})
  if(NOT section)
    message(FATAL_ERROR "${source}: a manual page is named NAME.SECTION.in")
  endif()
  configure_file(${source} ${CMAKE_CURRENT_BINARY_DIR}/${page} @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
