/*
 * Copies a model file section by section, leaving out everything but the int8 graph when the
 * header is marked quantised and that graph is present.
 */
#include "runtime/model_strip.h"

namespace zorv::model_file {

std::vector<Section> write_stripped_model_file(
    const ModelSource& source, const std::filesystem::path& out) {
  Header header = source.header();
  const bool int8_only =
      header.do_quantization && source.has_section(kQuantizedModelSection);
  std::vector<SectionSource> kept;
  std::vector<Section> dropped;
  for (const Section& s : header.sections) {
    if (int8_only && s.name != kQuantizedModelSection) {
      dropped.push_back(s);
      // Appended to the names already recorded, so stripping a lean file again keeps them.
      header.stripped.push_back(s.name);
    } else {
      kept.push_back({.name = s.name, .bytes = source.section(s.name)});
    }
  }
  write_model_file(out, std::move(header), kept);
  return dropped;
}

}  // namespace zorv::model_file
