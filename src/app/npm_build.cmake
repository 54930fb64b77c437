# Builds an npm package of the repository during the CMake build.
#   KIND=page:   the page's own scripts/build.sh, then dist/ copied to OUT
#   KIND=viewer: npm ci (when the lock file changed), node bundle.mjs OUT
# npm ci is needed only once per lock file: its own record in node_modules tells.
if(KIND STREQUAL "page")
  execute_process(COMMAND bash scripts/build.sh WORKING_DIRECTORY ${PACKAGE_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building the page failed in ${PACKAGE_DIR}")
  endif()
  # A copy of its own: the page's tests rebuild dist/ while the window's tests read this one.
  file(REMOVE_RECURSE ${OUT})
  file(COPY ${PACKAGE_DIR}/dist/ DESTINATION ${OUT})
  return()
endif()
set(lock ${PACKAGE_DIR}/package-lock.json)
set(installed ${PACKAGE_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${lock} IS_NEWER_THAN ${installed})
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${PACKAGE_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${PACKAGE_DIR}")
  endif()
endif()
find_program(NODE node REQUIRED)
execute_process(COMMAND ${NODE} bundle.mjs ${OUT} WORKING_DIRECTORY ${PACKAGE_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "bundling the manual viewer failed")
endif()
