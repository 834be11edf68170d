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

/* The header's parameter list names each entry module_function. */
void qh_run(QH_RUN_PARAMETERS) {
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
