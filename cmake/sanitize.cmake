# The sanitizer builds. SANITIZE=ON (or "address"): AddressSanitizer and
# UndefinedBehaviorSanitizer, the first error ends the program;
# SANITIZE=thread: ThreadSanitizer. OFF: none.
#
# `project_sanitize(target)` instruments one target. A library passes the
# link flags on, so that every program linking it gets the runtime.
# What umockdev preloads into a program is its own and stays
# uninstrumented; a program run under that preload with AddressSanitizer
# needs ASAN_OPTIONS=verify_asan_link_order=0, since the preload comes
# before the sanitizer's runtime.
set(SANITIZE OFF CACHE STRING "Sanitizers for the tool, the viewer and the emulated device: OFF, ON (address), thread")
set_property(CACHE SANITIZE PROPERTY STRINGS OFF ON address thread)

if(SANITIZE STREQUAL "thread")
    set(PROJECT_SANITIZE_FLAGS -fsanitize=thread)
elseif(SANITIZE STREQUAL "address" OR SANITIZE)
    set(PROJECT_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
else()
    set(PROJECT_SANITIZE_FLAGS "")
endif()

function(project_sanitize target)
    if(NOT PROJECT_SANITIZE_FLAGS)
        return()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
        set(link PUBLIC)
    else()
        set(link PRIVATE)
    endif()
    target_compile_options(${target} PRIVATE ${PROJECT_SANITIZE_FLAGS} -fno-omit-frame-pointer)
    target_link_options(${target} ${link} ${PROJECT_SANITIZE_FLAGS})
endfunction()
