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

/* ---- The 52 callbacks, in the order qh_run receives them ---- */

/*  1 */ typedef int (*qh_mail_folders_folder_at_fn)(int row, int *depth, char *buf, int cap);
/*  2 */ typedef int (*qh_mail_boxes_open_fn)(int folder, int64_t *size_kib);
/*  3 */ typedef int (*qh_mail_boxes_cell_fn)(int folder, int row, int column, char *buf, int cap);
/*  4 */ typedef int (*qh_mail_boxes_message_body_fn)(int folder, int row, char *buf, int cap);
/*  5 */ typedef void (*qh_mail_boxes_sort_fn)(int folder, int column, int descending);
/*  6 */ typedef void (*qh_mail_boxes_mark_read_fn)(int folder, int row, int read);
/*  7 */ typedef int (*qh_mail_boxes_id_of_fn)(int folder, int row);
/*  8 */ typedef int (*qh_mail_boxes_row_of_fn)(int folder, int id);
/*  9 */ typedef int (*qh_mail_boxes_move_fn)(int folder, int id, int target);
/* 10 */ typedef void (*qh_mail_boxes_commit_fn)(int folder);
/* 11 */ typedef int (*qh_mail_boxes_empty_fn)(int folder);
/* 12 */ typedef void (*qh_mail_log_write_c_fn)(const char *message);
/* 13 */ typedef void (*qh_mail_boxes_set_priority_fn)(int folder, int row, int priority);
/* 14 */ typedef void (*qh_mail_boxes_set_label_fn)(int folder, int row, int label);
/* 15 */ typedef int (*qh_mail_boxes_decrypt_fn)(int folder, int id, char *buf, int cap);
/* 16 */ typedef int (*qh_mail_boxes_sender_fn)(int folder, int id, char *buf, int cap);
/* 17 */ typedef int (*qh_mail_boxes_key_of_fn)(int folder, int id, char *buf, int cap);
/* 18 */ typedef int (*qh_mail_boxes_header_of_fn)(int folder, int id, const char *field, char *buf, int cap);
/* 19 */ typedef int (*qh_mail_boxes_plain_of_fn)(int folder, int id, char *buf, int cap);
/* 20 */ typedef int (*qh_mail_boxes_sheet_of_fn)(int folder, int id, char *buf, int cap);
/* 21 */ typedef int (*qh_mail_boxes_compose_fn)(int out_folder, const char *sheet, int sheet_len,
                                                 const char *html, int html_len, int queue, int encrypt,
                                                 int sign, int mode, int source_folder, int source_id,
                                                 int replaced_draft, char *buf, int cap);
/* 22 */ typedef int (*qh_mail_boxes_last_id_fn)(int folder);
/* 23 */ typedef void (*qh_mail_find_start_fn)(const char *request, int len);
/* 24 */ typedef int (*qh_mail_find_poll_fn)(char *buf, int cap, int *more);
/* 25 */ typedef void (*qh_mail_find_cancel_fn)(void);
/* 26 */ typedef int (*qh_mail_boxes_id_named_fn)(int folder, const char *base_name, int len);
/* 27 */ typedef int (*qh_mail_boxes_claim_queued_fn)(int out_folder, char *buf, int cap);
/* 28 */ typedef void (*qh_mail_boxes_send_done_fn)(int out_folder, int id, int sent);
/* 29 */ typedef void (*qh_mail_send_start_fn)(const char *account, int account_len, const char *jobs, int jobs_len);
/* 30 */ typedef int (*qh_mail_send_poll_fn)(char *buf, int cap, int *more);
/* 31 */ typedef void (*qh_mail_imap_start_fn)(const char *request, int len);
/* 32 */ typedef int (*qh_mail_imap_poll_fn)(char *buf, int cap, int *more);
/* 33 */ typedef int (*qh_mail_boxes_absorb_fn)(int folder);
/* 34 */ typedef int (*qh_mail_folders_rescan_fn)(void);
/* 35 */ typedef int (*qh_mail_folders_shown_at_fn)(int position);
/* 36 */ typedef int (*qh_mail_folders_can_hold_fn)(int row);
/* 37 */ typedef int (*qh_mail_folders_make_folder_fn)(int parent, const char *name, int len, int mailbox);
/* 38 */ typedef int (*qh_mail_folders_can_change_fn)(int row);
/* 39 */ typedef int (*qh_mail_folders_change_folder_fn)(int row, const char *name, int len, int target);
/* 40 */ typedef int (*qh_mail_boxes_forget_fn)(int folder);
/* 41 */ typedef int (*qh_mail_folders_has_box_fn)(int row);
/* 42 */ typedef int (*qh_mail_folders_place_fn)(int row, char *buf, int cap);
/* 43 */ typedef void (*qh_mail_imap_create_fn)(const char *request, int len);
/* 44 */ typedef void (*qh_mail_carddav_start_fn)(const char *request, int len);
/* 45 */ typedef int (*qh_mail_carddav_poll_fn)(char *buf, int cap, int *more);
/* 46 */ typedef int (*qh_mail_carddav_list_fn)(int unused, char *buf, int cap);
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
/* 51 */ typedef int (*qh_mail_boxes_path_of_fn)(int folder, int id, char *buf, int cap);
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

/* 0: another instance already runs and this one must leave; else go on. */
int qh_single_instance(void);
/* Called, as the engine's last action, only when qh_single_instance() gave 0. */
void qh_already_open(void);
/* Runs the user interface and returns when it ends. An entry that the engine
 * does not provide yet is a null pointer. */
void qh_run(qh_mail_folders_folder_at_fn, qh_mail_boxes_open_fn, qh_mail_boxes_cell_fn,
            qh_mail_boxes_message_body_fn, qh_mail_boxes_sort_fn, qh_mail_boxes_mark_read_fn,
            qh_mail_boxes_id_of_fn, qh_mail_boxes_row_of_fn, qh_mail_boxes_move_fn,
            qh_mail_boxes_commit_fn, qh_mail_boxes_empty_fn, qh_mail_log_write_c_fn,
            qh_mail_boxes_set_priority_fn, qh_mail_boxes_set_label_fn, qh_mail_boxes_decrypt_fn,
            qh_mail_boxes_sender_fn, qh_mail_boxes_key_of_fn, qh_mail_boxes_header_of_fn,
            qh_mail_boxes_plain_of_fn, qh_mail_boxes_sheet_of_fn, qh_mail_boxes_compose_fn,
            qh_mail_boxes_last_id_fn, qh_mail_find_start_fn, qh_mail_find_poll_fn,
            qh_mail_find_cancel_fn, qh_mail_boxes_id_named_fn, qh_mail_boxes_claim_queued_fn,
            qh_mail_boxes_send_done_fn, qh_mail_send_start_fn, qh_mail_send_poll_fn,
            qh_mail_imap_start_fn, qh_mail_imap_poll_fn, qh_mail_boxes_absorb_fn,
            qh_mail_folders_rescan_fn, qh_mail_folders_shown_at_fn, qh_mail_folders_can_hold_fn,
            qh_mail_folders_make_folder_fn, qh_mail_folders_can_change_fn,
            qh_mail_folders_change_folder_fn, qh_mail_boxes_forget_fn, qh_mail_folders_has_box_fn,
            qh_mail_folders_place_fn, qh_mail_imap_create_fn, qh_mail_carddav_start_fn,
            qh_mail_carddav_poll_fn, qh_mail_carddav_list_fn, qh_mail_boxes_queue_sent_fn,
            qh_mail_boxes_html_of_fn, qh_mail_boxes_images_of_fn, qh_mail_boxes_attachments_of_fn,
            qh_mail_boxes_path_of_fn, qh_mail_boxes_unread_fn);

/* ---- Exported by the engine ---- */

/* The one entry point: start-up, single-instance check, then qh_run(). */
void qh_engine_run(void);
/* Raises the filing worker's stop flag once; only qh_engine_run calls it. */
void qh_filing_keep(void);

/* Filing suggestions. */
void qh_filing_start(const char *request, int len);
int qh_filing_poll(char *buf, int cap, int *more);
void qh_filing_cancel(void);

/* Junk filter. qh_junk_available() is 1 when bogofilter was found at load. */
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
