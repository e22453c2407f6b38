#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

// Credential stores found by their shape rather than by name: what a list
// of known stores can't keep up with (every Chromium- or Electron-based
// desktop app keeps a browser profile of its own under the home).
namespace norva::agent {

// How far the search looks: folders down to `depth` levels below the home
// are listed, at most `entries` entries are read in all, and at most
// `found` stores are kept (each single file is one mask of the sandbox).
struct CredentialSearchBounds {
  int depth = 6;
  std::size_t entries = 20000;
  std::size_t found = 256;
};

struct FoundCredentialStore {
  std::filesystem::path path;  // absolute, as found (links not resolved)
  bool profile = false;        // a browser-style profile folder
};

// Walks the home without following links, first its dot-folders and the
// configuration folder (`config`, which XDG_CONFIG_HOME may move out of the
// home), then its other folders, and finds:
// - every Chromium- or Electron-style profile: a folder holding `Cookies`,
//   `Login Data` or `Local Storage/leveldb` (its `Network` folder counts for
//   the profile around it, and a profile inside a user-data folder with
//   `Local State` stands for the whole user-data folder);
// - under a dot-folder of the home or in `config` only: every entry whose
//   name says it holds credentials or tokens (`*credential*`, `*token*`, but
//   not tokenizer files) and every private key (`id_*` but `*.pub`, `*.pem`,
//   `*.key`).
// Program code named so (token.py, credentials.h) is no store. Folders in
// `skip`, of installed code (node_modules, site-packages, .git, the
// toolchains and package caches under the home) are not looked into.
std::vector<FoundCredentialStore> find_credential_stores(const std::filesystem::path& home,
                                                         const std::optional<std::filesystem::path>& config,
                                                         const std::vector<std::filesystem::path>& skip,
                                                         const CredentialSearchBounds& bounds);

// The same, searched once and kept: searched again only when the home, the
// configuration folder or the skipped folders are other ones, or when the
// home's or the configuration folder's own entries changed (their mtime).
std::vector<FoundCredentialStore> credential_stores_found(const std::filesystem::path& home,
                                                          const std::optional<std::filesystem::path>& config,
                                                          const std::vector<std::filesystem::path>& skip);

// Lowers the bounds of the kept search (nothing: the defaults); the next
// call searches again.
void set_credential_search_bounds_for_testing(std::optional<CredentialSearchBounds> bounds);

}  // namespace norva::agent
