#pragma once

namespace norva::llm {

// Registers the model providers' credentials with util/secrets.h: the values
// of the providers' key variables, of auth.json's secret members and of the
// Codex client's login file are redacted from tool results, and those files
// (with auth.json's lock file) are refused to the file tool. Idempotent.
void install_credential_secrets();

}  // namespace norva::llm
