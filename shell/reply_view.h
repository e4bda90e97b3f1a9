#pragma once
// A reply of this run drawn token by token, so that each token can tell why
// it was chosen: hovering one shows the likeliest ids of the pass that chose
// it, with their probabilities; with `tint` each token takes a colour by the
// probability it had.

#include "Ondari/token/token.h"
#include "data/chat_file.h"

void DrawReplyTokens(const ChatMessage& reply, const Tokenizer& tok, bool tint);
