# Runs the Vite build into DIST_DIR, writes DEPFILE (the sources under src/ and contract/, so the
# next build knows when to run) and touches STAMP. Called by the tolvane_frontend target.
set(vite ${SOURCE_DIR}/node_modules/vite/bin/vite.js)
if(NOT EXISTS ${vite})
  message(FATAL_ERROR "frontend/node_modules is missing or incomplete: run scripts/install-deps "
                      "(it runs npm ci there), or configure with -DTOLVANE_FRONTEND=OFF")
endif()
set(ENV{TOLVANE_DIST_DIR} ${DIST_DIR})
# The pages read these as build-time settings (src/shell/settings.ts).
set(ENV{VITE_TOLVANE_ASSISTANT_ALLOWED_EMAILS} "${ASSISTANT_ALLOWED_EMAILS}")
set(ENV{VITE_TOLVANE_GUIDE_URL} "${GUIDE_URL}")
set(ENV{VITE_TOLVANE_SITE_URL} "${SITE_URL}")
execute_process(
  COMMAND ${NODE} ${vite} build --logLevel warn
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the front-end build failed (${status})")
endif()

# The inputs are read after the build, so a file added to src/ is listed once something imports
# it, which changes a file already listed.
file(GLOB_RECURSE inputs ${SOURCE_DIR}/src/* ${SOURCE_DIR}/contract/*)
set(depfile_text "${STAMP}:")
foreach(input IN LISTS inputs)
  string(REPLACE " " "\\ " input "${input}")
  string(APPEND depfile_text " \\\n  ${input}")
endforeach()
file(WRITE ${DEPFILE} "${depfile_text}\n")
file(TOUCH ${STAMP})
