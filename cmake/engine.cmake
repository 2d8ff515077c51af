# The engine (whisper.cpp and ggml's CPU backend) built once per copy from the
# tree in KTVAD_DEPS_DIR, as static libraries with different instruction sets:
#   baseline   plain x86-64 (SSE2), runs on every x86-64 CPU
#   x86-64-v3  AVX, AVX2, FMA, F16C, BMI2 (ggml's "haswell" set), no AVX-512
#   x86-64-v4  x86-64-v3 and AVX-512 F, CD, VL, DQ, BW (ggml's AVX512 option)
# Every symbol each copy defines is renamed with a prefix of its own
# (ktvad_base_, ktvad_v3_, ktvad_v4_), so all sit in one library without
# clashing, and src/engine_dispatch.cpp picks one copy per process from the CPU.
#
# Defines ktvad_engine (an interface target: the engine's headers and all the
# copies), KTVAD_ENGINE_VARIANTS (the copies built) and KTVAD_ENGINE_ONE_COPY.
include(ExternalProject)

option(KTVAD_ENGINE_NATIVE
    "Developer builds only: compile the x86-64-v3 and -v4 engine copies with -march=native (never installed)" OFF)

set(KTVAD_ENGINE_ONLY "" CACHE STRING
    "Sanitizer, valgrind and main-job builds only: build just this engine copy (a name, or auto: the one this CPU picks); empty: every copy")

set(KTVAD_ENGINE_SOURCE_DIR "${KTVAD_ENGINE_DIR}")
# Oldest first: a process picks the last one its CPU runs (src/engine_cpu.h).
set(KTVAD_ENGINE_VARIANTS baseline x86-64-v3 x86-64-v4)
set(ktvad_engine_prefix_baseline ktvad_base_)
set(ktvad_engine_prefix_x86-64-v3 ktvad_v3_)
set(ktvad_engine_prefix_x86-64-v4 ktvad_v4_)
# Flags for the engine's own host code (the LSTM step), as its ggml-cpu's set.
set(ktvad_engine_march_baseline "")
set(ktvad_engine_march_x86-64-v3 -march=x86-64-v3)
set(ktvad_engine_march_x86-64-v4 -march=x86-64-v4)

# engine_copies.h for the copies given: KTVAD_ENGINE_COPIES(X) calls
# X(prefix, "name") for each, and for each prefix P,
# KTVAD_ENGINE_DECLARE_P(fn) declares P##fn and KTVAD_ENGINE_ENTRY_P(fn)
# names it in a table row.
function(ktvad_write_engine_copies dir)
    set(list "")
    set(per_copy "")
    foreach(variant IN LISTS ARGN)
        set(prefix ${ktvad_engine_prefix_${variant}})
        string(APPEND list " \\\n    X(${prefix}, \"${variant}\")")
        string(APPEND per_copy "#define KTVAD_ENGINE_DECLARE_${prefix}(fn) decltype(::fn) ${prefix}##fn;\n")
        string(APPEND per_copy "#define KTVAD_ENGINE_ENTRY_${prefix}(fn) ${prefix}##fn,\n")
    endforeach()
    file(CONFIGURE OUTPUT "${dir}/engine_copies.h" CONTENT
        "// Made by cmake/engine.cmake from KTVAD_ENGINE_VARIANTS: the engine copies\n// in this build, oldest first.\n#define KTVAD_ENGINE_COPIES(X)${list}\n${per_copy}"
        @ONLY)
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
    ktvad_write_engine_copies("${probe}" ${KTVAD_ENGINE_VARIANTS})
    try_run(pick_run pick_compiled "${probe}/build" "${CMAKE_CURRENT_LIST_DIR}/engine_pick.cpp"
        CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${probe};${PROJECT_SOURCE_DIR}/src"
        COMPILE_OUTPUT_VARIABLE pick_log RUN_OUTPUT_VARIABLE picked)
    if(NOT pick_compiled OR NOT pick_run EQUAL 0 OR NOT picked IN_LIST KTVAD_ENGINE_VARIANTS)
        message(FATAL_ERROR "could not find the engine copy this CPU picks: ${picked}\n${pick_log}")
    endif()
    message(STATUS "Engine: only the ${picked} copy, the one this CPU picks")
    set(KTVAD_ENGINE_VARIANTS ${picked})
    set(KTVAD_ENGINE_ONE_COPY ON)
elseif(NOT KTVAD_ENGINE_ONLY STREQUAL "")
    if(NOT KTVAD_ENGINE_ONLY IN_LIST KTVAD_ENGINE_VARIANTS)
        message(FATAL_ERROR "KTVAD_ENGINE_ONLY: no engine copy named ${KTVAD_ENGINE_ONLY} (${KTVAD_ENGINE_VARIANTS})")
    endif()
    message(STATUS "Engine: only the ${KTVAD_ENGINE_ONLY} copy")
    set(KTVAD_ENGINE_VARIANTS ${KTVAD_ENGINE_ONLY})
    set(KTVAD_ENGINE_ONE_COPY ON)
endif()
ktvad_write_engine_copies("${CMAKE_BINARY_DIR}/engine-copies" ${KTVAD_ENGINE_VARIANTS})

set(ktvad_isa_options SSE42 AVX AVX2 BMI2 FMA F16C AVX_VNNI AVX512 AVX512_VBMI AVX512_VNNI AVX512_BF16
    AMX_TILE AMX_INT8 AMX_BF16)
set(ktvad_engine_isa_baseline)
set(ktvad_engine_isa_x86-64-v3 SSE42 AVX AVX2 BMI2 FMA F16C)
set(ktvad_engine_isa_x86-64-v4 ${ktvad_engine_isa_x86-64-v3} AVX512)

# Flags the library's own code gets as well: the caller's, Windows' target
# version, and a sanitizer.
set(ktvad_engine_flags "${CMAKE_C_FLAGS}")
set(ktvad_engine_cxx_flags "${CMAKE_CXX_FLAGS}")
# objcopy cannot rename the symbols inside LTO objects, so the copies would
# clash or link unprefixed.
string(TOUPPER "${CMAKE_BUILD_TYPE}" ktvad_flags_type)
foreach(flags IN ITEMS "${ktvad_engine_flags}" "${ktvad_engine_cxx_flags}" "${CMAKE_C_FLAGS_${ktvad_flags_type}}"
                       "${CMAKE_CXX_FLAGS_${ktvad_flags_type}}")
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
if(KTVAD_SANITIZE_FLAGS)
    string(APPEND ktvad_engine_flags " ${KTVAD_SANITIZE_FLAGS}")
    string(APPEND ktvad_engine_cxx_flags " ${KTVAD_SANITIZE_FLAGS}")
endif()
string(TOUPPER "${CMAKE_BUILD_TYPE}" ktvad_build_type)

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

add_library(ktvad_engine INTERFACE)
target_include_directories(ktvad_engine SYSTEM INTERFACE
    "${KTVAD_ENGINE_SOURCE_DIR}/include" "${KTVAD_ENGINE_SOURCE_DIR}/ggml/include")
target_include_directories(ktvad_engine INTERFACE "${CMAKE_BINARY_DIR}/engine-copies")

set(coff_objdump "")
if(WIN32)
    set(coff_objdump "${CMAKE_OBJDUMP}")
endif()
# ggml drops the "lib" of its archives' names on Windows.
set(ggml_prefix "${CMAKE_STATIC_LIBRARY_PREFIX}")
if(WIN32)
    set(ggml_prefix "")
endif()
foreach(variant IN LISTS KTVAD_ENGINE_VARIANTS)
    set(bin "${CMAKE_BINARY_DIR}/engine-${variant}")
    set(args ${ktvad_engine_common_args})
    set(native OFF)
    if(KTVAD_ENGINE_NATIVE AND NOT variant STREQUAL "baseline")
        set(native ON)
    endif()
    list(APPEND args -DGGML_NATIVE:BOOL=${native} "-DWHISPER_VAD_HOST_FLAGS:STRING=${ktvad_engine_march_${variant}}")
    foreach(isa IN LISTS ktvad_isa_options)
        set(on OFF)
        if(isa IN_LIST ktvad_engine_isa_${variant})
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
    ExternalProject_Add(engine-${variant}-build
        SOURCE_DIR "${KTVAD_ENGINE_SOURCE_DIR}"
        BINARY_DIR "${bin}"
        CMAKE_CACHE_ARGS ${args}
        BUILD_COMMAND ${ktvad_engine_build_command}
        BUILD_ALWAYS ON
        BUILD_BYPRODUCTS ${archives}
        INSTALL_COMMAND ""
        STEP_TARGETS build
        EXCLUDE_FROM_ALL ON)

    set(prefixed "${bin}/prefixed")
    set(outputs)
    foreach(a IN LISTS archives)
        get_filename_component(name "${a}" NAME)
        list(APPEND outputs "${prefixed}/${name}")
    endforeach()
    add_custom_command(OUTPUT ${outputs} "${prefixed}/renames.txt"
        COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJCOPY=${CMAKE_OBJCOPY} -DRANLIB=${CMAKE_RANLIB} -DOBJDUMP=${coff_objdump}
                -DPREFIX=${ktvad_engine_prefix_${variant}} -DOUT_DIR=${prefixed} "-DARCHIVES=${archives}"
                -P "${CMAKE_CURRENT_LIST_DIR}/engine_prefix.cmake"
        DEPENDS ${archives} "${CMAKE_CURRENT_LIST_DIR}/engine_prefix.cmake" engine-${variant}-build
        COMMENT "Prefixing the ${variant} engine's symbols with ${ktvad_engine_prefix_${variant}}"
        VERBATIM)
    add_custom_target(engine-${variant} DEPENDS ${outputs})

    # The four archives refer to each other in a cycle: one group, rescanned.
    set(group)
    foreach(out IN LISTS outputs)
        get_filename_component(name "${out}" NAME_WE)
        set(lib ktvad_engine_${variant}_${name})
        add_library(${lib} STATIC IMPORTED GLOBAL)
        set_target_properties(${lib} PROPERTIES IMPORTED_LOCATION "${out}")
        add_dependencies(${lib} engine-${variant})
        list(APPEND group ${lib})
    endforeach()
    list(JOIN group "," group)
    target_link_libraries(ktvad_engine INTERFACE "$<LINK_GROUP:RESCAN,${group}>")
endforeach()

find_package(Threads REQUIRED)
target_link_libraries(ktvad_engine INTERFACE Threads::Threads)
if(KTVAD_ENGINE_OPENMP)
    find_package(OpenMP REQUIRED COMPONENTS C)
    target_link_libraries(ktvad_engine INTERFACE OpenMP::OpenMP_C)
endif()
if(UNIX)
    target_link_libraries(ktvad_engine INTERFACE m)
endif()
