// The table of MTD operations (mtd_ops) on the kernel: nandsim's partition
// of 8 blocks with block 3 bad and two worn blocks answers exactly as
// vm_util.h writes down. The NAND simulator is held to the same transcript.
#include <gtest/gtest.h>

#include <string>

#include "sim/sandbox.h"
#include "vm/vm_runner.h"
#include "vm/vm_util.h"

namespace {

TEST(Fidelity, KernelAnswersTheTable)
{
    vmtest::Vm vm;
    ASSERT_TRUE(vm.ok()) << vm.error();
    vmtest::VmResult r = vm.boot("set -e\n" + vmtest::nandsim_with(vmtest::kTableFaults) +
                                 vmtest::program_dir("x86_64") + "/mtd_ops " +
                                 vmtest::kTableArgs + " > transcript\n");
    ASSERT_TRUE(r.ok()) << r.describe() << "\n" << vm.read("transcript");
    vmtest::expect_transcript(vm.read("transcript"), "kernel");
}

// The same table on the simulator, with the geometry of nandsim's partition.
TEST(Fidelity, SimulatorAnswersAsTheKernel)
{
    sim::SandboxOptions options;
    options.nand = vmtest::kTableSimulator;
    sim::Sandbox sb(options);
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_TRUE(sb.install(sim::build_path("mtd_ops"), "/bin/mtd_ops"));
    sim::Outcome out =
        sb.run({"/bin/sh", "-c",
                std::string("/bin/mtd_ops ") + vmtest::kTableArgs + " > /tmp/transcript"});
    ASSERT_TRUE(out.exited(0)) << out.describe() << "\n" << sb.read_file("/tmp/transcript");
    vmtest::expect_transcript(sb.read_file("/tmp/transcript"), "simulator");
}

// mtd-utils on the kernel and on the simulator: one script, one expected
// output (vm_util.h).
TEST(Fidelity, MtdUtilsOnTheKernel)
{
    vmtest::Vm vm;
    ASSERT_TRUE(vm.ok()) << vm.error();
    ASSERT_TRUE(vm.write("data", vmtest::mtd_utils_data()));
    vmtest::VmResult r = vm.boot(vmtest::nandsim_with(vmtest::kTableFaults) +
                                 "cp /share/data /tmp/data\nDATA=/tmp/data\n(\n" + vmtest::kMtdUtilsScript +
                                 ") > output\n");
    ASSERT_TRUE(r.ok()) << r.describe() << "\n" << vm.read("output");
    vmtest::expect_lines(vm.read("output"), vmtest::kMtdUtilsOutput, "kernel");
}

TEST(Fidelity, MtdUtilsOnTheSimulator)
{
    sim::SandboxOptions options;
    options.nand = vmtest::kTableSimulator;
    sim::Sandbox sb(options);
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_TRUE(sb.write_file("/tmp/data", vmtest::mtd_utils_data()));
    ASSERT_TRUE(sb.write_file("/tmp/script", std::string("DATA=/tmp/data\n") +
                                                 vmtest::kMtdUtilsScript));
    sim::Outcome out = sb.run({"/bin/sh", "-c", "sh /tmp/script > /tmp/output"});
    ASSERT_TRUE(out.exited(0)) << out.describe() << "\n" << sb.read_file("/tmp/output");
    vmtest::expect_lines(sb.read_file("/tmp/output"), vmtest::kMtdUtilsOutput, "simulator");
}

}  // namespace
