# Writes OUT with the build's version (VORN_VERSION) and the checkout's revision (VORN_REVISION), rewriting it only when it changed, so
# that a build names the commit it was built from without recompiling anything else.
execute_process(COMMAND git -C "${SRC}" rev-parse --short=12 HEAD OUTPUT_VARIABLE rev
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR rev STREQUAL "")
  set(rev "unknown")
endif()
set(text "#pragma once\n#define VORN_VERSION \"${VERSION}\"\n#define VORN_REVISION \"${rev}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
