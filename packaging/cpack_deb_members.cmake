# Run by cpack after it has made the package (CPACK_POST_BUILD_SCRIPTS).
#
# CPack writes the three members of the .deb's ar archive (debian-binary,
# control.tar.*, data.tar.*) with the modes its temporary files got, so
# with the umask of the one who builds: each member's mode field is set to
# 100644, as dpkg-deb writes it. The field has a fixed width, so the file
# keeps its size and every other byte.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    file(SIZE "${deb}" size)
    file(READ "${deb}" magic LIMIT 8)
    if(NOT magic STREQUAL "!<arch>\n")
        message(FATAL_ERROR "${deb}: not an ar archive")
    endif()
    set(offset 8)
    while(offset LESS size)
        # name 16, time 12, owner 6, group 6, mode 8, size 10, "`\n" 2
        file(READ "${deb}" header OFFSET ${offset} LIMIT 60)
        string(SUBSTRING "${header}" 48 10 member_size)
        string(STRIP "${member_size}" member_size)
        if(NOT member_size MATCHES "^[0-9]+$" OR NOT header MATCHES "`\n$")
            message(FATAL_ERROR "${deb}: no ar member header at byte ${offset}")
        endif()
        math(EXPR mode_at "${offset} + 40")
        execute_process(COMMAND printf "100644  "
                        COMMAND dd "of=${deb}" bs=1 seek=${mode_at} conv=notrunc status=none
                        COMMAND_ERROR_IS_FATAL ANY)
        # Members start on even bytes.
        math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
    endwhile()
endforeach()
