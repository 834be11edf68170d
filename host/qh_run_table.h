/*
 * Defines the host's qh_run so that a program receives the engine's 52 entries as one array of
 * untyped function pointers instead of 52 named parameters. qh_run wraps each parameter in the
 * common pointer type and passes the array to host_table::receive, which the program itself
 * defines. The array keeps the table order, so entry n sits at index n - 1. The program runs its
 * user interface inside receive and must turn each slot back into its own qh_..._fn type before
 * calling it.
 */
#pragma once
// The host's qh_run for programs that want the 52 callbacks as one array.
// Include this in exactly one file of the program and define
// host_table::receive(), which runs inside qh_run.

#include <array>

#include "quillheron/engine.h"

namespace host_table {

using AnyFn = void (*)();
using Table = std::array<AnyFn, 52>;

// Defined by the program and called once from qh_run. The user interface lives for as long as this
// call runs, because qh_run ends when it returns. As engine.h states, an entry the engine does not
// provide arrives as a null pointer, so test a slot before calling it.
void receive(const Table& table);

// Turns any function pointer into AnyFn so that entries of 52 different types fit in one
// std::array. Calling through AnyFn directly is undefined behaviour in C++. Only the reverse
// reinterpret_cast to the exact original type, such as qh_mail_boxes_open_fn for index 1, gives
// back a pointer that can be called.
template <class F>
AnyFn any(F f) {
  return reinterpret_cast<AnyFn>(f);
}

}  // namespace host_table

// C linkage lets the engine find this definition in the executable under the name declared in
// engine.h. The parameters follow QH_CALLBACK_TABLE's order, so e9 is mail_boxes.move.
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
  using host_table::any;
  // The braced list fills the array by position, so e1 goes to index 0 and e52 to index 51. The
  // array is a temporary that lasts only until receive returns, so receive must copy it if it
  // needs the table afterwards.
  host_table::receive({any(e1),
                      any(e2),
                      any(e3),
                      any(e4),
                      any(e5),
                      any(e6),
                      any(e7),
                      any(e8),
                      any(e9),
                      any(e10),
                      any(e11),
                      any(e12),
                      any(e13),
                      any(e14),
                      any(e15),
                      any(e16),
                      any(e17),
                      any(e18),
                      any(e19),
                      any(e20),
                      any(e21),
                      any(e22),
                      any(e23),
                      any(e24),
                      any(e25),
                      any(e26),
                      any(e27),
                      any(e28),
                      any(e29),
                      any(e30),
                      any(e31),
                      any(e32),
                      any(e33),
                      any(e34),
                      any(e35),
                      any(e36),
                      any(e37),
                      any(e38),
                      any(e39),
                      any(e40),
                      any(e41),
                      any(e42),
                      any(e43),
                      any(e44),
                      any(e45),
                      any(e46),
                      any(e47),
                      any(e48),
                      any(e49),
                      any(e50),
                      any(e51),
                      any(e52)});
}
