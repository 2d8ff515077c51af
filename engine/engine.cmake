# The engine (whisper.cpp and ggml's CPU backend) built once per copy from the
# tree in KTVAD_ENGINE_DIR, as static libraries with different instruction
# sets. Every symbol a copy defines is renamed with the copy's prefix, so all
# sit in one library without clashing, and dispatch.cpp picks one copy per
# process from the CPU.
#
# Defines ktvad_engine (a static library: the dispatcher, the engine's
# headers and every copy), KTVAD_ENGINE_COPIES (the copies built),
# KTVAD_ENGINE_OLDEST (the first in the list) and
# KTVAD_ENGINE_ONE_COPY.
include(ExternalProject)

set(ktvad_isa_options SSE42 AVX AVX2 BMI2 FMA F16C AVX_VNNI AVX512 AVX512_VBMI AVX512_VNNI AVX512_BF16
    AMX_TILE AMX_INT8 AMX_BF16)

# ktvad_engine_copy(NAME PREFIX p [FLAGS flag...] [GGML option...] [CPU feature...] [QEMU model])
#   PREFIX  put before every symbol the copy defines
#   FLAGS   compiler flags for the engine's own host code (the LSTM step), as
#           its ggml-cpu's instruction set
#   GGML    ggml's instruction-set options the copy is built with (GGML_<option>)
#   CPU     the features a CPU must have to run it (cpu.h's names)
#   QEMU    a qemu-x86_64 CPU model that picks this copy, for the tests
set(KTVAD_ENGINE_COPIES "")
function(ktvad_engine_copy name)
    cmake_parse_arguments(PARSE_ARGV 1 copy "" "PREFIX;QEMU" "FLAGS;GGML;CPU")
    if(copy_UNPARSED_ARGUMENTS OR NOT copy_PREFIX MATCHES "^[a-z0-9_]+_$")
        message(FATAL_ERROR "engine copy ${name}: ${copy_UNPARSED_ARGUMENTS} (PREFIX ${copy_PREFIX})")
    endif()
    foreach(isa IN LISTS copy_GGML)
        if(NOT isa IN_LIST ktvad_isa_options)
            message(FATAL_ERROR "engine copy ${name}: no ggml option GGML_${isa}")
        endif()
    endforeach()
    # What the copy's own code may contain, for the instruction checks.
    set(isa_class none)
    if("AVX512F" IN_LIST copy_CPU)
        set(isa_class avx512)
    elseif("AVX" IN_LIST copy_CPU)
        set(isa_class avx)
    endif()
    set(KTVAD_ENGINE_COPIES ${KTVAD_ENGINE_COPIES} ${name} PARENT_SCOPE)
    set(ktvad_engine_prefix_${name} ${copy_PREFIX} PARENT_SCOPE)
    set(ktvad_engine_isa_${name} ${copy_GGML} PARENT_SCOPE)
    list(JOIN copy_FLAGS " " flags)
    set(ktvad_engine_flags_${name} "${flags}" PARENT_SCOPE)
    set(ktvad_engine_cpu_${name} ${copy_CPU} PARENT_SCOPE)
    set(ktvad_engine_qemu_${name} ${copy_QEMU} PARENT_SCOPE)
    set(ktvad_engine_class_${name} ${isa_class} PARENT_SCOPE)
endfunction()

# ---- the copies, oldest first: a process runs the newest its CPU can ---------
set(ktvad_v3_cpu SSE3 SSSE3 SSE4_1 SSE4_2 POPCNT CX16 MOVBE XSAVE LZCNT BMI1 BMI2 AVX AVX2 FMA F16C)
ktvad_engine_copy(baseline PREFIX ktvad_base_ QEMU Westmere)
ktvad_engine_copy(x86-64-v3 PREFIX ktvad_v3_ FLAGS -march=x86-64-v3 GGML SSE42 AVX AVX2 BMI2 FMA F16C CPU ${ktvad_v3_cpu} QEMU Haswell)
ktvad_engine_copy(x86-64-v4 PREFIX ktvad_v4_ FLAGS -march=x86-64-v4 GGML SSE42 AVX AVX2 BMI2 FMA F16C AVX512
    CPU ${ktvad_v3_cpu} AVX512F AVX512CD AVX512VL AVX512DQ AVX512BW)
# -----------------------------------------------------------------------------
# The oldest copy runs on every x86-64 CPU.
list(GET KTVAD_ENGINE_COPIES 0 KTVAD_ENGINE_OLDEST)

option(KTVAD_ENGINE_NATIVE
    "Developer builds only: compile every engine copy but the oldest with -march=native (never installed)" OFF)

set(KTVAD_ENGINE_ONLY "" CACHE STRING
    "Sanitizer, valgrind and main-job builds only: build just this engine copy (a name, or auto: the one this CPU picks); empty: every copy")

set(KTVAD_ENGINE_SOURCE_DIR "${KTVAD_ENGINE_DIR}")

# Made from the list, for the copies given, into DIR:
#  engine_copies.h  KTVAD_ENGINE_COPIES(X) calls X(prefix, "name", features
#                   required) for each, and for each prefix P,
#                   KTVAD_ENGINE_DECLARE_P(fn) declares P##fn and
#                   KTVAD_ENGINE_ENTRY_P(fn) names it in a table row;
#  copies.txt       one line per copy for scripts: name prefix isa-class qemu-model
function(ktvad_write_engine_copies dir)
    set(list "")
    set(per_copy "")
    set(lines "")
    foreach(copy IN LISTS ARGN)
        set(prefix ${ktvad_engine_prefix_${copy}})
        set(required "")
        foreach(feature IN LISTS ktvad_engine_cpu_${copy})
            list(APPEND required "ktvad::engine_cpu::${feature}")
        endforeach()
        list(JOIN required " | " required)
        if(required STREQUAL "")
            set(required 0)
        endif()
        string(APPEND list " \\\n    X(${prefix}, \"${copy}\", ${required})")
        string(APPEND per_copy "#define KTVAD_ENGINE_DECLARE_${prefix}(fn) decltype(::fn) ${prefix}##fn;\n")
        string(APPEND per_copy "#define KTVAD_ENGINE_ENTRY_${prefix}(fn) ${prefix}##fn,\n")
        set(qemu "${ktvad_engine_qemu_${copy}}")
        if(qemu STREQUAL "")
            set(qemu -)
        endif()
        string(APPEND lines "${copy} ${prefix} ${ktvad_engine_class_${copy}} ${qemu}\n")
    endforeach()
    file(CONFIGURE OUTPUT "${dir}/engine_copies.h" CONTENT
        "// Made by engine/engine.cmake from its list: the engine copies in this\n// build, oldest first.\n#define KTVAD_ENGINE_COPIES(X)${list}\n${per_copy}"
        @ONLY)
    file(CONFIGURE OUTPUT "${dir}/copies.txt" CONTENT "${lines}" @ONLY)
endfunction()

# A one-copy build keeps the copy named, or the one this CPU picks out of
# the whole list (probed with the dispatcher's own CPU checks). Each copy
# still runs its tests in a build of every copy.
set(KTVAD_ENGINE_ONE_COPY OFF)
if(KTVAD_ENGINE_ONLY STREQUAL "auto")
    if(CMAKE_CROSSCOMPILING)
        message(FATAL_ERROR "KTVAD_ENGINE_ONLY=auto probes this CPU; name the copy for a cross build")
    endif()
    set(probe "${CMAKE_BINARY_DIR}/CMakeFiles/engine-pick")
    ktvad_write_engine_copies("${probe}" ${KTVAD_ENGINE_COPIES})
    try_run(pick_run pick_compiled "${probe}/build" "${CMAKE_CURRENT_LIST_DIR}/pick.cpp"
        CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${probe};${CMAKE_CURRENT_LIST_DIR}"
        COMPILE_OUTPUT_VARIABLE pick_log RUN_OUTPUT_VARIABLE picked)
    if(NOT pick_compiled OR NOT pick_run EQUAL 0 OR NOT picked IN_LIST KTVAD_ENGINE_COPIES)
        message(FATAL_ERROR "could not find the engine copy this CPU picks: ${picked}\n${pick_log}")
    endif()
    message(STATUS "Engine: only the ${picked} copy, the one this CPU picks")
    set(KTVAD_ENGINE_COPIES ${picked})
    set(KTVAD_ENGINE_ONE_COPY ON)
elseif(NOT KTVAD_ENGINE_ONLY STREQUAL "")
    if(NOT KTVAD_ENGINE_ONLY IN_LIST KTVAD_ENGINE_COPIES)
        message(FATAL_ERROR "KTVAD_ENGINE_ONLY: no engine copy named ${KTVAD_ENGINE_ONLY} (${KTVAD_ENGINE_COPIES})")
    endif()
    message(STATUS "Engine: only the ${KTVAD_ENGINE_ONLY} copy")
    set(KTVAD_ENGINE_COPIES ${KTVAD_ENGINE_ONLY})
    set(KTVAD_ENGINE_ONE_COPY ON)
endif()
ktvad_write_engine_copies("${CMAKE_BINARY_DIR}/engine-copies" ${KTVAD_ENGINE_COPIES})

# Flags the library's own code gets as well: the caller's, Windows' target
# version, and a sanitizer.
set(ktvad_engine_flags "${CMAKE_C_FLAGS}")
set(ktvad_engine_cxx_flags "${CMAKE_CXX_FLAGS}")
# objcopy cannot rename the symbols inside LTO objects, so the copies would
# clash or link unprefixed.
string(TOUPPER "${CMAKE_BUILD_TYPE}" ktvad_build_type)
foreach(flags IN ITEMS "${ktvad_engine_flags}" "${ktvad_engine_cxx_flags}" "${CMAKE_C_FLAGS_${ktvad_build_type}}"
                       "${CMAKE_CXX_FLAGS_${ktvad_build_type}}")
    if(flags MATCHES "(^| )-flto")
        message(FATAL_ERROR "-flto in the compiler flags: the engine copies' symbols cannot be renamed in LTO objects")
    endif()
endforeach()
if(WIN32)
    string(APPEND ktvad_engine_flags " -D_WIN32_WINNT=0x0601")
    string(APPEND ktvad_engine_cxx_flags " -D_WIN32_WINNT=0x0601")
endif()
# The engine's assertions carry __FILE__: its paths relative to the tree, so no
# build machine's folder ends up inside the library.
if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
    string(APPEND ktvad_engine_flags " -ffile-prefix-map=${KTVAD_ENGINE_SOURCE_DIR}/=whisper.cpp/")
    string(APPEND ktvad_engine_cxx_flags " -ffile-prefix-map=${KTVAD_ENGINE_SOURCE_DIR}/=whisper.cpp/")
endif()
# GCC cannot bound the offset in ggml's q4_0 repacking (ggml-cpu/repack.cpp,
# make_block_q4_0x4), which its callers keep inside the block, and warns that
# it writes past it; the VAD model has no q4_0 tensor to repack.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    string(APPEND ktvad_engine_cxx_flags " -Wno-stringop-overflow")
endif()
if(KTVAD_SANITIZE_FLAGS)
    string(APPEND ktvad_engine_flags " ${KTVAD_SANITIZE_FLAGS}")
    string(APPEND ktvad_engine_cxx_flags " ${KTVAD_SANITIZE_FLAGS}")
endif()
set(ktvad_engine_common_args
    -DCMAKE_BUILD_TYPE:STRING=${CMAKE_BUILD_TYPE}
    -DCMAKE_C_COMPILER:FILEPATH=${CMAKE_C_COMPILER}
    -DCMAKE_CXX_COMPILER:FILEPATH=${CMAKE_CXX_COMPILER}
    -DCMAKE_C_FLAGS:STRING=${ktvad_engine_flags}
    -DCMAKE_CXX_FLAGS:STRING=${ktvad_engine_cxx_flags}
    -DCMAKE_C_FLAGS_${ktvad_build_type}:STRING=${CMAKE_C_FLAGS_${ktvad_build_type}}
    -DCMAKE_CXX_FLAGS_${ktvad_build_type}:STRING=${CMAKE_CXX_FLAGS_${ktvad_build_type}}
    -DCMAKE_POSITION_INDEPENDENT_CODE:BOOL=ON
    -DCMAKE_C_VISIBILITY_PRESET:STRING=hidden
    -DCMAKE_CXX_VISIBILITY_PRESET:STRING=hidden
    -DCMAKE_VISIBILITY_INLINES_HIDDEN:BOOL=ON
    -DBUILD_SHARED_LIBS:BOOL=OFF
    -DWHISPER_BUILD_TESTS:BOOL=OFF
    -DWHISPER_BUILD_EXAMPLES:BOOL=OFF
    -DWHISPER_BUILD_SERVER:BOOL=OFF
    -DWHISPER_ALL_WARNINGS:BOOL=OFF
    -DGGML_CCACHE:BOOL=OFF
    -DGGML_BACKEND_DL:BOOL=OFF
    -DGGML_OPENMP:BOOL=${KTVAD_ENGINE_OPENMP})
foreach(gpu CUDA METAL VULKAN OPENCL SYCL HIP MUSA KOMPUTE CANN BLAS RPC)
    list(APPEND ktvad_engine_common_args -DGGML_${gpu}:BOOL=OFF)
endforeach()
if(KTVAD_ENGINE_OPENMP AND OpenMP_gomp_LIBRARY)
    list(APPEND ktvad_engine_common_args -DOpenMP_gomp_LIBRARY:FILEPATH=${OpenMP_gomp_LIBRARY})
endif()
if(CMAKE_TOOLCHAIN_FILE)
    list(APPEND ktvad_engine_common_args -DCMAKE_TOOLCHAIN_FILE:FILEPATH=${CMAKE_TOOLCHAIN_FILE})
endif()

# With make, the sub-builds share the parent's job slots.
if(CMAKE_GENERATOR MATCHES "Make")
    set(ktvad_engine_build_command "$(MAKE)" whisper)
else()
    set(ktvad_engine_build_command ${CMAKE_COMMAND} --build <BINARY_DIR> --target whisper)
endif()

# The rest of the project includes "engine/engine.h" and nothing else of here.
add_library(ktvad_engine STATIC "${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp")
set_target_properties(ktvad_engine PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(ktvad_engine SYSTEM PUBLIC
    "${KTVAD_ENGINE_SOURCE_DIR}/include" "${KTVAD_ENGINE_SOURCE_DIR}/ggml/include")
target_include_directories(ktvad_engine PUBLIC "${PROJECT_SOURCE_DIR}")
target_include_directories(ktvad_engine PRIVATE "${CMAKE_BINARY_DIR}/engine-copies")
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(ktvad_engine PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)
endif()

set(coff_objdump "")
if(WIN32)
    set(coff_objdump "${CMAKE_OBJDUMP}")
endif()
# ggml drops the "lib" of its archives' names on Windows.
set(ggml_prefix "${CMAKE_STATIC_LIBRARY_PREFIX}")
if(WIN32)
    set(ggml_prefix "")
endif()
foreach(copy IN LISTS KTVAD_ENGINE_COPIES)
    set(bin "${CMAKE_BINARY_DIR}/engine-${copy}")
    set(args ${ktvad_engine_common_args})
    set(native OFF)
    if(KTVAD_ENGINE_NATIVE AND NOT copy STREQUAL KTVAD_ENGINE_OLDEST)
        set(native ON)
    endif()
    list(APPEND args -DGGML_NATIVE:BOOL=${native} "-DWHISPER_VAD_HOST_FLAGS:STRING=${ktvad_engine_flags_${copy}}")
    foreach(isa IN LISTS ktvad_isa_options)
        set(on OFF)
        if(isa IN_LIST ktvad_engine_isa_${copy})
            set(on ON)
        endif()
        list(APPEND args -DGGML_${isa}:BOOL=${on})
    endforeach()

    set(archives
        "${bin}/src/${CMAKE_STATIC_LIBRARY_PREFIX}whisper${CMAKE_STATIC_LIBRARY_SUFFIX}"
        "${bin}/ggml/src/${ggml_prefix}ggml${CMAKE_STATIC_LIBRARY_SUFFIX}"
        "${bin}/ggml/src/${ggml_prefix}ggml-cpu${CMAKE_STATIC_LIBRARY_SUFFIX}"
        "${bin}/ggml/src/${ggml_prefix}ggml-base${CMAKE_STATIC_LIBRARY_SUFFIX}")
    # Always asks the sub-build; it relinks only what changed in the tree.
    ExternalProject_Add(engine-${copy}-build
        SOURCE_DIR "${KTVAD_ENGINE_SOURCE_DIR}"
        BINARY_DIR "${bin}"
        CMAKE_CACHE_ARGS ${args}
        BUILD_COMMAND ${ktvad_engine_build_command}
        BUILD_ALWAYS ON
        BUILD_BYPRODUCTS ${archives}
        INSTALL_COMMAND ""
        STEP_TARGETS configure build
        EXCLUDE_FROM_ALL ON)
    # whisper.cpp's configure writes a file into its source tree, which all
    # copies share: one configure at a time.
    if(ktvad_previous_copy)
        ExternalProject_Add_StepDependencies(engine-${copy}-build configure
            engine-${ktvad_previous_copy}-build-configure)
    endif()
    set(ktvad_previous_copy ${copy})

    set(prefixed "${bin}/prefixed")
    set(outputs)
    foreach(a IN LISTS archives)
        get_filename_component(name "${a}" NAME)
        list(APPEND outputs "${prefixed}/${name}")
    endforeach()
    add_custom_command(OUTPUT ${outputs} "${prefixed}/renames.txt"
        COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJCOPY=${CMAKE_OBJCOPY} -DRANLIB=${CMAKE_RANLIB} -DOBJDUMP=${coff_objdump}
                -DPREFIX=${ktvad_engine_prefix_${copy}} -DOUT_DIR=${prefixed} "-DARCHIVES=${archives}"
                -P "${CMAKE_CURRENT_LIST_DIR}/prefix.cmake"
        DEPENDS ${archives} "${CMAKE_CURRENT_LIST_DIR}/prefix.cmake" engine-${copy}-build
        COMMENT "Prefixing the ${copy} engine's symbols with ${ktvad_engine_prefix_${copy}}"
        VERBATIM)
    add_custom_target(engine-${copy} DEPENDS ${outputs})

    # The four archives refer to each other in a cycle: one group, rescanned.
    set(group)
    foreach(out IN LISTS outputs)
        get_filename_component(name "${out}" NAME_WE)
        set(lib ktvad_engine_${copy}_${name})
        add_library(${lib} STATIC IMPORTED GLOBAL)
        set_target_properties(${lib} PROPERTIES IMPORTED_LOCATION "${out}")
        add_dependencies(${lib} engine-${copy})
        list(APPEND group ${lib})
    endforeach()
    list(JOIN group "," group)
    target_link_libraries(ktvad_engine PUBLIC "$<LINK_GROUP:RESCAN,${group}>")
endforeach()

find_package(Threads REQUIRED)
target_link_libraries(ktvad_engine PUBLIC Threads::Threads)
if(KTVAD_ENGINE_OPENMP)
    find_package(OpenMP REQUIRED COMPONENTS C)
    target_link_libraries(ktvad_engine PUBLIC OpenMP::OpenMP_C)
endif()
if(UNIX)
    target_link_libraries(ktvad_engine PUBLIC m)
endif()
