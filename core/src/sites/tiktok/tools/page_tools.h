#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"

// The TikTok agent tools that report the page and wait for a sign-in:
// page_state, and wait_for_tiktok_login, which an agent task also receives
// on its own when TikTok is among its sources.
namespace norva::sites::tiktok {

// The `wait_seconds` rule of the TikTok tools: a JSON number (30 when absent,
// not a number or not finite) clamped to 1..330 seconds; fractions stay.
double tiktok_wait_seconds(const nlohmann::json& args);

// The login wait's time-out in whole seconds: `timeout_seconds` when it is a
// JSON integer that fits 64 signed bits (else 180), clamped to 10..600.
std::int64_t tiktok_login_timeout_seconds(const nlohmann::json& args);

// Brings the tab to TikTok (navigating when it is elsewhere), waits for a
// usable page and answers with its state; a synthetic state (ok false) is an
// error result.
class TikTokPageStateTool : public agent::AgentTool {
 public:
  explicit TikTokPageStateTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "page_state"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

// Keeps the tab on TikTok and reads its state about every 2 s (sooner when
// another login wait of the run reports a change) until the account is signed
// in or the time-out passes. On a hosted browser it refuses at once unless
// the remote login mode is interactive. None of its answers is an error
// result.
class WaitForTikTokLoginTool : public agent::AgentTool {
 public:
  explicit WaitForTikTokLoginTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "wait_for_tiktok_login"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

std::shared_ptr<agent::AgentTool> new_wait_for_tiktok_login_tool(std::shared_ptr<cdp::PageSession> page);

}  // namespace norva::sites::tiktok
