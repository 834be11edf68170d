#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "classify/classifier_program.h"
#include "classify/mail_filing_internal.h"
#include "classify/mail_junk.h"

namespace mail_filing {
namespace {

// Scoring options: spam and ham cut-offs, three tuning values, one terse
// line per file.
const std::vector<std::string> kScoreOptions{"-o", "0.99,0.45", "-m", "0.375,1,0.52", "-T", "-B", "--"};

using PathIndex = std::unordered_map<std::string_view, std::size_t>;

bool special_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// One line of bogofilter's terse output: path, blank, verdict, blank, score.
void take_verdict(std::string_view line, const PathIndex& index, std::vector<Asked>& asked, const Box& box) {
  std::size_t last = line.rfind(' ');
  if (last == std::string_view::npos || last == 0) return;
  std::size_t earlier = line.rfind(' ', last - 1);
  if (earlier == std::string_view::npos || earlier == 0 || last - earlier != 2) return;
  auto found = index.find(line.substr(0, earlier));
  if (found == index.end()) return;
  Asked& a = asked[found->second];
  char verdict = line[earlier + 1];
  if (verdict == 'S') {
    ++a.claims;
    a.target = box.folder;
  } else if (verdict == 'U') {
    a.unsure = true;
  }
}

void score(Work& work, const Box& box, const std::vector<std::string>& paths, const PathIndex& index,
           std::vector<Asked>& asked) {
  const std::string target_dir = dir_of(box.path);
  const std::string out = target_dir + "/score.out";
  for (std::size_t i = 0; i < paths.size();) {
    if (work.stopped()) return;
    std::size_t hi = std::min(i + kRunFiles, paths.size());
    std::vector<std::string> args{"-C", "-d", target_dir};
    args.insert(args.end(), kScoreOptions.begin(), kScoreOptions.end());
    args.insert(args.end(), paths.begin() + static_cast<std::ptrdiff_t>(i),
                paths.begin() + static_cast<std::ptrdiff_t>(hi));
    int status = work.run(args, out, classifier_program::Access::reads);
    if (status < 0 || status > 2) {
      // Killed by the stop: the slice and the folders after it go unjudged.
      if (work.stopped()) return;
      work.problem("bogofilter could not score for " + box.path + ": " +
                   classifier_program::output_head(out, kOutputHead));
      i = hi;
      continue;
    }
    std::string output;
    try {
      output = mail_junk::read_file(out, kOutputRead);
    } catch (const std::exception&) {
    }
    std::string_view rest(output);
    while (!rest.empty()) {
      std::size_t lf = rest.find('\n');
      take_verdict(rest.substr(0, lf), index, asked, box);
      rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    }
    // A file bogofilter cannot read ends its run: the files after it are
    // scored in the next one.
    std::size_t read = first_unread(output, paths, i, hi);
    i = read < hi ? read + 1 : hi;
  }
}

}  // namespace

void propose(Work& work, const std::vector<Box>& boxes, std::vector<Asked>& asked) {
  if (asked.empty()) return;
  PathIndex index;
  std::vector<std::string> paths;
  paths.reserve(asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    index.insert_or_assign(std::string_view(asked[i].path), i);
    // A FIFO or a device would hold bogofilter in open() or read(): it
    // answers "?" unjudged. A missing file is left to bogofilter, which
    // names it and goes on.
    if (!special_file(asked[i].path)) paths.push_back(asked[i].path);
  }
  for (const Box& box : boxes) {
    if (work.stopped()) break;
    if (box.ready) score(work, box, paths, index, asked);
  }
  for (const Asked& a : asked) {
    if (a.claims == 1 && !a.unsure) work.put("=\t" + a.folder + "\t" + a.id + "\t" + a.target);
    else work.put("?\t" + a.folder + "\t" + a.id);
  }
}

}  // namespace mail_filing
