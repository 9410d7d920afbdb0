# Checks that every file the program looks for in its own folder is built there by the
# ruvo_run target. Code that finds such a file reads the executable's path from
# /proc/self/exe; each source that does is listed below with the file it looks for, and that
# name must stand as a string in the source or its header. A new source that looks beside the
# executable fails this check until it is listed here and its file is added to the target.
#   -DSOURCE_DIR=<project> -DRUNTIME_FILES=<the target's file names, one a line>
#   -DEXE_DIR=<the folder of ruvo in this build>
cmake_minimum_required(VERSION 3.25)

set(lookups
  "apps/server/internal/juxbin/juxbin.cc=jux"  # the desktop-control program the service starts
  "apps/macui/Platform/Desktop.cc=ruvo-gtk.so"  # the panel's GTK 4 module
)

file(STRINGS ${RUNTIME_FILES} built)
list(JOIN built ", " built_text)
set(failures "")

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/apps/*.cc ${SOURCE_DIR}/base/*.cc)
list(FILTER sources EXCLUDE REGEX "(_test\\.cc|/testdata/)")
set(readers "")
foreach(source IN LISTS sources)
  file(READ ${SOURCE_DIR}/${source} text)
  if(text MATCHES "/proc/self/exe")
    list(APPEND readers ${source})
  endif()
endforeach()

set(listed "")
foreach(lookup IN LISTS lookups)
  string(REPLACE "=" ";" parts "${lookup}")
  list(GET parts 0 source)
  list(GET parts 1 name)
  list(APPEND listed ${source})
  string(REGEX REPLACE "\\.cc$" ".h" header ${source})
  set(text "")
  foreach(file IN ITEMS ${source} ${header})
    if(EXISTS ${SOURCE_DIR}/${file})
      file(READ ${SOURCE_DIR}/${file} part)
      string(APPEND text "${part}")
    endif()
  endforeach()
  if(NOT text MATCHES "\"${name}\"")
    list(APPEND failures "${source} no longer names \"${name}\": update the list in this check")
  endif()
  if(NOT name IN_LIST built)
    string(CONCAT failure "${source} looks for ${name} beside the executable, which the "
                          "ruvo_run target does not build (it builds ${built_text})")
    list(APPEND failures "${failure}")
  elseif(NOT EXISTS ${EXE_DIR}/${name})
    list(APPEND failures "${name} is not beside the executable in ${EXE_DIR}")
  endif()
endforeach()

foreach(source IN LISTS readers)
  if(NOT source IN_LIST listed)
    string(CONCAT failure "${source} reads the executable's path: list the file it looks for "
                          "beside the executable in this check, and build it in ruvo_run")
    list(APPEND failures "${failure}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " message)
  message(FATAL_ERROR "Files looked for beside the executable:\n  ${message}")
endif()
message(STATUS "ruvo_run builds ${built_text}; every file looked for beside the executable "
               "is among them")
