# The programs of tests/ that the test guest runs (scripts/guest-image puts
# them in): part of the test build, and of a build of the guest's programs
# alone (BUILD_GUEST_PROGRAMS, the cross build), which has no GoogleTest.
#
# A copy of the tool that saves its frames in "qx" below its working folder,
# so that every test runs it in a folder of its own, in parallel with others.
add_capture_tool(usb_official_t "qx")

# The program that runs the tool inside the test guest and keeps its
# console, end and times.
add_executable(guest_launch ${CMAKE_CURRENT_LIST_DIR}/guest/launch.cpp)
# It starts the program through the tests' runner; only the C library at
# run time, as usbip_device.
target_link_libraries(guest_launch PRIVATE emulator_child project_common)
target_link_options(guest_launch PRIVATE -static-libstdc++ -static-libgcc)
project_sanitize(guest_launch)

# In tests/ of the build folder in either build, where scripts/guest-image
# looks for them.
set_target_properties(usb_official_t guest_launch PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests")
