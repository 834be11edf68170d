/*
 * Trains one bogofilter word list per target folder and records only what each run really read.
 * train gathers every folder and the inbox's seen messages, saves the new keys, then calls learn
 * per folder; learn sorts sampled messages against the recorded lessons into four batches, and
 * teach feeds each batch in runs of at most kRunFiles regular files. After each run first_unread
 * finds the first file bogofilter named unreadable, and only the files before it go into "learnt".
 * The stop flag is tested between folders and before each run.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "classify/classifier_program.h"
#include "classify/mail_filing_internal.h"
#include "classify/mail_junk.h"
#include "text/mail_log.h"

namespace mail_filing {
namespace {

// What bogofilter writes when it cannot read a message file; after it the
// path in single quotes, then ": " and the reason, or the line's end.
constexpr std::string_view kUnreadable[] = {"Can't stat mailstore '", "Can't open file '",
                                            "Warning: can't open file '"};

bool names_unreadable(std::string_view output, std::string_view path) {
  for (std::string_view lead : kUnreadable) {
    std::string needle = std::string(lead).append(path).append("'");
    // The needle ends with the closing quote, so ".../1" does not match inside ".../12'"; the
    // line-start and line-end tests reject a match in the middle of another line, and the search
    // then goes on past it.
    for (std::size_t at = output.find(needle); at != std::string_view::npos; at = output.find(needle, at + 1)) {
      bool line_start = at == 0 || output[at - 1] == '\n';
      std::string_view after = output.substr(at + needle.size());
      bool line_end = after.empty() || after.front() == '\n' || after.substr(0, 2) == ": ";
      if (line_start && line_end) return true;
    }
  }
  return false;
}

void add(Batch& batch, const Message& m) {
  batch.paths.push_back(m.path);
  batch.keys.push_back(m.key);
}

}  // namespace

bool regular_file(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int Work::run(const std::vector<std::string>& args, const std::string& output, classifier_program::Access access) {
  if (program_.empty()) return -1;
  classifier_program::Outcome outcome =
      classifier_program::run(program_, args, output, [this] { return stopped(); }, access);
  if (outcome.cannot_write) problem("cannot write " + output);
  return outcome.status;
}

std::uint32_t sdbm(std::string_view bytes) {
  std::uint32_t h = 0;
  // Wraps modulo 2^32; "a" gives 97, and "ab" gives 98 + 6208 + 6356992 - 97 = 6363201.
  for (char c : bytes) h = static_cast<unsigned char>(c) + (h << 6) + (h << 16) - h;
  return h;
}

bool taken(std::string_view key, std::size_t length) {
  // Below 1000 messages every key is taken; at 2500, n is 2 and only keys whose hash is divisible
  // by 3 are taken, about a third. The choice rests on the key alone, so the same messages are
  // picked on every pass while the length stays in the same thousand.
  std::size_t n = length / kSampleStep;
  return n == 0 || sdbm(key) % (n + 1) == 0;
}

std::size_t first_unread(std::string_view output, const std::vector<std::string>& paths, std::size_t from,
                         std::size_t to) {
  // Each of the three leads contains "an't ", so output without it names no file and the per-path
  // search is skipped.
  if (output.find("an't ") == std::string_view::npos) return to;
  for (std::size_t i = from; i < to; ++i)
    if (names_unreadable(output, paths[i])) return i;
  return to;
}

int teach(Work& work, const std::string& target_dir, const Batch& batch, const std::string& option, char side,
          Lessons& lessons) {
  const std::string out = target_dir + "/train.out";
  const std::size_t size = batch.paths.size();
  int count = 0;
  for (std::size_t i = 0; i < size;) {
    if (work.stopped()) return count;
    // Files that left their folder since it was gathered are passed over
    // here: each would otherwise end a run of its own.
    std::vector<std::size_t> picked;
    std::size_t next = i;
    // next also moves past files that are not regular, so they are dropped; picked holds indexes
    // into the batch.
    for (; next < size && picked.size() < kRunFiles; ++next)
      if (regular_file(batch.paths[next])) picked.push_back(next);
    if (picked.empty()) {
      i = next;
      continue;
    }
    std::vector<std::string> args{"-C", "-d", target_dir, option, "-B", "--"};
    // first_unread is given args itself, so its answer is an index into args and files_from is
    // subtracted below.
    const std::size_t files_from = args.size();
    for (std::size_t p : picked) args.push_back(batch.paths[p]);
    if (work.run(args, out, classifier_program::Access::writes) != 0) {
      // A stop ended the run before it registered anything.
      if (work.stopped()) return count;
      work.problem("bogofilter " + option + " failed: " + classifier_program::output_head(out, kOutputHead));
      i = next;
      continue;
    }
    // bogofilter ends a run quietly at the first file it cannot read: only
    // the files before it are learnt, and the next run starts after it.
    std::size_t read = picked.size();
    // If the output cannot be read, every picked file counts as read.
    try {
      read = first_unread(mail_junk::read_file(out, kOutputRead), args, files_from, args.size()) - files_from;
    } catch (const std::exception&) {
    }
    if (read > 0) {
      std::string lines;
      for (std::size_t r = 0; r < read; ++r) lines.append(1, side).append("\t").append(batch.keys[picked[r]]).append("\n");
      // The file is written before the map, so a throwing append leaves the lessons without this
      // run's keys.
      append_file(target_dir + "/learnt", lines);
      for (std::size_t r = 0; r < read; ++r) lessons.insert_or_assign(batch.keys[picked[r]], side);
      count += static_cast<int>(read);
    }
    // With picked {10, 11, 14} and the path of 11 named unreadable, read is 1: only 10 is recorded
    // and the next run starts at 12.
    i = read < picked.size() ? picked[read] + 1 : next;
  }
  return count;
}

Learnt learn(Work& work, const std::string& folder_path, const MessageList& own,
             const std::vector<const MessageList*>& others) {
  const std::string target_dir = dir_of(folder_path);
  // Throws when the directory cannot be made.
  std::filesystem::create_directories(target_dir);
  Lessons lessons = read_lessons(target_dir);
  // Keys dealt with in this pass; the lists outlive it.
  std::unordered_set<std::string_view> placed;
  Batch new_spam, ham_to_spam, new_ham, spam_to_ham;

  // A message already recorded on its own side is not taught again.
  auto place = [&](const Message& m, std::size_t length, char own_side, Batch& fresh, Batch& moved) {
    if (placed.count(m.key) || !taken(m.key, length)) return;
    placed.insert(m.key);
    auto old = lessons.find(m.key);
    if (old == lessons.end()) add(fresh, m);
    else if (old->second != own_side) add(moved, m);
  };
  for (const Message& m : own) place(m, own.size(), 'S', new_spam, ham_to_spam);
  // The ham sample rate is set by all other lists together.
  std::size_t other_length = 0;
  for (const MessageList* list : others) other_length += list->size();
  for (const MessageList* list : others)
    for (const Message& m : *list) place(m, other_length, 'H', new_ham, spam_to_ham);

  Learnt result;
  // -s and -n register spam and ham; -Ns and -Sn first take back the old registration, so a
  // message moved between folders counts once.
  result.taught = teach(work, target_dir, new_spam, "-s", 'S', lessons) +
                  teach(work, target_dir, ham_to_spam, "-Ns", 'S', lessons) +
                  teach(work, target_dir, new_ham, "-n", 'H', lessons) +
                  teach(work, target_dir, spam_to_ham, "-Sn", 'H', lessons);
  // Counts every recorded lesson, including those not met in this pass.
  for (const auto& [key, side] : lessons) (side == 'S' ? result.spam : result.ham)++;
  return result;
}

void train(Work& work, std::vector<Box>& boxes, const std::string& inbox) {
  std::vector<MessageList> own(boxes.size());
  for (std::size_t j = 0; j < boxes.size(); ++j) gather(work, boxes[j].path, false, own[j]);
  MessageList seen;
  // Only seen messages of the inbox's "cur" are gathered, and they serve as ham for every folder.
  if (!inbox.empty()) gather(work, inbox, true, seen);
  // One save after all gathering covers every key computed in it.
  save_keys(work.cache());

  long long total = 0;
  for (std::size_t j = 0; j < boxes.size(); ++j) {
    if (work.stopped()) break;
    // The seen list is always present; other folders with no messages are left out.
    std::vector<const MessageList*> others{&seen};
    for (std::size_t k = 0; k < boxes.size(); ++k)
      if (k != j && !own[k].empty()) others.push_back(&own[k]);
    Learnt learnt = learn(work, boxes[j].path, own[j], others);
    total += learnt.taught;
    // 10 spam and 10 ham lessons make a folder ready, 9 of either do not; a folder a stop passes
    // over keeps its earlier value.
    boxes[j].ready = learnt.spam > kReadyAbove && learnt.ham > kReadyAbove;
  }
  if (total > 0) {
    mail_log::write("filing: learnt " + std::to_string(total));
    work.put("+\t" + std::to_string(total));
  }
}

}  // namespace mail_filing
