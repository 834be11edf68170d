/*
 * Turns a filing request into training and proposals run by a worker thread. `qh_filing_start`
 * first rewrites each "I" and "F" line so that it carries the folder path for its row number, and
 * it refuses the whole request if a row is not a number. The worker then hands the rewritten text
 * to `serve`, which splits it into sections at each "A" line. Each section collects target
 * folders, an inbox and asked messages, and `finish` trains on them and then proposes folders for
 * the asked messages. The located program and the key cache in `Service` are shared by every
 * request the worker serves; `init` must fill the program before any start, or each request is
 * answered as not installed.
 */
#include "classify/mail_filing.h"

#include <cxxabi.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <typeinfo>

#include "classify/classifier_program.h"
#include "classify/mail_filing_internal.h"
#include "engine/boundary.h"
#include "engine/no_destroy.h"
#include "folders/mail_folders.h"
#include "quillheron/engine.h"

namespace mail_filing {
namespace {

constexpr qh::WorkerConfig kConfig{"qh-filing", 64u << 20, true, "!\tthe filing could not start"};
constexpr std::string_view kNotInstalled = "!\tbogofilter is not installed";

// What the service keeps for the life of the process.
struct Service {
  std::string program;
  KeyCache cache;
};

Service& service() {
  static qh::NoDestroy<Service> instance;
  return *instance;
}

// The exception's type and message, for a failure that ends a request.
std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                std::free);
    // When demangling fails, the raw type name from `typeid` is used instead, so the line still
    // names the type.
    return std::string(status == 0 && name ? name.get() : typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void serve_handed(qh::Channel& channel, qh::Request& request) {
  Service& s = service();
  Work work(channel, s.program, s.cache);
  serve(work, request.empty() ? std::string_view() : std::string_view(request.front()));
}

// The row number of an "I" or "F" line: blanks before it, blanks or CR
// after it. nullopt when it is not a number; INT_MIN (no such row) when it
// is too large for a row.
std::optional<int> row_number(std::string_view text) {
  // Example: " -12\r" gives -12. "99999999999" passes INT_MAX while the digits are read, so it
  // gives INT_MIN, and "12x" gives nullopt.
  std::size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  std::size_t digits = at;
  long long value = 0;
  bool large = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + (text[at] - '0');
    // Clamping keeps `value` from overflowing `long long` however many digits follow.
    if (value > INT_MAX) large = true, value = INT_MAX;
  }
  if (at == digits) return std::nullopt;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\r')) ++at;
  if (at != text.size()) return std::nullopt;
  if (large) return INT_MIN;
  return static_cast<int>(negative ? -value : value);
}

// The section being read: its target folders, inbox and asked messages.
struct Section {
  bool started = false;
  std::vector<Box> boxes;
  std::string inbox;
  std::vector<Asked> asked;
};

// Field `n` (1 the kind letter) of a TAB-separated line; the field numbered
// `last` runs to the line's end.
std::string field(std::string_view line, int n, int last) {
  // Example: field("C\tinbox\t42\t/a\tb", 4, 4) gives "/a\tb", because the last field keeps its
  // tabs. field("F\t3", 3, 3) gives "" because it runs out of tabs.
  std::size_t at = 0;
  for (int i = 1; i < n; ++i) {
    std::size_t tab = line.find('\t', at);
    if (tab == std::string_view::npos) return {};
    at = tab + 1;
  }
  std::size_t end = n == last ? std::string_view::npos : line.find('\t', at);
  return std::string(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

void finish(Work& work, Section& section) {
  // Lines that come before the first "A" are gathered and then cleared here without being used.
  // Training always runs before proposing, so the proposals see the section's own training.
  if (section.started) {
    train(work, section.boxes, section.inbox);
    propose(work, section.boxes, section.asked);
  }
  section.boxes.clear();
  section.inbox.clear();
  section.asked.clear();
}

}  // namespace

namespace {

void serve_lines(Work& work, std::string_view request) {
  std::error_code ignored;  // what cannot be made here fails, and is reported, where it is written
  std::filesystem::create_directories(root(), ignored);
  if (!work.cache().loaded) load_keys(work.cache());
  Section section;
  for (std::size_t at = 0; at < request.size();) {
    // The stop is checked once per line, so a cancel takes effect at the next line and skips the
    // `finish` of the section in progress.
    if (work.stopped()) break;
    std::size_t lf = request.find('\n', at);
    std::string_view line = request.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    at = lf == std::string_view::npos ? request.size() : lf + 1;
    if (line == "A") {
      finish(work, section);
      section.started = true;
      continue;
    }
    // After `rewrite`, every line that matters is a letter, a TAB and at least one more byte.
    // Anything shorter, such as "F\t", carries no data.
    if (line.size() <= 2) continue;
    switch (line.front()) {
      // After `rewrite`, field 2 is the row text as the client sent it and field 3 is the folder
      // path.
      case 'F': section.boxes.push_back(Box{field(line, 2, 3), field(line, 3, 3), false}); break;
      case 'I': section.inbox = field(line, 3, 3); break;
      case 'C': {
        Asked& asked = section.asked.emplace_back();
        asked.folder = field(line, 2, 4);
        asked.id = field(line, 3, 4);
        asked.path = field(line, 4, 4);
        break;
      }
      default: break;
    }
  }
  finish(work, section);
}

}  // namespace

void serve(Work& work, std::string_view request) {
  try {
    serve_lines(work, request);
  } catch (...) {
    // The rest of the request is dropped; its asked messages get no answer.
    work.problem(describe(std::current_exception()));
  }
}

std::optional<std::string> rewrite(std::string_view request) {
  std::string out;
  out.reserve(request.size() + 64);
  for (std::size_t at = 0; at < request.size();) {
    std::size_t lf = request.find('\n', at);
    std::string_view line = request.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    at = lf == std::string_view::npos ? request.size() : lf + 1;
    if (line.empty()) continue;
    // A row with no path is dropped rather than refused, and so is an oversized row (INT_MIN). For
    // example, "F\t7" becomes "F\t7\t<path of row 7>". Only a line whose row is not a number fails
    // the whole request.
    if (line.size() > 2 && (line.front() == 'I' || line.front() == 'F')) {
      std::string_view row_text = line.substr(2);
      std::optional<int> row = row_number(row_text);
      if (!row) return std::nullopt;
      std::string path = *row == INT_MIN ? std::string() : mail_folders::path_of(*row);
      if (path.empty()) continue;
      out.append(1, line.front()).append("\t").append(row_text).append("\t").append(path).append("\n");
      continue;
    }
    out.append(line).append("\n");
  }
  return out;
}

qh::Worker& worker() {
  static qh::NoDestroy<qh::Worker> instance(kConfig, serve_handed);
  return *instance;
}

const std::string& program() { return service().program; }

void init() {
  // The search happens once, over this process's PATH. An empty result makes every later start
  // answer `kNotInstalled` rather than run anything.
  service().program = classifier_program::locate("bogofilter");
  worker().launch();
}
void clean() { worker().shutdown(); }
void cancel() { worker().channel().stop(); }

}  // namespace mail_filing

extern "C" void qh_filing_start(const char* request, int len) {
  qh::guarded_void([&] {
    qh::Worker& worker = mail_filing::worker();
    // A negative length is refused before any text is read. The missing-program check comes next,
    // so the request is answered even when it is malformed.
    if (len < 0) return worker.refuse();
    if (mail_filing::program().empty()) return worker.channel().put(mail_filing::kNotInstalled);
    try {
      std::optional<std::string_view> text = qh::text_in(request, len);
      std::optional<std::string> rewritten = text ? mail_filing::rewrite(*text) : std::nullopt;
      if (!rewritten) return worker.refuse();
      worker.start({std::move(*rewritten)});
    } catch (...) {
      worker.refuse();
    }
  });
}

extern "C" int qh_filing_poll(char* buf, int cap, int* more) {
  return qh::poll_channel(mail_filing::worker().channel(), buf, cap, more);
}

extern "C" void qh_filing_cancel(void) {
  qh::guarded_void([] { mail_filing::cancel(); });
}
