/*
 * Checks that the rule table and the default quantisation table are empty when nothing has filled
 * them.
 */
#include "api/probe_passes/probe_passes.h"

#include <gtest/gtest.h>

#include "api/probe_passes/fuse_relu_into_clip.h"

namespace zorv::api::probe_passes {
namespace {

TEST(ProbePassesTest, ModuleTablesStartEmpty) {
  EXPECT_TRUE(probe_passes.empty());
  EXPECT_TRUE(kEmptyQuantTab.empty());
}

}  // namespace
}  // namespace zorv::api::probe_passes
