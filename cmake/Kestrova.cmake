# Helpers shared by every folder's CMakeLists.

# Adds a sub-folder when it has a CMakeLists.txt, so folders can grow one at a time.
function(kv_add_optional_subdirectory dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# kv_engine_library(NAME SOURCES ... DEPS ...)
# A static engine library whose headers are included by folder: #include "base/ResultCode.h".
function(kv_engine_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/vaxen)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  # The engine's own warnings on top of the project's -Wall -Wextra: a local that hides a member or
  # an outer variable is how a field read from one structure ends up checked against another.
  target_compile_options(${name} PRIVATE -Wshadow)
endfunction()

# Every test source a folder holds is built: a test file no test program lists would never run, and
# nothing would say so. kv_gtest and kv_qtest note the folders their sources lie in; once the whole
# tree is read, every .cpp file of such a folder must be a source of some target, else configuring
# stops and names it (in a build of everything).
function(kv_note_test_sources)
  foreach(source IN LISTS ARGN)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(folder ${path} DIRECTORY)
    set_property(GLOBAL APPEND PROPERTY KV_TEST_SOURCE_FOLDERS ${folder})
  endforeach()
  get_property(scheduled GLOBAL PROPERTY KV_TEST_SOURCE_CHECK)
  if(NOT scheduled)
    set_property(GLOBAL PROPERTY KV_TEST_SOURCE_CHECK ON)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kv_check_test_sources)
  endif()
endfunction()

# The sources of every target defined in dir and below it, as absolute paths, appended to out_var.
function(kv_collect_target_sources dir out_var)
  set(found ${${out_var}})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(base ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${base})
      list(APPEND found ${path})
    endforeach()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    kv_collect_target_sources(${child} found)
  endforeach()
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()

function(kv_check_test_sources)
  # Only a build of everything builds every test: the fuzz build and one without the application
  # leave the interface's and part of the bridge's tests out on purpose.
  if(NOT KV_BUILD_APP OR KV_FUZZ)
    return()
  endif()
  get_property(folders GLOBAL PROPERTY KV_TEST_SOURCE_FOLDERS)
  list(REMOVE_DUPLICATES folders)
  set(built "")
  kv_collect_target_sources(${PROJECT_SOURCE_DIR} built)
  set(missing "")
  foreach(folder IN LISTS folders)
    file(GLOB sources ${folder}/*.cpp)
    foreach(source IN LISTS sources)
      if(NOT source IN_LIST built)
        file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${source})
        list(APPEND missing ${shown})
      endif()
    endforeach()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "Test sources that no test program builds (add each to the SOURCES of a kv_gtest or "
                        "kv_qtest in its folder's CMakeLists.txt):\n  ${text}")
  endif()
endfunction()

# kv_gtest(NAME SOURCES ... LIBS ... LABELS ...)
# One GoogleTest program; each test case becomes a CTest test carrying the labels.
# Label "unit" for plain tests, "root" for tests that need root or loop devices,
# "tools" for tests that drive the real file-system tools, "slow" for long ones.
function(kv_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  kv_note_test_sources(${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock kv_gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(KV_TEST_OPTIMIZATION)
    target_compile_options(${name} PRIVATE ${KV_TEST_OPTIMIZATION})
  endif()
  if(KV_FUZZ)
    # A test program is no fuzz target: its own code needs the sanitizers, not the coverage hooks.
    target_compile_options(${name} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  target_compile_definitions(${name} PRIVATE
    KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(KV_TEST_PCH)
    set_property(GLOBAL APPEND PROPERTY KV_GTEST_TARGETS ${name})
    get_property(scheduled GLOBAL PROPERTY KV_TEST_PCH_SCHEDULED)
    if(NOT scheduled)
      set_property(GLOBAL PROPERTY KV_TEST_PCH_SCHEDULED ON)
      # Where GoogleTest was found: its targets are known there.
      cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR}/tests CALL kv_share_test_pch)
    endif()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  # Properties handed to gtest_discover_tests keep only the first item of a list,
  # so labels and time-out are set by a file CTest reads once the tests are known.
  # The skip is told by the program's main (tests/support/TestMain.cpp): exit code 77 and its line
  # "[ KV SKIPPED ]". The discovery's own pattern, GoogleTest's "[  SKIPPED ]", stays (CTest only adds
  # patterns), so that main's printer never uses those words for a test whose suite's set-up failed.
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${props}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\" TIMEOUT ${ARG_TIMEOUT}\n"
    "    SKIP_REGULAR_EXPRESSION \"\\\\[ KV SKIPPED \\\\]\" SKIP_RETURN_CODE 77)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

# kv_fuzzer(NAME SOURCES ... LIBS ...): a libFuzzer target (KV_FUZZ builds only).
function(kv_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# True in out_var when what the target uses brings compile definitions or options of its own (Qt's
# -fPIC and QT_* definitions, say): beyond GoogleTest's and the threads', which every test program
# has alike. Follows the libraries whose usage passes on (not those linked only).
function(kv_usage_adds_flags target out_var)
  set(seen "")
  set(todo ${target})
  set(adds OFF)
  while(todo AND NOT adds)
    list(POP_FRONT todo item)
    if(item IN_LIST seen)
      continue()
    elseif(NOT TARGET ${item})
      # A package's target found in another folder (Qt's) is not known here: it may bring flags.
      if(item MATCHES "::")
        set(adds ON)
      endif()
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      list(APPEND todo ${aliased})
      continue()
    endif()
    if(NOT item MATCHES "^(GTest::|Threads::Threads$)")
      get_target_property(definitions ${item} INTERFACE_COMPILE_DEFINITIONS)
      get_target_property(options ${item} INTERFACE_COMPILE_OPTIONS)
      if(definitions OR options)
        set(adds ON)
      endif()
    endif()
    if(item STREQUAL target)
      get_target_property(links ${item} LINK_LIBRARIES)
    else()
      get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(link IN LISTS links)
      # $<LINK_ONLY:...> passes no usage on; other generator expressions are taken as flags of
      # their own, to be safe.
      if(link MATCHES "^\\$<LINK_ONLY:")
        continue()
      elseif(link MATCHES "^\\$<")
        set(adds ON)
      else()
        list(APPEND todo ${link})
      endif()
    endforeach()
  endwhile()
  set(${out_var} ${adds} PARENT_SCOPE)
endfunction()

# KV_TEST_PCH: one program built with the test programs' flags precompiles GoogleTest and GoogleMock,
# and every test program whose flags are the same uses that header (a compiler would refuse, or
# quietly not use, one made with other flags). Most test units spend the larger part of their time
# on those headers.
function(kv_share_test_pch)
  set(source ${PROJECT_BINARY_DIR}/tests/kv_test_pch.cpp)
  file(WRITE ${source} "int main()\n{\n}\n")
  add_executable(kv_test_pch ${source})
  target_link_libraries(kv_test_pch PRIVATE GTest::gtest GTest::gmock)
  if(KV_TEST_OPTIMIZATION)
    target_compile_options(kv_test_pch PRIVATE ${KV_TEST_OPTIMIZATION})
  endif()
  if(KV_FUZZ)
    target_compile_options(kv_test_pch PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  target_compile_definitions(kv_test_pch PRIVATE
    KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_precompile_headers(kv_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  get_target_property(pch_definitions kv_test_pch COMPILE_DEFINITIONS)
  get_target_property(pch_options kv_test_pch COMPILE_OPTIONS)
  get_property(targets GLOBAL PROPERTY KV_GTEST_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    get_target_property(options ${target} COMPILE_OPTIONS)
    kv_usage_adds_flags(${target} adds)
    if(NOT adds AND "${definitions}" STREQUAL "${pch_definitions}" AND "${options}" STREQUAL "${pch_options}")
      target_precompile_headers(${target} REUSE_FROM kv_test_pch)
    endif()
  endforeach()
endfunction()
