// Host functions for test programs that call into the engine directly. The
// engine resolves qh_run and its companions in the program that loads it;
// tests set what the host answers and see what the engine called.

#include "support/test_host.h"

namespace test_host {
int single_instance_answer = 1;
int already_open_calls = 0;
int run_calls = 0;
std::array<void (*)(), 52> last_table{};
std::function<void()> during_run;
}  // namespace test_host

extern "C" int qh_single_instance(void) { return test_host::single_instance_answer; }
extern "C" void qh_already_open(void) { ++test_host::already_open_calls; }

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
  ++test_host::run_calls;
  test_host::last_table[0] = reinterpret_cast<void (*)()>(e1);
  test_host::last_table[1] = reinterpret_cast<void (*)()>(e2);
  test_host::last_table[2] = reinterpret_cast<void (*)()>(e3);
  test_host::last_table[3] = reinterpret_cast<void (*)()>(e4);
  test_host::last_table[4] = reinterpret_cast<void (*)()>(e5);
  test_host::last_table[5] = reinterpret_cast<void (*)()>(e6);
  test_host::last_table[6] = reinterpret_cast<void (*)()>(e7);
  test_host::last_table[7] = reinterpret_cast<void (*)()>(e8);
  test_host::last_table[8] = reinterpret_cast<void (*)()>(e9);
  test_host::last_table[9] = reinterpret_cast<void (*)()>(e10);
  test_host::last_table[10] = reinterpret_cast<void (*)()>(e11);
  test_host::last_table[11] = reinterpret_cast<void (*)()>(e12);
  test_host::last_table[12] = reinterpret_cast<void (*)()>(e13);
  test_host::last_table[13] = reinterpret_cast<void (*)()>(e14);
  test_host::last_table[14] = reinterpret_cast<void (*)()>(e15);
  test_host::last_table[15] = reinterpret_cast<void (*)()>(e16);
  test_host::last_table[16] = reinterpret_cast<void (*)()>(e17);
  test_host::last_table[17] = reinterpret_cast<void (*)()>(e18);
  test_host::last_table[18] = reinterpret_cast<void (*)()>(e19);
  test_host::last_table[19] = reinterpret_cast<void (*)()>(e20);
  test_host::last_table[20] = reinterpret_cast<void (*)()>(e21);
  test_host::last_table[21] = reinterpret_cast<void (*)()>(e22);
  test_host::last_table[22] = reinterpret_cast<void (*)()>(e23);
  test_host::last_table[23] = reinterpret_cast<void (*)()>(e24);
  test_host::last_table[24] = reinterpret_cast<void (*)()>(e25);
  test_host::last_table[25] = reinterpret_cast<void (*)()>(e26);
  test_host::last_table[26] = reinterpret_cast<void (*)()>(e27);
  test_host::last_table[27] = reinterpret_cast<void (*)()>(e28);
  test_host::last_table[28] = reinterpret_cast<void (*)()>(e29);
  test_host::last_table[29] = reinterpret_cast<void (*)()>(e30);
  test_host::last_table[30] = reinterpret_cast<void (*)()>(e31);
  test_host::last_table[31] = reinterpret_cast<void (*)()>(e32);
  test_host::last_table[32] = reinterpret_cast<void (*)()>(e33);
  test_host::last_table[33] = reinterpret_cast<void (*)()>(e34);
  test_host::last_table[34] = reinterpret_cast<void (*)()>(e35);
  test_host::last_table[35] = reinterpret_cast<void (*)()>(e36);
  test_host::last_table[36] = reinterpret_cast<void (*)()>(e37);
  test_host::last_table[37] = reinterpret_cast<void (*)()>(e38);
  test_host::last_table[38] = reinterpret_cast<void (*)()>(e39);
  test_host::last_table[39] = reinterpret_cast<void (*)()>(e40);
  test_host::last_table[40] = reinterpret_cast<void (*)()>(e41);
  test_host::last_table[41] = reinterpret_cast<void (*)()>(e42);
  test_host::last_table[42] = reinterpret_cast<void (*)()>(e43);
  test_host::last_table[43] = reinterpret_cast<void (*)()>(e44);
  test_host::last_table[44] = reinterpret_cast<void (*)()>(e45);
  test_host::last_table[45] = reinterpret_cast<void (*)()>(e46);
  test_host::last_table[46] = reinterpret_cast<void (*)()>(e47);
  test_host::last_table[47] = reinterpret_cast<void (*)()>(e48);
  test_host::last_table[48] = reinterpret_cast<void (*)()>(e49);
  test_host::last_table[49] = reinterpret_cast<void (*)()>(e50);
  test_host::last_table[50] = reinterpret_cast<void (*)()>(e51);
  test_host::last_table[51] = reinterpret_cast<void (*)()>(e52);
  if (test_host::during_run) test_host::during_run();
}
