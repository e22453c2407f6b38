#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include "util/folder_watch.h"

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
  // A tool's install prefix: all of it is installed code (see below).
  bool prefix = false;
  bool operator==(const CredentialSearchBounds&) const = default;

  // A tool's install prefix is searched whole: it is shown for the person's
  // tools to run, so nothing in it may go unsearched.
  static CredentialSearchBounds whole() {
    return {1024, std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max(), true};
  }
};

struct FoundCredentialStore {
  std::filesystem::path path;  // absolute, inside the folder searched
  bool profile = false;        // a browser-style profile folder
  bool directory = false;      // a folder (masked as one), else a file
};

// A regular file with more than one name: masked when it is one of the
// person's named stores under another name.
struct LinkedFile {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

// A folder the search read, as it was then: the search holds while none of
// them changed.
struct SearchedFolder {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const SearchedFolder&) const = default;
};

// Why a search could not finish.
enum class SearchBound { None, Entries, Depth, Found };

struct CredentialSearch {
  std::vector<FoundCredentialStore> found;
  std::vector<LinkedFile> linked;
  std::vector<SearchedFolder> folders;  // only without a watch
  bool complete = true;  // false: a bound was reached, the folder must not be shown
  SearchBound bound = SearchBound::None;
  // The kernel's word on the folders read, when it could watch them all;
  // else they are stated again at each use.
  std::shared_ptr<fs::FolderWatch> watch;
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
// - every private key (`id_*` but `*.pub`, `*.pem`, `*.key`), certificate
//   bundle (`*.p12`, `*.pfx`), wallet (`wallet.dat`) and Terraform state;
// - the stores tools keep under a home or an install prefix, wherever such a
//   folder lies in the one searched: `.ssh`, `.gnupg`, `.aws`, `.kube`,
//   `.docker`, `.azure`, `.password-store`, `keyrings`, `.thunderbird`,
//   `.mozilla`, `gh`'s `hosts.yml`, `.gradle`'s `gradle.properties`,
//   `.pgpass`, `.my.cnf`, `.npmrc`, `.pypirc`, `.condarc`, `rclone.conf`,
//   `.git-credentials`, `.vault-token`, shell and REPL histories, an `etc/npmrc` and conda's `etc/conda/activate.d`;
// - every Firefox- or Thunderbird-style profile (a folder holding
//   `logins.json`, `key4.db` or `cookies.sqlite`);
// - the `.git/config` of a repository whose URLs carry a password or token.
// Program code named so (token.py, credentials.h, password_reset.js) is no
// store. In folders of installed code (node_modules, site-packages, a conda
// prefix's package cache, and all of a tool's install prefix) the files are
// judged by the stores' names and by what names credentials, not by a
// certificate's or key's extension (a package's CA bundle and its tests'
// keys are no one's), and their entries count toward no bound; in a
// prefix, a folder below its top levels that holds more than one store is
// masked whole. A repository's .git is not looked into.
// Regular files with more than one name come back in `linked`; each folder
// is watched before it is read, and where the kernel refused a watch every
// folder read comes back in `folders`.
CredentialSearch find_credential_stores(const std::filesystem::path& folder, const CredentialSearchBounds& bounds);

// The search of `folder` kept from an earlier call while none of the folders
// it read changed (as the kernel tells, or by their identity and
// modification time where it could not watch them all), else made again.
std::shared_ptr<const CredentialSearch> kept_credential_search(const std::filesystem::path& folder,
                                                               const CredentialSearchBounds& bounds);

}  // namespace norva::agent
