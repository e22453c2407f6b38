#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

// Credential stores inside a folder the person chose to share with the
// agent's tools, found by their shape and their names: such a folder is
// shown read-only, and what it holds of keys, tokens and browser sessions
// stays out of sight inside it. The rest of the home is never shown, so no
// search of it is needed.
namespace norva::agent {

// How far the search of one folder looks: `depth` levels below it, at most
// `entries` entries in all, at most `found` stores. A folder the search
// cannot finish within them is not shown at all (what lies past the bound
// could hold anything).
struct CredentialSearchBounds {
  int depth = 16;
  std::size_t entries = 50000;
  std::size_t found = 64;
  bool operator==(const CredentialSearchBounds&) const = default;
};

struct FoundCredentialStore {
  std::filesystem::path path;  // absolute, inside the folder searched
  bool profile = false;        // a browser-style profile folder
};

struct CredentialSearch {
  std::vector<FoundCredentialStore> found;
  bool complete = true;  // false: a bound was reached, the folder must not be shown
};

// Walks `folder` (canonical) without following a link and finds:
// - every Chromium- or Electron-style profile: a folder holding `Cookies`,
//   `Login Data` or `Local Storage/leveldb` (its `Network` folder counts for
//   the profile around it, and a profile inside a user-data folder with
//   `Local State` stands for the whole user-data folder);
// - every file named `.env` or `*.env`, `.netrc`, `auth.json` or `*.kdbx`
//   (a KeePass database), and every entry whose name holds `secret`,
//   `passw`, `apikey` or `api_key`, `credential` or `token` (but not
//   tokenizer files);
// - every private key (`id_*` but `*.pub`, `*.pem`, `*.key`).
// Program code named so (token.py, credentials.h, password_reset.js) is no
// store. Folders of installed code (node_modules, site-packages, .git) are
// not looked into.
CredentialSearch find_credential_stores(const std::filesystem::path& folder, const CredentialSearchBounds& bounds);

}  // namespace norva::agent
