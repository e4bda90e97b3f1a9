#include "shell/app_state.h"

int32_t UI_CONTEXT = 512;
int32_t UI_EMBED = 128;
int32_t UI_VOCAB = 300;
int32_t MAX_RESPONSE_TOKENS = 128;

UIState ui;
