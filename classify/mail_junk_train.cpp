// The junk-training request: which messages of the named folders bogofilter
// has not been taught yet (or was taught the other way), teaching them in
// slices, and the "learnt" file that remembers it across requests.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "classify/mail_junk.h"
#include "folders/mail_folders.h"
#include "text/mail_log.h"

namespace mail_junk {
namespace {

// Files handed to one bogofilter run.
constexpr std::size_t kSlice = 200;
// Longest file name a folder scan takes.
constexpr std::size_t kMaxName = 1024;
// Bytes of a run's output searched for the files it could not read.
constexpr std::size_t kOutputRead = 64u << 20;

std::string_view blank_trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls `each` with every line of `text`; a last line without LF counts.
template <class F>
void for_lines(std::string_view text, F&& each) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    each(text.substr(start, lf - start));
    start = lf + 1;
  }
}

struct Batches {
  Batch new_spam, ham_to_spam, new_ham, spam_to_ham;
};

// What one request builds up while it scans the folders.
class Scan {
 public:
  Scan(qh::Channel& channel, const Lessons& lessons) : channel_(channel), lessons_(lessons) {}

  // The messages of one Maildir directory.
  void look(char letter, const std::string& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
    if (!listing) {
      // Only a directory that is not there has nothing to teach; one that
      // cannot be listed is a problem the user should hear of.
      if (errno != ENOENT) problem(channel_, dir + ": " + std::strerror(errno));
      return;
    }
    try {
      while (!channel_.stopped()) {
        errno = 0;
        dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) break;
        std::string_view name = entry->d_name;
        if (name.starts_with('.')) continue;
        if (name.size() > kMaxName) throw std::runtime_error("a file name is longer than 1024 bytes");
        std::string path = dir + "/" + std::string(name);
        consider(letter, path, name);
      }
    } catch (const std::exception& e) {
      problem(channel_, dir + ": " + e.what());
    }
  }

  Batches batches;

 private:
  void consider(char letter, std::string& path, std::string_view name) {
    std::string key = key_of(path);
    // A file that could not be read has no key of its own; it is offered
    // again at the next training.
    if (key == empty_key || taken_.contains(key)) return;
    auto known = lessons_.find(key);
    char before = known == lessons_.end() ? 0 : known->second;
    Batch* batch = nullptr;
    if (letter == 'S') {
      if (before == 0) batch = &batches.new_spam;
      else if (before == 'H') batch = &batches.ham_to_spam;
    } else if (before == 'S') {
      batch = &batches.spam_to_ham;
    } else if (before == 0 && seen(name)) {
      batch = &batches.new_ham;
    }
    if (batch == nullptr) return;
    batch->files.push_back(std::move(path));
    batch->keys.push_back(key);
    taken_.emplace(std::move(key), letter);
  }

  static bool seen(std::string_view name) {
    std::size_t info = name.find(":2,");
    return info != std::string_view::npos && name.find('S', info + 3) != std::string_view::npos;
  }

  qh::Channel& channel_;
  const Lessons& lessons_;
  Lessons taken_;
};

Lessons load_lessons(const std::string& learnt) {
  Lessons lessons;
  std::string text = read_file(learnt, max_file);
  std::string_view rest(text);
  for (std::size_t lf = rest.find('\n'); lf != std::string_view::npos; lf = rest.find('\n')) {
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    if (line.size() >= 3 && (line[0] == 'S' || line[0] == 'H') && line[1] == '\t')
      lessons[std::string(line.substr(2))] = line[0];
  }
  return lessons;
}

// bogofilter names a file it could not stat or open in quotes.
bool named_in(std::string_view output, const std::string& path) {
  return output.find("'" + path + "'") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> worker_request(std::string_view host_request) {
  std::string out;
  bool bad = false;
  for_lines(host_request, [&](std::string_view line) {
    if (bad || line.size() < 3 || (line[0] != 'S' && line[0] != 'H')) return;
    std::string_view number = blank_trimmed(line.substr(2));
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    int row = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), row);
    if (number.empty() || error != std::errc() || end != number.data() + number.size()) {
      bad = true;
      return;
    }
    std::string path = mail_folders::path_of(row);
    if (path.empty()) return;
    out += line[0];
    out += '\t';
    out += path;
    out += '\n';
  });
  if (bad) return std::nullopt;
  return out;
}

int teach(qh::Channel& channel, const Batch& batch, std::string_view option, char letter, Lessons& lessons) {
  const std::string dir = word_dir();
  const std::string learnt = dir + "/learnt";
  const std::string output = dir + "/train.out";
  int count = 0;
  for (std::size_t first = 0; first < batch.files.size(); first += kSlice) {
    if (channel.stopped()) break;
    const std::size_t last = std::min(batch.files.size(), first + kSlice);
    // bogofilter stops at the first file it cannot stat or open, names it in
    // its output and still exits 0: what came before it was taught, and the
    // files after it go to a further run. Each run leaves one file out, so
    // this ends.
    for (std::size_t from = first; from < last;) {
      // "--" keeps a path that begins with '-' from being read as an option.
      std::vector<std::string> args{"-C", "-d", dir, std::string(option), "-B", "--"};
      args.insert(args.end(), batch.files.begin() + static_cast<std::ptrdiff_t>(from),
                  batch.files.begin() + static_cast<std::ptrdiff_t>(last));
      if (run(args, output, &channel) != 0) {
        // Ended by the stop before it registered anything.
        if (channel.stopped()) return count;
        problem(channel, "bogofilter " + std::string(option) + " failed: see the log");
        break;
      }
      std::string said = read_file(output, kOutputRead);
      std::size_t unread = from;
      while (unread < last && !named_in(said, batch.files[unread])) ++unread;
      if (unread > from) {
        std::string lines;
        for (std::size_t i = from; i < unread; ++i) {
          lines += letter;
          lines += '\t';
          lines += batch.keys[i];
          lines += '\n';
        }
        append_whole(learnt, lines, true);
        for (std::size_t i = from; i < unread; ++i) lessons[batch.keys[i]] = letter;
        count += static_cast<int>(unread - from);
      }
      from = unread + 1;
    }
  }
  return count;
}

void learn(qh::Channel& channel, std::string_view request) {
  try {
    const std::string dir = word_dir();
    std::filesystem::create_directories(dir);
    Lessons lessons = load_lessons(dir + "/learnt");
    Scan scan(channel, lessons);
    bool stopped = false;
    for_lines(request, [&](std::string_view line) {
      if (stopped || (stopped = channel.stopped())) return;
      if (line.empty()) return;
      if (line.size() < 3 || (line[0] != 'S' && line[0] != 'H') || line[1] != '\t') {
        problem(channel, "bad training line");
        return;
      }
      std::string folder(line.substr(2));
      scan.look(line[0], folder + "/cur");
      scan.look(line[0], folder + "/new");
    });
    Batches& b = scan.batches;
    int spam = teach(channel, b.new_spam, "-s", 'S', lessons);
    spam += teach(channel, b.ham_to_spam, "-Ns", 'S', lessons);
    int ham = teach(channel, b.new_ham, "-n", 'H', lessons);
    ham += teach(channel, b.spam_to_ham, "-Sn", 'H', lessons);
    mail_log::write("junk: learnt " + std::to_string(spam) + " spam, " + std::to_string(ham) + " ham");
    channel.put("+\t" + std::to_string(spam) + "\t" + std::to_string(ham));
  } catch (const std::exception& e) {
    problem(channel, e.what());
  }
}

}  // namespace mail_junk
