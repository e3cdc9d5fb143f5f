#pragma once

namespace pelmoran::shell {

// What a directory entry is, as lstat tells it (a link is never followed).
enum class EntryKind { kAbsent, kRegular, kSymlink, kDirectory, kOther, kUnreadable };

// What is done about the chosen path once the user chose it. The engine never writes there: it
// writes a fresh name of ours beside it, which is renamed over the chosen path when the download
// finished, so that what is there stays until its replacement is complete and is never written
// through.
enum class SaveStep {
  kWriteBeside,   // nothing there, or an entry that the finished file replaces (a link itself)
  kRefuseFolder,  // a folder is never replaced: the download fails
  kRefuseUnread,  // what is there cannot be told: the download fails
};

// The chosen path's entry: the dialog asked before replacing it, so anything but a folder goes
// ahead.
SaveStep save_step(EntryKind entry);

}  // namespace pelmoran::shell
