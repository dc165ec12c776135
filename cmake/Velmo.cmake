# One static library per folder under src/, named velmo_<folder>, built from every .cpp in it.
function(velmo_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(velmo_${name} STATIC ${sources})
    target_include_directories(velmo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(velmo_${name} PUBLIC ${ARG_DEPS})
    target_compile_options(velmo_${name} PRIVATE -Wall -Wextra)
  else()
    add_library(velmo_${name} INTERFACE)
    target_include_directories(velmo_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(velmo_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One test program per folder under tests/unit or tests/integration; it links the component
# of the same name (when there is one) and whatever else is listed.
function(velmo_test_folder kind folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  # Programs the tests start (fakes/) are built on their own, each with its own main().
  list(FILTER sources EXCLUDE REGEX "/fakes/")
  if(NOT sources)
    return()
  endif()
  set(target ${kind}_${folder})
  add_executable(${target} ${sources})
  # Tests speak HTTP through cpp-httplib's client.
  set(libs GTest::gtest_main GTest::gmock PkgConfig::HTTPLIB ${ARG_DEPS})
  if(TARGET velmo_${folder})
    list(APPEND libs velmo_${folder})
  endif()
  target_link_libraries(${target} PRIVATE ${libs})
  # tests/ itself, for the helpers shared across test programs (support/...).
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    VELMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
  # Each build tree's tests get their own scratch folder, so two checkouts testing at once
  # never share the fixed folder names the tests use below it.
  set(scratch ${PROJECT_BINARY_DIR}/test-tmp/${target})
  file(MAKE_DIRECTORY ${scratch})
  set_tests_properties(${target} PROPERTIES TIMEOUT 600 ENVIRONMENT "TEST_TMPDIR=${scratch}/")
endfunction()
