#pragma once
// The SMTP interface's process-wide abort flag, read by a transfer's
// progress callback.

// 1 asks a transfer under way to stop; 0 clears the request.
void qh_smtp_cancel(int abort);
bool qh_smtp_aborted();
