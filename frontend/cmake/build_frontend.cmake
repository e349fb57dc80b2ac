# Runs the Vite build into DIST_DIR and touches STAMP. Called by the tolvane_frontend target.
set(vite ${SOURCE_DIR}/node_modules/vite/bin/vite.js)
if(NOT EXISTS ${vite})
  message(FATAL_ERROR "frontend/node_modules is missing or incomplete: run scripts/install-deps "
                      "(it runs npm ci there), or configure with -DTOLVANE_FRONTEND=OFF")
endif()
set(ENV{TOLVANE_DIST_DIR} ${DIST_DIR})
execute_process(
  COMMAND ${NODE} ${vite} build --logLevel warn
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the front-end build failed (${status})")
endif()
file(TOUCH ${STAMP})
