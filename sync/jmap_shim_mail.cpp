// The JMAP client's mail operations: the mailbox table, the email list,
// bodies, uploads, flags, moves, mailbox changes and submission.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "sync/jmap_shim_internal.h"

namespace jmap_shim {
namespace {

// Every record's path: names joined from the top, "INBOX" for the inbox.
void compute_paths(std::vector<Mailbox>& boxes) {
  // Each id maps to its record so that a parent is found in one lookup; with two records of the
  // same id, emplace keeps the first. The keys view the records' own id strings, which stay in
  // place because nothing here adds to or removes from `boxes`.
  std::unordered_map<std::string_view, const Mailbox*> by_id;
  for (const Mailbox& box : boxes) by_id.emplace(box.id, &box);
  // One optional path per record, in the records' order; they are moved into the records only once
  // every walk is done.
  std::vector<std::optional<std::string>> paths;
  paths.reserve(boxes.size());
  for (const Mailbox& box : boxes) {
    std::vector<std::string_view> names;
    const Mailbox* at = &box;
    // Stays true only when the walk reaches a mailbox without a parent and every name on the way
    // is usable.
    bool whole = true;
    while (at != nullptr) {
      std::string_view name;
      // A mailbox with the inbox role is named "INBOX" whatever its own name, even when it sits
      // under another mailbox: role "inbox" with name "Posteingang" still gives "INBOX".
      if (at->role == "inbox") name = "INBOX";
      else if (at->name) name = *at->name;
      // A missing or empty name, or one holding the separator "/", leaves the mailbox with no
      // path. So does a chain of more than kMaxParents names, and that bound also ends a walk
      // round a cycle: with A's parent B and B's parent A, the walk stops after 65 names.
      if (name.empty() || name.find('/') != std::string_view::npos ||
          names.size() >= static_cast<std::size_t>(kMaxParents)) {
        whole = false;
        break;
      }
      names.push_back(name);
      // No parentId: a top mailbox, and the chain is complete.
      if (!at->parent) break;
      auto parent = by_id.find(*at->parent);
      // A parentId naming no listed mailbox ends the loop with `whole` false. The mailbox then has
      // no path, because its place in the tree is unknown.
      at = parent == by_id.end() ? nullptr : parent->second;
      if (at == nullptr) whole = false;
    }
    std::optional<std::string> path;
    // Names were gathered from the mailbox upward, so they are joined in reverse: "Q1" under
    // "Work" under nothing gives "Work/Q1".
    if (whole) {
      path.emplace();
      for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!path->empty()) *path += '/';
        *path += *name;
      }
    }
    paths.push_back(std::move(path));
  }
  // A record without a path is left out of the listings and cannot be found by path.
  for (std::size_t i = 0; i < boxes.size(); ++i) boxes[i].path = std::move(paths[i]);
}

// Fetches every mailbox of the account ("ids": null) in one call with call id "m" and replaces the
// table. On failure the old table stays and the status tells why.
bool load_boxes(qh_jmap& jmap, Status& status) {
  Json responses = call(
      jmap, json_pack("[o]", method("Mailbox/get", json_pack("{s: s, s: n}", "accountId", jmap.account.c_str(), "ids"), "m")),
      status);
  // call gives null with the status said; response then picks the arguments answering "m".
  json_t* arguments = responses ? response(responses.get(), "m", status) : nullptr;
  if (arguments == nullptr) return false;
  std::vector<Mailbox> boxes;
  std::size_t i;
  json_t* item;
  // A missing or non-array "list" gives no rounds, so the table becomes empty.
  json_array_foreach(json_object_get(arguments, "list"), i, item) {
    std::optional<std::string> id = text_member(item, "id");
    // A record without a string id, or with one that fails good_id, is dropped, so every id in the
    // table can go into patch keys and URLs as it is.
    if (!id || !good_id(*id)) continue;
    Mailbox box;
    box.id = std::move(*id);
    box.parent = text_member(item, "parentId");
    box.name = text_member(item, "name");
    box.role = text_member(item, "role");
    // Only JSON true counts as subscribed; a missing or other value is false.
    box.subscribed = json_is_true(json_object_get(item, "isSubscribed"));
    boxes.push_back(std::move(box));
  }
  // Paths are computed before the swap, so the table never holds records without their paths.
  compute_paths(boxes);
  jmap.mailboxes = std::move(boxes);
  return true;
}

// A linear scan with an exact, case-sensitive match on the computed path; a mailbox without a path
// is never found.
const Mailbox* by_path(const qh_jmap& jmap, std::string_view path) {
  for (const Mailbox& box : jmap.mailboxes)
    if (box.path && *box.path == path) return &box;
  return nullptr;
}

// The id of the mailbox at `path`; none with "no mailbox %s on the server".
std::optional<std::string> box_id(const qh_jmap& jmap, const char* path, Status& status) {
  const Mailbox* box = by_path(jmap, path);
  if (box == nullptr) {
    status.say("no mailbox %s on the server", path);
    return std::nullopt;
  }
  return box->id;
}

// The mailbox table's text: one line per mailbox with a path.
std::string box_lines(const qh_jmap& jmap, std::string_view head, bool only_subscribed) {
  // `head` goes before each path: qh_jmap_list passes "/\t0\t", so "Work/Q1" becomes
  // "/\t0\tWork/Q1\n".
  std::string text;
  for (const Mailbox& box : jmap.mailboxes) {
    if (!box.path || (only_subscribed && !box.subscribed)) continue;
    text += head;
    text += *box.path;
    text += '\n';
  }
  return text;
}

// Mailbox/set with one change; reloads the table after it took.
bool set_mailbox(qh_jmap& jmap, json_t* arguments, const char* member, const char* key, Status& status) {
  // The change has call id "b"; it took only when `key` is absent from `member` of the answer.
  Json responses = call(jmap, json_pack("[o]", method("Mailbox/set", arguments, "b")), status);
  json_t* answer = responses ? response(responses.get(), "b", status) : nullptr;
  if (answer == nullptr || !set_done(answer, member, key, status)) return false;
  // The reload's result is ignored: the change already took, so success is given even when the
  // table could not be refreshed. A status with no buffer keeps the reload's messages from
  // reaching the caller.
  Status quiet(nullptr, 0);
  load_boxes(jmap, quiet);
  return true;
}

// Email/set of one patch on one email.
bool update_email(qh_jmap& jmap, const char* email_id, json_t* patch, Status& status) {
  // Sends `patch` as the update of this one email under call id "u"; success means the id is not
  // among notUpdated.
  Json responses = call(
      jmap,
      json_pack("[o]", method("Email/set", json_pack("{s: s, s: {s: o}}", "accountId", jmap.account.c_str(), "update",
                                                     email_id, patch),
                              "u")),
      status);
  json_t* answer = responses ? response(responses.get(), "u", status) : nullptr;
  return answer != nullptr && set_done(answer, "notUpdated", email_id, status);
}

// {"name", "parentId"} for a mailbox at `path`: the parent is the mailbox
// at the part before the last "/" ("no mailbox above" when there is none),
// null for a path without "/". Null when it cannot be made.
Json placed(const qh_jmap& jmap, std::string_view path, Status& status) {
  // "Work/Q1" gives the name "Q1" and the parent at "Work"; "Work" gives the name "Work" and no
  // parent.
  std::size_t slash = path.rfind('/');
  std::string name(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  const Mailbox* above = nullptr;
  if (slash != std::string_view::npos && (above = by_path(jmap, path.substr(0, slash))) == nullptr) {
    status.say("no mailbox above %.*s on the server", static_cast<int>(path.size()), path.data());
    return nullptr;
  }
  // "s?" packs JSON null for a null pointer, so a top mailbox is sent with parentId null, not
  // without the key.
  Json fields(json_pack("{s: s, s: s?}", "name", name.c_str(), "parentId", above ? above->id.c_str() : nullptr));
  if (!fields) status.say("cannot write the request");
  return fields;
}

// Whether the email's raw message is exactly `data`; none, with the reason
// said, when that cannot be learnt.
std::optional<bool> holds_bytes(qh_jmap& jmap, const std::string& email_id, std::string_view data, Status& status) {
  // Asks only for the blobId of this one email (call id "e"), then downloads that blob and
  // compares it byte for byte.
  Json responses = call(jmap,
                        json_pack("[o]", method("Email/get",
                                                json_pack("{s: s, s: [s], s: [s]}", "accountId", jmap.account.c_str(),
                                                          "ids", email_id.c_str(), "properties", "blobId"),
                                                "e")),
                        status);
  json_t* answer = responses ? response(responses.get(), "e", status) : nullptr;
  if (answer == nullptr) return std::nullopt;
  std::optional<std::string> blob;
  std::size_t i;
  json_t* item;
  json_array_foreach(json_object_get(answer, "list"), i, item) {
    // Only the entry with the asked id counts; if several match, the last one wins.
    if (text_member(item, "id") == email_id) blob = text_member(item, "blobId");
  }
  if (!blob) return false;  // no such email: not these bytes
  Answer body;
  // The whole body is held in memory for the comparison, bounded by kTransferSeconds.
  if (!http(jmap, expand(jmap, jmap.download_url, *blob), nullptr, {}, kTransferSeconds, body, status))
    return std::nullopt;
  return std::string_view(body.data.get(), body.length) == data;
}

// Uploads the message and imports it into the mailbox; the new email's id.
std::optional<std::string> upload_import(qh_jmap& jmap, const std::string& box_id, bool seen, std::string_view data,
                                         Status& status) {
  Answer uploaded;
  // The upload URL is filled with an empty blob id; the answer must be JSON holding the new
  // blobId.
  if (!http(jmap, expand(jmap, jmap.upload_url, ""), "message/rfc822", data, kTransferSeconds, uploaded, status))
    return std::nullopt;
  std::optional<Json> blob_answer = parsed(uploaded, status);
  if (!blob_answer) return std::nullopt;
  std::optional<std::string> blob = text_member(blob_answer->get(), "blobId");
  if (!blob) {
    status.say("the server did not take the message");
    return std::nullopt;
  }
  // The email goes into exactly this one mailbox, under the creation id "m".
  json_t* email = json_pack("{s: s, s: {s: b}}", "blobId", blob->c_str(), "mailboxIds", box_id.c_str(), 1);
  // If the keyword cannot be added, the email is dropped; the null then makes the request's pack
  // fail, which call reports.
  if (email != nullptr && seen && json_object_set_new(email, "keywords", json_pack("{s: b}", "$seen", 1)) != 0) {
    json_decref(email);
    email = nullptr;
  }
  Json responses = call(
      jmap,
      json_pack("[o]", method("Email/import",
                              json_pack("{s: s, s: {s: o}}", "accountId", jmap.account.c_str(), "emails", "m", email),
                              "i")),
      status);
  json_t* answer = responses ? response(responses.get(), "i", status) : nullptr;
  if (answer == nullptr) return std::nullopt;
  // The same bytes already stored elsewhere in the account (a message
  // copied into two folders, or one whose import answer was lost): the
  // server keeps one email, which then belongs to this mailbox as well.
  // Refused, the upload would fail at every check for good. A server may
  // also call another message of the same Message-ID a duplicate: taking
  // that one for ours would lose ours, so only the same bytes count.
  const json_t* refusal = json_object_get(json_object_get(answer, "notCreated"), "m");
  std::optional<std::string> existing = text_member(refusal, "existingId");
  // Only an "alreadyExists" refusal that names the existing email is handled here; any other
  // refusal goes to set_done below.
  if (existing && text_member(refusal, "type") == std::optional<std::string>("alreadyExists")) {
    std::optional<bool> same = holds_bytes(jmap, *existing, data, status);
    if (!same) return std::nullopt;
    if (!*same) {
      status.say("the server took this message for its email %s, which holds other bytes", existing->c_str());
      return std::nullopt;
    }
    // The "mailboxIds/<id>" patch key adds this mailbox and keeps the email's others;
    // "keywords/$seen" is set only when asked.
    json_t* patch = json_pack("{s: b}", ("mailboxIds/" + box_id).c_str(), 1);
    if (patch != nullptr && seen && json_object_set_new(patch, "keywords/$seen", json_true()) != 0) {
      json_decref(patch);
      patch = nullptr;
    }
    if (patch == nullptr || !update_email(jmap, existing->c_str(), patch, status)) return std::nullopt;
    // The existing email's id is given as if the import had made it.
    return existing;
  }
  // Any other refusal of "m" gives false with its type and description said.
  if (!set_done(answer, "notCreated", "m", status)) return std::nullopt;
  std::optional<std::string> id = text_member(json_object_get(json_object_get(answer, "created"), "m"), "id");
  // Taken from created.m.id; without it, nothing tells what was made, so the append fails.
  if (!id) status.say("the server did not say what it made");
  return id;
}

bool equal_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The identity whose email is `from`, else one for "*@" and from's domain.
std::optional<std::string> identity_for(qh_jmap& jmap, std::string_view from, Status& status) {
  // Fetches every identity of the account (call id "d").
  Json responses = call(
      jmap, json_pack("[o]", method("Identity/get", json_pack("{s: s, s: n}", "accountId", jmap.account.c_str(), "ids"), "d")),
      status);
  json_t* answer = responses ? response(responses.get(), "d", status) : nullptr;
  if (answer == nullptr) return std::nullopt;
  // The first "@" splits the address; without one, only exact matches can be found.
  std::size_t at = from.find('@');
  std::optional<std::string> fallback;
  std::size_t i;
  json_t* item;
  json_array_foreach(json_object_get(answer, "list"), i, item) {
    std::optional<std::string> id = text_member(item, "id");
    std::optional<std::string> email = text_member(item, "email");
    if (!id || !email) continue;
    // An exact match, ignoring case, wins at once, even after a wildcard was seen.
    if (equal_folded(*email, from)) return id;
    if (!fallback && at != std::string_view::npos && email->starts_with("*@") &&
        equal_folded(std::string_view(*email).substr(1), from.substr(at)))
      fallback = id;
  }
  if (!fallback) status.say("the server has no identity for %.*s", static_cast<int>(from.size()), from.data());
  return fallback;
}

}  // namespace
}  // namespace jmap_shim

using jmap_shim::guarded;
using jmap_shim::Json;
using jmap_shim::Status;

extern "C" char* qh_jmap_list(qh_jmap* jmap, char* err, std::size_t size) {
  Status status(err, size);
  return guarded(
      status,
      [&]() -> char* {
        // The table is reloaded on every listing; the result is a malloc'd text the caller frees,
        // or null with the status said.
        if (!jmap_shim::load_boxes(*jmap, status)) return nullptr;
        return jmap_shim::copy_out(jmap_shim::box_lines(*jmap, "/\t0\t", false), status);
      },
      static_cast<char*>(nullptr));
}

extern "C" char* qh_jmap_lsub(qh_jmap* jmap, char* err, std::size_t size) {
  Status status(err, size);
  // Reads the table as last loaded, without asking the server: before any load it gives an empty
  // text. Only subscribed mailboxes with a path are given, with no head.
  return guarded(
      status, [&]() { return jmap_shim::copy_out(jmap_shim::box_lines(*jmap, "", true), status); },
      static_cast<char*>(nullptr));
}

extern "C" char* qh_jmap_role(qh_jmap* jmap, const char* role) {
  Status quiet(nullptr, 0);
  // The first mailbox in table order with this role and a path; a null role or no match gives a
  // malloc'd empty string. No status is written here.
  for (const jmap_shim::Mailbox& box : jmap->mailboxes)
    if (box.path && role != nullptr && box.role == role) return jmap_shim::copy_out(*box.path, quiet);
  return jmap_shim::copy_out("", quiet);
}

extern "C" int qh_jmap_select(qh_jmap* jmap, const char* path, char* err, std::size_t size) {
  Status status(err, size);
  return guarded(
      status,
      [&]() {
        // The email list belongs to the mailbox it came from, so it is cleared before anything
        // else.
        jmap->forget_emails();
        jmap->selected.reset();  // a failed select must not leave the last mailbox in place
        // Looked up in the table as last loaded; nothing is fetched here.
        const jmap_shim::Mailbox* box = jmap_shim::by_path(*jmap, path);
        if (box == nullptr) {
          status.say("no mailbox %s on the server", path);
          return 0;
        }
        jmap->selected = box->id;
        return 1;
      },
      0);
}

extern "C" char* qh_jmap_ids(qh_jmap* jmap, int last_n, char* err, std::size_t size) {
  Status status(err, size);
  return guarded(
      status,
      [&]() -> char* {
        // Needs a successful qh_jmap_select first.
        if (!jmap->selected) {
          status.say("no mailbox selected");
          return nullptr;
        }
        jmap->forget_emails();
        const char* account = jmap->account.c_str();
        std::string text;
        // Every id a page gave: a server may repeat ids or ignore the
        // position asked, and each email is listed once.
        std::unordered_set<std::string> given;
        long long position = 0;
        // last_n of 0 or less lists the whole mailbox; a positive one lists only the newest
        // last_n.
        long long wanted = last_n > 0 ? last_n : 0;
        // Whether every page so far was what it should be: a total given, the
        // position asked honoured, no id given twice.
        bool orderly = true;
        std::optional<long long> told;
        const auto started = std::chrono::steady_clock::now();
        for (;;) {
          // Each page asks for at most max_get ids, fewer at the window's end: last_n 1200 with
          // max_get 500 asks 500, 500, then 200.
          long long limit = jmap->max_get;
          if (wanted != 0) limit = std::min(limit, wanted - position);
          // Newest received first, with calculateTotal so that the total can tell where the list
          // ends.
          json_t* query = jmap_shim::method(
              "Email/query",
              json_pack("{s: s, s: {s: s}, s: [{s: s, s: b}], s: I, s: I, s: b}", "accountId", account, "filter",
                        "inMailbox", jmap->selected->c_str(), "sort", "property", "receivedAt", "isAscending", 0,
                        "position", static_cast<json_int_t>(position), "limit", static_cast<json_int_t>(limit),
                        "calculateTotal", 1),
              "q");
          // The "#ids" back-reference feeds the query's /ids into the get, so one round trip both
          // lists and describes a page.
          json_t* get = jmap_shim::method(
              "Email/get",
              json_pack("{s: s, s: {s: s, s: s, s: s}, s: [s, s, s, s]}", "accountId", account, "#ids", "resultOf",
                        "q", "name", "Email/query", "path", "/ids", "properties", "id", "blobId", "keywords", "size"),
              "g");
          Json responses = jmap_shim::call(*jmap, json_pack("[o, o]", query, get), status);
          json_t* found = responses ? jmap_shim::response(responses.get(), "q", status) : nullptr;
          json_t* listed = found ? jmap_shim::response(responses.get(), "g", status) : nullptr;
          // A failed page clears what earlier pages gathered, so no partial list survives; the
          // status holds the reason.
          if (listed == nullptr) {
            jmap->forget_emails();
            return nullptr;
          }
          // Lines in the query's order, which is the newest first.
          std::unordered_map<std::string_view, const json_t*> emails;
          std::size_t i;
          json_t* item;
          json_array_foreach(json_object_get(listed, "list"), i, item) {
            const char* id = json_string_value(json_object_get(item, "id"));
            if (id != nullptr) emails.emplace(id, item);
          }
          const json_t* ids = json_object_get(found, "ids");
          const json_t* answered_at = json_object_get(found, "position");
          // The answer must echo the position asked; an answer without a position also counts as
          // out of order.
          orderly = orderly && json_is_integer(answered_at) && json_integer_value(answered_at) == position;
          bool anything_new = false;
          json_array_foreach(ids, i, item) {
            const char* id = json_string_value(item);
            // An id seen before on this or any earlier page is skipped, and the list is marked out
            // of order.
            if (id == nullptr || !given.emplace(id).second) {
              orderly = false;
              continue;
            }
            // An id counts as new even when it fails good_id and is left out, so a page of such
            // ids still keeps the paging going.
            anything_new = true;
            if (!jmap_shim::good_id(id)) continue;
            // An email the query gave and the get did not describe is not
            // listed, yet not known to be gone either.
            auto email = emails.find(id);
            std::optional<std::string> blob =
                email == emails.end() ? std::nullopt : jmap_shim::text_member(email->second, "blobId");
            if (!blob) {
              orderly = false;
              continue;
            }
            const json_t* keywords = json_object_get(email->second, "keywords");
            text += id;
            text += '\t';
            // Letters come in this fixed order: keywords {"$seen": true, "$flagged": true} give
            // "id\tFS\n".
            static constexpr std::pair<char, const char*> kLetters[] = {
                {'D', "$draft"}, {'F', "$flagged"}, {'R', "$answered"}, {'S', "$seen"}};
            for (const auto& [letter, keyword] : kLetters)
              if (json_is_true(json_object_get(keywords, keyword))) text += letter;
            text += '\n';
            const json_t* size = json_object_get(email->second, "size");
            // Too large to fetch, the email is still listed and its blob kept; qh_jmap_body
            // refuses it using this size.
            if (json_is_integer(size) && json_integer_value(size) > static_cast<json_int_t>(jmap_shim::kMaxMessage))
              jmap->oversized.emplace(id, json_integer_value(size));
            jmap->blobs.emplace_back(id, std::move(*blob));
          }
          // The size of the ids array, repeats included, so the next position follows what the
          // server gave.
          long long count = static_cast<long long>(json_array_size(ids));
          const json_t* total = json_object_get(found, "total");
          // The total must be a non-negative integer and the same on every page; the first good
          // one is kept in `told`.
          if (!json_is_integer(total) || json_integer_value(total) < 0 || (told && *told != json_integer_value(total)))
            orderly = false;
          else
            told = json_integer_value(total);
          // A page that brings nothing new, a reached total, or a filled window stops the loop.
          position += count;
          // A short page is no end: a server may give fewer ids than asked.
          // The total ends the list, or else a page that brings nothing new.
          if (!anything_new || (json_is_integer(total) && position >= json_integer_value(total)) ||
              (wanted != 0 && position >= wanted))
            break;
          // The bounds are checked only after a page that did not end the list.
          const bool too_many = static_cast<long long>(given.size()) >= jmap_shim::kMaxListed;
          if (too_many || std::chrono::steady_clock::now() - started >= std::chrono::seconds(jmap_shim::kListSeconds)) {
            // The reason is kept for qh_jmap_listed_whole to give.
            jmap->cut = too_many ? "the server listed more than " + std::to_string(jmap_shim::kMaxListed) +
                                       " emails; the list was cut there"
                                 : "the server's list took longer than " + std::to_string(jmap_shim::kListSeconds) +
                                       " seconds; it was cut there";
            orderly = false;
            break;
          }
        }
        // Only a list that reached what the server said it holds (or the
        // window) shows which emails left: one cut short, or paged out of
        // order, would have the caller delete the copies of emails it missed.
        long long reached = told ? (wanted != 0 ? std::min(*told, wanted) : *told) : -1;
        // The distinct ids must equal the total, or the window when smaller: with a total of 1000
        // and last_n 300, exactly 300 are needed. With no usable total, -1 never matches.
        jmap->listed_whole = orderly && static_cast<long long>(given.size()) == reached;
        // Sorted by email id so that qh_jmap_body can search with lower_bound.
        std::sort(jmap->blobs.begin(), jmap->blobs.end());
        return jmap_shim::copy_out(text, status);
      },
      static_cast<char*>(nullptr));
}

extern "C" int qh_jmap_listed_whole(qh_jmap* jmap, char* err, std::size_t size) {
  Status status(err, size);
  // Gives 1 without writing the status. Gives 0 with the reason when the list was cut at a bound;
  // otherwise the buffer is not written.
  if (jmap->listed_whole) return 1;
  if (!jmap->cut.empty()) status.say("%s", jmap->cut.c_str());
  return 0;
}

extern "C" char* qh_jmap_body(qh_jmap* jmap, const char* email_id, std::size_t* length, char* err,
                              std::size_t size) {
  Status status(err, size);
  // Cleared first, so a failure never leaves an old length behind.
  if (length != nullptr) *length = 0;
  return guarded(
      status,
      [&]() -> char* {
        std::string_view id(email_id);
        // Only ids from the last listing can be fetched; after a select or a failed listing, none
        // can.
        auto at = std::lower_bound(jmap->blobs.begin(), jmap->blobs.end(), id,
                                   [](const auto& entry, std::string_view key) { return entry.first < key; });
        if (at == jmap->blobs.end() || at->first != id) {
          status.say("no such message on the server");
          return nullptr;
        }
        // Its size as the server gave it; a body that outgrows what it said
        // is cut off at kMaxAnswer all the same.
        if (auto large = jmap->oversized.find(at->first); large != jmap->oversized.end()) {
          // Refused from the size the listing gave, without downloading.
          status.say("the message has %lld bytes, more than the %zu a check fetches", large->second,
                     jmap_shim::kMaxMessage);
          return nullptr;
        }
        jmap_shim::Answer answer;
        if (!jmap_shim::http(*jmap, jmap_shim::expand(*jmap, jmap->download_url, at->second), nullptr, {},
                             jmap_shim::kTransferSeconds, answer, status))
          return nullptr;
        if (length != nullptr) *length = answer.length;
        // The caller receives the malloc'd, NUL-terminated body and its length, and frees it.
        return answer.data.release();
      },
      static_cast<char*>(nullptr));
}

extern "C" int qh_jmap_store(qh_jmap* jmap, const char* email_id, int seen, char* err, std::size_t size) {
  Status status(err, size);
  return guarded(
      status,
      [&]() {
        // "o" takes over the reference of json_true() or json_null(); in a JMAP patch, null
        // removes the $seen keyword.
        json_t* patch = json_pack("{s: o}", "keywords/$seen", seen ? json_true() : json_null());
        return jmap_shim::update_email(*jmap, email_id, patch, status) ? 1 : 0;
      },
      0);
}

extern "C" int qh_jmap_move(qh_jmap* jmap, const char* email_id, const char* target, char* err, std::size_t size) {
  Status status(err, size);
  return guarded(
      status,
      [&]() {
        const jmap_shim::Mailbox* box = jmap_shim::by_path(*jmap, target);
        if (box == nullptr || !jmap->selected) {
          status.say("no mailbox %s on the server", target);
          return 0;
        }
        // A move into the selected mailbox changes nothing and succeeds.
        if (box->id == *jmap->selected) return 1;
        std::string from = "mailboxIds/" + *jmap->selected, to = "mailboxIds/" + box->id;
        // Null removes the selected mailbox and true adds the target; any other mailboxes of the
        // email stay.
        json_t* patch = json_pack("{s: n, s: b}", from.c_str(), to.c_str(), 1);
        return jmap_shim::update_email(*jmap, email_id, patch, status) ? 1 : 0;
      },
      0);
}

extern "C" int qh_jmap_append(qh_jmap* jmap, const char* path, int seen, const char* data, std::size_t length,
                              char* err, std::size_t size) {
  Status status(err, size);
  return guarded(
      status,
      [&]() {
        // The target is looked up in the table as last loaded; the data need not be
        // NUL-terminated, since `length` bounds it.
        std::optional<std::string> id = jmap_shim::box_id(*jmap, path, status);
        return id && jmap_shim::upload_import(*jmap, *id, seen != 0, std::string_view(data, length), status) ? 1 : 0;
      },
      0);
}

extern "C" int qh_jmap_create(qh_jmap* jmap, const char* path, char* err, std::size_t size) {
  Status status(err, size);
  return guarded(
      status,
      [&]() {
        // A server refuses a second mailbox of the same name, and a retried
        // create would then fail for ever.
        if (jmap_shim::by_path(*jmap, path) != nullptr) return 1;
        // An existing path was taken as done above; the parent must already be in the table.
        Json placed = jmap_shim::placed(*jmap, path, status);
        if (!placed) return 0;
        // "O" adds its own reference, so `placed` still frees its copy when it goes out of scope.
        json_t* arguments =
            json_pack("{s: s, s: {s: O}}", "accountId", jmap->account.c_str(), "create", "n", placed.get());
        return jmap_shim::set_mailbox(*jmap, arguments, "notCreated", "n", status) ? 1 : 0;
      },
      0);
}

extern "C" int qh_jmap_rename(qh_jmap* jmap, const char* old_path, const char* new_path, char* err,
                              std::size_t size) {
  Status status(err, size);
  return guarded(
      status,
      [&]() {
        std::optional<std::string> id = jmap_shim::box_id(*jmap, old_path, status);
        if (!id) return 0;
        // Name and parent are both sent, so a rename may also move the mailbox under another one.
        Json placed = jmap_shim::placed(*jmap, new_path, status);
        if (!placed) return 0;
        json_t* arguments =
            json_pack("{s: s, s: {s: O}}", "accountId", jmap->account.c_str(), "update", id->c_str(), placed.get());
        return jmap_shim::set_mailbox(*jmap, arguments, "notUpdated", id->c_str(), status) ? 1 : 0;
      },
      0);
}

extern "C" int qh_jmap_delete(qh_jmap* jmap, const char* path, char* err, std::size_t size) {
  Status status(err, size);
  return guarded(
      status,
      [&]() {
        std::optional<std::string> id = jmap_shim::box_id(*jmap, path, status);
        if (!id) return 0;
        // With onDestroyRemoveEmails true, JMAP destroys the emails that were only in this
        // mailbox, instead of refusing a mailbox that holds emails.
        json_t* arguments = json_pack("{s: s, s: [s], s: b}", "accountId", jmap->account.c_str(), "destroy",
                                      id->c_str(), "onDestroyRemoveEmails", 1);
        return jmap_shim::set_mailbox(*jmap, arguments, "notDestroyed", id->c_str(), status) ? 1 : 0;
      },
      0);
}

extern "C" int qh_jmap_subscribe(qh_jmap* jmap, const char* path, int on, char* err, std::size_t size) {
  Status status(err, size);
  return guarded(
      status,
      [&]() {
        std::optional<std::string> id = jmap_shim::box_id(*jmap, path, status);
        if (!id) return 0;
        // Only isSubscribed is changed.
        json_t* arguments = json_pack("{s: s, s: {s: {s: b}}}", "accountId", jmap->account.c_str(), "update",
                                      id->c_str(), "isSubscribed", on ? 1 : 0);
        return jmap_shim::set_mailbox(*jmap, arguments, "notUpdated", id->c_str(), status) ? 1 : 0;
      },
      0);
}

extern "C" int qh_jmap_submit(qh_jmap* jmap, const char* from, const char* recipients, const char* data,
                              std::size_t length, char* err, std::size_t size) {
  Status status(err, size);
  return guarded(
      status,
      [&]() {
        if (!jmap->can_submit) {
          status.say("the server does not send mail through JMAP");
          return 0;
        }
        // The table is loaded only when it is empty; a loaded one is used as it stands.
        if (jmap->mailboxes.empty() && !jmap_shim::load_boxes(*jmap, status)) return 0;
        const jmap_shim::Mailbox* copy_box = nullptr;
        // Sent is tried before Drafts across the whole table, so a Sent mailbox anywhere wins over
        // a Drafts mailbox listed earlier.
        for (const char* role : {"sent", "drafts"}) {
          for (const jmap_shim::Mailbox& box : jmap->mailboxes)
            if (copy_box == nullptr && box.role == role) copy_box = &box;
        }
        if (copy_box == nullptr) {
          status.say("no Sent mailbox on the server");
          return 0;
        }
        std::string box_id = copy_box->id;
        // The identity is found before the upload, so an unknown sender leaves nothing stored.
        std::optional<std::string> identity = jmap_shim::identity_for(*jmap, from, status);
        if (!identity) return 0;
        std::optional<std::string> email =
            jmap_shim::upload_import(*jmap, box_id, true, std::string_view(data, length), status);
        if (!email) return 0;

        Json rcpt_to(json_array());
        std::string_view rest(recipients);
        while (rcpt_to && !rest.empty()) {
          std::size_t lf = rest.find('\n');
          std::string_view line = rest.substr(0, lf);
          rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
          if (line.ends_with('\r')) line.remove_suffix(1);
          if (line.size() >= 2 && line.front() == '<' && line.back() == '>') line = line.substr(1, line.size() - 2);
          if (line.empty()) continue;
          // "s%" takes a pointer and a length, as the view is not NUL-terminated; a failed append
          // drops the whole array.
          if (json_array_append_new(rcpt_to.get(), json_pack("{s: s%}", "email", line.data(), line.size())) != 0)
            rcpt_to.reset();
        }
        // A null submission makes the request's pack fail, which call reports.
        json_t* submission =
            rcpt_to ? json_pack("{s: s, s: {s: {s: s, s: s, s: {s: {s: s}, s: O}}}}", "accountId",
                                jmap->account.c_str(), "create", "s", "identityId", identity->c_str(), "emailId",
                                email->c_str(), "envelope", "mailFrom", "email", from, "rcptTo", rcpt_to.get())
                    : nullptr;
        Json responses = jmap_shim::call(*jmap, json_pack("[o]", jmap_shim::method("EmailSubmission/set", submission, "s")),
                                         status);
        json_t* answer = responses ? jmap_shim::response(responses.get(), "s", status) : nullptr;
        // Sent only when creation "s" is not refused.
        if (answer != nullptr && jmap_shim::set_done(answer, "notCreated", "s", status)) return 1;
        // The copy in Sent was never sent: take it back, keeping the reason.
        Status quiet(nullptr, 0);
        // The destroy's outcome is not checked, and nothing it says reaches the caller.
        jmap_shim::call(*jmap,
                        json_pack("[o]", jmap_shim::method("Email/set",
                                                           json_pack("{s: s, s: [s]}", "accountId",
                                                                     jmap->account.c_str(), "destroy", email->c_str()),
                                                           "f")),
                        quiet);
        return 0;
      },
      0);
}
