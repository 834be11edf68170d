/*
 * Starts the engine for the host and builds the table of callbacks the host receives.
 * qh_engine_run calls run, which turns on exception tracing, starts the log, calls qh_filing_keep,
 * checks for another open instance, scans the folders and then passes every table slot to qh_run
 * as its own typed argument. The Entry enum turns each QH_CALLBACK_TABLE entry into a slot index.
 * QH_SET stores a function there only after a static_cast to the entry's declared type, so a
 * mismatched signature fails to compile. call_run casts each slot back to the type qh_run declares
 * at that position.
 */
#include "engine/engine_entry.h"

#include <array>
#include <tuple>
#include <utility>

#include "books/mail_carddav.h"
#include "compose/mail_send.h"
#include "engine/exception_trace.h"
#include "engine/filing_keep.h"
#include "folders/mail_folders.h"
#include "search/mail_find.h"
#include "store/mail_boxes.h"
#include "sync/make_remote.h"
#include "sync/mail_imap.h"
#include "text/mail_log.h"

namespace engine_entry {

using Table = std::array<AnyFn, kTableSize>;

namespace {

// Each entry's number minus one is its index in Table, so an entry numbered 1 lands in slot 0 and
// number 52 in slot 51.
enum Entry {
#define QH_ENTRY(number, module, function) module##_##function = (number)-1,
  QH_CALLBACK_TABLE(QH_ENTRY)
#undef QH_ENTRY
};


// Stores `fn` at its entry, checked against the entry's type.
#define QH_SET(table, module, function, fn) \
  (table)[module##_##function] = reinterpret_cast<AnyFn>(static_cast<qh_##module##_##function##_fn>(fn))

// Exposes qh_run's parameter list as a tuple, so call_run can name the exact function pointer type
// expected at each position.
template <class F>
struct ParamsOf;
template <class R, class... A>
struct ParamsOf<R(A...)> {
  using Tuple = std::tuple<A...>;
};
using RunParams = ParamsOf<decltype(qh_run)>::Tuple;
// Ties the table size to qh_run's arity: a parameter added to or removed from the public header
// stops the build here instead of shifting every later callback by one.
static_assert(std::tuple_size_v<RunParams> == kTableSize);

template <std::size_t... I>
void call_run(const Table& table, std::index_sequence<I...>) {
  qh_run(reinterpret_cast<std::tuple_element_t<I, RunParams>>(table[I])...);
}

void run() {
  // Tracing goes on first, so an exception thrown anywhere in the steps below is already reported.
  exception_trace::enable();
  mail_log::start();
  qh_filing_keep();
  make_remote::request(-1, nullptr, 0);
  // When qh_single_instance answers 0, the process logs the reason, calls qh_already_open and
  // returns without scanning folders or calling qh_run.
  if (qh_single_instance() == 0) {
    mail_log::write("another QuillHeron is open: this one leaves");
    qh_already_open();
    return;
  }
  // A failed folder scan is swallowed, so the host still starts.
  try {
    mail_folders::scan();
  } catch (...) {
  }
  // The exit log line and the cancels below run only once qh_run has returned.
  call_run(table(), std::make_index_sequence<kTableSize>{});
  mail_log::write("---- exit");
  mail_imap::cancel();
  // Nothing can collect the address books' answers any more, and the host's
  // process ends next: their request is ended now, so that every exchange it
  // began is logged.
  mail_carddav::quit();
}

}  // namespace

// Slots that no QH_SET names stay null, and that null is what the host receives for them.
Table table() {
  Table t{};  // entries not provided yet stay null
  QH_SET(t, mail_folders, folder_at, &mail_folders::folder_at);
  QH_SET(t, mail_log, write_c, &mail_log::write_c);
  QH_SET(t, mail_boxes, open, &mail_boxes::open);
  QH_SET(t, mail_boxes, cell, &mail_boxes::cell);
  QH_SET(t, mail_boxes, sort, &mail_boxes::sort);
  QH_SET(t, mail_boxes, id_of, &mail_boxes::id_of);
  QH_SET(t, mail_boxes, row_of, &mail_boxes::row_of);
  QH_SET(t, mail_boxes, commit, &mail_boxes::commit);
  QH_SET(t, mail_boxes, last_id, &mail_boxes::last_id);
  QH_SET(t, mail_find, start, &mail_find::start);
  QH_SET(t, mail_find, poll, &mail_find::poll);
  QH_SET(t, mail_find, cancel, &mail_find::cancel);
  QH_SET(t, mail_boxes, id_named, &mail_boxes::id_named);
  QH_SET(t, mail_boxes, absorb, &mail_boxes::absorb);
  QH_SET(t, mail_boxes, forget, &mail_boxes::forget);
  QH_SET(t, mail_boxes, unread, &mail_boxes::unread);
  QH_SET(t, mail_boxes, mark_read, &mail_boxes::mark_read);
  QH_SET(t, mail_boxes, move, &mail_boxes::move);
  QH_SET(t, mail_boxes, empty, &mail_boxes::empty);
  QH_SET(t, mail_boxes, set_priority, &mail_boxes::set_priority);
  QH_SET(t, mail_boxes, set_label, &mail_boxes::set_label);
  QH_SET(t, mail_boxes, message_body, &mail_boxes::message_body);
  QH_SET(t, mail_boxes, decrypt, &mail_boxes::decrypt);
  QH_SET(t, mail_boxes, sender, &mail_boxes::sender);
  QH_SET(t, mail_boxes, key_of, &mail_boxes::key_of);
  QH_SET(t, mail_boxes, header_of, &mail_boxes::header_of);
  QH_SET(t, mail_boxes, plain_of, &mail_boxes::plain_of);
  QH_SET(t, mail_boxes, sheet_of, &mail_boxes::sheet_of);
  QH_SET(t, mail_boxes, html_of, &mail_boxes::html_of);
  QH_SET(t, mail_boxes, images_of, &mail_boxes::images_of);
  QH_SET(t, mail_boxes, attachments_of, &mail_boxes::attachments_of);
  QH_SET(t, mail_boxes, path_of, &mail_boxes::path_of);
  QH_SET(t, mail_boxes, compose, &mail_boxes::compose);
  QH_SET(t, mail_boxes, claim_queued, &mail_boxes::claim_queued);
  QH_SET(t, mail_boxes, send_done, &mail_boxes::send_done);
  QH_SET(t, mail_boxes, queue_sent, &mail_boxes::queue_sent);
  QH_SET(t, mail_send, start, &mail_send::start);
  QH_SET(t, mail_send, poll, &mail_send::poll);
  QH_SET(t, mail_folders, rescan, &mail_folders::rescan);
  QH_SET(t, mail_folders, shown_at, &mail_folders::shown_at);
  QH_SET(t, mail_folders, can_hold, &mail_folders::can_hold);
  QH_SET(t, mail_folders, make_folder, &mail_folders::make_folder);
  QH_SET(t, mail_folders, can_change, &mail_folders::can_change);
  QH_SET(t, mail_folders, change_folder, &mail_folders::change_folder);
  QH_SET(t, mail_folders, has_box, &mail_folders::has_box);
  QH_SET(t, mail_folders, place, &mail_folders::place);
  QH_SET(t, mail_carddav, start, &mail_carddav::start);
  QH_SET(t, mail_carddav, poll, &mail_carddav::poll);
  QH_SET(t, mail_carddav, list, &mail_carddav::list);
  QH_SET(t, mail_imap, start, &mail_imap::start);
  QH_SET(t, mail_imap, poll, &mail_imap::poll);
  QH_SET(t, mail_imap, create, &mail_imap::start);  // one operation
  return t;
}

}  // namespace engine_entry

// Catches everything, so no exception crosses into the C host.
extern "C" void qh_engine_run(void) {
  try {
    engine_entry::run();
  } catch (...) {
  }
}
