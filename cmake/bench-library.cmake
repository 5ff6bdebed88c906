# The virtual bench (virtual probes, wire, debug port, memory and chips, on virtual time) and
# vorn-sim, the same program on it: one definition for the Linux and the Windows build.
file(GLOB VORN_SIM_SOURCES CONFIGURE_DEPENDS sim/*.cpp sim/chips/*.cpp)
add_library(vorn_sim OBJECT ${VORN_SIM_SOURCES})
target_include_directories(vorn_sim PUBLIC sim)
target_link_libraries(vorn_sim PUBLIC vorn_core)

add_executable(vorn-sim src/main.cpp)
target_link_libraries(vorn-sim PRIVATE vorn_core vorn_sim)
