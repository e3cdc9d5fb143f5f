#pragma once

namespace pelmoran::shell {

// What a directory entry is, as lstat tells it (a link is never followed).
enum class EntryKind { kAbsent, kRegular, kSymlink, kDirectory, kOther, kUnreadable };

// What is done about the chosen path and about the engine's temporary beside it before the
// engine creates the file itself (exclusively, so that it never opens what is there).
enum class SaveStep {
  kCreate,        // nothing in the way
  kRemoveFirst,   // the entry itself goes (a link, never what it points to)
  kRefuseFolder,  // a folder is never removed: the download fails
  kRefuseUnread,  // what is there cannot be told: the download fails
};

// The chosen path's entry: the dialog asked before replacing it, so anything but a folder is
// removed. The temporary's entry is the engine's own name: a leftover or a planted link goes
// the same way.
SaveStep save_step(EntryKind entry);

}  // namespace pelmoran::shell
