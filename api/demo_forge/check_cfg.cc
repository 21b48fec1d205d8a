// The generator configuration's check: reports only, never throws.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "api/demo_forge/internal.h"

namespace zorv::api::demo_forge {
namespace {

constexpr std::string_view kPrefix = "demo_forge_cfg check failed. ";

// One defined key of the configuration.
struct CfgKeyDefine {
  std::string_view name;
  // When true, a mapping without this key gets an error report; when false, its absence would pass
  // silently.
  bool must_exist;
  Value::Kind dtype;
};

// The defined keys; their order is the order of the missing-key reports.
constexpr std::array<CfgKeyDefine, 3> kCfgKeyDefine = {{
    {"path", true, Value::Kind::kText},
    {"prepare_data", true, Value::Kind::kBool},
    {"zorv_name", true, Value::Kind::kText},
}};

// Gives null for a key the table lacks. Names must match exactly, so "Path" does not find "path".
// The pointer refers into the constant table and stays valid after the call.
const CfgKeyDefine* find_define(std::string_view key) {
  auto it = std::find_if(kCfgKeyDefine.begin(), kCfgKeyDefine.end(),
                         [&](const CfgKeyDefine& d) { return d.name == key; });
  return it == kCfgKeyDefine.end() ? nullptr : &*it;
}

std::string report(std::string_view what, std::string_view tail) {
  return std::string(kPrefix) + std::string(what) + std::string(tail);
}

}  // namespace

// Reports missing keys first, in table order, then findings on the entries present, in mapping
// order, so one mapping can yield several reports.
void _check_cfg(const Value& demo_forge_cfg, zorv_log::ZORVLog& zorvLog) {
  if (!demo_forge_cfg.is_map()) {
    zorvLog.e(report(text_form(demo_forge_cfg), " is not a dictionary"));
    // The key checks need a mapping, so such a value gets this one report.
    return;
  }
  const ConfigMap& cfg = demo_forge_cfg.as_map();
  for (const CfgKeyDefine& d : kCfgKeyDefine) {
    if (d.must_exist && !cfg.contains(d.name)) {
      zorvLog.e(report(d.name, " not exist"));
    }
  }
  for (const auto& [key, value] : cfg) {
    const CfgKeyDefine* d = find_define(key);
    if (d == nullptr) {
      zorvLog.w(report(key, " is not a valid key"));
    } else if (value.kind() != d->dtype) {
      // Names the value and not its key: "prepare_data" set to 1 gives "1 is not a boolean",
      // because an integer is not accepted in place of a boolean.
      zorvLog.e(report(text_form(value),
                       " is not a " + std::string(kind_name(d->dtype))));
    }
  }
}

}  // namespace zorv::api::demo_forge
