/*
 * Holds the single definition of `ui`, which app_state.h declares extern.
 */
#include "shell/app_state.h"

UIState ui;
