#pragma once
// Small Maildir trees for the store tests: a mail root and a log in a temp
// directory, message texts, and the folder row of a Maildir.

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "folders/folder_tree.h"
#include "folders/mail_folders.h"
#include "store/mail_boxes.h"
#include "support/temp_dir.h"
#include "text/mail_log.h"

// Record texts show as their bytes in test failures.
namespace mail_boxes {
inline void PrintTo(const text& t, std::ostream* os) { *os << '"' << t.view() << '"'; }
}  // namespace mail_boxes

namespace store_fixture {

using folder_tree::dir;
using folder_tree::exists;
using folder_tree::file;
using folder_tree::maildir;

inline std::string slurp(const std::string& path) { return test_support::read_file(path); }

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> names(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A message text with the given header lines (each without line end).
inline std::string mail(const std::vector<std::string>& header, const std::string& body = "body\n") {
  std::string text;
  for (const std::string& line : header) text += line + "\n";
  return text + "\n" + body;
}

// Runs `call` with writes past `bytes` into any file refused (EFBIG), to make
// a write come out short.
inline void with_file_size_limit(rlim_t bytes, const std::function<void()>& call) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit limit{}, saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  limit = saved;
  limit.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  call();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
}

// A mail root and a log directory in one temp directory, named by
// QUILLHERON_MAIL and QUILLHERON_LOG while it lives; the log is reopened there.
class Root {
 public:
  Root()
      : mail_(tmp_ / "mail"), logs_(tmp_ / "log"), env_mail_("QUILLHERON_MAIL", mail_.c_str()),
        env_log_("QUILLHERON_LOG", logs_.c_str()) {
    dir(mail_ + "/Local");
    mail_log::start();
  }
  ~Root() {
    for (int row : opened_) mail_boxes::forget(row);
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  const std::string& path() const { return mail_; }
  std::string local(const std::string& name) const { return mail_ + "/Local/" + name; }
  std::string log() const { return slurp(logs_ + "/quillheron.log"); }
  const test_support::TempDir& temp() const { return tmp_; }

  // A Maildir under Local, scanned into the folder store; answers its row.
  int folder(const std::string& name) {
    maildir(local(name));
    return row_of(local(name));
  }
  // The row whose path is `path`, after a rescan; -1 when there is none.
  int row_of(const std::string& path) {
    mail_folders::rescan();
    for (int row = 0; mail_folders::store().has(row); ++row) {
      if (mail_folders::path_of(row) == path) {
        opened_.push_back(row);
        return row;
      }
    }
    return -1;
  }

 private:
  test_support::TempDir tmp_;
  std::string mail_, logs_;
  test_support::ScopedEnv env_mail_, env_log_;
  std::vector<int> opened_;
};

// The texts of one row's nine cells.
inline std::vector<std::string> row_cells(int folder, int row) {
  std::vector<std::string> out;
  char buf[4096];
  for (int column = 0; column <= 8; ++column) {
    int n = mail_boxes::cell(folder, row, column, buf, sizeof buf);
    out.emplace_back(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return out;
}

// One column of every row, top to bottom.
inline std::vector<std::string> column_of(int folder, int rows, int column) {
  std::vector<std::string> out;
  char buf[4096];
  for (int row = 0; row < rows; ++row) {
    int n = mail_boxes::cell(folder, row, column, buf, sizeof buf);
    out.emplace_back(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return out;
}

}  // namespace store_fixture
