# Install rules: the shared library, its header, a CMake package
# (find_package(ktvad) -> ktvad::ktvad), a pkg-config file, the command-line
# host, the VAD model and the licences. Nothing else: the internal static
# library, other tools and tests stay in the build tree, and the engine's
# sub-builds (engine/engine.cmake) install nothing.
# An engine built for this machine's CPU alone is never installed.
if(KTVAD_ENGINE_NATIVE)
    install(CODE "message(FATAL_ERROR \"KTVAD_ENGINE_NATIVE=ON: the engine uses -march=native; this build is not for installing\")")
elseif(KTVAD_ENGINE_ONE_COPY AND NOT KTVAD_ENGINE_COPIES STREQUAL KTVAD_ENGINE_OLDEST)
    install(CODE "message(FATAL_ERROR \"KTVAD_ENGINE_ONLY: only the ${KTVAD_ENGINE_COPIES} engine copy is built; this build is not for installing\")")
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KTVAD_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/ktvad" CACHE STRING
    "Where the CMake package files go, relative to the prefix")

install(TARGETS ktvad EXPORT ktvadTargets
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/ktvad.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

# The model: its file name from scripts/lib/project.sh, installed here. The
# CMake package (KTVAD_MODEL_PATH) and ktvad.pc (its "model" variable) name it.
set(KTVAD_MODEL_FILE "${KTVAD_DEPS_DIR}/models/${KTVAD_MODEL_FILE_NAME}")
set(KTVAD_INSTALL_MODELDIR "${CMAKE_INSTALL_DATADIR}/ktvad")
set(KTVAD_INSTALL_MODEL_PATH "${KTVAD_INSTALL_MODELDIR}/${KTVAD_MODEL_FILE_NAME}")

install(EXPORT ktvadTargets NAMESPACE ktvad:: DESTINATION "${KTVAD_INSTALL_CMAKEDIR}")
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/ktvadConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/ktvadConfig.cmake"
    INSTALL_DESTINATION "${KTVAD_INSTALL_CMAKEDIR}"
    PATH_VARS KTVAD_INSTALL_MODEL_PATH)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/ktvadConfigVersion.cmake"
    VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/ktvadConfig.cmake" "${PROJECT_BINARY_DIR}/ktvadConfigVersion.cmake"
    DESTINATION "${KTVAD_INSTALL_CMAKEDIR}")

# ktvad.pc finds its prefix from its own place (${pcfiledir}), so the tree
# stays usable after `cmake --install --prefix` or DESTDIR staging.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}" OR
   IS_ABSOLUTE "${KTVAD_INSTALL_MODELDIR}")
    # Absolute directories: write them as they are.
    set(KTVAD_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    get_filename_component(KTVAD_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}" ABSOLUTE BASE_DIR "${CMAKE_INSTALL_PREFIX}")
    get_filename_component(KTVAD_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}" ABSOLUTE BASE_DIR "${CMAKE_INSTALL_PREFIX}")
    get_filename_component(KTVAD_PC_MODEL "${KTVAD_INSTALL_MODEL_PATH}" ABSOLUTE BASE_DIR "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
    string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
    set(KTVAD_PC_PREFIX "\${pcfiledir}/${pc_up}")
    set(KTVAD_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(KTVAD_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
    set(KTVAD_PC_MODEL "\${prefix}/${KTVAD_INSTALL_MODEL_PATH}")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/ktvad.pc.in" "${PROJECT_BINARY_DIR}/ktvad.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/ktvad.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# ktvad-segments finds the model from its own folder by a relative path, and
# the library by a relative run path: the installed tree can move.
foreach(dir BINDIR LIBDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
        set(ktvad_abs_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
        set(ktvad_abs_${dir} "/prefix/${CMAKE_INSTALL_${dir}}")
    endif()
endforeach()
if(IS_ABSOLUTE "${KTVAD_INSTALL_MODELDIR}")
    set(ktvad_abs_MODELDIR "${KTVAD_INSTALL_MODELDIR}")
else()
    set(ktvad_abs_MODELDIR "/prefix/${KTVAD_INSTALL_MODELDIR}")
endif()
file(RELATIVE_PATH ktvad_model_from_bin "${ktvad_abs_BINDIR}" "${ktvad_abs_MODELDIR}")
file(RELATIVE_PATH ktvad_lib_from_bin "${ktvad_abs_BINDIR}" "${ktvad_abs_LIBDIR}")
target_compile_definitions(ktvad-segments PRIVATE "KTVAD_MODEL_FROM_BIN=\"${ktvad_model_from_bin}\"")
if(NOT WIN32)
    set_target_properties(ktvad-segments PROPERTIES INSTALL_RPATH "$ORIGIN/${ktvad_lib_from_bin}")
endif()
install(TARGETS ktvad-segments RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${KTVAD_MODEL_FILE}" DESTINATION "${KTVAD_INSTALL_MODELDIR}")

# The licences of what the library and the model hold (packaging/notices.txt;
# the DLL-only runtimes are not in this build).
file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/notices.txt" ktvad_notice_lines REGEX "^[^# ]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/packaging/notices.txt")
foreach(line IN LISTS ktvad_notice_lines)
    if(line MATCHES "^([^ ]+) +all +([^ ]+)$")
        set(ktvad_notice_name "${CMAKE_MATCH_1}")
        string(REGEX REPLACE "^\\.deps/" "${KTVAD_DEPS_DIR}/" ktvad_notice_source "${CMAKE_MATCH_2}")
        if(NOT IS_ABSOLUTE "${ktvad_notice_source}")
            set(ktvad_notice_source "${PROJECT_SOURCE_DIR}/${ktvad_notice_source}")
        endif()
        install(FILES "${ktvad_notice_source}" DESTINATION "${CMAKE_INSTALL_DOCDIR}" RENAME "${ktvad_notice_name}")
    endif()
endforeach()
