/*
 * Exports qh_filing_keep, which cancels mail filing and swallows any exception.
 */
#include "engine/filing_keep.h"

#include "classify/mail_filing.h"

extern "C" void qh_filing_keep(void) {
  try {
    mail_filing::cancel();
  } catch (...) {
  }
}
