#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace norva::agent {

// The runtime's evidence that a failed tool call succeeded unchanged (same
// tool, same operation signature) in a later step.
struct VerifiedRecovery {
  std::string failed_tool;
  std::string operation_signature;
  std::uint32_t failed_step = 0;
  std::uint32_t recovered_step = 0;

  bool operator==(const VerifiedRecovery&) const = default;
};

// The last failed call the run observed, kept until a later success of the
// same operation can turn it into a VerifiedRecovery.
struct PendingToolFailure {
  std::string tool;
  std::string operation_signature;
  std::uint32_t step = 0;

  bool operator==(const PendingToolFailure&) const = default;
};

// The recovery state of one run, held by its tool context.
struct RecoveryState {
  std::optional<PendingToolFailure> pending_failure;
  std::optional<VerifiedRecovery> verified;
};

}  // namespace norva::agent
