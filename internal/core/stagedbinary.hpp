#pragma once
// A verified executable on its way into place. It is downloaded into the
// directory of the executable it replaces, so that one rename puts it
// there, and that directory may be another account's: a runner set up by
// hand often keeps its executable in its own account's home. So the
// directory is held by its descriptor (base/dir.hpp) from the download on,
// the download stays open, and what takes the executable's name is the very
// file that was verified, made root's and 0755 before it gets that name.
// No name there is changed, removed or renamed while it no longer holds the
// file hovrel made.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/dir.hpp"
#include "internal/base/error.hpp"
#include "internal/base/fd.hpp"
#include "internal/download/fetcher.hpp"

namespace hovrel::core {

struct HeldBinary {
  std::optional<base::Dir> Dir;  // the executable's directory, once held
  std::string Target;            // the executable's name in Dir
  base::Fd File;                 // the verified download, open (read-only once placed)
  std::string Name;              // its temporary name in Dir, empty when there is none
  bool Placed = false;           // it has taken Target's place
};

// Holds the directory of binary for a download into it, creating it (mode
// 0755, root's, missing parents too) when missing; what it made is appended
// to created.
base::Status holdBinaryDir(const std::string& binary, HeldBinary& staged,
                           std::vector<std::filesystem::path>* created = nullptr);

// Refuses a held directory that an account other than root can write
// (owned by another, or writable by group or others): there any name may be
// taken over between two commands, whatever this one does
// ("core: <dir> can be written by an account other than root — ...").
base::Status refuseSharedBinaryDir(const HeldBinary& staged);

// Fetches url into the held directory, verified as fo asks; the download
// stays open in staged.File under its temporary name staged.Name.
base::Status fetchStagedBinary(download::Fetcher& fetcher, const base::Context& ctx, const std::string& url,
                               download::FetchOpts fo, HeldBinary& staged);

enum class PlaceStep {
  Mode,    // owner and mode on the download's descriptor
  Rename,  // syncing it and renaming it onto the executable's name
};
struct PlaceFailure {
  PlaceStep Step;
  base::Error Err;
};

// Gives the waiting download root as owner and mode 0755, syncs it, renames
// it onto Target, inside the held directory, and trades its descriptor for a
// read-only one (an executable open for writing cannot be started); Placed
// tells whether the rename happened, also when a failure follows it. A temporary name that no longer
// holds the download, or a Target that does not hold it after the rename, is
// a failure (base::kNotOurFile).
std::expected<void, PlaceFailure> placeStagedBinary(HeldBinary& staged);

// The swap of an install or upgrade: a cancel checked right before it, then
// placeStagedBinary; failures read "<modeText>: ..." and "<renameText>: ...".
base::Status placeHeldBinary(const base::Context& ctx, HeldBinary& staged, std::string_view modeText,
                             std::string_view renameText);

// Removes the waiting download, while its name still holds it; best effort,
// for a run that ends before the executable was replaced.
void discardStagedBinary(HeldBinary& staged);

// Removes the placed executable again, for the undo of a fresh install:
// only while Target still holds it (a missing one keeps ENOENT).
base::Status removePlacedBinary(HeldBinary& staged);

}  // namespace hovrel::core
