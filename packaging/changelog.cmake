# Writes a one-entry Debian changelog for this version.
string(TIMESTAMP stamp "%a, %d %b %Y 12:00:00 +0000" UTC)
if(DATE)
  # Use the release date so the package is reproducible.
  execute_process(COMMAND date -u -R -d "${DATE} 12:00:00" OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
file(WRITE ${OUT} "kestrel (${VERSION}) stable; urgency=medium

  * Release ${VERSION}.

 -- ${MAINTAINER}  ${stamp}
")
