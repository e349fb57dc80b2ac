# Where the programs and the shipped models go, in the build tree and installed, and the DEB
# package of that install. Included after every folder, so the targets it places exist.
#
# The desktop program looks for the programs it starts (the whisper tool, the GPU worker) beside
# its own file, and for shipped models in ../resources/models from there; the build tree has the
# same shape as an install, so a build runs as installed:
#   <build or prefix>/bin/hesk_desktop, whisper-cli, tolvane-asr-gpu
#   <build or prefix>/resources/models/ggml-silero-v5.1.2.bin (built by silero-model, when present)
#   <prefix>/lib/tolvane/libggml.so
#   <prefix>/share/applications/tolvane.desktop, share/icons/hicolor/scalable/apps/tolvane.svg

include(GNUInstallDirs)

set(TOLVANE_PROGRAMS hesk_desktop whisper-cli tolvane-asr-gpu)
set(TOLVANE_PROGRAM_DIR ${CMAKE_BINARY_DIR}/bin)
set(TOLVANE_RESOURCE_MODEL_DIR ${CMAKE_BINARY_DIR}/resources/models)
set(TOLVANE_SILERO_MODEL_NAME ggml-silero-v5.1.2.bin)
set_target_properties(${TOLVANE_PROGRAMS} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TOLVANE_PROGRAM_DIR})

# Everything a run of the program from the build tree uses (scripts/run builds this); in the
# default build too, so a shipped model without a program of its own is made there.
add_custom_target(tolvane-programs ALL)
add_dependencies(tolvane-programs ${TOLVANE_PROGRAMS})
if(TARGET silero-model)
  add_dependencies(tolvane-programs silero-model)
endif()

# The version is the core's one constant.
file(STRINGS ${PROJECT_SOURCE_DIR}/core/app_version.h version_line REGEX "kHeskVersion = \"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" TOLVANE_VERSION "${version_line}")
if(NOT TOLVANE_VERSION)
  message(FATAL_ERROR "no version found in core/app_version.h")
endif()

# The programs link the tensor library of this tree as a shared library; installed, it is the
# program's own (lib/tolvane, not a folder another ggml could be in), found from bin/ by RPATH.
set_target_properties(${TOLVANE_PROGRAMS} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/tolvane")
install(TARGETS ${TOLVANE_PROGRAMS} RUNTIME DESTINATION bin COMPONENT tolvane)
install(TARGETS ggml LIBRARY DESTINATION lib/tolvane COMPONENT tolvane)
# OPTIONAL: a tree without the model's converter installs without it (meetings then fetch or
# refuse the voice-activity model as a build without one does).
install(FILES ${TOLVANE_RESOURCE_MODEL_DIR}/${TOLVANE_SILERO_MODEL_NAME} DESTINATION resources/models
        COMPONENT tolvane OPTIONAL)
# The menu entry names the installed program by its absolute path, known only when installing.
install(CODE "
  set(entry_exec \"\${CMAKE_INSTALL_PREFIX}/bin/hesk_desktop\")
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/tolvane.desktop.in\" entry)
  string(REPLACE \"@TOLVANE_EXEC@\" \"\${entry_exec}\" entry \"\${entry}\")
  set(entry_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/tolvane.desktop\")
  message(STATUS \"Installing: \${entry_file}\")
  file(WRITE \"\${entry_file}\" \"\${entry}\")
" COMPONENT tolvane)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tolvane.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT tolvane)

# The DEB: the same layout under /opt/tolvane (bin/ and resources/ stay side by side, and the
# helpers' generic names stay out of /usr/bin), with links in /usr/share for the menu entry and
# the icon and /usr/bin/tolvane for the program, made in the package's tree before it is packed.
# DESTDIR staging keeps the install prefix /opt/tolvane, so the entry's Exec line names it.
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION ${TOLVANE_VERSION})
set(CPACK_PACKAGE_VENDOR "Tolvane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Voice dictation and meeting notes")
set(CPACK_PACKAGE_INSTALL_DIRECTORY tolvane)
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/tolvane)
set(CPACK_INSTALL_PREFIX /opt/tolvane)
set(CPACK_PACKAGE_FILE_NAME tolvane_${TOLVANE_VERSION}_amd64)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tolvane developers <dev@tolvane.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# The runtime libraries come from what the programs link (dpkg-shlibdeps, from dpkg-dev). What
# they use without linking it is recommended by hand: the Vulkan loader the GPU probe opens by
# name, xdg-utils, which opens links and claims the link scheme, and a font with Devanagari letters,
# in which the settings write Hindi.
find_program(TOLVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TOLVANE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The package's own library satisfies itself.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/ggml-compat)
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libvulkan1, xdg-utils, fonts-lohit-deva")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Dictation into any text field and meeting recordings with transcripts and minutes.")
set(CPACK_STRIP_FILES ON)
set(CPACK_SET_DESTDIR ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb_links.cmake)
include(CPack)

# Where the build makes the Silero model, the meeting of the real program uses it and the install
# test expects it installed.
set(silero_shipped 0)
if(TARGET silero-model)
  set(silero_shipped 1)
  target_compile_definitions(hesk_desktop_meeting_program_tests PRIVATE
    SHIPPED_SILERO_MODEL="${TOLVANE_RESOURCE_MODEL_DIR}/${TOLVANE_SILERO_MODEL_NAME}")
  add_dependencies(hesk_desktop_meeting_program_tests silero-model)
endif()

# The install and the package as a user gets them, the installed program started headless
# (packaging/tests/install_test.sh). Most of its time goes on the package's library scan.
add_test(NAME tolvane_install_layout
  COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/tests/install_test.sh ${CMAKE_BINARY_DIR} ${silero_shipped})
set_tests_properties(tolvane_install_layout PROPERTIES
  ENVIRONMENT "CMAKE=${CMAKE_COMMAND};CPACK=${CMAKE_CPACK_COMMAND}" COST 15)
tolvane_give_home(tolvane_install_layout)
