// A PyTorch model through the workstation toolkit: imported, checked
// against libtorch, quantised, written and run from the model file.
#include "toolkit/sim/torch_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/npy.h"
#include "common/python_test_util.h"
#include "common/scoped_temp_dir.h"
#include "importers/reference_check.h"
#include "runtime/model_file.h"
#include "runtime/runtime_loader.h"
#include "toolkit/sim/sim_zorv.h"
#include "toolkit/zorv_log_recording.h"

namespace zorv::sim {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// net.pt (traced), a dataset of two channel-last samples, and PyTorch's
// output for the first, whose input is (x - 0.5) / 2 in NCHW.
constexpr char kNet[] = R"PY(
import os, sys
import numpy as np
import torch
import torch.nn as nn
d = sys.argv[1]
torch.manual_seed(0)
net = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8),
                    nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                    nn.Linear(8, 4)).eval()
torch.jit.trace(net, torch.randn(1, 3, 6, 6)).save(os.path.join(d, "net.pt"))
rng = np.random.default_rng(0)
with open(os.path.join(d, "list.txt"), "w") as f:
    for k in range(2):
        x = rng.uniform(0, 1, (1, 3, 6, 6)).astype(np.float32)
        np.save(os.path.join(d, "s%d.npy" % k), x)
        f.write("s%d.npy\n" % k)
        if k == 0:
            with torch.no_grad():
                y = net(torch.from_numpy((x - 0.5) / 2))
            np.save(os.path.join(d, "want.npy"), y.numpy())
print("ok")
)PY";

TEST(TorchModelTest, ImportsChecksQuantisesAndWritesAPyTorchModel) {
  ScopedTempDir dir;
  // The script prints ok as its last step, so this match also shows that net.pt, the list and the
  // arrays were saved.
  ASSERT_EQ(run_python(dir.path(), kNet), "ok\n");
  api::zorv_log::RecordingLogger log;
  auto zorv = make_sim_zorv_with_log(&log);
  const std::string list = (dir.path() / "list.txt").string();
  const std::string out = (dir.path() / "net.zorv").string();
  // These give (x - 0.5) / 2, the formula the script applies before computing want.npy; a pixel of
  // 0.9 becomes 0.2. Changing one side alone would make the final comparison fail.
  const Value mean(List{Value(0.5), Value(0.5), Value(0.5)});
  const Value std(List{Value(2.0), Value(2.0), Value(2.0)});
  ASSERT_EQ(zorv->config({.mean_values = mean, .std_values = std}), 0);
  // The outer list has one entry because the network has one input, and 1, 3, 6, 6 is the shape it
  // was traced with.
  ASSERT_EQ(zorv->load_pytorch(
                {.model = (dir.path() / "net.pt").string(),
                 .input_size_list = Value(List{Value(List{
                     Value(1), Value(3), Value(6), Value(6)})})}),
            0);
  // The last report is added to the failure message; the empty test is needed because back() on an
  // empty vector is undefined.
  ASSERT_EQ(zorv->build({.do_quantization = true, .dataset = list}), 0)
      << (log.reports.empty() ? "" : log.reports.back().text);
  ASSERT_EQ(zorv->export_zorv({.export_path = out}), 0);

  // The outcome of the reference check is visible to this test through the log, so every report is
  // searched for its phrase.
  bool checked = false;
  for (const auto& r : log.reports) {
    checked = checked ||
              r.text.find("matches PyTorch's own forward") != std::string::npos;
  }
  EXPECT_TRUE(checked);

  const auto file = model_file::ModelFile::open(out);
  EXPECT_EQ(file->header().framework, "pytorch");
  EXPECT_TRUE(file->header().do_quantization);
  // The script saves the sample as (1, 3, 6, 6), while the runtime is given channels last, so the
  // axes are reordered to (1, 6, 6, 3).
  const NdArray sample =
      load_npy(dir.path() / "s0.npy").transposed({0, 2, 3, 1});
  // The file was built with quantisation, but the float model is run, since the import tolerance
  // is meant for float results against PyTorch's.
  const std::vector<NdArray> got =
      runtime::load_runtime(*file, {.quantized = false})->run({&sample, 1});
  // Stops the test before got[0] is read if the number of outputs is wrong.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LE(importers::relative_difference(got[0],
                                           load_npy(dir.path() / "want.npy")),
            importers::kImportTolerance);
}

TEST(TorchModelTest, InputSizesAreNeededAndMustBeDimensions) {
  // The path is used just as text in the messages, so no such file has to exist.
  const fs::path pt = "/m/net.pt";
  EXPECT_EQ(torch_input_sizes(pt, Value(List{Value(List{
                                      Value(1), Value(3)})})),
            (std::vector<std::vector<int64_t>>{{1, 3}}));
  // Null, an empty outer list and a bare 3 fail on the form of the list; "x" and 0 fail as
  // dimensions. Both messages begin with the quoted path, which is the part matched below.
  for (const Value& bad :
       {Value(), Value(List{}), Value(List{Value(3)}),
        Value(List{Value(List{Value(1), Value("x")})}),
        Value(List{Value(List{Value(0)})})}) {
    try {
      torch_input_sizes(pt, bad);
      // Reached only if nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << text_form(bad);
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("'/m/net.pt': ")) << text_form(bad);
    }
  }
}

}  // namespace
}  // namespace zorv::sim
