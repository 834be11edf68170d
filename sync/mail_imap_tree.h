#pragma once
// Changes that synchronisation makes to an account's local folder tree
// without talking to the server: pruning the folders whose mailbox is gone,
// and turning an unsubscribed mailbox's folder into a placeholder.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace mail_imap {

// Marks a folder whose mailbox is not subscribed.
inline constexpr std::string_view unsubscribed = "/.quillheron-unsubscribed";

// Makes `folder` an empty placeholder carrying the unsubscribed marker: its
// synchronised copies go, messages made locally stay. Throws
// std::filesystem::filesystem_error when the folder cannot be changed.
void mark_unsubscribed(const std::string& folder);

namespace prune {

struct Account {
  // Full local paths of the account's selectable mailboxes on the server.
  std::set<std::string> server_set;
  std::string directory;    // the mail root, "/" and the personality
  std::string personality;
  // Puts one answer line (without its LF) into the worker's channel.
  std::function<void(std::string_view)> put;
  // Moves the message of the file `copy`, moved by the user into the folder
  // `dest` out of a mailbox that is gone, from wherever the server holds it
  // now into dest's mailbox: its new base name there (empty when the
  // server did not say), or none when it is nowhere to be found.
  std::function<std::optional<std::string>(const std::string& copy, const std::string& dest)> relocate;
};

// A Maildir folder: its cur, with new and tmp where they are, holding only
// files, and beside them nothing but the engine's own entries. Anything else
// is someone's and stays.
bool only_mail(const std::string& folder);

// Removes `folder` whole, so that a kill on the way leaves nothing that the
// next sweep would take for someone else's files. Throws
// std::filesystem::filesystem_error when it cannot be deleted.
void remove_folder(const std::string& folder);

// Deletes the folders below `dir` that the server no longer lists, except
// those holding messages not yet uploaded and those whose subfolders stay.
// Returns how many folder names at this level were kept. Throws
// std::filesystem::filesystem_error when a directory cannot be listed or
// deleted.
int sweep(const Account& account, const std::string& dir);

}  // namespace prune
}  // namespace mail_imap
