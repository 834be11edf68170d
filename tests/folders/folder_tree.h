#pragma once
// Builds small mail roots for the folder tests and reads back what the
// folder store shows.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "folders/mail_folders.h"
#include "support/temp_dir.h"

namespace folder_tree {

inline bool is_dir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// mkdir -p for test trees (every path here lies in a temp directory).
inline void dir(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0777);
    if (slash == std::string::npos) break;
  }
}

inline void file(const std::string& path, const std::string& text = "") {
  std::ofstream(path, std::ios::binary) << text;
}

// A Maildir folder with cur, new and tmp, and `messages` files in cur.
inline void maildir(const std::string& path, int messages = 0) {
  for (const char* part : {"/cur", "/new", "/tmp"}) dir(path + part);
  for (int i = 0; i < messages; ++i) file(path + "/cur/" + std::to_string(i) + ".M1P1.test:2,S");
}

inline bool is_maildir(const std::string& path) {
  return is_dir(path + "/cur") && is_dir(path + "/new") && is_dir(path + "/tmp");
}

// A mail root in a temp directory, named by QUILLHERON_MAIL while it lives.
class MailRoot {
 public:
  MailRoot() : root_(tmp_ / "mail"), env_("QUILLHERON_MAIL", root_.c_str()) {}
  const std::string& path() const { return root_; }
  std::string operator/(const std::string& name) const { return root_ + "/" + name; }
  std::string local(const std::string& name) const { return root_ + "/Local/" + name; }
  const test_support::TempDir& temp() const { return tmp_; }

 private:
  test_support::TempDir tmp_;
  std::string root_;
  test_support::ScopedEnv env_;
};

struct Row {
  int row = -1;
  std::string label;
  int depth = -1;
  std::string path;
  std::string key;
};

inline Row row_at(int row) {
  Row r;
  r.row = row;
  mail_folders::Folder f;
  if (!mail_folders::store().item(row, f)) return r;
  char buf[1024];
  int n = mail_folders::folder_at(row, &r.depth, buf, sizeof buf);
  r.label.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  r.path = mail_folders::path_of(row);
  r.key = f.key;
  return r;
}

// The rows in display order.
inline std::vector<Row> shown() {
  std::vector<Row> rows;
  for (int position = 0; position < 100000; ++position) {
    int row = mail_folders::shown_at(position);
    if (row < 0) break;
    rows.push_back(row_at(row));
  }
  return rows;
}

// The shown row whose key is `key`, or -1.
inline int row_keyed(const std::string& key) {
  for (const Row& r : shown())
    if (r.key == key) return r.row;
  return -1;
}

}  // namespace folder_tree
