/*
 * Runs each module's init when the library is loaded and each clean when it is unloaded, through
 * ELF constructor and destructor functions. Clean-up runs in the reverse of init order. An
 * exception ends the remaining steps of that phase but never leaves the hook.
 */
#include "engine/lib_init.h"

#include "books/mail_carddav.h"
#include "classify/mail_filing.h"
#include "classify/mail_junk.h"
#include "compose/mail_send.h"
#include "folders/mail_folders.h"
#include "search/mail_find.h"
#include "store/mail_boxes.h"
#include "sync/mail_imap.h"

namespace lib_init {

// Modules with constant tables only have nothing to do here.
void open_modules() {
  mail_folders::init();
  mail_carddav::init();
  mail_junk::init();
  mail_filing::init();
  mail_imap::init();
  mail_find::init();
  mail_send::init();
  mail_boxes::init();
}

void close_modules() {
  mail_boxes::clean();
  mail_send::clean();
  mail_find::clean();
  mail_imap::clean();
  mail_filing::clean();
  mail_junk::clean();
  mail_carddav::clean();
  mail_folders::clean();
}

}  // namespace lib_init

namespace {

__attribute__((constructor)) void qh_lib_open() {
  try {
    lib_init::open_modules();
  } catch (...) {
  }
}

__attribute__((destructor)) void qh_lib_close() {
  try {
    lib_init::close_modules();
  } catch (...) {
  }
}

}  // namespace
