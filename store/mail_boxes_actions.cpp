// Message actions: read flag, priority, label, moving and emptying, and the
// two file-level routines behind them (one header field rewritten in place,
// one flag letter swapped), which the Out queue uses as well.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "store/mail_boxes.h"
#include "store/mail_boxes_internal.h"
#include "store/mail_boxes_sending.h"
#include "store/mail_pending.h"
#include "text/mail_log.h"

namespace mail_boxes {
namespace {

constexpr std::string_view kFlagMark = ":2,";
// A check's replay renames a taken copy only to drop it or give it back, so
// a mark finds it renamed under its hands a few times in a row at most.
constexpr int kMarkTries = 8;

// Runs `action` on the message shown in a row; a row that shows none, or
// anything thrown, is reported instead.
template <class Action>
void on_row(int folder, int row, Action&& action) noexcept {
  try {
    std::string failure;
    box* b = box_for(folder, failure);
    std::int32_t id = b ? id_at(*b, row, failure) : 0;
    if (id == 0) {
      report(failure);
      return;
    }
    action(*b, b->messages[static_cast<std::size_t>(id - 1)]);
  } catch (...) {
    report(current_failure());
  }
}

// The record of a message id, or null with `failure` set.
message* message_of(message_list& messages, int id, std::string& failure) {
  if (id < 1 || static_cast<std::size_t>(id) > messages.size()) {
    failure = range_failure("message id", id, "1 to " + std::to_string(messages.size()));
    return nullptr;
  }
  return &messages[static_cast<std::size_t>(id - 1)];
}

// The flags with S set (one S, in ASCII order among the others) or cleared.
std::string seen_flags(std::string_view flags, bool read) {
  std::string out;
  out.reserve(flags.size() + 1);
  bool placed = !read;
  for (char c : flags) {
    if (c == 'S') {
      if (!placed) out += 'S';
      placed = true;
      continue;
    }
    if (!placed && static_cast<unsigned char>(c) > 'S') {
      out += 'S';
      placed = true;
    }
    out += c;
  }
  if (!placed) out += 'S';
  return out;
}

// The name of a message file marked read or unread.
std::string seen_name(std::string_view name, bool read) {
  std::size_t mark = name.find(kFlagMark);
  std::string_view flags = mark == std::string_view::npos ? std::string_view{} : name.substr(mark + kFlagMark.size());
  std::string fresh(base_of(name));
  fresh += kFlagMark;
  fresh += seen_flags(flags, read);
  return fresh;
}

// A rename that neither replaces a file nor logs: the caller looks again
// when it fails.
bool renamed_quietly(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs `act` on the message's file under the name it has now, and again
// should it lose that name under the action's hands: a check gives a file
// the server's flags at any moment (the same base name, another name), and
// the user's change must reach the file all the same. False when `act`
// failed (and said why) on a file that is still there or nowhere.
template <class Act>
bool on_file(box& b, message& m, Act&& act) {
  if (!exists(std::string(m.PATH))) found_again(b, m);
  for (int attempt = 0; attempt < kMarkTries; ++attempt) {
    if (act()) return true;
    if (exists(std::string(m.PATH)) || !found_again(b, m)) return false;
  }
  return false;
}

// A message file's new path in its folder's cur under another name.
std::string in_cur(std::string_view path, std::string_view name) {
  std::string out(maildir_of(path));
  out += "/cur/";
  out += name;
  return out;
}

// The file whole, or nothing after reporting why.
std::optional<std::string> whole_file(const std::string& path, mode_t& mode) {
  struct stat st {};
  Fd fd = open_regular(AT_FDCWD, path.c_str(), st);
  if (!fd) {
    report("cannot read " + path);
    return std::nullopt;
  }
  if (st.st_size > kRewriteLimit) {
    report("too large to rewrite: " + path);
    return std::nullopt;
  }
  mode = st.st_mode & 07777;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < text.size()) {
    report("short read of " + path);
    return std::nullopt;
  }
  return text;
}

bool is_empty_line(std::string_view text, std::size_t at) {
  return text.compare(at, 1, "\n") == 0 || text.compare(at, 2, "\r\n") == 0;
}

// The header without the fields `name`, `line` added as its last field, then
// the rest of the text from the empty line on.
std::string with_field(std::string_view text, std::string_view name, std::string_view line) {
  std::size_t first_lf = text.find('\n');
  std::string_view end = first_lf != std::string_view::npos && first_lf > 0 && text[first_lf - 1] == '\r' ? "\r\n" : "\n";
  std::string dropped(name);
  dropped += ':';
  std::string out;
  out.reserve(text.size() + line.size() + end.size());
  std::size_t at = 0;
  while (at < text.size() && !is_empty_line(text, at)) {
    std::size_t field_end = at;
    do {
      std::size_t lf = text.find('\n', field_end);
      field_end = lf == std::string_view::npos ? text.size() : lf + 1;
    } while (field_end < text.size() && (text[field_end] == ' ' || text[field_end] == '\t'));
    std::string_view field = text.substr(at, field_end - at);
    if (lowered(field.substr(0, dropped.size())) != dropped) {
      out += field;
      if (field.back() != '\n') out += end;
    }
    at = field_end;
  }
  if (!line.empty()) {
    out += line;
    out += end;
  }
  out += text.substr(at);
  return out;
}

// Puts the rewritten file in place of the message file. The two are swapped
// rather than renamed over, so a message that the synchronisation renamed or
// deleted meanwhile is not brought back under its old name.
bool swapped_in(const std::string& temporary, const std::string& path) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(temporary.c_str());
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0;
}

// A list field kept in a header field of the message file.
struct HeaderField {
  std::int32_t message::*member;
  int low, high;
  int none;                 // the value that the field's absence means
  std::string_view name;    // lower case, for matching
  std::string_view header;  // as written
};
constexpr HeaderField kPriority{&message::PRIORITY, 1, 5, 3, "x-priority", "X-Priority"};
constexpr HeaderField kLabel{&message::LABEL, 0, 7, 0, "x-quillheron-label", "X-QuillHeron-Label"};

void set_field(int folder, int row, int value, const HeaderField& field) noexcept {
  on_row(folder, row, [&](box& b, message& m) {
    if (value < field.low || value > field.high) return;
    // Whatever happens to the file, its summary entry is no longer to be
    // trusted.
    forget(m);
    std::string line;
    if (value != field.none) line = std::string(field.header) + ": " + std::to_string(value);
    if (!on_file(b, m, [&] { return rewritten(std::string(m.PATH), field.name, line); })) return;
    m.*field.member = value;
    remember(m);
  });
}

}  // namespace

bool rewritten(const std::string& path, std::string_view name, std::string_view line) {
  mode_t mode = 0;
  std::optional<std::string> text = whole_file(path, mode);
  if (!text) return false;
  std::string head = with_field(*text, name, line);
  text.reset();
  std::string temporary = std::string(maildir_of(path)) + "/tmp/" + std::string(file_part(path)) + ".quillheron";
  Fd fd = create_new(temporary, 0600);
  if (!fd) {
    report("cannot create " + temporary);
    return false;
  }
  // The message keeps its permissions, never wider ones than it had.
  bool written = ::fchmod(fd.get(), mode) == 0 &&
                 ::write(fd.get(), head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
                 ::fsync(fd.get()) == 0;
  written = fd.close() && written;
  if (!written || !swapped_in(temporary, path)) {
    report("rewrite failed, original kept: " + path);
    ::unlink(temporary.c_str());
    return false;
  }
  std::string note = "rewrote ";
  note += name;
  note += " of " + path + ": ";
  note += line;
  mail_log::write(note);
  return true;
}

std::string reflagged(box& b, int id, char old_letter, char new_letter, std::string* failure) {
  auto fail = [failure](std::string why) {
    if (failure != nullptr) *failure = std::move(why);
    else report(why);
    return std::string();
  };
  std::string missing;
  message* m = message_of(b.messages, id, missing);
  if (m == nullptr) return fail(missing);
  std::string name(file_part(m->PATH));
  std::size_t mark = name.find(kFlagMark);
  std::size_t letter = mark == std::string::npos ? mark : name.find(old_letter, mark + kFlagMark.size());
  if (letter == std::string::npos) return fail("no flag " + std::string(1, old_letter) + " in " + std::string(m->PATH));
  name[letter] = new_letter;
  std::string path = in_cur(m->PATH, name);
  if (!renamed(std::string(m->PATH), path, failure)) return {};
  m->PATH = b.texts.hold(path);
  m->STATUS = status_of(name, false);
  return path;
}

namespace {

// The mark of a message whose file a check's replay took for a server move:
// made on the taken copy, whose read state the replay sends once the move is
// made, or, once the server has moved it, journalled for it where the server
// put it. False when neither is there.
bool marked_moving(box& b, message& m, bool read) {
  std::string folder(maildir_of(m.PATH));
  std::string tmp = folder + "/tmp/";
  std::string_view name = file_part(m.PATH);
  std::string base(base_of(name));
  for (int attempt = 0; attempt < kMarkTries; ++attempt) {
    std::string taken = mail_pending::taken_copy(folder, base);
    if (taken.empty()) break;
    std::string now = taken.substr(0, taken.size() - mail_pending::taken_suffix.size());
    std::string fresh = seen_name(now, read);
    std::string path = tmp + fresh + std::string(mail_pending::taken_suffix);
    if (fresh == now || renamed_quietly(tmp + taken, path)) {
      m.PATH = b.texts.hold(folder + "/cur/" + fresh);
      m.STATUS = status_of(fresh, false);
      mail_pending::note_seen(m.PATH, read);
      return true;
    }
    if (errno != ENOENT) return false;
  }
  std::string arrived = mail_pending::arrival_of(folder, base);
  if (arrived.empty()) return false;
  m.STATUS = status_of(seen_name(name, read), false);
  mail_pending::note_seen(folder + "/cur/" + seen_name(arrived, read), read);
  return true;
}

}  // namespace

void mark_read(int folder, int row, int read) noexcept {
  on_row(folder, row, [&](box& b, message& m) {
    std::string fresh, path;
    bool done = on_file(b, m, [&] {
      fresh = seen_name(file_part(m.PATH), read != 0);
      path = in_cur(m.PATH, fresh);
      // A copy that a check's replay took is marked where it lies (below).
      if (path != m.PATH && !exists(std::string(m.PATH))) return false;
      return renamed(std::string(m.PATH), path);
    });
    if (!done) {
      // Taken by a check's replay for a server move.
      if (!exists(std::string(m.PATH))) marked_moving(b, m, read != 0);
      return;
    }
    m.PATH = b.texts.hold(path);
    m.STATUS = status_of(fresh, false);
    mail_pending::note_seen(path, read != 0);
  });
}

void set_priority(int folder, int row, int priority) noexcept {
  set_field(folder, row, priority, kPriority);
}

void set_label(int folder, int row, int label) noexcept {
  set_field(folder, row, label, kLabel);
}

int move(int folder, int id, int target) noexcept {
  try {
    std::string failure;
    box* origin = box_for(folder, failure);
    message* m = origin ? message_of(origin->messages, id, failure) : nullptr;
    if (m == nullptr) {
      report(failure);
      return 0;
    }
    std::string to = folder_path(target);
    bool movable = !to.empty() && target != folder && to != maildir_of(m->PATH) && !m->GONE;
    std::string name, path;
    bool claimed = false;
    bool refused = false;
    auto moved = [&] {
      // Never a second file of one base name in the target: the replay and
      // the copy tell messages apart by it. The very same name is left to
      // renamed, which refuses to replace it.
      // A claim means something only where the sending worker looks: one
      // carried elsewhere and back would make a message that went look as if
      // it never had.
      std::string own(file_part(m->PATH));
      std::size_t mark = own.find(kFlagMark);
      claimed = mark != std::string::npos && own.find('z', mark) != std::string::npos;
      if (claimed) own.erase(own.find('z', mark), 1);
      name = mail_pending::arrival_name(own, to);
      struct stat st {};
      if (name.empty() && ::lstat((to + "/cur/" + own).c_str(), &st) == 0) name = own;
      refused = name.empty();
      path = to + "/cur/" + name;
      if (refused) return false;
      // The journal holds the move before the file moves, and a move that it
      // cannot hold would never reach the server: the file then stays.
      std::string from(m->PATH);
      return mail_pending::note_move(from, to, name, [&] {
        if (claimed) sending::before_move(from, path);
        else sending::before_move_on(from, path);
        return renamed(from, path);
      });
    };
    if (!movable || !on_file(*origin, *m, moved)) {
      // A refused rename has said why.
      if (!movable || refused || !exists(std::string(m->PATH)))
        report("cannot move " + std::string(m->PATH) + " to folder" + image(target));
      return 0;
    }
    if (claimed) sending::settle_moved(m->PATH, path, target);
    else sending::moved_on(m->PATH, path, target);
    origin->total_k -= m->SIZE_K;
    m->GONE = true;
    if (box* there = cached(target)) {
      message copy = copied_into(*m, there->texts);
      copy.GONE = false;
      copy.PATH = there->texts.hold(path);
      // Its status is that of a file in cur now, as for any other.
      copy.STATUS = status_of(name, false);
      there->total_k += copy.SIZE_K;
      there->messages.push_back(std::move(copy));
    }
    return 1;
  } catch (...) {
    report(current_failure());
    return 0;
  }
}

int empty(int folder) noexcept {
  int count = 0;
  try {
    std::int64_t size = 0;
    if (open(folder, &size) < 0) return 0;
    box* b = cached(folder);
    mail_pending::Deletions journal;
    for (message& m : b->messages) {
      if (m.GONE) continue;
      journal.note(m.PATH);
      if (!on_file(*b, m, [&] { return ::unlink(std::string(m.PATH).c_str()) == 0; })) {
        report("unlink failed " + std::string(m.PATH));
        continue;
      }
      journal.gone();
      mail_log::write("unlink " + std::string(m.PATH));
      b->total_k -= m.SIZE_K;
      m.GONE = true;
      ++count;
    }
  } catch (...) {
    report(current_failure());
  }
  commit(folder);
  return count;
}

}  // namespace mail_boxes
