#pragma once
// The synchronisation worker's IMAP client: libetpan over the engine's own
// TLS stream, every connection encrypted. Failures answer 0 or null and put
// a one-line message into (err, size), cut at the size, NUL-terminated, with
// control bytes blanked; a null err or a size of 0 receives nothing.
//
// Result texts are LF-terminated lines in one allocation (empty, never null,
// when there is nothing); they and message bodies are released with
// qh_imap_free. Mailbox names go in and come out as the server spells them.
// A handle is used by one thread at a time.

#include <cstddef>

extern "C" {

typedef struct qh_imap qh_imap;

// security: 1 STARTTLS, 2 TLS from the first byte; anything else is refused
// without traffic. Up to three attempts; a certificate failure is final.
qh_imap* qh_imap_open(const char* host, int port, int security, const char* user, const char* password, char* err,
                      std::size_t size) noexcept;
// Asked while the connection waits (to connect, for the handshake, for the
// server's bytes or for room to send them), every quarter of a second at
// least: a non-zero answer ends the wait, and the connection with it.
typedef int (*qh_imap_stopped)(void* context);
// qh_imap_open whose waits end once `stopped` (when not null) says so.
qh_imap* qh_imap_open_until(const char* host, int port, int security, const char* user, const char* password,
                            qh_imap_stopped stopped, void* context, char* err, std::size_t size) noexcept;
// Logs out when the connection is still up, then releases it; null is ignored.
void qh_imap_close(qh_imap* imap) noexcept;
// 1 while the connection can carry commands; 0 once a read or write failed
// (a server silent past the read-wait included) or an answer could not be
// parsed: that ends the connection, and every later call on the handle
// fails at once without touching the server.
int qh_imap_alive(qh_imap* imap) noexcept;
void qh_imap_free(void* result) noexcept;

// One line "%c\t%d\t%s\n" per mailbox: delimiter, 1 when it cannot be
// selected, name.
char* qh_imap_list(qh_imap* imap, char* err, std::size_t size) noexcept;
// One line per subscribed mailbox name.
char* qh_imap_lsub(qh_imap* imap, char* err, std::size_t size) noexcept;
int qh_imap_select(qh_imap* imap, const char* mailbox, unsigned* uidvalidity, unsigned* uidnext, char* err,
                   std::size_t size) noexcept;
// One line "%u\t%s\n" per message of the selected mailbox: UID and flag
// letters out of DFRST; last_n 0 means all, else the newest last_n.
char* qh_imap_uids(qh_imap* imap, unsigned last_n, char* err, std::size_t size) noexcept;
// The whole message, length bytes plus a NUL; \Seen is left alone. Checked
// as qh_imap_bodies checks each message.
char* qh_imap_body(qh_imap* imap, unsigned uid, std::size_t* length, char* err, std::size_t size) noexcept;

// Receives each message of qh_imap_bodies: its bytes (valid during the call
// only), or null data and a one-line failure. Answers 0 to stop the fetch.
typedef int (*qh_imap_take)(void* context, unsigned uid, const char* data, std::size_t length,
                            const char* failure);
// Fetches whole messages of the selected mailbox by UID, several to a
// command and bounded in bytes, and hands each to `take` in the order of
// `uids`. A message larger than the largest a check fetches (256 MiB) is
// not asked for; an answer for a UID not asked for, for a UID beyond 32
// bits, or without the whole message does not count as that message's.
// Answers 1 once every UID was handed over, 0 when `take` stopped it or
// memory ran out ("out of memory" in err); \Seen is left alone.
int qh_imap_bodies(qh_imap* imap, const unsigned* uids, std::size_t count, qh_imap_take take, void* context,
                   char* err, std::size_t size) noexcept;
int qh_imap_store(qh_imap* imap, unsigned uid, int seen, char* err, std::size_t size) noexcept;
int qh_imap_move(qh_imap* imap, unsigned uid, const char* target, char* err, std::size_t size) noexcept;
// qh_imap_move that also tells where the message went: the target's
// UIDVALIDITY and the message's UID there, both 0 when the server did not
// say (no UIDPLUS, or no COPYUID in its answer).
int qh_imap_move_to(qh_imap* imap, unsigned uid, const char* target, unsigned* validity, unsigned* moved_uid,
                    char* err, std::size_t size) noexcept;
int qh_imap_remove(qh_imap* imap, unsigned uid, char* err, std::size_t size) noexcept;
// Data goes out unchanged: the caller supplies CR LF line ends.
int qh_imap_append(qh_imap* imap, const char* mailbox, int seen, const char* data, std::size_t length, char* err,
                   std::size_t size) noexcept;
int qh_imap_create(qh_imap* imap, const char* mailbox, char* err, std::size_t size) noexcept;
int qh_imap_rename(qh_imap* imap, const char* from, const char* to, char* err, std::size_t size) noexcept;
// Unsubscribes the name as well once it is gone.
int qh_imap_delete(qh_imap* imap, const char* mailbox, char* err, std::size_t size) noexcept;
int qh_imap_subscribe(qh_imap* imap, const char* mailbox, int on, char* err, std::size_t size) noexcept;
// "%u\n" per message of the selected mailbox whose Message-ID holds `message_id`.
char* qh_imap_search_id(qh_imap* imap, const char* message_id, char* err, std::size_t size) noexcept;

}  // extern "C"
