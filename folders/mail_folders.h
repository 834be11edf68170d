#pragma once
// The folder tree: mail root, folder scan and folder store.

namespace mail_folders {

// Creates the empty folder store (library load).
void init();
// Releases the folder store (library unload).
void clean();
// Scans the mail root into the folder store; answers the number of rows.
int scan();

}  // namespace mail_folders
