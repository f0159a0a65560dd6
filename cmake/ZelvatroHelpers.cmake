include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Warnings for our own code.
function(zelvatro_warnings target)
  # GCC 12 reports asio's coroutine frame allocator as a mismatched new/delete pair at every
  # coroutine; the pair is asio's own aligned_new/aligned_delete.
  target_compile_options(${target} PRIVATE -Wall -Wextra
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
endfunction()

# A shared library of the project: public headers in <dir>/include, alias zelvatro::<alias>.
#   zelvatro_add_library(zelvatro_core ALIAS core SOURCES ... PUBLIC_LIBS ... PRIVATE_LIBS ...)
function(zelvatro_add_library target)
  cmake_parse_arguments(ARG "" "ALIAS" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  add_library(zelvatro::${ARG_ALIAS} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME ${ARG_ALIAS}
    # Installed side by side, the libraries find each other wherever the prefix is.
    INSTALL_RPATH "$ORIGIN")
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  zelvatro_warnings(${target})
  install(TARGETS ${target} EXPORT zelvatroTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endfunction()

function(zelvatro_install_interface target)
  install(TARGETS ${target} EXPORT zelvatroTargets)
endfunction()

function(zelvatro_install_package)
  install(EXPORT zelvatroTargets NAMESPACE zelvatro:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zelvatro)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelvatroConfig.cmake.in
    ${PROJECT_BINARY_DIR}/zelvatroConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zelvatro)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelvatroConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/zelvatroConfig.cmake ${PROJECT_BINARY_DIR}/zelvatroConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zelvatro)
endfunction()

# A GoogleTest program whose tests CTest lists one by one.
#   zelvatro_add_test(name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [SERIAL])
# SERIAL: CTest runs these tests alone, for those that measure the process (RSS) and would read
# the machine's load instead.
function(zelvatro_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zelvatro_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  zelvatro_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # The program's name prefixes each test, so `ctest -R mcp_` selects one library's tests.
  # An empty LABELS value would shift the property list and label tests "RUN_SERIAL".
  set(props TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${ARG_SERIAL})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}/"
    PROPERTIES ${props})
endfunction()
