/*
 * example-host: the smallest useful host, written from engine.h and the
 * README alone. It lists the folders, opens the first one that holds
 * messages and prints its cells, searches that folder for a word, then
 * checks one IMAP account (STARTTLS) to the end and lists the account's
 * INBOX.
 *
 *   example-host WORD SERVER PORT USER PASSWORD
 *
 * Every answer goes to standard output, one line each; the exit status is 1
 * when a worker did not end in time.
 */
/* nanosleep */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "quillheron/engine.h"

/* A poll buffer of the size the header asks for. */
#define POLL_BYTES 65536
/* Polls of a request, 10 ms apart: a check may take this long (120 s). */
#define MAX_POLLS 12000
/* Room for one cell, folder label or account line. */
#define TEXT_BYTES 4096
/* Columns of the message list: status to junk percentage. */
#define COLUMNS 9

/* The engine's table, kept as a host keeps it for its user interface. */
struct engine {
#define QH_FIELD(number, module, function) qh_##module##_##function##_fn module##_##function;
  QH_CALLBACK_TABLE(QH_FIELD)
#undef QH_FIELD
};

static char **arguments;
static int failed;
static char poll_buffer[POLL_BYTES];

int qh_single_instance(void) { return 1; }

void qh_already_open(void) { fputs("another instance is open\n", stderr); }

typedef int (*poll_fn)(char *buf, int cap, int *more);
typedef void (*line_fn)(const struct engine *e, const char *line, int length);

/* Polls a worker until its request has ended, printing each answer line
 * after `name` and handing it to `take` when there is one. */
static void drain(const struct engine *e, const char *name, poll_fn poll, line_fn take) {
  const struct timespec pause = {0, 10 * 1000 * 1000};
  for (int i = 0; i < MAX_POLLS; ++i) {
    int more = 0;
    int n = poll(poll_buffer, POLL_BYTES, &more);
    /* A poll copies whole lines only. */
    for (int at = 0; at < n;) {
      const char *lf = memchr(poll_buffer + at, '\n', (size_t)(n - at));
      int end = (int)(lf - poll_buffer);
      printf("%s: %.*s\n", name, end - at, poll_buffer + at);
      if (take) take(e, poll_buffer + at, end - at);
      at = end + 1;
    }
    if (!more) return;
    nanosleep(&pause, NULL);
  }
  printf("%s: did not end\n", name);
  failed = 1;
}

/* Prints every folder in display order; answers the first row that holds
 * messages, or -1. */
static int list_folders(const struct engine *e) {
  char label[TEXT_BYTES];
  int first = -1;
  for (int position = 0;; ++position) {
    int row = e->mail_folders_shown_at(position);
    if (row < 0) break;
    int depth = 0;
    int n = e->mail_folders_folder_at(row, &depth, label, TEXT_BYTES);
    printf("folder %d depth %d %.*s\n", row, depth, n < 0 ? 0 : n, label);
    if (first < 0 && e->mail_folders_has_box(row) == 1) first = row;
  }
  return first;
}

/* Opens a folder and prints each shown row's id and cells. */
static void list_messages(const struct engine *e, int folder) {
  char text[TEXT_BYTES];
  int64_t kib = 0;
  int rows = e->mail_boxes_open(folder, &kib);
  printf("open %d: %d rows, %lld KiB\n", folder, rows, (long long)kib);
  for (int row = 0; row < rows; ++row) {
    printf("row %d id %d", row, e->mail_boxes_id_of(folder, row));
    for (int column = 0; column < COLUMNS; ++column) {
      int n = e->mail_boxes_cell(folder, row, column, text, TEXT_BYTES);
      printf(" | %.*s", n, text);
    }
    printf("\n");
  }
}

/* A search result: "+" TAB folder row TAB base name TAB ...; the base name
 * gives the message's id in the open folder, and the id its row. */
static void found(const struct engine *e, const char *line, int length) {
  if (length < 2 || line[0] != '+' || line[1] != '\t') return;
  int folder = 0, at = 2;
  for (; at < length && line[at] != '\t'; ++at) folder = folder * 10 + (line[at] - '0');
  int base = ++at;
  while (at < length && line[at] != '\t') ++at;
  int id = e->mail_boxes_id_named(folder, line + base, at - base);
  printf("found id %d row %d\n", id, e->mail_boxes_row_of(folder, id));
}

/* The row of the folder whose label is `label` at depth 0, or -1. */
static int top_folder(const struct engine *e, const char *label) {
  char text[TEXT_BYTES];
  for (int position = 0;; ++position) {
    int row = e->mail_folders_shown_at(position);
    if (row < 0) return -1;
    int depth = 0;
    int n = e->mail_folders_folder_at(row, &depth, text, TEXT_BYTES);
    if (depth == 0 && n == (int)strlen(label) && memcmp(text, label, (size_t)n) == 0) return row;
  }
}

void qh_run(qh_mail_folders_folder_at_fn mail_folders_folder_at, qh_mail_boxes_open_fn mail_boxes_open,
            qh_mail_boxes_cell_fn mail_boxes_cell, qh_mail_boxes_message_body_fn mail_boxes_message_body,
            qh_mail_boxes_sort_fn mail_boxes_sort, qh_mail_boxes_mark_read_fn mail_boxes_mark_read,
            qh_mail_boxes_id_of_fn mail_boxes_id_of, qh_mail_boxes_row_of_fn mail_boxes_row_of,
            qh_mail_boxes_move_fn mail_boxes_move, qh_mail_boxes_commit_fn mail_boxes_commit,
            qh_mail_boxes_empty_fn mail_boxes_empty, qh_mail_log_write_c_fn mail_log_write_c,
            qh_mail_boxes_set_priority_fn mail_boxes_set_priority, qh_mail_boxes_set_label_fn mail_boxes_set_label,
            qh_mail_boxes_decrypt_fn mail_boxes_decrypt, qh_mail_boxes_sender_fn mail_boxes_sender,
            qh_mail_boxes_key_of_fn mail_boxes_key_of, qh_mail_boxes_header_of_fn mail_boxes_header_of,
            qh_mail_boxes_plain_of_fn mail_boxes_plain_of, qh_mail_boxes_sheet_of_fn mail_boxes_sheet_of,
            qh_mail_boxes_compose_fn mail_boxes_compose, qh_mail_boxes_last_id_fn mail_boxes_last_id,
            qh_mail_find_start_fn mail_find_start, qh_mail_find_poll_fn mail_find_poll,
            qh_mail_find_cancel_fn mail_find_cancel, qh_mail_boxes_id_named_fn mail_boxes_id_named,
            qh_mail_boxes_claim_queued_fn mail_boxes_claim_queued, qh_mail_boxes_send_done_fn mail_boxes_send_done,
            qh_mail_send_start_fn mail_send_start, qh_mail_send_poll_fn mail_send_poll,
            qh_mail_imap_start_fn mail_imap_start, qh_mail_imap_poll_fn mail_imap_poll,
            qh_mail_boxes_absorb_fn mail_boxes_absorb, qh_mail_folders_rescan_fn mail_folders_rescan,
            qh_mail_folders_shown_at_fn mail_folders_shown_at, qh_mail_folders_can_hold_fn mail_folders_can_hold,
            qh_mail_folders_make_folder_fn mail_folders_make_folder,
            qh_mail_folders_can_change_fn mail_folders_can_change,
            qh_mail_folders_change_folder_fn mail_folders_change_folder, qh_mail_boxes_forget_fn mail_boxes_forget,
            qh_mail_folders_has_box_fn mail_folders_has_box, qh_mail_folders_place_fn mail_folders_place,
            qh_mail_imap_create_fn mail_imap_create, qh_mail_carddav_start_fn mail_carddav_start,
            qh_mail_carddav_poll_fn mail_carddav_poll, qh_mail_carddav_list_fn mail_carddav_list,
            qh_mail_boxes_queue_sent_fn mail_boxes_queue_sent, qh_mail_boxes_html_of_fn mail_boxes_html_of,
            qh_mail_boxes_images_of_fn mail_boxes_images_of,
            qh_mail_boxes_attachments_of_fn mail_boxes_attachments_of, qh_mail_boxes_path_of_fn mail_boxes_path_of,
            qh_mail_boxes_unread_fn mail_boxes_unread) {
#define QH_KEEP(number, module, function) module##_##function,
  const struct engine table = {QH_CALLBACK_TABLE(QH_KEEP)};
#undef QH_KEEP
  const struct engine *e = &table;
  char text[TEXT_BYTES];

  /* The folders, and the messages of the first folder that holds some. */
  int inbox = list_folders(e);
  if (inbox < 0) {
    printf("no folder holds messages\n");
    failed = 1;
    return;
  }
  list_messages(e, inbox);

  /* A search of that folder: the word anywhere in a message. */
  int n = snprintf(text, TEXT_BYTES, "%d\t0\t0\t%s\t0\t0\t0\t\t0", inbox, arguments[1]);
  e->mail_find_start(text, n);
  drain(e, "find", e->mail_find_poll, found);

  /* A check of one account, personality "Example", all messages. */
  n = snprintf(text, TEXT_BYTES, "Example\t%s\t%s\t1\t0\t%s\t%s", arguments[2], arguments[3], arguments[4],
               arguments[5]);
  e->mail_imap_start(text, n);
  drain(e, "imap", e->mail_imap_poll, NULL);

  /* The check made the account's folders: the account's own row is its INBOX. */
  printf("rescan: %d new rows\n", e->mail_folders_rescan());
  int account = top_folder(e, "Example");
  printf("account row %d\n", account);
  if (account >= 0) list_messages(e, account);
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fputs("usage: example-host WORD SERVER PORT USER PASSWORD\n", stderr);
    return 2;
  }
  arguments = argv;
  qh_engine_run();
  return failed;
}
