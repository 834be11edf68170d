/*
 * QuillHeron engine: the interface between the engine library
 * (libquillheron.so) and the host program that loads it.
 *
 * The host calls qh_engine_run() once, from its user-interface thread. The
 * engine opens its log, asks the host qh_single_instance(), scans the folder
 * tree and then calls the host's qh_run() with 52 engine functions, in the
 * order of the typedefs below. The host runs its user interface inside
 * qh_run() and calls back through those pointers and through the direct
 * exports at the end of this header.
 *
 * Conventions shared by every function here:
 *  - int is 32-bit signed; the size written by mail_boxes.open is 64-bit and
 *    qh_fetch_https uses size_t.
 *  - A text in is a pointer and an int length in bytes; it need not be
 *    NUL-terminated and may hold any byte. A null pointer with length 0 is the
 *    empty text. Only the message of mail_log.write_c, the field name of
 *    mail_boxes.header_of and the URL of qh_fetch_https are NUL-terminated.
 *  - A text out is a buffer and an int capacity: the engine copies at most
 *    `cap` bytes, writes no terminating NUL and returns the number of bytes
 *    copied. The polls, mail_carddav.list and mail_boxes.claim_queued copy
 *    whole LF-terminated lines only; mail_folders.place answers -1 rather than
 *    cut; mail_boxes.compose returns minus the length of an error text.
 *  - A negative length or capacity is a failure: the function answers its
 *    failure value and changes nothing. No C++ exception ever leaves a
 *    function of this header.
 *  - Polls: a line longer than the capacity is never handed out, so a host
 *    should poll with a buffer of at least 64 KiB.
 *  - The message store and the composer rely on being called one call at a
 *    time from one thread; the folder store and the worker channels are locked.
 */
#ifndef QUILLHERON_ENGINE_H
#define QUILLHERON_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The 52 callbacks, in the order qh_run receives them ----
 *
 * Folders: a folder is named by its row, numbered from 0 (row 0 is "Local")
 * and kept for the engine's life; a rescan appends the rows of new folders.
 * Display order: entry 35 gives the row at each position from 0 until it
 * answers -1.
 *
 * Message lists: entry 2 opens a folder's list. Its shown rows are numbered
 * from 0; message ids, which stay while the list is open, from 1. Entries
 * that take a row read the shown rows, the others take an id. A move, a
 * mark or an absorb changes no row: a commit (entry 10, also made by entry 2
 * when it finds changes and by entry 11) shows the messages present in id
 * order, and entry 5 sorts them.
 *
 * Workers (search 23-25, sending 29-30, synchronisation 31-32, address books
 * 44-45, and the filing and junk exports): a start hands a request text to
 * the worker and returns once the worker has taken it; while the worker
 * still serves an earlier request it waits for that one to end (a search
 * start first stops a search under way). Answers are LF-terminated lines,
 * fields separated by TAB, control bytes of a field blanked; a line "!" TAB
 * text tells a failure. A poll copies whole waiting lines and sets *more to
 * 1 while the request runs or lines wait; the request has ended, and every
 * line has been handed out, at the first poll that sets *more to 0. A start
 * that cannot hand its request over (a negative length; for the filing and
 * junk exports, a row that is not a number) leaves one "!" line and starts
 * nothing.
 */

/*  1: copies the label of folder `row` and writes its depth (0 for "Local"
 *     and for each account, 1 below them, and so on); answers the bytes
 *     copied, -1 (depth 0) for a row beyond the last. */
/*  1 */ typedef int (*qh_mail_folders_folder_at_fn)(int row, int *depth, char *buf, int cap);
/*  2: loads the list of folder `folder` (a row), or catches up with its
 *     directories when it is open; answers the number of shown rows and
 *     writes the folder's size in KiB. A first open, and a later one that
 *     found changes, shows every message in id order (a sort is redone by
 *     the host). -1 (size 0) for a row without messages, such as "Local". */
/*  2 */ typedef int (*qh_mail_boxes_open_fn)(int folder, int64_t *size_kib);
/*  3: copies the text of one cell of a shown row; 0 for an empty cell or a
 *     failure. Columns: 0 status ("\xE2\x80\xA2" unread, "Q" queued, "D"
 *     draft, "Z" being sent, "S" sent, "R" read and replied, "F" read and
 *     forwarded, empty read), 1 priority ("1" highest to "5"), 2 attachment
 *     ("1" or empty), 3 label ("Label 1" to "Label 7", or empty), 4 sender,
 *     5 date, 6 size in KiB, 7 subject, 8 junk percentage (empty when
 *     unknown). */
/*  3 */ typedef int (*qh_mail_boxes_cell_fn)(int folder, int row, int column, char *buf, int cap);
/*  4: the message view of a shown row: a "PGP: " status line when there is
 *     one, Date, From, To and Subject lines, an empty line, the text. */
/*  4 */ typedef int (*qh_mail_boxes_message_body_fn)(int folder, int row, char *buf, int cap);
/*  5: orders the shown rows by a column of entry 3; equal keys by date,
 *     then id. */
/*  5 */ typedef void (*qh_mail_boxes_sort_fn)(int folder, int column, int descending);
/*  6 */ typedef void (*qh_mail_boxes_mark_read_fn)(int folder, int row, int read);
/*  7: the id shown in a row; 1 on failure, which is also a valid id. */
/*  7 */ typedef int (*qh_mail_boxes_id_of_fn)(int folder, int row);
/*  8: the first row showing the id; 0 when no row shows it, which is also
 *     a valid row. */
/*  8 */ typedef int (*qh_mail_boxes_row_of_fn)(int folder, int id);
/*  9: moves message `id` (an id, not a row) into folder row `target`; 1
 *     moved, 0 not. No row changes: the origin still shows it, and in an
 *     open target it gets the next id (entry 22) but no row, so that entry 8
 *     answers 0 for it, until entry 10 commits the target. */
/*  9 */ typedef int (*qh_mail_boxes_move_fn)(int folder, int id, int target);
/* 10: shows every message present, in id order. */
/* 10 */ typedef void (*qh_mail_boxes_commit_fn)(int folder);
/* 11: deletes every message of the folder; answers how many went. */
/* 11 */ typedef int (*qh_mail_boxes_empty_fn)(int folder);
/* 12 */ typedef void (*qh_mail_log_write_c_fn)(const char *message);
/* 13 */ typedef void (*qh_mail_boxes_set_priority_fn)(int folder, int row, int priority);
/* 14 */ typedef void (*qh_mail_boxes_set_label_fn)(int folder, int row, int label);
/* 15 */ typedef int (*qh_mail_boxes_decrypt_fn)(int folder, int id, char *buf, int cap);
/* 16: the From field's display name, TAB, its address. */
/* 16 */ typedef int (*qh_mail_boxes_sender_fn)(int folder, int id, char *buf, int cap);
/* 17 */ typedef int (*qh_mail_boxes_key_of_fn)(int folder, int id, char *buf, int cap);
/* 18 */ typedef int (*qh_mail_boxes_header_of_fn)(int folder, int id, const char *field, char *buf, int cap);
/* 19 */ typedef int (*qh_mail_boxes_plain_of_fn)(int folder, int id, char *buf, int cap);
/* 20 */ typedef int (*qh_mail_boxes_sheet_of_fn)(int folder, int id, char *buf, int cap);
/* 21: stores a message built from a composer sheet in the Out folder, queued
 *     (queue not 0) or as a draft; mode 0 new, 1 reply, 2 forward, 3
 *     redirect of message source_id of source_folder. Answers its id, minus
 *     the length of a refusal copied into buf, or 0 after another failure. */
/* 21 */ typedef int (*qh_mail_boxes_compose_fn)(int out_folder, const char *sheet, int sheet_len,
                                                 const char *html, int html_len, int queue, int encrypt,
                                                 int sign, int mode, int source_folder, int source_id,
                                                 int replaced_draft, char *buf, int cap);
/* 22: the highest message id of an open folder (gone ones count); 0 when it
 *     is not open. */
/* 22 */ typedef int (*qh_mail_boxes_last_id_fn)(int folder);
/* 23: search request: nine TAB-separated fields: folder rows (decimal,
 *     comma-separated, searched in that order), then kind, match and text of
 *     a first condition, the join (1 both, 2 either, 0 the first alone), kind,
 *     match and text of a second condition, and "1" to rebuild the folders'
 *     text caches (no result lines then) or "0". Kinds: 0 anywhere, 1 From,
 *     2 To, 3 Cc, 4 Subject, 5 body. Matches: 0 contains, 1 does not contain,
 *     2 starts with, 3 ends with, 4 equals; case is ignored (ASCII and
 *     Latin-1 capitals). Answers: "+" TAB row TAB base name TAB sender TAB
 *     date TAB subject per message found (entry 26 turns the base name into
 *     an id), and "=" when the 10,000th ended the search. */
/* 23 */ typedef void (*qh_mail_find_start_fn)(const char *request, int len);
/* 24 */ typedef int (*qh_mail_find_poll_fn)(char *buf, int cap, int *more);
/* 25: stops the search under way at its next checkpoint. */
/* 25 */ typedef void (*qh_mail_find_cancel_fn)(void);
/* 26: the id of the message present whose file name, before its ":2,", is
 *     base_name; -1 when none (or the folder is not open). */
/* 26 */ typedef int (*qh_mail_boxes_id_named_fn)(int folder, const char *base_name, int len);
/* 27: claims the Out folder's queued messages and copies their job lines, id
 *     TAB path LF, while more than 8 KiB of the buffer is free: the jobs text
 *     of entry 29. */
/* 27 */ typedef int (*qh_mail_boxes_claim_queued_fn)(int out_folder, char *buf, int cap);
/* 28: reports a job: sent 1 after its "+" line, 0 after its "-" line or
 *     when it got none (it goes back to the queue). */
/* 28 */ typedef void (*qh_mail_boxes_send_done_fn)(int out_folder, int id, int sent);
/* 29: sends the jobs of entry 27 through one account: server TAB port TAB
 *     kind TAB user TAB password (the rest, TABs included). Kinds: 0 plain
 *     SMTP, 1 SMTP with STARTTLS required, 2 SMTP over TLS, 3 JMAP (server: a
 *     host[:port] or the session URL). Answers "+" TAB id when the server took
 *     a message, "-" TAB id TAB reason when not, "!" TAB reason when the batch
 *     failed. */
/* 29 */ typedef void (*qh_mail_send_start_fn)(const char *account, int account_len, const char *jobs, int jobs_len);
/* 30 */ typedef int (*qh_mail_send_poll_fn)(char *buf, int cap, int *more);
/* 31: checks accounts, one account line each: personality TAB server TAB
 *     port TAB security TAB window TAB user TAB password, and optionally TAB
 *     junk threshold (a percentage: bogofilter scores the new mail of the
 *     INBOX and the Junk mailbox against it; 0 or none: no scoring). The
 *     first seven TABs separate fields, so a password cannot hold one.
 *     Security: 1 STARTTLS, 2 TLS, 3 JMAP (server: a host[:port] or the
 *     session URL; port ignored; an empty user makes the password a bearer
 *     token); window: the newest N messages of each mailbox, 0 all. The
 *     personality names the account's folder under the mail root
 *     ("<Dominant>": "Dominant", listed first; never "Local").
 *     A first line "@" word TAB place TAB name asks one folder operation of
 *     the accounts instead of a check: CREATE name below place (empty: at the
 *     top), RENAME place to name, MOVE place below name (empty: to the top),
 *     DELETE, SUBSCRIBE or UNSUBSCRIBE place; place is the inner path that
 *     entry 42 gives. Answers: "*" TAB mailbox when a folder was made (or
 *     renamed), "~" TAB personality TAB base name TAB seen (1 or 0) per new
 *     INBOX message, "+" TAB personality TAB mailbox TAB new unread messages
 *     once per mailbox copied, "-" TAB personality TAB folder when a folder
 *     gone from the server was removed. Rescan (entry 34) after "*" and "-". */
/* 31 */ typedef void (*qh_mail_imap_start_fn)(const char *request, int len);
/* 32 */ typedef int (*qh_mail_imap_poll_fn)(char *buf, int cap, int *more);
/* 33: catches up with the folder's directories (files a check added,
 *     renamed or removed); answers the changes found. New messages get ids;
 *     rows change at entry 10. */
/* 33 */ typedef int (*qh_mail_boxes_absorb_fn)(int folder);
/* 34: scans the mail root again; answers how many rows are new. */
/* 34 */ typedef int (*qh_mail_folders_rescan_fn)(void);
/* 35: the folder row at a display position (from 0); -1 beyond the end. */
/* 35 */ typedef int (*qh_mail_folders_shown_at_fn)(int position);
/* 36: where subfolders of a row are made: 0 nowhere, 1 on disk (Local), 2 on
 *     the server. */
/* 36 */ typedef int (*qh_mail_folders_can_hold_fn)(int row);
/* 37 */ typedef int (*qh_mail_folders_make_folder_fn)(int parent, const char *name, int len, int mailbox);
/* 38 */ typedef int (*qh_mail_folders_can_change_fn)(int row);
/* 39 */ typedef int (*qh_mail_folders_change_folder_fn)(int row, const char *name, int len, int target);
/* 40: closes the folder's list; answers 0. */
/* 40 */ typedef int (*qh_mail_boxes_forget_fn)(int folder);
/* 41: 1 when the row is a mailbox, which entry 2 opens, also an empty one. */
/* 41 */ typedef int (*qh_mail_folders_has_box_fn)(int row);
/* 42: the top directory ("Local" or an account) TAB the inner path of a
 *     folder (empty for an account's own row, its INBOX); -1 for an absent
 *     row or a buffer too small, never cut. */
/* 42 */ typedef int (*qh_mail_folders_place_fn)(int row, char *buf, int cap);
/* 43: the same as entry 31. */
/* 43 */ typedef void (*qh_mail_imap_create_fn)(const char *request, int len);
/* 44: address-book request lines of eight TAB-separated fields: kind, book,
 *     address (https://: the book, or an address it is found from), user,
 *     card key, full name, e-mail, password (the rest, TABs included). Kind
 *     "S" synchronises the book, "D" deletes the contact of the key, any
 *     other writes it (an empty key: a new contact); the e-mail may be
 *     followed by byte 0x1F and the address it replaces. A change ends with
 *     a synchronisation. Answers: "+" TAB book TAB cards fetched, and "!" TAB
 *     book ": " text. */
/* 44 */ typedef void (*qh_mail_carddav_start_fn)(const char *request, int len);
/* 45 */ typedef int (*qh_mail_carddav_poll_fn)(char *buf, int cap, int *more);
/* 46: the contacts of every book: book TAB key TAB full name TAB e-mail LF,
 *     one line per address (none for a contact without one). Whole lines
 *     only: a line that does not fit is skipped and a shorter later one may
 *     still come, so an answer leaving less room than the longest line
 *     expected may be incomplete: call again with a larger buffer. */
/* 46 */ typedef int (*qh_mail_carddav_list_fn)(int unused, char *buf, int cap);
/* 47: queues the copy of sent message `id` of the Out folder for the Sent
 *     mailbox of the account `personality`, uploaded by its next IMAP check;
 *     answers 0. */
/* 47 */ typedef int (*qh_mail_boxes_queue_sent_fn)(int folder, int id, const char *personality, int len);
/* 48 */ typedef int (*qh_mail_boxes_html_of_fn)(int folder, int id, char *buf, int cap);
/* Entries 49 and 50 copy lists of records "name NUL size NUL content" (the
 * size in decimal, then exactly that many bytes): inline images under their
 * Content-ID, attachments under their names. Attachment names and image ids
 * come from the message: they are the sender's texts and untrusted. Bytes
 * below 32 and DEL of a name are blanks, but a name may hold "/", "..", a
 * leading "." or "-", a misleading extension, or repeat another name; make it
 * safe before using it as a file name, and never as a path. */
/* 49 */ typedef int (*qh_mail_boxes_images_of_fn)(int folder, int id, char *buf, int cap);
/* 50 */ typedef int (*qh_mail_boxes_attachments_of_fn)(int folder, int id, char *buf, int cap);
/* 51: the message file's path, also of a message that has gone. */
/* 51 */ typedef int (*qh_mail_boxes_path_of_fn)(int folder, int id, char *buf, int cap);
/* 52: the unread message files in the folder's cur and new, counted on disk. */
/* 52 */ typedef int (*qh_mail_boxes_unread_fn)(int folder);

/* The table as a list: X(number, module, function) for each entry, in order;
 * the entry's type is qh_<module>_<function>_fn. */
#define QH_CALLBACK_TABLE(X) \
  X(1, mail_folders, folder_at) \
  X(2, mail_boxes, open) \
  X(3, mail_boxes, cell) \
  X(4, mail_boxes, message_body) \
  X(5, mail_boxes, sort) \
  X(6, mail_boxes, mark_read) \
  X(7, mail_boxes, id_of) \
  X(8, mail_boxes, row_of) \
  X(9, mail_boxes, move) \
  X(10, mail_boxes, commit) \
  X(11, mail_boxes, empty) \
  X(12, mail_log, write_c) \
  X(13, mail_boxes, set_priority) \
  X(14, mail_boxes, set_label) \
  X(15, mail_boxes, decrypt) \
  X(16, mail_boxes, sender) \
  X(17, mail_boxes, key_of) \
  X(18, mail_boxes, header_of) \
  X(19, mail_boxes, plain_of) \
  X(20, mail_boxes, sheet_of) \
  X(21, mail_boxes, compose) \
  X(22, mail_boxes, last_id) \
  X(23, mail_find, start) \
  X(24, mail_find, poll) \
  X(25, mail_find, cancel) \
  X(26, mail_boxes, id_named) \
  X(27, mail_boxes, claim_queued) \
  X(28, mail_boxes, send_done) \
  X(29, mail_send, start) \
  X(30, mail_send, poll) \
  X(31, mail_imap, start) \
  X(32, mail_imap, poll) \
  X(33, mail_boxes, absorb) \
  X(34, mail_folders, rescan) \
  X(35, mail_folders, shown_at) \
  X(36, mail_folders, can_hold) \
  X(37, mail_folders, make_folder) \
  X(38, mail_folders, can_change) \
  X(39, mail_folders, change_folder) \
  X(40, mail_boxes, forget) \
  X(41, mail_folders, has_box) \
  X(42, mail_folders, place) \
  X(43, mail_imap, create) \
  X(44, mail_carddav, start) \
  X(45, mail_carddav, poll) \
  X(46, mail_carddav, list) \
  X(47, mail_boxes, queue_sent) \
  X(48, mail_boxes, html_of) \
  X(49, mail_boxes, images_of) \
  X(50, mail_boxes, attachments_of) \
  X(51, mail_boxes, path_of) \
  X(52, mail_boxes, unread)

/* ---- Provided by the host program ---- */

/* The host program defines these three with C linkage and exports them from
 * its executable (link it with -rdynamic; CMake: ENABLE_EXPORTS), where the
 * library finds them when it is loaded. */

/* 0: another instance already runs and this one must leave; else go on. */
int qh_single_instance(void);
/* Called, as the engine's last action, only when qh_single_instance() gave 0. */
void qh_already_open(void);
/* qh_run's parameter list: the 52 entries in table order, each of its type
 * and named module_function (entry 2 is "qh_mail_boxes_open_fn
 * mail_boxes_open"). A host defines
 *     void qh_run(QH_RUN_PARAMETERS) { ... }
 * and finds each entry under its name; QH_CALLBACK_TABLE then gathers them
 * into a struct, as host/example_host.c does. */
#define QH_RUN_PARAMETER_(number, module, function) , qh_##module##_##function##_fn module##_##function
#define QH_AFTER_FIRST_(first, ...) __VA_ARGS__
#define QH_AFTER_FIRST_OF_(...) QH_AFTER_FIRST_(__VA_ARGS__)
#define QH_RUN_PARAMETERS QH_AFTER_FIRST_OF_(~ QH_CALLBACK_TABLE(QH_RUN_PARAMETER_))

/* Runs the user interface and returns when it ends; qh_engine_run() then asks
 * a check under way to stop, ends an address-book request under way as
 * mail_carddav_cancel() would (waiting at most 5 s for it, so that each of
 * its exchanges is logged) and returns. It receives the 52 entries in table order. An entry that the
 * engine does not provide is a null pointer. */
void qh_run(QH_RUN_PARAMETERS);

/* ---- Exported by the engine ---- */

/* The one entry point: start-up, single-instance check, then qh_run(). */
void qh_engine_run(void);
/* Raises the filing worker's stop flag once; only qh_engine_run calls it. */
void qh_filing_keep(void);

/* Filing suggestions (bogofilter): a request of LF-separated lines. "A"
 * begins a section; in it, "F" TAB row names a target folder, "I" TAB row
 * the inbox whose read messages belong to no target, and "C" TAB folder TAB
 * id TAB path a message to judge (folder and id are given back, path is the
 * message file's, as mail_boxes.path_of gives it). Each section trains one
 * word list per target and then answers "+" TAB lessons taught (when there
 * were any), and per asked message "=" TAB folder TAB id TAB target row, or
 * "?" TAB folder TAB id when no single target claims it. Lines a host did
 * not collect stay for its next request. */
void qh_filing_start(const char *request, int len);
int qh_filing_poll(char *buf, int cap, int *more);
void qh_filing_cancel(void);

/* Junk filter. qh_junk_available() is 1 when bogofilter was found at load.
 * Training request: LF-separated lines "S" TAB row of a folder of junk, "H"
 * TAB row of a folder of wanted mail (its read messages, and those taught as
 * junk before); answers "+" TAB
 * junk messages taught TAB wanted messages taught. */
int qh_junk_available(void);
void qh_junk_train(const char *request, int len);
int qh_junk_poll(char *buf, int cap, int *more);
void qh_junk_cancel(void);

/* A new folder of a remote account: 1 done, -1 refused. */
int qh_make_remote(int row, const char *name, int len);

/* HTTPS fetch of a remote image for the message view: 1 with *data (release
 * it with qh_fetch_free) and *length set, or 0 with a message in error. */
int qh_fetch_https(const char *url, size_t maximum, char **data, size_t *length, char *error,
                   size_t error_size);
void qh_fetch_free(void *data);

/* Cancels of the sending and address-book workers (not in the table). */
void mail_send_cancel(void);
void mail_carddav_cancel(void);

#ifdef __cplusplus
}
#endif

#endif /* QUILLHERON_ENGINE_H */
