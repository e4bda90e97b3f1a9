# Writes the compute shader as it reads without the push constants' last
# field, valueExtent: its block ends at lr and its loops run over the whole
# window. The engine tests check that such a shader computes the same.
file(READ ${IN} text)
set(original "${text}")
string(REPLACE "    uint valueExtent;\n" "" text "${text}")
string(REPLACE "p.valueExtent" "p.prevSize" text "${text}")
if(text STREQUAL original OR text MATCHES "p\\.valueExtent")
  message(FATAL_ERROR "${IN} no longer has the valueExtent field this script removes")
endif()
file(WRITE ${OUT} "${text}")
