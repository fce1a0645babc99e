# kelto_library(<target> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
#
# Declares one library from the folder it is called in: include/ is public, src/*.cpp plus
# src/posix/*.cpp or src/win/*.cpp (by target OS) are its sources, and tests/*_test.cpp make
# one test program, <target>_tests, registered with CTest.
function(kelto_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS src/*.cpp)
  if(WIN32)
    file(GLOB os_sources CONFIGURE_DEPENDS src/win/*.cpp)
  else()
    file(GLOB os_sources CONFIGURE_DEPENDS src/posix/*.cpp)
  endif()
  add_library(${target} STATIC ${sources} ${os_sources})
  target_include_directories(${target} PUBLIC include)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} kelto_options)

  file(GLOB tests CONFIGURE_DEPENDS tests/*_test.cpp)
  if(BUILD_TESTING AND tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main kelto_options)
    # Where a test finds its helper scripts and data. __FILE__ will not do: ccache's base folder
    # makes it relative to the build folder.
    kelto_test_paths(${target}_tests KELTO_TEST_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    kelto_register_tests(${target}_tests)
  endif()
endfunction()

# Native builds list every test case with CTest; cross builds run each program once under the
# emulator, since starting it per test case would cost more than the tests themselves. Such a
# program names each case as it starts it: one that is ended at its time limit shows which case
# it was in.
function(kelto_register_tests target)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# kelto_test_paths(<target> <NAME> <path> [<NAME> <path> ...])
#
# Defines each NAME in <target>'s sources as a string: the absolute <path> (generator expressions
# allowed) relative to the folder of <target>'s program, for testing::built_path to make absolute
# again at run time. An absolute path in the compile command would make every checkout compile
# the target's sources anew instead of sharing them through the compiler cache. (A target that
# is not a program takes its build folder.)
function(kelto_test_paths target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(folder "$<TARGET_FILE_DIR:${target}>")
  else()
    get_target_property(folder ${target} BINARY_DIR)
  endif()
  set(definitions "")
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest name path)
    list(APPEND definitions "${name}=\"$<PATH:RELATIVE_PATH,${path},${folder}>\"")
  endwhile()
  target_compile_definitions(${target} PRIVATE ${definitions})
  target_link_libraries(${target} PRIVATE testing_paths)
endfunction()
