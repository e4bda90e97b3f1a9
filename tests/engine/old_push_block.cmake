# Writes the compute shader as it reads without what came after the first
# interface: the push constants' last field, valueExtent (its block ends at
# lr and its loops run over the whole window), and the output step (it
# declares no RUNS_OUTPUT_STEP, so the host records the separate dispatches).
# The engine tests check that such a shader computes the same.
file(READ ${IN} text)
set(original "${text}")
string(REPLACE "    uint valueExtent;\n" "" text "${text}")
string(REPLACE "p.valueExtent" "p.prevSize" text "${text}")
set(declared "layout(constant_id = 1) const bool RUNS_OUTPUT_STEP = true;")
string(FIND "${text}" "${declared}" at)
string(REPLACE "${declared}" "const bool RUNS_OUTPUT_STEP = false;" text "${text}")
if(text STREQUAL original OR text MATCHES "p\\.valueExtent" OR at EQUAL -1)
  message(FATAL_ERROR "${IN} no longer has the valueExtent field or the RUNS_OUTPUT_STEP constant this script removes")
endif()
file(WRITE ${OUT} "${text}")
