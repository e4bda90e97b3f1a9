# Writes the compute shader as it reads without what came after the first
# interface: the push constants' last field, valueExtent (its block ends at
# lr and its loops run over the whole window), the output step (it
# declares no RUNS_OUTPUT_STEP, so the host records the separate dispatches)
# modes 5 to 8 (no RUNS_SPREAD_MODES: each of the output layer's
# workgroups normalises its softmax itself, and every layer's weights fit
# one window), the layer table's activations (no RUNS_ACTIVATIONS: every
# hidden layer applies tanh, and the host refuses a network that asks for
# another activation) and mode 9 (no RUNS_KEPT_UPDATES: every step records
# its layers' updates).
# The engine tests check that such a shader computes the same.
file(READ ${IN} text)
set(original "${text}")
string(REPLACE "    uint valueExtent;\n" "" text "${text}")
string(REPLACE "p.valueExtent" "p.prevSize" text "${text}")
set(declared "layout(constant_id = 1) const bool RUNS_OUTPUT_STEP = true;")
string(FIND "${text}" "${declared}" at)
string(REPLACE "${declared}" "const bool RUNS_OUTPUT_STEP = false;" text "${text}")
set(spread "layout(constant_id = 2) const bool RUNS_SPREAD_MODES = true;")
string(FIND "${text}" "${spread}" spreadAt)
string(REPLACE "${spread}" "const bool RUNS_SPREAD_MODES = false;" text "${text}")
set(activations "layout(constant_id = 3) const bool RUNS_ACTIVATIONS = true;")
string(FIND "${text}" "${activations}" activationsAt)
string(REPLACE "${activations}" "const bool RUNS_ACTIVATIONS = false;" text "${text}")
set(kept "layout(constant_id = 4) const bool RUNS_KEPT_UPDATES = true;")
string(FIND "${text}" "${kept}" keptAt)
string(REPLACE "${kept}" "const bool RUNS_KEPT_UPDATES = false;" text "${text}")
if(text STREQUAL original OR text MATCHES "p\\.valueExtent" OR at EQUAL -1 OR spreadAt EQUAL -1 OR activationsAt EQUAL -1 OR keptAt EQUAL -1)
  message(FATAL_ERROR "${IN} no longer has the valueExtent field or the RUNS_OUTPUT_STEP, RUNS_SPREAD_MODES, RUNS_ACTIVATIONS or RUNS_KEPT_UPDATES constant this script removes")
endif()
file(WRITE ${OUT} "${text}")
