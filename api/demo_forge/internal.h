// Module-internal operations of demo_forge, declared here so that tests
// reach them. Callers outside the module use gen_cpp only.
#ifndef ZORV_API_DEMO_FORGE_INTERNAL_H_
#define ZORV_API_DEMO_FORGE_INTERNAL_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/demo_forge/demo_forge.h"
#include "api/demo_forge/template_tree.h"
#include "common/nd_array.h"
#include "common/value.h"
#include "toolkit/zorv_base.h"
#include "toolkit/zorv_log.h"

namespace zorv::api::demo_forge {

// Reports through `zorvLog` what is wrong with the configuration: a value
// that is not a mapping (error, and nothing more is checked), then every
// missing key in the order path, prepare_data, zorv_name (errors), then,
// entry by entry, unknown keys (warnings) and values of the wrong kind
// (errors). Never throws for a bad configuration.
void _check_cfg(const Value& demo_forge_cfg, zorv_log::ZORVLog& zorvLog);

// The demo template tree: the folder holding this library (zorv/api), up
// twice, joined with "3rdparty/demo_forge". Throws Error when the library's
// own location cannot be found.
std::filesystem::path _template_dir();

// Copies the folder tree `from` to `to` (created with missing parents),
// keeping permission bits and modification times of files and folders.
// Symbolic links inside are followed and copied as what they point to.
// Throws filesystem_error on a failed read or write or a dangling link,
// Error on a link that leads back to a folder being copied.
void _copy_tree(const std::filesystem::path& from,
                const std::filesystem::path& to);

// A demo folder being made under a temporary name beside its place
// (".<name>.<n>.tmp", locked while it lives; see common/temporary_names.h),
// so that the place holds the old folder or the complete new one, never a
// part. Removed, with all it holds, unless placed.
class DemoFolderDraft {
 public:
  // Makes the empty draft folder for `demo_folder`, first removing the
  // drafts of writers that ended before placing theirs. Throws
  // filesystem_error naming the draft when it cannot be made.
  explicit DemoFolderDraft(std::filesystem::path demo_folder);
  ~DemoFolderDraft();
  // The moved-from draft is left with nothing to remove.
  DemoFolderDraft(DemoFolderDraft&& other) noexcept;
  DemoFolderDraft& operator=(DemoFolderDraft&&) = delete;

  // Where the demo is written until it is placed.
  const std::filesystem::path& path() const { return draft_; }

  // Puts the draft at the demo folder's place in one step, removing the
  // old folder there, if any, afterwards. Throws filesystem_error naming
  // the demo folder on failure, which leaves the old folder in place.
  void place();

 private:
  std::filesystem::path demo_folder_;
  std::filesystem::path draft_;
  int fd_ = -1;  // the draft, open and locked
  bool placed_ = false;
};

// Makes a draft of `demo_folder` holding a fresh copy of `tree`. An
// existing folder there is reported with a warning; it is replaced when the
// draft is placed. Throws Error, touching nothing and reporting nothing,
// when `demo_folder` is a symbolic link; Error, after the warning, when it
// is an entry other than a folder; filesystem_error when copying fails, or
// the tree is missing.
DemoFolderDraft _gen_demo_file(const std::filesystem::path& demo_folder,
                               const TemplateTree& tree,
                               zorv_log::ZORVLog& zorvLog);

// `name` as one shell word: unchanged when it is not empty, does not start
// with "#" and holds only letters, digits and "._-/#+=:,@%"; otherwise in
// single quotes (a quote inside written as '\'').
std::string _shell_word(std::string_view name);

// Writes "<demo_name>/run.sh", executable where it is readable: the line
// "#!/bin/sh", a line changing to the script's own folder, a line putting
// that folder's lib/ in front of LD_LIBRARY_PATH (kept when set), and the
// command line "./<last component of demo_name> <zorv_name>", followed,
// when `input_list` is present, by a space and the entries data/inputs/<name>
// joined by "#". Each line ends with a line feed. `zorv_name` is written in
// its text form. Names are written as _shell_word gives them. The file
// appears whole or not at all; throws filesystem_error with the system's
// reason (such as "No space left on device") when it cannot be written.
// With `draft`, the file goes there instead (the folder that becomes
// demo_name once complete).
void _gen_run_sh(
    const std::filesystem::path& demo_name, const Value& zorv_name,
    const std::optional<std::vector<std::string>>& input_list = std::nullopt,
    const std::optional<std::filesystem::path>& draft = std::nullopt);

// The model's input shapes, by input position, and output names, by output
// position, as "attrs" of base.inputs_meta() describes them.
struct MetaInfo {
  List inputs_shape;
  std::vector<std::string> outputs_name;
};

// Reads the tensor description of `base`. A tensor counts as an output
// when "is_output" is true, as an input when false, and as neither
// otherwise; a later tensor at the same position replaces an earlier one.
// Throws MissingKeyError for a missing "attrs", "is_output", "idx" or
// "shape", and for a gap in the positions; TypeError for a value of the
// wrong kind.
MetaInfo _get_meta_info(const ZORVBase& base);

// Loads one array per file, in order. The layout of input i is decided from
// shape_wanted[i] as the toolkit decides an ONNX input's
// (common/input_layout.h): channel-last when its last dimension is 1, 3 or
// 4 and its second is not. A name ending in "npy" is read as a .npy
// array, its four-dimensional arrays turned from (N, C, H, W) to
// (N, H, W, C) unless the input is channel-last. Any other file is decoded
// as a colour image in RGB order, resized (bilinear) to the input's height
// and width (elements 2 and 3 of shape_wanted[i], or 1 and 2 when
// channel-last) when its size differs, and loaded as uint8 (H, W, 3).
// Images are decoded by libzorv_image.so, opened on the first image (see
// imaging/image_decoder.h). When an image cannot be decoded, or its header
// declares more than imaging::kMaxImagePixels pixels, reports
// "load input file <path> failed" with `zorvLog`.e and returns std::nullopt
// without reading later files.
// Throws FormatError/filesystem_error for a bad .npy file, IndexError when
// an image has no shape of at least four elements at its index.
std::optional<std::vector<NdArray>> _load_input_as_array(
    const std::vector<std::string>& input_files, const List& shape_wanted,
    zorv_log::ZORVLog& zorvLog);

// `bindings` with every empty field bound to the toolkit's own module.
Bindings _with_defaults(const Bindings& bindings);

// Copies the first dataset sample into <demo_folder>/data/inputs, runs it
// through base's runtime (initialising one when there is none) and writes
// each output to <demo_folder>/data/outputs/golden/<output name>.npy.
// Returns the copied files' names in sample order, or std::nullopt, after a
// warning, when the model has no dataset or the dataset has no sample.
// Throws ValueError, before copying anything, when the first sample's count
// of files differs from the model's count of inputs or a file's name holds
// "#" (the separator of the demo's inputs). Throws on a failed copy or write, a toolkit failure, fewer inference
// results than outputs, or an output name that would not name a file
// inside the golden folder (empty, "." or "..", or holding "/").
std::optional<std::vector<std::string>> _prepare_data_and_gen_result(
    const std::filesystem::path& demo_folder, ZORVBase& base,
    const Bindings& bindings);

}  // namespace zorv::api::demo_forge

#endif  // ZORV_API_DEMO_FORGE_INTERNAL_H_
