#pragma once
// A thin JMAP client (core, mail and submission) over libcurl and Jansson,
// shaped like the IMAP client: a connection handle, result texts of
// LF-terminated lines, and one-line failure texts in a caller's buffer
// (err, size) with control bytes blanked. Results are malloc'd texts,
// released with qh_jmap_free (or qh_imap_free, which frees the same way).
// Mailbox paths stand for IMAP names, with "/" as the hierarchy delimiter.
// One thread uses a handle at a time; every request is bounded by timeouts.

#include <cstddef>
#include <string>
#include <string_view>

extern "C" {

struct qh_jmap;

// `server`: a host[:port] (the session is then fetched from
// https://server/.well-known/jmap) or a whole session URL. An empty user
// makes `secret` a bearer token.
qh_jmap* qh_jmap_open(const char* server, const char* user, const char* secret, char* err, std::size_t size);
// Frees the handle and all it holds, the secret zeroed first; null is ignored.
void qh_jmap_close(qh_jmap* jmap);
void qh_jmap_free(void* result);

// Asked while a request of the handle is under way, about once a second at
// least: a non-zero answer ends the request, which then fails.
typedef int (*qh_jmap_stopped)(void* context);
void qh_jmap_stop_with(qh_jmap* jmap, qh_jmap_stopped stopped, void* context);

// "/\t0\t<path>\n" per mailbox; reloads the mailbox table.
char* qh_jmap_list(qh_jmap* jmap, char* err, std::size_t size);
// "<path>\n" per subscribed mailbox of the table loaded last.
char* qh_jmap_lsub(qh_jmap* jmap, char* err, std::size_t size);
// The path of the first mailbox with that role, or an empty text.
char* qh_jmap_role(qh_jmap* jmap, const char* role);
int qh_jmap_select(qh_jmap* jmap, const char* path, char* err, std::size_t size);
// "<email id>\t<letters DFRS>\n" per email of the selected mailbox, newest
// first; last_n 0 lists them all.
char* qh_jmap_ids(qh_jmap* jmap, int last_n, char* err, std::size_t size);
// 1 when the last qh_jmap_ids of the selected mailbox ended consistently:
// the server gave a total, every page began where asked and brought no id
// twice, and the ids reached the total (or the window). 0 otherwise; when
// the listing was cut short at its bound in ids or time, err says so.
int qh_jmap_listed_whole(qh_jmap* jmap, char* err, std::size_t size);
// The raw message of an email listed by the last qh_jmap_ids, NUL after it.
char* qh_jmap_body(qh_jmap* jmap, const char* email_id, std::size_t* length, char* err, std::size_t size);
int qh_jmap_store(qh_jmap* jmap, const char* email_id, int seen, char* err, std::size_t size);
int qh_jmap_move(qh_jmap* jmap, const char* email_id, const char* target, char* err, std::size_t size);
int qh_jmap_append(qh_jmap* jmap, const char* path, int seen, const char* data, std::size_t length, char* err,
                   std::size_t size);
int qh_jmap_create(qh_jmap* jmap, const char* path, char* err, std::size_t size);
int qh_jmap_rename(qh_jmap* jmap, const char* old_path, const char* new_path, char* err, std::size_t size);
int qh_jmap_delete(qh_jmap* jmap, const char* path, char* err, std::size_t size);
int qh_jmap_subscribe(qh_jmap* jmap, const char* path, int on, char* err, std::size_t size);
// "<email id>\n" per email of the selected mailbox whose Message-ID holds
// `message_id`; qh_jmap_body finds them afterwards.
char* qh_jmap_search_id(qh_jmap* jmap, const char* message_id, char* err, std::size_t size);
// Sends the message (ready for sending) to the recipients (one address per
// line, "<...>" and a final CR allowed) and files it in Sent.
int qh_jmap_submit(qh_jmap* jmap, const char* from, const char* recipients, const char* data, std::size_t length,
                   char* err, std::size_t size);
}

namespace jmap_shim {

// `reference` resolved against the absolute URL `base` (RFC 3986, 5.2);
// a reference with a scheme comes back unchanged. Braces pass as they are,
// so URL templates keep their {placeholders}.
std::string resolved(std::string_view base, std::string_view reference);

}  // namespace jmap_shim
