#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

// Credential stores found by their shape and their names rather than from a
// list of known stores: what such a list can't keep up with (every Chromium-
// or Electron-based desktop app keeps a browser profile of its own under the
// home, every project its .env).
namespace norva::agent {

// How far the search looks: folders down to `depth` levels below the home
// (or below the configuration or data folder outside it), at most
// `folder_entries` entries of any one folder, at most `other_entries`
// entries in all of the home's ordinary folders (walked after the known
// roots, which the count leaves alone), and at most `found` stores kept.
struct CredentialSearchBounds {
  int depth = 6;
  std::size_t folder_entries = 10000;
  std::size_t other_entries = 100000;
  std::size_t found = 4096;
  bool operator==(const CredentialSearchBounds&) const = default;
};

struct FoundCredentialStore {
  std::filesystem::path path;  // absolute; where a folder link in the home led, the folder it leads to
  bool profile = false;        // a browser-style profile folder
};

// Where the search looks: the home, its configuration and data folders
// (XDG_CONFIG_HOME and XDG_DATA_HOME may move them out of it), its cache
// folder (skipped), and the folders it never looks into (what is masked
// whole already, norva's home).
struct CredentialSearchPlaces {
  std::filesystem::path home;
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> cache;
  std::vector<std::filesystem::path> skip;
  bool operator==(const CredentialSearchPlaces&) const = default;
};

// Walks the home without following a link but a folder link that stays
// inside the home, first the known roots (the configuration and data
// folders, ~/snap, the home's dot-folders, ~/.var/app among them), then the
// home's ordinary folders, and finds:
// - every Chromium- or Electron-style profile: a folder holding `Cookies`,
//   `Login Data` or `Local Storage/leveldb` (its `Network` folder counts for
//   the profile around it, and a profile inside a user-data folder with
//   `Local State` stands for the whole user-data folder);
// - anywhere: every file named `.env` or `*.env`, `.netrc`, `auth.json` or
//   `*.kdbx` (a KeePass database), and every entry whose name holds
//   `secret`, `passw`, `apikey` or `api_key`;
// - in the known roots and at the home's top level only: every entry whose
//   name says it holds credentials or tokens (`*credential*`, `*token*`, but
//   not tokenizer files) and every private key (`id_*` but `*.pub`, `*.pem`,
//   `*.key`).
// Program code named so (token.py, credentials.h, password_reset.js) is no
// store. Caches and the trash (`.cache` and the cache folder, `cache`,
// `Cache`, `Code Cache`, `GPUCache`, `thumbnails`, `Trash`), the folders in
// `skip` and those of installed code (node_modules, site-packages, .git,
// the toolchains and package caches under the home) are not looked into.
std::vector<FoundCredentialStore> find_credential_stores(const CredentialSearchPlaces& places,
                                                         const CredentialSearchBounds& bounds);

// The stores of the kept search and the search's generation, which changes
// whenever what was found does.
struct CredentialStores {
  std::shared_ptr<const std::vector<FoundCredentialStore>> found;
  std::uint64_t generation = 0;
};

// The same, searched once for `places` and kept up to date: the folders of
// the known roots and the home itself are watched (inotify), and what is
// made in them (a new app's folder, a token written into an existing one)
// is looked at before the next call returns, one folder at a time. Searched
// again whole when the places are other ones, and off the calling thread
// when the watches fell behind (the kernel's queue overflowed, or its bound
// on watches was reached: then every 30 s) while the kept result serves.
CredentialStores credential_stores_found(const CredentialSearchPlaces& places);

// Lowers the bounds of the kept search (nothing: the defaults); the next
// call searches again.
void set_credential_search_bounds_for_testing(std::optional<CredentialSearchBounds> bounds);

}  // namespace norva::agent
