/*
 * Declares qh_filing_keep with C linkage for the engine's start-up path.
 */
#pragma once
extern "C" void qh_filing_keep(void);
