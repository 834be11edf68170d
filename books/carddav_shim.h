#pragma once
// The CardDAV interface's process-wide abort flag, read by a transfer's
// progress callback.

// 1 asks a transfer under way to stop; 0 clears the request.
void qh_dav_cancel(int abort);
bool qh_dav_aborted();
