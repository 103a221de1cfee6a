#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// The whole-file replace and the folder sync. None takes a lock.
namespace MyUtility {

// replaceFile could not create its temporary beside the target: the folder is missing, not a
// folder, or not writable. Nothing was changed.
class CannotCreateError : public std::system_error {
public:
    using std::system_error::system_error;
};

// Replaces path with content so that every reader, and every start after a crash or a full
// disk, finds either the old file whole or the new one whole: the bytes go to a temporary in
// the same folder, which is synced and renamed over path, and the folder is synced. On failure
// the temporary is removed, path is untouched, and std::system_error (CannotCreateError when
// the temporary cannot be created) is thrown. Creates no folder. The new file keeps the access
// mode of the one it replaces; with mode it gets exactly that one instead, from the moment the
// temporary exists (a secret is never in a file others may open). Once the rename is done the
// call succeeds: a folder that cannot be synced afterwards gets one line on standard error.
void replaceFile(const std::string& path, std::string_view content, std::optional<mode_t> mode = std::nullopt);

// name is one of replaceFile's temporaries (".<file>.tmp.<pid>.<serial>"); owner, when given,
// receives the pid of the process that made it.
bool isReplaceTemporary(std::string_view name, pid_t* owner = nullptr);

// Start-up: removes the temporaries that a killed replaceFile left in folder (those of a process
// that is gone, or of this one). A missing folder has none.
void removeLeftoverTemporaries(const std::string& folder);

// Makes the entries of folder (creations, renames, removals) durable. Throws std::system_error.
void syncFolder(const std::string& folder);

}  // namespace MyUtility
