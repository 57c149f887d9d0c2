# Installs the build into a fresh prefix and checks what a desktop needs of it: the binary, its
# manual page, the desktop entry, the icon at every size, the AppStream metadata, the
# validators' verdicts, and that the entry, the icon and the metadata name one another rightly.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DID=... -DDESKTOP_FILE_VALIDATE=... -DAPPSTREAMCLI=...
#         -P install_check.cmake
foreach(var BUILD_DIR PREFIX ID DESKTOP_FILE_VALIDATE APPSTREAMCLI)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_check: ${var} not given")
  endif()
endforeach()
if(NOT EXISTS "${DESKTOP_FILE_VALIDATE}")
  message(FATAL_ERROR "desktop-file-validate not found (Debian: desktop-file-utils)")
endif()
if(NOT EXISTS "${APPSTREAMCLI}")
  message(FATAL_ERROR "appstreamcli not found (Debian: appstream)")
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message(STATUS "${ARGN}\n${out}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}")
  endif()
endfunction()

function(expect_file path)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endfunction()

# The value of key in the [Desktop Entry] group of a desktop file.
function(desktop_value file key out)
  file(STRINGS "${file}" lines REGEX "^${key}=")
  list(LENGTH lines count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${file}: ${count} lines for ${key}")
  endif()
  string(REGEX REPLACE "^${key}=" "" value "${lines}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${PREFIX}")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}")

set(desktop "${PREFIX}/share/applications/${ID}.desktop")
set(metainfo "${PREFIX}/share/metainfo/${ID}.metainfo.xml")
expect_file(bin/vireon)
expect_file(libexec/vireon/vireon-window)
expect_file(share/man/man1/vireon.1)
expect_file(share/applications/${ID}.desktop)
expect_file(share/metainfo/${ID}.metainfo.xml)
expect_file(share/icons/hicolor/scalable/apps/${ID}.svg)

# The installed vireon answers by itself, and becomes the installed window program: that one
# runs (offscreen) until it is stopped, where a window program not found would end at once.
run("${PREFIX}/bin/vireon" --version)
set(ENV{QT_QPA_PLATFORM} offscreen)
execute_process(COMMAND "${PREFIX}/bin/vireon" TIMEOUT 3 RESULT_VARIABLE window_result
                OUTPUT_VARIABLE window_out ERROR_VARIABLE window_out)
if(NOT window_result MATCHES "timeout")
  message(FATAL_ERROR "the installed vireon did not start its window (${window_result}):\n"
                      "${window_out}")
endif()

# Each PNG is the size its folder says: the width and height in its IHDR chunk.
foreach(size 16 24 32 48 64 128 256)
  set(png share/icons/hicolor/${size}x${size}/apps/${ID}.png)
  expect_file(${png})
  file(READ "${PREFIX}/${png}" header LIMIT 24 HEX)
  string(SUBSTRING "${header}" 0 16 signature)
  string(SUBSTRING "${header}" 32 8 width_hex)
  string(SUBSTRING "${header}" 40 8 height_hex)
  math(EXPR width "0x${width_hex}")
  math(EXPR height "0x${height_hex}")
  if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT width EQUAL size OR NOT height EQUAL size)
    message(FATAL_ERROR "${png}: ${width}x${height}, not a ${size}x${size} PNG")
  endif()
endforeach()

run("${DESKTOP_FILE_VALIDATE}" "${desktop}")
run("${APPSTREAMCLI}" validate --no-net "${metainfo}")

# The entry starts the installed binary and shows the installed icon.
desktop_value("${desktop}" Exec exec)
desktop_value("${desktop}" Icon icon)
if(NOT exec STREQUAL "vireon")
  message(FATAL_ERROR "Exec=${exec}: the menu would not start bin/vireon")
endif()
if(NOT icon STREQUAL ID)
  message(FATAL_ERROR "Icon=${icon}: no such icon is installed")
endif()

# The metadata launches this entry and shows the screenshots over https.
file(READ "${metainfo}" xml)
if(NOT xml MATCHES "<launchable type=\"desktop-id\">${ID}.desktop</launchable>")
  message(FATAL_ERROR "the metadata does not launch ${ID}.desktop")
endif()
string(REGEX MATCHALL "<image>[^<]*</image>" images "${xml}")
list(LENGTH images image_count)
if(image_count EQUAL 0)
  message(FATAL_ERROR "the metadata shows no screenshot")
endif()
foreach(image ${images})
  if(NOT image MATCHES "^<image>https://[^<]+\\.png</image>$")
    message(FATAL_ERROR "not an https PNG: ${image}")
  endif()
endforeach()
message(STATUS "installed and valid: ${PREFIX}")
