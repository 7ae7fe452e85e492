/*
 * Checks how PlatformInfo turns the text of system probe commands into report strings, and checks
 * two machine helpers: one lays out a hardware id as a UUID, the other looks up a PCI device name
 * in a pci.ids-style file. Each test passes fixed command output, including empty and malformed
 * text, to a static parser and compares the exact string, so padding, units and trailing spaces
 * are all checked. The last test writes its own small database into a TempDir.
 */
#include "Statistics/PlatformInfo.h"
#include "platform/MachineFacts.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

TEST(ProbeRules, AddressesLoseLineFeedsAndSeparators) {
    // Separators and the line feed are stripped and the hex digits upper-cased; empty output stays
    // empty rather than becoming a placeholder.
    EXPECT_EQ(PlatformInfo::macAddressFromOutput("a4:83:e7:1b:2c:3d\n"), "A483E71B2C3D");
    EXPECT_EQ(PlatformInfo::macAddressFromOutput(""), "");
    EXPECT_EQ(PlatformInfo::ipAddressFromOutput("192.168.1.20\n"), "192.168.1.20");
    EXPECT_EQ(PlatformInfo::ipAddressFromOutput(""), "");
}

TEST(ProbeRules, CpuUsageAddsUserAndSystemLoad) {
    // The first two comma-separated fields are summed and the third is ignored: 5.26 + 10.52 =
    // 15.78. A zero second field leaves 12.5, printed without trailing zeros.
    EXPECT_EQ(PlatformInfo::cpuUsageFromOutput("5.26,10.52,84.21"), "15.78%");
    EXPECT_EQ(PlatformInfo::cpuUsageFromOutput("12.5,0,87.5"), "12.5%");
    // Missing parts count as no load rather than reading past the end.
    EXPECT_EQ(PlatformInfo::cpuUsageFromOutput("7.5"), "7.5%");
    // Empty or non-numeric fields count as zero, so the result is 0% rather than an error.
    EXPECT_EQ(PlatformInfo::cpuUsageFromOutput(""), "0%");
    EXPECT_EQ(PlatformInfo::cpuUsageFromOutput("x,y"), "0%");
}

TEST(ProbeRules, TextsKeepTheirShape) {
    // CPU text comes back exactly as it went in, line feed included.
    EXPECT_EQ(PlatformInfo::cpuFromOutput("Intel(R) Core(TM) i7\n"), "Intel(R) Core(TM) i7\n");
    // Each line feed becomes a space, so two lines join as name and version, and the trailing
    // space is kept.
    EXPECT_EQ(PlatformInfo::osNameFromOutput("Debian GNU/Linux\n12\n"), "Debian GNU/Linux 12 ");
    EXPECT_EQ(PlatformInfo::osNameFromOutput(""), "");
    EXPECT_EQ(PlatformInfo::dotNetVersionsFromOutput("Mono JIT 6.12\nTLS: __thread\n"), "Mono JIT 6.12 TLS: __thread ");
    // Surrounding white space is ignored. Anything other than 64, including empty output, is
    // reported as 32 bit.
    EXPECT_EQ(PlatformInfo::osArchitectureNameFromOutput("64\n"), "64 bit");
    EXPECT_EQ(PlatformInfo::osArchitectureNameFromOutput(" 32\n"), "32 bit");
    EXPECT_EQ(PlatformInfo::osArchitectureNameFromOutput(""), "32 bit");
}

TEST(ProbeRules, MemoryInWholeAndFractionalGigabytes) {
    // Bytes are divided by 2^30 and truncated: 17179869184 is exactly 16 of them, and one byte
    // less gives 15, not a rounded 16.
    EXPECT_EQ(PlatformInfo::ramTotalFromOutput("17179869184\n"), "16Gb");
    EXPECT_EQ(PlatformInfo::ramTotalFromOutput("17179869183\n"), "15Gb");
    EXPECT_EQ(PlatformInfo::ramTotalFromOutput(""), "0Gb");
    // The count after "Pages free:" is read past any run of spaces. The expectations equate 262144
    // pages with 1.00Gb, that is 4096 bytes a page, so 1000 pages is about 0.004 and shows as
    // 0.00. Values are right-aligned in five characters with two decimals, as " 1.00Gb" and
    // "10.00Gb".
    EXPECT_EQ(PlatformInfo::ramFreeFromOutput("Pages free:                             1000.\n"), " 0.00Gb");
    EXPECT_EQ(PlatformInfo::ramFreeFromOutput("Pages free: 262144.\n"), " 1.00Gb");
    EXPECT_EQ(PlatformInfo::ramFreeFromOutput("Pages free: 2621440.\n"), "10.00Gb");
    EXPECT_EQ(PlatformInfo::ramFreeFromOutput(""), " 0.00Gb");
}

TEST(ProbeRules, DiskFreeTakesTheFourthColumn) {
    // Columns are split on runs of spaces or tabs, and the fourth is returned unchanged, unit
    // suffix included.
    EXPECT_EQ(PlatformInfo::hddFreeSpaceFromOutput("/dev/disk1s1  465Gi  300Gi  160Gi    66%    /\n"), "160Gi");
    EXPECT_EQ(PlatformInfo::hddFreeSpaceFromOutput("overlay\t\t98G  40G\t 54G  43% /\n"), "54G");
    // Output with fewer than four columns yields an empty string rather than another column.
    EXPECT_EQ(PlatformInfo::hddFreeSpaceFromOutput("/dev/sda1 98G 40G"), "");
    EXPECT_EQ(PlatformInfo::hddFreeSpaceFromOutput(""), "");
}

TEST(ProbeRules, SupportAnswersFromTheirMarkers) {
    // Merely containing "haxm" is not enough to count as installed, and empty output also reports
    // not installed.
    EXPECT_EQ(PlatformInfo::haxmInfoFromOutput("com.intel.kext.intelhaxm\n"), "HAXM is installed.");
    EXPECT_EQ(PlatformInfo::haxmInfoFromOutput("com.example.nohaxmsupport\n"), "HAXM is NOT installed.");
    EXPECT_EQ(PlatformInfo::haxmInfoFromOutput(""), "HAXM is NOT installed.");
    EXPECT_EQ(PlatformInfo::virtualizationInfoFromOutput("VMX\n"), "Virtualization is enabled in the firmware.");
    EXPECT_EQ(PlatformInfo::virtualizationInfoFromOutput(""), "Virtualization is NOT enabled in the firmware.");
}

TEST(ProbeRules, BandwidthInKilobytesPerSecond) {
    // Bytes per second are divided by 1024 and printed with two decimals in a width of five. 1536
    // gives " 1.50" and 1048576 gives "1024.00", which overflows the width. Zero gives an empty
    // string instead of 0.00.
    EXPECT_EQ(PlatformInfo::bandwidth(0), "");
    EXPECT_EQ(PlatformInfo::bandwidth(1536), " 1.50 kb/s");
    EXPECT_EQ(PlatformInfo::bandwidth(1048576), "1024.00 kb/s");
}

TEST(MachineFactRules, UuidLayoutAndPciNames) {
    // Thirty-two hex digits are upper-cased and split 8-4-4-4-12. A shorter id, or one with
    // non-hex characters, yields an empty string.
    EXPECT_EQ(platform::machine::formatAsUuid("3d1219c7c4c5404aaa1f6d2a48adfda4"), "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
    EXPECT_EQ(platform::machine::formatAsUuid("3d1219c7"), "");
    EXPECT_EQ(platform::machine::formatAsUuid("zz1219c7c4c5404aaa1f6d2a48adfda4"), "");

    testing_support::TempDir dir;
    const auto database = dir.path() / "pci.ids";
    // Vendor lines start at column zero, device lines under a vendor have one tab and subsystem
    // lines two; lines starting with # are skipped.
    testing_support::writeFile(database,
                               "# comment\n"
                               "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                               "\t1234  Other Card\n"
                               "10de  NVIDIA Corporation\n"
                               "\t0fe9  GK107M [GeForce GT 750M Mac Edition]\n"
                               "\t\t106b 0130  Subsystem entry\n"
                               "8086  Intel Corporation\n"
                               "\t1234  Intel Card\n");
    // The result is the vendor name and the device name joined by a space.
    EXPECT_EQ(platform::machine::pciDeviceName(database, "10de", "0fe9"), "NVIDIA Corporation GK107M [GeForce GT 750M Mac Edition]");
    // Device 1234 exists under other vendors but not under 10de, so the lookup must stay inside
    // the matching vendor's block.
    EXPECT_EQ(platform::machine::pciDeviceName(database, "10de", "1234"), "");
    EXPECT_EQ(platform::machine::pciDeviceName(database, "8086", "1234"), "Intel Corporation Intel Card");
    // A database that cannot be opened gives an empty name, not an exception.
    EXPECT_EQ(platform::machine::pciDeviceName(dir.path() / "missing", "10de", "0fe9"), "");
}
