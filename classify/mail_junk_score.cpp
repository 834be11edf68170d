// Scoring one new message against the junk word list: bogofilter writes a
// copy carrying its X-Bogosity verdict, which is kept only when whole.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>

#include "classify/mail_junk.h"
#include "text/mail_log.h"

namespace mail_junk {
namespace {

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The scored copy is whole: a regular file at least as long as the input,
// readable, and on disk.
bool complete(const std::string& in, const std::string& out) {
  struct stat copy {};
  if (::lstat(out.c_str(), &copy) != 0 || !S_ISREG(copy.st_mode)) return false;
  struct stat input {};
  if (::stat(in.c_str(), &input) != 0) throw std::runtime_error("the message is gone");
  if (copy.st_size < input.st_size) return false;
  int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace

std::string fraction(int percent) {
  if (percent >= 100) return "1.00";
  if (percent < 0) percent = 0;
  std::string digits = std::to_string(percent);
  return digits.size() == 1 ? "0.0" + digits : "0." + digits;
}

bool score(const std::string& in, const std::string& out, int percent) {
  try {
    std::string cutoffs = fraction(percent) + ",0";
    const std::string dir = word_dir();
    if (program().empty() || !regular_file(dir + "/wordlist.db")) return false;
    int status = run({"-C", "-d", dir, "-o", cutoffs, "-p", "-e", "-I", in, "-O", out}, dir + "/score.out");
    if (status == 0 && complete(in, out)) return true;
  } catch (const std::exception& e) {
    mail_log::write("ERR junk: score " + qh::clean(in) + ": " + qh::clean(e.what()));
  } catch (...) {
    mail_log::write("ERR junk: score " + qh::clean(in) + ": unexpected failure");
  }
  ::unlink(out.c_str());
  return false;
}

}  // namespace mail_junk
