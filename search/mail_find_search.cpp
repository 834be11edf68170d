// Serving one search request: each listed folder's cache is read, its files
// without a line are indexed, and every message that satisfies the request
// becomes a result line, up to the result limit.

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>

#include "folders/mail_folders.h"
#include "search/mail_find_internal.h"
#include "store/mail_boxes_internal.h"
#include "text/mail_header.h"

namespace mail_find {
namespace {

constexpr int kResultLimit = 10'000;
constexpr std::size_t kSenderCut = 200;
constexpr std::size_t kSubjectCut = 400;

struct view_hash {
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The folder's message files by base name; an entry in new wins over one
// of the same base name in cur. The names are held in one text, so that a
// folder of many files costs a few allocations, not two per file.
class file_map {
 public:
  struct file {
    std::size_t name_at, name_size, base_size;
    bool in_new;
    bool done;  // judged already, or superseded by the same base name in new
  };

  explicit file_map(const std::string& folder) : cur_(folder + "/cur/"), new_(folder + "/new/") {
    add(cur_, false);
    add(new_, true);
    index_.reserve(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i) {
      auto [it, fresh] = index_.try_emplace(base(files_[i]), i);
      if (!fresh) {
        files_[it->second].done = true;
        it->second = i;
      }
    }
  }
  // The file of a base name not judged yet, else null.
  file* waiting(std::string_view base_name) {
    auto it = index_.find(base_name);
    if (it == index_.end() || files_[it->second].done) return nullptr;
    return &files_[it->second];
  }
  // The files without a cache line, in the order of their base names.
  std::vector<file*> rest() {
    std::vector<file*> out;
    for (file& f : files_)
      if (!f.done) out.push_back(&f);
    std::sort(out.begin(), out.end(), [&](const file* a, const file* b) { return base(*a) < base(*b); });
    return out;
  }
  std::string_view base(const file& f) const { return std::string_view(names_).substr(f.name_at, f.base_size); }
  std::string path(const file& f) const {
    return (f.in_new ? new_ : cur_) + std::string(std::string_view(names_).substr(f.name_at, f.name_size));
  }

 private:
  void add(const std::string& dir, bool in_new) {
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), &::closedir);
    if (!handle) return;
    while (dirent* entry = ::readdir(handle.get())) {
      std::string_view name = entry->d_name;
      if (name.empty() || name.front() == '.') continue;
      std::size_t base_size = std::min(name.find(":2,"), name.size());
      files_.push_back({names_.size(), name.size(), base_size, in_new, false});
      names_.append(name);
    }
  }

  std::string cur_, new_;
  std::string names_;
  std::vector<file> files_;
  std::unordered_map<std::string_view, std::size_t, view_hash> index_;
};

// A base name holding a control byte would not read back as itself.
bool storable(std::string_view base) {
  return std::none_of(base.begin(), base.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 32 || b == 127;
  });
}

class session {
 public:
  session(qh::Channel& channel, const request& r) : channel_(channel), request_(r) {}

  void run() {
    for (int row : request_.rows) {
      if (halted()) return;
      folder(row);
    }
  }

 private:
  bool halted() const { return limit_hit_ || channel_.stopped(); }

  void folder(int row) {
    std::string dir = mail_folders::path_of(row);
    if (dir.empty()) return;
    std::string cache = dir + std::string(cache_name);
    // A rebuild deletes only the cache the engine made: a link there is
    // someone else's (reading and appending never follow it).
    if (request_.rebuild && mail_boxes::refused(cache, false).empty()) ::unlink(cache.c_str());
    file_map files(dir);

    reading read = read_cache(
        cache, [&] { return channel_.stopped(); },
        [&](std::string_view text) {
          cache_line line;
          if (!split(text, line)) return true;
          file_map::file* file = files.waiting(line.base);
          if (file == nullptr) return true;
          file->done = true;
          judge(row, line);
          return !limit_hit_;
        });
    if (read.outcome == reading::halted) return;

    std::vector<file_map::file*> rest = files.rest();
    if (rest.empty() || halted()) return;
    cache_writer writer;
    bool storing = read.outcome == reading::done && writer.open(cache, read.ends_with_lf);
    if (!storing) channel_.put("!\tcannot write " + qh::clean(cache));
    std::vector<new_file> work;
    work.reserve(rest.size());
    for (const file_map::file* file : rest) work.push_back({files.path(*file), std::string(files.base(*file))});
    line_queue lines(std::move(work));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (halted()) return;
      line_queue::built made = lines.take(i);
      std::string_view base = lines.at(i).base;
      if (!made.failure.empty()) {
        channel_.put("!\tcannot index " + qh::clean(base) + ": " + qh::clean(made.failure));
        continue;
      }
      // Gone or renamed since the listing: the next search finds it under
      // its new name, so it gets no line now.
      if (!made.line) continue;
      const std::string& line = *made.line;
      if (storing && storable(base) && !writer.append(line)) {
        storing = false;
        channel_.put("!\tcannot write " + qh::clean(cache));
      }
      cache_line fields;
      if (split(std::string_view(line).substr(0, line.size() - 1), fields)) {
        fields.base = base;
        judge(row, fields);
      }
    }
  }

  void judge(int row, const cache_line& line) {
    if (request_.rebuild || !matches(request_, line.texts)) return;
    std::string sender = mail_header::who(line.texts[0]);
    std::string result = "+\t" + std::to_string(row) + "\t" + qh::clean(line.base) + "\t" +
                         qh::clean(std::string_view(sender).substr(0, kSenderCut)) + "\t" +
                         qh::clean(line.date.substr(0, date_limit)) + "\t" +
                         qh::clean(line.texts[3].substr(0, kSubjectCut));
    channel_.put(result);
    if (++count_ == kResultLimit) {
      channel_.put("=");
      limit_hit_ = true;
    }
  }

  qh::Channel& channel_;
  const request& request_;
  int count_ = 0;
  bool limit_hit_ = false;
};

}  // namespace

void perform(qh::Channel& channel, std::string_view text) {
  request r;
  try {
    r = parse(text);
  } catch (const wrong_shape&) {
    channel.put("!\ta search of the wrong shape");
    return;
  }
  session(channel, r).run();
}

}  // namespace mail_find
