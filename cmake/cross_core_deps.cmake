# Third-party pieces of the Windows cross build that need no compiled library, taken from the build
# machine's Debian packages: Asio, fmt and spdlog as headers only, GoogleTest compiled from its
# sources. The include folder holds links to exactly these
# headers; the build machine's /usr/include itself is never searched, since its other headers are
# for Linux.
set(PORTRAYER_HOST_INCLUDE_DIR /usr/include CACHE PATH
    "Folder holding the build machine's asio, fmt and spdlog headers")
set(PORTRAYER_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian googletest)")

set(_third_party_include ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${_third_party_include})
foreach(_name asio asio.hpp fmt spdlog)
  if(NOT EXISTS ${PORTRAYER_HOST_INCLUDE_DIR}/${_name})
    message(FATAL_ERROR "cross build: ${PORTRAYER_HOST_INCLUDE_DIR}/${_name} not found "
                        "(packages libasio-dev, libfmt-dev, libspdlog-dev)")
  endif()
  file(CREATE_LINK ${PORTRAYER_HOST_INCLUDE_DIR}/${_name} ${_third_party_include}/${_name} SYMBOLIC)
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_third_party_include}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
# Debian's spdlog is configured for an external fmt; without SPDLOG_COMPILED_LIB it is header-only.
add_library(spdlog::spdlog INTERFACE IMPORTED)
set_target_properties(spdlog::spdlog PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_third_party_include}
  INTERFACE_COMPILE_DEFINITIONS SPDLOG_FMT_EXTERNAL
  INTERFACE_LINK_LIBRARIES fmt::fmt)
set(ASIO_INCLUDE_DIR ${_third_party_include})

if(PORTRAYER_TESTS)
  if(NOT EXISTS ${PORTRAYER_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "cross build: GoogleTest sources not found in ${PORTRAYER_GTEST_SOURCE_DIR} "
                        "(package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${PORTRAYER_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(_t gtest gtest_main gmock gmock_main)
    # Not our code: its warnings are not our errors.
    target_compile_options(${_t} PRIVATE -w)
    if(NOT TARGET GTest::${_t})
      add_library(GTest::${_t} ALIAS ${_t})
    endif()
  endforeach()
endif()
