/*
 * Maps the kind of entry at the chosen path to a save step: folders and unreadable entries are
 * refused, anything else is written beside.
 */
#include "shell/download_replace.hpp"

namespace pelmoran::shell {

SaveStep save_step(EntryKind entry) {
  switch (entry) {
    case EntryKind::kAbsent:
    case EntryKind::kRegular:
    case EntryKind::kSymlink:
    case EntryKind::kOther:
      return SaveStep::kWriteBeside;
    case EntryKind::kDirectory:
      return SaveStep::kRefuseFolder;
    case EntryKind::kUnreadable:
      return SaveStep::kRefuseUnread;
  }
  // Reached only for a value outside the enumerators, which is refused like an unreadable entry.
  return SaveStep::kRefuseUnread;
}

}  // namespace pelmoran::shell
