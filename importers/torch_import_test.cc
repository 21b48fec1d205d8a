// The TorchScript importer against PyTorch itself: small modules written
// at test time by the system's Python (traced or scripted, then saved),
// imported, run on the engine and compared with PyTorch's own outputs.
#include "importers/torch_import.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "common/error.h"
#include "common/npy.h"
#include "common/python_test_util.h"
#include "common/scoped_temp_dir.h"
#include "engine/onnx_import.h"
#include "engine/session.h"
#include "importers/reference_check.h"
#include "importers/torch_loader.h"

namespace zorv::importers {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;

// Each case: <name>.pt, its inputs <name>.in<k>.npy and PyTorch's outputs
// <name>.out<k>.npy. Printed: one "<name> <inputs> <outputs>" line each.
constexpr char kModules[] = R"PY(
import os, sys
import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

torch.manual_seed(0)
out_dir = sys.argv[1]

class Convs(nn.Module):
    def __init__(self):
        super().__init__()
        self.a = nn.Conv2d(3, 8, 3, stride=2, padding=1)
        self.bn = nn.BatchNorm2d(8)
        self.b = nn.Conv2d(8, 8, 3, padding=2, dilation=2, groups=4, bias=False)
        self.c = nn.Conv2d(8, 6, 3, padding="same")
        self.up = nn.ConvTranspose2d(6, 4, 3, stride=2, padding=1, output_padding=1)
        self.bn.running_mean.uniform_(-1, 1)
        self.bn.running_var.uniform_(0.5, 2)
    def forward(self, x):
        x = F.relu6(self.bn(self.a(x)))
        x = self.c(F.relu(self.b(x)))
        x = self.up(x)
        y = F.max_pool2d(x, 3, 2, 1, ceil_mode=True)
        z = F.avg_pool2d(x, 2, ceil_mode=True)
        w = F.avg_pool2d(x, 3, 2, 1, count_include_pad=False)
        return y, z, w, F.adaptive_avg_pool2d(x, (2, 4))

class Activations(nn.Module):
    def forward(self, x):
        return torch.cat([torch.sigmoid(x), F.hardsigmoid(x), F.hardswish(x),
                          F.silu(x), F.gelu(x), F.gelu(x, approximate="tanh"),
                          torch.tanh(x), F.leaky_relu(x, 0.2),
                          F.hardtanh(x, -0.5, 0.7), torch.relu(x)], 1)

class Dense(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(24, 10)
        self.seq = nn.Linear(6, 5)
        self.w = nn.Parameter(torch.randn(10, 7))
        self.b = nn.Parameter(torch.randn(7))
        self.ln = nn.LayerNorm(5)
        self.drop = nn.Dropout(0.5)
    def forward(self, x):
        h = self.drop(self.fc(torch.flatten(x, 1)))
        h = torch.addmm(self.b, h, self.w, beta=0.5, alpha=2.0)
        s = self.ln(self.seq(x.reshape(2, 4, 6)))
        att = torch.softmax(torch.matmul(s, s.transpose(1, 2)), dim=-1)
        return h, att, torch.log_softmax(h, 1)

class Shapes(nn.Module):
    def forward(self, x):
        n, c, h, w = x.size()
        y = x.view(n, 2, c // 2, h, w).transpose(1, 2).contiguous()
        y = y.view(n, -1, h, w)
        a, b = y.chunk(2, dim=1)
        p = b.permute(0, 2, 3, 1).reshape(n, h * w, c // 2)
        m = p.mean(1, keepdim=True)
        s = a[:, :, 1:3].mean([2, 3])
        return torch.cat([a, b * 2.0], 1), m, s, torch.unsqueeze(s, 0).squeeze(0)

class Resize(nn.Module):
    def forward(self, x):
        a = F.interpolate(x, scale_factor=2.0, mode="nearest")
        b = F.interpolate(x, size=(7, 9), mode="bilinear", align_corners=False)
        c = F.interpolate(x, size=(7, 9), mode="bilinear", align_corners=True)
        d = F.interpolate(F.adaptive_avg_pool2d(x, 1), size=x.shape[-2:],
                          mode="bilinear", align_corners=False)
        return a, b, c, d

class Arithmetic(nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("scale", torch.rand(1, 3, 1, 1) + 0.5)
    def forward(self, x):
        y = (x * 2 + 1) / 3 - self.scale
        y = 1 - y
        return torch.pow(y, 2) + torch.sqrt(torch.abs(x)) - torch.exp(-x)

class TwoInputs(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 1)
    def forward(self, image, extra):
        return self.conv(image) * torch.sigmoid(extra), extra - 1

class FixedBranch(nn.Module):
    def __init__(self):
        super().__init__()
        self.use_relu = True
    def forward(self, x):
        if self.use_relu:
            x = torch.relu(x)
        else:
            x = torch.tanh(x)
        if x.size(1) == 3:
            x = x + 1
        return x

class DataBranch(nn.Module):
    def forward(self, x):
        if x.sum() > 0:
            return x * 2
        return x

class Unmapped(nn.Module):
    def forward(self, x):
        return torch.cumsum(x, 1) + torch.flip(x, [1])

def save(name, module, shapes, script=False):
    module.eval()
    inputs = tuple(torch.randn(*s) for s in shapes)
    m = torch.jit.script(module) if script else torch.jit.trace(module, inputs)
    m.save(os.path.join(out_dir, name + ".pt"))
    with torch.no_grad():
        outs = module(*inputs)
    outs = outs if isinstance(outs, tuple) else (outs,)
    for k, t in enumerate(inputs):
        np.save(os.path.join(out_dir, "%s.in%d.npy" % (name, k)), t.numpy())
    for k, t in enumerate(outs):
        np.save(os.path.join(out_dir, "%s.out%d.npy" % (name, k)), t.numpy())
    print(name, len(inputs), len(outs))

save("convs", Convs(), [(1, 3, 17, 15)])
save("activations", Activations(), [(2, 3, 4, 5)])
save("dense", Dense(), [(2, 4, 6)])
save("shapes", Shapes(), [(2, 4, 5, 6)])
save("resize", Resize(), [(1, 2, 4, 5)])
save("arithmetic", Arithmetic(), [(2, 3, 4, 4)])
save("two_inputs", TwoInputs(), [(1, 3, 5, 5), (1, 4, 1, 5)])
save("fixed_branch", FixedBranch(), [(1, 3, 4, 4)], script=True)
save("data_branch", DataBranch(), [(1, 3, 4, 4)], script=True)
save("unmapped", Unmapped(), [(1, 3, 4, 4)])
with open(os.path.join(out_dir, "convs.pt"), "rb") as f:
    whole = f.read()
with open(os.path.join(out_dir, "truncated.pt"), "wb") as f:
    f.write(whole[: len(whole) // 2])
with open(os.path.join(out_dir, "not_torchscript.pt"), "w") as f:
    f.write("name: not a model\n")
)PY";

// Shares one directory of generated modules among the tests: setup runs the Python script once,
// and each test then finds its files by module name. The helpers chain together: arrays() loads
// the saved tensors, shapes() derives the sizes the importer needs from them, and run_imported()
// uses both to produce engine outputs. Tests only read the directory, so their order does not
// matter.
class TorchImportTest : public ::testing::Test {
 protected:
  // Runs once for the suite rather than per test, because starting Python and saving every module
  // is the slow part. A new module needs a save() call in kModules before a test can name it.
  static void SetUpTestSuite() {
    dir_ = new ScopedTempDir;
    const std::string printed = run_python(dir_->path(), kModules);
    // save() prints its line only after writing the .pt and .npy files, and "unmapped" is the last
    // module saved, so finding "unmapped 1 1" (one input, one output) shows that every earlier
    // save() finished too. The script's output is attached to the failure, since it is the best
    // clue to what stopped it.
    ASSERT_THAT(printed, HasSubstr("unmapped 1 1")) << printed;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Dereferences dir_, so it may be called only between suite setup and teardown. The name must
  // include its extension.
  static fs::path file(const std::string& name) { return dir_->path() / name; }

  // Loads <name>.<kind>0.npy, <name>.<kind>1.npy and so on, where kind is "in" or "out". No count
  // is stored, so the first missing index ends the list: two_inputs has in0 and in1, and the probe
  // for in2 stops the loop. A misspelt name therefore gives an empty vector, not an error.
  static std::vector<NdArray> arrays(const std::string& name,
                                     const std::string& kind) {
    std::vector<NdArray> out;
    for (int k = 0; fs::exists(file(name + "." + kind + std::to_string(k) +
                                    ".npy"));
         ++k) {
      out.push_back(load_npy(file(name + "." + kind + std::to_string(k) + ".npy")));
    }
    return out;
  }

  // One shape per array, in argument order; for two_inputs this gives {1, 3, 5, 5} and {1, 4, 1,
  // 5}.
  static std::vector<std::vector<int64_t>> shapes(
      const std::vector<NdArray>& inputs) {
    std::vector<std::vector<int64_t>> out;
    for (const NdArray& a : inputs) out.push_back(a.shape());
    return out;
  }

  // The module imported and run on the engine, with its reference kernels
  // or its fast ones.
  static std::vector<NdArray> run_imported(const std::string& name,
                                           bool fast) {
    const std::vector<NdArray> inputs = arrays(name, "in");
    auto model = std::make_shared<onnx::ModelProto>();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a vector. After a parse failure the code carries on with
    // whatever the model holds.
    EXPECT_TRUE(model->ParseFromString(
        load_and_import_torchscript(file(name + ".pt"), shapes(inputs))));
    engine::Session session(engine::import_onnx(model),
                            {.fast_kernels = fast});
    // The views are built from the local arrays in inputs, which stay alive until run() has
    // returned.
    std::vector<engine::Tensor> views;
    for (const NdArray& a : inputs) views.push_back(engine::view_of(a));
    return session.run(views);
  }

  // Returns the message of the zorv::Error the import throws. Unlike run_imported(), it takes the
  // full file name, such as "convs.pt". An import that succeeds yields "no error", which contains
  // none of the expected parts and so fails the caller's checks; an exception of another type
  // passes through to the test framework.
  static std::string import_error(const std::string& name,
                                  std::vector<std::vector<int64_t>> sizes) {
    try {
      load_and_import_torchscript(file(name), sizes);
    } catch (const Error& e) {
      return e.what();
    }
    return "no error";
  }

  static ScopedTempDir* dir_;
};

ScopedTempDir* TorchImportTest::dir_ = nullptr;

// Leaves out data_branch and unmapped, which must be refused. fixed_branch is scripted, so its ifs
// reach the importer as control flow, yet both conditions are known at import: use_relu is a
// constant attribute and x.size(1) is 3 for its input.
TEST_F(TorchImportTest, ImportedModulesMatchPyTorch) {
  for (const char* name :
       {"convs", "activations", "dense", "shapes", "resize", "arithmetic",
        "two_inputs", "fixed_branch"}) {
    const std::vector<NdArray> want = arrays(name, "out");
    for (bool fast : {false, true}) {
      SCOPED_TRACE(std::string(name) + (fast ? " fast" : " reference"));
      const std::vector<NdArray> got = run_imported(name, fast);
      // Fatal, since the loop below indexes want by the positions of got.
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 0; k < got.size(); ++k) {
        // Shapes are compared apart from values because rounding rules show up here. In convs the
        // upsampled map is 18x16, and the max pool with ceil_mode gives 10x9 where rounding down
        // would give 9x8.
        EXPECT_EQ(got[k].shape(), want[k].shape()) << "output " << k;
        EXPECT_LE(relative_difference(got[k], want[k]), kImportTolerance)
            << "output " << k;
      }
    }
  }
}

TEST_F(TorchImportTest, InputsAndOutputsAreNamedAndShaped) {
  onnx::ModelProto model;
  ASSERT_TRUE(model.ParseFromString(load_and_import_torchscript(
      file("two_inputs.pt"), {{1, 3, 5, 5}, {1, 4, 1, 5}})));
  const auto& g = model.graph();
  ASSERT_EQ(g.input_size(), 2);
  EXPECT_EQ(g.input(0).name(), "image");
  EXPECT_EQ(g.input(1).name(), "extra");
  ASSERT_EQ(g.output_size(), 2);
  EXPECT_EQ(g.output(0).name(), "output0");
  EXPECT_EQ(g.output(1).name(), "output1");
  // The convolution turns 3 channels into 4 and the product with extra broadcasts to {1, 4, 5, 5},
  // so a 4 here shows the output carries its own inferred shape, not the input's.
  EXPECT_EQ(g.output(0).type().tensor_type().shape().dim(1).dim_value(), 4);
}

// Each case lists fragments that must all occur in one message, so wording around them can change
// freely. The unmapped case needs both operators in a single error, which fails if the importer
// stops at the first bad node.
TEST_F(TorchImportTest, RefusalsNameTheFileNodeKindAndSourceLine) {
  struct Case {
    std::string file;
    std::vector<std::vector<int64_t>> sizes;
    std::vector<std::string> parts;
  };
  // Matches the source position up to the colon; leaving out the line number lets kModules be
  // edited without touching the cases.
  const std::string script = "script.py:";
  const std::vector<Case> cases = {
      {"data_branch.pt", {{1, 3, 4, 4}}, {"(prim::If)", "(aten::sum)", script, "control flow"}},
      {"unmapped.pt",
       {{1, 3, 4, 4}},
       {"2 node(s) cannot be imported", "(aten::cumsum)", "(aten::flip)",
        script}},
      {"convs.pt", {}, {"forward takes 1 tensor(s) but 0 input size(s)"}},
      {"truncated.pt", {{1, 3, 4, 4}}, {"cannot be read as TorchScript"}},
      {"not_torchscript.pt", {{1, 3, 4, 4}}, {"cannot be read as TorchScript"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string error = import_error(c.file, c.sizes);
    // Here file() is the fixture's helper and c.file the bare name; the message must quote the
    // full path.
    EXPECT_THAT(error, HasSubstr("'" + file(c.file).string() + "'"));
    for (const std::string& part : c.parts) EXPECT_THAT(error, HasSubstr(part));
  }
}

// Bypasses ONNX and the engine: PyTorch kernels produce both sides, so the bound is a fixed 1e-6
// instead of kImportTolerance. Using two_inputs also checks that arguments are passed in order and
// that a tuple result is flattened into separate arrays.
TEST_F(TorchImportTest, LibtorchRunsTheModuleForTheReference) {
  const std::vector<NdArray> want = arrays("two_inputs", "out");
  const std::vector<NdArray> got =
      load_and_run_torchscript(file("two_inputs.pt"), arrays("two_inputs", "in"));
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_LE(relative_difference(got[k], want[k]), 1e-6);
  }
}

}  // namespace
}  // namespace zorv::importers
