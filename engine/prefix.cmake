# cmake -DNM= -DOBJCOPY= -DRANLIB= [-DOBJDUMP=] -DPREFIX= -DOUT_DIR= -DARCHIVES=a;b;... -P prefix.cmake
# OBJDUMP only for COFF objects (see below).
#
# Copies the archives of one engine build into OUT_DIR with every symbol
# they define prefixed by PREFIX: global, weak (C++ inline functions,
# templates, vtables) and local ones, so that two builds of the same sources
# can be linked together and each function is named after its copy.
# References to anything the archives do not define (the C and C++ runtimes)
# keep their names. OUT_DIR/renames.txt is the table that was applied.
foreach(v NM OBJCOPY PREFIX OUT_DIR ARCHIVES)
    if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
        message(FATAL_ERROR "prefix.cmake: ${v} not set")
    endif()
endforeach()
file(MAKE_DIRECTORY "${OUT_DIR}")

# POSIX format: "name type [value size]"; member headers end in ':'.
execute_process(COMMAND "${NM}" -P ${ARCHIVES}
    OUTPUT_FILE "${OUT_DIR}/nm.txt" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${ARCHIVES}")
endif()
file(STRINGS "${OUT_DIR}/nm.txt" lines)

set(defined)
set(globals)
set(undefined)
foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([^ ]+) ([A-Za-z?-]) ")
        if(line MATCHES "^([^ ]+) ([Uw])$")
            list(APPEND undefined "${CMAKE_MATCH_1}")
        endif()
        continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(type "${CMAKE_MATCH_2}")
    if(type MATCHES "^[Uwv]$")
        list(APPEND undefined "${name}")
    elseif(type MATCHES "^[TDBRWVCGSIiu]$")
        list(APPEND defined "${name}")
        list(APPEND globals "${name}")
    elseif(type MATCHES "^[tdbrsgn]$")
        # Locals too ('n' names ELF COMDAT groups: a C++ constructor's or
        # destructor's group would otherwise be shared by the copies and the
        # linker keep one copy's code for each). Section and file symbols
        # start with '.'; COFF's .refptr.NAME pointers are global.
        if(NOT name MATCHES "^\\.")
            list(APPEND defined "${name}")
        endif()
    endif()
endforeach()
list(REMOVE_DUPLICATES defined)
list(REMOVE_DUPLICATES globals)
list(REMOVE_DUPLICATES undefined)

# A local name that some member also takes from outside (a static function
# named like a runtime one) must keep its name, or the outside reference
# would be renamed with it.
set(keep ${undefined})
list(REMOVE_ITEM keep ${globals})
if(keep)
    list(REMOVE_ITEM defined ${keep})
endif()

list(SORT defined)
set(table "")
foreach(name IN LISTS defined)
    string(APPEND table "${name} ${PREFIX}${name}\n")
endforeach()
list(LENGTH defined n)

# COFF (mingw): GNU ld merges COMDAT sections (C++ inline functions, their
# unwind data, .refptr pointers) by section name, .text$NAME and so on, so
# those names get the prefix too, or the linker would keep one copy's code
# for both. Other '$' sections (.CRT$XCU: order of constructors) stay. Each
# COMDAT section's own symbol, named like the section, is renamed with it, so
# that the two still match.
set(section_args "")
if(OBJDUMP)
    foreach(name IN LISTS defined)
        set("renamed:${name}" 1)
    endforeach()
    execute_process(COMMAND "${OBJDUMP}" -h ${ARCHIVES} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${OBJDUMP} -h failed on ${ARCHIVES}")
    endif()
    string(REGEX MATCHALL [=[ \.[A-Za-z]+\$[^ ]+]=] sections "${headers}")
    list(REMOVE_DUPLICATES sections)
    foreach(section IN LISTS sections)
        string(STRIP "${section}" section)
        string(FIND "${section}" "$" at)
        string(SUBSTRING "${section}" 0 ${at} head)
        math(EXPR at "${at} + 1")
        string(SUBSTRING "${section}" ${at} -1 tail)
        if(DEFINED "renamed:${tail}")
            string(APPEND section_args "--rename-section=${section}=${head}$${PREFIX}${tail}\n")
            string(APPEND table "${section} ${head}$${PREFIX}${tail}\n")
        endif()
    endforeach()
endif()
file(WRITE "${OUT_DIR}/sections.txt" "${section_args}")
file(WRITE "${OUT_DIR}/renames.txt" "${table}")

foreach(a IN LISTS ARCHIVES)
    get_filename_component(file "${a}" NAME)
    execute_process(COMMAND "${OBJCOPY}" "--redefine-syms=${OUT_DIR}/renames.txt" "@${OUT_DIR}/sections.txt"
        "${a}" "${OUT_DIR}/${file}"
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${OBJCOPY} failed on ${a}")
    endif()
    if(RANLIB)
        execute_process(COMMAND "${RANLIB}" "${OUT_DIR}/${file}" RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "${RANLIB} failed on ${OUT_DIR}/${file}")
        endif()
    endif()
endforeach()
message(STATUS "engine: ${n} symbols prefixed with ${PREFIX}")
