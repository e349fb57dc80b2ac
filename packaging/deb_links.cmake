# Run by CPack on the package's staged tree, before it is packed: the links a desktop and a shell
# look for in the system's own folders, pointing into /opt/tolvane.
set(root "${CPACK_TEMPORARY_DIRECTORY}")
if(NOT IS_DIRECTORY "${root}/opt/tolvane/bin")
  message(FATAL_ERROR "no staged /opt/tolvane/bin under ${root}")
endif()
foreach(link
    "usr/share/applications/tolvane.desktop=/opt/tolvane/share/applications/tolvane.desktop"
    "usr/share/icons/hicolor/scalable/apps/tolvane.svg=/opt/tolvane/share/icons/hicolor/scalable/apps/tolvane.svg"
    "usr/bin/tolvane=/opt/tolvane/bin/hesk_desktop")
  string(FIND "${link}" "=" split)
  string(SUBSTRING "${link}" 0 ${split} name)
  math(EXPR target_start "${split} + 1")
  string(SUBSTRING "${link}" ${target_start} -1 target)
  get_filename_component(folder "${root}/${name}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(CREATE_LINK "${target}" "${root}/${name}" SYMBOLIC)
endforeach()
