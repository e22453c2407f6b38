#pragma once

#include <string>
#include <vector>

#include "agent/llm/types.h"
#include "agent/runs/conversation.h"

// What a follow-up run of a conversation learns about the runs before it.
// Both operations only read files and never fail: anything missing or
// unreadable is left out or replaced by a fixed placeholder.
namespace norva::agent {

// The system-prompt paragraph naming the conversation directory and, per
// earlier run, its directory, status, opening line and the notes it read,
// then where the full records are. The first line alone when there are no
// runs.
std::string build_conversation_history_prompt(const Conversation& conversation);

// The earlier turns as messages: per run the user message, then either its
// recorded steps (cancelled or interrupted runs with stored replies) or its
// answer (report.md, else the stored fallback).
std::vector<llm::ChatMessage> restore_conversation_messages(const Conversation& conversation);

}  // namespace norva::agent
