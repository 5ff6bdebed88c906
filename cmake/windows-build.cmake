# vorn.exe, vorn-sim.exe and the tests for Windows, cross-built with mingw-w64
# (scripts/build-windows.sh). Linked statically, so that the programs need only the system's own
# DLLs: kernel32, setupapi, hid, winusb and winmm, no C++ runtime or thread library.
add_link_options(-static)

# The Windows platform: SetupAPI, the HID class driver and WinUSB behind src/platform/platform.h,
# and the performance counter for time.
file(GLOB VORN_WINDOWS_SOURCES CONFIGURE_DEPENDS src/dbg/windows_*.cpp src/platform/windows_*.cpp)
add_library(vorn_windows OBJECT ${VORN_WINDOWS_SOURCES})
target_link_libraries(vorn_windows PUBLIC vorn_core setupapi hid winusb winmm)

add_executable(vorn src/main.cpp)
target_link_libraries(vorn PRIVATE vorn_core vorn_windows)

# The virtual bench and vorn-sim, as on Linux (its USB gadget front end is Linux's alone).
include(cmake/bench-library.cmake)

if(VORN_TESTS)
  # GoogleTest from Debian's sources, built with the cross compiler.
  set(VORN_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VORN_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  # The tests of the bench and of the layers above the platform, as on Linux, but for those
  # that need a Linux facility: the Linux platform's own pieces (test_linux_*), the USB gadget's
  # socket pipe (test_gadget_*), the console's tests of pipes, signals and forked writers
  # (test_console), the progress line on a pseudo-terminal (test_e2e_progress) and output files
  # that are named pipes or unwritable folders (test_e2e_files), and the benchmark's floor
  # (test_bench_floor: the benchmark is built for Linux only).
  file(GLOB VORN_TEST_SOURCES CONFIGURE_DEPENDS tests/*.cpp)
  list(FILTER VORN_TEST_SOURCES EXCLUDE REGEX
       ".*/tests/(test_linux_.*|test_gadget_.*|test_windows_.*|windows_.*|test_console|test_e2e_progress|test_e2e_files|test_bench_floor)\\.cpp$")
  add_executable(vorn_tests ${VORN_TEST_SOURCES} bench/packing.cpp tests/windows_test_main.cpp)
  target_link_libraries(vorn_tests PRIVATE vorn_core vorn_sim gtest)
  target_include_directories(vorn_tests PRIVATE tests bench)
  target_compile_definitions(vorn_tests PRIVATE
      VORN_SIM_PATH="vorn-sim.exe"
      VORN_PATH="vorn.exe"
      VORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(vorn_tests vorn vorn-sim)

  # The Windows platform against a fake of the Win32 calls it makes.
  file(GLOB VORN_WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS tests/test_windows_*.cpp)
  add_executable(vorn_windows_tests ${VORN_WINDOWS_TEST_SOURCES} tests/windows_test_main.cpp)
  target_link_libraries(vorn_windows_tests PRIVATE vorn_core vorn_windows gtest)
  target_include_directories(vorn_windows_tests PRIVATE tests)
endif()
