// qh-host: a command-line stand-in for the graphical host program. It
// provides the three host functions, calls qh_engine_run and, inside qh_run,
// reads commands from a script or standard input until end of input.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "host/host_commands.h"
#include "quillheron/engine.h"

namespace {

bool already_open_flag = false;
std::istream* input = &std::cin;

void say(const char* what) {
  std::fprintf(stderr, "qh-host: %s\n", what);
  std::fflush(stderr);
}

}  // namespace

extern "C" int qh_single_instance(void) { return already_open_flag ? 0 : 1; }

extern "C" void qh_already_open(void) { say("qh_already_open called"); }

extern "C" void qh_run(qh_mail_folders_folder_at_fn e1,
            qh_mail_boxes_open_fn e2,
            qh_mail_boxes_cell_fn e3,
            qh_mail_boxes_message_body_fn e4,
            qh_mail_boxes_sort_fn e5,
            qh_mail_boxes_mark_read_fn e6,
            qh_mail_boxes_id_of_fn e7,
            qh_mail_boxes_row_of_fn e8,
            qh_mail_boxes_move_fn e9,
            qh_mail_boxes_commit_fn e10,
            qh_mail_boxes_empty_fn e11,
            qh_mail_log_write_c_fn e12,
            qh_mail_boxes_set_priority_fn e13,
            qh_mail_boxes_set_label_fn e14,
            qh_mail_boxes_decrypt_fn e15,
            qh_mail_boxes_sender_fn e16,
            qh_mail_boxes_key_of_fn e17,
            qh_mail_boxes_header_of_fn e18,
            qh_mail_boxes_plain_of_fn e19,
            qh_mail_boxes_sheet_of_fn e20,
            qh_mail_boxes_compose_fn e21,
            qh_mail_boxes_last_id_fn e22,
            qh_mail_find_start_fn e23,
            qh_mail_find_poll_fn e24,
            qh_mail_find_cancel_fn e25,
            qh_mail_boxes_id_named_fn e26,
            qh_mail_boxes_claim_queued_fn e27,
            qh_mail_boxes_send_done_fn e28,
            qh_mail_send_start_fn e29,
            qh_mail_send_poll_fn e30,
            qh_mail_imap_start_fn e31,
            qh_mail_imap_poll_fn e32,
            qh_mail_boxes_absorb_fn e33,
            qh_mail_folders_rescan_fn e34,
            qh_mail_folders_shown_at_fn e35,
            qh_mail_folders_can_hold_fn e36,
            qh_mail_folders_make_folder_fn e37,
            qh_mail_folders_can_change_fn e38,
            qh_mail_folders_change_folder_fn e39,
            qh_mail_boxes_forget_fn e40,
            qh_mail_folders_has_box_fn e41,
            qh_mail_folders_place_fn e42,
            qh_mail_imap_create_fn e43,
            qh_mail_carddav_start_fn e44,
            qh_mail_carddav_poll_fn e45,
            qh_mail_carddav_list_fn e46,
            qh_mail_boxes_queue_sent_fn e47,
            qh_mail_boxes_html_of_fn e48,
            qh_mail_boxes_images_of_fn e49,
            qh_mail_boxes_attachments_of_fn e50,
            qh_mail_boxes_path_of_fn e51,
            qh_mail_boxes_unread_fn e52) {
  say("qh_run called");
  host::Table table{};
  table[0] = reinterpret_cast<host::AnyFn>(e1);
  table[1] = reinterpret_cast<host::AnyFn>(e2);
  table[2] = reinterpret_cast<host::AnyFn>(e3);
  table[3] = reinterpret_cast<host::AnyFn>(e4);
  table[4] = reinterpret_cast<host::AnyFn>(e5);
  table[5] = reinterpret_cast<host::AnyFn>(e6);
  table[6] = reinterpret_cast<host::AnyFn>(e7);
  table[7] = reinterpret_cast<host::AnyFn>(e8);
  table[8] = reinterpret_cast<host::AnyFn>(e9);
  table[9] = reinterpret_cast<host::AnyFn>(e10);
  table[10] = reinterpret_cast<host::AnyFn>(e11);
  table[11] = reinterpret_cast<host::AnyFn>(e12);
  table[12] = reinterpret_cast<host::AnyFn>(e13);
  table[13] = reinterpret_cast<host::AnyFn>(e14);
  table[14] = reinterpret_cast<host::AnyFn>(e15);
  table[15] = reinterpret_cast<host::AnyFn>(e16);
  table[16] = reinterpret_cast<host::AnyFn>(e17);
  table[17] = reinterpret_cast<host::AnyFn>(e18);
  table[18] = reinterpret_cast<host::AnyFn>(e19);
  table[19] = reinterpret_cast<host::AnyFn>(e20);
  table[20] = reinterpret_cast<host::AnyFn>(e21);
  table[21] = reinterpret_cast<host::AnyFn>(e22);
  table[22] = reinterpret_cast<host::AnyFn>(e23);
  table[23] = reinterpret_cast<host::AnyFn>(e24);
  table[24] = reinterpret_cast<host::AnyFn>(e25);
  table[25] = reinterpret_cast<host::AnyFn>(e26);
  table[26] = reinterpret_cast<host::AnyFn>(e27);
  table[27] = reinterpret_cast<host::AnyFn>(e28);
  table[28] = reinterpret_cast<host::AnyFn>(e29);
  table[29] = reinterpret_cast<host::AnyFn>(e30);
  table[30] = reinterpret_cast<host::AnyFn>(e31);
  table[31] = reinterpret_cast<host::AnyFn>(e32);
  table[32] = reinterpret_cast<host::AnyFn>(e33);
  table[33] = reinterpret_cast<host::AnyFn>(e34);
  table[34] = reinterpret_cast<host::AnyFn>(e35);
  table[35] = reinterpret_cast<host::AnyFn>(e36);
  table[36] = reinterpret_cast<host::AnyFn>(e37);
  table[37] = reinterpret_cast<host::AnyFn>(e38);
  table[38] = reinterpret_cast<host::AnyFn>(e39);
  table[39] = reinterpret_cast<host::AnyFn>(e40);
  table[40] = reinterpret_cast<host::AnyFn>(e41);
  table[41] = reinterpret_cast<host::AnyFn>(e42);
  table[42] = reinterpret_cast<host::AnyFn>(e43);
  table[43] = reinterpret_cast<host::AnyFn>(e44);
  table[44] = reinterpret_cast<host::AnyFn>(e45);
  table[45] = reinterpret_cast<host::AnyFn>(e46);
  table[46] = reinterpret_cast<host::AnyFn>(e47);
  table[47] = reinterpret_cast<host::AnyFn>(e48);
  table[48] = reinterpret_cast<host::AnyFn>(e49);
  table[49] = reinterpret_cast<host::AnyFn>(e50);
  table[50] = reinterpret_cast<host::AnyFn>(e51);
  table[51] = reinterpret_cast<host::AnyFn>(e52);
  std::string line;
  while (std::getline(*input, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string out = host::run_command(table, line);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
}

int main(int argc, char** argv) {
  const char* script = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--already-open") == 0) {
      already_open_flag = true;
    } else if (script == nullptr && argv[i][0] != '-') {
      script = argv[i];
    } else {
      std::fprintf(stderr, "usage: qh-host [--already-open] [SCRIPT]\n");
      return 2;
    }
  }
  std::ifstream file;
  if (script) {
    file.open(script, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "qh-host: cannot read %s\n", script);
      return 2;
    }
    input = &file;
  }
  qh_engine_run();
  return 0;
}
