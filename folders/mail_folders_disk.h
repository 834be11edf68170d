#pragma once
// File-system helpers of the folder tree. None of them follows a symbolic
// link below the part of a path that the caller trusts, and none throws for
// an ordinary failure: they answer an errno value or a failure text.

#include <string>
#include <vector>

namespace mail_folders::disk {

enum class Kind { missing, directory, other, failed };

// What `path` names, without following a final symbolic link: a link is
// `other`. ENOENT and ENOTDIR count as missing; any other failure is
// `failed` with `error` set.
Kind probe(const std::string& path, int& error);

// Names of the real directories (not links) in `dir`, skipping every name
// that begins with ".". `dir` itself is followed when it is a link only when
// `follow` is set. `links`, when given, gets the names of the links there
// (but those beginning with "."). Answers 0 or an errno value.
int list_dirs(const std::string& dir, bool follow, std::vector<std::string>& names,
              std::vector<std::string>* links = nullptr);

// mkdir -p. Existing components within the first `trusted` bytes of `path`
// may be links to directories; beyond them they must be real directories.
// False with `failure` set when a directory cannot be made.
bool make_dirs(const std::string& path, std::size_t trusted, std::string& failure);

// Removes `path` with everything below it. A link is removed, never what it
// points to; a path that is already gone is fine.
bool remove_tree(const std::string& path, std::string& failure);

bool rename_path(const std::string& from, const std::string& to, std::string& failure);

// The system's message for an errno value.
std::string error_text(int error);

}  // namespace mail_folders::disk
