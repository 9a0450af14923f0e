# What `cmake --install` lays out.
#
#   <prefix>/${KOVRA_INSTALL_DIR}/            the program folder, as the build lays
#                                           it out in <build>/Kovra
#   <prefix>/bin/kovra                      a link to the main program
#   <prefix>/share/applications/kovra.desktop
#   <prefix>/share/icons/hicolor/<n>x<n>/apps/kovra.png
#   <prefix>/lib/udev/rules.d/${KOVRA_UDEV_RULE}
#
# The program folder must stay writable by its user (Config.ini, the logs and
# the updater's work files live in it), so the default prefix is the user's
# own ~/.local. udev reads rules only from the system's folders: the component
# "udev" (not part of a plain install) puts the rule into /etc/udev/rules.d:
#   sudo cmake --install <build> --component udev
include_guard(GLOBAL)

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND DEFINED ENV{HOME})
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Install prefix (the user's own by default)" FORCE)
endif()
set(KOVRA_INSTALL_DIR "lib/kovra" CACHE STRING "The program folder, relative to the install prefix")
# The folders the install makes get their modes from here, not from the
# installing user's umask (under umask 000 they would be writable by all);
# kovra_install_folder_modes (below) puts back what a stricter umask takes.
# The files get theirs from each install rule.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The desktop entry's id (<id>.desktop) and the icon theme's name of the program's icon.
set(KOVRA_DESKTOP_ID "kovra" CACHE INTERNAL "desktop entry id and icon name")
# The card's udev rule; Driverinstall looks for it under this name.
set(KOVRA_UDEV_RULE "70-kovra.rules" CACHE INTERNAL "file name of the card's udev rule")
set(KOVRA_UDEV_SYSTEM_DIR "/etc/udev/rules.d" CACHE PATH "Where the component udev puts the card's rule")

# The folders the install puts files into (relative to the prefix, or
# absolute): an install gives every folder it makes at or below them 0755.
set(KOVRA_INSTALL_FOLDERS "${KOVRA_INSTALL_DIR}" bin lib/udev/rules.d share/applications share/icons/hicolor
    "${KOVRA_UDEV_SYSTEM_DIR}" CACHE INTERNAL "the folders the install puts files into")

set(KOVRA_PROGRAM_FILES_LIST ${CMAKE_BINARY_DIR}/program-files.txt CACHE INTERNAL
    "the built files of the program folder's targets")

# The program folder's path at install time, for install(CODE): the prefix is
# only known then (cmake --install --prefix).
if(IS_ABSOLUTE "${KOVRA_INSTALL_DIR}")
  set(KOVRA_INSTALL_DIR_AT_INSTALL "${KOVRA_INSTALL_DIR}")
else()
  set(KOVRA_INSTALL_DIR_AT_INSTALL "\${CMAKE_INSTALL_PREFIX}/${KOVRA_INSTALL_DIR}")
endif()

# Every directory's targets, depth first.
function(_kovra_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _kovra_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# kovra_install_program_folder()
# Installs every program and library the build puts into the program folder at
# the same place below the installed one (the install rewrites their RUNPATH
# to $ORIGIN, see CMAKE_INSTALL_RPATH), and makes the target kovra_program that
# builds them and the folder's pictures: what the program needs to run. Call
# once, after every module is added.
function(kovra_install_program_folder)
  _kovra_collect_targets(${CMAKE_SOURCE_DIR} targets)
  set(program_targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(out ${t} RUNTIME_OUTPUT_DIRECTORY)
    elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      get_target_property(out ${t} LIBRARY_OUTPUT_DIRECTORY)
    else()
      continue()
    endif()
    if(NOT out)
      continue()
    endif()
    cmake_path(IS_PREFIX KOVRA_PROGRAM_DIR "${out}" NORMALIZE inside)
    if(NOT inside)
      continue()
    endif()
    file(RELATIVE_PATH sub ${KOVRA_PROGRAM_DIR} ${out})
    set(dest ${KOVRA_INSTALL_DIR})
    if(sub)
      string(APPEND dest "/${sub}")
    endif()
    install(TARGETS ${t} RUNTIME DESTINATION ${dest} LIBRARY DESTINATION ${dest})
    list(APPEND program_targets ${t})
  endforeach()
  add_custom_target(kovra_program)
  if(program_targets)
    add_dependencies(kovra_program ${program_targets})
  endif()
  add_dependencies(kovra_program kovra_res_files)
  # The built files of those targets, one a line (the install tests compare).
  set(files)
  foreach(t IN LISTS program_targets)
    list(APPEND files "$<TARGET_FILE:${t}>")
  endforeach()
  list(JOIN files "\n" files)
  file(GENERATE OUTPUT ${KOVRA_PROGRAM_FILES_LIST} CONTENT "${files}\n")
endfunction()

# kovra_install_folder_modes(BEGIN|END)
# CMake makes the folders of an install with
# CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS less the installing user's umask
# (0700 under umask 077, so nobody else could run the program). The rules of
# BEGIN, to be added before any other install rule, note what is there at and
# below KOVRA_INSTALL_FOLDERS; those of END, added after every other, give 0755
# to each folder there that the install made. Folders that were there before
# keep their modes. Both run for every component.
function(kovra_install_folder_modes step)
  install(CODE "set(_KOVRA_FOLDER_MODES_STEP ${step})
set(_KOVRA_FOLDER_MODES_ROOTS \"${KOVRA_INSTALL_FOLDERS}\")"
          ALL_COMPONENTS)
  install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/KovraFolderModes.cmake ALL_COMPONENTS)
endfunction()
